// The files the fault tests damage: every sample file and every fixture,
// whatever its extension, and comparisons of the arrays read from them.
#ifndef PELXAMESH_TESTS_FAULT_SAMPLES_H
#define PELXAMESH_TESTS_FAULT_SAMPLES_H

#include <pelxamesh/pelxamesh.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace faultutil {

inline void collectFiles(const std::string& folder, bool samplesOnly, std::vector<std::string>& out)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collectFiles(path, samplesOnly, out);
        } else if (S_ISREG(st.st_mode)) {
            // examples/ also holds the programs that write the samples.
            bool source = name.find(".cpp") != std::string::npos || name.find(".sh") != std::string::npos ||
                          name.find(".txt") != std::string::npos;
            if (!samplesOnly || !source) out.push_back(path);
        }
    }
    closedir(dir);
}

// Every sample file and fixture; never empty (a test of nothing would pass).
inline std::vector<std::string> sampleFiles()
{
    std::vector<std::string> files;
    collectFiles(PELXAMESH_EXAMPLES, true, files);
    collectFiles(PELXAMESH_TEST_DATA, false, files);
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Same arrays, in the same order, with the same values bit for bit (an
// array of no bytes has none to compare). With prefix, b may hold fewer
// arrays than a: the first ones of a.
inline ::testing::AssertionResult sameArrays(const PelxaMesh& a, const PelxaMesh& b, bool prefix = false)
{
    if (prefix ? a.dataList.size() < b.dataList.size() : a.dataList.size() != b.dataList.size())
        return ::testing::AssertionFailure() << a.dataList.size() << " arrays against " << b.dataList.size();
    for (int i = 0; i < b.dataList.size(); ++i) {
        const PelxaMesh::Data* x = a.dataList[i];
        const PelxaMesh::Data* y = b.dataList[i];
        if (!x || !y) {
            if (x != y) return ::testing::AssertionFailure() << "array " << i << " missing on one side";
            continue;
        }
        if (x->byteCount() != y->byteCount() || x->primType() != y->primType())
            return ::testing::AssertionFailure() << "array " << i << " differs in type or size";
        if (x->byteCount() == 0) continue;
        if (!x->dataPtr() != !y->dataPtr())
            return ::testing::AssertionFailure() << "array " << i << " has values on one side only";
        if (x->dataPtr() && memcmp(x->dataPtr(), y->dataPtr(), (size_t)x->byteCount()) != 0)
            return ::testing::AssertionFailure() << "array " << i << " differs in its values";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace faultutil

#endif
