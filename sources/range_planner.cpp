#include "sources/range_planner.h"

#include <string.h>

#include <algorithm>
#include <chrono>

namespace pelxamesh {

int64_t RangeRequest::bytes() const
{
    if (parts.empty()) return end - begin;
    int64_t n = 0;
    for (const auto& p : parts) n += p.second - p.first;
    return n;
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t joinGap(const LinkCosts& link)
{
    if (link.local) return kLocalJoin;
    // A range apart costs a part, and its share of a round trip among the
    // most parts one request carries; without several ranges a request, a
    // round trip shared by the requests under way at once.
    const double apart = link.several ? (double)kPartBytes / link.throughput + link.latency / (double)kMostParts
                                      : link.latency / (double)std::max(1, link.connections);
    const double gap = apart * link.throughput;
    return gap >= (double)kJoinGap ? kJoinGap : std::max<int64_t>(0, (int64_t)gap);
}

int64_t worthOneRequest(const LinkCosts& link)
{
    if (link.local) return kFirstPiece;
    const double bytes = link.latency * link.throughput;
    return bytes >= (double)kLargestPiece ? kLargestPiece : std::max(kFirstPiece, (int64_t)bytes);
}

void LinkMeter::answered(double firstByte, double seconds, int64_t bytes)
{
    if (!(seconds > 0) || bytes <= 0) return;
    if (!(firstByte > 0) || firstByte > seconds) firstByte = seconds;
    std::lock_guard<std::mutex> hold(lock_);
    if (latency_ < 0 || firstByte < latency_) latency_ = firstByte;
    // The bytes of an answer of some size came in the time after its first
    // byte; a small answer, or one whose first byte is not known, tells
    // only a bound from below (its bytes over its whole time).
    const double flowing = seconds - firstByte;
    const double rate = bytes >= kFirstPiece / 2 && flowing > 0 ? (double)bytes / flowing : (double)bytes / seconds;
    if (rate > throughput_) throughput_ = rate;
}

LinkCosts LinkMeter::costs(bool several, int connections) const
{
    LinkCosts link;
    link.several = several;
    link.connections = std::max(1, connections);
    std::lock_guard<std::mutex> hold(lock_);
    // Bounded: a clock's odd answer must not make every gap or none worth joining.
    if (latency_ > 0) link.latency = std::min(std::max(latency_, 1e-5), 10.0);
    if (throughput_ > 0) link.throughput = std::min(std::max(throughput_, 1e4), 1e11);
    return link;
}

std::vector<RangeRequest> planRequests(std::vector<PelxaMeshSource::Range> wanted, const LinkCosts& link)
{
    using Range = PelxaMeshSource::Range;
    const bool several = link.several && !link.local;
    const int connections = link.connections;
    const int64_t gap = joinGap(link);
    std::sort(wanted.begin(), wanted.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    // Neighbours join into one stretch, the bytes between dropped, while the
    // gap costs less than asking apart and the stretch stays within the bound.
    std::vector<RangeRequest> spans;
    int64_t asked = 0, count = 0;  // of the last stretch: the bytes its ranges ask for, and how many
    for (const Range& r : wanted) {
        if (!spans.empty()) {
            RangeRequest& last = spans.back();
            const int64_t end = std::max(last.end, r.offset + r.length);
            const bool bounded = end - last.begin <= 2 * (asked + r.length) + kRangeSlack * (count + 1);
            const bool touches = r.offset <= last.end;
            if ((touches || (r.offset - last.end <= gap && bounded)) && end - last.begin <= kLargestRequest) {
                last.end = end;
                last.wanted.push_back(r);
                asked += r.length;
                ++count;
                continue;
            }
        }
        spans.emplace_back();
        RangeRequest& t = spans.back();
        t.begin = r.offset;
        t.end = r.offset + r.length;
        t.wanted.push_back(r);
        asked = r.length;
        count = 1;
    }
    if (spans.size() <= 1 || !several) return spans;
    int64_t bytes = 0;
    for (const RangeRequest& t : spans) bytes += t.end - t.begin;
    // Stretches far apart go several to a request: as many requests as the
    // bytes call for to keep the connections busy, more only where a request
    // would name too many ranges.
    const int64_t balanced = std::max(bytes / std::max(1, connections), std::min(bytes, kBalancedRequest));
    std::vector<RangeRequest> grouped;
    // The bytes and the Range header's characters of the last request so far.
    int64_t carried = 0;
    size_t characters = 0;
    for (RangeRequest& span : spans) {
        const size_t text = std::to_string(span.begin).size() + std::to_string(span.end - 1).size() + 2;
        if (!grouped.empty() && grouped.back().parts.size() < kMostParts && characters + text <= kLongestRangeHeader &&
            carried < balanced) {
            RangeRequest& last = grouped.back();
            last.parts.push_back({span.begin, span.end});
            last.end = span.end;
            last.wanted.insert(last.wanted.end(), span.wanted.begin(), span.wanted.end());
        } else {
            grouped.emplace_back();
            RangeRequest& t = grouped.back();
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
    for (RangeRequest& t : grouped)
        if (t.parts.size() == 1) t.parts.clear();
    return grouped;
}

int64_t RangeMemory::pieceFor(int64_t offset, int64_t length, int64_t size)
{
    int64_t piece = length;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const int64_t after = offset - nextPieceAt_;
        if (nextPieceAt_ >= 0 && after >= 0 && after <= kJoinGap && length < pieceSize_) {
            piece = pieceSize_;
            pieceSize_ = std::min(pieceSize_ * 4, kLargestPiece);
        } else if (nextPieceAt_ >= 0 && after == 0 && length >= kLargestPiece && length * 4 <= kCachedBytes) {
            // A reader going through the file in large pieces (a whole-file
            // read that reports its progress) gets four at a time.
            piece = length * 4;
        } else if (length < kFirstPiece) {
            piece = kFirstPiece;
        }
    }
    if (size >= 0 && piece > size - offset) piece = size - offset;
    return piece;
}

void RangeMemory::readTo(int64_t end)
{
    std::lock_guard<std::mutex> hold(lock_);
    nextPieceAt_ = end;
}

void RangeMemory::firstPiece(int64_t end, int64_t nextSize)
{
    std::lock_guard<std::mutex> hold(lock_);
    nextPieceAt_ = end;
    pieceSize_ = nextSize;
}

int64_t RangeMemory::cachedRead(int64_t offset, void* dest, int64_t length)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = cache_.upper_bound(offset);
    if (it == cache_.begin()) return -1;
    --it;
    const int64_t at = offset - it->first;
    const std::string& bytes = it->second;
    if (at >= (int64_t)bytes.size()) return -1;
    const int64_t n = std::min<int64_t>(length, (int64_t)bytes.size() - at);
    memcpy(dest, bytes.data() + at, (size_t)n);
    return n;
}

void RangeMemory::keep(int64_t offset, std::string&& bytes)
{
    if ((int64_t)bytes.size() > kCachedBytes) return;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = cache_.find(offset);
    if (it == cache_.end()) {
        cacheOrder_.push_back(offset);
    } else {
        cacheBytes_ -= (int64_t)it->second.size();
    }
    cacheBytes_ += (int64_t)bytes.size();
    cache_[offset] = std::move(bytes);
    while (cacheBytes_ > kCachedBytes && cacheOrder_.size() > 1) {
        auto oldest = cache_.find(cacheOrder_.front());
        cacheBytes_ -= (int64_t)oldest->second.size();
        cache_.erase(oldest);
        cacheOrder_.erase(cacheOrder_.begin());
    }
}

}  // namespace pelxamesh
