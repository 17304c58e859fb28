// Files on web servers, read by byte ranges with libcurl.
//
// Remote time is round trips, not bytes: ranges are planned first and then
// fetched together (neighbours joined into one request, the others at once
// on connections that stay open), the header is read in growing pieces, and
// a whole-file read streams the body in one request. Every request after the
// first carries the identity of the first answer as a precondition, so a file
// replaced on the server is refused instead of mixing the bytes of two files;
// a server that ignores the precondition still gives itself away by another
// size, ETag or modification time, which every answer is checked for.
//
// Messages in why give the reason only: whoever reads the source names it,
// as for a local file.
#include "sources/http/http_parts.h"

namespace pelxamesh {
namespace http {
namespace {

std::mutex settingsLock;
PelxaMeshSource::HttpOptions settings;

}  // namespace

PelxaMeshSource::HttpOptions currentOptions()
{
    std::lock_guard<std::mutex> hold(settingsLock);
    return settings;
}

}  // namespace http

using namespace http;

HttpSource::HttpSource(Impl* impl) : impl_(impl) {}

HttpSource::~HttpSource()
{
    delete impl_;
}

const char* HttpSource::name() const
{
    return impl_->name.c_str();
}

int64_t HttpSource::size()
{
    return impl_->size;
}

bool HttpSource::randomAccess() const
{
    return impl_->ranges || impl_->complete || impl_->fitsWhole();
}

std::shared_ptr<PelxaMeshSource> HttpSource::open(const char* url, const HttpOptions& options, ZnString* why)
{
    return open(url, options, kFirstPiece, why);
}

std::shared_ptr<PelxaMeshSource> HttpSource::open(const char* url, const HttpOptions& options, int64_t firstPiece,
                                                  ZnString* why)
{
    firstPiece = std::max(firstPiece, kFirstPiece);
    initialiseCurl();
    std::unique_ptr<Impl> impl(new Impl);
    impl->url = url;
    impl->name = PelxaMeshSource::maskedUrl(url);
    impl->options = options;
    if (impl->options.maxConnections < 1) impl->options.maxConnections = 1;
    if (impl->options.retries < 0) impl->options.retries = 0;
    if (CURLU* parts = curl_url()) {
        char* host = nullptr;
        char* user = nullptr;
        if (curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parts, CURLUPART_USER, &user, 0) != CURLUE_OK)
            impl->netrc = netrcLogin(host, impl->netrcUser, impl->netrcPassword);
        curl_free(host);
        curl_free(user);
        curl_url_cleanup(parts);
    }
    const char* auth = options.authorization.empty() ? getenv("PELXAMESH_HTTP_AUTHORIZATION")
                                                     : options.authorization.c_str();
    // One header line each: a line break in a value would start another.
    if (auth && *auth && !strpbrk(auth, "\r\n"))
        impl->headers = curl_slist_append(impl->headers, (std::string("Authorization: ") + auth).c_str());
    for (const std::string& line : options.headers)
        if (!line.empty() && line.find_first_of("\r\n") == std::string::npos)
            impl->headers = curl_slist_append(impl->headers, line.c_str());

    // The first answer tells the size and the version of the file and
    // brings the header's first piece (a small file whole).
    std::string first((size_t)firstPiece, '\0');
    std::deque<Transfer> transfers(1);
    Transfer& t = transfers[0];
    t.begin = 0;
    t.end = firstPiece;
    t.probe = true;
    t.wanted.push_back({0, firstPiece, &first[0]});
    ZnString reason;
    if (!impl->run(transfers, true, &reason)) {
        if (transfers[0].answer.status != 200 || !transfers[0].wholeFileAnswer) {
            if (why) *why = reason;
            return nullptr;
        }
        // A server that ignores ranges and sent a file larger than the
        // first piece: its first piece is kept, and the reads after it
        // stream the body (offsets in order only).
        impl->ranges = false;
        impl->size = transfers[0].answer.contentLength;
        impl->etag = transfers[0].answer.etag;
        impl->lastModified = transfers[0].answer.lastModified;
        impl->memory.readTo(firstPiece);
        impl->keep(0, std::move(first));
        std::shared_ptr<HttpSource> source(new HttpSource(impl.release()));
        source->count(1, firstPiece);
        return source;
    }
    const int64_t got = std::min<int64_t>(firstPiece, impl->size >= 0 ? impl->size : t.received);
    first.resize((size_t)got);
    impl->memory.firstPiece(got, std::min(firstPiece * 4, kLargestPiece));
    if (got == impl->size) {
        // The whole file is here (a small file, or a server that sent it
        // whole): no other request is ever needed.
        impl->complete = true;
        impl->wholeFile = std::move(first);
    } else {
        impl->keep(0, std::move(first));
    }
    std::shared_ptr<HttpSource> source(new HttpSource(impl.release()));
    source->count(1, got);
    return source;
}

std::shared_ptr<PelxaMeshSource> HttpSource::openBeside(const char* suffix, ZnString* why)
{
    // At the end of the path: a query or a fragment stays after it.
    std::string url = impl_->url;
    const size_t end = url.find_first_of("?#", url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    url.insert(end == std::string::npos ? url.size() : end, suffix);
    // Asked for as this file is: the same options (credentials, timeouts).
    // A side file is read from its start for its table, then for the part
    // of one array: its first answer brings as much as a round trip on this
    // link is worth, which on a fast one is the whole file of most data files.
    return open(url.c_str(), impl_->options,
                worthOneRequest(impl_->meter.costs(impl_->severalRanges, impl_->options.maxConnections)), why);
}

int64_t HttpSource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (length <= 0) return 0;
    if (offset < 0) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "offset %lld is before the start", (long long)offset);
        return -1;
    }
    if (impl_->size >= 0 && offset >= impl_->size) return 0;
    if (impl_->size >= 0 && length > impl_->size - offset) length = impl_->size - offset;
    const int64_t cached = impl_->cachedRead(offset, dest, length);
    if (cached == length) return cached;
    if (cached > 0) {
        const int64_t more = readAt(offset + cached, static_cast<char*>(dest) + cached, length - cached, why);
        return more < 0 ? -1 : cached + more;
    }
    // A whole-file read streams from where it has got to; a server that
    // serves no ranges streams every read.
    {
        std::unique_lock<std::mutex> streaming(impl_->streamLock);
        const bool follows = impl_->stream.active && offset == impl_->stream.position;
        // Without ranges, a read the stream cannot serve without starting
        // again from the first byte takes the file whole, when it may.
        const bool goesBack = impl_->stream.started > 0 && !(impl_->stream.active && offset >= impl_->stream.position);
        if (!impl_->ranges && goesBack && impl_->fitsWhole()) {
            streaming.unlock();
            if (!holdWhole(why)) return -1;
            return impl_->cachedRead(offset, dest, length);
        }
        if (!impl_->ranges || (impl_->streamFrom >= 0 && offset >= impl_->streamFrom &&
                               (!impl_->stream.active || follows))) {
            const int64_t before = impl_->stream.started;
            const int64_t got = impl_->streamRead(offset, dest, length, why);
            count(impl_->stream.started - before, got > 0 ? got : 0);
            return got;
        }
    }
    // A read that continues the last piece, or starts a little after it,
    // asks for a larger one: the header and the markers between small
    // blocks come in a few requests however many there are.
    const int64_t piece = impl_->memory.pieceFor(offset, length, impl_->size);
    if (piece == length) {
        Range r{offset, length, dest};
        if (!readRanges(&r, 1, why)) return -1;
        impl_->memory.readTo(offset + length);
        return length;
    }
    std::string bytes((size_t)piece, '\0');
    Range r{offset, piece, &bytes[0]};
    if (!readRanges(&r, 1, why)) return -1;
    memcpy(dest, bytes.data(), (size_t)length);
    impl_->memory.readTo(offset + piece);
    impl_->keep(offset, std::move(bytes));
    return length;
}

bool HttpSource::readRanges(const Range* ranges, size_t count, ZnString* why)
{
    if (count == 0) return true;
    std::vector<Range> wanted;
    wanted.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].length <= 0) continue;
        if (ranges[i].offset < 0 || (impl_->size >= 0 && ranges[i].length > impl_->size - ranges[i].offset)) {
            if (why)
                why->fail(PelxaMeshErrorKind::Corrupt, "the file ends at byte %lld, inside the range of %lld bytes from %lld",
                            (long long)impl_->size, (long long)ranges[i].length, (long long)ranges[i].offset);
            return false;
        }
        // What the cache holds whole costs no request.
        if (impl_->cachedRead(ranges[i].offset, ranges[i].dest, ranges[i].length) == ranges[i].length) continue;
        wanted.push_back(ranges[i]);
    }
    if (wanted.empty()) return true;
    if (!impl_->ranges) {
        if (!holdWhole(why)) return false;
        for (const Range& r : wanted) impl_->cachedRead(r.offset, r.dest, r.length);
        return true;
    }
    std::deque<Transfer> transfers;
    int64_t bytes = 0;
    for (RangeRequest& request : planRequests(std::move(wanted), impl_->meter.costs(impl_->severalRanges, impl_->options.maxConnections))) {
        bytes += request.bytes();
        transfers.emplace_back();
        Transfer& t = transfers.back();
        t.begin = request.begin;
        t.end = request.end;
        t.parts = std::move(request.parts);
        t.wanted = std::move(request.wanted);
    }
    const bool ok = impl_->run(transfers, false, why);
    int64_t requests = 0;
    for (const Transfer& t : transfers) requests += t.attempts;
    PelxaMeshSource::count(requests, ok ? bytes : 0);
    return ok;
}

bool HttpSource::unchanged(ZnString* why)
{
    return !impl_->knownChange(why);
}

std::string HttpSource::identity() const
{
    if (!impl_->etag.empty()) return "etag:" + impl_->etag + ":" + std::to_string(impl_->size);
    if (!impl_->lastModified.empty()) return "modified:" + impl_->lastModified + ":" + std::to_string(impl_->size);
    // A server that tells no version: the size is all that can tell two
    // files apart, which is better than taking any file for this one.
    if (impl_->size >= 0) return "size:" + std::to_string(impl_->size);
    return std::string();
}

void HttpSource::prefetch(const Range* ranges, size_t count)
{
    if (!impl_->ranges || count == 0) return;
    std::vector<std::string> pieces(count);
    std::vector<Range> asked;
    for (size_t i = 0; i < count; ++i) {
        int64_t length = ranges[i].length;
        if (ranges[i].offset < 0) continue;
        if (impl_->size >= 0) {
            if (ranges[i].offset >= impl_->size) continue;
            length = std::min(length, impl_->size - ranges[i].offset);
        }
        if (length <= 0 || length > kCachedBytes) continue;
        pieces[i].resize((size_t)length);
        asked.push_back({ranges[i].offset, length, &pieces[i][0]});
    }
    // A hint only: what cannot be fetched now is asked for again when read.
    if (!readRanges(asked.data(), asked.size(), nullptr)) return;
    for (size_t i = 0; i < count; ++i)
        if (!pieces[i].empty()) impl_->keep(ranges[i].offset, std::move(pieces[i]));
}

void HttpSource::readingOnFrom(int64_t offset)
{
    std::lock_guard<std::mutex> streaming(impl_->streamLock);
    impl_->streamFrom = offset;
}

}  // namespace pelxamesh

// ------------------------------------------------------------------ settings

void PelxaMeshSource::setHttpOptions(const HttpOptions& options)
{
    std::lock_guard<std::mutex> hold(pelxamesh::http::settingsLock);
    pelxamesh::http::settings = options;
}

PelxaMeshSource::HttpOptions PelxaMeshSource::httpOptions()
{
    return pelxamesh::http::currentOptions();
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openUrl(const char* url, ZnString* why)
{
    return openUrl(url, pelxamesh::http::currentOptions(), why);
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openUrl(const char* url, const HttpOptions& options, ZnString* why)
{
    if (!isUrl(url)) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "%s: not an http:// or https:// URL", maskedUrl(url).c_str());
        return nullptr;
    }
    return pelxamesh::HttpSource::open(url, options, why);
}
