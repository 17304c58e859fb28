// Local files, streams and memory as byte sources.
#include "sources/file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace pelxamesh {

PelxaMeshErrorKind kindOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return PelxaMeshErrorKind::NotFound;
    case EACCES:
    case EPERM:
        return PelxaMeshErrorKind::Denied;
    case ENOMEM:
        return PelxaMeshErrorKind::Memory;
    default:
        return PelxaMeshErrorKind::IO;
    }
}

FileIdentity identityOf(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return FileIdentity{false, 0, 0, 0, 0};
    return FileIdentity{true, (uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size,
                        (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b)
{
    return a.known == b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtimeNs == b.mtimeNs;
}

std::string identityChange(const FileIdentity& then, const FileIdentity& now)
{
    if (!then.known || sameIdentity(then, now)) return std::string();
    if (!now.known || now.device != then.device || now.inode != then.inode) return "another file now has its name";
    if (now.size != then.size)
        return "its size is " + std::to_string(now.size) + " bytes, not " + std::to_string(then.size);
    return "it was modified";
}

FileIdentity identityOf(const PelxaMeshSource& source)
{
    const FileSource* file = dynamic_cast<const FileSource*>(&source);
    return file ? file->fileIdentity() : FileIdentity{false, 0, 0, 0, 0};
}

// ---------------------------------------------------------------- files

FileSource::FileSource(int descriptor, const char* path, const struct stat& st)
    : fd_(descriptor), name_(path), identity_(identityOf(st))
{
}

FileSource::~FileSource()
{
    close(fd_);
}

int64_t FileSource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    unsigned char* to = static_cast<unsigned char*>(dest);
    int64_t got = 0, calls = 0;
    while (got < length) {
        // One call moves at most about 2 GiB; larger ranges go in pieces.
        const int64_t want = length - got < (int64_t(1) << 30) ? length - got : int64_t(1) << 30;
        ssize_t n = pread(fd_, to + got, (size_t)want, (off_t)(offset + got));
        ++calls;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            count(calls, got);
            if (why) why->fail(kindOfErrno(error), "%s", strerror(error));
            errno = error;
            return -1;
        }
        if (n == 0) break;
        got += n;
    }
    count(calls, got);
    return got;
}

std::string FileSource::identity() const
{
    return "file:" + std::to_string(identity_.device) + ":" + std::to_string(identity_.inode) + ":" +
           std::to_string(identity_.size) + ":" + std::to_string(identity_.mtimeNs);
}

bool FileSource::unchanged(ZnString* why)
{
    // The descriptor still reads the bytes that were read, but the path is
    // what the caller knows the file by: the same file rewritten or cut, or
    // a file put in its place, means the document describes bytes that are
    // no longer there. The descriptor tells both without a walk of the path
    // on every small read: a file put in the place of this one (renamed
    // over it, or this one removed first) has left this one without a name.
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        if (why) why->fail(PelxaMeshErrorKind::IO, "cannot check the file: %s", strerror(errno));
        return false;
    }
    if (st.st_nlink == 0 && stat(name_.c_str(), &st) != 0) {
        const int error = errno;
        // Its name gone with nothing in its place: the file read is no more.
        if (why) why->fail(error == ENOENT ? PelxaMeshErrorKind::Changed : kindOfErrno(error), "cannot open the file: %s",
                           strerror(error));
        return false;
    }
    const std::string change = identityChange(identity_, identityOf(st));
    if (change.empty()) return true;
    pelxamesh::failChanged(why, change);
    return false;
}

// ---------------------------------------------------------------- streams

StreamSource::StreamSource(int descriptor, const char* name, bool owned)
    : fd_(descriptor), owned_(owned), name_(name), size_(-1), position_(0)
{
    struct stat st;
    off_t at = lseek(descriptor, 0, SEEK_CUR);
    if (fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) size_ = (int64_t)st.st_size - at;
}

StreamSource::~StreamSource()
{
    if (owned_) close(fd_);
}

int64_t StreamSource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (offset < position_) {
        if (why)
            why->fail(PelxaMeshErrorKind::Usage, "%s is read once, in order: its bytes before offset %lld are gone",
                      name_.c_str(), (long long)position_);
        return -1;
    }
    // Bytes before the offset are read and dropped: a pipe cannot seek.
    char drop[65536];
    while (position_ < offset) {
        const int64_t want = offset - position_ < (int64_t)sizeof drop ? offset - position_ : (int64_t)sizeof drop;
        errno = 0;
        int64_t n = ZnRawData::read(fd_, drop, want);
        count(1, n);
        if (n < want && errno != 0 && errno != EINTR) {
            if (why) why->fail(kindOfErrno(errno), "%s", strerror(errno));
            return -1;
        }
        position_ += n;
        if (n < want) return 0;
    }
    errno = 0;
    int64_t n = ZnRawData::read(fd_, dest, length);
    count(1, n);
    if (n < length && errno != 0 && errno != EINTR) {
        const int error = errno;
        if (why) why->fail(kindOfErrno(error), "%s", strerror(error));
        errno = error;
        return -1;
    }
    position_ += n;
    return n;
}

// ---------------------------------------------------------------- memory

int64_t MemorySource::readAt(int64_t offset, void* dest, int64_t length, ZnString* why)
{
    if (offset < 0) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "offset %lld is before the start", (long long)offset);
        return -1;
    }
    if (offset >= length_) return 0;
    const int64_t n = length < length_ - offset ? length : length_ - offset;
    memcpy(dest, data_ + offset, (size_t)n);
    count(1, n);
    return n;
}

}  // namespace pelxamesh

// ---------------------------------------------------------------- the interface

PelxaMeshSource::~PelxaMeshSource() = default;

bool PelxaMeshSource::readRanges(const Range* ranges, size_t count, ZnString* why)
{
    for (size_t i = 0; i < count; ++i) {
        const int64_t got = readAt(ranges[i].offset, ranges[i].dest, ranges[i].length, why);
        if (got < 0) return false;
        if (got < ranges[i].length) {
            if (why)
                why->fail(PelxaMeshErrorKind::Corrupt, "%s ends at byte %lld, inside the range of %lld bytes from %lld", name(),
                            (long long)(ranges[i].offset + got), (long long)ranges[i].length,
                            (long long)ranges[i].offset);
            return false;
        }
    }
    return true;
}

void PelxaMeshSource::failChanged(ZnString* why, const char* what)
{
    if (why) why->fail(PelxaMeshErrorKind::Changed, "the file changed since it was read (%s); read it again", what);
}

bool PelxaMeshSource::unchanged(ZnString*)
{
    return true;
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openBeside(const char*, ZnString* why)
{
    if (why) why->fail(PelxaMeshErrorKind::Usage, "%s: has no name another file can be found beside", name());
    return nullptr;
}

std::shared_ptr<PelxaMeshSource> pelxamesh::FileSource::openBeside(const char* suffix, ZnString* why)
{
    return PelxaMeshSource::openFile((name_ + suffix).c_str(), why);
}

PelxaMeshSource::Counters PelxaMeshSource::counters() const
{
    return {requests_.load(), bytes_.load()};
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openFile(const char* path, ZnString* why)
{
    if (!path) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "no file named");
        return nullptr;
    }
    // Opened without waiting, so that whatever has the name cannot hold the
    // caller up before it is known to be a file.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (why) why->fail(pelxamesh::kindOfErrno(errno), "%s", strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        if (why) why->fail(pelxamesh::kindOfErrno(error), "%s", strerror(error));
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        if (why) why->fail(PelxaMeshErrorKind::IO, "%s", strerror(EISDIR));
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) return std::make_shared<pelxamesh::FileSource>(fd, path, st);
    // A FIFO or a device given as the input is read as the stream it is,
    // waiting for its bytes as any reader of it does. A FIFO keeps the
    // descriptor opened here: closing it to open the name again would throw
    // away what a writer that came and went in between left in the pipe. Its
    // first read waits for that writer, since a read before any writer came
    // would end at once as an empty file.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (S_ISFIFO(st.st_mode)) {
        struct pollfd waiting = {fd, POLLIN, 0};
        while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
        }
    }
    return std::make_shared<pelxamesh::StreamSource>(fd, path, true);
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openMemory(const void* data, int64_t length, const char* name)
{
    return std::make_shared<pelxamesh::MemorySource>(data, length < 0 ? 0 : length, name);
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openStream(int descriptor, const char* name)
{
    return std::make_shared<pelxamesh::StreamSource>(descriptor, name ? name : "<stream>", false);
}

namespace {
std::atomic<PelxaMeshSource::StopCheck> stopCheck{nullptr};
std::atomic<void*> stopCheckData{nullptr};
}  // namespace

void PelxaMeshSource::setStopCheck(StopCheck check, void* userData)
{
    stopCheckData = userData;
    stopCheck = check;
}

bool PelxaMeshSource::stopAsked()
{
    const StopCheck check = stopCheck.load();
    return check && check(stopCheckData.load());
}

bool PelxaMeshSource::isUrl(const char* text)
{
    return text && (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

std::string PelxaMeshSource::maskedUrl(const char* text)
{
    if (!text) return std::string();
    std::string url = text;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t hostStart = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = url.size();
    size_t at = url.rfind('@', hostEnd);
    if (at == std::string::npos || at < hostStart) {
        // A password with a '/', '?' or '#' left as it is ends the host part
        // early for a parser ("user:pa/ss@host"): what stands before the
        // first '@' after it is still a user and password, unless it is a
        // host and port ("host:8080/a@b").
        const size_t colon = url.find(':', hostStart);
        const size_t later = url.find('@', hostEnd);
        if (colon == std::string::npos || colon >= hostEnd || later == std::string::npos) return url;
        const std::string port = url.substr(colon + 1, hostEnd - colon - 1);
        if (port.find_first_not_of("0123456789") == std::string::npos) return url;
        at = later;
    }
    return url.substr(0, hostStart) + "***" + url.substr(at);
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::open(const char* nameOrUrl, ZnString* why)
{
    return isUrl(nameOrUrl) ? openUrl(nameOrUrl, why) : openFile(nameOrUrl, why);
}
