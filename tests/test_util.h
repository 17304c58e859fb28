// Helpers shared by the test suites.
#ifndef PELXAMESH_TESTS_TEST_UTIL_H
#define PELXAMESH_TESTS_TEST_UTIL_H

#include <pelxamesh/pelxamesh.h>

#include "support/ascii.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testutil {

// Collects what PelxaMesh::error hands to the error handler while alive.
class ErrorCapture {
public:
    ErrorCapture()
    {
        messages().clear();
        PelxaMesh::setErrorHandler(&ErrorCapture::handle);
        PelxaMesh::parseError = 0;
    }
    ~ErrorCapture() { PelxaMesh::setErrorHandler(nullptr); }
    const std::vector<std::string>& all() const { return messages(); }

private:
    static std::vector<std::string>& messages()
    {
        static std::vector<std::string> list;
        return list;
    }
    static void handle(const char* text) { messages().push_back(text); }
};

// A text written into a temporary stream, as it would appear in a file.
template <typename Writer>
std::string captureStream(Writer write)
{
    FILE* fp = tmpfile();
    write(fp);
    fflush(fp);
    std::string text;
    long n = ftell(fp);
    text.resize((size_t)n);
    rewind(fp);
    if (n > 0 && fread(&text[0], 1, (size_t)n, fp) != (size_t)n) text.clear();
    fclose(fp);
    return text;
}

// A file in the test framework's temporary folder holding the given bytes,
// removed again when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& bytes)
    {
        path_ = testing::TempDir() + "pelxamesh_test_XXXXXX";
        int fd = mkstemp(&path_[0]);
        if (fd >= 0) {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += (size_t)n;
            }
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// A copy of text in a block for free(), as the parser hands strings over.
inline char* dup(const char* text)
{
    return pelxamesh::duplicate(text);
}

// Gives a library-wide setting a value for a scope and puts back the one it
// had (the one-argument form only puts it back, for a test that sets it).
template <typename T>
class ScopedSetting {
public:
    explicit ScopedSetting(T& setting) : setting_(setting), saved_(setting) {}
    ScopedSetting(T& setting, T value) : ScopedSetting(setting) { setting = value; }
    ~ScopedSetting() { setting_ = saved_; }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    T& setting_;
    T saved_;
};

// Binary arrays only located, not read, for a scope.
struct RecordPositions : ScopedSetting<int64_t> {
    RecordPositions() : ScopedSetting(PelxaMesh::recordFilePosition, 1) {}
};

}  // namespace testutil

#endif
