// pelxamesh convert: a file written again in another format, byte order,
// codec or version.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "output.h"
#include "progress.h"

#include <CLI/CLI.hpp>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

namespace tool {

namespace {

// What convert writes: a format and whether it was asked for.
enum class OutputFormat { Keep, Ascii, Binary, LittleEndian, BigEndian };

// An explicit choice wins; with Keep, the input's format is mapped to one the write takes.
PelxaMesh::Format formatFor(OutputFormat choice, PelxaMesh::Format input)
{
    switch (choice) {
    case OutputFormat::Ascii: return PelxaMesh::ASCII;
    case OutputFormat::Binary: return PelxaMesh::BINARY;
    case OutputFormat::LittleEndian: return PelxaMesh::BINARY_LITTLE_ENDIAN;
    case OutputFormat::BigEndian: return PelxaMesh::FORTRAN_BINARY;  // written unframed, big-endian
    case OutputFormat::Keep: break;
    }
    // Native binary is written as little-endian. Any input format other than ASCII or the two
    // little-endian ones goes out as FORTRAN_BINARY, the big-endian form.
    switch (input) {
    case PelxaMesh::ASCII: return PelxaMesh::ASCII;
    case PelxaMesh::BINARY_LITTLE_ENDIAN:
    case PelxaMesh::BINARY_NATIVE: return PelxaMesh::BINARY_LITTLE_ENDIAN;
    default: return PelxaMesh::FORTRAN_BINARY;
    }
}

// Reads the whole input, checks the option combinations that depend on the input's own format, and
// settles the version and each array's codec. It then writes through an Output that is committed
// only after a successful write, optionally adds the side index, and returns one of the ExitCode
// values.
int runConvert(const std::string& in, const std::string& out, OutputFormat choice, const std::string& codec,
               unsigned short major, unsigned short minor, bool versionGiven, bool exact, bool index)
{
    Input doc;
    // A local file's arrays are located first, then loaded one after the
    // other: a packed array with a checkpoint index (its side file's) then
    // decodes on every thread at once instead of within the read, on one.
    if (!openInput(in, wholeOrPieces(in), true, doc)) return kBadFile;
    const char* name = doc.name.c_str();
    PelxaMesh& mesh = *doc.mesh;
    // The write needs every value in memory. An array still packed or unread is loaded from its
    // recorded position. One with no position, or whose load returns false, stops the conversion
    // with whyNoValues's reason.
    for (Data* d : arraysWithoutValues(mesh)) {
        if (d->getFilePos() > 0) {
            try {
                ZnString why;
                // On success the next array is taken; a false return falls through to the general
                // complaint below.
                if (d->readData(&why)) continue;
            } catch (const ZnMemoryException& e) {
                complain("%s: cannot load array %s: %s", name, arrayLabel(d).c_str(), e.what());
                return kBadFile;
            }
        }
        complain("%s: array %s could not be decoded: %s", name, arrayLabel(d).c_str(), whyNoValues(d).c_str());
        return kBadFile;
    }
    // Repeats the flag checks of runConvertCommand for Keep, which only the input's format
    // settles. For example, an ASCII input with --codec VoZip and no format flag is refused here.
    PelxaMesh::Format format = formatFor(choice, doc.format);
    if (format == PelxaMesh::ASCII && !codec.empty() && codec != "none") {
        complain("--codec: %s is ASCII, and ASCII files have no codecs", name);
        return kUsage;
    }
    // For example, --exact with no format flag on a binary input reaches this check.
    if (exact && format != PelxaMesh::ASCII) {
        complain("--exact: the output is binary, which keeps every value as it is; --exact is for ASCII outputs");
        return kUsage;
    }
    // An explicit --version wins; else the input's header version when it is nonzero (an input at
    // 2.1 writes 2.1); else 3.0.
    if (!versionGiven && doc.versionMajor != 0) {
        major = doc.versionMajor;
        minor = doc.versionMinor;
    } else if (!versionGiven) {
        major = 3;  // a first line without a version: the library's own default
        minor = 0;
    }
    int64_t bytes = 0;
    // Null entries are skipped. A string array is refused for ASCII only when it has elements, so
    // an empty one still converts.
    for (Data* d : mesh.dataList) {
        if (!d) continue;
        if (format == PelxaMesh::ASCII && d->primType() == ZnPrimType::STRING && d->elementCount() > 0) {
            complain("%s: array %s holds strings, which have no ASCII form: choose a binary output", name,
                     arrayLabel(d).c_str());
            return kBadFile;
        }
        // Sums the sizes for the progress bar's total; only positive counts add to it.
        if (d->byteCount() > 0) bytes += d->byteCount();
        // Text has no packed form; a binary output packs as asked, or as the input did.
        if (format == PelxaMesh::ASCII)
            d->setCodec(nullptr);
        else if (!codec.empty() && d->primType() != ZnPrimType::STRING)
            d->setCodec(codec == "none" ? nullptr : codec.c_str());
    }

    // The input's arrays are all in memory before the output exists, so a
    // file converted onto itself is read whole before it is replaced.
    Output output(out);
    // An output that cannot be opened ends the command here with no message of its own.
    if (!output.stream()) return kBadFile;
    // Cleared so that after a failed write a nonzero errno belongs to the write; if it is still
    // zero, only "cannot write" is said.
    errno = 0;
    int written;
    {
        // The bar lives only for the write, so its scope has ended before any message below is
        // printed.
        ProgressBar bar("writing", shownName(out), bytes);
        // A process-wide setting, set before every write so that only --exact selects the shortest
        // round-trip text.
        PelxaMesh::setExactAscii(exact);
        written = mesh.write(output.stream(), format, major, minor);
    }
    if (!written) {
        complain("%s: cannot write%s%s", output.name(), errno ? ": " : "", errno ? strerror(errno) : "");
        return kBadFile;
    }
    // The side index is written after the commit because writeSideIndexOf opens the output again
    // by its path.
    if (!output.commit()) return kBadFile;
    int packed = 0;
    if (index && !writeSideIndexOf(out, packed)) return kBadFile;
    // Counted only for ASCII outputs; changed values give a warning, and the command still returns
    // kOk.
    const int64_t changed = format == PelxaMesh::ASCII ? PelxaMesh::asciiValuesChanged() : 0;
    if (changed > 0)
        complain("warning: %s: %lld value%s changed by the ASCII form's 6 significant digits; --exact writes "
                 "every value exactly",
                 output.name(), (long long)changed, changed == 1 ? "" : "s");
    return kOk;
}

// "M.m" with numbers that fit the header's version fields.
bool parseVersion(const std::string& text, unsigned short& major, unsigned short& minor)
{
    // Exactly three conversions are required: "3.0" gives three, while "3.0x" gives four and "3"
    // gives one, so both are refused. Values over 65535, such as "70000.0", do not fit the header
    // fields.
    unsigned a = 0, b = 0;
    char dot = 0, extra = 0;
    if (sscanf(text.c_str(), "%u%c%u%c", &a, &dot, &b, &extra) != 3 || dot != '.' || a > 65535 || b > 65535)
        return false;
    // %u accepts a leading sign or blanks, so "+3.0" passes sscanf; this character check refuses
    // it.
    if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
    major = (unsigned short)a;
    minor = (unsigned short)b;
    return true;
}

// level stays -1 when --level is not given and is handed to setZipLevel as it is.
struct ConvertArgs {
    std::string in, out, codec, version;
    bool ascii = false, binary = false, little = false, big = false, exact = false, index = false;
    int level = -1;
};

// Checks what the flags alone decide. Every usage problem is reported before a single help hint is
// printed, and then the work goes to runConvert.
int runConvertCommand(const ConvertArgs& args)
{
    unsigned short major = 0, minor = 0;
    bool usage = false;
    if (!args.version.empty() && !parseVersion(args.version, major, minor)) {
        complain("--version: '%s' is not a version M.m", args.version.c_str());
        usage = true;
    }
    if (args.ascii && !args.codec.empty() && args.codec != "none") {
        complain("--codec: an ASCII output has no codecs");
        usage = true;
    }
    if (args.exact && (args.binary || args.little || args.big)) {
        complain("--exact: a binary output keeps every value as it is; --exact is for ASCII outputs");
        usage = true;
    }
    if (usage) {
        fprintf(stderr, "Run 'pelxamesh convert --help' for more.\n");
        return kUsage;
    }
    // Set before anything is read or written, as a library-wide setting.
    PelxaMesh::setZipLevel(args.level);
    // The excludes below allow at most one format flag, so at most one branch applies; Keep is
    // used when none is given.
    OutputFormat choice = args.ascii    ? OutputFormat::Ascii
                          : args.binary ? OutputFormat::Binary
                          : args.little ? OutputFormat::LittleEndian
                          : args.big    ? OutputFormat::BigEndian
                                        : OutputFormat::Keep;
    if (args.index && args.out == "-") {
        complain("--index: the side index is written beside an output file, not standard output");
        fprintf(stderr, "Run 'pelxamesh convert --help' for more.\n");
        return kUsage;
    }
    // versionGiven is derived from non-empty text, so "--version 0.0" is written as 0.0 and not
    // replaced by the input's version.
    return runConvert(args.in, args.out, choice, args.codec, major, minor, !args.version.empty(), args.exact,
                      args.index);
}

}  // namespace

// The parsed values live in a shared ConvertArgs that the returned Run captures, so they outlive
// this function and are read only when the command runs.
Run addConvert(CLI::App& command)
{
    auto args = std::make_shared<ConvertArgs>();
    command.description("Writes a file in another format, byte order, codec or version; by default in the input's "
                        "format");
    command.add_option("IN", args->in, "The input file ('-': standard input)")->required();
    command.add_option("OUT", args->out, "The output file ('-': standard output)")->required()->check(localOutput);
    CLI::Option* ascii = command.add_flag("--ascii", args->ascii, "ASCII values");
    CLI::Option* binary = command.add_flag("--binary", args->binary, "The library's default binary format "
                                                                     "(little-endian)");
    CLI::Option* little = command.add_flag("--little-endian", args->little, "Little-endian binary");
    CLI::Option* big = command.add_flag("--big-endian", args->big, "Big-endian binary");
    command.add_flag("--exact", args->exact, "Write ASCII values as the shortest text that reads back to the same "
                                             "value (default: 6 significant digits, as the format's own files)");
    ascii->excludes(binary)->excludes(little)->excludes(big);
    binary->excludes(little)->excludes(big);
    little->excludes(big);
    // "none" writes every numeric array unpacked; string arrays keep their codec in any case.
    command.add_option("--codec", args->codec, "Pack every numeric array of a binary output with this codec "
                                               "('none': unpacked)")
        ->check(CLI::IsMember({"VoByteRLE", "VoZip", "VoRLEZ", "none"}));
    command.add_option("--level", args->level, "zlib level of VoZip and VoRLEZ, 1 (fastest) to 9 (smallest) "
                                               "(default: zlib's default, 6)")
        ->check(CLI::Range(1, 9));
    command.add_flag("--index", args->index, "Write OUT.pxi beside the output too, the side index of its packed "
                                             "arrays (see 'pelxamesh index')");
    command.add_option("--version", args->version, "The version written on the first line, M.m (default: the "
                                                   "input's)");
    return [args] { return runConvertCommand(*args); };
}

}  // namespace tool
