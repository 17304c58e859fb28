// `pelxamesh info --json` parsed by a JSON reader and held against the same
// file read through the library: every key the README documents, with the
// values the library sees.
#include <pelxamesh/pelxamesh.h>

#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using json = nlohmann::json;
using testutil::TempFile;

// Standard output and exit code of the tool run with args.
std::string runTool(const std::string& args, int& code)
{
    std::string command = std::string(PELXAMESH_TOOL) + " " + args;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int status = pclose(p);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

json infoOf(const std::string& path)
{
    int code = 0;
    std::string out = runTool("info --json '" + path + "'", code);
    EXPECT_EQ(code, 0);
    return json::parse(out);  // throws, failing the test, on anything but one JSON value
}

// A little-endian file with a packed array, a detached-free set of fields,
// and parameters that exercise every kind of entry and the string escapes.
std::string sampleFile()
{
    std::string text =
        "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\n"
        "define Lattice 2 3 1\n"
        "nTetrahedra 1\n"
        "Parameters {\n"
        "    Content \"a \\\"quoted\\\" word, caf\xc3\xa9 and \xff\",\n"
        "    BoundingBox 0 1.5 0 2 -1e+30 0.25,\n"
        "    Count 3,\n"
        "    Materials {\n"
        "        Air { Id 1, Color 0.5 0.25 1 }\n"
        "    }\n"
        "}\n"
        "Lattice { float Density } @1\n"
        "Lattice { byte Labels } @2(VoByteRLE,2)\n"
        "Tetrahedra { int[4] Nodes } @3\n"
        "Field { float rho } Trilinear(@1)\n"
        "Field { byte label } Constant(@2)\n"
        "\n# Data section follows\n@1\n";
    text.append(24, '\0');
    text += "\n@2\n";
    text += std::string("\x86\x07", 2);  // a run of six sevens
    text += "\n@3\n";
    text.append(16, '\1');
    return text + "\n";
}

TEST(InfoJson, AgreesWithTheLibrary)
{
    TempFile file(sampleFile());
    PelxaMesh::recordFilePosition = 1;
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(file.path()));
    PelxaMesh::recordFilePosition = 0;
    ASSERT_TRUE(mesh);

    json info = infoOf(file.path());
    EXPECT_EQ(info["file"], std::string(file.path()));
    EXPECT_EQ(info["format"], "BINARY-LITTLE-ENDIAN");
    EXPECT_EQ(info["formatCode"], 103);
    EXPECT_EQ(info["version"], "2.1");

    ASSERT_EQ(info["locations"].size(), (size_t)mesh->locationList.size());
    for (int i = 0; i < mesh->locationList.size(); ++i) {
        const PelxaMesh::Location* l = mesh->locationList[i];
        const json& j = info["locations"][i];
        EXPECT_EQ(j["name"], l->name());
        EXPECT_EQ(j["nodes"], l->nNodes());
        ASSERT_EQ(j["dims"].size(), (size_t)l->nDim());
        for (int k = 0; k < l->nDim(); ++k) EXPECT_EQ(j["dims"][k], l->dims()[k]);
    }

    ASSERT_EQ(info["arrays"].size(), 3u);
    for (int i = 0; i < mesh->dataList.size(); ++i) {
        const PelxaMesh::Data* d = mesh->dataList[i];
        const json& j = info["arrays"][i];
        SCOPED_TRACE(d->name());
        EXPECT_EQ(j["reference"], d->reference());
        EXPECT_EQ(j["name"], d->name());
        EXPECT_EQ(j["location"], d->location()->name());
        EXPECT_EQ(j["type"], ZnPrimType::nameOf(d->primType()));
        EXPECT_EQ(j["dim"], d->dim());
        EXPECT_EQ(j["bytes"], d->byteCount());
        EXPECT_EQ(j["offset"], d->getFilePos());
        EXPECT_GT(d->getFilePos(), 0);
        if (d->getCodec()) {
            EXPECT_EQ(j["codec"], d->getCodec());
            EXPECT_EQ(j["packedBytes"], d->getCodedSize());
        } else {
            EXPECT_TRUE(j["codec"].is_null());
            EXPECT_TRUE(j["packedBytes"].is_null());
        }
    }
    EXPECT_EQ(info["arrays"][1]["codec"], "VoByteRLE");
    EXPECT_EQ(info["arrays"][1]["packedBytes"], 2);

    ASSERT_EQ(info["fields"].size(), 2u);
    EXPECT_EQ(info["fields"][0],
              json::parse(R"({"name":"rho","type":"float","dim":1,"method":"Trilinear","arrays":["@1"]})"));
    EXPECT_EQ(info["fields"][1]["method"], "Constant");
    EXPECT_EQ(info["fields"][1]["arrays"], json::array({"@2"}));

    // The tree with every kind of entry; a byte that is not UTF-8 is read as Latin-1.
    // The entries of the header's Parameters block are the tree's top level.
    const json& entries = info["parameters"];
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], json::parse("{\"name\":\"Content\",\"type\":\"char*\","
                                      "\"value\":\"a \\\"quoted\\\" word, caf\\u00e9 and \\u00ff\"}"));
    EXPECT_EQ(entries[1]["type"], "double");
    EXPECT_EQ(entries[1]["values"], json::parse("[0, 1.5, 0, 2, -1e30, 0.25]"));
    EXPECT_EQ(entries[2], json::parse(R"({"name":"Count","type":"int","values":[3]})"));
    EXPECT_EQ(entries[3]["name"], "Materials");
    EXPECT_EQ(entries[3]["entries"][0]["name"], "Air");
    EXPECT_EQ(entries[3]["entries"][0]["entries"][1]["values"], json::parse("[0.5, 0.25, 1]"));
}

TEST(InfoJson, AsciiArraysHaveNoOffset)
{
    TempFile file("# PelxaMesh 3D ASCII 3.0\nnNodes 2\nNodes { double X } @1\n\n@1\n1.5 2\n");
    json info = infoOf(file.path());
    EXPECT_EQ(info["format"], "ASCII");
    EXPECT_EQ(info["version"], "3.0");
    EXPECT_TRUE(info["arrays"][0]["offset"].is_null());
    EXPECT_EQ(info["arrays"][0]["bytes"], 16);
    EXPECT_EQ(info["parameters"], json::array());
}

}  // namespace
