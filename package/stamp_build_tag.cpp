// Stamps the build record into a linked library, or checks a stamped one.
//
//   pelxamesh_stamp LIBRARY key=value...   stamp (keys from vendor to path)
//   pelxamesh_stamp --verify LIBRARY       recompute size and sha1, compare
//
// The record's size is the file's byte size and its sha1 that of the file
// with the record text zeroed, that is, of the library as the linker wrote
// it; so anyone can check a library with standard tools. build_time comes
// from SOURCE_DATE_EPOCH when it is set, else from the clock.
#include "package/build_tag.h"
#include "package/sha1.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace pelxamesh::buildtag;

const char kStart[kMarkerSize] = {PELXAMESH_TAG_MARKER};
const char kEnd[kMarkerSize] = {PELXAMESH_TAG_MARKER_REVERSED};

int fail(const char* what, const std::string& detail)
{
    fprintf(stderr, "pelxamesh_stamp: %s: %s\n", what, detail.c_str());
    return 1;
}

bool readFile(const std::string& path, std::vector<char>& bytes)
{
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    bytes.clear();
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    bool ok = !ferror(fp);
    fclose(fp);
    return ok;
}

// Offset of the one area in the file: the start marker, the end marker 4267
// characters on and a zero after it. -1 when there is none or more than one.
long findArea(const std::vector<char>& file)
{
    long found = -1;
    for (size_t i = 0; i + kAreaSize + 1 <= file.size(); ++i) {
        if (memcmp(&file[i], kStart, kMarkerSize) != 0) continue;
        if (memcmp(&file[i + kAreaSize - kMarkerSize], kEnd, kMarkerSize) != 0 || file[i + kAreaSize] != 0) continue;
        if (found >= 0) return -1;
        found = (long)i;
    }
    return found;
}

std::string buildTime()
{
    time_t t = time(nullptr);
    if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) t = (time_t)strtoll(epoch, nullptr, 10);
    char text[32];
    struct tm utc;
    gmtime_r(&t, &utc);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The record's fields by key, from the text after the start marker.
std::map<std::string, std::string> parseRecord(const char* text)
{
    std::map<std::string, std::string> fields;
    std::vector<std::string> parts;
    std::string current;
    bool started = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '|') {
            if (started) parts.push_back(current);
            current.clear();
            started = true;
        } else {
            current += *p;
        }
    }
    if (started) parts.push_back(current);
    for (size_t i = 0; i + 1 < parts.size(); i += 2) fields[parts[i]] = parts[i + 1];
    return fields;
}

int verify(const std::string& path)
{
    std::vector<char> file;
    if (!readFile(path, file)) return fail("cannot read", path);
    long area = findArea(file);
    if (area < 0) return fail("no single build tag area in", path);
    std::string text(&file[area + kTextOffset]);
    std::map<std::string, std::string> fields = parseRecord(text.c_str());
    memset(&file[area + kTextOffset], 0, kTextRoom);
    std::string size = std::to_string(file.size()), sha1 = pelxamesh::sha1Hex(file.data(), file.size());
    if (fields["size"] != size) return fail("size differs", fields["size"] + " recorded, " + size + " found");
    if (fields["sha1"] != sha1) return fail("sha1 differs", fields["sha1"] + " recorded, " + sha1 + " found");
    printf("%s: build tag matches (size %s, sha1 %s)\n", path.c_str(), size.c_str(), sha1.c_str());
    return 0;
}

int stamp(const std::string& path, int argc, char** argv)
{
    std::map<std::string, std::string> given;
    for (int i = 0; i < argc; ++i) {
        const char* eq = strchr(argv[i], '=');
        if (!eq) return fail("expected key=value", argv[i]);
        std::string value(eq + 1);
        for (char& c : value)
            if (c == '|') c = '/';  // the field separator cannot appear in a value
        given[std::string(argv[i], (size_t)(eq - argv[i]))] = value;
    }
    std::vector<char> file;
    if (!readFile(path, file)) return fail("cannot read", path);
    long area = findArea(file);
    if (area < 0) return fail("no single build tag area in", path);

    // The checksum covers the file as it is with the record text zeroed.
    memset(&file[area + kTextOffset], 0, kTextRoom);
    given["size"] = std::to_string(file.size());
    given["sha1"] = pelxamesh::sha1Hex(file.data(), file.size());
    given["build_time"] = buildTime();
    given["filename"] = baseName(path);
    // No personal data goes into a binary.
    given["build_user"] = "";
    given["build_ip"] = "";

    std::string record;
    for (const char* key : kKeys) record += std::string("|") + key + "|" + given[key];
    if (record.size() >= kTextRoom) return fail("record too long for the area", std::to_string(record.size()));
    memcpy(&file[area + kTextOffset], record.data(), record.size());

    // Written beside the library and renamed over it, so a failed stamp never
    // leaves a half-written library.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail("cannot stat", path);
    std::string temporary = path + ".stamping";
    FILE* fp = fopen(temporary.c_str(), "wb");
    if (!fp) return fail("cannot write", temporary);
    bool ok = fwrite(file.data(), 1, file.size(), fp) == file.size();
    ok = fclose(fp) == 0 && ok;
    if (!ok || chmod(temporary.c_str(), st.st_mode & 07777) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        remove(temporary.c_str());
        return fail("cannot replace", path);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--verify") == 0) return verify(argv[2]);
    if (argc >= 2 && argv[1][0] != '-') return stamp(argv[1], argc - 2, argv + 2);
    fprintf(stderr, "usage: %s LIBRARY key=value...\n       %s --verify LIBRARY\n", argv[0], argv[0]);
    return 2;
}
