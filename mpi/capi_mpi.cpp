// The C interface of the MPI library, on the C interface's own document
// handle: the boxes and box values that pxm_set_local_box and pxm_add_array
// keep in it go to the collective writer.
#include <pelxamesh/pelxamesh_mpi.h>
#include <pelxamesh/parallel.h>

#include "capi/doc.h"

#include <string.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

namespace {

using pelxamesh::mpi::Error;

void note(const pxm_doc* doc, const std::string& message) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(doc->messagesLock);
        doc->messages[std::this_thread::get_id()] = message;
    } catch (...) {
        // No room for the message: the status alone tells.
    }
}

pxm_status statusOf(PelxaMeshErrorKind kind)
{
    return kind == PelxaMeshErrorKind::None ? PXM_ERR_IO : pxm_status((int)kind);
}

pxm_status failed(const pxm_doc* doc, const Error& e)
{
    note(doc, e.message);
    return statusOf(e.kind);
}

// A check that every process makes alike, so a refusal here cannot leave
// another process waiting in a collective call.
pxm_status refuse(const pxm_doc* doc, pxm_status status, const char* message)
{
    note(doc, message);
    return status;
}

PelxaMesh::Format formatOf(int format, bool* known)
{
    *known = true;
    switch (format) {
    case PXM_ASCII: return PelxaMesh::ASCII;
    case PXM_BINARY_BE: return PelxaMesh::FORTRAN_BINARY;
    case PXM_BINARY_LE: return PelxaMesh::BINARY_LITTLE_ENDIAN;
    default: *known = false; return PelxaMesh::ASCII;
    }
}

template <typename Enum>
int raw(const Enum& value)
{
    int number;
    memcpy(&number, &value, sizeof number);
    return number;
}

// The thread's text setting for one write, as pxm_write sets it.
class ExactText {
public:
    ExactText() : exact_(PelxaMesh::exactAscii()) { PelxaMesh::setExactAscii(true); }
    ~ExactText() { PelxaMesh::setExactAscii(exact_); }

private:
    bool exact_;
};

}  // namespace

extern "C" {

PXM_API pxm_status pxm_set_local_box(pxm_doc* doc, const char* location, const int64_t* lo, const int64_t* hi)
{
    if (!doc) return PXM_ERR_USAGE;
    if (!location || !lo || !hi) return refuse(doc, PXM_ERR_USAGE, "the location, lo or hi is NULL");
    try {
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        const PelxaMesh::Location* l = doc->mesh->findLocation(location);
        if (!l) return refuse(doc, PXM_ERR_NOT_FOUND, ("no location named '" + std::string(location) + "'").c_str());
        pxm_doc::LocalBox box;
        for (int k = 0; k < 4; ++k) {
            box.lo[k] = k < l->nDim() ? lo[k] : 0;
            box.hi[k] = k < l->nDim() ? hi[k] : 0;
        }
        doc->localBoxes[location] = box;
        return PXM_OK;
    } catch (const std::bad_alloc&) {
        return refuse(doc, PXM_ERR_MEMORY, "out of memory");
    }
}

PXM_API pxm_status pxm_write_parallel_info(pxm_doc* doc, MPI_Comm comm, const char* path, pxm_format format,
                                           MPI_Info info)
{
    if (!doc) return PXM_ERR_USAGE;
    bool known = false;
    const PelxaMesh::Format chosen = formatOf(raw(format), &known);
    if (!known)
        return refuse(doc, PXM_ERR_USAGE, "unknown format (PXM_ASCII, PXM_BINARY_BE or PXM_BINARY_LE)");
    try {
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        ExactText exact;
        pelxamesh::mpi::ParallelWriter writer(comm, info);
        writer.setZipLevel(doc->zipLevel);
        writer.setVersion(doc->versionMajor, doc->versionMinor);
        for (const auto& named : doc->localBoxes) writer.setLocalBox(named.first.c_str(), named.second.lo, named.second.hi);
        for (const auto& kept : doc->boxValues) writer.setBoxValues(kept.first, kept.second.bytes.get(), kept.second.size);
        Error e;
        if (!writer.write(*doc->mesh, path, chosen, &e)) return failed(doc, e);
        return PXM_OK;
    } catch (const std::bad_alloc&) {
        // Before the first collective step, or the processes are out of step anyway.
        return refuse(doc, PXM_ERR_MEMORY, "out of memory");
    }
}

PXM_API pxm_status pxm_write_parallel(pxm_doc* doc, MPI_Comm comm, const char* path, pxm_format format)
{
    return pxm_write_parallel_info(doc, comm, path, format, MPI_INFO_NULL);
}

PXM_API pxm_status pxm_read_box_all(pxm_doc* doc, MPI_Comm comm, int i, const int64_t* lo, const int64_t* hi,
                                    void* buffer, size_t bytes)
{
    if (!doc) return PXM_ERR_USAGE;
    std::unique_lock<std::shared_mutex> hold(doc->lock);
    // Every process has the same document, so all refuse a wrong index alike.
    if (i < 0 || i >= doc->mesh->dataList.size() || !doc->mesh->dataList[i])
        return refuse(doc, PXM_ERR_USAGE,
                      ("no array " + std::to_string(i) + ": the document has " +
                       std::to_string(doc->mesh->dataList.size()) + " (counted from 0)")
                          .c_str());
    Error e;
    const int64_t room = bytes > (size_t)INT64_MAX ? INT64_MAX : (int64_t)bytes;
    if (!pelxamesh::mpi::readBoxAll(comm, MPI_INFO_NULL, *doc->mesh->dataList[i], lo, hi, buffer, room, &e))
        return failed(doc, e);
    return PXM_OK;
}

PXM_API pxm_status pxm_write_parallel_f(pxm_doc* doc, MPI_Fint comm, const char* path, pxm_format format)
{
    return pxm_write_parallel_info(doc, MPI_Comm_f2c(comm), path, format, MPI_INFO_NULL);
}

PXM_API pxm_status pxm_read_box_all_f(pxm_doc* doc, MPI_Fint comm, int i, const int64_t* lo, const int64_t* hi,
                                      void* buffer, size_t bytes)
{
    return pxm_read_box_all(doc, MPI_Comm_f2c(comm), i, lo, hi, buffer, bytes);
}

}  // extern "C"
