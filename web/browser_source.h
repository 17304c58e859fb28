// The byte source of the viewer's worker: its bytes come from the worker's
// scripts (web/site/worker.js), a File read with FileReaderSync or a URL
// read with synchronous range requests.
#ifndef PELXAMESH_WEB_BROWSER_SOURCE_H
#define PELXAMESH_WEB_BROWSER_SOURCE_H

#include <pelxamesh/source.h>

#include <stdint.h>

#include <string>
#include <utility>

// A byte source whose bytes the worker's scripts fetch.
class BrowserSource : public PelxaMeshSource {
public:
    BrowserSource(int handle, std::string name, int64_t size, bool remote, std::string identity)
        : handle_(handle), name_(std::move(name)), size_(size), remote_(remote), identity_(std::move(identity))
    {
    }

    const char* name() const override { return name_.c_str(); }
    int64_t size() override { return size_; }
    bool remote() const override { return remote_; }
    std::string identity() const override { return identity_; }
    Counters counters() const override { return counters_; }

    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;

    // Over HTTP every request is a round trip: ranges that lie close
    // together are fetched as one request and cut apart here.
    bool readRanges(const Range* ranges, size_t count, ZnString* why) override;

private:
    static constexpr int64_t kJoinGap = int64_t(256) << 10;
    static constexpr int64_t kLargestRequest = int64_t(64) << 20;
    int handle_;
    std::string name_;
    int64_t size_;
    bool remote_;
    std::string identity_;
    Counters counters_ = {0, 0};
};

#endif
