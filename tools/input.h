// The one way a command opens its input. Whatever the tool takes as an input
// (a path, "-" for standard input) is decided here: commands get their
// document, the input's name for messages and its size from openInput, and
// never open, stat or read an input path themselves.
#ifndef PELXAMESH_TOOLS_INPUT_H
#define PELXAMESH_TOOLS_INPUT_H

#include "common.h"

#include <stdint.h>

#include <string>

namespace tool {

// How much of an input's arrays is read when it is opened.
enum class Values {
    // Every array's values, unpacked: the document is complete.
    All,
    // Only where each array lies in the input; values are read later, if at
    // all. A file of many gigabytes is described after reading its header and
    // seeking over its blocks.
    Positions,
    // Positions from an input that can be read again later, so that a part of
    // an array is read by itself (a packed array is loaded whole); every
    // value at once from one that cannot (standard input).
    PositionsWherePossible,
};

// An opened input.
struct Input {
    Document mesh;  // null when the input could not be read
    // The format and version of the file the document came from.
    PelxaMesh::Format format = PelxaMesh::ASCII;
    unsigned short versionMajor = 0;
    unsigned short versionMinor = 0;
    // The input as messages and progress bars name it ("<stdin>" for "-").
    std::string name;
    // Its size in bytes, -1 when that is not known beforehand (standard
    // input, a FIFO).
    int64_t size = -1;
};

// How a command that goes through every value reads path: a local file
// by positions, its arrays then read a piece at a time; a URL whole, in one
// streamed request (a request for each piece would cost a round trip each).
Values wholeOrPieces(const std::string& path);

// Opens path ("-": standard input; http:// or https://: a file on a web
// server, read by byte ranges) and reads its document as values says,
// with a progress bar on a terminal for a large input when showProgress.
// False, having said why, when the input cannot be opened or is not a valid
// file; in.name is set either way.
bool openInput(const std::string& path, Values values, bool showProgress, Input& in);

// A check of CLI11 for the options that name an output: outputs are local
// files or standard output. Empty when path is one, else what is wrong.
std::string localOutput(const std::string& path);

}  // namespace tool

#endif
