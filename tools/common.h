// What every command of the tool shares: exit codes, messages, the names of
// formats, types and methods, and finding arrays by name or reference.
#ifndef PELXAMESH_TOOLS_COMMON_H
#define PELXAMESH_TOOLS_COMMON_H

#include "render/summary.h"
#include "render/values.h"

#include <pelxamesh/pelxamesh.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// The exit codes the README documents. Failures of every kind the library
// gives (PelxaMeshErrorKind: IO, NotFound, Denied, Changed, Corrupt, Limit,
// NoRanges, Memory, Usage of the library's calls) end in kBadFile; kUsage is
// the tool's own command line only; Cancelled comes from a signal and ends
// in 128 + its number (130, 143).
enum ExitCode { kOk = 0, kBadFile = 1, kUsage = 2 };

using Document = std::unique_ptr<PelxaMesh>;
using Data = PelxaMesh::Data;
using render::formatName;
using render::methodName;
using render::Summary;

// "pelxamesh: " and the formatted text on standard error, as one line.
void complain(const char* format, ...) PELXAMESH_PRINTF(1, 2);

// The library's reports already name the input and line; they are passed on
// as they are, and counted so that the tool adds its own words only where
// the library said nothing.
void passOnReport(const char* text);
// How many reports the library has made so far.
int libraryReports();
// From holdReports on, the library's reports are kept (and counted) instead
// of printed, until releaseReports prints them, or drops them when print is
// false: a command can then say something else in their place.
void holdReports();
void releaseReports(bool print);

// A path as messages name it: "-" is standard input.
const char* shownName(const std::string& path);

// Writes FILE.pxi beside file, the side index of its packed arrays (packed
// gets their count); false, said on standard error, when it cannot.
bool writeSideIndexOf(const std::string& file, int& packed);

// ------------------------------------------------------------------ names

const char* typeName(int type);
const char* orNone(const char* text);

// ------------------------------------------------------------------ arrays

// The arrays that hold no values after a complete read: a codec the library
// does not know leaves its array packed, and the read still succeeds.
std::vector<Data*> arraysWithoutValues(const PelxaMesh& mesh);

// "Density (@1)", or "(unnamed)" in place of a missing name.
std::string arrayLabel(const Data* d);

// The arrays of a document for a message: "Density (@1), Labels (@2)", or "none".
std::string arrayList(const PelxaMesh& mesh);

// The array named by key: its reference ("@2") or its name, which must then
// be unique. Reports the choice it could not make, naming the input as name.
Data* findArray(const PelxaMesh& mesh, const std::string& name, const std::string& key);

// Why an array that should have values has none.
std::string whyNoValues(const Data* d);

// The values of d, loading them from their recorded position when needed.
// Reports why when they cannot be had, naming the input as name.
const void* valuesOf(Data* d, const std::string& name);

// Hands every value of d to each (values, offset of their first byte in the
// array, byte count; whole values in host order), a piece of a few MiB at a
// time: from memory when d has its values, else from its recorded block,
// packed or not, so that an array of any size is gone through in bounded
// memory. False, with the reason as the commands word it, when the values
// cannot be read; each returning false stops it too.
bool forEachPieceOf(Data* d, const std::function<bool(const void*, int64_t, int64_t)>& each, std::string& reason);

// Runs work(i) for every i < count, up to the library's thread setting
// (PelxaMesh::threads()) at once, the calling thread among them; tasks start
// in ascending order and each runs whole on one thread. Arrays gone through
// this way are decoded side by side, each a piece at a time, so the memory
// held is a few pieces per thread whatever the arrays' sizes. The first
// exception a task raises is raised here again once every thread is done.
void forEachAtOnce(size_t count, const std::function<void(size_t)>& work);

}  // namespace tool

#endif
