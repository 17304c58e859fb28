// What kind of failure a message reports. Every failure the library gives
// in a ZnString carries one beside its text, so that callers decide on the
// kind, never on the words: the C API takes a status code from it, Python an
// exception class, the tool an exit code.
#ifndef PELXAMESH_ERRORS_H
#define PELXAMESH_ERRORS_H

enum class PelxaMeshErrorKind : int {
    None = 0,       // no failure (or one whose kind nobody set)
    IO = 1,         // reading or writing failed: the disk, the network, a server's fault
    NotFound = 2,   // no such file, on the disk or on the server
    Changed = 3,    // the file changed since it was read: read it again
    Cancelled = 4,  // stopped by a progress handler or an interrupt
    Corrupt = 5,    // not a valid file, block or packed stream
    Usage = 6,      // a bad argument from the caller (a box outside the array, a small buffer)
    Memory = 7,     // memory ran out
    Limit = 8,      // over a configured limit (maxReadBytes)
    NoRanges = 9,   // the server does not serve byte ranges: only whole reads work
    Denied = 10     // the server or the disk refuses access
};

#endif
