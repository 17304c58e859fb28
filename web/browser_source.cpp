// The viewer's byte source: reads go to the worker's scripts.
#include "web/browser_source.h"

#include <emscripten.h>

#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

namespace {

// The most the worker's first request of a URL brings (its FIRST_PIECE).
const int64_t kFirstBytes = int64_t(64) << 10;

}  // namespace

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

// The bytes the worker fetched with the answer that told a URL's size, up
// to length of them into dest (the worker lets go of them): their count.
EM_JS(double, pxm_first_bytes, (int handle, void* dest, double length), {
    const bytes = self.pxmFirstBytes(handle);
    if (!bytes) return 0;
    const n = Math.min(bytes.length, length);
    HEAPU8.set(n < bytes.length ? bytes.subarray(0, n) : bytes, dest >>> 0);
    return n;
});

BrowserSource::BrowserSource(int handle, std::string name, int64_t size, bool remote, std::string identity)
    : PelxaMeshTransportSource(size, remote, 1), handle_(handle), name_(std::move(name)), identity_(std::move(identity))
{
    if (!remote) return;
    std::vector<char> first((size_t)kFirstBytes);
    const double got = pxm_first_bytes(handle_, first.data(), (double)first.size());
    keepFetched(0, first.data(), (int64_t)got);
}

int64_t BrowserSource::fetchAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    const double got = pxm_read_at(handle_, (double)offset, dest, (double)length);
    if (got < 0) {
        char* reason = pxm_read_error(handle_);
        if (why) why->printf("%s: %s", name_.c_str(), reason ? reason : "the read failed");
        free(reason);
        return -1;
    }
    return (int64_t)got;
}
