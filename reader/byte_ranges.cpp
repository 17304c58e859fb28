/*
 * Splits a multipart/byteranges body into its parts and hands each part's bytes, with their offset
 * in the whole resource, to a callback. byteRangesBoundary takes the boundary out of a
 * Content-Type value. ByteRangesParser then takes the body through feed in chunks of any size. It
 * gathers text lines until a part's Content-Range says how many raw bytes follow, and passes those
 * bytes on without looking for line ends. Once failed, the parser stays failed and keeps the
 * reason; after the closing boundary, further input is ignored.
 */
#include "reader/byte_ranges.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <utility>

namespace pelxamesh {

namespace {

// Lines of a part's headers are short; anything longer is not such a body.
const size_t kLongestLine = 4096;

// Carriage returns are stripped only at the end, so CRLF line ends drop out along with padding.
std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

}  // namespace

std::string byteRangesBoundary(const std::string& contentType)
{
    const std::string type = "multipart/byteranges";
    std::string t = trim(contentType);
    // The type matches case-insensitively, as a prefix; an empty result means no boundary.
    if (t.size() < type.size() || strncasecmp(t.c_str(), type.c_str(), type.size()) != 0) return std::string();
    size_t at = 0;
    while ((at = t.find(';', at)) != std::string::npos) {
        ++at;
        while (at < t.size() && t[at] == ' ') ++at;
        // Other parameters are skipped, and the search resumes at the next semicolon.
        if (strncasecmp(t.c_str() + at, "boundary=", 9) != 0) continue;
        std::string value = t.substr(at + 9);
        const size_t end = value.find(';');
        if (end != std::string::npos) value.resize(end);
        value = trim(value);
        // A quoted value such as "abc" in quotes gives abc.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

ByteRangesParser::ByteRangesParser(std::string boundary, Deliver deliver)
    : boundary_("--" + std::move(boundary)), deliver_(std::move(deliver))
{
}

bool ByteRangesParser::fail(const std::string& why)
{
    state_ = State::Failed;
    error_ = why;
    return false;
}

bool ByteRangesParser::line(const std::string& raw)
{
    const std::string text = trim(raw);
    switch (state_) {
    case State::Preamble:
    case State::AfterBody:
        if (text.empty()) return true;
        if (text == boundary_ + "--") {
            state_ = State::Done;
            return true;
        }
        if (text != boundary_) return fail("a part does not start with its boundary");
        state_ = State::Headers;
        // -1 marks that this part has no Content-Range yet.
        partOffset_ = -1;
        return true;
    case State::Headers: {
        if (text.empty()) {
            if (partOffset_ < 0) return fail("a part has no Content-Range");
            state_ = partLeft_ > 0 ? State::Body : State::AfterBody;
            return true;
        }
        const size_t colon = text.find(':');
        if (colon == std::string::npos) return fail("a part's header line has no colon");
        // Only a header named exactly content-range, 13 characters in any case, matters; all
        // others are ignored.
        if (strncasecmp(text.c_str(), "content-range", colon) != 0 || colon != 13) return true;
        // Believing either of two could shift the part's bytes.
        if (partOffset_ >= 0) return fail("a part has more than one Content-Range");
        long long a = -1, b = -1, c = -1;
        const std::string value = trim(text.substr(colon + 1));
        if (sscanf(value.c_str(), "bytes %lld-%lld/%lld", &a, &b, &c) == 3) {
            total_ = c;
        } else if (sscanf(value.c_str(), "bytes %lld-%lld/*", &a, &b) != 2) {
            return fail("a part's Content-Range (" + value + ") is not one of bytes");
        }
        if (a < 0 || b < a) return fail("a part's Content-Range (" + value + ") is empty");
        partOffset_ = a;
        partLeft_ = b - a + 1;
        return true;
    }
    default:
        return fail("a line where none belongs");
    }
}

bool ByteRangesParser::feed(const char* data, size_t n)
{
    size_t at = 0;
    while (at < n) {
        if (state_ == State::Failed) return false;
        if (state_ == State::Done) return true;  // the epilogue is not looked at
        if (state_ == State::Body) {
            // A chunk may end mid-part: with 100 bytes left and 40 in the chunk, 40 go out and the
            // next feed delivers the other 60.
            const size_t take = (size_t)partLeft_ < n - at ? (size_t)partLeft_ : n - at;
            deliver_(partOffset_, data + at, take);
            partOffset_ += (int64_t)take;
            partLeft_ -= (int64_t)take;
            at += take;
            if (partLeft_ == 0) state_ = State::AfterBody;
            continue;
        }
        const char* nl = static_cast<const char*>(memchr(data + at, '\n', n - at));
        if (!nl) {
            // An unfinished line waits in pending_ for the next chunk, up to kLongestLine bytes.
            pending_.append(data + at, n - at);
            if (pending_.size() > kLongestLine) return fail("a header line of a part is too long");
            return true;
        }
        pending_.append(data + at, (size_t)(nl - (data + at)));
        at = (size_t)(nl - data) + 1;
        std::string text;
        // The swap leaves pending_ empty for the next line.
        text.swap(pending_);
        if (!line(text)) return false;
    }
    return state_ != State::Failed;
}

}  // namespace pelxamesh
