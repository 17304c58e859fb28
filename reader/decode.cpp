#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

bool swapsFor(PelxaMesh::Format format)
{
    // The host is little-endian; only ASCII and little-endian files match it.
    return format != PelxaMesh::BINARY_LITTLE_ENDIAN && format != PelxaMesh::ASCII;
}

void reportf(void (*report)(const char*, void*), void* user, const char* format, ...) PELXAMESH_PRINTF(3, 4);

void reportf(void (*report)(const char*, void*), void* user, const char* format, ...)
{
    if (!report) return;
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    report(message, user);
}

void reportToStandardError(const char* message, void*)
{
    fprintf(stderr, "PelxaMesh: %s\n", message);
}

}  // namespace

bool PelxaMesh::decode(Format fileFormat, void (*report)(const char* message, void* user), void* user)
{
    const bool swap = swapsFor(fileFormat);
    bool allDecoded = true;
    for (Data* data : dataList) {
        if (!data) continue;
        const char* reference = data->reference_ ? data->reference_ : "(no reference)";
        const char* name = data->name_ ? data->name_ : "unnamed";
        if (data->codec_ && data->codedData_) {
            const pelxamesh::CodecOps* ops = pelxamesh::findCodecOps(data->codec_);
            int64_t bytes = data->byteCount();
            void* values = nullptr;
            if (!ops) {
                fprintf(stderr, "Codec '%s' not found !\n", data->codec_);
                reportf(report, user, "Unknown codec '%s' in array %s (%s)", data->codec_, reference, name);
            } else if (bytes < 0 || (uint64_t)bytes > SIZE_MAX) {
                reportf(report, user, "Array %s (%s) is too large", reference, name);
            } else {
                try {
                    values = znmalloc((size_t)bytes);
                } catch (const ZnMemoryException&) {
                    reportf(report, user, "Cannot allocate %" PRId64 " bytes for array %s (%s)", bytes, reference,
                            name);
                }
                if (values && !ops->unpack(data->codedData_, data->codedSize_, values, bytes)) {
                    free(values);
                    values = nullptr;
                    reportf(report, user, "Corrupt %s data in array %s (%s)", ops->name, reference, name);
                }
            }
            if (values) {
                data->adoptValues(values, bytes);
                free(data->codedData_);
                data->codedData_ = nullptr;  // codedSize keeps the declared size
            } else {
                // The packed bytes stay, and no values are handed out.
                allDecoded = false;
                if (data->dataPtr_ == data->ownedPtr_) data->adoptValues(nullptr, 0);
                data->dataPtr_ = nullptr;
                continue;
            }
        }
        if (swap && data->dataPtr_ && ZnPrimType::sizeOf(data->primType_) > 1) data->swapByteOrder();
    }
    return allDecoded;
}

void PelxaMesh::decode()
{
    decode(format, reportToStandardError, nullptr);
}
