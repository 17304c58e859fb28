/*
 * Shared helpers for the tool's commands: prefixed messages on standard error, library reports
 * that can be held back and then printed or dropped, array lookup by reference or name, and
 * loading an array's values whole or streamed a piece at a time. Read failures are put in words by
 * whyNoValues, or by slice::reasonOf for piecewise reads. forEachAtOnce spreads indexed work over
 * threads and rethrows the first exception. The report state at file scope has no lock, so holding
 * and passing on reports belongs to one thread.
 */
#include "common.h"

#include "render/slice.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tool {

namespace {

// Every report passed on is counted, held or not, and the count is never reset; held only fills
// while holding is set.
int reportCount = 0;
bool holding = false;
std::vector<std::string> held;

}  // namespace

void complain(const char* format, ...)
{
    fputs("pelxamesh: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

void passOnReport(const char* text)
{
    if (holding)
        held.emplace_back(text);
    else
        fputs(text, stderr);
    ++reportCount;
}

void holdReports()
{
    holding = true;
}

// With print false the held text is dropped; it is cleared either way, so the next hold starts
// empty.
void releaseReports(bool print)
{
    holding = false;
    if (print)
        for (const std::string& text : held) fputs(text.c_str(), stderr);
    held.clear();
}

int libraryReports()
{
    return reportCount;
}

const char* shownName(const std::string& path)
{
    // The pointer returned for a real path points into path, so it lives only as long as path.
    return path == "-" ? "<stdin>" : path.c_str();
}

// ------------------------------------------------------------------ names

const char* typeName(int type)
{
    const char* name = ZnPrimType::nameOf(type);
    return name ? name : "unknown";
}

const char* orNone(const char* text)
{
    return text ? text : "(none)";
}

// ------------------------------------------------------------------ arrays

std::vector<Data*> arraysWithoutValues(const PelxaMesh& mesh)
{
    std::vector<Data*> missing;
    for (Data* d : mesh.dataList)
        if (d && d->elementCount() > 0 && !d->dataPtr()) missing.push_back(d);
    return missing;
}

std::string arrayLabel(const Data* d)
{
    return PelxaMesh::arrayLabel(*d);
}

std::string arrayList(const PelxaMesh& mesh)
{
    std::string known;
    for (Data* d : mesh.dataList)
        if (d) known += (known.empty() ? "" : ", ") + arrayLabel(d);
    return known.empty() ? "none" : known;
}

Data* findArray(const PelxaMesh& mesh, const std::string& name, const std::string& key)
{
    // A match on reference wins before any name is compared; a name is accepted only when exactly
    // one array carries it, so two arrays named "p" give nullptr and a complaint.
    for (Data* d : mesh.dataList)
        if (d && d->reference() && key == d->reference()) return d;
    Data* found = nullptr;
    int matches = 0;
    for (Data* d : mesh.dataList)
        if (d && d->name() && key == d->name()) {
            found = d;
            ++matches;
        }
    if (matches == 1) return found;
    if (matches > 1) {
        complain("%s: %d arrays are named %s; name one by its reference (@n)", name.c_str(), matches, key.c_str());
        return nullptr;
    }
    complain("%s: no array %s (arrays: %s)", name.c_str(), key.c_str(), arrayList(mesh).c_str());
    return nullptr;
}

std::string whyNoValues(const Data* d)
{
    // Checked in order: a codec that is set but unknown, then a known codec whose data failed,
    // then uncoded data that ran short.
    if (d->getCodec() && !PelxaMesh::findCodec(d->getCodec())) return std::string("unknown codec ") + d->getCodec();
    if (d->getCodec()) return std::string("corrupt or truncated ") + d->getCodec() + " data";
    return "truncated data";
}

const void* valuesOf(Data* d, const std::string& name)
{
    // Values already loaded, or none to load, are returned as they are, which can be null for an
    // empty array.
    if (d->dataPtr() || d->elementCount() == 0) return d->dataPtr();
    const void* values = nullptr;
    // Only a memory exception is caught and reported here; any other propagates to the caller.
    try {
        values = d->readData();
    } catch (const ZnMemoryException& e) {
        complain("%s: cannot load array %s: %s", name.c_str(), arrayLabel(d).c_str(), e.what());
        return nullptr;
    }
    if (!values) complain("%s: cannot load array %s: %s", name.c_str(), arrayLabel(d).c_str(), whyNoValues(d).c_str());
    return values;
}

bool forEachPieceOf(Data* d, const std::function<bool(const void*, int64_t, int64_t)>& each, std::string& reason)
{
    if (d->elementCount() == 0) return true;
    // Nothing in memory and no position in the file leaves nothing to read.
    if (!d->dataPtr() && d->getFilePos() <= 0) {
        reason = whyNoValues(d);
        return false;
    }
    // Carries the std::function through the callback's void* user pointer, and tells a stop asked
    // by the caller apart from a failed read.
    struct Call {
        const std::function<bool(const void*, int64_t, int64_t)>* each;
        bool stopped;
    } call{&each, false};
    ZnString why;
    if (d->readInPieces(
            [](void* values, int64_t offset, int64_t bytes, void* user) {
                Call& c = *static_cast<Call*>(user);
                if (!(*c.each)(values, offset, bytes)) c.stopped = true;
                return !c.stopped;
            },
            &call, &why))
        return true;
    if (call.stopped) {
        reason = "stopped";
        return false;
    }
    // The words of a whole read for what a whole read would have found.
    reason = slice::reasonOf(*d, why);
    // Unknown codecs and corrupt data keep the wording of whyNoValues, matching what valuesOf
    // would say.
    if (d->getCodec() && (!PelxaMesh::findCodec(d->getCodec()) || why.kind() == PelxaMeshErrorKind::Corrupt))
        reason = whyNoValues(d);
    return false;
}

void forEachAtOnce(size_t count, const std::function<void(size_t)>& work)
{
    int threads = PelxaMesh::threads();
    if (threads <= 0) threads = (int)std::max(1u, std::thread::hardware_concurrency());
    // The calling thread drains too, hence one fewer helper: 8 threads and 3 arrays give 2
    // helpers; 0 arrays give none.
    const size_t helpers = std::min<size_t>((size_t)threads, count) - (count > 0 ? 1 : 0);
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto drain = [&] {
        // fetch_add hands each index to exactly one thread.
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure = std::current_exception();
                // Later fetch_add calls then return count or more, so no thread takes a new index;
                // tasks already running finish.
                next = count;  // start no further task
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) pool.emplace_back(drain);
    drain();
    for (std::thread& t : pool) t.join();
    // Only the first exception is rethrown, and only after every helper has joined.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tool
