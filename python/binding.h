// What the parts of the Python module share: the document as the module
// holds it, its lock, the error type and the conversions between element
// types and NumPy.
#ifndef PELXAMESH_PYTHON_BINDING_H
#define PELXAMESH_PYTHON_BINDING_H

#include <pelxamesh/pelxamesh.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace pelxapy {

// Raises pelxamesh.Error: text is its message; messages, the library's own
// reports, become its attribute .messages.
[[noreturn]] void raiseError(const std::string& text, const std::vector<std::string>& messages = {});
// Raises the exception of why's kind, its text the message: FileNotFoundError
// (NotFound), PermissionError (Denied), OSError (IO, NoRanges), MemoryError,
// the interrupt that stopped the operation (Cancelled, if one did), else
// pelxamesh.Error (Changed, Corrupt, Limit, Usage).
[[noreturn]] void raiseFailure(const ZnString& why);
// Warns with a pelxamesh.InexactWarning: an ASCII write changed count values.
void warnInexact(const std::string& text, int64_t count);
// Registers pelxamesh.Error and pelxamesh.InexactWarning in the module.
void defineError(py::module_& m);
// Lets Ctrl-C (any signal whose Python handler raises) stop a read, load or
// write of the main thread: set once, when the module is imported.
void defineInterrupts();
// With the GIL, after an operation that ran without it: raises the exception
// (KeyboardInterrupt) that stopped the operation, if one did.
void raiseIfInterrupted();
// With the GIL, in Python code that the library called during an operation
// of the signal thread: keeps e (an interrupt raised there) to be raised by
// raiseIfInterrupted in place of the library's failure.
void keepInterrupt(py::error_already_set& e);

// A document and what the module keeps beside it. Python objects that show
// a part of the document (arrays, views of values, parameter bundles) hold
// the Python object of the document, so it lives as long as any of them.
class Document {
public:
    Document();
    Document(PelxaMesh* mesh, int format, unsigned short versionMajor, unsigned short versionMinor);
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    PelxaMesh& mesh() { return *mesh_; }
    std::shared_mutex& mutex() { return mutex_; }

    // Format and version of the file the document was read from; 0 for one
    // built in memory.
    int format = 0;
    unsigned short versionMajor = 0;
    unsigned short versionMinor = 0;
    // Arrays that use the memory of a NumPy array, and that array.
    std::unordered_map<const PelxaMesh::Data*, py::object> borrowed;
    // Arrays made from complex64 values, which the library keeps as float pairs.
    std::unordered_set<const PelxaMesh::Data*> complexArrays;
    // Where a document read from a file, a URL or a host's source came from:
    // the source itself while arrays may still be read from it (a lazy
    // read), else its counters when the read ended. Its name and identity.
    std::shared_ptr<PelxaMeshSource> source;
    bool fromSource = false;
    PelxaMeshSource::Counters countersAtRead{0, 0};
    std::string sourceName, sourceIdentity;

private:
    std::shared_mutex mutex_;
    // Declared last so it goes first: arrays must be gone before the NumPy
    // arrays whose memory they use.
    std::unique_ptr<PelxaMesh> mesh_;
};

// Holds a document's lock. Python threads share documents, and the module
// lets go of the GIL while it reads, writes or loads: without this lock a
// second thread could change a document that is being written. Waiting is
// done without the GIL, so the holder can always take it back.
class DocumentLock {
public:
    explicit DocumentLock(Document& document);

private:
    std::unique_lock<std::shared_mutex> lock_;
};

// Holds a document's lock shared: partial reads of a document's arrays run
// on many threads at once, while everything else waits for them.
class SharedDocumentLock {
public:
    explicit SharedDocumentLock(Document& document);

private:
    std::shared_lock<std::shared_mutex> lock_;
};

// The Document of a Python document object.
Document& documentOf(const py::object& owner);

// Element types and NumPy dtypes: the dtype of a type code (an unknown code
// gives None), and the code of a dtype, or -1 when the format has none.
py::object dtypeOf(int primType);
int primTypeOf(const py::dtype& dtype);
// values as a NumPy array of a type the format has, in native byte order:
// other integer types become int32 when every value fits, float16 becomes
// float32. Raises TypeError or ValueError, naming what, otherwise.
py::array storable(const py::handle& values, const std::string& what);
// Strides of the library's layout for values of shape dims (+ components):
// the components of a node side by side, the first dimension the fastest.
std::vector<py::ssize_t> layoutStrides(const std::vector<py::ssize_t>& dims, py::ssize_t components,
                                       py::ssize_t itemSize);

// True when the header can carry name as a name, by the library's own rule.
bool isHeaderName(const std::string& name);
// A path as bytes for the file system (str, bytes or os.PathLike).
std::string fsPath(const py::handle& path);

void defineDocument(py::module_& m);
void defineSources(py::module_& m);
// The source of a pelxamesh._Source object, or null for any other object.
std::shared_ptr<PelxaMeshSource> sourceOf(const py::handle& object);
// Counters as {"requests": n, "bytes": n}.
py::dict countersDict(const PelxaMeshSource::Counters& counters);
// text with the user and password of url, and url itself, masked.
std::string maskedText(std::string text, const std::string& url);
void defineParameters(py::module_& m);
// A view of the document's parameter tree.
py::object parametersOf(const py::object& owner);
// Replaces the document's parameter tree by one made from a mapping.
void setParameters(const py::object& owner, const py::handle& mapping);

}  // namespace pelxapy

#endif
