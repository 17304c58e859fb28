// What loading a whole array and reading a part of it share: opening the
// file an array's position was recorded in, and making sure it is still the
// file that was read.
#ifndef PELXAMESH_READER_LOADING_H
#define PELXAMESH_READER_LOADING_H

#include "model/access.h"

#include <sys/stat.h>

namespace pelxamesh {

using FileIdentity = PelxaMeshAccess::FileIdentity;

// The identity of the file st describes; unknown for anything but a regular file.
FileIdentity identityOf(const struct stat& st);
bool sameIdentity(const FileIdentity& a, const FileIdentity& b);

// A read-only descriptor of an array's recorded file, closed when it goes.
class RecordedFile {
public:
    RecordedFile() = default;
    ~RecordedFile();
    RecordedFile(const RecordedFile&) = delete;
    RecordedFile& operator=(const RecordedFile&) = delete;

    // Opens the file of d and checks that it is the one whose positions were
    // recorded and that it still holds storedBytes bytes from d's position.
    // False, with the reason in why (when not null), otherwise.
    bool open(const PelxaMesh::Data& d, int64_t storedBytes, ZnString* why);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Writes "array <reference/name> of <file>: " into why, then the reason.
void describeFailure(const PelxaMesh::Data& d, const char* reason, ZnString* why);

}  // namespace pelxamesh

#endif
