// Arbitrary bytes read as a file: binary data sections, the framed format,
// codecs, and with recorded positions the loading of every array afterwards.
//
// Input: byte 0 chooses the options (bit 0: record positions), the rest is
// the file, held in a memory file so nothing touches the disk.
#include <pelxamesh/pelxamesh.h>

#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

namespace {

void quiet(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    PelxaMesh::setErrorHandler(quiet);
    int fd = memfd_create("pelxamesh-fuzz", 0);
    if (fd < 0) return 0;
    if (size > 1 && write(fd, data + 1, size - 1) != (ssize_t)(size - 1)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    PelxaMesh::recordFilePosition = data[0] & 1;
    std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(path));
    PelxaMesh::recordFilePosition = 0;
    if (doc) {
        for (PelxaMesh::Data* d : doc->dataList) d->readData();
    }
    close(fd);
    return 0;
}
