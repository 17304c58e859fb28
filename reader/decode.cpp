#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "support/byteswap.h"
#include "support/task_pool.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

bool swapsFor(PelxaMesh::Format format)
{
    // The host is little-endian; only ASCII and little-endian files match it.
    return format != PelxaMesh::BINARY_LITTLE_ENDIAN && format != PelxaMesh::ASCII;
}

void reportToStandardError(const char* message, void*)
{
    fprintf(stderr, "PelxaMesh: %s\n", message);
}

}  // namespace

namespace {

// The unpacking of one packed array by the pool: its values, or the reason
// it has none.
struct Unpacking {
    PelxaMesh::Data* data;
    const pelxamesh::CodecOps* ops;
    const void* packed;
    int64_t packedSize;
    int64_t bytes;
    int primType;
    bool swap;
    void* values;
    char failure[160];
};

void unpack(Unpacking& job, const char* label)
{
    if (job.bytes < 0 || (uint64_t)job.bytes > SIZE_MAX) {
        snprintf(job.failure, sizeof job.failure, "Array %s is too large", label);
        return;
    }
    try {
        job.values = znmalloc((size_t)job.bytes);
    } catch (const ZnMemoryException&) {
        snprintf(job.failure, sizeof job.failure, "Cannot allocate %" PRId64 " bytes for array %s", job.bytes, label);
        return;
    }
    if (!job.ops->unpack(job.packed, job.packedSize, job.values, job.bytes)) {
        free(job.values);
        job.values = nullptr;
        snprintf(job.failure, sizeof job.failure, "Corrupt %s data in array %s", job.ops->name, label);
        return;
    }
    if (job.swap) pelxamesh::swapGroups(job.values, (size_t)job.bytes, pelxamesh::swapUnit(job.primType));
}

}  // namespace

bool PelxaMesh::decode(Format fileFormat, void (*report)(const char* message, void* user), void* user)
{
    const bool swap = swapsFor(fileFormat);
    // The packed arrays are unpacked (and swapped) on the pool; everything
    // that changes the document, and every report, follows on this thread
    // in list order, as a serial decode does.
    std::vector<Unpacking> jobs;
    for (Data* data : dataList) {
        if (!data || !data->codec_ || !data->codedData_) continue;
        const pelxamesh::CodecOps* ops = pelxamesh::findCodecOps(data->codec_);
        if (!ops) continue;
        Unpacking job = {data, ops, data->codedData_, data->codedSize_, data->byteCount(), data->primType_,
                         swap && ZnPrimType::sizeOf(data->primType_) > 1 && !data->hostOrder_, nullptr, {0}};
        jobs.push_back(job);
    }
    size_t nextJob = 0;
    if (!jobs.empty()) {
        pelxamesh::TaskPool pool(pelxamesh::threadCount(threads()));
        pool.run(jobs.size(), [&jobs](size_t k) {
            unpack(jobs[k], arrayLabel(*jobs[k].data).c_str());
        });
    }

    bool allDecoded = true;
    for (Data* data : dataList) {
        if (!data) continue;
        if (data->codec_ && data->codedData_) {
            if (nextJob == jobs.size() || jobs[nextJob].data != data) {
                // The array keeps its packed bytes (a binary write passes them on
                // unchanged) and gets no values; the document is still sound.
                fprintf(stderr, "Codec '%s' not found !\n", data->codec_);
                continue;
            }
            Unpacking& job = jobs[nextJob++];
            if (job.values) {
                data->adoptValues(job.values, job.bytes);
                free(data->codedData_);
                data->codedData_ = nullptr;  // codedSize keeps the declared size
                if (job.swap) {
                    data->hostOrder_ = false;
                    continue;
                }
            } else {
                // The packed bytes stay, and no values are handed out.
                if (report) report(job.failure, user);
                allDecoded = false;
                if (data->dataPtr_ == data->ownedPtr_) data->adoptValues(nullptr, 0);
                data->dataPtr_ = nullptr;
                continue;
            }
        }
        if (swap && data->dataPtr_ && ZnPrimType::sizeOf(data->primType_) > 1 && !data->hostOrder_)
            data->swapByteOrder();
        data->hostOrder_ = false;
    }
    return allDecoded;
}

void PelxaMesh::decode()
{
    decode(format, reportToStandardError, nullptr);
}
