// Where a command writes: standard output, a FIFO or a device written in
// place, or a file replaced only once it is complete, so that a failure or a
// signal leaves the old one.
#ifndef PELXAMESH_TOOLS_OUTPUT_H
#define PELXAMESH_TOOLS_OUTPUT_H

#include <pelxamesh/pelxamesh.h>

#include <stdio.h>

#include <string>

namespace tool {

// A command's output: standard output ("-"), a FIFO or a device written in
// place, or a file that replaces the old one only when commit() succeeds.
class Output {
public:
    explicit Output(const std::string& path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Null, having said why, when the output cannot be created.
    FILE* stream() const { return fp_; }
    const char* name() const { return name_.c_str(); }
    // Puts the output in place; complains and returns false when that fails.
    bool commit();

private:
    ZnAtomicFile file_;
    FILE* fp_;
    std::string name_;
};

// The named temporary of the output being written, or null: for the signal
// handler to remove, since an unnamed temporary vanishes with the process by
// itself but a named one (or an unnamed one being given its name) would
// stay. Safe to call in a signal handler.
const char* pendingTemporary();

// Flushes fp; false, having said why, when what was written to it failed.
bool finishOutput(FILE* fp, const char* name);

}  // namespace tool

#endif
