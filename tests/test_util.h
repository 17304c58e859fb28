// Helpers shared by the test suites.
#ifndef PELXAMESH_TESTS_TEST_UTIL_H
#define PELXAMESH_TESTS_TEST_UTIL_H

#include <pelxamesh/pelxamesh.h>

#include "support/ascii.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// A copy of text in a block for free(), as the parser hands strings over.
inline char* dup(const char* text)
{
    return pelxamesh::duplicate(text);
}

}  // namespace testutil

#endif
