// NumPy's basic indexing of an array: only the nodes the key selects are
// read, through the library's partial reads.
#include "document_parts.h"

namespace pelxapy {

namespace {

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

}  // namespace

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

}  // namespace pelxapy
