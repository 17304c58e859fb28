// The module pelxamesh: reading files and texts into documents, and the
// error type that carries the library's messages.
#include "binding.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace pelxapy {
namespace {

py::handle errorType;
py::handle inexactWarningType;

// Reports of the read running on this thread. The handler the library calls
// is one per process; it is set only while a read holds the library's lock,
// so it always belongs to the read of the thread it is called on.
thread_local std::vector<std::string>* collected = nullptr;

void collectReport(const char* text)
{
    if (!collected) {
        fputs(text, stderr);
        return;
    }
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    collected->push_back(line);
}

struct ReadResult {
    PelxaMesh* mesh = nullptr;
    int format = 0;
    unsigned short versionMajor = 0, versionMinor = 0;
    std::vector<std::string> messages;
    std::string failure;  // an exception the library let through
};

// One read under the library's lock, held from before the settings are made
// until the format and version are taken: the handler, the recording switch
// and the format are process-wide, and another thread's read would change
// them. Runs without the GIL. Reads source, or text when source is null.
ReadResult readLocked(const std::shared_ptr<PelxaMeshSource>& source, const char* text, bool lazy)
{
    ReadResult r;
    PelxaMesh::lock();
    void (*previousHandler)(const char*) = PelxaMesh::errorHandler;
    const int64_t previousRecording = PelxaMesh::recordFilePosition;
    PelxaMesh::setErrorHandler(collectReport);
    PelxaMesh::recordFilePosition = lazy ? 1 : 0;
    collected = &r.messages;
    try {
        r.mesh = source ? PelxaMesh::read(source) : PelxaMesh::readFromString(text);
    } catch (const std::exception& e) {
        r.failure = e.what();
    } catch (...) {
        r.failure = "unknown exception";
    }
    r.format = PelxaMesh::format;
    r.versionMajor = PelxaMesh::versionMajor;
    r.versionMinor = PelxaMesh::versionMinor;
    collected = nullptr;
    PelxaMesh::setErrorHandler(previousHandler);
    PelxaMesh::recordFilePosition = previousRecording;
    PelxaMesh::unlock();
    return r;
}

// Why the input of a failed read is another kind of file, from its first
// bytes, or empty.
std::string notOurs(PelxaMeshSource& source)
{
    if (!source.randomAccess()) return std::string();  // its bytes are gone
    std::vector<char> first(4096);
    int64_t got = source.readAt(0, first.data(), (int64_t)first.size(), nullptr);
    return got < 0 ? std::string() : PelxaMesh::notPelxaMeshReason(first.data(), (size_t)got);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// The document of a read, or the error it ends in. input names the input in
// messages of the module's own.
py::object documentOrRaise(ReadResult& r, const char* path, const std::string& input, const std::string& foreign = "")
{
    if (r.mesh) {
        return py::cast(std::unique_ptr<Document>(
            new Document(r.mesh, r.format, r.versionMajor, r.versionMinor)));
    }
    if (path && !*path) path = nullptr;
    if (path) {
        // The library says nothing about a file it cannot open, and takes a
        // folder for an empty file.
        struct stat st;
        int error = stat(path, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (!error) {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) error = errno;
            else close(fd);
        }
        if (error) {
            py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(path));
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
            throw py::error_already_set();
        }
    }
    if (!foreign.empty()) {
        // Said first: the grammar's words about another format's first line only confuse.
        std::vector<std::string> messages{input + ": " + foreign};
        messages.insert(messages.end(), r.messages.begin(), r.messages.end());
        raiseError(messages.front(), messages);
    }
    if (!r.messages.empty()) raiseError(joined(r.messages), r.messages);
    if (!r.failure.empty()) raiseError(input + ": " + r.failure);
    // What is left is the check that every declared array got its values,
    // whose report goes to standard error.
    raiseError(input + ": an array declared in the header has no data block");
}

// What a read from a source leaves in its document: the source itself when
// arrays may be read from it later, else what it cost.
void keepSource(py::object& document, const std::shared_ptr<PelxaMeshSource>& source, bool lazy)
{
    Document& doc = documentOf(document);
    doc.fromSource = true;
    doc.sourceName = source->name();
    doc.sourceIdentity = source->identity();
    if (lazy)
        doc.source = source;
    else
        doc.countersAtRead = source->counters();
}

py::object read(const py::object& input, bool lazy)
{
    std::shared_ptr<PelxaMeshSource> source = sourceOf(input);
    std::string file, name;
    if (source) {
        name = source->name();
    } else {
        file = fsPath(input);
        if (file.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
        name = py::str(py::module_::import("os").attr("fsdecode")(input));
    }
    ReadResult r;
    std::string foreign;
    {
        py::gil_scoped_release nogil;
        // A path that cannot be opened, a folder among them, gives no
        // source: documentOrRaise says why.
        if (!source) source = PelxaMeshSource::openFile(file.c_str());
        if (source) r = readLocked(source, nullptr, lazy);
        if (source && !r.mesh && !r.messages.empty()) foreign = notOurs(*source);
    }
    if (!r.mesh) raiseIfInterrupted();
    py::object document = documentOrRaise(r, file.c_str(), name, foreign);
    keepSource(document, source, lazy);
    return document;
}

// Writes path's side index (path + ".pxi"): the file read lazily, then the
// indexes of its packed arrays, all without the GIL.
py::object index(const py::object& path)
{
    const std::string file = fsPath(path);
    if (file.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
    const std::string name = py::str(py::module_::import("os").attr("fsdecode")(path));
    ReadResult r;
    std::string foreign;
    ZnString why;
    bool read = false, written = false;
    {
        py::gil_scoped_release nogil;
        std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::openFile(file.c_str());
        if (source) r = readLocked(source, nullptr, true);
        if (source && !r.mesh && !r.messages.empty()) foreign = notOurs(*source);
        if (r.mesh) {
            std::unique_ptr<PelxaMesh> mesh(r.mesh);
            written = mesh->writeSideIndex(&why);
            read = true;
            r.mesh = nullptr;
        }
    }
    if (!read) {
        raiseIfInterrupted();
        documentOrRaise(r, file.c_str(), name, foreign);  // raises why the file could not be read
    }
    raiseIfInterrupted();
    if (!written) raiseFailure(why);
    return py::str(name + ".pxi");
}

py::object readString(const py::object& text)
{
    std::string bytes;
    if (py::isinstance<py::bytes>(text))
        bytes = text.cast<std::string>();
    else if (py::isinstance<py::str>(text))
        bytes = text.attr("encode")("utf-8", "surrogateescape").cast<std::string>();
    else
        throw py::type_error("read_string takes str or bytes");
    // The library takes a NUL-terminated text: binary blocks belong in files.
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error("the text holds a NUL byte; read binary data from a file with read()");
    ReadResult r;
    {
        py::gil_scoped_release nogil;
        r = readLocked(nullptr, bytes.c_str(), false);
    }
    if (!r.mesh) raiseIfInterrupted();
    std::string foreign;
    if (!r.mesh && !r.messages.empty()) foreign = PelxaMesh::notPelxaMeshReason(bytes.data(), std::min<size_t>(bytes.size(), 4096));
    return documentOrRaise(r, nullptr, "<string>", foreign);
}

}  // namespace

void defineError(py::module_& m)
{
    errorType = PyErr_NewExceptionWithDoc(
        "pelxamesh.Error",
        "A file or text that could not be read or written. str() is the library's report "
        "(\"PelxaMesh: <message> (<input>, line <n>)\"), .messages lists every report.",
        PyExc_ValueError, nullptr);
    if (!errorType) throw py::error_already_set();
    m.attr("Error") = errorType;  // the module keeps a reference for as long as it lives
    inexactWarningType = PyErr_NewExceptionWithDoc(
        "pelxamesh.InexactWarning",
        "An ASCII write changed values: their text of 6 significant digits reads back as other "
        "numbers. .count is how many; write(..., exact=True) writes every value exactly.",
        PyExc_UserWarning, nullptr);
    if (!inexactWarningType) throw py::error_already_set();
    m.attr("InexactWarning") = inexactWarningType;
}

void warnInexact(const std::string& text, int64_t count)
{
    py::object warning = py::reinterpret_borrow<py::object>(inexactWarningType)(text);
    warning.attr("count") = count;
    // Said of the caller of write, as warnings.warn(..., stacklevel=2) would.
    py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 2);
}

void raiseError(const std::string& text, const std::vector<std::string>& messages)
{
    py::object error = py::reinterpret_borrow<py::object>(errorType)(text);
    error.attr("messages") = py::cast(messages.empty() ? std::vector<std::string>{text} : messages);
    PyErr_SetObject(errorType.ptr(), error.ptr());
    throw py::error_already_set();
}

void raiseFailure(const ZnString& why)
{
    PyObject* type = nullptr;
    switch (why.kind()) {
    case PelxaMeshErrorKind::Cancelled:
        raiseIfInterrupted();
        break;
    case PelxaMeshErrorKind::NotFound:
        type = PyExc_FileNotFoundError;
        break;
    case PelxaMeshErrorKind::Denied:
        type = PyExc_PermissionError;
        break;
    case PelxaMeshErrorKind::IO:
    case PelxaMeshErrorKind::NoRanges:
        type = PyExc_OSError;
        break;
    case PelxaMeshErrorKind::Memory:
        type = PyExc_MemoryError;
        break;
    default:
        break;
    }
    if (!type) raiseError(why.getString());
    PyErr_SetString(type, why.getString());
    throw py::error_already_set();
}

std::string fsPath(const py::handle& path)
{
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

}  // namespace pelxapy

PYBIND11_MODULE(_core, m)
{
    m.doc() = "Reading and writing PelxaMesh files, with array values as NumPy arrays that share the "
              "library's memory.";
    m.attr("__version__") = PELXAMESH_VERSION_STRING;
    pelxapy::defineError(m);
    pelxapy::defineInterrupts();
    pelxapy::defineParameters(m);
    pelxapy::defineDocument(m);
    pelxapy::defineSources(m);
    m.attr("codecs") = py::make_tuple("VoByteRLE", "VoZip", "VoRLEZ");

    m.def("read", &pelxapy::read, py::arg("path"), py::arg("lazy") = false,
          "Reads the PelxaMesh file at path (str, bytes or os.PathLike), or the bytes of a source\n"
          "(pelxamesh.read makes them of URLs and file objects), into a Document.\n\n"
          "With lazy=True binary arrays are only located, and each is loaded from the file\n"
          "the first time its values are asked for. Raises pelxamesh.Error with the library's\n"
          "messages for an invalid file, OSError for a file that cannot be opened.");
    m.def("index", &pelxapy::index, py::arg("path"),
          "Writes path + '.pxi' beside the PelxaMesh file at path (str, bytes or os.PathLike): its\n"
          "side index, the checkpoint indexes of every packed array, which every later read of the\n"
          "file, by path or by URL, finds and uses (partial reads of packed arrays then read only the\n"
          "stretches they need; whole reads unpack on every thread). Returns the side file's name.\n"
          "Raises pelxamesh.Error for a file that cannot be read or indexed.");
    m.def("read_string", &pelxapy::readString, py::arg("text"),
          "Reads a PelxaMesh text (str or bytes without NUL bytes) into a Document.");
    m.def(
        "set_threads",
        [](int n) {
            if (n < 0) throw py::value_error("threads is 0 (every core) or more");
            PelxaMesh::setThreads(n);
        },
        py::arg("n"),
        "Sets the threads that pack arrays in writes and unpack them after reads, for the whole\n"
        "process: n >= 1 uses up to n threads (1: none beside the calling one), 0 every core\n"
        "(the initial setting). Files and values are the same for every count.");
    m.def(
        "get_threads", [] { return PelxaMesh::threads(); },
        "The setting of set_threads: the thread count, or 0 for every core.");
    m.def(
        "set_checkpoint_spacing",
        [](int64_t bytes) {
            if (bytes < 1) throw py::value_error("the spacing is 1 byte or more");
            PelxaMesh::packedCheckpointSpacing = bytes;
        },
        py::arg("bytes"),
        "Sets, for the whole process, the bytes of values between two checkpoints of the index\n"
        "that a packed array gets for partial reads (Array.index_packed): smaller makes short\n"
        "reads cheaper and the index larger. Initially 2 MiB. Indexes built before keep theirs.");
    m.def(
        "get_checkpoint_spacing", [] { return PelxaMesh::packedCheckpointSpacing; },
        "The setting of set_checkpoint_spacing, in bytes.");
}
