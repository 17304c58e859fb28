// The range policy of remote sources, without a server: which requests a set
// of reads becomes, how header pieces grow, and what the byte cache keeps.
// Every plan is checked to serve each read from the bytes it asks for.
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

// Checks that every read is served by exactly one request that asks for its
// bytes, that parts are in order and apart, and returns the plan.
std::vector<RangeRequest> checkedPlan(const std::vector<Range>& reads, bool several, int connections)
{
    std::vector<RangeRequest> plan = planRequests(reads, several, connections);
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

TEST(RangePlanner, NeighboursJoinAndFarRangesStayApart)
{
    // Out of order, one overlapping another, one just past the join gap.
    const std::vector<Range> reads = {{10 * MiB, 100, nullptr},
                                      {0, 1000, nullptr},
                                      {500, 1000, nullptr},
                                      {1000 + kJoinGap, 10, nullptr},
                                      {1010 + kJoinGap + kJoinGap + 1, 10, nullptr}};
    auto plan = checkedPlan(reads, false, 4);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].begin, 0);
    EXPECT_EQ(plan[0].end, 1010 + kJoinGap);  // the gap's bytes are asked for, not read twice
    EXPECT_EQ(plan[0].wanted.size(), 3u);
    EXPECT_EQ(plan[1].begin, 1010 + 2 * kJoinGap + 1);
    EXPECT_EQ(plan[2].begin, 10 * MiB);
    EXPECT_EQ(plan[0].bytes() + plan[1].bytes() + plan[2].bytes(), 1010 + kJoinGap + 10 + 100);
}

TEST(RangePlanner, JoinedStretchesStopAtTheLargestRequest)
{
    std::vector<Range> reads;
    for (int64_t at = 0; at < 3 * kLargestRequest; at += 16 * MiB) reads.push_back({at, 16 * MiB, nullptr});
    auto plan = checkedPlan(reads, false, 4);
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
        auto plan = checkedPlan(reads, true, c.connections);
        EXPECT_EQ(plan.size(), c.requests);
        int64_t bytes = 0;
        for (const RangeRequest& r : plan) bytes += r.bytes();
        EXPECT_EQ(bytes, c.count * c.length);  // nothing between far stretches
        // One range a request when the server takes no more.
        EXPECT_EQ(checkedPlan(reads, false, c.connections).size(), (size_t)c.count);
    }
}

TEST(RangePlanner, ManyRangesKeepTheRangeHeaderShort)
{
    std::vector<Range> reads;
    // Offsets of 19 digits: a Range header of 100 of them is at the limit.
    for (int i = 0; i < 150; ++i) reads.push_back({int64_t(1) << 60 | int64_t(i) * 2 * kJoinGap, 1, nullptr});
    const auto plan = checkedPlan(reads, true, 1);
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
