#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "model/access.h"
#include "model/progress.h"
#include "writer/format_choice.h"
#include "support/task_pool.h"
#include "writer/ascii_rows.h"
#include "writer/header_form.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

using Access = PelxaMeshAccess;
using Data = PelxaMesh::Data;

using pelxamesh::chooseFormat;
using pelxamesh::FormatChoice;

namespace {

thread_local bool exactAsciiSetting = false;
thread_local int64_t asciiChangedCount = 0;

int64_t nodeCount(const Data* d)
{
    return d->location() ? d->location()->nNodes() : 0;
}

// Values in file byte order from construction to destruction, so they are
// back in host order on every way out, an exception included.
class FileOrder {
public:
    FileOrder(Data& d, bool swap) : data_(d), swap_(swap)
    {
        if (swap_) Access::swapByteOrder(data_);
    }
    ~FileOrder()
    {
        if (swap_) Access::swapByteOrder(data_);
    }
    FileOrder(const FileOrder&) = delete;
    FileOrder& operator=(const FileOrder&) = delete;

private:
    Data& data_;
    bool swap_;
};

// Every element must have a header form, every location sizes that its
// declaration can state, and every array that gets a block must have
// something to fill it: a file with a missing declaration, a size out of
// range or an empty block would not read back. Arrays recorded by file position are
// loaded here, so a lazily read document writes back whole.
bool writable(const PelxaMesh& mesh, bool ascii)
{
    using pelxamesh::hasHeaderForm;
    if (!mesh.parameters.printable()) return false;
    for (const PelxaMesh::Location* l : mesh.locationList)
        if (l && (!hasHeaderForm(l) || !pelxamesh::hasReadableSizes(l))) return false;
    for (const PelxaMesh::Field* f : mesh.fieldList)
        if (f && !hasHeaderForm(f)) return false;
    for (Data* d : mesh.dataList) {
        if (!d) continue;
        if (!hasHeaderForm(d) || d->elementCount() < 0) return false;
        if (nodeCount(d) < 1) continue;
        bool callback = Access::writeFunc(*d) != nullptr;
        if (!d->dataPtr() && !callback && Access::filePos(*d) != 0) d->readData();
        bool packed = Access::codedData(*d) && d->getCodedSize() > 0;
        if (!d->dataPtr() && !callback && (ascii || !packed)) return false;
        // Strings have no text form: their block would be written empty,
        // and no reader can take it for the values it declares.
        if (ascii && !callback && !pelxamesh::hasTextForm(d->primType())) return false;
    }
    return true;
}

// The packing of one array by the pool: its stream once done.
struct Packing {
    Data* data;
    const pelxamesh::CodecOps* codec;
    void* stream;
    int64_t length;
};

// Whether the big-endian packing of these arrays may run side by side: each
// swaps its values in place, so two arrays over one host buffer must not.
bool valuesApart(const std::vector<Packing>& jobs)
{
    std::vector<std::pair<const char*, const char*>> spans;
    for (const Packing& job : jobs) {
        const char* first = static_cast<const char*>(job.data->dataPtr());
        spans.emplace_back(first, first + job.data->byteCount());
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) return false;
    return true;
}

// Input bytes packed on the workers and not yet counted by the writing
// thread, which alone talks to the progress handler.
struct PackedBytes {
    std::atomic<int64_t> waiting{0};
    pelxamesh::TaskPool* pool = nullptr;
};

bool countPacked(int64_t bytes, void* user)
{
    PackedBytes& packed = *static_cast<PackedBytes*>(user);
    packed.waiting.fetch_add(bytes, std::memory_order_relaxed);
    return packed.pool->progressed();
}

// Packs the arrays that name a codec, in file byte order, on the pool, and
// notes per position whether the packed form was made here and so is
// released after its block (packed bytes kept from reading, for a codec this
// library does not have, are written as they are and stay with the array).
// The header declares every packed size, so every array is packed before
// the header is written. Packing counts as the writing of the values it
// packs: counted[i] says the progress of array i is told. False when the
// handler asked to stop; nothing packed here is then kept.
bool packArrays(const PelxaMesh& mesh, bool swap, std::vector<bool>& madeHere, std::vector<bool>& counted)
{
    madeHere.assign((size_t)mesh.dataList.size(), false);
    counted.assign((size_t)mesh.dataList.size(), false);
    std::vector<Packing> jobs;
    std::vector<int> positions;
    for (int i = 0; i < mesh.dataList.size(); ++i) {
        Data* d = mesh.dataList[i];
        if (!d) continue;
        void*& coded = Access::codedData(*d);
        if (!d->dataPtr() || !d->getCodec()) {
            // Without packed bytes the block is raw (a write callback's, for
            // one): a packed size left from reading would misdeclare it.
            if (!coded) Access::codedSize(*d) = 0;
            continue;
        }
        free(coded);
        coded = nullptr;
        Access::codedSize(*d) = 0;
        // An array that gets no block is declared without a packed size, and
        // so is one without a name: the header has no codec form for it.
        if (nodeCount(d) < 1 || !d->name()) continue;
        // The stateless form of the codec, so documents can be written on
        // several threads at once without sharing a codec object's state.
        const pelxamesh::CodecOps* codec = pelxamesh::findCodecOps(d->getCodec());
        if (!codec) continue;
        jobs.push_back({d, codec, nullptr, -1});
        positions.push_back(i);
        counted[(size_t)i] = true;
    }
    if (jobs.empty()) return true;

    int threads = pelxamesh::threadCount(PelxaMesh::threads());
    if (swap && threads > 1 && !valuesApart(jobs)) threads = 1;
    PackedBytes packed;
    pelxamesh::TaskPool pool(threads, [&packed] {
        return pelxamesh::progress::add(packed.waiting.exchange(0, std::memory_order_relaxed));
    });
    packed.pool = &pool;
    pelxamesh::PackOptions options = {PelxaMesh::zipLevel(), nullptr, &packed};
    if (pelxamesh::progress::meter().handler) options.progress = countPacked;
    int64_t packedBytes = 0;
    for (const Packing& job : jobs) packedBytes += job.data->byteCount();

    bool finished = false;
    try {
        finished = pool.run(jobs.size(), [&](size_t k) {
            Packing& job = jobs[k];
            FileOrder order(*job.data, swap);
            job.length = job.codec->pack(job.data->dataPtr(), job.data->byteCount(), &job.stream, options);
        });
        if (finished) finished = pelxamesh::progress::add(packed.waiting.exchange(0));
    } catch (...) {
        for (Packing& job : jobs) free(job.stream);
        throw;
    }
    for (size_t k = 0; k < jobs.size(); ++k) {
        Packing& job = jobs[k];
        // The marker's size field is 32 bits: a longer stream is written raw.
        if (!finished || !job.stream || job.length <= 0 || job.length > INT32_MAX) {
            free(job.stream);
            continue;
        }
        Access::codedData(*job.data) = job.stream;
        Access::codedSize(*job.data) = (int)job.length;
        madeHere[(size_t)positions[k]] = true;
    }
    // Packing counted the values of these arrays; writing their blocks adds nothing.
    return finished && pelxamesh::progress::blockDone(packedBytes);
}

void releasePacked(const PelxaMesh& mesh, const std::vector<bool>& madeHere)
{
    for (size_t i = 0; i < madeHere.size(); ++i) {
        if (!madeHere[i]) continue;
        Data* d = mesh.dataList[(int)i];
        free(Access::codedData(*d));
        Access::codedData(*d) = nullptr;
        Access::codedSize(*d) = 0;
    }
}

// One block per array that has nodes, numbered by position. False as soon as
// a block cannot be written whole.
bool writeBlocks(const PelxaMesh& mesh, FILE* fp, const FormatChoice& choice, std::vector<bool>& madeHere,
                 const std::vector<bool>& counted)
{
    std::unique_ptr<pelxamesh::AsciiRowWriter> rows;
    if (choice.ascii) {
        rows.reset(new pelxamesh::AsciiRowWriter(fp));
        if (!rows->ready()) return false;
        rows->setExact(exactAsciiSetting);
    }
    // Counted as the rows go, so a write that fails half way tells what it
    // had changed by then.
    struct Tally {
        const pelxamesh::AsciiRowWriter* rows;
        ~Tally()
        {
            if (rows) asciiChangedCount = rows->valuesChanged();
        }
    } tally{rows.get()};
    for (int i = 0; i < mesh.dataList.size(); ++i) {
        Data* d = mesh.dataList[i];
        if (!d) continue;
        int64_t nodes = nodeCount(d);
        if (nodes < 1) continue;
        fprintf(fp, "@%d\n", i + 1);
        bool ok;
        if (choice.ascii && d->dataPtr()) {
            int64_t rowBytes = d->byteCount() / nodes;
            ok = pelxamesh::progress::inPieces(nodes, rowBytes, [&](int64_t first, int64_t n) {
                return rows->writeRows((const char*)d->dataPtr() + first * rowBytes, d->primType(), n, d->dim());
            });
        } else if (Access::codedData(*d) && d->getCodedSize() > 0) {
            size_t n = (size_t)d->getCodedSize();
            ok = ZnRawData::fwrite(Access::codedData(*d), 1, n, fp) == n;
            if (madeHere[(size_t)i]) {
                free(Access::codedData(*d));
                Access::codedData(*d) = nullptr;
                Access::codedSize(*d) = 0;
                madeHere[(size_t)i] = false;
            }
        } else {
            ok = Access::writeRawData(*d, fp, choice.swap);
        }
        bool told = (size_t)i < counted.size() && counted[(size_t)i];
        if (!ok || !pelxamesh::progress::blockDone(told ? 0 : d->byteCount())) return false;
        fputc('\n', fp);
    }
    return true;
}

}  // namespace

int PelxaMesh::write(FILE* fp, Format format, unsigned short versionMajor, unsigned short versionMinor) const
{
    if (!fp) return 0;
    pelxamesh::progress::Operation progress(pelxamesh::progress::bytesToWrite(*this));
    FormatChoice choice = chooseFormat(format);
    std::vector<bool> madeHere, counted;
    bool ok = false;
    try {
        if (!writable(*this, choice.ascii)) return 0;
        if (choice.ascii) {
            asciiChangedCount = 0;
            for (Data* d : dataList)
                if (d) Access::codedSize(*d) = 0;
        } else if (!packArrays(*this, choice.swap, madeHere, counted)) {
            // Stopped while packing: nothing written yet.
            releasePacked(*this, madeHere);
            return 0;
        }
        fprintf(fp, "# PelxaMesh %s %d.%d\n\n", choice.word, versionMajor, versionMinor);
        info(fp);
        if (dataList.size() == 0) {
            ok = true;
        } else {
            fputs("# Data section follows\n", fp);
            ok = writeBlocks(*this, fp, choice, madeHere, counted);
        }
    } catch (const ZnMemoryException&) {
        ok = false;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    releasePacked(*this, madeHere);
    return ok && !ferror(fp) && pelxamesh::progress::finish() ? 1 : 0;
}

int PelxaMesh::write(const char* fileName, Format format, unsigned short versionMajor,
                     unsigned short versionMinor) const
{
    if (!fileName) return 0;
    if (strcmp(fileName, "-") == 0) {
        // Standard output stays open; flushing it is the only way to learn
        // whether everything reached it.
        int result = write(stdout, format, versionMajor, versionMinor);
        if (fflush(stdout) != 0) result = 0;
        return result;
    }
    // Loading and checking come before the file is opened: a document read
    // lazily from this very file must be loaded before opening truncates it,
    // and a refused document leaves an existing file as it was.
    try {
        pelxamesh::progress::Operation loads(-1);  // arrays loaded here report nothing of their own
        if (!writable(*this, chooseFormat(format).ascii)) return 0;
    } catch (const ZnMemoryException&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    FILE* fp = fopen(fileName, "wb");
    if (!fp) return 0;
    int result = write(fp, format, versionMajor, versionMinor);
    if (fclose(fp) != 0) result = 0;
    return result;
}

int PelxaMesh::writeAtomic(const char* fileName, Format format, unsigned short versionMajor,
                           unsigned short versionMinor) const
{
    if (!fileName) return 0;
    if (strcmp(fileName, "-") == 0) return write(fileName, format, versionMajor, versionMinor);
    // Arrays recorded from the target itself are loaded while its old bytes
    // are still the ones they were recorded from.
    try {
        pelxamesh::progress::Operation loads(-1);
        if (!writable(*this, chooseFormat(format).ascii)) return 0;
    } catch (const ZnMemoryException&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ZnAtomicFile file;
    FILE* fp = file.open(fileName);
    if (!fp) return 0;
    if (!write(fp, format, versionMajor, versionMinor)) {
        file.abandon();
        return 0;
    }
    return file.commit() ? 1 : 0;
}

void PelxaMesh::setExactAscii(bool exact)
{
    exactAsciiSetting = exact;
}

bool PelxaMesh::exactAscii()
{
    return exactAsciiSetting;
}

int64_t PelxaMesh::asciiValuesChanged()
{
    return asciiChangedCount;
}

int PelxaMesh::write(FILE* fp, int ascii) const
{
    return write(fp, ascii ? ASCII : BINARY, 3, 0);
}

int PelxaMesh::write(const char* fileName, int ascii) const
{
    return write(fileName, ascii ? ASCII : BINARY, 3, 0);
}
