// What the parts of the HTTP source share: the state of one source, the
// requests in flight, and the helpers that check what servers answer.
// Private to sources/http/.
#ifndef PELXAMESH_SOURCES_HTTP_PARTS_H
#define PELXAMESH_SOURCES_HTTP_PARTS_H

#include "sources/byte_ranges.h"
#include "sources/file_source.h"
#include "sources/http/http_source.h"
#include "sources/range_planner.h"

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
namespace http {

// The options of URLs opened without their own (PelxaMeshSource::setHttpOptions).
PelxaMeshSource::HttpOptions currentOptions();
// Sets libcurl up, once a process.
void initialiseCurl();

// A whole-file read streams the file in stretches of this many bytes, one
// request each: a fault asks for its stretch again whole, never for the rest
// of a stretch after the bytes another answer brought.
const int64_t kStreamRange = int64_t(256) << 20;

// A read that the host's stop check ended (see PelxaMeshSource::setStopCheck).
const char* const kStopped = "the read was cancelled";
// The longest wait between two looks at the stop check, in milliseconds.
const int kStopPoll = 100;
const PelxaMeshErrorKind kIO = PelxaMeshErrorKind::IO;

inline double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pause before attempt number attempts + 1 of a request: 0.1 s, 0.2 s, 0.4 s, ...
inline double backoff(int attempts)
{
    return 0.1 * (double)(1 << std::min(std::max(attempts - 1, 0), 6));
}

inline std::string lowercase(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

inline std::string trimmed(const char* begin, const char* end)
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
bool oneContentRange(const Answer& a, ZnString& reason);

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
    double askedAt = 0;   // when its last attempt started, to time the answer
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

// libcurl's callbacks: the header lines, the progress check, and the bodies
// of one range, of several ranges and of the whole-file stream.
size_t onHeader(char* data, size_t size, size_t n, void* user);
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

// Sets reason to why an answer's status is not one with the bytes, and
// whether asking again may help; false for 200 and 206.
bool statusProblem(long status, ZnString& reason, bool& retry);

// The range an answer's Content-Range names, checked to lie in a file of
// total bytes (-1 for "*"); false with the reason when it does not.
bool answerRange(const std::string& text, int64_t& a, int64_t& b, int64_t& total, ZnString& reason);

std::string afterAttempts(int attempts);

// Why the server was given up on while it was sending, if it was.
bool givenUp(const Transfer& t, ZnString& reason, bool& retry);

// The reason a transfer ended with code: curl's own words, made plain where
// they are not, and whether asking again may help.
void curlProblem(CURLcode code, const Transfer& t, ZnString& reason, bool& retry);

// The login and password ~/.netrc gives for host (its own entry, else the
// default one); false when it gives none.
bool netrcLogin(const std::string& host, std::string& login, std::string& password);

// Copies bytes of the file at offset into every wanted piece they meet
// (pieces may overlap).
void deliver(Transfer* t, int64_t offset, const char* data, size_t n);

// The body of an answer to several ranges: the parts of a multipart answer,
// or one range where the server chose to send one.
size_t onPartsBody(Transfer* t, char* data, size_t bytes);

size_t onBody(char* data, size_t size, size_t n, void* user);
size_t onStreamBody(char* data, size_t size, size_t n, void* user);

}  // namespace http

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

    // The growing header pieces and the bytes kept for the reads that follow.
    RangeMemory memory;
    // The link's round trip and throughput, from the answers so far.
    LinkMeter meter;

    std::mutex lock;      // guards what follows
    ZnString changed;  // why the file is known to have changed, once it is
    std::vector<CURLM*> idleMultis;
    std::vector<CURL*> idleEasies;
    int64_t streamFrom = -1;  // set by readingOnFrom

    // A server that serves no ranges: the file fetched whole once a read
    // cannot follow the stream, when the read limits allow holding it.
    // One body streamed for reads in order: a whole-file read, or every read
    // from a server that serves no ranges. Its own lock, held while it reads.
    std::mutex streamLock;
    struct Stream {
        Impl* impl = nullptr;
        CURLM* multi = nullptr;
        http::Transfer transfer;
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
    void prepare(http::Transfer& t, bool precondition);
    bool run(std::deque<http::Transfer>& transfers, bool first, ZnString* why);
    bool check(http::Transfer& t, CURLcode code, bool first, ZnString& reason, bool& retry);
    bool checkParts(http::Transfer& t, long status, ZnString& reason, bool& retry);
    bool sameVersion(const http::Answer& a, int64_t total, ZnString& reason);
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

}  // namespace pelxamesh

#endif
