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
#include "reader/byte_ranges.h"
#include "reader/file_source.h"
#include "reader/http_source.h"

#include <pelxamesh/mesh.h>

#include <curl/curl.h>

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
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
// dropped: at any speed worth having, that many bytes cost less than a round
// trip. A read this close after the last piece continues it (a reader
// stepping over small blocks to the next marker).
const int64_t kJoinGap = int64_t(256) << 10;
const int64_t kLargestRequest = int64_t(64) << 20;
// Bytes kept for the reads that follow them (header pieces, prefetched
// markers): a count of pieces would push out the markers of a file of many
// blocks before they are read.
const int64_t kCachedBytes = int64_t(32) << 20;
// Several ranges asked for in one request (one answer of many parts) cost one
// round trip however far apart they lie. Servers limit how many a request may
// name (some answer with the whole file beyond about 200) and how long a
// header line may be (8 KiB is common): both stay well inside.
const size_t kMostParts = 100;
const size_t kLongestRangeHeader = 4000;
// Requests of many parts are spread over the connections when they carry
// more than this, so that no one connection carries the whole read.
const int64_t kBalancedRequest = int64_t(4) << 20;
// A whole-file read streams the file in stretches of this many bytes, one
// request each: a fault asks for its stretch again whole, never for the rest
// of a stretch after the bytes another answer brought.
const int64_t kStreamRange = int64_t(256) << 20;

// A read that the host's stop check ended (see PelxaMeshSource::setStopCheck).
const char* const kStopped = "the read was cancelled";
// The longest wait between two looks at the stop check, in milliseconds.
const int kStopPoll = 100;
const PelxaMeshErrorKind kIO = PelxaMeshErrorKind::IO;

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pause before attempt number attempts + 1 of a request: 0.1 s, 0.2 s, 0.4 s, ...
double backoff(int attempts)
{
    return 0.1 * (double)(1 << std::min(std::max(attempts - 1, 0), 6));
}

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
    std::string etag, lastModified, contentRange, contentType;
    // A Content-Range after the first (none, or the last of several).
    std::string otherContentRange;
    int contentRanges = 0;
    int64_t contentLength = -1;
    bool headersDone = false;  // the empty line after the header lines came
    void clear() { *this = Answer(); }
};

// Whether an answer names the bytes of its body once: of two Content-Range
// headers, believing either one could shift every value by the difference.
bool oneContentRange(const Answer& a, ZnString& reason)
{
    if (a.contentRanges <= 1) return true;
    reason.fail(kIO, "the server's answer has %d Content-Range headers (%s, ..., %s): which bytes it holds is not known",
                a.contentRanges, a.contentRange.c_str(), a.otherContentRange.c_str());
    return false;
}

// One request in flight: the range it asks for, where the wanted bytes of
// its body go, and what came back.
struct Transfer {
    CURL* easy = nullptr;
    int64_t begin = 0, end = 0;  // the bytes asked for, end exclusive; end < 0: to the end of the file
    // The stretches asked for, when a request asks for more than one (all
    // within begin..end, in order, apart); empty for one range.
    std::vector<std::pair<int64_t, int64_t>> parts;
    // The answer to several ranges: the parser of its parts, or, when the
    // server sent one range, where its body starts in the file.
    std::unique_ptr<ByteRangesParser> parser;
    bool bodyStarted = false;
    int64_t singleAt = -1;
    // The stretches of the file the body brought so far, in arrival order.
    std::vector<std::pair<int64_t, int64_t>> arrived;
    std::string range;  // the Range header's value of several ranges
    // The wanted pieces inside it, sorted by offset (they may overlap).
    std::vector<PelxaMeshSource::Range> wanted;
    size_t nextWanted = 0;  // the wanted pieces before it are filled
    int64_t received = 0;   // body bytes so far
    bool whole = false;     // asking for the whole file without a range
    bool probe = false;     // the first request: a whole small file is welcome too
    Answer answer;
    int attempts = 0;
    double readyAt = 0;   // when it may be asked again, after a passing fault
    // When the server last sent anything, and how long it may stay silent.
    double lastHeard = 0, silence = 30;
    bool stalled = false;  // given up for its silence
    // The low-speed check: how many bytes came since windowStart, and the
    // shortfall that stopped the transfer, when it did.
    double windowStart = 0;
    curl_off_t windowBytes = 0;
    double rateTime = 60, minRate = 0;
    bool tooSlow = false;
    int64_t slowBytes = 0;
    double slowSeconds = 0;
    ZnString failure;  // set by the callbacks when they stop the transfer
    // The server answered a range with the whole file (it serves no
    // ranges), or several ranges with fewer or the whole file (it serves
    // one range a request).
    bool wholeFileAnswer = false, oneRangeOnly = false;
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
    t->lastHeard = secondsNow();
    const char* end = data + bytes;
    if (bytes >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        // A new answer (after a redirect or an interim one) replaces the last.
        t->answer.clear();
        return bytes;
    }
    if (bytes <= 2) t->answer.headersDone = true;
    const char* colon = static_cast<const char*>(memchr(data, ':', bytes));
    if (!colon) return bytes;
    const std::string key = lowercase(std::string((const char*)data, colon));
    const std::string value = trimmed(colon + 1, end);
    if (key == "etag")
        t->answer.etag = value;
    else if (key == "last-modified")
        t->answer.lastModified = value;
    else if (key == "content-range" && ++t->answer.contentRanges == 1)
        t->answer.contentRange = value;
    else if (key == "content-range")
        t->answer.otherContentRange = value;
    else if (key == "content-length")
        t->answer.contentLength = strtoll(value.c_str(), nullptr, 10);
    else if (key == "content-type")
        t->answer.contentType = value;
    return bytes;
}

// Gives a transfer up once the server has sent nothing for its silence:
// curl's own low-speed check averages over several seconds, so a server
// that sent a burst and then stopped would hold a read up much longer. A
// server that keeps sending, but a trickle (a byte a second), is given up
// when a whole window of rateTime seconds averages under minRate.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    Transfer* t = static_cast<Transfer*>(user);
    const double now = secondsNow();
    // Until the connection stands, the connect timeout is the bound. The
    // time to the request's start is set once it does, on a new connection
    // or one kept open (whose connect time stays 0).
    curl_off_t connected = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &connected);
    if (connected == 0) {
        t->lastHeard = now;
        t->windowStart = now;
        t->windowBytes = received;
    }
    if (now - t->lastHeard > t->silence) {
        t->stalled = true;
        return 1;
    }
    if (t->minRate > 0 && now - t->windowStart >= t->rateTime) {
        const curl_off_t got = received - t->windowBytes;
        if ((double)got < t->minRate * (now - t->windowStart)) {
            t->tooSlow = true;
            t->slowBytes = (int64_t)got;
            t->slowSeconds = now - t->windowStart;
            return 1;
        }
        t->windowStart = now;
        t->windowBytes = received;
    }
    return 0;
}

// Sets reason to why an answer's status is not one with the bytes, and
// whether asking again may help; false for 200 and 206.
bool statusProblem(long status, ZnString& reason, bool& retry)
{
    retry = false;
    if (status == 200 || status == 206) return false;
    if (status == 412) {
        failChanged(&reason, "the server's copy is no longer the one read");
    } else if (status >= 500) {
        retry = true;
        reason.fail(kIO, "the server answered %ld", status);
    } else if (status == 404 || status == 410) {
        reason.fail(PelxaMeshErrorKind::NotFound, "no such file on the server (%ld)", status);
    } else if (status == 401 || status == 403 || status == 407) {
        reason.fail(PelxaMeshErrorKind::Denied,
                    "the server refuses access (%ld; credentials come from ~/.netrc or PELXAMESH_HTTP_AUTHORIZATION)",
                    status);
    } else if (status == 416) {
        reason.fail(kIO, "the server says the range lies outside the file (416)");
    } else if (status == 0) {
        reason.fail(kIO, "the server gave no answer");
    } else {
        reason.fail(kIO, "the server answered %ld", status);
    }
    return true;
}

// Parses "bytes a-b/total" (total -1 for "*") into a, b and total; false
// with the reason it cannot.
bool parseContentRange(const std::string& text, int64_t& a, int64_t& b, int64_t& total, ZnString& reason)
{
    long long x = -1, y = -1, z = -1;
    char tail = 0;
    if (sscanf(text.c_str(), "bytes %lld-%lld/%lld", &x, &y, &z) == 3) {
        total = z;
    } else if (sscanf(text.c_str(), "bytes %lld-%lld/%c", &x, &y, &tail) == 3 && tail == '*') {
        total = -1;
    } else {
        reason.fail(kIO, "the server's Content-Range (%s) is not one of bytes", text.c_str());
        return false;
    }
    if (x < 0 || y < x || (total >= 0 && y >= total)) {
        reason.fail(kIO, "the server's Content-Range (%s) is not a range of the file", text.c_str());
        return false;
    }
    a = x, b = y;
    return true;
}

std::string afterAttempts(int attempts)
{
    return attempts == 1 ? std::string(" (after 1 attempt)") : " (after " + std::to_string(attempts) + " attempts)";
}

// Why the server was given up on while it was sending, if it was.
bool givenUp(const Transfer& t, ZnString& reason, bool& retry)
{
    if (t.stalled) {
        // A pause may pass: asked again.
        retry = true;
        reason.fail(kIO, "the server stopped sending (nothing for %g seconds)", t.silence);
        return true;
    }
    if (t.tooSlow) {
        // A server this slow is as slow when asked again.
        retry = false;
        reason.fail(kIO,
                    "the server is too slow: it gave %lld bytes in %.0f s, under the minimum of %g bytes/s "
                    "(HttpOptions::minRate over rateTime)",
                    (long long)t.slowBytes, t.slowSeconds, t.minRate);
        return true;
    }
    return false;
}

// The reason a transfer ended with code: curl's own words, made plain where
// they are not, and whether asking again may help.
void curlProblem(CURLcode code, const Transfer& t, ZnString& reason, bool& retry)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        retry = true;
        break;
    default:
        retry = false;
        break;
    }
    const char* words = t.error[0] ? t.error : curl_easy_strerror(code);
    bool headerTooLong = false;
#if LIBCURL_VERSION_NUM >= 0x080600
    headerTooLong = code == CURLE_TOO_LARGE;
#endif
    // curl keeps no header line longer than this and says "out of memory"
    // of one; while the header lines come, that is what it means.
    headerTooLong = headerTooLong || (code == CURLE_OUT_OF_MEMORY && !t.answer.headersDone);
    if (headerTooLong)
        reason.fail(kIO, "the server's header is too long (a line over %d KiB, the most taken)",
                    CURL_MAX_HTTP_HEADER / 1024);
    else if (code == CURLE_OUT_OF_MEMORY)
        reason.fail(PelxaMeshErrorKind::Memory, "%s", words);
    else if (code == CURLE_TOO_MANY_REDIRECTS)
        reason.fail(kIO, "too many redirects (%s)", words);
    else if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL)
        reason.fail(kIO, "the answer is not HTTP (%s)", words);
    else if (code == CURLE_OPERATION_TIMEDOUT)
        reason.fail(kIO, "the server stopped sending (%s)", words);
    else if (code == CURLE_COULDNT_RESOLVE_HOST)
        reason.fail(PelxaMeshErrorKind::NotFound, "%s", words);
    else
        reason.fail(kIO, "%s", words);
}

// The login and password ~/.netrc gives for host (its own entry, else the
// default one); false when it gives none.
bool netrcLogin(const std::string& host, std::string& login, std::string& password)
{
    std::string path;
    if (const char* home = getenv("HOME")) {
        path = home;
    } else if (const struct passwd* pw = getpwuid(getuid())) {
        path = pw->pw_dir;
    }
    if (path.empty()) return false;
    FILE* fp = fopen((path + "/.netrc").c_str(), "r");
    if (!fp) return false;
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (int c; (c = fgetc(fp)) != EOF;) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && isspace(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += (char)c;
        }
    }
    if (!word.empty()) words.push_back(word);
    fclose(fp);
    // An entry: "machine NAME" or "default", then login and password in any order.
    bool found = false, inEntry = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "machine" || w == "default") {
            if (found) break;
            inEntry = w == "default" || (i + 1 < words.size() && lowercase(words[i + 1]) == lowercase(host));
            if (w == "machine") ++i;
            if (inEntry) login.clear(), password.clear();
            found = inEntry;
        } else if (inEntry && (w == "login" || w == "password") && i + 1 < words.size()) {
            (w == "login" ? login : password) = words[++i];
        }
    }
    return found && (!login.empty() || !password.empty());
}

}  // namespace

// ------------------------------------------------------------------ the source

struct HttpSource::Impl {
    std::string url;   // as given, credentials and all: for libcurl only
    std::string name;  // what messages say
    PelxaMeshSource::HttpOptions options;
    curl_slist* headers = nullptr;  // Authorization from the environment
    // Credentials of ~/.netrc for the URL's host when it names none: given
    // to curl as its own, which sends them to the URL's origin only. Its
    // own reading of the file would send them to any port of the host a
    // redirect names.
    std::string netrcUser, netrcPassword;
    bool netrc = false;
    int64_t size = -1;
    bool ranges = true;  // the server answers a range with that range
    std::atomic<bool> severalRanges{true};  // ... and several ranges with those ranges
    std::string etag, lastModified;
    // A small file that came whole with the first answer: every read is served from it.
    std::atomic<bool> complete{false};
    std::string wholeFile;  // set before complete, never after

    std::mutex lock;      // guards what follows
    ZnString changed;  // why the file is known to have changed, once it is
    std::vector<CURLM*> idleMultis;
    std::vector<CURL*> idleEasies;
    // Pieces of the file kept for the reads that follow: offset -> bytes, in
    // the order they came (oldest first out).
    std::map<int64_t, std::string> cache;
    std::vector<int64_t> cacheOrder;
    int64_t cacheBytes = 0;
    int64_t nextPieceAt = -1;  // where a growing header read would continue
    int64_t pieceSize = kFirstPiece;
    int64_t streamFrom = -1;  // set by readingOnFrom

    // A server that serves no ranges: the file fetched whole once a read
    // cannot follow the stream, when the read limits allow holding it.
    // One body streamed for reads in order: a whole-file read, or every read
    // from a server that serves no ranges. Its own lock, held while it reads.
    std::mutex streamLock;
    struct Stream {
        Impl* impl = nullptr;
        CURLM* multi = nullptr;
        Transfer transfer;
        bool active = false;
        bool checked = false;  // the answer was found to be the one asked for
        int64_t position = 0;  // file offset of the next byte the stream gives
        std::string leftover;  // bytes from position on, received past what the reads took
        char* dest = nullptr;  // where the read in progress wants bytes
        int64_t want = 0;
        bool done = false;
        CURLcode result = CURLE_OK;
        int attempts = 0;     // requests made since the stream last got on
        int64_t startedAt = 0;  // where its current request started
        int64_t started = 0;  // requests started, for the counters
    } stream;

    ~Impl();
    CURL* takeEasy();
    void giveBack(CURL* easy);
    CURLM* takeMulti();
    void giveBackMulti(CURLM* multi);
    void prepare(Transfer& t, bool precondition);
    bool run(std::deque<Transfer>& transfers, bool first, ZnString* why);
    bool check(Transfer& t, CURLcode code, bool first, ZnString& reason, bool& retry);
    bool checkParts(Transfer& t, long status, ZnString& reason, bool& retry);
    bool sameVersion(const Answer& a, int64_t total, ZnString& reason);
    void noteChange(const ZnString& reason);
    bool knownChange(ZnString* why);
    bool fitsWhole() const;
    std::mutex wholeLock;  // held while the file is fetched whole
    int64_t cachedRead(int64_t offset, void* dest, int64_t length);
    void keep(int64_t offset, std::string&& bytes);
    int64_t streamRead(int64_t offset, void* dest, int64_t length, ZnString* why);
    void startStream(int64_t offset);
    void askStream(int64_t begin);
    bool checkStream(ZnString& reason, bool& retry);
    void stopStream();
};

namespace {

// Copies bytes of the file at offset into every wanted piece they meet
// (pieces may overlap).
void deliver(Transfer* t, int64_t offset, const char* data, size_t n)
{
    const int64_t chunkEnd = offset + (int64_t)n;
    if (!t->arrived.empty() && offset < t->arrived.back().second) t->nextWanted = 0;  // parts out of order
    if (!t->parts.empty()) {
        if (!t->arrived.empty() && t->arrived.back().second == offset)
            t->arrived.back().second = chunkEnd;
        else
            t->arrived.push_back({offset, chunkEnd});
    }
    while (t->nextWanted < t->wanted.size() &&
           t->wanted[t->nextWanted].offset + t->wanted[t->nextWanted].length <= offset)
        ++t->nextWanted;
    for (size_t i = t->nextWanted; i < t->wanted.size() && t->wanted[i].offset < chunkEnd; ++i) {
        const PelxaMeshSource::Range& w = t->wanted[i];
        const int64_t from = std::max(w.offset, offset), to = std::min(w.offset + w.length, chunkEnd);
        if (from < to) memcpy(static_cast<char*>(w.dest) + (from - w.offset), data + (from - offset), (size_t)(to - from));
    }
}

// The body of an answer to several ranges: the parts of a multipart answer,
// or one range where the server chose to send one.
size_t onPartsBody(Transfer* t, char* data, size_t bytes)
{
    if (!t->bodyStarted) {
        t->bodyStarted = true;
        const std::string boundary = byteRangesBoundary(t->answer.contentType);
        if (!boundary.empty()) {
            t->parser.reset(new ByteRangesParser(boundary, [t](int64_t offset, const char* part, size_t n) {
                if (offset < t->begin || offset + (int64_t)n > t->end) {
                    if (t->failure.length() == 0)
                        t->failure.fail(kIO, "the server sent bytes %lld-%lld, which were not asked for", (long long)offset,
                                        (long long)(offset + (int64_t)n - 1));
                    return;
                }
                deliver(t, offset, part, n);
            }));
        } else {
            int64_t a = -1, b = -1, total = -1;
            if (!oneContentRange(t->answer, t->failure)) return 0;
            ZnString unused;
            if (!parseContentRange(t->answer.contentRange, a, b, total, unused) || a < t->begin || b >= t->end) {
                t->oneRangeOnly = true;
                return 0;
            }
            t->singleAt = a;
        }
    }
    if (t->parser) {
        if (!t->parser->feed(data, bytes)) {
            t->failure.fail(kIO, "the server's answer of several ranges is not one (%s)", t->parser->error().c_str());
            return 0;
        }
        t->received += (int64_t)bytes;
        return t->failure.length() == 0 ? bytes : 0;
    }
    const int64_t at = t->singleAt + t->received;
    if (at + (int64_t)bytes > t->end) {
        t->failure.fail(kIO, "the server sent more bytes than the ranges asked for");
        return 0;
    }
    deliver(t, at, data, bytes);
    t->received += (int64_t)bytes;
    return bytes;
}

size_t onBody(char* data, size_t size, size_t n, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    t->lastHeard = secondsNow();
    if (t->answer.status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->answer.status);
    // Only an answer with the bytes asked for is taken; any other body (an
    // error page, a whole file where a range was asked for) is not copied.
    // The first request takes a whole file from its start, as far as it asked.
    const bool wholeAnswer = t->answer.status == 200 && (t->whole || (t->probe && t->begin == 0));
    if (t->answer.status != 206 && !wholeAnswer) {
        if (t->answer.status == 200) {
            // A server that serves one range but not several sends the
            // whole file for several: they are asked for one by one.
            (t->parts.empty() ? t->wholeFileAnswer : t->oneRangeOnly) = true;
            return 0;  // stops the transfer: the whole file would come
        }
        return bytes;  // the body of an error: read on, the status says it
    }
    if (!t->parts.empty()) return onPartsBody(t, data, bytes);
    deliver(t, t->begin + t->received, data, bytes);
    t->received += (int64_t)bytes;
    if (t->end >= 0 && t->begin + t->received > t->end) {
        // A whole file larger than the first piece: what was asked for came.
        if (wholeAnswer && !t->whole)
            t->wholeFileAnswer = true;
        else
            t->failure.fail(kIO, "the server sent more bytes than the range asked for");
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
    t->lastHeard = secondsNow();
    if (!s->checked) {
        bool retry = false;
        if (!s->impl->checkStream(t->failure, retry)) {
            if (retry) t->failure = ZnString();  // the status says it again when the transfer ends
            return 0;
        }
        s->checked = true;
    }
    // The file offset of the chunk's first byte, and of the first byte not
    // yet handed out nor kept.
    const int64_t chunkBegin = (t->whole ? 0 : t->begin) + t->received;
    t->received += (int64_t)bytes;
    const int64_t next = s->position + (int64_t)s->leftover.size();
    if (chunkBegin + (int64_t)bytes <= next) return bytes;  // before the reads' position: dropped
    const char* from = data + (next > chunkBegin ? next - chunkBegin : 0);
    size_t left = bytes - (size_t)(from - data);
    if (s->want > 0 && s->leftover.empty() && left > 0) {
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
        // Every connection of a read stays open for the next one.
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, (long)options.maxConnections);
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
    curl_easy_setopt(e, CURLOPT_NETRC, (long)CURL_NETRC_IGNORED);
    if (netrc) {
        curl_easy_setopt(e, CURLOPT_USERNAME, netrcUser.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, netrcPassword.c_str());
    }
    // Credentials (the URL's, ~/.netrc's, an Authorization header) go to
    // the URL's own scheme, host and port only, never where a redirect
    // leads elsewhere.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);  // bytes as stored, nothing recoded
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "pelxamesh");
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    t.error[0] = '\0';
    t.stalled = false;
    t.silence = options.lowSpeedTime > 0 ? options.lowSpeedTime : 1;
    t.lastHeard = secondsNow();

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
    t.failure = ZnString();
    t.wholeFileAnswer = t.oneRangeOnly = false;
    t.tooSlow = false;
    t.minRate = options.minRate;
    t.rateTime = options.rateTime > 0 ? options.rateTime : 1;
    t.windowStart = t.lastHeard;
    t.windowBytes = 0;
    t.parser.reset();
    t.bodyStarted = false;
    t.singleAt = -1;
    t.arrived.clear();
    if (!t.parts.empty()) {
        t.range.clear();
        for (const auto& p : t.parts) {
            if (!t.range.empty()) t.range += ',';
            t.range += std::to_string(p.first) + "-" + std::to_string(p.second - 1);
        }
        curl_easy_setopt(e, CURLOPT_RANGE, t.range.c_str());
    } else if (!t.whole) {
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

void HttpSource::Impl::noteChange(const ZnString& reason)
{
    if (reason.kind() != PelxaMeshErrorKind::Changed) return;
    std::lock_guard<std::mutex> hold(lock);
    if (changed.length() == 0) changed = reason;
}

// Whether the file is known to have changed, the reason then in why.
bool HttpSource::Impl::knownChange(ZnString* why)
{
    std::lock_guard<std::mutex> hold(lock);
    if (changed.length() == 0) return false;
    if (why) *why = changed;
    return true;
}

// Whether an answer about a file of total bytes (-1: not said) is about the
// version first read: the precondition should have caught a change, but a
// server that ignores it still gives itself away by another size or version.
bool HttpSource::Impl::sameVersion(const Answer& a, int64_t total, ZnString& reason)
{
    std::string what;
    if (total >= 0 && size >= 0 && total != size)
        what = "its size is " + std::to_string(total) + " bytes, not " + std::to_string(size);
    else if (!etag.empty() && !a.etag.empty() && a.etag != etag)
        what = "its ETag is " + a.etag + ", not " + etag;
    else if (!lastModified.empty() && !a.lastModified.empty() && a.lastModified != lastModified)
        what = "it was modified " + a.lastModified;
    if (what.empty()) return true;
    failChanged(&reason, what);
    return false;
}

// Whether t's answer is the one asked for; otherwise the reason, and whether
// asking again may help. An answer of fewer ranges than asked for sets
// t.oneRangeOnly, a whole file for a range t.wholeFileAnswer.
bool HttpSource::Impl::check(Transfer& t, CURLcode code, bool first, ZnString& reason, bool& retry)
{
    retry = false;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.answer.status = status;
    if (t.wholeFileAnswer) {
        reason.fail(PelxaMeshErrorKind::NoRanges,
                    "the server does not serve byte ranges (it answered a range with the whole file)");
        return false;
    }
    if (t.oneRangeOnly) return false;
    if (t.failure.length() > 0) {
        reason = t.failure;
        return false;
    }
    if (givenUp(t, reason, retry)) return false;
    if (code != CURLE_OK) {
        curlProblem(code, t, reason, retry);
        // A status that is not the bytes (a redirect that failed, an error)
        // says more than the transfer's end.
        bool statusRetry = false;
        if (status >= 400 && code != CURLE_OPERATION_TIMEDOUT && statusProblem(status, reason, statusRetry))
            retry = statusRetry;
        return false;
    }
    // A server that takes no request for several ranges may refuse it as a
    // bad one: it is asked for them one by one, which says what is wrong if
    // anything is.
    if (!t.parts.empty() && (status == 400 || status == 416 || status == 501)) {
        t.oneRangeOnly = true;
        return false;
    }
    int64_t total = -1;
    if (first && status == 416) {
        // An empty file has no byte 0 to ask for.
        int64_t length = -1;
        long long z = -1;
        if (sscanf(t.answer.contentRange.c_str(), "bytes */%lld", &z) == 1) length = z;
        if (length == 0) {
            size = 0;
            etag = t.answer.etag;
            lastModified = t.answer.lastModified;
            t.received = 0;
            return true;
        }
    }
    if (statusProblem(status, reason, retry)) return false;
    if (!oneContentRange(t.answer, reason)) return false;
    if (!t.parts.empty()) return checkParts(t, status, reason, retry);
    if (status == 200 && !t.whole && !(t.probe && t.begin == 0)) {
        t.wholeFileAnswer = true;
        reason.fail(PelxaMeshErrorKind::NoRanges,
                    "the server does not serve byte ranges (it answered a range with the whole file)");
        return false;
    }
    if (status == 206) {
        int64_t a = -1, b = -1;
        if (!parseContentRange(t.answer.contentRange, a, b, total, reason)) return false;
        const int64_t wantEnd = t.end >= 0 ? t.end : (total >= 0 ? total : b + 1);
        // The first request may ask past the end of a small file.
        if (a != t.begin || (b + 1 != wantEnd && !(first && b + 1 < wantEnd && total == b + 1))) {
            reason.fail(kIO, "the server answered bytes %lld-%lld for bytes %lld-%lld", (long long)a, (long long)b,
                        (long long)t.begin, (long long)(wantEnd - 1));
            return false;
        }
        if (t.received != b + 1 - a) {
            retry = true;
            reason.fail(kIO, "the answer ended after %lld of its %lld bytes", (long long)t.received,
                        (long long)(b + 1 - a));
            return false;
        }
    } else {
        total = t.answer.contentLength;
        if (total >= 0 && t.received != total) {
            retry = true;
            reason.fail(kIO, "the answer ended after %lld of its %lld bytes", (long long)t.received, (long long)total);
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
    return sameVersion(t.answer, total, reason);
}

// Whether the answer to a request of several ranges brought each of them
// whole; t.oneRangeOnly when the server answered with fewer than asked for,
// so that they are asked for one by one.
bool HttpSource::Impl::checkParts(Transfer& t, long status, ZnString& reason, bool& retry)
{
    if (status != 206) {
        t.oneRangeOnly = true;
        return false;
    }
    int64_t total = -1;
    if (t.parser) {
        if (!t.parser->complete()) {
            retry = true;
            reason.fail(kIO, "the answer ended after %lld bytes, before its last part", (long long)t.received);
            return false;
        }
        total = t.parser->total();
    } else {
        int64_t a = -1, b = -1;
        if (!parseContentRange(t.answer.contentRange, a, b, total, reason)) return false;
        if (t.received != b + 1 - a) {
            retry = true;
            reason.fail(kIO, "the answer ended after %lld of its %lld bytes", (long long)t.received,
                        (long long)(b + 1 - a));
            return false;
        }
    }
    // The bytes that came, joined where they touch or overlap.
    std::vector<std::pair<int64_t, int64_t>> got = t.arrived, joined;
    std::sort(got.begin(), got.end());
    for (const auto& g : got) {
        if (!joined.empty() && g.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, g.second);
        else
            joined.push_back(g);
    }
    for (const auto& p : t.parts) {
        auto it = std::upper_bound(joined.begin(), joined.end(), std::make_pair(p.first, INT64_MAX));
        const bool whole = it != joined.begin() && std::prev(it)->second >= p.second;
        if (!whole) {
            if (!t.parser) {
                t.oneRangeOnly = true;
            } else {
                reason.fail(kIO, "the server's answer lacks bytes %lld-%lld, which were asked for", (long long)p.first,
                            (long long)(p.second - 1));
            }
            return false;
        }
    }
    return sameVersion(t.answer, total, reason);
}

// Runs transfers, at most maxConnections at once on one multi handle, each
// retried whole (its bytes written again from its start) on a passing fault,
// after a pause that grows with its attempts; the others go on meanwhile.
bool HttpSource::Impl::run(std::deque<Transfer>& transfers, bool first, ZnString* why)
{
    if (knownChange(why)) return false;
    CURLM* multi = takeMulti();
    if (!multi) {
        if (why) why->fail(PelxaMeshErrorKind::Memory, "cannot start a transfer");
        return false;
    }
    std::vector<Transfer*> waiting, running;
    for (Transfer& t : transfers) waiting.push_back(&t);
    std::reverse(waiting.begin(), waiting.end());
    ZnString failure;
    auto start = [&](Transfer* t) {
        if (!t->easy) t->easy = takeEasy();
        prepare(*t, !first);
        ++t->attempts;
        curl_multi_add_handle(multi, t->easy);
        running.push_back(t);
    };
    while (failure.length() == 0 && (!waiting.empty() || !running.empty())) {
        const double now = secondsNow();
        double nextReady = -1;
        for (size_t i = waiting.size(); i-- > 0 && (int)running.size() < options.maxConnections;) {
            Transfer* t = waiting[i];
            if (t->readyAt > now) {
                if (nextReady < 0 || t->readyAt < nextReady) nextReady = t->readyAt;
                continue;
            }
            waiting.erase(waiting.begin() + (ptrdiff_t)i);
            start(t);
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
            ZnString reason;
            bool retry = false;
            if (check(*t, code, first, reason, retry)) continue;
            if (t->oneRangeOnly) {
                // Asked again one range a request, at once, and so from now on.
                severalRanges = false;
                for (const auto& p : t->parts) {
                    transfers.emplace_back();
                    Transfer& single = transfers.back();
                    single.begin = p.first;
                    single.end = p.second;
                    for (const PelxaMeshSource::Range& w : t->wanted)
                        if (w.offset >= p.first && w.offset + w.length <= p.second) single.wanted.push_back(w);
                    waiting.insert(waiting.begin(), &single);
                }
                t->parts.clear();
                t->wanted.clear();
                t->begin = t->end = 0;
                continue;
            }
            if (retry && t->attempts <= options.retries) {
                t->readyAt = secondsNow() + backoff(t->attempts);
                waiting.insert(waiting.begin(), t);
                continue;
            }
            if (failure.length() > 0) continue;  // the first failure is the one said
            failure = reason;
            noteChange(reason);
            if (retry) failure += afterAttempts(t->attempts).c_str();
        }
        if (failure.length() > 0) break;
        if (PelxaMeshSource::stopAsked()) {
            failure.fail(PelxaMeshErrorKind::Cancelled, "%s", kStopped);
            break;
        }
        if (!running.empty()) {
            int wait = kStopPoll;
            if (nextReady >= 0) wait = std::min(wait, std::max(1, (int)((nextReady - secondsNow()) * 1000) + 1));
            curl_multi_poll(multi, nullptr, 0, wait, nullptr);
        } else if (nextReady >= 0) {
            const double pause = nextReady - secondsNow();
            if (pause > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min(pause, kStopPoll / 1000.0)));
        }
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
    if (failure.length() > 0) {
        if (why) *why = failure;
        return false;
    }
    return true;
}

int64_t HttpSource::Impl::cachedRead(int64_t offset, void* dest, int64_t length)
{
    if (complete) {
        if (offset < 0 || offset >= (int64_t)wholeFile.size()) return -1;
        const int64_t n = std::min<int64_t>(length, (int64_t)wholeFile.size() - offset);
        memcpy(dest, wholeFile.data() + offset, (size_t)n);
        return n;
    }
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
    if ((int64_t)bytes.size() > kCachedBytes) return;
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(offset);
    if (it == cache.end()) {
        cacheOrder.push_back(offset);
    } else {
        cacheBytes -= (int64_t)it->second.size();
    }
    cacheBytes += (int64_t)bytes.size();
    cache[offset] = std::move(bytes);
    while (cacheBytes > kCachedBytes && cacheOrder.size() > 1) {
        auto oldest = cache.find(cacheOrder.front());
        cacheBytes -= (int64_t)oldest->second.size();
        cache.erase(oldest);
        cacheOrder.erase(cacheOrder.begin());
    }
}

// ------------------------------------------------------------------ the stream

void HttpSource::Impl::stopStream()
{
    if (stream.multi) {
        if (stream.transfer.easy) curl_multi_remove_handle(stream.multi, stream.transfer.easy);
        curl_multi_cleanup(stream.multi);
        stream.multi = nullptr;
    }
    if (stream.transfer.easy) {
        curl_easy_cleanup(stream.transfer.easy);
        stream.transfer.easy = nullptr;
    }
    stream.active = false;
    stream.leftover.clear();
    stream.leftover.shrink_to_fit();
}

// Starts the stream at offset: the reads are given the file from there on.
void HttpSource::Impl::startStream(int64_t offset)
{
    stopStream();
    stream.impl = this;
    stream.position = offset;
    stream.leftover.clear();
    askStream(offset);
}

// Asks for the stream's next range, from begin: a stretch of the file (so a
// fault costs at most that stretch again), or the whole file, its start
// dropped, from a server that serves no ranges. The reads' position and the
// bytes kept for them stay: what comes again before them is dropped.
void HttpSource::Impl::askStream(int64_t begin)
{
    if (stream.multi) {
        if (stream.transfer.easy) curl_multi_remove_handle(stream.multi, stream.transfer.easy);
    } else {
        stream.multi = curl_multi_init();
    }
    CURL* easy = stream.transfer.easy ? stream.transfer.easy : curl_easy_init();
    stream.transfer = Transfer();
    stream.transfer.easy = easy;
    stream.transfer.begin = ranges ? begin : 0;
    stream.transfer.end = ranges && size >= 0 ? std::min(size, begin + kStreamRange) : -1;
    stream.transfer.whole = !ranges || (begin == 0 && stream.transfer.end == size);
    prepare(stream.transfer, true);
    curl_easy_setopt(stream.transfer.easy, CURLOPT_WRITEFUNCTION, onStreamBody);
    curl_easy_setopt(stream.transfer.easy, CURLOPT_WRITEDATA, &stream);
    stream.startedAt = begin;
    stream.checked = false;
    stream.done = false;
    stream.result = CURLE_OK;
    ++stream.attempts;
    ++stream.started;
    curl_multi_add_handle(stream.multi, stream.transfer.easy);
    stream.active = true;
}

// Whether the stream's answer is the file read, from where it was asked;
// called with its first body bytes, or at its end when none came.
bool HttpSource::Impl::checkStream(ZnString& reason, bool& retry)
{
    Transfer& t = stream.transfer;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.answer.status = status;
    if (statusProblem(status, reason, retry)) return false;
    if (!oneContentRange(t.answer, reason)) return false;
    int64_t total = -1;
    if (status == 206) {
        int64_t a = -1, b = -1;
        if (!parseContentRange(t.answer.contentRange, a, b, total, reason)) return false;
        const int64_t wantEnd = t.end >= 0 ? t.end : total;
        if (a != t.begin || (wantEnd >= 0 && b + 1 != wantEnd)) {
            reason.fail(kIO, "the server answered bytes %lld-%lld of %lld for bytes %lld-%s", (long long)a, (long long)b,
                        (long long)total, (long long)t.begin,
                        wantEnd >= 0 ? std::to_string(wantEnd - 1).c_str() : "");
            return false;
        }
    } else {
        // The whole file, where a range was asked for too: its start is dropped.
        t.whole = true;
        total = t.answer.contentLength;
    }
    if (!sameVersion(t.answer, total, reason)) return false;
    return true;
}

int64_t HttpSource::Impl::streamRead(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (knownChange(why)) return -1;
    if (!stream.active || offset < stream.position) {
        stream.attempts = 0;
        startStream(offset);
    } else if (offset > stream.position) {
        // A read further on: the bytes between are dropped.
        const int64_t drop = offset - stream.position;
        if (drop < (int64_t)stream.leftover.size()) {
            stream.leftover.erase(0, (size_t)drop);
        } else {
            stream.leftover.clear();
        }
        stream.position = offset;
    }
    char* to = static_cast<char*>(dest);
    int64_t got = std::min<int64_t>(length, (int64_t)stream.leftover.size());
    memcpy(to, stream.leftover.data(), (size_t)got);
    stream.leftover.erase(0, (size_t)got);
    stream.position += got;
    stream.dest = to + got;
    stream.want = length - got;
    // The server is silent only while the stream is waited for: not while
    // the caller did something else between two reads.
    stream.transfer.lastHeard = std::max(stream.transfer.lastHeard, secondsNow());
    ZnString failure;
    while (stream.want > 0 && failure.length() == 0) {
        if (PelxaMeshSource::stopAsked()) {
            failure.fail(PelxaMeshErrorKind::Cancelled, "%s", kStopped);
            break;
        }
        if (!stream.done) {
            int still = 0;
            curl_multi_perform(stream.multi, &still);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(stream.multi, &queued))
                if (m->msg == CURLMSG_DONE) stream.done = true, stream.result = m->data.result;
            if (!stream.done && stream.want > 0) curl_multi_poll(stream.multi, nullptr, 0, kStopPoll, nullptr);
            continue;
        }
        // The body ended before the read had its bytes: the end of the
        // file, or a fault, after which the stream is asked again from
        // where it got to.
        Transfer& t = stream.transfer;
        bool retry = false;
        ZnString reason;
        if (t.failure.length() > 0) {
            reason = t.failure;
        } else if (givenUp(t, reason, retry)) {
            // too slow, or silent
        } else if (stream.result != CURLE_OK) {
            curlProblem(stream.result, t, reason, retry);
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            bool statusRetry = false;
            if (status >= 400 && stream.result != CURLE_OPERATION_TIMEDOUT && statusProblem(status, reason, statusRetry))
                retry = statusRetry;
        } else if (!stream.checked && !checkStream(reason, retry)) {
            // An answer without a body: its status says why.
        } else if (t.end >= 0 && t.begin + t.received < t.end) {
            retry = true;
            reason.fail(kIO, "the answer ended at byte %lld of %lld", (long long)(t.begin + t.received), (long long)size);
        } else if (t.end >= 0 && t.end < size) {
            // The stretch came whole: on to the next.
            stream.attempts = 0;
            const int64_t next = t.end;
            askStream(next);
            continue;
        } else if (size >= 0 && stream.position + (int64_t)stream.leftover.size() < size) {
            retry = true;
            reason.fail(kIO, "the answer ended at byte %lld of %lld", (long long)stream.position, (long long)size);
        } else {
            break;  // the end of the file
        }
        // A fault asks for the stretch again whole: its bytes that the reads
        // already have are dropped as they come again.
        if (retry && stream.attempts <= options.retries) {
            const double until = secondsNow() + backoff(stream.attempts);
            while (secondsNow() < until && !PelxaMeshSource::stopAsked())
                std::this_thread::sleep_for(std::chrono::milliseconds(kStopPoll));
            askStream(stream.startedAt);
            continue;
        }
        failure = reason;
        if (retry) failure += afterAttempts(stream.attempts).c_str();
        noteChange(reason);
    }
    got = length - stream.want;
    stream.want = 0;
    stream.dest = nullptr;
    if (failure.length() > 0) {
        stopStream();
        if (why) *why = failure;
        return -1;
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

bool HttpSource::randomAccess() const
{
    return impl_->ranges || impl_->complete || impl_->fitsWhole();
}

bool HttpSource::Impl::fitsWhole() const
{
    return !ranges && size >= 0 && (PelxaMesh::maxReadBytes <= 0 || size <= PelxaMesh::maxReadBytes);
}

bool HttpSource::holdWhole(ZnString* why)
{
    std::lock_guard<std::mutex> hold(impl_->wholeLock);
    if (impl_->complete) return true;
    if (!impl_->fitsWhole()) {
        if (!why) return false;
        if (impl_->size < 0)
            why->fail(PelxaMeshErrorKind::NoRanges,
                      "the server does not serve byte ranges (it answers with the whole file) and does not say the "
                      "file's size: only whole-file reads work");
        else
            why->fail(PelxaMeshErrorKind::NoRanges,
                      "the server does not serve byte ranges (it answers with the whole file), and the file's %lld "
                      "bytes are more than maxReadBytes (%lld) lets a read hold: only whole-file reads work",
                      (long long)impl_->size, (long long)PelxaMesh::maxReadBytes);
        return false;
    }
    std::string bytes;
    try {
        bytes.resize((size_t)impl_->size);
    } catch (const std::bad_alloc&) {
        if (why) why->fail(PelxaMeshErrorKind::Memory, "out of memory for the whole file (%lld bytes)", (long long)impl_->size);
        return false;
    }
    std::deque<Transfer> transfers(1);
    Transfer& t = transfers[0];
    t.whole = true;
    t.begin = 0;
    t.end = -1;
    t.wanted.push_back({0, impl_->size, &bytes[0]});
    const bool ok = impl_->run(transfers, false, why);
    count(t.attempts, ok ? impl_->size : 0);
    if (!ok) return false;
    {
        std::lock_guard<std::mutex> streaming(impl_->streamLock);
        impl_->stopStream();
    }
    impl_->wholeFile = std::move(bytes);
    impl_->complete = true;
    return true;
}

std::shared_ptr<PelxaMeshSource> HttpSource::open(const char* url, ZnString* why)
{
    initialiseCurl();
    std::unique_ptr<Impl> impl(new Impl);
    impl->url = url;
    impl->name = PelxaMeshSource::maskedUrl(url);
    impl->options = currentOptions();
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
    if (const char* auth = getenv("PELXAMESH_HTTP_AUTHORIZATION")) {
        // One header line: a line break in the value would start another.
        if (*auth && !strpbrk(auth, "\r\n"))
            impl->headers = curl_slist_append(nullptr, (std::string("Authorization: ") + auth).c_str());
    }

    // The first answer tells the size and the version of the file and
    // brings the header's first piece (a small file whole).
    std::string first((size_t)kFirstPiece, '\0');
    std::deque<Transfer> transfers(1);
    Transfer& t = transfers[0];
    t.begin = 0;
    t.end = kFirstPiece;
    t.probe = true;
    t.wanted.push_back({0, kFirstPiece, &first[0]});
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
        impl->nextPieceAt = kFirstPiece;
        impl->keep(0, std::move(first));
        std::shared_ptr<HttpSource> source(new HttpSource(impl.release()));
        source->count(1, kFirstPiece);
        return source;
    }
    const int64_t got = std::min<int64_t>(kFirstPiece, impl->size >= 0 ? impl->size : t.received);
    first.resize((size_t)got);
    impl->nextPieceAt = got;
    impl->pieceSize = kFirstPiece * 4;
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
    int64_t piece = length;
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        const int64_t after = offset - impl_->nextPieceAt;
        if (impl_->nextPieceAt >= 0 && after >= 0 && after <= kJoinGap && length < impl_->pieceSize) {
            piece = impl_->pieceSize;
            impl_->pieceSize = std::min(impl_->pieceSize * 4, kLargestPiece);
        } else if (impl_->nextPieceAt >= 0 && after == 0 && length >= kLargestPiece && length * 4 <= kCachedBytes) {
            // A reader going through the file in large pieces (a whole-file
            // read that reports its progress) gets four at a time.
            piece = length * 4;
        } else if (length < kFirstPiece) {
            piece = kFirstPiece;
        }
    }
    if (impl_->size >= 0 && piece > impl_->size - offset) piece = impl_->size - offset;
    if (piece == length) {
        Range r{offset, length, dest};
        if (!readRanges(&r, 1, why)) return -1;
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->nextPieceAt = offset + length;
        return length;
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
    std::sort(wanted.begin(), wanted.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    // Neighbours join into one stretch; the bytes between are dropped.
    std::deque<Transfer> spans;
    for (const Range& r : wanted) {
        if (!spans.empty()) {
            Transfer& last = spans.back();
            if (r.offset <= last.end + kJoinGap && std::max(last.end, r.offset + r.length) - last.begin <= kLargestRequest) {
                last.end = std::max(last.end, r.offset + r.length);
                last.wanted.push_back(r);
                continue;
            }
        }
        spans.emplace_back();
        Transfer& t = spans.back();
        t.begin = r.offset;
        t.end = r.offset + r.length;
        t.wanted.push_back(r);
    }
    int64_t bytes = 0;
    for (const Transfer& t : spans) bytes += t.end - t.begin;
    std::deque<Transfer> several;
    std::deque<Transfer>* transfers = &spans;
    if (spans.size() > 1 && impl_->severalRanges) {
        // Stretches far apart go several to a request: as many requests as
        // the bytes call for to keep the connections busy, more only where a
        // request would name too many ranges.
        const int64_t balanced =
            std::max(bytes / std::max(1, impl_->options.maxConnections), std::min(bytes, kBalancedRequest));
        // The bytes and the Range header's characters of the last request so far.
        int64_t carried = 0;
        size_t characters = 0;
        for (Transfer& span : spans) {
            const size_t text = std::to_string(span.begin).size() + std::to_string(span.end - 1).size() + 2;
            if (!several.empty() && several.back().parts.size() < kMostParts &&
                characters + text <= kLongestRangeHeader && carried < balanced) {
                Transfer& last = several.back();
                last.parts.push_back({span.begin, span.end});
                last.end = span.end;
                last.wanted.insert(last.wanted.end(), span.wanted.begin(), span.wanted.end());
            } else {
                several.emplace_back();
                Transfer& t = several.back();
                t.begin = span.begin;
                t.end = span.end;
                t.parts.push_back({span.begin, span.end});
                t.wanted = std::move(span.wanted);
                carried = characters = 0;
            }
            carried += span.end - span.begin;
            characters += text;
        }
        // A request of one range is asked for as such.
        for (Transfer& t : several)
            if (t.parts.size() == 1) t.parts.clear();
        transfers = &several;
    }
    const bool ok = impl_->run(*transfers, false, why);
    int64_t requests = 0;
    for (const Transfer& t : *transfers) requests += t.attempts;
    CountingSource::count(requests, ok ? bytes : 0);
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
        if (why) why->fail(PelxaMeshErrorKind::Usage, "%s: not an http:// or https:// URL", maskedUrl(url).c_str());
        return nullptr;
    }
    return pelxamesh::HttpSource::open(url, why);
}
