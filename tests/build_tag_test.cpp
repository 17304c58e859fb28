// The build tag as stamped into the shared library after linking. This suite
// links the shared library itself, since only that file carries the record.
#include <pelxamesh/pelxamesh.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Splits the text after its leading bar at each bar. "|a|b" gives fields a and b, and a trailing
// bar adds an empty field.
std::vector<std::string> fieldsOf(const char* record)
{
    std::vector<std::string> fields;
    EXPECT_EQ(record[0], '|');
    std::string current;
    for (const char* p = record + 1;; ++p) {
        if (*p == '|' || *p == 0) {
            fields.push_back(current);
            current.clear();
            if (*p == 0) break;
        } else {
            current += *p;
        }
    }
    return fields;
}

// Reads the whole file; a file that cannot be opened gives no bytes, which the tests assert
// against.
std::vector<char> readAll(const char* path)
{
    std::vector<char> bytes;
    FILE* fp = fopen(path, "rb");
    if (!fp) return bytes;
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(fp);
    return bytes;
}

class BuildTag : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The record must begin with the vendor key and split into 34 fields, which is 17
        // key-value pairs.
        const char* record = taglibGetVersion();
        ASSERT_EQ(strncmp(record, "|vendor|", 8), 0) << record;
        text = record;
        fields = fieldsOf(record);
        ASSERT_EQ(fields.size(), 34u) << record;
    }
    // Keys sit at even indices with their value right after; a missing key fails the test and
    // gives an empty string.
    std::string value(const char* key) const
    {
        for (size_t i = 0; i + 1 < fields.size(); i += 2)
            if (fields[i] == key) return fields[i + 1];
        ADD_FAILURE() << "no key " << key;
        return "";
    }
    std::string text;
    std::vector<std::string> fields;
};

TEST_F(BuildTag, SeventeenKeysInOrderWithTheProjectVersion)
{
    const char* keys[] = {"vendor",     "product",   "version_major", "version_minor", "version_patch", "version_tag",
                          "comment",    "compiler",  "target_os",     "build_cfg",     "build_user",    "build_ip",
                          "build_time", "filename",  "path",          "size",          "sha1"};
    // Checks the key at each even index, then the version fields against the build's own macros.
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(fields[2 * i], keys[i]);
    EXPECT_EQ(value("version_major"), std::to_string(PELXAMESH_VERSION_MAJOR));
    EXPECT_EQ(value("version_minor"), std::to_string(PELXAMESH_VERSION_MINOR));
    EXPECT_EQ(value("version_patch"), std::to_string(PELXAMESH_VERSION_PATCH));
    EXPECT_EQ(value("product"), "pelxamesh");
    // No personal data and no path of the building machine.
    EXPECT_EQ(value("build_user"), "");
    EXPECT_EQ(value("build_ip"), "");
    // The path must be relative, and its last component must equal the filename, which is itself
    // the last component of the library path the test was built with.
    EXPECT_NE(value("path")[0], '/');
    std::string file = PELXAMESH_LIBRARY_FILE;
    EXPECT_EQ(value("filename"), file.substr(file.rfind('/') + 1));
    EXPECT_EQ(value("path").substr(value("path").rfind('/') + 1), value("filename"));
}

TEST_F(BuildTag, SizeAndSha1DescribeTheLibraryFile)
{
    std::vector<char> library = readAll(PELXAMESH_LIBRARY_FILE);
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(value("size"), std::to_string(library.size()));

    // The sha1 is that of the file with the record text zeroed: the 4254
    // characters between the 13-character markers of the 4280-character area.
    auto at = std::search(library.begin(), library.end(), text.begin(), text.end());
    ASSERT_NE(at, library.end());
    ASSERT_LE(at + 4254, library.end());
    std::fill(at, at + 4254, 0);
    EXPECT_EQ(std::search(library.begin(), library.end(), text.begin(), text.end()), library.end());

    // The zeroed bytes go to a temporary file so that sha1sum can hash them. The first 40
    // characters of its output are the hex digest compared with the record's sha1 value.
    char copy[] = "/tmp/pelxamesh-tag-XXXXXX";
    int fd = mkstemp(copy);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, library.data(), library.size()), (ssize_t)library.size());
    close(fd);
    // An independent implementation: coreutils' sha1sum.
    std::string command = std::string("sha1sum ") + copy;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char digest[41] = {};
    ASSERT_EQ(fread(digest, 1, 40, pipe), 40u);
    pclose(pipe);
    unlink(copy);
    EXPECT_EQ(value("sha1"), digest);
}

}  // namespace
