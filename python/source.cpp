// Byte sources for reads from anywhere Python can reach: the library's own
// HTTP(S) client, a file of an fsspec filesystem, or an open binary file
// object. The library calls the Python ones without the GIL, from whatever
// thread reads (the caller's, or a worker of its own); each call takes the
// GIL only around the Python calls it makes.
#include "binding.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace pelxapy {

std::string maskedText(std::string text, const std::string& url)
{
    const std::string masked = PelxaMeshSource::maskedUrl(url.c_str());
    if (masked == url) return text;
    // The user and password are what maskedUrl replaced; they go wherever
    // they appear, in the URL as given or in a form a store made of it.
    const size_t hostStart = url.find("://") + 3;
    const std::string credentials = url.substr(hostStart, url.size() - masked.size() + 3);
    for (const std::string* secret : {&url, &credentials}) {
        const std::string& replacement = secret == &url ? masked : std::string("***");
        for (size_t at = text.find(*secret); at != std::string::npos;
             at = text.find(*secret, at + replacement.size()))
            text.replace(at, secret->size(), replacement);
    }
    return text;
}

namespace {

// Requests an asynchronous store is taken to carry at once (its cat_ranges
// gathers them), for the planner's sharing of a round trip.
const int kStoreConnections = 8;

// Whether Python can still be called: a source released while the
// interpreter shuts down keeps its Python objects rather than touch a dying
// interpreter.
bool pythonAlive()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// A source whose bytes come from Python calls: the library plans the
// requests, the Python calls carry them out.
class PythonSource : public PelxaMeshTransportSource {
public:
    PythonSource(std::string url, std::string identity, int64_t size, bool remote, int connections,
                 py::object identityNow)
        : PelxaMeshTransportSource(size, remote, connections),
          url_(std::move(url)),
          name_(PelxaMeshSource::maskedUrl(url_.c_str())),
          identity_(std::move(identity)),
          size_(size),
          identityNow_(std::move(identityNow))
    {
    }
    ~PythonSource() override { release(identityNow_); }

    const char* name() const override { return name_.c_str(); }
    std::string identity() const override { return identity_; }

    // Asks Python for the identity of the bytes now, where that costs no
    // round trip (identityNow is None otherwise): a file rewritten since it
    // was opened must not give a mix of old and new bytes.
    bool unchanged(ZnString* why) override
    {
        if (!pythonAlive()) return false;
        py::gil_scoped_acquire gil;
        if (identityNow_.is_none()) return true;
        std::string now, failure;
        try {
            now = identityNow_().cast<std::string>();
        } catch (py::error_already_set& e) {
            failure = describe(e);
        }
        if (failure.empty() && now == identity_) return true;
        PelxaMeshSource::failChanged(why, failure.empty() ? "its size, time or version differ" : failure.c_str());
        return false;
    }

protected:
    // Drops a Python reference with the GIL, from any thread.
    static void release(py::object& o)
    {
        if (!o) return;
        if (!pythonAlive()) {
            o.release();  // kept: the interpreter is going away
            return;
        }
        py::gil_scoped_acquire gil;
        o = py::object();
    }

    // The text of a Python exception for a message, with the GIL. An
    // interrupt (KeyboardInterrupt and its kin) is kept to be raised when the
    // library's call returns.
    std::string describe(py::error_already_set& e)
    {
        std::string text = py::str(e.type().attr("__name__")).cast<std::string>();
        const std::string detail = py::str(e.value()).cast<std::string>();
        if (!detail.empty()) text += ": " + detail;
        if (!e.matches(PyExc_Exception)) keepInterrupt(e);
        return maskedText(text, url_);
    }

    void fail(ZnString* why, const std::string& reason)
    {
        if (why) why->printf("%s: %s", name_.c_str(), reason.c_str());
    }

    // The bytes of a Python answer, in their logical order, with the GIL:
    // the answer's own memory when it is one C-contiguous block, else a copy
    // made by bytes() (a view with a stride of 2 or -1 has its bytes
    // elsewhere than a plain copy from its start would take them). An answer
    // that is not bytes-like is refused, naming what gave it.
    class Bytes {
    public:
        Bytes(const py::handle& answer, const char* what)
        {
            if (PyObject_GetBuffer(answer.ptr(), &view_, PyBUF_C_CONTIGUOUS) == 0) return;
            PyErr_Clear();
            if (!PyObject_CheckBuffer(answer.ptr()))
                throw std::runtime_error(std::string(what) + " gave " + Py_TYPE(answer.ptr())->tp_name +
                                         ", not bytes");
            copy_ = py::reinterpret_steal<py::object>(PyBytes_FromObject(answer.ptr()));
            if (!copy_ || PyObject_GetBuffer(copy_.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        }
        ~Bytes() { PyBuffer_Release(&view_); }
        Bytes(const Bytes&) = delete;
        Bytes& operator=(const Bytes&) = delete;

        const char* data() const { return static_cast<const char*>(view_.buf); }
        int64_t size() const { return (int64_t)view_.len; }

    private:
        py::object copy_;
        Py_buffer view_{};
    };

    // The file changed since it was read, and what says so.
    void failChanged(ZnString* why, const std::string& what)
    {
        ZnString changed;
        PelxaMeshSource::failChanged(&changed, what.c_str());
        fail(why, changed.getString());
        if (why) why->setKind(changed.kind());
    }

    const std::string url_;  // as given, credentials and all: never shown
    const std::string name_;
    const std::string identity_;
    const int64_t size_;

private:
    py::object identityNow_;
};

// A file of an fsspec filesystem: a request by cat_file, the requests of a
// read of many ranges by one cat_ranges, which an asynchronous store (HTTP,
// S3, ...) serves with concurrent requests.
class FsspecSource : public PythonSource {
public:
    // beside(suffix) opens the file of the same store whose path is this
    // one's with suffix appended (None: there is no such lookup).
    FsspecSource(py::object fs, py::object path, std::string url, std::string identity, int64_t size, bool remote,
                 py::object identityNow, py::object beside)
        : PythonSource(std::move(url), std::move(identity), size, remote, kStoreConnections, std::move(identityNow)),
          fs_(std::move(fs)),
          path_(std::move(path)),
          beside_(std::move(beside))
    {
    }
    ~FsspecSource() override
    {
        release(fs_);
        release(path_);
        release(beside_);
    }

    // The first bytes of the file, fetched by the call that found it: the
    // reads of them cost no other request.
    void holdFirst(const py::bytes& first)
    {
        char* bytes = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(first.ptr(), &bytes, &length) == 0 && length > 0)
            keepFetched(0, bytes, (int64_t)length);
    }

    std::shared_ptr<PelxaMeshSource> openBeside(const char* suffix, ZnString* why) override;

protected:
    int64_t fetchAt(int64_t offset, void* dest, int64_t length, ZnString* why) override
    {
        if (!pythonAlive()) {
            fail(why, "Python is shutting down");
            return -1;
        }
        std::string failure;
        int64_t got = 0;
        {
            py::gil_scoped_acquire gil;
            try {
                py::object answer = fs_.attr("cat_file")(path_, offset, offset + length);
                const Bytes bytes(answer, "cat_file");
                got = bytes.size();
                if (got > length)
                    throw std::runtime_error("cat_file gave " + std::to_string(got) + " bytes for a range of " +
                                             std::to_string(length));
                if (got > 0) memcpy(dest, bytes.data(), (size_t)got);
            } catch (py::error_already_set& e) {
                failure = describe(e);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (!failure.empty()) {
            fail(why, failure);
            return -1;
        }
        // Short of what the size promised: the file is not the one opened.
        if (got < length && offset + got < size_) {
            failChanged(why, "it ends at byte " + std::to_string(offset + got) + ", not " + std::to_string(size_));
            return -1;
        }
        return got;
    }

    bool fetchAll(const Range* requests, size_t count, ZnString* why) override
    {
        if (!remote()) return PythonSource::fetchAll(requests, count, why);
        if (!pythonAlive()) {
            fail(why, "Python is shutting down");
            return false;
        }
        std::string failure, changed;
        {
            py::gil_scoped_acquire gil;
            try {
                py::list paths, starts, ends;
                for (size_t k = 0; k < count; ++k) {
                    paths.append(path_);
                    starts.append(requests[k].offset);
                    ends.append(requests[k].offset + requests[k].length);
                }
                py::list answers = py::list(fs_.attr("cat_ranges")(paths, starts, ends));
                if (answers.size() != count)
                    throw std::runtime_error("the store answered " + std::to_string(answers.size()) + " of " +
                                             std::to_string(count) + " ranges");
                for (size_t k = 0; k < count && changed.empty(); ++k) {
                    py::handle answer = answers[k];
                    // Asynchronous stores return each request's exception in its place.
                    if (PyExceptionInstance_Check(answer.ptr())) {
                        PyErr_SetObject((PyObject*)Py_TYPE(answer.ptr()), answer.ptr());
                        throw py::error_already_set();
                    }
                    const Range& q = requests[k];
                    const Bytes bytes(answer, "cat_ranges");
                    const int64_t n = bytes.size();
                    if (n != q.length) {
                        changed = "bytes " + std::to_string(q.offset) + " to " + std::to_string(q.offset + q.length) +
                                  " came back as " + std::to_string(n);
                        break;
                    }
                    memcpy(q.dest, bytes.data(), (size_t)n);
                }
            } catch (py::error_already_set& e) {
                failure = describe(e);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (!changed.empty()) {
            failChanged(why, changed);
            return false;
        }
        if (failure.empty()) return true;
        fail(why, failure);
        return false;
    }

private:
    py::object fs_, path_, beside_;
};

// An open binary file object (read and seek): one call at a time, under a
// Python lock, so that a seek and its read stay together. Waiting for that
// lock lets go of the GIL.
class FileObjectSource : public PythonSource {
public:
    // path: the local file the object reads, by a name that still leads to
    // it (empty when it has none): what a side file is found beside.
    FileObjectSource(py::object file, py::object lock, std::string name, std::string identity, int64_t size,
                     py::object identityNow, std::string path)
        : PythonSource(std::move(name), std::move(identity), size, false, 1, std::move(identityNow)),
          file_(std::move(file)),
          lock_(std::move(lock)),
          path_(std::move(path))
    {
    }

    std::shared_ptr<PelxaMeshSource> openBeside(const char* suffix, ZnString* why) override
    {
        if (path_.empty()) return PythonSource::openBeside(suffix, why);
        return PelxaMeshSource::openFile((path_ + suffix).c_str(), why);
    }
    ~FileObjectSource() override
    {
        release(file_);
        release(lock_);
    }

protected:
    int64_t fetchAt(int64_t offset, void* dest, int64_t length, ZnString* why) override
    {
        if (!pythonAlive()) {
            fail(why, "Python is shutting down");
            return -1;
        }
        std::string failure;
        int64_t got = 0;
        {
            py::gil_scoped_acquire gil;
            try {
                lock_.attr("acquire")();
                try {
                    file_.attr("seek")(offset);
                    // A raw file may give fewer bytes than asked before its end.
                    while (got < length) {
                        py::object bytes = file_.attr("read")(length - got);
                        if (bytes.is_none()) throw std::runtime_error("the file object gave no bytes (None)");
                        const Bytes answer(bytes, "read()");
                        const int64_t n = answer.size();
                        if (n > length - got)
                            throw std::runtime_error("read(" + std::to_string(length - got) + ") gave " +
                                                     std::to_string(n) + " bytes");
                        if (n == 0) break;
                        memcpy(static_cast<char*>(dest) + got, answer.data(), (size_t)n);
                        got += n;
                    }
                } catch (...) {
                    lock_.attr("release")();
                    throw;
                }
                lock_.attr("release")();
            } catch (py::error_already_set& e) {
                failure = describe(e);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (!failure.empty()) {
            fail(why, failure);
            return -1;
        }
        return got;
    }

private:
    py::object file_, lock_;
    const std::string path_;
};

// The Python object of a source: what read() takes, and what the module
// tells of it.
struct SourceRef {
    std::shared_ptr<PelxaMeshSource> source;
};

std::shared_ptr<PelxaMeshSource> FsspecSource::openBeside(const char* suffix, ZnString* why)
{
    if (!pythonAlive() || !beside_ || beside_.is_none()) return PythonSource::openBeside(suffix, why);
    std::string failure;
    PelxaMeshErrorKind kind = PelxaMeshErrorKind::IO;
    std::shared_ptr<PelxaMeshSource> found;
    {
        py::gil_scoped_acquire gil;
        try {
            found = beside_(suffix).cast<const SourceRef&>().source;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) kind = PelxaMeshErrorKind::NotFound;
            failure = describe(e);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (found) return found;
    if (why) why->fail(kind, "%s", failure.c_str());
    return nullptr;
}

}  // namespace

std::shared_ptr<PelxaMeshSource> sourceOf(const py::handle& object)
{
    if (!py::isinstance<SourceRef>(object)) return nullptr;
    return object.cast<const SourceRef&>().source;
}

py::dict countersDict(const PelxaMeshSource::Counters& counters)
{
    py::dict d;
    d["requests"] = counters.requests;
    d["bytes"] = counters.bytes;
    return d;
}

void defineSources(py::module_& m)
{
    py::class_<SourceRef>(m, "_Source",
                          "Where a document's bytes come from; made by pelxamesh.read from a URL, an "
                          "fsspec URL or a file object.")
        .def_property_readonly("name", [](const SourceRef& s) { return std::string(s.source->name()); },
                               "The name messages give: the path, or the URL without its user and password.")
        .def_property_readonly("size", [](const SourceRef& s) { return s.source->size(); })
        .def_property_readonly("identity", [](const SourceRef& s) { return s.source->identity(); },
                               "The version of the bytes (an ETag, a time and size), empty when unknown.")
        .def_property_readonly("remote", [](const SourceRef& s) { return s.source->remote(); })
        .def_property_readonly("counters", [](const SourceRef& s) { return countersDict(s.source->counters()); },
                               "Requests made and bytes received so far.")
        .def("__repr__", [](const SourceRef& s) { return "<pelxamesh source " + std::string(s.source->name()) + ">"; });

    m.def(
        "_open_url",
        [](const std::string& url) {
            if (url.find('\0') != std::string::npos) throw py::value_error("the URL holds a NUL character");
            std::shared_ptr<PelxaMeshSource> source;
            ZnString why;
            {
                py::gil_scoped_release nogil;
                source = PelxaMeshSource::openUrl(url.c_str(), &why);
            }
            if (source) return SourceRef{source};
            raiseIfInterrupted();
            const std::string name = PelxaMeshSource::maskedUrl(url.c_str());
            const std::string reason = maskedText(why.getString(), url);
            why.printf("%s: %s", name.c_str(), reason.c_str());
            raiseFailure(why);
        },
        py::arg("url"), "The library's own HTTP(S) source of url; OSError when it cannot be opened.");
    m.def(
        "_fsspec_source",
        [](py::object fs, py::object path, const std::string& url, const std::string& identity, int64_t size,
           bool remote, py::object identityNow, py::object beside, const py::bytes& first) {
            auto source = std::make_shared<FsspecSource>(std::move(fs), std::move(path), url, identity, size, remote,
                                                         std::move(identityNow), std::move(beside));
            source->holdFirst(first);
            return SourceRef{source};
        },
        py::arg("fs"), py::arg("path"), py::arg("url"), py::arg("identity"), py::arg("size"), py::arg("remote"),
        py::arg("identity_now"), py::arg("beside") = py::none(), py::arg("first") = py::bytes());
    m.def(
        "_file_object_source",
        [](py::object file, py::object lock, const std::string& name, const std::string& identity, int64_t size,
           py::object identityNow, const std::string& path) {
            return SourceRef{std::make_shared<FileObjectSource>(std::move(file), std::move(lock), name, identity,
                                                                size, std::move(identityNow), path)};
        },
        py::arg("file"), py::arg("lock"), py::arg("name"), py::arg("identity"), py::arg("size"),
        py::arg("identity_now"), py::arg("path") = std::string());
    m.def(
        "_masked", [](const std::string& text, const std::string& url) { return maskedText(text, url); },
        py::arg("text"), py::arg("url"), "text with the user and password of url replaced by ***.");
    m.def(
        "masked_url", [](const std::string& url) { return PelxaMeshSource::maskedUrl(url.c_str()); },
        py::arg("url"), "url with its user and password replaced by ***.");
}

}  // namespace pelxapy
