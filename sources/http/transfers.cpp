// Requests in flight: connections kept for reuse, a request prepared with
// its precondition, the bodies received into the wanted ranges, and the run
// that drives transfers at once and asks again after a passing fault.
#include "sources/http/http_parts.h"

namespace pelxamesh {
namespace http {

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
            if (!answerRange(t->answer.contentRange, a, b, total, unused) || a < t->begin || b >= t->end) {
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

}  // namespace http

using namespace http;

HttpSource::Impl::~Impl()
{
    stopStream();
    for (CURL* e : idleEasies) curl_easy_cleanup(e);
    for (CURLM* m : idleMultis) curl_multi_cleanup(m);
    curl_slist_free_all(headers);
}

namespace {

// The handle last put back in idle, taken out under lock; null when none is.
template <typename Handle>
Handle* takeIdle(std::mutex& lock, std::vector<Handle*>& idle)
{
    std::lock_guard<std::mutex> hold(lock);
    if (idle.empty()) return nullptr;
    Handle* h = idle.back();
    idle.pop_back();
    return h;
}

}  // namespace

CURL* HttpSource::Impl::takeEasy()
{
    if (CURL* e = takeIdle(lock, idleEasies)) return e;
    return curl_easy_init();
}

void HttpSource::Impl::giveBack(CURL* easy)
{
    std::lock_guard<std::mutex> hold(lock);
    idleEasies.push_back(easy);
}

CURLM* HttpSource::Impl::takeMulti()
{
    if (CURLM* m = takeIdle(lock, idleMultis)) return m;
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
        t->askedAt = secondsNow();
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
            if (check(*t, code, first, reason, retry)) {
                curl_off_t firstByte = 0;
                curl_easy_getinfo(t->easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
                meter.answered((double)firstByte / 1e6, secondsNow() - t->askedAt, t->received);
                continue;
            }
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
    return memory.cachedRead(offset, dest, length);
}

void HttpSource::Impl::keep(int64_t offset, std::string&& bytes)
{
    memory.keep(offset, std::move(bytes));
}

}  // namespace pelxamesh
