// A progress bar on standard error while a large file is read or written.
#ifndef PELXAMESH_TOOLS_PROGRESS_H
#define PELXAMESH_TOOLS_PROGRESS_H

#include <pelxamesh/pelxamesh.h>

#include <stdint.h>

#include <string>

namespace tool {

// Shown on standard error while a large file is read or written, when
// standard error is a terminal; erased again when the operation ends.
class ProgressBar {
public:
    static const int64_t kThreshold = int64_t(64) << 20;

    // Listens to the library while alive when the file of size bytes is
    // large enough and someone watches the terminal; name is the file as
    // the bar shows it.
    ProgressBar(const char* verb, const std::string& name, int64_t size);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // For reads the tool does itself: the handler to call with this bar,
    // null when the bar stays hidden.
    PelxaMesh::ProgressHandler handler() const { return listening_ ? &ProgressBar::update : nullptr; }

private:
    static bool update(int64_t done, int64_t expected, void* user);
    void erase();

    const char* verb_;
    std::string name_;
    bool listening_;
    bool shown_;
    int percent_;
};

}  // namespace tool

#endif
