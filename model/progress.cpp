#include "model/progress.h"


namespace {

PelxaMesh::ProgressHandler theHandler = nullptr;
void* theUser = nullptr;

}  // namespace

void PelxaMesh::setProgressHandler(ProgressHandler handler, void* userData)
{
    theHandler = handler;
    theUser = userData;
}

namespace pelxamesh {
namespace progress {

Meter& meter()
{
    static thread_local Meter m{nullptr, nullptr, 0, 0, -1, 0, false, false};
    return m;
}

Operation::Operation(int64_t expected) : saved_(meter())
{
    Meter& m = meter();
    // The handler is read once, so a host that changes it mid-operation does
    // not see half an operation.
    m.handler = saved_.active ? nullptr : theHandler;
    m.user = theUser;
    m.done = 0;
    m.blockStart = 0;
    m.expected = expected;
    m.next = kInterval;
    m.active = true;
    m.cancelled = false;
}

Operation::~Operation()
{
    meter() = saved_;
}

void expect(int64_t expected)
{
    meter().expected = expected;
}

// The handler's answer. One that throws is taken as asking to stop: its
// exception would otherwise cross code that cleans up on a false answer,
// not on an unwinding stack (the parser's stack, arrays packed on the pool),
// and leak or end the process.
static bool goesOn(const Meter& m)
{
    try {
        return m.handler(m.done, m.expected, m.user);
    } catch (...) {
        return false;
    }
}

bool report(Meter& m)
{
    if (m.cancelled) return false;
    m.next = m.done + kInterval;
    // Reaching the total is reported once, by finish(), when the operation
    // has succeeded.
    if (m.expected >= 0 && m.done >= m.expected) return true;
    if (!goesOn(m)) m.cancelled = true;
    return !m.cancelled;
}

bool finish()
{
    Meter& m = meter();
    if (!m.handler) return true;
    if (m.expected < 0 || m.done > m.expected) m.expected = m.done;
    m.done = m.expected;
    bool go = !m.cancelled && goesOn(m);
    m.handler = nullptr;  // nothing more after the last report
    return go;
}

bool blockDone(int64_t bytes)
{
    Meter& m = meter();
    if (!m.handler) return true;
    m.blockStart += bytes > 0 ? bytes : 0;
    m.done = m.blockStart;
    return m.done < m.next || report(m);
}

int64_t bytesToWrite(const PelxaMesh& mesh)
{
    int64_t total = 0;
    for (const PelxaMesh::Data* d : mesh.dataList) {
        if (!d || !d->location() || d->location()->nNodes() < 1) continue;
        int64_t bytes = d->byteCount();
        if (bytes > 0 && total <= INT64_MAX - bytes) total += bytes;
    }
    return total;
}

}  // namespace progress
}  // namespace pelxamesh
