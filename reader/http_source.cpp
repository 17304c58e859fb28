// Files on web servers, read by byte ranges with libcurl.
//
// Remote time is round trips, not bytes: ranges are planned first and then
// fetched together (neighbours joined into one request, the others at once
// on connections that stay open), the header is read in growing pieces, and
// a whole-file read streams the body in one request. Every request after the
// first carries the identity of the first answer as a precondition, so a file
// replaced on the server is refused instead of mixing the bytes of two files.
#include "reader/file_source.h"
#include "reader/http_source.h"

#include <curl/curl.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelxamesh {
namespace {

std::mutex settingsLock;
PelxaMeshSource::HttpOptions settings;

PelxaMeshSource::HttpOptions currentOptions()
{
    std::lock_guard<std::mutex> hold(settingsLock);
    return settings;
}

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first piece asked for, and how the pieces of a header read grow while
// the reader keeps asking for the bytes after the last one.
const int64_t kFirstPiece = int64_t(64) << 10;
const int64_t kLargestPiece = int64_t(4) << 20;
// Ranges closer than this are fetched as one request, the bytes between them
// dropped: at any speed worth having, that many bytes cost less than a round trip.
const int64_t kJoinGap = int64_t(256) << 10;
const int64_t kLargestRequest = int64_t(64) << 20;
// Bytes kept for the reads that follow them (header pieces, prefetched markers).
const int64_t kCachedBytes = int64_t(32) << 20;

std::string lowercase(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

std::string trimmed(const char* begin, const char* end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t')) --end;
    return std::string(begin, end);
}

// What one answer said about itself.
struct Answer {
    long status = 0;
    std::string etag, lastModified, contentRange;
    int64_t contentLength = -1;
    void clear() { *this = Answer(); }
};

// One request in flight: the range it asks for, where the wanted bytes of
// its body go, and what came back.
struct Transfer {
    CURL* easy = nullptr;
    int64_t begin = 0, end = 0;  // the bytes asked for, end exclusive; end < 0: to the end of the file
    // The wanted pieces inside it, by offset: (offset, length, dest).
    std::vector<PelxaMeshSource::Range> wanted;
    size_t nextWanted = 0;
    int64_t received = 0;  // body bytes so far
    bool whole = false;    // asking for the whole file without a range
    Answer answer;
    int attempts = 0;
    std::string failure;  // set by the callbacks when they stop the transfer
    char error[CURL_ERROR_SIZE];
    // The request's own header lines, released with it.
    struct Lines {
        curl_slist* list = nullptr;
        Lines() = default;
        Lines(Lines&& o) noexcept : list(o.list) { o.list = nullptr; }
        Lines& operator=(Lines&& o) noexcept
        {
            std::swap(list, o.list);
            return *this;
        }
        ~Lines() { curl_slist_free_all(list); }
    } lines;
};

size_t onHeader(char* data, size_t size, size_t n, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    const char* end = data + bytes;
    if (bytes >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        // A new answer (after a redirect or an interim one) replaces the last.
        t->answer.clear();
        return bytes;
    }
    const char* colon = static_cast<const char*>(memchr(data, ':', bytes));
    if (!colon) return bytes;
    const std::string key = lowercase(std::string((const char*)data, colon));
    const std::string value = trimmed(colon + 1, end);
    if (key == "etag")
        t->answer.etag = value;
    else if (key == "last-modified")
        t->answer.lastModified = value;
    else if (key == "content-range")
        t->answer.contentRange = value;
    else if (key == "content-length")
        t->answer.contentLength = strtoll(value.c_str(), nullptr, 10);
    return bytes;
}

}  // namespace

// ------------------------------------------------------------------ the source

struct HttpSource::Impl {
    std::string url;   // as given, credentials and all: for libcurl only
    std::string name;  // what messages say
    PelxaMeshSource::HttpOptions options;
    curl_slist* headers = nullptr;  // Authorization from the environment
    int64_t size = -1;
    bool ranges = true;  // the server answers a range with that range
    std::string etag, lastModified;
    std::string changed;  // why the file is known to have changed, once it is

    std::mutex lock;  // guards what follows
    std::vector<CURLM*> idleMultis;
    std::vector<CURL*> idleEasies;
    // Pieces of the file kept for the reads that follow: offset -> bytes, in
    // the order they came (oldest first out).
    std::map<int64_t, std::string> cache;
    std::vector<int64_t> cacheOrder;
    int64_t cachedBytes = 0;
    int64_t nextPieceAt = -1;  // where a growing header read would continue
    int64_t pieceSize = kFirstPiece;
    // Streaming one body for a whole-file read.
    int64_t streamFrom = -1;  // set by readingOnFrom
    struct Stream {
        CURLM* multi = nullptr;
        Transfer transfer;
        int64_t position = 0;   // file offset of the next byte the stream gives
        std::string leftover;   // bytes received past what the last read took
        char* dest = nullptr;   // where the read in progress wants bytes
        int64_t want = 0;
        bool done = false;
        CURLcode result = CURLE_OK;
    } stream;
    bool streaming = false;

    ~Impl();
    CURL* takeEasy();
    void giveBack(CURL* easy);
    CURLM* takeMulti();
    void giveBackMulti(CURLM* multi);
    void prepare(Transfer& t, bool precondition);
    bool run(std::vector<Transfer>& transfers, bool first, ZnString* why);
    bool check(Transfer& t, CURLcode code, bool first, std::string& reason, bool& retry);
    int64_t cachedRead(int64_t offset, void* dest, int64_t length);
    void keep(int64_t offset, std::string&& bytes);
    int64_t streamRead(int64_t offset, void* dest, int64_t length, ZnString* why);
    void stopStream();
};

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    if (t->answer.status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->answer.status);
    // Only an answer with the bytes asked for is taken; any other body (an
    // error page, a whole file where a range was asked for) is not copied.
    const bool wantedAnswer = t->answer.status == 206 || (t->whole && t->answer.status == 200);
    if (!wantedAnswer) {
        if (t->answer.status == 200) {
            t->failure = "ranges";
            return 0;  // stops the transfer: the whole file would come
        }
        return bytes;  // the body of an error: read on, the status says it
    }
    int64_t at = t->begin + t->received;
    const char* from = data;
    const char* end = data + bytes;
    while (from < end && t->nextWanted < t->wanted.size()) {
        PelxaMeshSource::Range& w = t->wanted[t->nextWanted];
        if (at >= w.offset + w.length) {
            ++t->nextWanted;
            continue;
        }
        if (at < w.offset) {
            const int64_t skip = std::min<int64_t>(w.offset - at, end - from);
            from += skip;
            at += skip;
            continue;
        }
        const int64_t take = std::min<int64_t>(w.offset + w.length - at, end - from);
        memcpy(static_cast<char*>(w.dest) + (at - w.offset), from, (size_t)take);
        from += take;
        at += take;
    }
    t->received += (int64_t)bytes;
    if (t->end >= 0 && t->begin + t->received > t->end) {
        t->failure = "the server sent more bytes than the range asked for";
        return 0;
    }
    return bytes;
}

// The stream's body: bytes go to the read in progress, the rest is kept.
size_t onStreamBody(char* data, size_t size, size_t n, void* user)
{
    HttpSource::Impl::Stream* s = static_cast<HttpSource::Impl::Stream*>(user);
    Transfer* t = &s->transfer;
    const size_t bytes = size * n;
    if (t->answer.status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->answer.status);
    if (t->answer.status != 206 && t->answer.status != 200) return bytes;  // an error page
    const char* from = data;
    size_t left = bytes;
    // A whole body where the stream wanted a later start: its start is dropped.
    if (t->answer.status == 200 && t->received < t->begin) {
        const size_t drop = (size_t)std::min<int64_t>(t->begin - t->received, (int64_t)left);
        from += drop;
        left -= drop;
    }
    t->received += (int64_t)bytes;
    if (s->want > 0 && left > 0) {
        const size_t take = (size_t)std::min<int64_t>(s->want, (int64_t)left);
        memcpy(s->dest, from, take);
        s->dest += take;
        s->want -= (int64_t)take;
        s->position += (int64_t)take;
        from += take;
        left -= take;
    }
    if (left > 0) s->leftover.append(from, left);
    return bytes;
}

}  // namespace

HttpSource::Impl::~Impl()
{
    stopStream();
    for (CURL* e : idleEasies) curl_easy_cleanup(e);
    for (CURLM* m : idleMultis) curl_multi_cleanup(m);
    curl_slist_free_all(headers);
}

CURL* HttpSource::Impl::takeEasy()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!idleEasies.empty()) {
            CURL* e = idleEasies.back();
            idleEasies.pop_back();
            return e;
        }
    }
    return curl_easy_init();
}

void HttpSource::Impl::giveBack(CURL* easy)
{
    std::lock_guard<std::mutex> hold(lock);
    idleEasies.push_back(easy);
}

CURLM* HttpSource::Impl::takeMulti()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!idleMultis.empty()) {
            CURLM* m = idleMultis.back();
            idleMultis.pop_back();
            return m;
        }
    }
    CURLM* m = curl_multi_init();
    if (m) {
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, (long)options.maxConnections);
        curl_multi_setopt(m, CURLMOPT_PIPELINING, (long)CURLPIPE_MULTIPLEX);
    }
    return m;
}

void HttpSource::Impl::giveBackMulti(CURLM* multi)
{
    std::lock_guard<std::mutex> hold(lock);
    idleMultis.push_back(multi);
}

void HttpSource::Impl::prepare(Transfer& t, bool precondition)
{
    CURL* e = t.easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, (long)options.maxRedirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, (long)(options.connectTimeout * 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, (long)(options.lowSpeedTime < 1 ? 1 : options.lowSpeedTime));
    curl_easy_setopt(e, CURLOPT_NETRC, (long)CURL_NETRC_OPTIONAL);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);  // bytes as stored, nothing recoded
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "pelxamesh");
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    t.error[0] = '\0';

    curl_slist* list = nullptr;
    for (curl_slist* h = headers; h; h = h->next) list = curl_slist_append(list, h->data);
    if (precondition) {
        // A strong ETag is the file's version; a weak one cannot be matched
        // byte for byte, so the modification time stands in for it.
        if (!etag.empty() && etag.compare(0, 2, "W/") != 0)
            list = curl_slist_append(list, ("If-Match: " + etag).c_str());
        else if (!lastModified.empty())
            list = curl_slist_append(list, ("If-Unmodified-Since: " + lastModified).c_str());
    }
    t.answer.clear();
    t.received = 0;
    t.nextWanted = 0;
    t.failure.clear();
    if (!t.whole) {
        char range[64];
        if (t.end >= 0)
            snprintf(range, sizeof range, "%lld-%lld", (long long)t.begin, (long long)t.end - 1);
        else
            snprintf(range, sizeof range, "%lld-", (long long)t.begin);
        curl_easy_setopt(e, CURLOPT_RANGE, range);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(t.lines.list);
    t.lines.list = list;
}

// Whether t's answer is the one asked for; otherwise the reason, and whether
// asking again may help.
bool HttpSource::Impl::check(Transfer& t, CURLcode code, bool first, std::string& reason, bool& retry)
{
    retry = false;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.answer.status = status;
    if (t.failure == "ranges") {
        reason = "the server does not serve byte ranges (it answered a range with the whole file)";
        return false;
    }
    if (!t.failure.empty()) {
        reason = t.failure;
        return false;
    }
    if (code != CURLE_OK) {
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_COULDNT_CONNECT:
            retry = true;
            break;
        default:
            break;
        }
        reason = t.error[0] ? t.error : curl_easy_strerror(code);
        if (code == CURLE_TOO_MANY_REDIRECTS) reason = "too many redirects (" + reason + ")";
        if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL)
            reason = "the answer is not HTTP (" + reason + ")";
        return false;
    }
    if (status == 412) {
        reason = "the file changed since it was read (the server's copy is no longer the one read); read it again";
        return false;
    }
    if (status >= 500) {
        retry = true;
        reason = "the server answered " + std::to_string(status);
        return false;
    }
    if (status == 404) {
        reason = "no such file on the server (404)";
        return false;
    }
    if (status == 401 || status == 403) {
        reason = "the server refuses access (" + std::to_string(status) +
                 "; credentials come from ~/.netrc or PELXAMESH_HTTP_AUTHORIZATION)";
        return false;
    }
    if (status == 416) {
        reason = "the server says the range lies outside the file (416)";
        return false;
    }
    if (status != 206 && !(t.whole && status == 200)) {
        reason = status == 200 ? "the server does not serve byte ranges (it answered a range with the whole file)"
                               : "the server answered " + std::to_string(status);
        return false;
    }
    int64_t total = -1;
    if (status == 206) {
        long long a = -1, b = -1, c = -1;
        char star = 0;
        const char* cr = t.answer.contentRange.c_str();
        if (sscanf(cr, "bytes %lld-%lld/%lld", &a, &b, &c) == 3) {
            total = c;
        } else if (sscanf(cr, "bytes %lld-%lld/%c", &a, &b, &star) == 3 && star == '*') {
            total = -1;
        } else {
            reason = "the server's Content-Range (" + t.answer.contentRange + ") is not one of bytes";
            return false;
        }
        const int64_t wantEnd = t.end >= 0 ? t.end : (total >= 0 ? total : b + 1);
        if (a != t.begin || (b + 1 != wantEnd && !(first && b + 1 < wantEnd && total == b + 1))) {
            reason = "the server answered bytes " + std::to_string(a) + "-" + std::to_string(b) + " for bytes " +
                     std::to_string(t.begin) + "-" + std::to_string(wantEnd - 1);
            return false;
        }
        if (t.received != b + 1 - a) {
            retry = true;
            reason = "the answer ended after " + std::to_string(t.received) + " of its " +
                     std::to_string(b + 1 - a) + " bytes";
            return false;
        }
    } else {
        total = t.answer.contentLength;
        if (total >= 0 && t.received != total) {
            retry = true;
            reason = "the answer ended after " + std::to_string(t.received) + " of its " + std::to_string(total) +
                     " bytes";
            return false;
        }
        if (total < 0) total = t.received;
    }
    if (first) {
        size = total;
        etag = t.answer.etag;
        lastModified = t.answer.lastModified;
        return true;
    }
    // The precondition should have caught a change; a server that ignores
    // it still gives itself away by another size or version.
    if ((total >= 0 && size >= 0 && total != size) || (!etag.empty() && !t.answer.etag.empty() && t.answer.etag != etag)) {
        reason = "the file changed since it was read (the server's copy is no longer the one read); read it again";
        return false;
    }
    return true;
}

// Runs transfers, at most maxConnections at once on one multi handle, each
// retried whole (its bytes written again from its start) on a passing fault.
bool HttpSource::Impl::run(std::vector<Transfer>& transfers, bool first, ZnString* why)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!changed.empty()) {
            if (why) why->printf("%s: %s", name.c_str(), changed.c_str());
            return false;
        }
    }
    CURLM* multi = takeMulti();
    if (!multi) {
        if (why) why->printf("%s: cannot start a transfer", name.c_str());
        return false;
    }
    std::vector<Transfer*> waiting, running;
    for (Transfer& t : transfers) waiting.push_back(&t);
    std::reverse(waiting.begin(), waiting.end());
    std::string failure;
    auto start = [&](Transfer* t) {
        if (!t->easy) t->easy = takeEasy();
        prepare(*t, !first);
        ++t->attempts;
        curl_multi_add_handle(multi, t->easy);
        running.push_back(t);
    };
    while (failure.empty() && (!waiting.empty() || !running.empty())) {
        while (!waiting.empty() && (int)running.size() < options.maxConnections) {
            start(waiting.back());
            waiting.pop_back();
        }
        int still = 0;
        curl_multi_perform(multi, &still);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = m->data.result;
            curl_multi_remove_handle(multi, m->easy_handle);
            running.erase(std::find(running.begin(), running.end(), t));
            std::string reason;
            bool retry = false;
            if (check(*t, code, first, reason, retry)) continue;
            if (retry && t->attempts <= options.retries) {
                // Backs off before asking again: 0.1 s, 0.2 s, 0.4 s, ...
                std::this_thread::sleep_for(std::chrono::milliseconds(100 << std::min(t->attempts - 1, 6)));
                waiting.push_back(t);
                continue;
            }
            failure = reason;
            if (reason.find("changed since it was read") != std::string::npos) {
                std::lock_guard<std::mutex> hold(lock);
                changed = reason;
            }
            if (retry) failure += " (after " + std::to_string(t->attempts) + " attempts)";
        }
        if (failure.empty() && !running.empty()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (Transfer* t : running) curl_multi_remove_handle(multi, t->easy);
    for (Transfer& t : transfers) {
        if (t.easy) {
            curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
            giveBack(t.easy);
            t.easy = nullptr;
        }
    }
    giveBackMulti(multi);
    if (!failure.empty()) {
        if (why) why->printf("%s: %s", name.c_str(), failure.c_str());
        return false;
    }
    return true;
}

int64_t HttpSource::Impl::cachedRead(int64_t offset, void* dest, int64_t length)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.upper_bound(offset);
    if (it == cache.begin()) return -1;
    --it;
    const int64_t at = offset - it->first;
    const std::string& bytes = it->second;
    if (at >= (int64_t)bytes.size()) return -1;
    const int64_t n = std::min<int64_t>(length, (int64_t)bytes.size() - at);
    memcpy(dest, bytes.data() + at, (size_t)n);
    return n;
}

void HttpSource::Impl::keep(int64_t offset, std::string&& bytes)
{
    std::lock_guard<std::mutex> hold(lock);
    auto old = cache.find(offset);
    if (old == cache.end())
        cacheOrder.push_back(offset);
    else
        cachedBytes -= (int64_t)old->second.size();
    cachedBytes += (int64_t)bytes.size();
    cache[offset] = std::move(bytes);
    while (cachedBytes > kCachedBytes && cacheOrder.size() > 1) {
        auto first = cache.find(cacheOrder.front());
        cachedBytes -= (int64_t)first->second.size();
        cache.erase(first);
        cacheOrder.erase(cacheOrder.begin());
    }
}

void HttpSource::Impl::stopStream()
{
    if (!stream.multi) return;
    if (stream.transfer.easy) {
        curl_multi_remove_handle(stream.multi, stream.transfer.easy);
        curl_easy_cleanup(stream.transfer.easy);
        stream.transfer.easy = nullptr;
    }
    curl_multi_cleanup(stream.multi);
    stream.multi = nullptr;
    streaming = false;
}

int64_t HttpSource::Impl::streamRead(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (!streaming) {
        stream.multi = curl_multi_init();
        stream.transfer = Transfer();
        stream.transfer.easy = curl_easy_init();
        stream.transfer.begin = offset;
        stream.transfer.end = -1;
        stream.transfer.whole = !ranges;
        prepare(stream.transfer, true);
        if (!ranges) curl_easy_setopt(stream.transfer.easy, CURLOPT_RANGE, nullptr);
        curl_easy_setopt(stream.transfer.easy, CURLOPT_WRITEFUNCTION, onStreamBody);
        curl_easy_setopt(stream.transfer.easy, CURLOPT_WRITEDATA, &stream);
        stream.position = offset;
        stream.leftover.clear();
        stream.done = false;
        stream.result = CURLE_OK;
        curl_multi_add_handle(stream.multi, stream.transfer.easy);
        streaming = true;
    }
    char* to = static_cast<char*>(dest);
    int64_t got = std::min<int64_t>(length, (int64_t)stream.leftover.size());
    memcpy(to, stream.leftover.data(), (size_t)got);
    stream.leftover.erase(0, (size_t)got);
    stream.position += got;
    stream.dest = to + got;
    stream.want = length - got;
    while (stream.want > 0 && !stream.done) {
        int still = 0;
        curl_multi_perform(stream.multi, &still);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(stream.multi, &queued))
            if (m->msg == CURLMSG_DONE) stream.done = true, stream.result = m->data.result;
        if (!stream.done && stream.want > 0) curl_multi_poll(stream.multi, nullptr, 0, 1000, nullptr);
    }
    got = length - stream.want;
    stream.want = 0;
    stream.dest = nullptr;
    if (stream.done && got < length) {
        long status = 0;
        curl_easy_getinfo(stream.transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        std::string reason;
        if (stream.result != CURLE_OK)
            reason = stream.transfer.error[0] ? stream.transfer.error : curl_easy_strerror(stream.result);
        else if (status == 412)
            reason = "the file changed since it was read (the server's copy is no longer the one read); read it again";
        else if (status != 200 && status != 206)
            reason = "the server answered " + std::to_string(status);
        else if (size >= 0 && stream.position < size)
            reason = "the answer ended at byte " + std::to_string(stream.position) + " of " + std::to_string(size);
        stopStream();
        if (!reason.empty()) {
            if (why) why->printf("%s: %s", name.c_str(), reason.c_str());
            return -1;
        }
    }
    return got;
}

// ------------------------------------------------------------------ HttpSource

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

std::shared_ptr<PelxaMeshSource> HttpSource::open(const char* url, ZnString* why)
{
    initialiseCurl();
    std::unique_ptr<Impl> impl(new Impl);
    impl->url = url;
    impl->name = PelxaMeshSource::maskedUrl(url);
    impl->options = currentOptions();
    if (impl->options.maxConnections < 1) impl->options.maxConnections = 1;
    if (const char* auth = getenv("PELXAMESH_HTTP_AUTHORIZATION"))
        if (*auth) impl->headers = curl_slist_append(nullptr, (std::string("Authorization: ") + auth).c_str());

    // The first answer tells the size and the version of the file and
    // brings the header's first piece.
    std::string first((size_t)kFirstPiece, '\0');
    std::vector<Transfer> transfers(1);
    Transfer& t = transfers[0];
    t.begin = 0;
    t.end = kFirstPiece;
    t.wanted.push_back({0, kFirstPiece, &first[0]});
    ZnString reason;
    if (!impl->run(transfers, true, &reason)) {
        if (transfers[0].answer.status != 200 || !strstr(reason.getString(), "does not serve byte ranges")) {
            // The caller names the URL itself, as it does a file's path.
            const std::string text = reason.getString();
            const std::string prefix = impl->name + ": ";
            if (why) why->printf("%s", text.compare(0, prefix.size(), prefix) == 0 ? text.c_str() + prefix.size()
                                                                                    : text.c_str());
            return nullptr;
        }
        // A server that ignores ranges still serves whole-file reads, as one
        // stream; the size is what it said of the whole body.
        impl->ranges = false;
        impl->size = transfers[0].answer.contentLength;
        impl->etag = transfers[0].answer.etag;
        impl->lastModified = transfers[0].answer.lastModified;
        std::shared_ptr<HttpSource> source(new HttpSource(impl.release()));
        source->count(1, 0);
        return source;
    }
    const int64_t got = std::min<int64_t>(kFirstPiece, impl->size >= 0 ? impl->size : t.received);
    first.resize((size_t)got);
    impl->nextPieceAt = got;
    impl->pieceSize = kFirstPiece * 4;
    impl->keep(0, std::move(first));
    std::shared_ptr<HttpSource> source(new HttpSource(impl.release()));
    source->count(1, got);
    return source;
}

int64_t HttpSource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (length <= 0) return 0;
    if (impl_->size >= 0 && offset >= impl_->size) return 0;
    if (impl_->size >= 0 && length > impl_->size - offset) length = impl_->size - offset;
    const int64_t cached = impl_->cachedRead(offset, dest, length);
    if (cached == length) return cached;
    if (cached > 0) {
        const int64_t more = readAt(offset + cached, static_cast<char*>(dest) + cached, length - cached, why);
        return more < 0 ? -1 : cached + more;
    }
    // A whole-file read streams from where it has got to.
    if (impl_->streamFrom >= 0 && offset >= impl_->streamFrom &&
        (!impl_->streaming || offset == impl_->stream.position)) {
        const bool started = impl_->streaming;
        const int64_t got = impl_->streamRead(offset, dest, length, why);
        count(started ? 0 : 1, got > 0 ? got : 0);
        return got;
    }
    if (!impl_->ranges) {
        if (why)
            why->printf("%s: the server does not serve byte ranges (it answers with the whole file): only whole-file "
                        "reads work",
                        impl_->name.c_str());
        return -1;
    }
    // A read that continues the last piece asks for a larger one: the header
    // comes in a few requests however long it is.
    int64_t piece = length;
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        if (offset == impl_->nextPieceAt && length < impl_->pieceSize) {
            piece = impl_->pieceSize;
            impl_->pieceSize = std::min(impl_->pieceSize * 4, kLargestPiece);
        } else if (length < kFirstPiece) {
            piece = kFirstPiece;
        }
    }
    if (impl_->size >= 0 && piece > impl_->size - offset) piece = impl_->size - offset;
    if (piece == length) {
        Range r{offset, length, dest};
        return readRanges(&r, 1, why) ? length : -1;
    }
    std::string bytes((size_t)piece, '\0');
    Range r{offset, piece, &bytes[0]};
    if (!readRanges(&r, 1, why)) return -1;
    memcpy(dest, bytes.data(), (size_t)length);
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->nextPieceAt = offset + piece;
    }
    impl_->keep(offset, std::move(bytes));
    return length;
}

bool HttpSource::readRanges(const Range* ranges, size_t count, ZnString* why)
{
    if (count == 0) return true;
    if (!impl_->ranges) {
        if (why)
            why->printf("%s: the server does not serve byte ranges (it answers with the whole file): only whole-file "
                        "reads work",
                        impl_->name.c_str());
        return false;
    }
    std::vector<Range> wanted;
    wanted.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].length <= 0) continue;
        if (impl_->size >= 0 && (ranges[i].offset < 0 || ranges[i].length > impl_->size - ranges[i].offset)) {
            if (why)
                why->printf("%s: the file ends at byte %lld, inside the range of %lld bytes from %lld",
                            impl_->name.c_str(), (long long)impl_->size, (long long)ranges[i].length,
                            (long long)ranges[i].offset);
            return false;
        }
        // What the cache holds whole costs no request.
        if (impl_->cachedRead(ranges[i].offset, ranges[i].dest, ranges[i].length) == ranges[i].length) continue;
        wanted.push_back(ranges[i]);
    }
    if (wanted.empty()) return true;
    std::sort(wanted.begin(), wanted.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    // Neighbours join into one request; the bytes between are dropped.
    std::vector<Transfer> transfers;
    for (const Range& r : wanted) {
        if (!transfers.empty()) {
            Transfer& last = transfers.back();
            if (r.offset <= last.end + kJoinGap && r.offset + r.length - last.begin <= kLargestRequest) {
                last.end = std::max(last.end, r.offset + r.length);
                last.wanted.push_back(r);
                continue;
            }
        }
        transfers.emplace_back();
        Transfer& t = transfers.back();
        t.begin = r.offset;
        t.end = r.offset + r.length;
        t.wanted.push_back(r);
    }
    int64_t bytes = 0;
    for (const Transfer& t : transfers) bytes += t.end - t.begin;
    const bool ok = impl_->run(transfers, false, why);
    int64_t requests = 0;
    for (const Transfer& t : transfers) requests += t.attempts;
    CountingSource::count(requests, ok ? bytes : 0);
    return ok;
}

bool HttpSource::unchanged(ZnString* why)
{
    std::lock_guard<std::mutex> hold(impl_->lock);
    if (impl_->changed.empty()) return true;
    if (why) why->printf("%s", impl_->changed.c_str());
    return false;
}

std::string HttpSource::identity() const
{
    if (!impl_->etag.empty()) return "etag:" + impl_->etag + ":" + std::to_string(impl_->size);
    if (!impl_->lastModified.empty()) return "modified:" + impl_->lastModified + ":" + std::to_string(impl_->size);
    return std::string();
}

void HttpSource::prefetch(const Range* ranges, size_t count)
{
    if (!impl_->ranges || count == 0) return;
    std::vector<std::string> pieces(count);
    std::vector<Range> asked;
    for (size_t i = 0; i < count; ++i) {
        int64_t length = ranges[i].length;
        if (impl_->size >= 0) {
            if (ranges[i].offset >= impl_->size) continue;
            length = std::min(length, impl_->size - ranges[i].offset);
        }
        if (length <= 0) continue;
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
    impl_->streamFrom = offset;
}

}  // namespace pelxamesh

// ------------------------------------------------------------------ settings

void PelxaMeshSource::setHttpOptions(const HttpOptions& options)
{
    std::lock_guard<std::mutex> hold(pelxamesh::settingsLock);
    pelxamesh::settings = options;
}

PelxaMeshSource::HttpOptions PelxaMeshSource::httpOptions()
{
    return pelxamesh::currentOptions();
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openUrl(const char* url, ZnString* why)
{
    if (!isUrl(url)) {
        if (why) why->printf("%s: not an http:// or https:// URL", maskedUrl(url).c_str());
        return nullptr;
    }
    return pelxamesh::HttpSource::open(url, why);
}
