// How reads of a remote file become requests, whatever transport carries
// them: remote time is round trips, not bytes. Neighbouring ranges join into
// one stretch (the bytes between dropped), stretches far apart go several to
// a request, a reader stepping through the header asks for growing pieces,
// and the pieces fetched beyond a read are kept for the reads that follow.
// Knows nothing of HTTP: a transport turns each request into its own call
// (one range, or several in one multi-range request) and fills the wanted
// ranges from the answer.
#ifndef PELXAMESH_SOURCES_RANGE_PLANNER_H
#define PELXAMESH_SOURCES_RANGE_PLANNER_H

#include <pelxamesh/source.h>

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelxamesh {

// The first piece asked for, and how the pieces of a header read grow while
// the reader keeps asking for the bytes after the last one.
const int64_t kFirstPiece = int64_t(64) << 10;
const int64_t kLargestPiece = int64_t(4) << 20;
// A read this close after the last piece continues it (a reader stepping over
// small blocks to the next marker); no gap between ranges is joined beyond it,
// however slow the link.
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

// The bytes fetched for ranges stay within twice their bytes plus this many a
// range: a gap is joined only while that holds, so a plane of short runs far
// apart never becomes the whole array.
const int64_t kRangeSlack = int64_t(4) << 10;
// What a part of a multi-range answer costs beyond its bytes: its boundary
// and header lines, and the Range header's characters.
const int64_t kPartBytes = 100;
// A local file's reads cost a system call, not a round trip: joining pays
// only within a page.
const int64_t kLocalJoin = int64_t(4) << 10;

// What a request costs on a link, as the planner weighs it: a gap joined
// costs its bytes at the throughput, a range apart costs a part of a
// multi-range request where the transport takes several, else a request of
// its own (a round trip, shared by the requests carried at once).
struct LinkCosts {
    double latency = 0.005;     // seconds from asking to the first byte
    double throughput = 100e6;  // bytes a second once they flow
    bool several = true;        // one request may ask for several ranges
    int connections = 8;        // requests carried at once
    bool local = false;         // a local file (no round trip at all)
};

// The largest gap between two ranges worth fetching rather than asking for
// the ranges apart, on link (kLocalJoin for a local file, never above kJoinGap).
int64_t joinGap(const LinkCosts& link);

// The bytes a request may bring beyond what is asked for (a file's first
// piece, read before its layout is known) and still cost less than a second
// request for them would: a round trip's worth at the throughput, between
// kFirstPiece and kLargestPiece.
int64_t worthOneRequest(const LinkCosts& link);

// Latency and throughput measured on a source's answers: the earliest first
// byte bounds the round trip, the fastest flow of a large answer after its
// first byte gives the throughput. Until an answer
// came, the defaults of LinkCosts stand. Safe on any number of threads.
class LinkMeter {
public:
    // An answer of bytes came whole seconds after it was asked for, its
    // first byte firstByte seconds after (seconds when not known).
    void answered(double firstByte, double seconds, int64_t bytes);
    // The costs measured, for a transport that takes several ranges a request
    // or not and carries connections requests at once.
    LinkCosts costs(bool several, int connections) const;

private:
    mutable std::mutex lock_;
    double latency_ = -1, throughput_ = -1;
};

// Seconds on a steady clock, for timing answers.
double steadySeconds();

// One request of a plan.
struct RangeRequest {
    int64_t begin = 0, end = 0;  // the bytes it spans, end exclusive
    // The stretches asked for when it asks for several ranges (in order,
    // apart, within begin..end); empty for one range.
    std::vector<std::pair<int64_t, int64_t>> parts;
    // The reads it serves, by offset (they may overlap).
    std::vector<PelxaMeshSource::Range> wanted;
    // The bytes it asks for.
    int64_t bytes() const;
};

// Requests that serve the ranges wanted (none empty; any order) on link:
// ranges closer than its joinGap joined into one stretch while the bytes
// stay within the bound of kRangeSlack, then one stretch a request when the
// link takes one range a request, else stretches grouped into multi-range
// requests, as many as the bytes call for to keep connections busy.
std::vector<RangeRequest> planRequests(std::vector<PelxaMeshSource::Range> wanted, const LinkCosts& link);

// What a source remembers between reads: where a growing header read would
// continue, and the bytes kept for later reads. Safe on any number of threads.
class RangeMemory {
public:
    // The piece to ask for a read of length bytes at offset of a file of size
    // bytes (-1: not known): larger than the read when it continues the last
    // piece (each such piece larger than the one before) or is small.
    int64_t pieceFor(int64_t offset, int64_t length, int64_t size);
    // A piece was read up to end (exclusive): a read from there continues it.
    void readTo(int64_t end);
    // The first piece came, up to end; the next continuing one has nextSize bytes.
    void firstPiece(int64_t end, int64_t nextSize);

    // Copies what the kept bytes hold of length bytes at offset to dest, from
    // offset on: their count, or -1 when they hold nothing at offset.
    int64_t cachedRead(int64_t offset, void* dest, int64_t length);
    // Keeps bytes read at offset (the oldest go past kCachedBytes in all).
    void keep(int64_t offset, std::string&& bytes);

private:
    std::mutex lock_;
    int64_t nextPieceAt_ = -1;
    int64_t pieceSize_ = kFirstPiece;
    // offset -> bytes, in the order they came (oldest first out).
    std::map<int64_t, std::string> cache_;
    std::vector<int64_t> cacheOrder_;
    int64_t cacheBytes_ = 0;
};

}  // namespace pelxamesh

#endif
