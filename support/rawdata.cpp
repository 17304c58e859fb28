/*
 * Raw I/O helpers: read moves large requests in pieces, and fwrite returns zero without writing
 * for a null stream or an empty request.
 */
#include <pelxamesh/support.h>

#include <errno.h>
#include <unistd.h>

// Returns the bytes moved and retries interrupted reads. An error or end of file ends it early,
// and the short count is the only sign of either.
int64_t ZnRawData::read(int fd, void* buffer, int64_t count)
{
    // One read(2) moves at most about 2 GiB; larger requests go in pieces.
    const int64_t kPiece = int64_t(1) << 30;
    char* dest = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        int64_t want = count - done < kPiece ? count - done : kPiece;
        ssize_t got = ::read(fd, dest + done, (size_t)want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    return done;
}

size_t ZnRawData::fwrite(const void* buffer, size_t size, size_t count, FILE* stream)
{
    if (!stream || size == 0 || count == 0) return 0;
    return ::fwrite(buffer, size, count, stream);
}
