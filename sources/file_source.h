// The byte sources of local files, streams and memory, and what the reader
// needs of them beyond the public interface: a file's identity, for the
// arrays whose positions it records.
#ifndef PELXAMESH_SOURCES_FILE_SOURCE_H
#define PELXAMESH_SOURCES_FILE_SOURCE_H

#include <pelxamesh/source.h>

#include "model/access.h"

#include <sys/stat.h>

#include <atomic>
#include <string>

namespace pelxamesh {

using FileIdentity = PelxaMeshAccess::FileIdentity;

// The identity of the file st describes; unknown for anything but a regular file.
FileIdentity identityOf(const struct stat& st);
bool sameIdentity(const FileIdentity& a, const FileIdentity& b);
// Why a file is no longer the one of identity then, now that it is now
// ("another file now has its name", "its size is ...", "it was modified"), or
// empty when it still is.
std::string identityChange(const FileIdentity& then, const FileIdentity& now);

// PelxaMeshSource::failChanged, for the reader's texts.
inline void failChanged(ZnString* why, const std::string& what)
{
    PelxaMeshSource::failChanged(why, what.c_str());
}

// The kind of a source's failure: what it set, IO when it set words only (a
// host's source that knows nothing of kinds).
inline PelxaMeshErrorKind sourceKind(const ZnString& why)
{
    return why.kind() == PelxaMeshErrorKind::None ? PelxaMeshErrorKind::IO : why.kind();
}

// The kind of errno: NotFound, Denied, Memory or IO.
PelxaMeshErrorKind kindOfErrno(int error);

// A regular file, read with positioned reads on a descriptor that stays open
// as long as the source: a later partial read costs no open.
class FileSource : public PelxaMeshSource {
public:
    // Takes descriptor, open on the file at path that st describes.
    FileSource(int descriptor, const char* path, const struct stat& st);
    ~FileSource() override;

    const char* name() const override { return name_.c_str(); }
    int64_t size() override { return identity_.size; }
    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;
    bool unchanged(ZnString* why) override;
    std::string identity() const override;
    std::shared_ptr<PelxaMeshSource> openBeside(const char* suffix, ZnString* why) override;
    const FileIdentity& fileIdentity() const { return identity_; }

private:
    int fd_;
    std::string name_;
    FileIdentity identity_;
};

// A descriptor read once, in order: standard input, a pipe, a FIFO.
class StreamSource : public PelxaMeshSource {
public:
    StreamSource(int descriptor, const char* name, bool owned);
    ~StreamSource() override;

    const char* name() const override { return name_.c_str(); }
    int64_t size() override { return size_; }
    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;
    bool randomAccess() const override { return false; }

private:
    int fd_;
    bool owned_;
    std::string name_;
    int64_t size_;      // of a regular file behind the descriptor, from where it stood; else -1
    int64_t position_;  // bytes taken so far
};

// Bytes in memory that the caller keeps.
class MemorySource : public PelxaMeshSource {
public:
    MemorySource(const void* data, int64_t length, const char* name)
        : data_(static_cast<const unsigned char*>(data)), length_(length), name_(name ? name : "<memory>")
    {
    }
    const char* name() const override { return name_.c_str(); }
    int64_t size() override { return length_; }
    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;

private:
    const unsigned char* data_;
    int64_t length_;
    std::string name_;
};

// The identity of the file behind source, unknown for other sources.
FileIdentity identityOf(const PelxaMeshSource& source);

}  // namespace pelxamesh

#endif
