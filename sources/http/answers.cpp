// Answer checking: whether what a server sent is the range asked for, of
// the same file as before, and if not, why and whether asking again may help.
#include "sources/http/http_parts.h"

namespace pelxamesh {
namespace http {

// Whether an answer names the bytes of its body once: of two Content-Range
// headers, believing either one could shift every value by the difference.
bool oneContentRange(const Answer& a, ZnString& reason)
{
    if (a.contentRanges <= 1) return true;
    reason.fail(kIO, "the server's answer has %d Content-Range headers (%s, ..., %s): which bytes it holds is not known",
                a.contentRanges, a.contentRange.c_str(), a.otherContentRange.c_str());
    return false;
}

// Sets reason to why an answer's status is not one with the bytes, and
// whether asking again may help; false for 200 and 206.
bool statusProblem(long status, ZnString& reason, bool& retry)
{
    retry = false;
    if (status == 200 || status == 206) return false;
    if (status == 412) {
        pelxamesh::failChanged(&reason, "the server's copy is no longer the one read");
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

// The range an answer's Content-Range names, checked to lie in a file of
// total bytes (-1 for "*"); false with the reason when it does not.
bool answerRange(const std::string& text, int64_t& a, int64_t& b, int64_t& total, ZnString& reason)
{
    const ContentRangeForm form = parseContentRange(text, a, b, total);
    if (form == ContentRangeForm::NotBytes) {
        reason.fail(kIO, "the server's Content-Range (%s) is not one of bytes", text.c_str());
        return false;
    }
    if (form == ContentRangeForm::Empty || (total >= 0 && b >= total)) {
        reason.fail(kIO, "the server's Content-Range (%s) is not a range of the file", text.c_str());
        return false;
    }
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

}  // namespace http

using namespace http;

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
    pelxamesh::failChanged(&reason, what);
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
        if (!answerRange(t.answer.contentRange, a, b, total, reason)) return false;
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
        if (!answerRange(t.answer.contentRange, a, b, total, reason)) return false;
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

}  // namespace pelxamesh
