// Sources over a host's transport: the range planner decides what is asked
// for, the host's transport carries it out.
#include "sources/range_planner.h"

#include <pelxamesh/source.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using pelxamesh::RangeRequest;

struct PelxaMeshTransportSource::Plan {
    pelxamesh::RangeMemory memory;
    pelxamesh::LinkMeter meter;
};

PelxaMeshTransportSource::PelxaMeshTransportSource(int64_t size, bool remote, int connections)
    : size_(size), remote_(remote), connections_(connections < 1 ? 1 : connections), plan_(new Plan)
{
}

PelxaMeshTransportSource::~PelxaMeshTransportSource()
{
    delete plan_;
}

bool PelxaMeshTransportSource::fetchAll(const Range* requests, size_t count, ZnString* why)
{
    for (size_t i = 0; i < count; ++i) {
        const int64_t got = fetchAt(requests[i].offset, requests[i].dest, requests[i].length, why);
        if (got < 0) return false;
        if (got < requests[i].length) {
            if (why)
                why->fail(PelxaMeshErrorKind::Corrupt, "%s ends at byte %lld, inside the range of %lld bytes from %lld",
                          name(), (long long)(requests[i].offset + got), (long long)requests[i].length,
                          (long long)requests[i].offset);
            return false;
        }
    }
    return true;
}

int64_t PelxaMeshTransportSource::fetchTimed(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    const double asked = pelxamesh::steadySeconds();
    const int64_t got = fetchAt(offset, dest, length, why);
    count(1, got > 0 ? got : 0);
    if (got > 0) {
        const double took = pelxamesh::steadySeconds() - asked;
        plan_->meter.answered(took, took, got);
    }
    return got;
}

bool PelxaMeshTransportSource::fetchAllTimed(const Range* requests, size_t count, ZnString* why)
{
    if (count == 0) return true;
    const double asked = pelxamesh::steadySeconds();
    const bool ok = fetchAll(requests, count, why);
    int64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += requests[i].length;
    PelxaMeshSource::count((int64_t)count, ok ? bytes : 0);
    if (ok) {
        // Requests carried out at once: their answers came within the time
        // of the slowest, which bounds the round trip from above.
        const double took = pelxamesh::steadySeconds() - asked;
        plan_->meter.answered(took, took, bytes);
    }
    return ok;
}

void PelxaMeshTransportSource::keepFetched(int64_t offset, const void* bytes, int64_t length)
{
    if (length <= 0) return;
    plan_->memory.keep(offset, std::string(static_cast<const char*>(bytes), (size_t)length));
    plan_->memory.firstPiece(offset + length, pelxamesh::kFirstPiece * 4);
}

int64_t PelxaMeshTransportSource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (length <= 0) return 0;
    if (offset < 0) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "offset %lld is before the start", (long long)offset);
        return -1;
    }
    if (size_ >= 0 && offset >= size_) return 0;
    if (size_ >= 0 && length > size_ - offset) length = size_ - offset;
    if (!remote_) return fetchTimed(offset, dest, length, why);
    const int64_t cached = plan_->memory.cachedRead(offset, dest, length);
    if (cached == length) return cached;
    if (cached > 0) {
        const int64_t more = readAt(offset + cached, static_cast<char*>(dest) + cached, length - cached, why);
        return more < 0 ? -1 : cached + more;
    }
    // A read that continues the last piece asks for a larger one: a header
    // read a few bytes at a time comes in a few requests.
    const int64_t piece = plan_->memory.pieceFor(offset, length, size_);
    if (piece <= length) {
        const int64_t got = fetchTimed(offset, dest, length, why);
        if (got > 0) plan_->memory.readTo(offset + got);
        return got;
    }
    std::string bytes((size_t)piece, '\0');
    const int64_t got = fetchTimed(offset, &bytes[0], piece, why);
    if (got < 0) return -1;
    bytes.resize((size_t)got);
    const int64_t n = std::min(got, length);
    memcpy(dest, bytes.data(), (size_t)n);
    plan_->memory.readTo(offset + got);
    plan_->memory.keep(offset, std::move(bytes));
    return n;
}

bool PelxaMeshTransportSource::readRanges(const Range* ranges, size_t count, ZnString* why)
{
    std::vector<Range> wanted;
    wanted.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Range& r = ranges[i];
        if (r.length <= 0) continue;
        if (r.offset < 0 || (size_ >= 0 && r.length > size_ - r.offset)) {
            if (why)
                why->fail(PelxaMeshErrorKind::Corrupt, "%s ends at byte %lld, inside the range of %lld bytes from %lld",
                          name(), (long long)size_, (long long)r.length, (long long)r.offset);
            return false;
        }
        // What the kept bytes hold whole costs no request.
        if (remote_ && plan_->memory.cachedRead(r.offset, r.dest, r.length) == r.length) continue;
        wanted.push_back(r);
    }
    if (wanted.empty()) return true;
    pelxamesh::LinkCosts link = plan_->meter.costs(false, connections_);
    link.local = !remote_;
    std::vector<RangeRequest> plan = pelxamesh::planRequests(std::move(wanted), link);
    // A request that serves one range exactly goes straight to its
    // destination; a joined stretch comes into a buffer and is cut apart.
    std::vector<Range> requests;
    std::vector<std::string> joined(plan.size());
    requests.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        const RangeRequest& q = plan[i];
        const Range& first = q.wanted.front();
        if (q.wanted.size() == 1 && first.offset == q.begin && first.length == q.end - q.begin) {
            requests.push_back(first);
        } else {
            joined[i].resize((size_t)(q.end - q.begin));
            requests.push_back({q.begin, q.end - q.begin, &joined[i][0]});
        }
    }
    if (!fetchAllTimed(requests.data(), requests.size(), why)) return false;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (joined[i].empty()) continue;
        for (const Range& r : plan[i].wanted)
            memcpy(r.dest, joined[i].data() + (r.offset - plan[i].begin), (size_t)r.length);
    }
    // A remote read small enough is kept: a read ahead (the viewer's next
    // slice) or the same part read again then costs no request.
    int64_t fetched = 0;
    for (const Range& q : requests) fetched += q.length;
    if (remote_ && fetched <= pelxamesh::kCachedBytes / 2) {
        for (size_t i = 0; i < plan.size(); ++i) {
            if (joined[i].empty()) joined[i].assign(static_cast<const char*>(requests[i].dest), (size_t)requests[i].length);
            plan_->memory.keep(requests[i].offset, std::move(joined[i]));
        }
    }
    return true;
}

void PelxaMeshTransportSource::prefetch(const Range* ranges, size_t count)
{
    if (!remote_ || count == 0) return;
    std::vector<std::string> pieces(count);
    std::vector<Range> asked;
    for (size_t i = 0; i < count; ++i) {
        int64_t length = ranges[i].length;
        if (ranges[i].offset < 0) continue;
        if (size_ >= 0) {
            if (ranges[i].offset >= size_) continue;
            length = std::min(length, size_ - ranges[i].offset);
        }
        if (length <= 0 || length > pelxamesh::kCachedBytes) continue;
        pieces[i].resize((size_t)length);
        asked.push_back({ranges[i].offset, length, &pieces[i][0]});
    }
    // A hint only: what cannot be fetched now is asked for again when read.
    // One range is one request, as a read of it would be (a store's call
    // for many ranges at once is kept for reads of many).
    if (asked.size() == 1) {
        if (plan_->memory.cachedRead(asked[0].offset, asked[0].dest, asked[0].length) == asked[0].length) return;
        if (fetchTimed(asked[0].offset, asked[0].dest, asked[0].length, nullptr) != asked[0].length) return;
    } else if (!readRanges(asked.data(), asked.size(), nullptr)) {
        return;
    }
    for (size_t i = 0; i < count; ++i)
        if (!pieces[i].empty()) plan_->memory.keep(ranges[i].offset, std::move(pieces[i]));
}
