// What the files of the Python module's documents share: a part of a
// document with the Python object that keeps it, how an array's values look
// in NumPy, loading, lookups, and the entry points each file defines.
#ifndef PELXAMESH_PYTHON_DOCUMENT_PARTS_H
#define PELXAMESH_PYTHON_DOCUMENT_PARTS_H

#include "binding.h"

#include <string>
#include <vector>

namespace pelxapy {

using Data = PelxaMesh::Data;
using Location = PelxaMesh::Location;
using Field = PelxaMesh::Field;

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

// How an array's values look in NumPy.
struct Layout {
    int type;                   // element type as NumPy sees it (complex for float pairs made from complex64)
    py::ssize_t components;     // values per node
    std::vector<py::ssize_t> dims;
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
};

py::object textOrNone(const char* text);
// The array as messages name it.
std::string nameOf(const Data* d);
// Raises ValueError unless name is a header word.
void checkName(const std::string& name, const char* what);
// The codec name, raising ValueError for one the library does not have.
std::string checkedCodec(const py::handle& codec);
[[noreturn]] void raiseMemoryError(const ZnMemoryException& e);

std::vector<py::ssize_t> dimsOf(const Location* location);
Layout layoutOf(Document& doc, const Data* d);
// Loads a recorded array without the GIL; the document lock is held.
// Raises what went wrong, of its kind.
void loadArray(Data* d);
// True for an array that kept the packed bytes of a codec the library does not have.
bool keptPacked(const Data* d);
// The array's values as a NumPy view whose base is the document.
py::array valuesOf(const ArrayRef& a);

Location* locationNamed(Document& doc, const std::string& name);
// An array by block reference ("@2") or by name; a name that several arrays
// bear is refused rather than guessed.
Data* arrayNamed(Document& doc, const std::string& key);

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

template <typename T>
py::tuple partsOf(const py::object& self, const ZnDArray<T*>& list)
{
    py::list parts;
    for (T* p : list)
        if (p) parts.append(Part<T>{self, p});
    return py::tuple(parts);
}

// indexing.cpp: a[key] reads only the nodes a basic key selects; __array__.
py::object getItem(const ArrayRef& a, const py::object& key);
py::object arrayOf(const ArrayRef& a, const py::object& dtype, const py::object& copy);

// building.cpp: Document.add_location, add_array and add_field.
LocationRef addLocation(const py::object& self, const std::string& name, const py::object& dimsArg);
ArrayRef addArray(const py::object& self, const py::object& nameArg, const py::object& locationArg,
                  const py::object& valuesArg, const py::object& codecArg);
FieldRef addField(const py::object& self, const std::string& name, const py::object& arrayArg,
                  const std::string& method, const py::object& dtypeArg, const py::object& componentsArg);

// writing.cpp: Document.write.
void writeDocument(const py::object& self, const py::object& pathArg, const std::string& formatArg,
                   const py::object& codecArg, const py::object& versionArg, const py::object& levelArg,
                   bool exact);

}  // namespace pelxapy

#endif
