// The viewer's byte source: reads go to the worker's scripts.
#include "web/browser_source.h"

#include <emscripten.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

// The worker's side of a source (web/site/worker.js): reads length bytes at
// offset of source handle into dest; the count read (fewer only at the end
// of the source), or -1 after leaving the reason with the worker.
EM_JS(double, pxm_read_at, (int handle, double offset, void* dest, double length), {
    const bytes = self.pxmRead(handle, offset, length);
    if (!bytes) return -1;
    // Never past the destination, whatever the worker was given. Addresses
    // above 2 GiB arrive negative.
    const n = Math.min(bytes.length, length);
    HEAPU8.set(n < bytes.length ? bytes.subarray(0, n) : bytes, dest >>> 0);
    return n;
});
// The reason of the last failed read of handle, in a block for free().
EM_JS(char*, pxm_read_error, (int handle), {
    const text = self.pxmReadError(handle);
    const n = lengthBytesUTF8(text) + 1;
    const p = _malloc(n);
    stringToUTF8(text, p >>> 0, n);
    return p;
});

int64_t BrowserSource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (length <= 0) return 0;
    ++counters_.requests;
    const double got = pxm_read_at(handle_, (double)offset, dest, (double)length);
    if (got < 0) {
        char* reason = pxm_read_error(handle_);
        if (why) why->printf("%s: %s", name_.c_str(), reason ? reason : "the read failed");
        free(reason);
        return -1;
    }
    counters_.bytes += (int64_t)got;
    return (int64_t)got;
}

bool BrowserSource::readRanges(const Range* ranges, size_t count, ZnString* why)
{
    if (!remote_) return PelxaMeshSource::readRanges(ranges, count, why);
    std::vector<const Range*> order;
    for (size_t i = 0; i < count; ++i)
        if (ranges[i].length > 0) order.push_back(&ranges[i]);
    std::sort(order.begin(), order.end(), [](const Range* a, const Range* b) { return a->offset < b->offset; });
    std::vector<unsigned char> joined;
    for (size_t i = 0; i < order.size();) {
        const int64_t start = order[i]->offset;
        int64_t end = start + order[i]->length;
        size_t j = i + 1;
        while (j < order.size() && order[j]->offset <= end + kJoinGap &&
               std::max(end, order[j]->offset + order[j]->length) - start <= kLargestRequest) {
            end = std::max(end, order[j]->offset + order[j]->length);
            ++j;
        }
        // A range alone goes straight to its destination.
        unsigned char* into;
        if (j == i + 1) {
            into = static_cast<unsigned char*>(order[i]->dest);
        } else {
            joined.resize((size_t)(end - start));
            into = joined.data();
        }
        const int64_t got = readAt(start, into, end - start, why);
        if (got < 0) return false;
        for (size_t k = i; k < j; ++k) {
            const Range& r = *order[k];
            if (r.offset + r.length > start + got) {
                if (why) why->printf("%s: the file ends before byte %lld", name_.c_str(),
                                     (long long)(r.offset + r.length));
                return false;
            }
            if (into != r.dest) memcpy(r.dest, into + (r.offset - start), (size_t)r.length);
        }
        i = j;
    }
    return true;
}
