// The whole-file stream: one body read in order, for a whole-file read and
// for every read from a server that serves no ranges, and the file held
// whole when such a server's reads go back.
#include "sources/http/http_parts.h"

namespace pelxamesh {
namespace http {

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

}  // namespace http

using namespace http;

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
        if (!answerRange(t.answer.contentRange, a, b, total, reason)) return false;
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

}  // namespace pelxamesh
