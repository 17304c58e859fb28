// The parameter tree as a mutable mapping: bundles are views into the
// document, parameters are typed NumPy values.
#include "binding.h"

#include <string.h>

namespace pelxapy {
namespace {

// One step from a bundle to a nested one: by name, or by position for an
// unnamed bundle.
struct Step {
    std::string name;
    int index;  // -1: by name
};

// A view of one bundle of a document's tree. It keeps the path from the root
// rather than a pointer, so a bundle removed or replaced in the meantime is
// reported instead of being used after it is gone.
struct ParametersView {
    py::object owner;
    std::vector<Step> path;
};

// The bundle a view shows; the document lock is held.
VoParamBundle& resolve(const ParametersView& v)
{
    // The walk starts at the mesh's root bundle, and each step goes one bundle deeper; an empty
    // path is the root itself.
    VoParamBundle* bundle = &documentOf(v.owner).mesh().parameters;
    for (const Step& s : v.path) {
        VoParamBase* e = s.index >= 0 ? bundle->entry(s.index) : bundle->find(s.name.c_str());
        // A step fails when nothing is found or the entry is a plain parameter. A positional step
        // also fails when the entry at that position now has a name, so an unnamed bundle that was
        // replaced by a named entry is not taken for it.
        if (!e || !e->isBundle() || (s.index >= 0 && e->name()))
            throw py::key_error("this parameter bundle is no longer in the document");
        bundle = static_cast<VoParamBundle*>(e);
    }
    return *bundle;
}

// Position of the first entry named key (None: the first unnamed entry), or -1.
int indexOf(const VoParamBundle& bundle, const py::handle& key)
{
    const bool unnamed = key.is_none();
    std::string name = unnamed ? std::string() : py::cast<std::string>(key);
    for (int i = 0; i < bundle.size(); ++i) {
        const char* n = bundle.entry(i)->name();
        // With several entries of one name, the lowest position wins, so later duplicates can be
        // reached only through their position.
        if (unnamed ? !n : (n && name == n)) return i;
    }
    return -1;
}

py::object keyOf(const VoParamBase* e)
{
    // Unnamed entries give None, which indexOf reads back as "the first unnamed entry".
    return e->name() ? py::object(py::str(e->name())) : py::object(py::none());
}

py::object valueOf(const ParametersView& v, const VoParamBundle& bundle, int i)
{
    const VoParamBase* e = bundle.entry(i);
    if (e->isBundle()) {
        ParametersView nested{v.owner, v.path};
        // Named bundles are reached by name, so they are still found after entries around them
        // move. Unnamed ones are reached by position: an unnamed bundle at position 3 gives
        // Step{"", 3}.
        nested.path.push_back(e->name() ? Step{e->name(), -1} : Step{"", i});
        return py::cast(nested);
    }
    const VoParameter* p = static_cast<const VoParameter*>(e);
    if (p->primType() == ZnPrimType::STRING) {
        const char* s = p->getString();
        // surrogateescape undoes entryFrom's encoding, so text that is not valid UTF-8 reads back
        // as the str that stored it.
        return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(s, (Py_ssize_t)strlen(s), "surrogateescape"));
    }
    py::object dtype = dtypeOf(p->primType());
    // A type with no NumPy counterpart reads as None.
    if (dtype.is_none()) return py::none();
    // A negative dim is taken as no items, giving an empty array.
    const py::ssize_t count = p->dim() > 0 ? p->dim() : 0;
    py::array items(py::dtype::from_args(dtype), std::vector<py::ssize_t>{count});
    // The byte count is items times itemsize: three float64 values copy 24 bytes.
    if (count > 0) memcpy(items.mutable_data(), p->data(), (size_t)(count * items.itemsize()));
    // One item is a scalar of its type; any other count an array.
    if (count == 1) return items.attr("__getitem__")(0);
    return std::move(items);
}

void checkParameterName(const std::string& name, bool bundle)
{
    if (!isHeaderName(name))
        throw py::value_error("parameter name '" + name +
                              "' is not a header word (letters, digits, '_' and '-', starting with a letter "
                              "or '_', and no keyword)");
    // Only plain parameters must start with a capital; bundle names may start with a small letter.
    // For "alpha" the message suggests "Alpha".
    if (!bundle && name[0] >= 'a' && name[0] <= 'z')
        throw py::value_error("parameter name '" + name +
                              "' starts with a small letter, which reading makes a capital: use '" +
                              std::string(1, (char)(name[0] - 'a' + 'A')) + name.substr(1) + "'");
}

// Declared ahead because bundleFrom and entryFrom call each other for nested mappings.
std::unique_ptr<VoParamBase> entryFrom(const std::string& name, const py::handle& value);

std::unique_ptr<VoParamBundle> bundleFrom(const char* name, const py::handle& mapping)
{
    // name is null for the root bundle that setParameters builds.
    std::unique_ptr<VoParamBundle> bundle(new VoParamBundle(name));
    for (const py::handle& item : mapping.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (!py::isinstance<py::str>(kv[0])) throw py::type_error("parameter names are str");
        // Entries are appended in the mapping's iteration order. A non-str key raises before
        // anything is returned, and the partial bundle is freed with its unique_ptr.
        bundle->insert(entryFrom(kv[0].cast<std::string>(), kv[1]).release(), 1);
    }
    return bundle;
}

std::unique_ptr<VoParamBase> entryFrom(const std::string& name, const py::handle& value)
{
    // An existing view is copied by cloning the bundle it resolves to, then renamed, so the copy
    // does not depend on the source document afterwards.
    if (py::isinstance<ParametersView>(value)) {
        checkParameterName(name, true);
        const ParametersView& v = value.cast<const ParametersView&>();
        DocumentLock lock(documentOf(v.owner));
        std::unique_ptr<VoParamBase> copy(resolve(v).clone());
        copy->setName(name.c_str());
        return copy;
    }
    // Any Mapping, not just dict, becomes a nested bundle.
    if (py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"))) {
        checkParameterName(name, true);
        return bundleFrom(name.c_str(), value);
    }
    checkParameterName(name, false);
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) {
        std::string text = py::isinstance<py::str>(value)
                               ? value.attr("encode")("utf-8", "surrogateescape").cast<std::string>()
                               : value.cast<std::string>();
        // The text is stored through c_str(), so a NUL would silently cut it short.
        if (text.find('\0') != std::string::npos) throw py::value_error("parameter '" + name + "' holds a NUL");
        return std::unique_ptr<VoParamBase>(new VoParameter(name.c_str(), 1, ZnPrimType::STRING, text.c_str()));
    }
    // Python's own numbers: int as int32, float as double, complex as the
    // format's complex (two floats).
    py::array items;
    // A Python complex is narrowed to complex64, the format's two-float complex.
    if (PyComplex_Check(value.ptr()))
        items = py::array(py::module_::import("numpy").attr("asarray")(value, "complex64"));
    else
        items = storable(value, "parameter '" + name + "'");
    // Only 0-d and 1-d values are accepted; a 0-d value becomes one item after ravel.
    if (items.ndim() > 1) throw py::value_error("parameter '" + name + "' takes a scalar or one axis of values");
    const int type = primTypeOf(items.dtype());
    // ravel of a contiguous copy makes data() point at size() items in order, which is what the
    // VoParameter constructor reads.
    items = py::module_::import("numpy").attr("ascontiguousarray")(items).attr("ravel")();
    // The item count is stored as int, so it is capped at INT32_MAX.
    if (items.size() > INT32_MAX) throw py::value_error("parameter '" + name + "' holds too many values");
    return std::unique_ptr<VoParamBase>(new VoParameter(name.c_str(), (int)items.size(), type, items.data()));
}

// ------------------------------------------------------------------ mapping

py::list keys(const ParametersView& v)
{
    DocumentLock lock(documentOf(v.owner));
    const VoParamBundle& bundle = resolve(v);
    py::list keys;
    for (int i = 0; i < bundle.size(); ++i) keys.append(keyOf(bundle.entry(i)));
    return keys;
}

py::object getItem(const ParametersView& v, const py::object& key)
{
    DocumentLock lock(documentOf(v.owner));
    const VoParamBundle& bundle = resolve(v);
    int i = indexOf(bundle, key);
    // The KeyError message is the repr of the key, so a missing 'X' reports as "'X'".
    if (i < 0) throw py::key_error(py::str(py::repr(key)).cast<std::string>());
    return valueOf(v, bundle, i);
}

void setItem(const ParametersView& v, const std::string& key, const py::object& value)
{
    // The entry is built before the document lock is taken. Building it may lock a document itself
    // (when copying a view), and a bad value raises while the bundle is still untouched.
    std::unique_ptr<VoParamBase> entry = entryFrom(key, value);
    DocumentLock lock(documentOf(v.owner));
    VoParamBundle& bundle = resolve(v);
    // Keys set here are always names, never None, so an unnamed bundle cannot be replaced by
    // assignment.
    int i = indexOf(bundle, py::str(key));
    if (i < 0) {
        // A new name goes to the end of the bundle.
        bundle.insert(entry.release(), 1);
        return;
    }
    // The new entry takes the old one's place: the bundle only appends, so
    // the entries behind it are taken out and appended again.
    std::vector<std::unique_ptr<VoParamBase>> behind;
    while (bundle.size() > i + 1) behind.emplace_back(bundle.take(i + 1));
    // Example: with A,B,C,D and B replaced (i=1), C and D are taken out, B is deleted, the new B
    // is appended, then C and D follow, giving A,B',C,D. Only the first entry of a duplicated name
    // is replaced.
    delete bundle.take(i);
    bundle.insert(entry.release(), 1);
    for (auto& e : behind) bundle.insert(e.release(), 1);
}

void delItem(const ParametersView& v, const py::object& key)
{
    DocumentLock lock(documentOf(v.owner));
    VoParamBundle& bundle = resolve(v);
    int i = indexOf(bundle, key);
    if (i < 0) throw py::key_error(py::str(py::repr(key)).cast<std::string>());
    // Only the first entry of the name goes, so a later duplicate becomes what lookups give next.
    delete bundle.take(i);
}

py::dict toDict(const ParametersView& v)
{
    // keys() and each getItem() take and drop the lock separately, rather than once for the whole
    // dict.
    py::list names = keys(v);
    py::dict result;
    for (const py::handle& key : names) {
        if (result.contains(key)) continue;  // the first of several entries of one name, as lookups give
        py::object value = getItem(v, py::reinterpret_borrow<py::object>(key));
        // Nested bundles become nested dicts recursively.
        if (py::isinstance<ParametersView>(value)) value = toDict(value.cast<const ParametersView&>());
        result[key] = value;
    }
    return result;
}

}  // namespace

py::object parametersOf(const py::object& owner)
{
    // The root view has an empty path.
    return py::cast(ParametersView{owner, {}});
}

void setParameters(const py::object& owner, const py::handle& mapping)
{
    if (!py::isinstance(mapping, py::module_::import("collections.abc").attr("Mapping")))
        throw py::type_error("parameters are set from a mapping");
    // The whole new tree is built before locking, so a bad mapping raises and leaves the current
    // parameters as they were.
    std::unique_ptr<VoParamBundle> tree = bundleFrom(nullptr, mapping);
    Document& doc = documentOf(owner);
    DocumentLock lock(doc);
    doc.mesh().parameters.clear();
    // The old entries are cleared first, then the new tree's entries are moved in.
    doc.mesh().parameters.move(*tree);
}

void defineParameters(py::module_& m)
{
    py::class_<ParametersView>(m, "Parameters",
        "A bundle of the parameter tree as a mutable mapping, in file order. Keys are names (None "
        "for an unnamed bundle); with several entries of one name, lookups give the first. Values "
        "are str for texts, a NumPy scalar for one number and a 1-D NumPy array for any other count, "
        "each of the parameter's type, and Parameters for a nested bundle. Assigning takes str, "
        "int (int32), float (float64), complex (complex64), NumPy scalars and arrays of a type the "
        "format has, and mappings (a bundle).")
        .def("__len__", [](const ParametersView& v) {
            DocumentLock lock(documentOf(v.owner));
            // A view whose bundle is gone raises KeyError from resolve, even for len().
            return resolve(v).size();
        })
        .def("__iter__", [](const ParametersView& v) { return py::iter(keys(v)); })
        .def("__contains__", [](const ParametersView& v, const py::object& key) {
            // Keys other than str and None can never match, so they give False instead of a cast
            // error in indexOf.
            if (!key.is_none() && !py::isinstance<py::str>(key)) return false;
            DocumentLock lock(documentOf(v.owner));
            return indexOf(resolve(v), key) >= 0;
        })
        .def("__getitem__", &getItem)
        .def("__setitem__", &setItem)
        .def("__delitem__", &delItem)
        .def("keys", &keys)
        .def("values", [](const ParametersView& v) {
            py::list values;
            // Each value is looked up by key, so every duplicate name gives the first entry's
            // value.
            for (const py::handle& key : keys(v)) values.append(getItem(v, py::reinterpret_borrow<py::object>(key)));
            return values;
        })
        .def("items", [](const ParametersView& v) {
            py::list items;
            for (const py::handle& key : keys(v))
                items.append(py::make_tuple(key, getItem(v, py::reinterpret_borrow<py::object>(key))));
            return items;
        })
        .def("get", [](const ParametersView& v, const py::object& key, const py::object& fallback) {
            DocumentLock lock(documentOf(v.owner));
            const VoParamBundle& bundle = resolve(v);
            // A key of another type gives the default, just as a missing key does.
            int i = (key.is_none() || py::isinstance<py::str>(key)) ? indexOf(bundle, key) : -1;
            return i < 0 ? fallback : valueOf(v, bundle, i);
        }, py::arg("key"), py::arg("default") = py::none())
        .def("update", [](const ParametersView& v, const py::object& mapping) {
            for (const py::handle& item : mapping.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                // Items are set one at a time, each under its own lock, so items set before a
                // failing one stay set.
                setItem(v, kv[0].cast<std::string>(), kv[1]);
            }
        })
        .def("to_dict", &toDict, "The bundle as nested dicts.")
        .def("__repr__", [](const ParametersView& v) {
            return "Parameters(" + py::repr(toDict(v)).cast<std::string>() + ")";
        });
    // Registering makes isinstance(x, MutableMapping) true; it adds none of the mixin methods, so
    // all methods used are the ones defined above.
    py::module_::import("collections.abc").attr("MutableMapping").attr("register")(m.attr("Parameters"));
}

}  // namespace pelxapy
