// Documents built from Python: locations, arrays from NumPy values, fields.
#include "document_parts.h"

#include <memory>

namespace pelxapy {

// Reads dims as one int or a sequence of ints, and checks the count and every size before taking
// the lock; a single int such as 5 becomes the one-dimensional shape [5]. Rank 0 and rank 5 are
// both refused.
LocationRef addLocation(const py::object& self, const std::string& name, const py::object& dimsArg)
{
    Document& doc = documentOf(self);
    checkName(name, "location");
    std::vector<long long> sizes;
    if (py::isinstance<py::int_>(dimsArg))
        sizes.push_back(dimsArg.cast<long long>());
    else
        sizes = dimsArg.cast<std::vector<long long>>();
    if (sizes.empty() || sizes.size() > 4) throw py::value_error("a location has one to four dimensions");
    std::vector<int> dims;
    for (long long n : sizes) {
        if (n < 0 || n > INT32_MAX) throw py::value_error("location dimensions are from 0 to 2147483647");
        dims.push_back((int)n);
    }
    DocumentLock lock(doc);
    // The duplicate check runs under the document lock, so two threads cannot both add a location
    // of the same name.
    if (doc.mesh().findLocation(name.c_str())) throw py::value_error("the document has a location '" + name + "'");
    try {
        // The unique_ptr owns the location until insert returns; if insert throws a memory error,
        // the location is freed. After release, the document holds it.
        std::unique_ptr<Location> location(new Location(name.c_str(), (int)dims.size(), dims.data()));
        doc.mesh().insert(location.get());
        return LocationRef{self, location.release()};
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
}

namespace {

// Values whose memory already has the library's layout are used as they are;
// others are copied into a buffer of the library's. Read-only memory is
// always copied: writing big-endian packed blocks swaps values in place.
bool usableInPlace(const py::array& a, const std::vector<py::ssize_t>& strides)
{
    // An empty, read-only or misaligned array is always copied. Strides are compared only on axes
    // longer than one, because NumPy never steps along an axis of length one, so its stride there
    // may be anything.
    if (a.size() == 0 || !a.writeable() || !a.attr("flags").attr("aligned").cast<bool>()) return false;
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) > 1 && a.strides(i) != strides[(size_t)i]) return false;
    return true;
}

}  // namespace

// The name, the conversion of values and the codec are checked before the lock is taken. Only the
// location lookup and the building run under it.
ArrayRef addArray(const py::object& self, const py::object& nameArg, const py::object& locationArg,
                  const py::object& valuesArg, const py::object& codecArg)
{
    Document& doc = documentOf(self);
    // None makes an unnamed array, as files may hold them.
    const bool named = !nameArg.is_none();
    const std::string name = named ? py::cast<std::string>(nameArg) : std::string();
    if (named) checkName(name, "array");
    py::array values = storable(valuesArg, named ? "array '" + name + "'" : std::string("unnamed array"));
    const int type = primTypeOf(values.dtype());
    std::string codec;
    if (!codecArg.is_none()) codec = checkedCodec(codecArg);

    DocumentLock lock(doc);
    Location* location = partArgument<Location>(self, doc, locationArg, "location", locationNamed);
    std::vector<py::ssize_t> dims = dimsOf(location);
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    py::ssize_t components = 1;
    // Only one extra axis counts as components. For a location of dims (4, 3), values of shape (4,
    // 3, 2) give 2 components, (4, 3) gives 1, and (3, 4) is refused by the check below.
    if (shape.size() == dims.size() + 1) components = shape.back();
    if ((shape.size() != dims.size() && shape.size() != dims.size() + 1) ||
        !std::equal(dims.begin(), dims.end(), shape.begin())) {
        std::string expected = py::str(py::tuple(py::cast(dims)));
        throw py::value_error("values of shape " + py::str(py::tuple(py::cast(shape))).cast<std::string>() +
                              " do not fit location '" + location->name() + "': its shape is " + expected +
                              ", with an optional last axis of components");
    }
    // A complex array is kept as float pairs, so the library's component count is twice this one.
    // The lower limit keeps that doubled count within an int.
    if (components > (type == ZnPrimType::COMPLEX ? INT32_MAX / 2 : INT32_MAX))
        throw py::value_error("too many components per node");

    std::vector<py::ssize_t> strides = layoutStrides(dims, components, values.itemsize());
    // A last axis of one component has a stride of its own in the values.
    if (strides.size() < shape.size()) strides.push_back(values.itemsize());
    // When the memory is usable in place, the Data is given the NumPy memory itself. Otherwise it
    // gets null, and the values are copied into the array's own buffer below.
    const bool inPlace = usableInPlace(values, strides);
    std::unique_ptr<Data> data;
    try {
        data.reset(new Data(named ? name.c_str() : nullptr, location, type, (int)components,
                            inPlace ? values.mutable_data() : nullptr));
        if (!codec.empty()) data->setCodec(codec.c_str());
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
    if (!inPlace && values.size() > 0) {
        // The buffer is a NumPy view of the library's memory with the library's strides, so
        // numpy.copyto rearranges any input layout into it. The view's base is the document
        // object.
        py::array buffer(values.dtype(), shape, strides, data->dataPtr(), self);
        py::module_::import("numpy").attr("copyto")(buffer, values);
    }
    try {
        // The array is inserted only after its values are in place; a memory failure here frees
        // the Data through the unique_ptr.
        doc.mesh().insert(data.get());
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
    Data* d = data.release();
    // borrowed keeps the NumPy array alive as long as the document, whose array uses its memory.
    // complexArrays lets layoutOf report complex64 instead of float32 pairs.
    if (inPlace) doc.borrowed[d] = values;
    if (type == ZnPrimType::COMPLEX) doc.complexArrays.insert(d);
    return ArrayRef{self, d};
}

FieldRef addField(const py::object& self, const std::string& name, const py::object& arrayArg,
                  const std::string& method, const py::object& dtypeArg, const py::object& componentsArg)
{
    Document& doc = documentOf(self);
    checkName(name, "field");
    // A negative id means the name is unknown. The dtype is checked before the lock is taken.
    const int methodId = PelxaMesh::methodByName(method.c_str());
    if (methodId < 0)
        throw py::value_error("unknown method '" + method +
                              "' (Constant, Linear, Trilinear, EdgeElem, LinearTetra, TrilinearHexa, "
                              "LinearTriangle)");
    int type = -1;
    if (!dtypeArg.is_none()) {
        type = primTypeOf(py::dtype::from_args(dtypeArg));
        if (type < 0) throw py::type_error("a field's dtype is one the format has");
    }

    DocumentLock lock(doc);
    Data* data = partArgument<Data>(self, doc, arrayArg, "array", arrayNamed);
    // Defaults come from layoutOf, so a field over a complex array takes COMPLEX and the halved
    // component count. A components argument must fit an int.
    Layout l = layoutOf(doc, data);
    if (type < 0) type = l.type;
    long long components = componentsArg.is_none() ? (long long)l.components : componentsArg.cast<long long>();
    if (components < 0 || components > INT32_MAX) throw py::value_error("components out of range");
    try {
        std::unique_ptr<Field> field(
            new Field(name.c_str(), (int)components, type, PelxaMesh::MethodId(methodId), data));
        doc.mesh().insert(field.get());
        return FieldRef{self, field.release()};
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
}

}  // namespace pelxapy
