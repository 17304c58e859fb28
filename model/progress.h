// Progress reports of reads, loads and writes to the host's handler.
//
// Each operation runs inside a progress::Operation on its own thread; the
// counting is per thread, so reads, loads and writes on several threads at
// once each report their own counts. An operation started inside another one
// (an array loaded while a document is written) stays silent: only the
// outermost operation reports, so a host sees one sequence of counts per call.
#ifndef PELXAMESH_MODEL_PROGRESS_H
#define PELXAMESH_MODEL_PROGRESS_H

#include <pelxamesh/mesh.h>

#include <stdint.h>

namespace pelxamesh {

// Raised inside a read when the handler asks to stop; the read entry points
// turn it into an error report naming the input, like any other failure.
class Cancelled : public ZnException {
public:
    Cancelled() noexcept : ZnException("Read cancelled by the progress handler") {}
};

namespace progress {

// Bytes between two reports; also the size of the pieces that a read is cut
// into while a handler listens (large enough to keep reads at full speed).
const int64_t kInterval = int64_t(4) << 20;

struct Meter {
    PelxaMesh::ProgressHandler handler;  // null: nobody listens (or a nested operation)
    void* user;
    int64_t done;
    int64_t blockStart;  // done count where the block being written began
    int64_t expected;  // -1 while unknown
    int64_t next;      // done count of the next report
    bool active;
    bool cancelled;
};

Meter& meter();

// The operation of the calling thread from construction to destruction.
class Operation {
public:
    explicit Operation(int64_t expected);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    Meter saved_;
};

// Sets the expected byte count once it is known (-1: unknown).
void expect(int64_t expected);
// Calls the handler; false when it asked to stop. Behind the inline checks below.
bool report(Meter& m);

// Counts n more bytes done; false when the handler asked to stop. Cheap
// when nobody listens or the next report is still far.
inline bool add(int64_t n)
{
    Meter& m = meter();
    if (!m.handler) return true;
    m.done += n;
    return m.done < m.next || report(m);
}

// The same for the reader, which stops by raising Cancelled.
inline void addOrStop(int64_t n)
{
    if (!add(n)) throw Cancelled();
}

// Reports done == expected at the end of a successful operation (when the
// total was unknown, the count reached becomes it); false when the handler
// asked to stop.
bool finish();
// The reader's form of finish().
inline void finishOrStop()
{
    if (!finish()) throw Cancelled();
}

// How much of left bytes to move in one go: all of it while nobody listens,
// a piece of kInterval otherwise, so the handler is called in between.
inline int64_t piece(int64_t left)
{
    return meter().handler && left > kInterval ? kInterval : left;
}

// Settles the count at the end of a written block of bytes bytes, whatever
// was counted inside it; false when the handler asked to stop.
bool blockDone(int64_t bytes);

// Bytes of array values that a write of mesh hands out: those of every
// array that gets a block.
int64_t bytesToWrite(const PelxaMesh& mesh);

// Calls write(first, n) for ranges of rows rows of rowBytes bytes each: all
// at once while nobody listens, else in pieces of about kInterval bytes with
// the count between them. False when write fails or the handler asked to stop.
template <typename Write>
bool inPieces(int64_t rows, int64_t rowBytes, Write write)
{
    if (!meter().handler || rowBytes <= 0 || rows * rowBytes <= kInterval) return write(int64_t(0), rows);
    int64_t step = kInterval / rowBytes > 0 ? kInterval / rowBytes : 1;
    for (int64_t first = 0; first < rows; first += step) {
        int64_t n = rows - first < step ? rows - first : step;
        if (!write(first, n) || !add(n * rowBytes)) return false;
    }
    return true;
}


}  // namespace progress
}  // namespace pelxamesh

#endif
