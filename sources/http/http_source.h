// Files on web servers as byte sources (libcurl).
#ifndef PELXAMESH_SOURCES_HTTP_SOURCE_H
#define PELXAMESH_SOURCES_HTTP_SOURCE_H

#include "sources/file_source.h"

#include <memory>

namespace pelxamesh {

class HttpSource : public PelxaMeshSource {
public:
    // The file at url, after a first request that learns its size and
    // version and brings its first bytes; null with the reason otherwise.
    static std::shared_ptr<PelxaMeshSource> open(const char* url, const HttpOptions& options, ZnString* why);
    // The same, the first request asking for firstPiece bytes (at least kFirstPiece).
    static std::shared_ptr<PelxaMeshSource> open(const char* url, const HttpOptions& options, int64_t firstPiece,
                                                 ZnString* why);
    ~HttpSource() override;

    const char* name() const override;
    int64_t size() override;
    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;
    bool readRanges(const Range* ranges, size_t count, ZnString* why) override;
    bool remote() const override { return true; }
    // False for a server that serves no byte ranges: it is read in order, once.
    bool randomAccess() const override;
    bool unchanged(ZnString* why) override;
    std::string identity() const override;
    void prefetch(const Range* ranges, size_t count) override;
    void readingOnFrom(int64_t offset) override;
    std::shared_ptr<PelxaMeshSource> openBeside(const char* suffix, ZnString* why) override;

    struct Impl;

private:
    explicit HttpSource(Impl* impl);
    // For a server that serves no ranges: fetches the file whole into
    // memory, once, when the read limits allow; false with the reason.
    bool holdWhole(ZnString* why);
    Impl* impl_;
};

}  // namespace pelxamesh

#endif
