// Document.write: a complete new file replaces the target, with the codec,
// level and ASCII exactness asked for this write only.
#include "document_parts.h"

#include <errno.h>
#include <string.h>

namespace pelxapy {

namespace {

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

}  // namespace

void writeDocument(const py::object& self, const py::object& pathArg, const std::string& formatArg,
                   const py::object& codecArg, const py::object& versionArg, const py::object& levelArg,
                   bool exact)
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
        loadArray(d);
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
            warnInexact(text, changed);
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

}  // namespace pelxapy
