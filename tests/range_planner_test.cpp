// The range policy of remote sources, without a server: which requests a set
// of reads becomes on links of every kind, how header pieces grow, and what
// the byte cache keeps. Every plan is checked to serve each read from the
// bytes it asks for, and to ask for no more than the bound allows.
#include "sources/range_planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pelxamesh;
using Range = PelxaMeshSource::Range;

namespace {

const int64_t KiB = 1024, MiB = 1024 * KiB;

// Whether the bytes request asks for cover [offset, offset + length).
bool asks(const RangeRequest& request, int64_t offset, int64_t length)
{
    if (request.parts.empty()) return offset >= request.begin && offset + length <= request.end;
    for (const auto& p : request.parts)
        if (offset >= p.first && offset + length <= p.second) return true;
    return false;
}

LinkCosts linkOf(double latency, double throughput, bool several, int connections, bool local = false)
{
    LinkCosts link;
    link.latency = latency;
    link.throughput = throughput;
    link.several = several;
    link.connections = connections;
    link.local = local;
    return link;
}

LinkCosts linkOf(bool several, int connections)
{
    return linkOf(LinkCosts().latency, LinkCosts().throughput, several, connections);
}

// Checks that every read is served by exactly one request that asks for its
// bytes, that parts are in order and apart, that the bytes asked for stay
// within twice the reads' plus kRangeSlack a read (reads apart), and returns
// the plan.
std::vector<RangeRequest> checkedPlan(const std::vector<Range>& reads, const LinkCosts& link)
{
    std::vector<RangeRequest> plan = planRequests(reads, link);
    int64_t asked = 0, fetched = 0;
    for (const Range& r : reads) asked += r.length;
    for (const RangeRequest& r : plan) fetched += r.bytes();
    EXPECT_LE(fetched, 2 * asked + kRangeSlack * (int64_t)reads.size());
    size_t served = 0;
    for (const RangeRequest& r : plan) {
        EXPECT_LT(r.begin, r.end);
        EXPECT_NE(r.parts.size(), 1u) << "a request of one range names no parts";
        EXPECT_LE(r.parts.size(), kMostParts);
        for (size_t i = 0; i < r.parts.size(); ++i) {
            EXPECT_LT(r.parts[i].first, r.parts[i].second);
            if (i) {
                EXPECT_GT(r.parts[i].first, r.parts[i - 1].second) << "parts in order and apart";
            }
        }
        if (!r.parts.empty()) {
            EXPECT_EQ(r.parts.front().first, r.begin);
            EXPECT_EQ(r.parts.back().second, r.end);
        }
        for (const Range& w : r.wanted) EXPECT_TRUE(asks(r, w.offset, w.length)) << w.offset << "+" << w.length;
        served += r.wanted.size();
    }
    EXPECT_EQ(served, reads.size());
    return plan;
}

TEST(RangePlanner, OverlappingAndTouchingRangesJoinOnAnyLink)
{
    // Out of order, one overlapping another, one touching, one far.
    const std::vector<Range> reads = {
        {10 * MiB, 100, nullptr}, {0, 1000, nullptr}, {500, 1000, nullptr}, {1500, 10, nullptr}};
    for (const LinkCosts& link : {linkOf(1e-6, 1e12, false, 1, true), linkOf(true, 4), linkOf(false, 4)}) {
        auto plan = checkedPlan(reads, link);
        ASSERT_EQ(plan.size(), link.several && !link.local ? 1u : 2u);
        const RangeRequest& first = plan[0];
        EXPECT_EQ(first.begin, 0);
        if (first.parts.empty()) {
            EXPECT_EQ(first.end, 1510);
            EXPECT_EQ(first.wanted.size(), 3u);
        } else {
            ASSERT_EQ(first.parts.size(), 2u);
            EXPECT_EQ(first.parts[0], std::make_pair(int64_t(0), int64_t(1510)));  // asked for once
        }
    }
}

// Ranges of length bytes, gap bytes apart, on links of every kind: joined
// where the gap costs less than asking apart and the bound allows, else
// apart, many to a request where the link takes several ranges a request.
TEST(RangePlanner, GapsAreJoinedByWhatTheLinkCosts)
{
    struct Case {
        const char* link;
        LinkCosts costs;
        int64_t length, gap;
        int count;
        size_t requests;  // expected
        bool joined;      // all in one stretch
    };
    const LinkCosts local = linkOf(2e-6, 4e9, false, 1, true);
    const LinkCosts loopback = linkOf(2e-4, 1e9, true, 8);       // gaps of about 2 KiB
    const LinkCosts proxy = linkOf(0.02, 100e6, true, 8);        // about 20 KiB
    const LinkCosts store = linkOf(0.02, 100e6, false, 8);       // one range a request: 250 KiB
    const LinkCosts slow = linkOf(0.2, 1e6, false, 1);           // 200 KiB
    const Case cases[] = {
        {"local, within a page", local, 1 * KiB, 2 * KiB, 4, 1, true},
        {"local, past a page", local, 1 * KiB, 8 * KiB, 4, 4, false},
        {"loopback, small gaps", loopback, 1 * KiB, 1 * KiB, 4, 1, true},
        {"loopback, gaps of 16 KiB", loopback, 16 * KiB, 16 * KiB, 4, 1, false},
        {"proxy, gaps of 16 KiB", proxy, 16 * KiB, 16 * KiB, 4, 1, true},
        {"proxy, a plane of short runs far apart", proxy, 1 * KiB, 255 * KiB, 256, 3, false},
        {"proxy, single values 3 KiB apart", proxy, 4, 3 * KiB, 100, 1, true},
        {"proxy, single values 10 KiB apart: the bound", proxy, 4, 10 * KiB, 100, 1, false},
        {"store, large gaps between large ranges", store, 200 * KiB, 200 * KiB, 4, 1, true},
        {"store, a plane of short runs far apart", store, 1 * KiB, 255 * KiB, 256, 256, false},
        {"slow link", slow, 100 * KiB, 100 * KiB, 4, 1, true},
        {"slow link, past the largest gap", slow, 300 * KiB, kJoinGap + 1, 4, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::vector<Range> reads;
        for (int i = 0; i < c.count; ++i) reads.push_back({i * (c.length + c.gap), c.length, nullptr});
        const auto plan = checkedPlan(reads, c.costs);
        EXPECT_EQ(plan.size(), c.requests);
        size_t stretches = 0;
        for (const RangeRequest& r : plan) stretches += r.parts.empty() ? 1 : r.parts.size();
        EXPECT_EQ(stretches == 1, c.joined) << stretches << " stretches";
    }
}

TEST(RangePlanner, JoinGapGrowsWithTheRoundTripAndStaysBounded)
{
    EXPECT_EQ(joinGap(linkOf(1e-6, 1e12, true, 8, true)), kLocalJoin);
    int64_t last = -1;
    for (double latency : {1e-4, 1e-3, 1e-2, 1e-1}) {
        const int64_t several = joinGap(linkOf(latency, 100e6, true, 8));
        const int64_t apart = joinGap(linkOf(latency, 100e6, false, 8));
        EXPECT_GT(several, last);
        EXPECT_GE(apart, several) << "a request of its own costs more than a part";
        EXPECT_LE(apart, kJoinGap);
        last = several;
    }
    EXPECT_EQ(joinGap(linkOf(10, 1e9, false, 1)), kJoinGap);
}

// A first piece read before a file's layout is known is worth a round trip's
// bytes: never less than the usual first piece, never more than the largest.
TEST(RangePlanner, FirstPieceWorthOneRequest)
{
    const struct {
        double latency, throughput;
        bool local;
        int64_t piece;
    } cases[] = {
        {1e-6, 1e12, true, kFirstPiece},       // a local file: no round trip to save
        {1e-4, 100e6, false, kFirstPiece},     // 10 KB a round trip: the usual piece
        {0.01, 20e6, false, 200000},           // 200 KB a round trip
        {0.02, 1e9, false, kLargestPiece},     // 20 MB a round trip: bounded
        {10, 1e11, false, kLargestPiece},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.latency) + " s, " + std::to_string(c.throughput) + " B/s");
        EXPECT_EQ(worthOneRequest(linkOf(c.latency, c.throughput, true, 8, c.local)), c.piece);
    }
}

TEST(LinkMeter, RoundTripAndThroughputComeFromTheAnswers)
{
    LinkMeter meter;
    const LinkCosts none = meter.costs(true, 4);
    EXPECT_EQ(none.latency, LinkCosts().latency);
    EXPECT_EQ(none.throughput, LinkCosts().throughput);
    EXPECT_TRUE(none.several);
    EXPECT_EQ(none.connections, 4);
    meter.answered(0, 0, 100);        // no time: ignored
    meter.answered(0.5, 0.4, 0);      // no bytes: ignored
    meter.answered(0.010, 0.011, 64 * KiB);
    meter.answered(0.030, 0.050, 4 * MiB);  // later first byte, much faster
    meter.answered(0.5, 1.0, 1 * MiB);      // a slow answer changes neither
    meter.answered(0.2, 0.200001, 1000);    // a small one tells no throughput beyond its whole time
    const LinkCosts link = meter.costs(false, 0);
    EXPECT_DOUBLE_EQ(link.latency, 0.010);
    EXPECT_DOUBLE_EQ(link.throughput, 4.0 * MiB / 0.020);  // after its first byte
    EXPECT_FALSE(link.several);
    EXPECT_EQ(link.connections, 1);
    // A first byte not known, or after the last, counts as the whole answer's time.
    LinkMeter other;
    other.answered(2.0, 1.0, 1000);
    EXPECT_DOUBLE_EQ(other.costs(true, 1).latency, 1.0);
}

TEST(RangePlanner, JoinedStretchesStopAtTheLargestRequest)
{
    std::vector<Range> reads;
    for (int64_t at = 0; at < 3 * kLargestRequest; at += 16 * MiB) reads.push_back({at, 16 * MiB, nullptr});
    auto plan = checkedPlan(reads, linkOf(false, 4));
    ASSERT_EQ(plan.size(), 3u);
    for (const RangeRequest& r : plan) EXPECT_LE(r.end - r.begin, kLargestRequest);
}

TEST(RangePlanner, FarStretchesGoSeveralToARequestWithinTheServersLimits)
{
    struct Case {
        int count;          // far stretches
        int64_t length;     // bytes each
        int connections;
        size_t requests;    // expected
    };
    const Case cases[] = {
        {2, 100, 4, 1},              // small: one request of two parts
        {250, 100, 4, 3},            // more parts than a request may name
        {8, 4 * MiB, 4, 4},          // large: spread over the connections
        {1, 100, 4, 1},              // one stretch: one range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.length);
        std::vector<Range> reads;
        for (int i = 0; i < c.count; ++i) reads.push_back({i * 2 * (kJoinGap + c.length), c.length, nullptr});
        auto plan = checkedPlan(reads, linkOf(true, c.connections));
        EXPECT_EQ(plan.size(), c.requests);
        int64_t bytes = 0;
        for (const RangeRequest& r : plan) bytes += r.bytes();
        EXPECT_EQ(bytes, c.count * c.length);  // nothing between far stretches
        // One range a request when the server takes no more.
        EXPECT_EQ(checkedPlan(reads, linkOf(false, c.connections)).size(), (size_t)c.count);
    }
}

TEST(RangePlanner, ManyRangesKeepTheRangeHeaderShort)
{
    std::vector<Range> reads;
    // Offsets of 19 digits: a Range header of 100 of them is at the limit.
    for (int i = 0; i < 150; ++i) reads.push_back({int64_t(1) << 60 | int64_t(i) * 2 * kJoinGap, 1, nullptr});
    const auto plan = checkedPlan(reads, linkOf(true, 1));
    EXPECT_EQ(plan.size(), 2u);
    for (const RangeRequest& r : plan) {
        size_t text = 0;
        for (const auto& p : r.parts) text += std::to_string(p.first).size() + std::to_string(p.second - 1).size() + 2;
        EXPECT_LE(text, kLongestRangeHeader);
    }
}

TEST(RangeMemory, HeaderPiecesGrowWhileTheReaderGoesOn)
{
    RangeMemory memory;
    EXPECT_EQ(memory.pieceFor(0, 100, -1), kFirstPiece);  // a small read asks for a first piece
    memory.firstPiece(kFirstPiece, kFirstPiece * 4);
    // Each read that continues the last piece asks for a larger one, up to a limit.
    int64_t at = kFirstPiece, last = 0;
    for (int i = 0; i < 6; ++i) {
        const int64_t piece = memory.pieceFor(at, 100, -1);
        EXPECT_GE(piece, last);
        EXPECT_LE(piece, kLargestPiece);
        last = piece;
        at += piece;
        memory.readTo(at);
    }
    EXPECT_EQ(last, kLargestPiece);
    // A read far away asks for a first piece again, and never past the file's end.
    EXPECT_EQ(memory.pieceFor(at + 10 * MiB, 100, -1), kFirstPiece);
    EXPECT_EQ(memory.pieceFor(at + 10 * MiB, 100, at + 10 * MiB + 500), 500);
    // A reader going on in large pieces gets four at a time.
    memory.readTo(at);
    EXPECT_EQ(memory.pieceFor(at, kLargestPiece, -1), 4 * kLargestPiece);
}

TEST(RangeMemory, KeptBytesServeLaterReadsAndTheOldestGoFirst)
{
    RangeMemory memory;
    char out[4] = {};
    EXPECT_EQ(memory.cachedRead(0, out, 4), -1);
    memory.keep(100, "abcdef");
    EXPECT_EQ(memory.cachedRead(102, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "cdef");
    EXPECT_EQ(memory.cachedRead(104, out, 4), 2);  // what it holds from there on
    EXPECT_EQ(memory.cachedRead(106, out, 4), -1);
    EXPECT_EQ(memory.cachedRead(99, out, 4), -1);
    // Past the cache's bytes the oldest piece goes; a piece larger than the
    // cache is not kept at all.
    memory.keep(1 * MiB, std::string((size_t)(kCachedBytes - 4), 'x'));
    EXPECT_EQ(memory.cachedRead(100, out, 1), -1);
    EXPECT_EQ(memory.cachedRead(1 * MiB, out, 1), 1);
    memory.keep(0, std::string((size_t)kCachedBytes + 1, 'y'));
    EXPECT_EQ(memory.cachedRead(0, out, 1), -1);
}

}  // namespace
