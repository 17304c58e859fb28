// Answers to requests for several byte ranges at once: every part's bytes
// reach their place in the file whatever pieces the body arrives in, and a
// body that is not one is refused with a reason.
#include "sources/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>

using pelxamesh::ByteRangesParser;
using pelxamesh::byteRangesBoundary;

namespace {

// Parses body fed in pieces of piece bytes into a copy of a file of size bytes.
bool parse(const std::string& body, size_t piece, std::string& file, std::string& error)
{
    ByteRangesParser parser("XyZ", [&](int64_t offset, const char* data, size_t n) {
        if (offset >= 0 && offset + (int64_t)n <= (int64_t)file.size()) file.replace((size_t)offset, n, data, n);
    });
    for (size_t at = 0; at < body.size(); at += piece)
        if (!parser.feed(body.data() + at, std::min(piece, body.size() - at))) {
            error = parser.error();
            return false;
        }
    error = parser.complete() ? "" : "incomplete";
    return parser.complete();
}

}  // namespace

TEST(ByteRanges, BoundaryOfTheContentType)
{
    EXPECT_EQ(byteRangesBoundary("multipart/byteranges; boundary=00000000001"), "00000000001");
    EXPECT_EQ(byteRangesBoundary("Multipart/ByteRanges;boundary=\"a b\"; x=y"), "a b");
    EXPECT_EQ(byteRangesBoundary("application/octet-stream"), "");
    EXPECT_EQ(byteRangesBoundary("multipart/byteranges"), "");
}

TEST(ByteRanges, PartsReachTheirPlaceInAnyPieces)
{
    // Bytes that look like boundaries and line ends inside a part are data.
    const std::string body =
        "\r\n--XyZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 2-6/20\r\n\r\n"
        "--XyZ\r\n--XyZ\r\ncontent-range: bytes 15-17/20\r\n\r\n\n\r\n\r\n--XyZ--\r\n";
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(1000)}) {
        SCOPED_TRACE(piece);
        std::string file(20, '.'), error;
        ASSERT_TRUE(parse(body, piece, file, error)) << error;
        EXPECT_EQ(file, std::string("..--XyZ........\n\r\n..", 20));
    }
}

TEST(ByteRanges, BodiesThatAreNotOne)
{
    struct Case {
        const char* name;
        std::string body;
        const char* says;
    } cases[] = {
        {"no boundary first", "hello\r\n--XyZ--\r\n", "does not start with its boundary"},
        {"no Content-Range", "--XyZ\r\nContent-Type: x\r\n\r\nabc\r\n--XyZ--\r\n", "has no Content-Range"},
        {"not bytes", "--XyZ\r\nContent-Range: lines 1-2/3\r\n\r\nab\r\n--XyZ--\r\n", "is not one of bytes"},
        {"backwards", "--XyZ\r\nContent-Range: bytes 5-2/9\r\n\r\n\r\n--XyZ--\r\n", "is empty"},
        {"cut short", "--XyZ\r\nContent-Range: bytes 0-9/10\r\n\r\nabc", "incomplete"},
        {"endless line", "--XyZ\r\n" + std::string(5000, 'h'), "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file(20, '.'), error;
        EXPECT_FALSE(parse(c.body, 3, file, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}
