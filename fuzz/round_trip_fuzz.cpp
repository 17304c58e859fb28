// Whatever reads must write and read back: a document read from arbitrary
// text is written in each binary byte order and in ASCII; every write the
// library accepts must read back, binary ones to the same arrays bit for bit,
// and writing the result again must give the same bytes.
#include <pelxamesh/pelxamesh.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

void quiet(const char*) {}

std::string contents(int fd)
{
    std::string bytes;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, (size_t)n);
    return bytes;
}

// Writes doc into a fresh memory file; -1 when the library refuses the document.
int writeToMemory(const PelxaMesh& doc, PelxaMesh::Format format)
{
    int fd = memfd_create("pelxamesh-round-trip", 0);
    if (fd < 0) return -1;
    FILE* fp = fdopen(dup(fd), "wb");
    int ok = doc.write(fp, format, 3, 0);
    fclose(fp);
    if (ok != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "round trip: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PelxaMesh::setErrorHandler(quiet);
    std::string text((const char*)data, size);
    std::unique_ptr<PelxaMesh> doc(PelxaMesh::readFromString(text.c_str()));
    if (!doc) return 0;
    const PelxaMesh::Format formats[] = {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY, PelxaMesh::ASCII};
    for (PelxaMesh::Format format : formats) {
        int fd = writeToMemory(*doc, format);
        if (fd < 0) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        std::unique_ptr<PelxaMesh> back(PelxaMesh::read(path));
        check(back != nullptr, "a written document does not read back");
        check(back->dataList.size() == doc->dataList.size(), "array count");
        check(back->locationList.size() == doc->locationList.size(), "location count");
        check(back->fieldList.size() == doc->fieldList.size(), "field count");
        if (format != PelxaMesh::ASCII) {
            for (int i = 0; i < doc->dataList.size(); ++i) {
                const PelxaMesh::Data* a = doc->dataList[i];
                const PelxaMesh::Data* b = back->dataList[i];
                check(a->byteCount() == b->byteCount(), "array size");
                if (a->byteCount() > 0 && a->dataPtr())
                    check(b->dataPtr() && memcmp(a->dataPtr(), b->dataPtr(), (size_t)a->byteCount()) == 0,
                          "array values");
            }
            int again = writeToMemory(*back, format);
            check(again >= 0, "a document read back cannot be written again");
            check(contents(fd) == contents(again), "written again, the bytes differ");
            close(again);
        }
        close(fd);
    }
    return 0;
}
