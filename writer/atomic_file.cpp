#include <pelxamesh/support.h>

#include "writer/atomic_file_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<unsigned> temporaryCounter{0};
std::atomic<bool> unnamedTemporaries{true};

// Keeps errno across the clean-up calls of a failure path, so the caller
// learns why the write failed, not why removing the temporary did.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }

private:
    int saved_;
};

// The folder part of path ("." for a bare name).
bool folderOf(const char* path, char* folder, size_t size)
{
    const char* slash = strrchr(path, '/');
    if (!slash) return snprintf(folder, size, ".") < (int)size;
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    if (n >= size) return false;
    memcpy(folder, path, n);
    folder[n] = '\0';
    return true;
}

// A name in the target's folder that says what the file is and that no other
// writer (another thread or process) picks: ".<base>.pxm-tmp-<pid>-<n>-<clock>".
bool makeTemporaryName(const char* target, char* name, size_t size)
{
    const char* slash = strrchr(target, '/');
    const char* base = slash ? slash + 1 : target;
    int folderLength = slash ? (int)(slash - target + 1) : 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int n = snprintf(name, size, "%.*s.%s.pxm-tmp-%ld-%u-%lx", folderLength, target, base, (long)getpid(),
                     temporaryCounter.fetch_add(1), (unsigned long)now.tv_nsec);
    return n > 0 && (size_t)n < size;
}

// Makes the rename (or link) itself survive a crash of the machine.
void syncFolder(const char* path)
{
    char folder[PATH_MAX];
    if (!folderOf(path, folder, sizeof folder)) return;
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

void pelxamesh::testing::useUnnamedTemporaries(bool use)
{
    unnamedTemporaries.store(use, std::memory_order_relaxed);
}

ZnAtomicFile::ZnAtomicFile() : fp_(nullptr), inPlace_(false), named_(false), mode_(-1), target_(nullptr)
{
    temporaryName_[0] = '\0';
}

ZnAtomicFile::~ZnAtomicFile()
{
    abandon();
}

void ZnAtomicFile::release()
{
    free(target_);
    target_ = nullptr;
    fp_ = nullptr;
    named_ = false;
    temporaryName_[0] = '\0';
}

FILE* ZnAtomicFile::open(const char* path)
{
    if (fp_ || !path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    inPlace_ = false;
    mode_ = -1;
    if (strcmp(path, "-") == 0) {
        inPlace_ = true;
        fp_ = stdout;
        return fp_;
    }
    struct stat st;
    bool exists = stat(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device has no folder entry to replace: its reader or
        // driver takes the bytes as they come.
        inPlace_ = true;
        fp_ = fopen(path, "wb");
        return fp_;
    }
    // A file that could not be written in place is not replaced either.
    if (exists && access(path, W_OK) != 0) return nullptr;
    // Replacing a symbolic link would cut it; the file it names is replaced.
    target_ = exists ? realpath(path, nullptr) : strdup(path);
    if (!target_) return nullptr;
    if (exists) mode_ = (int)(st.st_mode & 07777);
    if (!makeTemporaryName(target_, temporaryName_, sizeof temporaryName_)) {
        release();
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = -1;
#ifdef O_TMPFILE
    char folder[PATH_MAX];
    if (unnamedTemporaries.load(std::memory_order_relaxed) && folderOf(target_, folder, sizeof folder))
        fd = ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        // No unnamed files on this filesystem: a named one, created exclusively.
        fd = ::open(temporaryName_, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            KeepErrno keep;
            release();
            return nullptr;
        }
        named_ = true;
    }
    // The owner too, where the caller may give it (root replacing another
    // user's file); before the mode, since a change of owner clears set-id bits.
    if (mode_ >= 0 && fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
    if (mode_ >= 0 && fchmod(fd, (mode_t)mode_) != 0) {
        KeepErrno keep;
        close(fd);
        if (named_) unlink(temporaryName_);
        release();
        return nullptr;
    }
    fp_ = fdopen(fd, "wb");
    if (!fp_) {
        KeepErrno keep;
        close(fd);
        if (named_) unlink(temporaryName_);
        release();
        return nullptr;
    }
    return fp_;
}

bool ZnAtomicFile::commit()
{
    if (!fp_) {
        errno = EBADF;
        return false;
    }
    if (inPlace_) {
        FILE* fp = fp_;
        fp_ = nullptr;
        bool ok = fflush(fp) == 0 && !ferror(fp);
        if (fp == stdout) return ok;
        if (fclose(fp) != 0) ok = false;
        return ok;
    }
    bool ok = fflush(fp_) == 0 && !ferror(fp_) && fsync(fileno(fp_)) == 0;
    if (ok && !named_) {
        // Give the unnamed file the temporary name first: linkat cannot
        // replace an existing file, rename can.
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(fp_));
        ok = linkat(fileno(fp_), "", AT_FDCWD, temporaryName_, AT_EMPTY_PATH) == 0 ||
             linkat(AT_FDCWD, self, AT_FDCWD, temporaryName_, AT_SYMLINK_FOLLOW) == 0;
        named_ = ok;
    }
    if (fclose(fp_) != 0) ok = false;
    fp_ = nullptr;
    if (ok && rename(temporaryName_, target_) == 0) {
        syncFolder(target_);
        release();
        return true;
    }
    KeepErrno keep;
    if (named_) unlink(temporaryName_);
    release();
    return false;
}

void ZnAtomicFile::abandon()
{
    if (!fp_) return;
    KeepErrno keep;
    if (fp_ != stdout) fclose(fp_);
    if (named_ && !inPlace_) unlink(temporaryName_);
    release();
}
