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
#include <string>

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

// The path that writing to path reaches, following symbolic links as
// open(2) would, also when the last one names nothing yet (the shell's ">"
// creates that file). Replacing a link would cut it, so the file at the end
// of the chain is what gets replaced. False with errno set: ELOOP for a
// chain that goes round or runs longer than the kernel follows, or what
// lstat or readlink said.
bool followLinks(const char* path, std::string& resolved)
{
    // Linux follows at most 40 links in one lookup.
    const int kMaxLinks = 40;
    resolved = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(resolved.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;  // a new file, made where the chain ends
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(resolved.c_str(), link, sizeof link - 1);
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOENT;
            return false;
        }
        link[n] = '\0';
        if (link[0] == '/') {
            resolved = link;
        } else {
            // Relative to the folder that holds the link.
            size_t slash = resolved.rfind('/');
            resolved = slash == std::string::npos ? std::string(link) : resolved.substr(0, slash + 1) + link;
        }
        if (resolved.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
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

ZnAtomicFile::ZnAtomicFile()
    : fp_(nullptr), inPlace_(false), named_(false), mode_(-1), target_(nullptr), failedFolder_(nullptr)
{
    temporaryName_[0] = '\0';
}

ZnAtomicFile::~ZnAtomicFile()
{
    abandon();
    free(failedFolder_);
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
    free(failedFolder_);
    failedFolder_ = nullptr;
    if (strcmp(path, "-") == 0) {
        inPlace_ = true;
        fp_ = stdout;
        return fp_;
    }
    std::string resolved;
    if (!followLinks(path, resolved)) return nullptr;
    struct stat st;
    bool exists = stat(resolved.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device has no folder entry to replace: its reader or
        // driver takes the bytes as they come.
        inPlace_ = true;
        fp_ = fopen(resolved.c_str(), "wb");
        return fp_;
    }
    // A file that could not be written in place is not replaced either.
    if (exists && access(resolved.c_str(), W_OK) != 0) return nullptr;
    target_ = strdup(resolved.c_str());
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
            // A missing folder is the target's own failure, as for any
            // file; else the target could be written, its folder not.
            if (errno != ENOENT && errno != ENOTDIR) {
                char where[PATH_MAX];
                if (folderOf(target_, where, sizeof where)) failedFolder_ = strdup(where);
            }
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
