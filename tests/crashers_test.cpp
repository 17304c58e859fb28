// Inputs that once crashed or hung the reader, replayed from tests/data/crashers:
// each must end in a document or in null, read as a text and as a file, with
// and without recorded positions, and written back when it reads.
#include <pelxamesh/pelxamesh.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

void quiet(const char*) {}

std::vector<std::string> crashers()
{
    std::vector<std::string> paths;
    std::string dir = std::string(PELXAMESH_TEST_DATA) + "/crashers";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return paths;
}

class Crashers : public ::testing::TestWithParam<std::string> {};

TEST_P(Crashers, ReadWithoutCrashing)
{
    PelxaMesh::setErrorHandler(quiet);
    std::ifstream in(GetParam(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<PelxaMesh> fromText(PelxaMesh::readFromString(text.c_str()));
    if (fromText) {
        // Whatever reads and is written must read back.
        for (PelxaMesh::Format format : {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY, PelxaMesh::ASCII}) {
            std::string path = testing::TempDir() + "pelxamesh_crasher_rewritten.am";
            if (fromText->write(path.c_str(), format, 3, 0) != 1) continue;
            std::unique_ptr<PelxaMesh> back(PelxaMesh::read(path.c_str()));
            EXPECT_NE(back, nullptr) << "written as " << (int)format;
            remove(path.c_str());
        }
    }
    for (int record = 0; record < 2; ++record) {
        PelxaMesh::recordFilePosition = record;
        std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(GetParam().c_str()));
        PelxaMesh::recordFilePosition = 0;
        if (doc)
            for (PelxaMesh::Data* d : doc->dataList) d->readData();
    }
    PelxaMesh::setErrorHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, Crashers, ::testing::ValuesIn(crashers()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(info.param.rfind('/') + 1);
                             for (char& c : name)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return name;
                         });

}  // namespace
