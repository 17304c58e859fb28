// The body of an HTTP answer to a request for several byte ranges at once
// (multipart/byteranges): parts, each with a Content-Range header line and
// then exactly that many bytes, between boundary lines. The parser takes the
// body in pieces as they arrive and hands on each part's bytes with their
// offset in the file; it never looks for the boundary inside a part's bytes,
// whose count it knows.
#ifndef PELXAMESH_SOURCES_BYTE_RANGES_H
#define PELXAMESH_SOURCES_BYTE_RANGES_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace pelxamesh {

// What the value of a Content-Range header is.
enum class ContentRangeForm { Bytes, NotBytes, Empty };

// Parses a Content-Range value, "bytes first-last/total" (total -1 for "*"),
// into first, last and total: Bytes when it is one of a range that holds a
// byte, the answers' and the parts' headers alike.
ContentRangeForm parseContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& total);

// The boundary of a Content-Type of multipart/byteranges, or empty when the
// type is another one.
std::string byteRangesBoundary(const std::string& contentType);

class ByteRangesParser {
public:
    // Receives the bytes of a part: where they lie in the file, and their count.
    using Deliver = std::function<void(int64_t offset, const char* data, size_t n)>;

    ByteRangesParser(std::string boundary, Deliver deliver);

    // Takes the next n bytes of the body. False, with the reason in error(),
    // once the body is found not to be one.
    bool feed(const char* data, size_t n);
    // Whether the closing boundary has come.
    bool complete() const { return state_ == State::Done; }
    // The total size of the file as the parts gave it, or -1 when none did.
    int64_t total() const { return total_; }
    const std::string& error() const { return error_; }

private:
    enum class State { Preamble, Headers, Body, AfterBody, Done, Failed };
    bool line(const std::string& text);
    bool fail(const std::string& why);

    std::string boundary_;
    Deliver deliver_;
    State state_ = State::Preamble;
    std::string pending_;  // a line not yet ended
    int64_t partOffset_ = -1, partLeft_ = 0, total_ = -1;
    std::string error_;
};

}  // namespace pelxamesh

#endif
