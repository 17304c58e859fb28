// Documents, locations, arrays and fields as Python objects; array values as
// NumPy views of the library's buffers; building and writing documents.
#include "binding.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <utility>

using Data = PelxaMesh::Data;
using Location = PelxaMesh::Location;
using Field = PelxaMesh::Field;

namespace pelxapy {

Document::Document() : mesh_(new PelxaMesh) {}

Document::Document(PelxaMesh* mesh, int format_, unsigned short major, unsigned short minor)
    : format(format_), versionMajor(major), versionMinor(minor), mesh_(mesh)
{
}

DocumentLock::DocumentLock(Document& document) : lock_(document.mutex(), std::try_to_lock)
{
    if (!lock_.owns_lock()) {
        py::gil_scoped_release nogil;
        lock_.lock();
    }
}

SharedDocumentLock::SharedDocumentLock(Document& document) : lock_(document.mutex(), std::try_to_lock)
{
    if (!lock_.owns_lock()) {
        py::gil_scoped_release nogil;
        lock_.lock();
    }
}

Document& documentOf(const py::object& owner)
{
    return owner.cast<Document&>();
}

namespace {

// A part of a document, with the document's Python object that keeps it.
// The module never removes a part from a document, so the pointer stays
// valid as long as the document does.
template <typename T>
struct Part {
    py::object owner;
    T* part;

    bool operator==(const Part& other) const { return part == other.part; }
};
using LocationRef = Part<Location>;
using ArrayRef = Part<Data>;
using FieldRef = Part<Field>;

const char* const kMethodNames[] = {"Constant",    "Linear",        "Trilinear",     "EdgeElem",
                                    "LinearTetra", "TrilinearHexa", "LinearTriangle"};
const int kMethods = sizeof kMethodNames / sizeof kMethodNames[0];

py::object formatName(int format)
{
    switch (format) {
    case PelxaMesh::ASCII: return py::str("ascii");
    case PelxaMesh::BINARY: return py::str("big");
    case PelxaMesh::BINARY_LITTLE_ENDIAN: return py::str("little");
    case PelxaMesh::FORTRAN_BINARY: return py::str("fortran");
    default: return py::none();
    }
}

PelxaMesh::Format writeFormat(const std::string& name)
{
    if (name == "ascii") return PelxaMesh::ASCII;
    if (name == "binary") return PelxaMesh::BINARY;
    if (name == "little") return PelxaMesh::BINARY_LITTLE_ENDIAN;
    // Any binary format other than the default and little-endian is written
    // as big-endian without block frames.
    if (name == "big") return PelxaMesh::FORTRAN_BINARY;
    throw py::value_error("format must be 'ascii', 'binary', 'little' or 'big', not '" + name + "'");
}

py::object textOrNone(const char* text)
{
    return text ? py::object(py::str(text)) : py::object(py::none());
}

std::string nameOf(const Data* d)
{
    std::string text = d->reference() ? d->reference() : "";
    if (d->name()) text += (text.empty() ? "" : " ") + std::string(d->name());
    return text.empty() ? "(unnamed)" : text;
}

void checkName(const std::string& name, const char* what)
{
    if (!isHeaderName(name))
        throw py::value_error(std::string(what) + " name '" + name +
                              "' is not a header word (letters, digits, '_' and '-', starting with a letter "
                              "or '_', and no keyword)");
}

std::string checkedCodec(const py::handle& codec)
{
    std::string name = py::cast<std::string>(codec);
    if (!PelxaMesh::findCodec(name.c_str()))
        throw py::value_error("unknown codec '" + name + "' (VoByteRLE, VoZip or VoRLEZ)");
    return name;
}

[[noreturn]] void raiseMemoryError(const ZnMemoryException& e)
{
    PyErr_SetString(PyExc_MemoryError, e.what());
    throw py::error_already_set();
}

// ------------------------------------------------------------------ layout

// How an array's values look in NumPy.
struct Layout {
    int type;                   // element type as NumPy sees it (complex for float pairs made from complex64)
    py::ssize_t components;     // values per node
    std::vector<py::ssize_t> dims;
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
};

std::vector<py::ssize_t> dimsOf(const Location* location)
{
    std::vector<py::ssize_t> dims;
    if (!location || location->nDim() < 1) return {0};
    for (int i = 0; i < location->nDim(); ++i) dims.push_back(location->dims()[i] > 0 ? location->dims()[i] : 0);
    return dims;
}

Layout layoutOf(Document& doc, const Data* d)
{
    Layout l;
    l.type = d->primType();
    l.components = d->dim() > 0 ? d->dim() : 0;
    if (l.type == ZnPrimType::FLOAT32 && doc.complexArrays.count(d)) {
        l.type = ZnPrimType::COMPLEX;
        l.components /= 2;
    }
    l.dims = dimsOf(d->location());
    l.shape = l.dims;
    if (l.components != 1) l.shape.push_back(l.components);
    const py::ssize_t itemSize = l.type == ZnPrimType::STRING ? 1 : ZnPrimType::sizeOf(l.type);
    l.strides = layoutStrides(l.dims, l.components, itemSize);
    return l;
}

std::string loadFailure(const Data* d)
{
    return "cannot load array " + nameOf(d) + " from " + (d->getFileName() ? d->getFileName() : "its file") +
           " at byte " + std::to_string(d->getFilePos());
}

// Loads a recorded array without the GIL; the document lock is held.
// Raises what went wrong, of its kind.
void load(Data* d)
{
    if (d->dataPtr() || d->getFilePos() == 0) return;
    bool loaded = false;
    ZnString why;
    {
        py::gil_scoped_release nogil;
        try {
            loaded = d->readData(&why) != nullptr;
        } catch (const ZnMemoryException& e) {
            why.fail(PelxaMeshErrorKind::Memory, "%s", e.what());
        }
    }
    if (loaded) return;
    raiseIfInterrupted();
    const std::string reason = why.getString();
    why.printf("%s: %s", loadFailure(d).c_str(), reason.c_str());
    raiseFailure(why);
}

// True for an array that kept the packed bytes of a codec the library does not have.
bool keptPacked(const Data* d)
{
    return !d->dataPtr() && d->getFilePos() == 0 && d->getCodec() && d->getCodedSize() > 0;
}

py::array valuesOf(const ArrayRef& a)
{
    Document& doc = documentOf(a.owner);
    DocumentLock lock(doc);
    Data* d = a.part;
    load(d);
    Layout l = layoutOf(doc, d);
    py::object dtype = dtypeOf(l.type);
    if (dtype.is_none()) raiseError("array " + nameOf(d) + " has an unknown element type");
    if (!d->dataPtr()) {
        if (d->byteCount() != 0) {
            if (keptPacked(d))
                raiseError("array " + nameOf(d) + " holds only packed bytes of the unknown codec '" +
                           d->getCodec() + "'");
            raiseError("array " + nameOf(d) + " holds no values");
        }
        return py::array(py::dtype::from_args(dtype), l.shape);
    }
    // The view's base is the document: it lives as long as the view does.
    return py::array(py::dtype::from_args(dtype), l.shape, l.strides, d->dataPtr(), a.owner);
}

// ------------------------------------------------------------------ indexing

// One index of a basic NumPy key, for one axis of the values.
struct AxisIndex {
    bool scalar = false;  // an integer: the axis goes away
    py::ssize_t first = 0, count = 0, step = 1;  // ascending, step >= 1
    bool reversed = false;                       // the key's step was negative
};

bool isInteger(const py::handle& h)
{
    // Booleans index as masks in NumPy, not as 0 and 1, and arrays (which
    // may convert to an index) as index arrays. NumPy's boolean type is
    // looked up once: importing on every index costs more than the read of
    // a small part. It stays referenced until the interpreter ends.
    static PyObject* numpyBool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
    if (PyBool_Check(h.ptr()) || PyObject_TypeCheck(h.ptr(), (PyTypeObject*)numpyBool)) return false;
    if (py::isinstance<py::array>(h)) {
        // Except a 0-d array of integers, which NumPy takes as the integer it holds.
        const py::array a = py::reinterpret_borrow<py::array>(h);
        const char kind = a.dtype().kind();
        return a.ndim() == 0 && (kind == 'i' || kind == 'u');
    }
    return PyIndex_Check(h.ptr()) != 0;
}

// The key as a tuple of basic indices, or false when it holds anything else
// (arrays, lists, masks): NumPy's advanced indexing.
bool basicKey(const py::object& key, py::tuple& items)
{
    items = py::isinstance<py::tuple>(key) ? key.cast<py::tuple>() : py::make_tuple(key);
    for (const py::handle& item : items)
        if (!isInteger(item) && !PySlice_Check(item.ptr()) && !item.is(py::ellipsis()) && !item.is_none())
            return false;
    return true;
}

AxisIndex axisIndex(const py::handle& item, py::ssize_t n, size_t axis)
{
    AxisIndex a;
    if (isInteger(item)) {
        py::ssize_t i = PyNumber_AsSsize_t(item.ptr(), PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (i < -n || i >= n)
            throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                                  " with size " + std::to_string(n));
        a.scalar = true;
        a.first = i < 0 ? i + n : i;
        a.count = 1;
        return a;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    a.count = PySlice_AdjustIndices(n, &start, &stop, step);
    if (step > 0) {
        a.first = a.count > 0 ? start : 0;
        a.step = step;
    } else {
        // Read in ascending order, turned round afterwards.
        a.first = a.count > 0 ? start + (a.count - 1) * step : 0;
        a.step = -step;
        a.reversed = true;
    }
    return a;
}

// a[key]: only the nodes the key selects, read without the GIL; the
// document's lock is held shared, so several threads read at once.
py::object getItem(const ArrayRef& a, const py::object& key)
{
    py::tuple items;
    if (!basicKey(key, items)) {
        // Advanced indexing selects anything anywhere: it goes through the whole array.
        return py::module_::import("numpy").attr("array")(valuesOf(a).attr("__getitem__")(key));
    }
    Document& doc = documentOf(a.owner);
    Data* d = a.part;
    std::vector<py::ssize_t> shape;
    Layout l;
    {
        SharedDocumentLock lock(doc);
        l = layoutOf(doc, d);
        shape = l.shape;
    }
    if (l.dims.size() > 4) return py::module_::import("numpy").attr("array")(valuesOf(a).attr("__getitem__")(key));
    py::object dtype = dtypeOf(l.type);
    if (dtype.is_none()) raiseError("array " + nameOf(d) + " has an unknown element type");

    // One index per axis: the Ellipsis (or the end of the key) stands for
    // whole axes; None adds an axis and takes none.
    size_t taking = 0, ellipses = 0;
    for (const py::handle& item : items) {
        if (item.is(py::ellipsis()))
            ++ellipses;
        else if (!item.is_none())
            ++taking;
    }
    if (ellipses > 1) throw py::index_error("an index can only have a single ellipsis ('...')");
    if (taking > shape.size())
        throw py::index_error("too many indices for array: array is " + std::to_string(shape.size()) +
                              "-dimensional, but " + std::to_string(taking) + " were indexed");
    std::vector<py::object> perAxis;  // the key's index of each axis
    py::list residual;                // what is left to do on the part read
    std::vector<AxisIndex> axes;
    const py::object whole = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    auto takeAxis = [&](const py::handle& item) {
        const size_t axis = axes.size();
        axes.push_back(axisIndex(item, shape[axis], axis));
        perAxis.push_back(py::reinterpret_borrow<py::object>(item));
    };
    for (const py::handle& item : items) {
        if (item.is(py::ellipsis())) {
            for (size_t k = 0; k < shape.size() - taking; ++k) {
                takeAxis(whole);
                residual.append(whole);
            }
        } else if (item.is_none()) {
            residual.append(py::none());
        } else {
            takeAxis(item);
            const AxisIndex& x = axes.back();
            if (x.scalar)
                residual.append(py::int_(0));
            else
                residual.append(x.reversed ? py::reinterpret_steal<py::object>(
                                                 PySlice_New(nullptr, nullptr, py::int_(-1).ptr()))
                                           : whole);
        }
    }
    while (axes.size() < shape.size()) {
        takeAxis(whole);
        residual.append(whole);
    }

    // The box on the location's axes; the components axis, when there is
    // one, is read whole unless the key picks one of its values.
    const size_t nd = l.dims.size();
    const bool hasComponents = shape.size() > nd;
    Data::Box box;
    std::vector<py::ssize_t> bufferDims;
    py::ssize_t bufferSize = 1;
    for (size_t i = 0; i < 4; ++i) {
        box.first[i] = i < nd ? axes[i].first : 0;
        box.count[i] = i < nd ? axes[i].count : 1;
        box.step[i] = i < nd ? axes[i].step : 1;
        if (i < nd) bufferDims.push_back(axes[i].count), bufferSize *= axes[i].count;
    }
    int component = Data::AllComponents;
    py::ssize_t bufferComponents = l.components;
    if (hasComponents && axes[nd].scalar && l.type != ZnPrimType::COMPLEX) {
        component = (int)axes[nd].first;
        bufferComponents = 1;
        // The buffer has no components axis: its entry of the residual goes.
        size_t seen = 0;
        py::list kept;
        for (const py::handle& r : residual) {
            if (!r.is_none() && seen++ == nd) continue;
            kept.append(r);
        }
        residual = kept;
    } else if (hasComponents) {
        // The whole axis was read: the key's own index applies to it.
        size_t seen = 0;
        for (size_t k = 0; k < residual.size(); ++k) {
            if (residual[k].is_none()) continue;
            if (seen++ == nd) residual[k] = perAxis[nd];
        }
        bufferSize *= l.components;
    }

    const py::ssize_t itemSize = l.type == ZnPrimType::STRING ? 1 : ZnPrimType::sizeOf(l.type);
    std::vector<py::ssize_t> bufferShape = bufferDims;
    if (bufferComponents != 1) bufferShape.push_back(bufferComponents);
    py::array buffer(py::dtype::from_args(dtype), bufferShape, layoutStrides(bufferDims, bufferComponents, itemSize));
    if (bufferSize > 0) {
        SharedDocumentLock lock(doc);
        ZnString why;
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = d->readBox(box, component, buffer.mutable_data(), (int64_t)buffer.nbytes(), &why);
        }
        if (!ok) {
            raiseIfInterrupted();
            raiseFailure(why);
        }
    }
    // With an Ellipsis in the key, NumPy gives a 0-d array where integers
    // alone give a scalar; a trailing one, standing for no axis, does the same.
    if (ellipses) residual.append(py::ellipsis());
    return buffer.attr("__getitem__")(py::tuple(residual));
}

py::object arrayOf(const ArrayRef& a, const py::object& dtype, const py::object& copy)
{
    py::object values = valuesOf(a);
    py::object numpy = py::module_::import("numpy");
    // Views share the document's memory; copy=True asks for memory of its own.
    if (!copy.is_none() && copy.cast<bool>()) return numpy.attr("array")(values, dtype);
    return numpy.attr("asarray")(values, dtype);
}

// ------------------------------------------------------------------ lookups

Location* locationNamed(Document& doc, const std::string& name)
{
    Location* l = doc.mesh().findLocation(name.c_str());
    if (!l) throw py::key_error("no location named '" + name + "'");
    return l;
}

// A part given as its Python object, which must be of this document, or by
// the key that byKey looks up.
template <typename T, typename Lookup>
T* partArgument(const py::object& self, Document& doc, const py::handle& arg, const char* what, Lookup byKey)
{
    if (py::isinstance<Part<T>>(arg)) {
        const Part<T>& ref = arg.cast<const Part<T>&>();
        if (!ref.owner.is(self)) throw py::value_error(std::string("the ") + what + " belongs to another document");
        return ref.part;
    }
    return byKey(doc, py::cast<std::string>(arg));
}

// An array by block reference ("@2") or by name; a name that several arrays
// bear is refused rather than guessed.
Data* arrayNamed(Document& doc, const std::string& key)
{
    PelxaMesh& mesh = doc.mesh();
    for (Data* d : mesh.dataList)
        if (d && d->reference() && key == d->reference()) return d;
    Data* found = nullptr;
    for (Data* d : mesh.dataList) {
        if (!d || !d->name() || key != d->name()) continue;
        if (found)
            throw py::key_error("several arrays are named '" + key +
                                "': ask by block reference or pick one from Document.arrays");
        found = d;
    }
    if (!found) throw py::key_error("no array named '" + key + "'");
    return found;
}

template <typename T>
py::tuple partsOf(const py::object& self, const ZnDArray<T*>& list)
{
    py::list parts;
    for (T* p : list)
        if (p) parts.append(Part<T>{self, p});
    return py::tuple(parts);
}

// ------------------------------------------------------------------ building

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
    if (doc.mesh().findLocation(name.c_str())) throw py::value_error("the document has a location '" + name + "'");
    try {
        std::unique_ptr<Location> location(new Location(name.c_str(), (int)dims.size(), dims.data()));
        doc.mesh().insert(location.get());
        return LocationRef{self, location.release()};
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
}

// Values whose memory already has the library's layout are used as they are;
// others are copied into a buffer of the library's. Read-only memory is
// always copied: writing big-endian packed blocks swaps values in place.
bool usableInPlace(const py::array& a, const std::vector<py::ssize_t>& strides)
{
    if (a.size() == 0 || !a.writeable() || !a.attr("flags").attr("aligned").cast<bool>()) return false;
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) > 1 && a.strides(i) != strides[(size_t)i]) return false;
    return true;
}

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
    if (shape.size() == dims.size() + 1) components = shape.back();
    if ((shape.size() != dims.size() && shape.size() != dims.size() + 1) ||
        !std::equal(dims.begin(), dims.end(), shape.begin())) {
        std::string expected = py::str(py::tuple(py::cast(dims)));
        throw py::value_error("values of shape " + py::str(py::tuple(py::cast(shape))).cast<std::string>() +
                              " do not fit location '" + location->name() + "': its shape is " + expected +
                              ", with an optional last axis of components");
    }
    if (components > (type == ZnPrimType::COMPLEX ? INT32_MAX / 2 : INT32_MAX))
        throw py::value_error("too many components per node");

    std::vector<py::ssize_t> strides = layoutStrides(dims, components, values.itemsize());
    // A last axis of one component has a stride of its own in the values.
    if (strides.size() < shape.size()) strides.push_back(values.itemsize());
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
        py::array buffer(values.dtype(), shape, strides, data->dataPtr(), self);
        py::module_::import("numpy").attr("copyto")(buffer, values);
    }
    try {
        doc.mesh().insert(data.get());
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
    Data* d = data.release();
    if (inPlace) doc.borrowed[d] = values;
    if (type == ZnPrimType::COMPLEX) doc.complexArrays.insert(d);
    return ArrayRef{self, d};
}

FieldRef addField(const py::object& self, const std::string& name, const py::object& arrayArg,
                  const std::string& method, const py::object& dtypeArg, const py::object& componentsArg)
{
    Document& doc = documentOf(self);
    checkName(name, "field");
    int methodId = -1;
    for (int i = 0; i < kMethods; ++i)
        if (strcasecmp(method.c_str(), kMethodNames[i]) == 0) methodId = i;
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

// ------------------------------------------------------------------ writing

// Codec names of the arrays, put back when a write that packed them with
// another codec is over.
class CodecOverride {
public:
    CodecOverride(PelxaMesh& mesh, const std::string& codec)
    {
        if (codec.empty()) return;
        for (Data* d : mesh.dataList) {
            // Packed bytes of an unknown codec go out as they are, under their own name.
            if (!d || !d->dataPtr()) continue;
            saved_.emplace_back(d, d->getCodec() ? std::string(d->getCodec()) : std::string());
            hadCodec_.push_back(d->getCodec() != nullptr);
            d->setCodec(codec.c_str());
        }
    }
    ~CodecOverride()
    {
        for (size_t i = 0; i < saved_.size(); ++i)
            saved_[i].first->setCodec(hadCodec_[i] ? saved_[i].second.c_str() : nullptr);
    }

private:
    std::vector<std::pair<Data*, std::string>> saved_;
    std::vector<bool> hadCodec_;
};

// The calling thread's zip level for the time of one write.
class LevelOverride {
public:
    explicit LevelOverride(int level) : saved_(PelxaMesh::zipLevel()) { PelxaMesh::setZipLevel(level); }
    ~LevelOverride() { PelxaMesh::setZipLevel(saved_); }
    LevelOverride(const LevelOverride&) = delete;
    LevelOverride& operator=(const LevelOverride&) = delete;

private:
    int saved_;
};

// The calling thread's ASCII exactness for the time of one write.
class ExactOverride {
public:
    explicit ExactOverride(bool exact) : saved_(PelxaMesh::exactAscii()) { PelxaMesh::setExactAscii(exact); }
    ~ExactOverride() { PelxaMesh::setExactAscii(saved_); }
    ExactOverride(const ExactOverride&) = delete;
    ExactOverride& operator=(const ExactOverride&) = delete;

private:
    bool saved_;
};

void write(const py::object& self, const py::object& pathArg, const std::string& formatArg,
           const py::object& codecArg, const py::object& versionArg, const py::object& levelArg, bool exact)
{
    Document& doc = documentOf(self);
    std::string path = fsPath(pathArg);
    if (path.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
    // The library takes "-" for standard output; here it is a file name.
    if (path == "-") path = "./-";
    const PelxaMesh::Format format = writeFormat(formatArg);
    std::string codec;
    if (!codecArg.is_none()) codec = checkedCodec(codecArg);
    int level = -1;
    if (!levelArg.is_none()) {
        level = levelArg.cast<int>();
        if (level < 1 || level > 9) throw py::value_error("level is from 1 to 9");
    }
    unsigned short major = 3, minor = 0;
    if (!versionArg.is_none()) {
        auto v = versionArg.cast<std::pair<long, long>>();
        if (v.first < 0 || v.first > 65535 || v.second < 0 || v.second > 65535)
            throw py::value_error("version numbers are from 0 to 65535");
        major = (unsigned short)v.first, minor = (unsigned short)v.second;
    } else if (doc.format != 0 && (doc.versionMajor || doc.versionMinor)) {
        major = doc.versionMajor, minor = doc.versionMinor;
    }

    DocumentLock lock(doc);
    PelxaMesh& mesh = doc.mesh();
    // The writer would load recorded arrays itself, but could not say which failed.
    for (Data* d : mesh.dataList) {
        if (!d) continue;
        load(d);
        const bool hasNodes = d->location() && d->location()->nNodes() > 0;
        if (hasNodes && format == PelxaMesh::ASCII && d->primType() == ZnPrimType::STRING)
            raiseError("array " + nameOf(d) + " holds strings, which have no ASCII form: write it in a binary format");
        if (!hasNodes || d->dataPtr()) continue;
        if (!keptPacked(d)) raiseError("array " + nameOf(d) + " holds no values to write");
        if (format == PelxaMesh::ASCII)
            raiseError("array " + nameOf(d) + " holds only packed bytes of the unknown codec '" + d->getCodec() +
                       "', which go only into binary files");
    }
    if (!mesh.parameters.printable())
        raiseError("the parameters hold a form the header cannot carry (a NaN, an empty list of other "
                   "than int values, a name that is not a header word, an empty unnamed bundle, or a text "
                   "ending in an odd run of backslashes)");

    int written = 0, error = 0;
    int64_t changed = 0;
    std::string failedFolder;
    try {
        CodecOverride override(mesh, codec);
        py::gil_scoped_release nogil;
        LevelOverride levelHere(level);  // on the thread that writes
        ExactOverride exactHere(exact);
        // A file that is there is replaced only by a complete new one. As
        // writeAtomic, with the file at hand to say which step failed (every
        // array recorded from the target is loaded above).
        ZnAtomicFile file;
        if (FILE* fp = file.open(path.c_str())) {
            errno = 0;
            written = mesh.write(fp, format, major, minor) && file.commit();
            if (format == PelxaMesh::ASCII) changed = PelxaMesh::asciiValuesChanged();
        } else if (file.failedFolder()) {
            failedFolder = file.failedFolder();
        }
        error = errno;
    } catch (const ZnMemoryException& e) {
        raiseMemoryError(e);
    }
    if (written) {
        if (changed > 0) {
            std::string shown = py::str(py::module_::import("os").attr("fsdecode")(pathArg));
            std::string text = shown + ": " + std::to_string(changed) + " value" + (changed == 1 ? "" : "s") +
                               " changed by the ASCII form's 6 significant digits; write(..., exact=True) "
                               "writes every value exactly";
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        }
        return;
    }
    raiseIfInterrupted();
    py::object fsdecode = py::module_::import("os").attr("fsdecode");
    py::object shownPath = fsdecode(pathArg);
    if (error && !failedFolder.empty()) {
        // Not the target, which could be written, but the folder where its
        // replacement would be made.
        py::str why = py::str("{} (cannot create a temporary file to replace {})").format(strerror(error), shownPath);
        PyErr_SetObject(PyExc_OSError, py::make_tuple(error, why, fsdecode(py::bytes(failedFolder))).ptr());
        throw py::error_already_set();
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shownPath.ptr());
        throw py::error_already_set();
    }
    raiseError("cannot write " + path + ": the document holds a part the header cannot carry");
}

// ------------------------------------------------------------------ text

std::string shapeText(const std::vector<py::ssize_t>& shape)
{
    return py::str(py::tuple(py::cast(shape)));
}

std::string arrayRepr(const ArrayRef& a)
{
    Document& doc = documentOf(a.owner);
    DocumentLock lock(doc);
    const Data* d = a.part;
    Layout l = layoutOf(doc, d);
    std::string text = "<pelxamesh.Array " + nameOf(d);
    if (d->location()) text += std::string(" on ") + d->location()->name();
    py::object dtype = dtypeOf(l.type);
    text += ": " + (dtype.is_none() ? std::string("?") : py::str(dtype).cast<std::string>()) + " " + shapeText(l.shape);
    if (d->getCodec()) text += std::string(", ") + d->getCodec();
    if (!d->dataPtr()) text += ", not loaded";
    return text + ">";
}

}  // namespace

void defineDocument(py::module_& m)
{
    py::class_<LocationRef>(m, "Location", "A named set of nodes with one or more dimensions.")
        .def_property_readonly("name", [](const LocationRef& l) { return textOrNone(l.part->name()); })
        .def_property_readonly("dims", [](const LocationRef& l) {
            DocumentLock lock(documentOf(l.owner));
            return py::tuple(py::cast(dimsOf(l.part)));
        }, "The dimensions; the first one varies fastest in the file.")
        .def_property_readonly("nodes", [](const LocationRef& l) { return l.part->nNodes(); }, "Node count.")
        .def("__eq__", [](const LocationRef& a, const LocationRef& b) { return a == b; })
        .def("__hash__", [](const LocationRef& l) { return std::hash<const void*>()(l.part); })
        .def("__repr__", [](const LocationRef& l) {
            return "<pelxamesh.Location " + std::string(l.part->name() ? l.part->name() : "(unnamed)") + " " +
                   shapeText(dimsOf(l.part)) + ">";
        });

    py::class_<ArrayRef>(m, "Array",
                         "A data array of a document: values of one element type, `components` per node of "
                         "its location.")
        .def_property_readonly("name", [](const ArrayRef& a) { return textOrNone(a.part->name()); })
        .def_property_readonly("reference", [](const ArrayRef& a) { return textOrNone(a.part->reference()); },
                               "The block reference declared in the file, such as '@1', or None.")
        .def_property_readonly("location", [](const ArrayRef& a) -> py::object {
            if (!a.part->location()) return py::none();
            return py::cast(LocationRef{a.owner, a.part->location()});
        })
        .def_property_readonly("dtype", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return dtypeOf(layoutOf(doc, a.part).type);
        })
        .def_property_readonly("components", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return layoutOf(doc, a.part).components;
        }, "Values per node.")
        .def_property_readonly("shape", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return py::tuple(py::cast(layoutOf(doc, a.part).shape));
        }, "Shape of .values: the location's dimensions, then the components unless there is one.")
        .def_property("codec",
            [](const ArrayRef& a) {
                DocumentLock lock(documentOf(a.owner));
                return textOrNone(a.part->getCodec());
            },
            [](const ArrayRef& a, const py::object& codec) {
                std::string name;
                if (!codec.is_none()) name = checkedCodec(codec);
                DocumentLock lock(documentOf(a.owner));
                if (keptPacked(a.part)) raiseError("array " + nameOf(a.part) + " holds packed bytes of its own codec");
                a.part->setCodec(codec.is_none() ? nullptr : name.c_str());
            },
            "The codec that packs the array in binary files ('VoByteRLE', 'VoZip', 'VoRLEZ'), or None.")
        .def_property_readonly("file_offset", [](const ArrayRef& a) -> py::object {
            DocumentLock lock(documentOf(a.owner));
            if (a.part->getFilePos() == 0) return py::none();
            return py::int_(a.part->getFilePos());
        }, "Where the array's bytes start in its file when it was read lazily, else None.")
        .def_property_readonly("loaded", [](const ArrayRef& a) {
            DocumentLock lock(documentOf(a.owner));
            return a.part->dataPtr() != nullptr;
        })
        .def_property_readonly("nbytes", [](const ArrayRef& a) { return a.part->byteCount(); })
        .def_property_readonly("values", &valuesOf,
            "The values as a NumPy array that shares the library's buffer (writing to it changes the "
            "document) and keeps the document alive. An array of a lazy read is loaded on first use.")
        .def_property_readonly("ndim", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return layoutOf(doc, a.part).shape.size();
        }, "Number of axes of .values.")
        .def_property_readonly("size", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            py::ssize_t n = 1;
            for (py::ssize_t k : layoutOf(doc, a.part).shape) n *= k;
            return n;
        }, "Number of elements of .values.")
        .def("__len__", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return layoutOf(doc, a.part).shape[0];
        }, "Length of the first axis.")
        .def("__getitem__", &getItem, py::arg("key"),
            "a[key] with NumPy basic indexing (integers, negative ones too, slices with any step, "
            "Ellipsis, None) returns a new NumPy array (or scalar) equal to a.values[key], reading only "
            "the nodes the key selects: from memory when the array is loaded, else straight from the "
            "file, without loading the array and without keeping anything (an unpacked block is never "
            "loaded whole). A packed block is decoded only from the checkpoint before the wanted bytes "
            "to the last of them; its first a[key] builds its checkpoint index (see index_packed). The "
            "GIL is released while reading, and several threads may read parts of one document at once. "
            "Other keys (arrays, lists, masks) index .values. IndexError for an index out of range; "
            "pelxamesh.Error when the file changed since it was read.")
        .def("index_packed", [](const ArrayRef& a) {
            SharedDocumentLock lock(documentOf(a.owner));
            ZnString why;
            bool ok;
            {
                py::gil_scoped_release nogil;
                ok = a.part->indexPackedBlock(&why);
            }
            if (!ok) {
                raiseIfInterrupted();
                raiseFailure(why);
            }
        }, "Builds the checkpoint index of the array's packed block in the file unless it has one: one "
           "pass over the packed bytes, holding neither them nor the values. pelxamesh.Error for an "
           "array without a packed block in a file, or a stream that a whole decode refuses.")
        .def_property_readonly("has_packed_index", [](const ArrayRef& a) {
            SharedDocumentLock lock(documentOf(a.owner));
            return a.part->hasPackedIndex();
        }, "Whether the array has the checkpoint index of its packed block (built or set).")
        .def_property("packed_index",
            [](const ArrayRef& a) -> py::object {
                std::string bytes;
                {
                    SharedDocumentLock lock(documentOf(a.owner));
                    bytes = a.part->packedIndex();
                }
                if (bytes.empty()) return py::none();
                return py::bytes(bytes);
            },
            [](const ArrayRef& a, const py::bytes& bytes) {
                SharedDocumentLock lock(documentOf(a.owner));
                ZnString why;
                if (!a.part->setPackedIndex(std::string(bytes), &why)) raiseFailure(why);
            },
            "The checkpoint index of the array's packed block as bytes (None while it has none), to "
            "give to the same array read elsewhere, in another process or on another machine: partial "
            "reads there decode only their stretches without indexing the block again. Setting bytes "
            "that are damaged, of another version or of another block raises pelxamesh.Error; an "
            "index of a block whose bytes differ fails the reads that use it, never giving other values.")
        .def("__array__", &arrayOf, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
             "np.asarray(a): the whole array, loaded when it is not (a view of .values unless a copy "
             "or another dtype is asked for).")
        .def("__eq__", [](const ArrayRef& a, const ArrayRef& b) { return a == b; })
        .def("__hash__", [](const ArrayRef& a) { return std::hash<const void*>()(a.part); })
        .def("__repr__", &arrayRepr);

    py::class_<FieldRef>(m, "Field", "A field: a typed quantity interpolated from a data array.")
        .def_property_readonly("name", [](const FieldRef& f) { return textOrNone(f.part->name()); })
        .def_property_readonly("dtype", [](const FieldRef& f) { return dtypeOf(f.part->primType()); })
        .def_property_readonly("components", [](const FieldRef& f) { return f.part->dim(); })
        .def_property_readonly("method", [](const FieldRef& f) -> py::object {
            int m = f.part->methodId();
            return m >= 0 && m < kMethods ? py::object(py::str(kMethodNames[m])) : py::object(py::none());
        })
        .def_property_readonly("arrays", [](const FieldRef& f) {
            DocumentLock lock(documentOf(f.owner));
            py::list arrays;
            for (int i = 0; i < f.part->nData(); ++i) {
                Data* d = f.part->data(i);
                arrays.append(d ? py::cast(ArrayRef{f.owner, d}) : py::none());
            }
            return py::tuple(arrays);
        })
        .def("__repr__", [](const FieldRef& f) {
            return "<pelxamesh.Field " + std::string(f.part->name() ? f.part->name() : "(unnamed)") + ">";
        });

    py::class_<Document>(m, "Document",
                         "A PelxaMesh document: locations, data arrays, fields and a parameter tree.")
        .def(py::init<>(), "An empty document.")
        .def_property_readonly("format", [](const Document& d) { return formatName(d.format); },
            "Format of the file read: 'ascii', 'little', 'big' or 'fortran' (framed big-endian); "
            "None for a document built in memory.")
        .def_property_readonly("version", [](const Document& d) -> py::object {
            if (d.format == 0) return py::none();
            return py::make_tuple(d.versionMajor, d.versionMinor);
        }, "(major, minor) from the file's first line; None for a document built in memory.")
        .def_property_readonly("locations", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return partsOf(self, d.mesh().locationList);
        })
        .def_property_readonly("arrays", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return partsOf(self, d.mesh().dataList);
        })
        .def_property_readonly("fields", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return partsOf(self, d.mesh().fieldList);
        })
        .def_property_readonly("source_counters", [](const Document& d) -> py::object {
            if (!d.fromSource) return py::none();
            return countersDict(d.source ? d.source->counters() : d.countersAtRead);
        }, "What reading the document's file has cost: {'requests': n, 'bytes': n}, the requests "
           "made (read calls of a local file) and the bytes received; for a lazy read, up to now, "
           "its later loads and partial reads included. None for a document built in memory or "
           "read from a string.")
        .def_property_readonly("source_identity", [](const Document& d) -> py::object {
            if (!d.fromSource) return py::none();
            return py::str(d.sourceIdentity);
        }, "The version of the bytes the document was read from (a file's device, inode, size and "
           "time; a URL's ETag or Last-Modified and size), as the library names it; '' when the "
           "source has none, None for a document not read from a file.")
        .def_property_readonly("source_name", [](const Document& d) -> py::object {
            if (!d.fromSource) return py::none();
            return py::str(d.sourceName);
        }, "The name of what the document was read from: the path, or the URL without its user "
           "and password.")
        .def_property("parameters", &parametersOf, &setParameters,
            "The parameter tree as a mutable mapping; assign a dict to replace it.")
        .def("location", [](const py::object& self, const std::string& name) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return LocationRef{self, locationNamed(d, name)};
        }, py::arg("name"))
        .def("array", [](const py::object& self, const std::string& key) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return ArrayRef{self, arrayNamed(d, key)};
        }, py::arg("key"), "The array with this block reference ('@2') or name; KeyError when there is "
                           "none or several bear the name.")
        .def("field", [](const py::object& self, const std::string& name) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            for (Field* f : d.mesh().fieldList)
                if (f && f->name() && name == f->name()) return FieldRef{self, f};
            throw py::key_error("no field named '" + name + "'");
        }, py::arg("name"))
        .def("add_location", &addLocation, py::arg("name"), py::arg("dims"),
             "Adds a location of one to four dimensions (an int or a sequence).")
        .def("add_array", &addArray, py::arg("name"), py::arg("location"), py::arg("values"),
             py::arg("codec") = py::none(),
             "Adds an array on a location (a Location or its name); name None adds an unnamed one. "
             "values has the location's shape, "
             "with an optional last axis of components per node, and a dtype uint8, int16, uint16, "
             "int32, float32, float64 or complex64 (other integer arrays whose values fit become int32). "
             "Values already laid out as the library keeps them (as .values shows them) and writable "
             "are used in place, not copied: the document then shares their memory.")
        .def("add_field", &addField, py::arg("name"), py::arg("array"), py::arg("method") = "Linear",
             py::arg("dtype") = py::none(), py::arg("components") = py::none(),
             "Adds a field over an array (an Array, its reference or its name); dtype and components "
             "default to the array's.")
        .def("write", &write, py::arg("path"), py::arg("format") = "binary", py::arg("codec") = py::none(),
             py::arg("version") = py::none(), py::arg("level") = py::none(), py::arg("exact") = false,
             "Writes the document to path. format: 'ascii', 'binary' (the library's default binary "
             "format, little-endian), 'little' or 'big'. codec packs every array with values by that "
             "codec in this write, instead of each array's own. version: (major, minor) for the first "
             "line; by default the version of the file read when it has one, else (3, 0). level: zlib "
             "level of VoZip and VoRLEZ, 1 (fastest) to 9 (smallest); by default zlib's own, whose "
             "streams are those of zlib's compress. Arrays are packed on pelxamesh.get_threads() "
             "threads. exact: ASCII values as the shortest text that reads back to the same value; "
             "without it they have the format's usual 6 significant digits, and a write that changes "
             "values by that warns with their count.\n\n"
             "While a big-endian file with packed arrays is written, those arrays' memory holds their "
             "values byte-swapped.")
        .def("__repr__", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            std::string text = "<pelxamesh.Document: " + std::to_string(d.mesh().locationList.size()) +
                               " locations, " + std::to_string(d.mesh().dataList.size()) + " arrays, " +
                               std::to_string(d.mesh().fieldList.size()) + " fields";
            if (d.format) text += ", " + py::str(formatName(d.format)).cast<std::string>();
            return text + ">";
        });
}

}  // namespace pelxapy
