// The pelxamesh command-line tool: describes, checks, converts, extracts,
// summarises and draws slices of PelxaMesh files. It uses the library's
// public API only, so it runs against the installed shared library with its
// hidden symbols.
//
// Exit codes: 0 success, 1 a file that cannot be read, is invalid or cannot
// be written, 2 a usage error, 130 and 143 when SIGINT or SIGTERM ended it.
// Messages go to standard error and name the file. An output file is
// replaced only once it is complete: a failure or a signal leaves the old one.
#include <pelxamesh/pelxamesh.h>

#include "slice.h"

#include <CLI/CLI.hpp>

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace {

// Process exit statuses; the signal handler exits with 128 plus the signal instead, 130 for SIGINT
// and 143 for SIGTERM.
enum ExitCode { kOk = 0, kBadFile = 1, kUsage = 2 };

using Document = std::unique_ptr<PelxaMesh>;
using Data = PelxaMesh::Data;

// ------------------------------------------------------------------ messages

void complain(const char* format, ...) PELXAMESH_PRINTF(1, 2);

// Prefixes the tool's name and ends the line itself, so callers pass a bare message: complain("%s:
// is a directory", "a.am") prints "pelxamesh: a.am: is a directory". Arguments such as
// strerror(errno) are evaluated before the call, so the writes here cannot change the errno they
// report.
void complain(const char* format, ...)
{
    fputs("pelxamesh: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// The temporary of the output being written, for the signal handler to
// remove: an unnamed temporary vanishes with the process by itself, but a
// named one (or an unnamed one being given its name) would stay.
std::atomic<const char*> pendingTemporary{nullptr};

// Runs inside the signal handler, so it calls only unlink and _exit, both async-signal-safe; _exit
// skips atexit handlers and stdio flushing. The status is 128 plus the signal: SIGINT (2) gives
// 130.
extern "C" void endOnSignal(int signal)
{
    if (const char* name = pendingTemporary.load()) unlink(name);
    _exit(128 + signal);
}

// Called first in main, before any output exists, so every temporary created later is removed when
// SIGINT or SIGTERM arrives.
void endOnSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Past the file size limit a write then fails with a message instead of
    // the process being killed.
    signal(SIGXFSZ, SIG_IGN);
}

// A command's output: standard output, a FIFO or a device written in place,
// or a file that replaces the old one only when commit() succeeds.
class Output {
public:
    // Opens the output at once; on success the temporary's name is published so that a signal from
    // now on removes it. On failure fp_ stays null and the message tells whether no temporary
    // could be made in the output's folder or the output itself could not be created.
    explicit Output(const std::string& path) : name_(path == "-" ? "standard output" : path)
    {
        fp_ = file_.open(path.c_str());
        if (fp_) pendingTemporary.store(file_.temporaryName());
        else if (const char* folder = file_.failedFolder())
            complain("%s: cannot create a temporary file in %s: %s", name_.c_str(), folder, strerror(errno));
        else complain("%s: cannot create: %s", name_.c_str(), strerror(errno));
    }
    // Runs abandon on every path, committed or not, so a command that returns early after opening
    // its output leaves the old file; the name is cleared only after abandon, so a signal arriving
    // during abandon still finds it.
    ~Output()
    {
        file_.abandon();
        pendingTemporary.store(nullptr);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    FILE* stream() const { return fp_; }
    const char* name() const { return name_.c_str(); }
    // Puts the output in place; complains and returns false when that fails.
    bool commit()
    {
        // The name is cleared whether or not commit succeeded, so the signal handler never unlinks
        // a path once commit has run; errno is read straight after commit for the message.
        bool ok = file_.commit();
        if (!ok) complain("%s: write failed: %s", name(), strerror(errno));
        pendingTemporary.store(nullptr);
        return ok;
    }

private:
    ZnAtomicFile file_;
    FILE* fp_;
    std::string name_;
};

// The library's reports already name the input and line; they are passed on
// as they are, and counted so that the tool adds its own words only where
// the library said nothing.
int libraryReports = 0;

// Installed as the library's error handler in main; writes the library's text unchanged, adding no
// prefix or newline, and counts it so load can tell whether the library already explained a
// failure.
void passOnReport(const char* text)
{
    fputs(text, stderr);
    ++libraryReports;
}

// '-' is shown as "<stdin>"; any other path is returned as its own c_str(), so the pointer is
// valid only while path lives and is unchanged.
const char* shownName(const std::string& path)
{
    return path == "-" ? "<stdin>" : path.c_str();
}

// ------------------------------------------------------------------ names

const char* formatName(int format)
{
    // Maps the library's format codes to the names messages and JSON use; BINARY_NATIVE is shown
    // under the little-endian name, and any other code as "unknown".
    switch (format) {
    case PelxaMesh::ASCII: return "ASCII";
    case PelxaMesh::BINARY: return "BINARY";
    case PelxaMesh::BINARY_LITTLE_ENDIAN:
    case PelxaMesh::BINARY_NATIVE: return "BINARY-LITTLE-ENDIAN";
    case PelxaMesh::FORTRAN_BINARY: return "FORTRAN-BINARY";
    default: return "unknown";
    }
}

const char* methodName(int method)
{
    // Indexes a table of seven names by method id; ids outside 0 to 6, negative ones included,
    // give "unknown" instead of reading past the table.
    static const char* const names[] = {"Constant",    "Linear",        "Trilinear",     "EdgeElem",
                                        "LinearTetra", "TrilinearHexa", "LinearTriangle"};
    return method >= 0 && method < 7 ? names[method] : "unknown";
}

const char* typeName(int type)
{
    // Falls back to "unknown" when the library has no name for the type, so printf and JSON never
    // get a null.
    const char* name = ZnPrimType::nameOf(type);
    return name ? name : "unknown";
}

// Stands in for a null name in text output, where passing null to printf's %s is undefined.
const char* orNone(const char* text)
{
    return text ? text : "(none)";
}

// --------------------------------------------------------------- progress bar

// Shown on standard error while a large file is read or written, when
// standard error is a terminal; erased again when the operation ends.
class ProgressBar {
public:
    // 64 MiB (64 << 20 = 67108864 bytes); only inputs or outputs strictly larger get a bar.
    static const int64_t kThreshold = int64_t(64) << 20;

    // Listens to the library while alive when the file of size bytes is
    // large enough and someone watches the terminal.
    ProgressBar(const char* verb, const std::string& path, int64_t size)
        : verb_(verb), path_(shownName(path)), listening_(false), shown_(false), percent_(-1)
    {
        // An unknown size (-1), a small one or a redirected standard error never shows a bar. Only
        // when it will show is the handler registered, with this bar as its user pointer, so the
        // bar must outlive the library call; each caller here puts the bar in a block around that
        // call.
        listening_ = size > kThreshold && isatty(STDERR_FILENO);
        if (listening_) PelxaMesh::setProgressHandler(&ProgressBar::update, this);
    }
    ~ProgressBar()
    {
        // Unregisters unconditionally, whether or not this bar registered, and erases a drawn bar
        // so that messages that follow on standard error start on a clean line.
        PelxaMesh::setProgressHandler(nullptr, nullptr);
        erase();
    }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // For reads the tool does itself: the handler to call with this bar,
    // null when the bar stays hidden.
    PelxaMesh::ProgressHandler handler() const { return listening_ ? &ProgressBar::update : nullptr; }

private:
    // The library's progress callback; it returns true on every path. A call without an expected
    // total is ignored, and reaching the total erases the bar. Example: 50 MiB of 200 MiB gives
    // percent 25 and 50 * 30 / 200 = 7 filled cells, drawn as 7 '#' and 23 '.'.
    static bool update(int64_t done, int64_t expected, void* user)
    {
        ProgressBar* bar = static_cast<ProgressBar*>(user);
        if (expected <= 0) return true;
        if (done >= expected) {
            bar->erase();
            return true;
        }
        int percent = (int)(done * 100 / expected);
        if (percent == bar->percent_) return true;  // redrawn only when it moves
        bar->percent_ = percent;
        const int width = 30;
        int filled = (int)(done * width / expected);
        char cells[width + 1];
        for (int i = 0; i < width; ++i) cells[i] = i < filled ? '#' : '.';
        cells[width] = '\0';
        // The leading carriage return moves back to the start of the line so each redraw
        // overwrites the last; sizes are shown in whole MiB by shifting right 20 bits.
        fprintf(stderr, "\r%s %s [%s] %3d%% (%lld of %lld MiB)", bar->verb_, bar->path_.c_str(), cells,
                percent, (long long)(done >> 20), (long long)(expected >> 20));
        fflush(stderr);
        bar->shown_ = true;
        return true;
    }
    // Clears the line with a carriage return and the ANSI erase-to-end-of-line sequence; shown_
    // keeps it from writing anything when no bar was drawn or it was already erased.
    void erase()
    {
        if (!shown_) return;
        fputs("\r\033[K", stderr);
        fflush(stderr);
        shown_ = false;
    }

    const char* verb_;
    std::string path_;
    bool listening_;
    bool shown_;
    int percent_;
};

// -1, which keeps a ProgressBar hidden, for standard input, a path that cannot be stat'ed and
// anything but a regular file, such as a FIFO or a device.
int64_t fileSize(const std::string& path)
{
    struct stat st;
    if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (int64_t)st.st_size;
}

// ------------------------------------------------------------------ loading

// A document with the format and version of the file it came from.
struct Loaded {
    // Null when the read failed; the format and version are copied from the library even then.
    Document mesh;
    PelxaMesh::Format format;
    unsigned short versionMajor;
    unsigned short versionMinor;
};

// Reads path ("-": standard input). With locateOnly, binary arrays are only
// located, not read. Reports why when it fails.
bool load(const std::string& path, bool locateOnly, bool showProgress, Loaded& out)
{
    // Rejects a directory, reads with position recording set as asked under a progress bar, copies
    // the format and version the library left, then explains a failure only when the library
    // reported nothing.
    const char* name = shownName(path);
    struct stat st;
    // A failed stat is not an error here: a missing path goes on to the read and is reported
    // below.
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        complain("%s: is a directory", name);  // it would read as an empty file
        return false;
    }
    // The library's report count before the read; a difference afterwards means the library
    // already said why.
    int reportsBefore = libraryReports;
    // recordFilePosition is library-wide state: set just for this read and reset to 0 right after,
    // so it cannot carry into a later read.
    PelxaMesh::recordFilePosition = locateOnly ? 1 : 0;
    {
        // The bar lives only for the read, so it is erased before any message below is printed;
        // with showProgress false its size is -1 and it stays hidden.
        ProgressBar bar("reading", path, showProgress ? fileSize(path) : -1);
        // Standard input is passed as a null path.
        out.mesh.reset(PelxaMesh::read(path == "-" ? nullptr : path.c_str()));
    }
    PelxaMesh::recordFilePosition = 0;
    out.format = PelxaMesh::format;
    out.versionMajor = PelxaMesh::versionMajor;
    out.versionMinor = PelxaMesh::versionMinor;
    if (out.mesh) return true;
    // The tool speaks only when the library was silent: reopening with fopen tells a file that
    // cannot be opened, with errno's reason, from one that opened but is not valid. For standard
    // input nothing is reopened and the input is called not valid.
    if (libraryReports == reportsBefore) {
        // The library reports nothing when the file cannot be opened.
        FILE* fp = path == "-" ? nullptr : fopen(path.c_str(), "rb");
        if (path != "-" && !fp)
            complain("%s: cannot open: %s", name, strerror(errno));
        else
            complain("%s: not a valid PelxaMesh file", name);
        if (fp) fclose(fp);
    }
    return false;
}

// The arrays that hold no values after a complete read: a codec the library
// does not know leaves its array packed, and the read still succeeds.
std::vector<Data*> arraysWithoutValues(const PelxaMesh& mesh)
{
    // Null entries and empty arrays are skipped; both callers load with locateOnly false, so a
    // missing pointer here marks values that were never unpacked.
    std::vector<Data*> missing;
    for (Data* d : mesh.dataList)
        if (d && d->elementCount() > 0 && !d->dataPtr()) missing.push_back(d);
    return missing;
}

std::string arrayLabel(const Data* d)
{
    // "Density (@1)" for a named array with a reference, "(unnamed)" when there is no name, and no
    // parentheses when there is no reference.
    std::string label = d->name() ? d->name() : "(unnamed)";
    if (d->reference()) label += std::string(" (") + d->reference() + ")";
    return label;
}

// The arrays of a document for a message: "Density (@1), Labels (@2)", or "none".
std::string arrayList(const PelxaMesh& mesh)
{
    // Null entries are skipped; a document with no arrays, or only null ones, gives "none".
    std::string known;
    for (Data* d : mesh.dataList)
        if (d) known += (known.empty() ? "" : ", ") + arrayLabel(d);
    return known.empty() ? "none" : known;
}

// The array named by key: its reference ("@2") or its name, which must then
// be unique. Reports the choice it could not make.
Data* findArray(const PelxaMesh& mesh, const std::string& file, const std::string& key)
{
    // References are tried first, so "@2" finds the array whose reference is @2 even if another
    // array is named "@2".
    for (Data* d : mesh.dataList)
        if (d && d->reference() && key == d->reference()) return d;
    // Then names: every match is counted, so a name shared by two arrays is refused instead of
    // resolved to either.
    Data* found = nullptr;
    int matches = 0;
    for (Data* d : mesh.dataList)
        if (d && d->name() && key == d->name()) {
            found = d;
            ++matches;
        }
    if (matches == 1) return found;
    if (matches > 1) {
        complain("%s: %d arrays are named %s; name one by its reference (@n)", shownName(file), matches, key.c_str());
        return nullptr;
    }
    // No match at all lists every array so the user can choose; each null return has complained
    // first.
    complain("%s: no array %s (arrays: %s)", shownName(file), key.c_str(), arrayList(mesh).c_str());
    return nullptr;
}

// Why an array that should have values has none.
std::string whyNoValues(const Data* d)
{
    // A codec the library cannot find is reported as unknown; a known codec that left no values as
    // corrupt or truncated data; an unpacked array without values as truncated.
    if (d->getCodec() && !PelxaMesh::findCodec(d->getCodec())) return std::string("unknown codec ") + d->getCodec();
    if (d->getCodec()) return std::string("corrupt or truncated ") + d->getCodec() + " data";
    return "truncated data";
}

// The values of d, loading them from their recorded position when needed.
const void* valuesOf(Data* d, const std::string& file)
{
    // Values already in memory are returned as they are, and an array with no elements gets no
    // read.
    if (d->dataPtr() || d->elementCount() == 0) return d->dataPtr();
    const void* values = nullptr;
    try {
        // readData fetches the values from the recorded file position; a memory failure comes as
        // an exception, which becomes a message here instead of ending the command.
        values = d->readData();
    } catch (const ZnMemoryException& e) {
        complain("%s: cannot load array %s: %s", shownName(file), arrayLabel(d).c_str(), e.what());
        return nullptr;
    }
    // A null result without an exception is explained by whyNoValues.
    if (!values) complain("%s: cannot load array %s: %s", shownName(file), arrayLabel(d).c_str(), whyNoValues(d).c_str());
    return values;
}

bool finishOutput(FILE* fp, const char* name)
{
    // fflush pushes out what is buffered, and ferror catches an earlier failed write, such as a
    // printf to a full disk, that no caller checked at the time.
    if (fflush(fp) != 0 || ferror(fp)) {
        complain("%s: write failed: %s", name, strerror(errno));
        return false;
    }
    return true;
}

// --------------------------------------------------------------------- JSON

// A small JSON writer: objects and arrays, indented by two blanks.
class Json {
public:
    // Starts at depth 0 with nothing written, so the first value or container goes out with no
    // comma or newline.
    explicit Json(FILE* fp) : fp_(fp), depth_(0), first_(true), afterKey_(false) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The key and its colon go out now; afterKey_ makes the next item() skip the comma and newline
    // so the value stays on the key's line.
    void key(const char* k)
    {
        item();
        string(k);
        fputs(": ", fp_);
        afterKey_ = true;
    }
    void value(const char* s)
    {
        item();
        if (s)
            string(s);
        else
            fputs("null", fp_);
    }
    void value(int64_t v)
    {
        item();
        fprintf(fp_, "%lld", (long long)v);
    }
    void value(double v)
    {
        item();
        if (!isfinite(v)) {
            fputs("null", fp_);  // JSON has no NaN or infinity
            return;
        }
        char text[64];
        // std::to_chars without a precision writes the shortest text that reads back as the same
        // double, so 0.1 comes out as "0.1".
        auto r = std::to_chars(text, text + sizeof text, v);
        fwrite(text, 1, (size_t)(r.ptr - text), fp_);
    }
    void null()
    {
        item();
        fputs("null", fp_);
    }
    void finish() { fputc('\n', fp_); }

private:
    // Counts as an item of its parent, then raises the depth; first_ set true means the
    // container's first member gets no comma.
    void open(char c)
    {
        item();
        fputc(c, fp_);
        ++depth_;
        first_ = true;
    }
    void close(char c)
    {
        // The depth drops first so the closing bracket sits at its opener's indent; first_ false
        // afterwards puts a comma before the next sibling.
        --depth_;
        if (!first_) newline();
        fputc(c, fp_);
        first_ = false;
    }
    // Example: beginObject, key("a"), value(1), key("b"), value(2), endObject writes {, a newline,
    // two blanks and "a": 1, then a comma, newline, two blanks and "b": 2, then a newline and }.
    void item()
    {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        // A top-level value at depth 0 gets no newline.
        if (depth_ > 0) {
            if (!first_) fputc(',', fp_);
            newline();
        }
        first_ = false;
    }
    void newline()
    {
        fputc('\n', fp_);
        for (int i = 0; i < depth_; ++i) fputs("  ", fp_);
    }
    // Bytes that are not UTF-8 are taken as Latin-1, so the output is valid JSON.
    void string(const char* s)
    {
        fputc('"', fp_);
        const unsigned char* p = (const unsigned char*)s;
        while (*p) {
            unsigned char c = *p;
            int n = utf8Length(p);
            if (c == '"' || c == '\\') {
                fputc('\\', fp_);
                fputc(c, fp_);
            } else if (c < 0x20) {
                fprintf(fp_, "\\u%04x", c);
            } else if (c < 0x80 || n > 0) {
                fwrite(p, 1, n > 0 ? (size_t)n : 1, fp_);
                // p moves past the rest of the sequence here and past its first byte at the end of
                // the loop.
                p += n > 0 ? n - 1 : 0;
            } else {
                fprintf(fp_, "\\u%04x", c);
            }
            ++p;
        }
        fputc('"', fp_);
    }
    // Length of the well-formed UTF-8 sequence at p, or 0.
    static int utf8Length(const unsigned char* p)
    {
        // Leading bytes 0xc0 and 0xc1, which could only start overlong forms, give 0, as do
        // continuation bytes 0x80 to 0xbf; bytes above 0xf4 are refused below.
        int n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 && p[0] < 0xe0 ? 2 : 0;
        if (p[0] < 0x80) return 1;
        if (p[0] > 0xf4) return 0;
        // A NUL in place of a continuation byte fails this test, so the check never reads past the
        // string's end.
        for (int i = 1; i < n; ++i)
            if ((p[i] & 0xc0) != 0x80) return 0;
        // Overlong three-byte forms after 0xe0 and UTF-16 surrogates after 0xed are refused, as
        // are overlong four-byte forms after 0xf0 and code points beyond U+10FFFF after 0xf4.
        if (n == 3 && ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0))) return 0;
        if (n == 4 && ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))) return 0;
        return n;
    }

    FILE* fp_;
    int depth_;
    bool first_;
    bool afterKey_;
};

// Item i of a packed buffer of the given type, widened to double, which holds every value of these
// integer types exactly. COMPLEX reads floats, so complex value k has its real part at item 2k and
// its imaginary part at 2k+1; any other type gives 0.
double itemAsDouble(const void* items, int type, int i)
{
    switch (type) {
    case ZnPrimType::UINT8: return static_cast<const uint8_t*>(items)[i];
    case ZnPrimType::INT16: return static_cast<const int16_t*>(items)[i];
    case ZnPrimType::INT32: return static_cast<const int32_t*>(items)[i];
    case ZnPrimType::FLOAT32:
    case ZnPrimType::COMPLEX: return static_cast<const float*>(items)[i];
    case ZnPrimType::FLOAT64: return static_cast<const double*>(items)[i];
    case ZnPrimType::UINT16: return static_cast<const uint16_t*>(items)[i];
    default: return 0;
    }
}

// Writes a bundle as an array of objects, recursing into nested bundles under "entries"; a
// parameter has a type and either a string value or an array of numbers.
void parametersJson(Json& json, const VoParamBundle& bundle)
{
    json.beginArray();
    for (int i = 0; i < bundle.size(); ++i) {
        const VoParamBase* entry = bundle.entry(i);
        json.beginObject();
        json.key("name");
        json.value(entry->name());
        if (entry->isBundle()) {
            json.key("entries");
            parametersJson(json, *static_cast<const VoParamBundle*>(entry));
        } else {
            const VoParameter* p = static_cast<const VoParameter*>(entry);
            json.key("type");
            json.value(typeName(p->primType()));
            if (p->primType() == ZnPrimType::STRING) {
                json.key("value");
                json.value(p->getString());
            } else {
                json.key("values");
                json.beginArray();
                // Complex parameters have two floats per component: dim 3 gives 6 items.
                int items = p->primType() == ZnPrimType::COMPLEX ? 2 * p->dim() : p->dim();
                // Integer types are written as integers, so a value 3 reads 3 and not 3.0; the
                // cast back from double is exact for every integer type itemAsDouble reads.
                bool integral = p->primType() != ZnPrimType::FLOAT32 && p->primType() != ZnPrimType::FLOAT64 &&
                                p->primType() != ZnPrimType::COMPLEX;
                // A parameter without data gives an empty values array.
                for (int k = 0; k < items && p->data(); ++k) {
                    double v = itemAsDouble(p->data(), p->primType(), k);
                    if (integral)
                        json.value((int64_t)v);
                    else
                        json.value(v);
                }
                json.endArray();
            }
        }
        json.endObject();
    }
    json.endArray();
}

// ------------------------------------------------------------------ commands

void infoJson(const Loaded& doc, const std::string& file)
{
    // One object whose keys come in a fixed order: file, format and its numeric code, version,
    // then locations, arrays, fields and parameters. Null stands wherever a name, location, codec,
    // packed size or file offset is missing.
    const PelxaMesh& mesh = *doc.mesh;
    Json json(stdout);
    json.beginObject();
    json.key("file");
    json.value(shownName(file));
    json.key("format");
    json.value(formatName(doc.format));
    json.key("formatCode");
    json.value((int64_t)doc.format);
    json.key("version");
    // The version is a string such as "3.0", not a number, so a minor version 10 is not read back
    // as 3.1.
    json.value((std::to_string(doc.versionMajor) + "." + std::to_string(doc.versionMinor)).c_str());

    json.key("locations");
    json.beginArray();
    for (const PelxaMesh::Location* l : mesh.locationList) {
        json.beginObject();
        json.key("name");
        json.value(l->name());
        json.key("dims");
        json.beginArray();
        for (int i = 0; i < l->nDim(); ++i) json.value((int64_t)l->dims()[i]);
        json.endArray();
        json.key("nodes");
        json.value(l->nNodes());
        json.endObject();
    }
    json.endArray();

    json.key("arrays");
    json.beginArray();
    for (const Data* d : mesh.dataList) {
        json.beginObject();
        json.key("reference");
        json.value(d->reference());
        json.key("name");
        json.value(d->name());
        json.key("location");
        json.value(d->location() ? d->location()->name() : nullptr);
        json.key("type");
        json.value(typeName(d->primType()));
        json.key("dim");
        json.value((int64_t)d->dim());
        json.key("codec");
        json.value(d->getCodec());
        json.key("packedBytes");
        // Only packed arrays have a packed size; the cast through uint32_t reads the coded size as
        // unsigned 32-bit, so it never shows negative.
        if (d->getCodec())
            json.value((int64_t)(uint32_t)d->getCodedSize());
        else
            json.null();
        json.key("bytes");
        json.value(d->byteCount());
        json.key("offset");
        // Only a positive file position is written; 0 or less becomes null.
        if (d->getFilePos() > 0)
            json.value(d->getFilePos());
        else
            json.null();
        json.endObject();
    }
    json.endArray();

    json.key("fields");
    json.beginArray();
    for (const PelxaMesh::Field* f : mesh.fieldList) {
        json.beginObject();
        json.key("name");
        json.value(f->name());
        json.key("type");
        json.value(typeName(f->primType()));
        json.key("dim");
        json.value((int64_t)f->dim());
        json.key("method");
        json.value(methodName(f->methodId()));
        json.key("arrays");
        json.beginArray();
        // Fields name their arrays by reference; an array removed from the field gives null.
        for (int i = 0; i < f->nData(); ++i) json.value(f->data(i) ? f->data(i)->reference() : nullptr);
        json.endArray();
        json.endObject();
    }
    json.endArray();

    json.key("parameters");
    parametersJson(json, mesh.parameters);
    json.endObject();
    json.finish();
}

// The same facts as infoJson in aligned columns, with "(none)" for empty lists and missing names,
// e.g. "  @1    Density              on Lattice        float[1]        4194304 bytes, at offset
// 1234".
void infoText(const Loaded& doc, const std::string& file)
{
    const PelxaMesh& mesh = *doc.mesh;
    printf("%s: %s, version %u.%u\n", shownName(file), formatName(doc.format), doc.versionMajor, doc.versionMinor);

    printf("Locations:\n");
    if (mesh.locationList.size() == 0) printf("  (none)\n");
    for (const PelxaMesh::Location* l : mesh.locationList) {
        std::string dims;
        // Dims read as "64 x 64 x 32".
        for (int i = 0; i < l->nDim(); ++i) dims += (i ? " x " : "") + std::to_string(l->dims()[i]);
        printf("  %-20s %-20s %lld nodes\n", orNone(l->name()), dims.c_str(), (long long)l->nNodes());
    }

    printf("Arrays:\n");
    if (mesh.dataList.size() == 0) printf("  (none)\n");
    for (const Data* d : mesh.dataList) {
        std::string type = std::string(typeName(d->primType())) + "[" + std::to_string(d->dim()) + "]";
        printf("  %-5s %-20s on %-14s %-10s %12lld bytes", orNone(d->reference()), orNone(d->name()),
               d->location() ? orNone(d->location()->name()) : "(detached)", type.c_str(), (long long)d->byteCount());
        // Packed size and codec are appended only for packed arrays.
        if (d->getCodec())
            printf(", %s %u bytes packed", d->getCodec(), (unsigned)d->getCodedSize());
        if (d->getFilePos() > 0) printf(", at offset %lld", (long long)d->getFilePos());
        printf("\n");
    }

    printf("Fields:\n");
    if (mesh.fieldList.size() == 0) printf("  (none)\n");
    for (const PelxaMesh::Field* f : mesh.fieldList) {
        std::string arrays;
        for (int i = 0; i < f->nData(); ++i) {
            const Data* d = f->data(i);
            arrays += i ? ", " : "";
            arrays += d ? arrayLabel(d) : "(removed)";
        }
        printf("  %-20s %s[%d] %s of %s\n", orNone(f->name()), typeName(f->primType()), f->dim(),
               methodName(f->methodId()), arrays.empty() ? "no array" : arrays.c_str());
    }

    // The tree in header form, which names itself.
    if (mesh.parameters.size() == 0)
        printf("Parameters:\n  (none)\n");
    else
        mesh.parameters.print(stdout, 0, "Parameters");
}

// The exit status also covers the write to standard output, so info whose output could not be
// written, for example to a full disk, ends with 1.
int runInfo(const std::string& file, bool asJson)
{
    Loaded doc;
    // Positions instead of values: a file of many gigabytes is described
    // after reading its header and seeking over its blocks.
    if (!load(file, true, false, doc)) return kBadFile;
    if (asJson)
        infoJson(doc, file);
    else
        infoText(doc, file);
    return finishOutput(stdout, "standard output") ? kOk : kBadFile;
}

// Each file is read completely and judged on its own: a bad file makes the status 1, but the
// remaining files are still checked.
int runCheck(const std::vector<std::string>& files)
{
    int result = kOk;
    for (const std::string& file : files) {
        Loaded doc;
        // locateOnly false reads and decodes every array, which is the check itself; large files
        // show a bar.
        bool sound = load(file, false, true, doc);
        if (sound) {
            // A read can succeed with arrays left packed, so each is checked for values and each
            // undecoded one is named.
            for (Data* d : arraysWithoutValues(*doc.mesh)) {
                complain("%s: array %s could not be decoded: %s", shownName(file), arrayLabel(d).c_str(),
                         whyNoValues(d).c_str());
                sound = false;
            }
        }
        if (sound) {
            // What was verified, so that a file holding nothing says so.
            size_t arrays = doc.mesh->dataList.size();
            int64_t values = 0;
            // values sums elementCount over all arrays, the same count stats shows per array.
            for (Data* d : doc.mesh->dataList) values += d->elementCount();
            if (arrays == 0)
                printf("%s: ok (0 arrays)\n", shownName(file));
            else
                printf("%s: ok (%zu array%s, %lld value%s)\n", shownName(file), arrays, arrays == 1 ? "" : "s",
                       (long long)values, values == 1 ? "" : "s");
        } else {
            result = kBadFile;
        }
        // Flushed after each file so its ok line comes out before any message about the next one
        // on standard error.
        fflush(stdout);
    }
    // A failed write to standard output turns even an all-ok run into status 1.
    return finishOutput(stdout, "standard output") ? result : kBadFile;
}

// Minimum, maximum and mean of the finite values of one component, and the
// counts of the others. The sum is compensated (Neumaier), so the mean of
// many values keeps its precision.
struct Summary {
    // min starts at +infinity and max at -infinity so the first finite value replaces both; with
    // no finite value they stay there and the caller prints "-".
    double min = INFINITY, max = -INFINITY, sum = 0, carry = 0;
    int64_t finite = 0, nan = 0, infinite = 0;

    // NaN and infinities are only counted. Neumaier's step keeps in carry what the addition rounds
    // away: with sum 1e16 and v 1, t is 1e16, and since |sum| >= |v| carry gains (1e16 - 1e16) + 1
    // = 1.
    void add(double v)
    {
        if (!isfinite(v)) {
            if (isnan(v))
                ++nan;
            else
                ++infinite;
            return;
        }
        if (v < min) min = v;
        if (v > max) max = v;
        double t = sum + v;
        carry += fabs(sum) >= fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
        ++finite;
    }
    // carry is added back only here; NaN when there was no finite value.
    double mean() const { return finite ? (sum + carry) / (double)finite : NAN; }
};

// Values are interleaved by node, component j of node k at k * dim + j; out is reset to dim fresh
// summaries on every call, so one vector serves array after array.
template <typename T>
void summarise(const T* values, int64_t count, int dim, std::vector<Summary>& out)
{
    out.assign((size_t)dim, Summary());
    // One component needs no stride, so every item goes to the single summary.
    if (dim == 1) {
        Summary& s = out[0];
        for (int64_t i = 0; i < count; ++i) s.add((double)values[i]);
        return;
    }
    // Each pass takes one node's dim items.
    for (int64_t i = 0; i + dim <= count; i += dim)
        for (int j = 0; j < dim; ++j) out[(size_t)j].add((double)values[i + j]);
}

// Picks the element type for summarise; a dim of 0 or less is taken as 1. Types without a case
// here, strings among them, return false and leave out as it was.
bool summariseArray(const Data* d, const void* values, std::vector<Summary>& out)
{
    int64_t count = d->elementCount();
    int dim = d->dim() > 0 ? d->dim() : 1;
    switch ((int)d->primType()) {
    case ZnPrimType::UINT8: summarise(static_cast<const uint8_t*>(values), count, dim, out); return true;
    case ZnPrimType::INT16: summarise(static_cast<const int16_t*>(values), count, dim, out); return true;
    case ZnPrimType::INT32: summarise(static_cast<const int32_t*>(values), count, dim, out); return true;
    case ZnPrimType::FLOAT32:
    case ZnPrimType::COMPLEX: summarise(static_cast<const float*>(values), count, dim, out); return true;
    case ZnPrimType::FLOAT64: summarise(static_cast<const double*>(values), count, dim, out); return true;
    case ZnPrimType::UINT16: summarise(static_cast<const uint16_t*>(values), count, dim, out); return true;
    default: return false;
    }
}

// Seven significant digits say all a float holds; integers and doubles get
// ten, enough for every 32-bit integer.
void printNumber(double v, int digits)
{
    // NaN, which here stands for no finite value, prints as "-" in the same 15-column field as a
    // number.
    if (isnan(v))
        printf(" %15s", "-");
    else
        printf(" %15.*g", digits, v);
}

// Reads the whole file, values included, so dataPtr is used directly and no value is fetched
// later; --array limits the table to the one array findArray picks.
int runStats(const std::string& file, const std::string& only)
{
    Loaded doc;
    if (!load(file, false, true, doc)) return kBadFile;
    std::vector<Data*> arrays;
    if (!only.empty()) {
        Data* d = findArray(*doc.mesh, file, only);
        // An unknown or ambiguous --array has already been reported.
        if (!d) return kBadFile;
        arrays.push_back(d);
    } else {
        for (Data* d : doc.mesh->dataList)
            if (d) arrays.push_back(d);
    }
    printf("%s:\n", shownName(file));
    int result = kOk;
    std::vector<Summary> components;
    for (Data* d : arrays) {
        printf("  %s: %s[%d] on %s, %lld values\n", arrayLabel(d).c_str(), typeName(d->primType()), d->dim(),
               d->location() ? orNone(d->location()->name()) : "(detached)", (long long)d->elementCount());
        // An array with elements but no values is reported and skipped with status 1, but the
        // other arrays are still summarised.
        const void* values = d->elementCount() > 0 ? d->dataPtr() : nullptr;
        if (d->elementCount() > 0 && !values) {
            complain("%s: array %s has no values: %s", shownName(file), arrayLabel(d).c_str(), whyNoValues(d).c_str());
            result = kBadFile;
            continue;
        }
        // An empty array gets its header line and no table.
        if (d->elementCount() == 0) continue;
        if (!summariseArray(d, values, components)) {
            printf("    (no numeric values)\n");
            continue;
        }
        int digits = d->primType() == ZnPrimType::FLOAT32 || d->primType() == ZnPrimType::COMPLEX ? 7 : 10;
        printf("    %9s %15s %15s %15s %10s %10s\n", "component", "min", "max", "mean", "NaN", "infinite");
        for (size_t j = 0; j < components.size(); ++j) {
            const Summary& s = components[j];
            printf("    %9zu", j);
            // With no finite value min and max are still infinite, so NaN is passed to print "-"
            // instead.
            printNumber(s.finite ? s.min : NAN, digits);
            printNumber(s.finite ? s.max : NAN, digits);
            printNumber(s.mean(), digits);
            printf(" %10lld %10lld\n", (long long)s.nan, (long long)s.infinite);
        }
    }
    return finishOutput(stdout, "standard output") ? result : kBadFile;
}

// --box X0:X1,Y0:Y1,...: one half-open range of node indices per dimension
// of the array's location, an end left out meaning that end of the
// dimension. False, having said what is wrong, when the text is not one.
bool parseBox(const std::string& text, const Data& d, Data::Box& box)
{
    // Splits text on commas, one part per dimension, then reads each part as FIRST:END into
    // box.first and box.count. Example: on a 100 x 50 location, "10:20,:5" gives first (10, 0) and
    // count (10, 5).
    const PelxaMesh::Location* l = d.location();
    // An array without a location has 0 dimensions, so every text, which always splits into at
    // least one part, fails the count check.
    const int nDim = l ? l->nDim() : 0;
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t comma = text.find(',', at);
        parts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // "1:2,3:4" on a 3-dimensional location fails here.
    if ((int)parts.size() != nDim) {
        complain("--box: '%s' has %d range%s, the array's location has %d dimension%s", text.c_str(), (int)parts.size(),
                 parts.size() == 1 ? "" : "s", nDim, nDim == 1 ? "" : "s");
        return false;
    }
    // Starting from the whole box keeps the fields not set below, such as the step runExtract
    // uses.
    box = d.wholeBox();
    for (int i = 0; i < nDim; ++i) {
        const std::string& part = parts[(size_t)i];
        const size_t colon = part.find(':');
        // Defaults for an end left out: 0 and the dimension's size.
        long long ends[2] = {0, l->dims()[i]};
        // Exactly one colon: "5" and "1:2:3" are refused.
        bool ok = colon != std::string::npos && part.find(':', colon + 1) == std::string::npos;
        for (int e = 0; e < 2 && ok; ++e) {
            const std::string end = e == 0 ? part.substr(0, colon) : part.substr(colon + 1);
            if (end.empty()) continue;
            char* stop = nullptr;
            errno = 0;
            ends[e] = strtoll(end.c_str(), &stop, 10);
            // strtoll accepts leading blanks, signs and trailing text; requiring a digit first and
            // a full parse refuses " 3", "-3", "+3" and "3x", and errno catches overflow.
            ok = *stop == '\0' && errno == 0 && isdigit((unsigned char)end[0]);
        }
        // END equal to FIRST gives an empty range; ends past the dimension are not checked here
        // but by boxBytes in runExtract.
        if (!ok || ends[1] < ends[0]) {
            complain("--box: '%s' is not a range FIRST:END of node indices with FIRST <= END (either may be left out)",
                     part.c_str());
            return false;
        }
        box.first[i] = ends[0];
        box.count[i] = ends[1] - ends[0];
    }
    return true;
}

// Finds the array, checks the box, then streams the values in pieces of about 4 MiB from input to
// output, swapping bytes when asked; the output is put in place only when every piece was read and
// written.
int runExtract(const std::string& file, const std::string& key, const std::string& out, bool bigEndian,
               const std::string& boxText)
{
    Loaded doc;
    // From a named file, only the bytes asked for are read (a packed array is loaded whole).
    if (!load(file, file != "-", false, doc)) return kBadFile;
    Data* d = findArray(*doc.mesh, file, key);
    if (!d) return kBadFile;
    const bool boxed = !boxText.empty();
    Data::Box box = d->wholeBox();
    // A malformed --box is a usage error (2); a well-formed box the array cannot give is a file
    // error (1) below.
    if (boxed && !parseBox(boxText, *d, box)) return kUsage;
    ZnString why;
    // A negative byte count marks a box the array cannot give; the check runs before the output
    // exists, so the old output stays.
    if (boxed && d->boxBytes(box, Data::AllComponents, &why) < 0) {
        complain("%s: array %s, --box '%s': %s", shownName(file), arrayLabel(d).c_str(), boxText.c_str(),
                 slice::reasonOf(*d, why).c_str());
        return kBadFile;
    }

    // The part goes out in pieces of a few MiB: whole nodes, or for a box
    // slabs along its last dimension.
    const int64_t kPiece = int64_t(4) << 20;
    // Bytes per node, e.g. 12 for an array of three floats; the guard skips the division for an
    // empty array.
    const int64_t nodeBytes = d->elementCount() > 0 ? d->byteCount() / d->location()->nNodes() : 0;
    // Slabs are cut across the box's last dimension, so with x fastest each slab is one contiguous
    // run of the output.
    const int last = boxed ? d->location()->nDim() - 1 : 0;
    int64_t perSlab = 1;
    if (boxed) {
        Data::Box one = box;
        one.count[last] = 1;
        // The bytes of one slab: the box with its last count set to 1.
        perSlab = d->boxBytes(one, Data::AllComponents);
    }
    // The number of units to write: slabs in the box, or nodes of the whole array; an empty slab
    // or an empty array writes nothing.
    const int64_t total = boxed ? (perSlab > 0 ? box.count[last] : 0) : d->elementCount() > 0 ? d->location()->nNodes() : 0;
    const int64_t unitBytes = boxed ? perSlab : nodeBytes;
    // Units per piece: with 12-byte nodes, 4194304 / 12 = 349525 nodes, just under 4 MiB; a unit
    // larger than a piece goes one at a time.
    const int64_t step = unitBytes > 0 && unitBytes < kPiece ? kPiece / unitBytes : 1;
    // Complex values are pairs of floats, each swapped on its own.
    const int size = d->primType() == ZnPrimType::COMPLEX ? 4 : ZnPrimType::sizeOf(d->primType());

    // Opened only after every check, so a refused array or box never touches the old output.
    Output output(out);
    FILE* fp = output.stream();
    if (!fp) return kBadFile;
    std::vector<unsigned char> buffer;
    bool ok = true, written = true;
    // Stops at the first failed read or short write.
    for (int64_t at = 0; at < total && ok && written; at += step) {
        // The last piece takes what is left: 1000000 nodes in steps of 349525 end with a piece of
        // 300950.
        const int64_t n = total - at < step ? total - at : step;
        const int64_t bytes = n * unitBytes;
        buffer.resize((size_t)bytes);
        if (boxed) {
            Data::Box slab = box;
            // The at-th slab starts at box.first[last] + at * box.step[last], counting slabs in
            // units of the box's step.
            slab.first[last] = box.first[last] + at * box.step[last];
            slab.count[last] = n;
            ok = d->readBox(slab, Data::AllComponents, buffer.data(), bytes, &why);
        } else {
            ok = d->readNodes(at, n, buffer.data(), bytes, &why);
        }
        if (!ok) break;
        // Each value's bytes are reversed in place, e.g. a 4-byte value 04 03 02 01 becomes 01 02
        // 03 04; one-byte values need nothing.
        if (bigEndian && size > 1)
            for (int64_t i = 0; i + size <= bytes; i += size) std::reverse(&buffer[(size_t)i], &buffer[(size_t)(i + size)]);
        // fwrite returning fewer bytes than asked counts as a failed write.
        written = fwrite(buffer.data(), 1, (size_t)bytes, fp) == (size_t)bytes;
    }
    if (!ok) {
        complain("%s: cannot read array %s: %s", shownName(file), arrayLabel(d).c_str(), slice::reasonOf(*d, why).c_str());
        return kBadFile;
    }
    // ferror also catches a failure left only in the stream's error flag.
    if (!written || ferror(fp)) {
        complain("%s: write failed: %s", output.name(), strerror(errno));
        return kBadFile;
    }
    // Only now is the output put in place; every return above leaves the destructor to abandon it.
    return output.commit() ? kOk : kBadFile;
}

// What convert writes: a format and whether it was asked for.
enum class OutputFormat { Keep, Ascii, Binary, LittleEndian, BigEndian };

// An explicit choice wins. Otherwise ASCII stays ASCII, BINARY_LITTLE_ENDIAN and BINARY_NATIVE
// become BINARY_LITTLE_ENDIAN, and any other input format, BINARY included, becomes
// FORTRAN_BINARY.
PelxaMesh::Format formatFor(OutputFormat choice, PelxaMesh::Format input)
{
    switch (choice) {
    case OutputFormat::Ascii: return PelxaMesh::ASCII;
    case OutputFormat::Binary: return PelxaMesh::BINARY;
    case OutputFormat::LittleEndian: return PelxaMesh::BINARY_LITTLE_ENDIAN;
    case OutputFormat::BigEndian: return PelxaMesh::FORTRAN_BINARY;  // written unframed, big-endian
    case OutputFormat::Keep: break;
    }
    switch (input) {
    case PelxaMesh::ASCII: return PelxaMesh::ASCII;
    case PelxaMesh::BINARY_LITTLE_ENDIAN:
    case PelxaMesh::BINARY_NATIVE: return PelxaMesh::BINARY_LITTLE_ENDIAN;
    default: return PelxaMesh::FORTRAN_BINARY;
    }
}

// Reads the whole input, refuses it if any array stayed packed, settles format, codec and version,
// then writes to an Output that replaces the old file only on success.
int runConvert(const std::string& in, const std::string& out, OutputFormat choice, const std::string& codec,
               unsigned short major, unsigned short minor, bool versionGiven)
{
    Loaded doc;
    if (!load(in, false, true, doc)) return kBadFile;
    PelxaMesh& mesh = *doc.mesh;
    // The first undecodable array ends the command, since its values cannot be written.
    for (Data* d : arraysWithoutValues(mesh)) {
        complain("%s: array %s could not be decoded: %s", shownName(in), arrayLabel(d).c_str(), whyNoValues(d).c_str());
        return kBadFile;
    }
    PelxaMesh::Format format = formatFor(choice, doc.format);
    // This catches an ASCII input converted without a format flag; main refuses an explicit
    // --ascii with a codec before the file is read.
    if (format == PelxaMesh::ASCII && !codec.empty() && codec != "none") {
        complain("--codec: %s is ASCII, and ASCII files have no codecs", shownName(in));
        return kUsage;
    }
    // Without --version the input's version is kept; an input whose version was read as 0 gets
    // 3.0.
    if (!versionGiven && doc.versionMajor != 0) {
        major = doc.versionMajor;
        minor = doc.versionMinor;
    } else if (!versionGiven) {
        major = 3;  // a first line without a version: the library's own default
        minor = 0;
    }
    int64_t bytes = 0;
    // One pass refuses string arrays an ASCII output cannot hold, before any output exists, and
    // sets each array's codec in memory; string arrays keep theirs under a binary output.
    for (Data* d : mesh.dataList) {
        if (!d) continue;
        if (format == PelxaMesh::ASCII && d->primType() == ZnPrimType::STRING && d->elementCount() > 0) {
            complain("%s: array %s holds strings, which have no ASCII form: choose a binary output", shownName(in),
                     arrayLabel(d).c_str());
            return kBadFile;
        }
        // The sum of array sizes is the progress bar's size for the write.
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
    if (!output.stream()) return kBadFile;
    // errno is cleared so the message adds a reason only when the write set one.
    errno = 0;
    int written;
    {
        // Writes under a bar sized by the sum above; at 64 MiB or less it stays hidden.
        ProgressBar bar("writing", out, bytes);
        written = mesh.write(output.stream(), format, major, minor);
    }
    // write returns 0 on failure; the old output is left in place by the destructor.
    if (!written) {
        complain("%s: cannot write%s%s", output.name(), errno ? ": " : "", errno ? strerror(errno) : "");
        return kBadFile;
    }
    return output.commit() ? kOk : kBadFile;
}

// "M.m" with numbers that fit the header's version fields.
bool parseVersion(const std::string& text, unsigned short& major, unsigned short& minor)
{
    // sscanf returns 3 only for digits, a dot and digits with nothing after (a fourth field means
    // trailing text), and each number must fit 16 bits: "3.1" gives 3 and 1, while "3.1x" and
    // "65536.0" are refused.
    unsigned a = 0, b = 0;
    char dot = 0, extra = 0;
    if (sscanf(text.c_str(), "%u%c%u%c", &a, &dot, &b, &extra) != 3 || dot != '.' || a > 65535 || b > 65535)
        return false;
    // %u also takes blanks and signs, which this refuses: " 3.1" fails here.
    if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
    major = (unsigned short)a;
    minor = (unsigned short)b;
    return true;
}

// --------------------------------------------------------------------- slice

// What slice was asked for.
struct SliceRequest {
    // file and out are required; an empty array means the first lattice array, and an empty range
    // or colormap means the automatic choice.
    std::string file, out, array, range, colormap;
    std::string axis = "z";
    int64_t index = -1;  // the middle slice
    int component = 0;
    int scale = 1;
};

// The automatic choice takes labels for slices of byte and ushort arrays
// with at most this many distinct values.
const size_t kMaxLabels = 64;

// One end of --range; an empty one is left to the slice.
bool parseRangeEnd(const std::string& text, bool& given, double& value)
{
    // An empty end is accepted as not given; a given one must be parsed whole by from_chars and be
    // finite, so "1e999", "inf", "nan", "+1" and "1x" are refused.
    given = !text.empty();
    if (!given) return true;
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end && isfinite(value);
}

// --range MIN:MAX, either end left out or both given in order. Reports what is wrong.
bool parseRange(const std::string& text, bool given[2], double ends[2])
{
    // Exactly one colon, each side empty or a number: "0:" sets only MIN, ":" sets neither, and
    // "1:2:3" is refused.
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos ||
        !parseRangeEnd(text.substr(0, colon), given[0], ends[0]) ||
        !parseRangeEnd(text.substr(colon + 1), given[1], ends[1])) {
        complain("--range: '%s' is not MIN:MAX (two finite numbers, either of which may be left out)", text.c_str());
        return false;
    }
    // Both ends given must rise strictly: "5:5" and "9:1" are refused.
    if (given[0] && given[1] && !(ends[0] < ends[1])) {
        complain("--range: MIN must be less than MAX in '%s'", text.c_str());
        return false;
    }
    return true;
}

// The first array a slice can show: numbers on a 2- or 3-dimensional
// location with nodes.
Data* firstLatticeArray(const PelxaMesh& mesh)
{
    // Strings and types of no size are skipped; latticeDims decides the rest, and its reason is
    // dropped because a later array may still do.
    int64_t dims[3];
    std::string why;
    for (Data* d : mesh.dataList)
        if (d && d->primType() != ZnPrimType::STRING && ZnPrimType::sizeOf(d->primType()) > 0 &&
            slice::latticeDims(*d, dims, why))
            return d;
    return nullptr;
}

// Picks the array, checks axis, index, component and image size, reads one plane, chooses the
// colour map and range, renders, writes the PNG through Output, then prints a line saying what the
// image shows unless the image went to standard output.
int runSlice(const SliceRequest& q, const bool rangeGiven[2], const double rangeEnds[2])
{
    const char* name = shownName(q.file);
    Loaded doc;
    // Only the array shown is loaded, and from an unpacked binary block only
    // the bytes of the slice are read.
    if (!load(q.file, q.file != "-", true, doc)) return kBadFile;
    Data* d;
    if (!q.array.empty()) {
        d = findArray(*doc.mesh, q.file, q.array);
    } else if (!(d = firstLatticeArray(*doc.mesh))) {
        complain("%s: no array of numbers on a 2- or 3-dimensional location (arrays: %s)", name,
                 arrayList(*doc.mesh).c_str());
    }
    // Both ways of choosing have already complained when they found nothing.
    if (!d) return kBadFile;

    // CLI11 has already limited --axis to x, y or z.
    const slice::Axis axis = q.axis == "x" ? slice::AxisX : q.axis == "y" ? slice::AxisY : slice::AxisZ;
    int64_t dims[3];
    std::string why;
    bool known = slice::latticeDims(*d, dims, why);
    // The middle slice by default: 101 slices give index 50, and so do 100; when the dims are
    // unknown index is 0 and the check below reports why.
    const int64_t index = q.index >= 0 ? q.index : known ? dims[axis] / 2 : 0;
    if (!known || !slice::checkPlane(*d, axis, index, q.component, dims, why)) {
        complain("%s: array %s %s", name, arrayLabel(d).c_str(), why.c_str());
        return kBadFile;
    }
    // The image's sides are the two dimensions across the axis: x shows y by z, y shows x by z, z
    // shows x by y.
    const int64_t width = dims[axis == slice::AxisX ? 1 : 0], height = dims[axis == slice::AxisZ ? 1 : 2];
    // Checked before anything is read or drawn: a 512 x 512 slice at --scale 64 would be 32768 x
    // 32768 pixels.
    if (width * q.scale * height * q.scale > slice::kMaxPixels) {
        complain("%s: --scale %d: a slice of %lld x %lld nodes would be an image of more than %lld pixels", name,
                 q.scale, (long long)width, (long long)height, (long long)slice::kMaxPixels);
        return kBadFile;
    }

    // When the plane cannot come from the file, the whole array is loaded first, under a bar sized
    // by its bytes.
    if (!slice::readsFromFile(*d)) {
        ProgressBar bar("loading", q.file, d->byteCount());
        if (!valuesOf(d, q.file)) return kBadFile;
    }
    slice::Plane plane;
    {
        // This bar gets size 0, and so stays hidden, when the values are already in memory.
        ProgressBar bar("reading", q.file, slice::readsFromFile(*d) ? d->byteCount() : 0);
        if (!slice::readPlane(*d, axis, index, q.component, plane, why)) {
            complain("%s: array %s %s", name, arrayLabel(d).c_str(), why.c_str());
            return kBadFile;
        }
    }

    std::vector<double> distinct;
    // Whether the plane has few enough distinct values for labels; distinct keeps them for the
    // summary line.
    const bool few = slice::distinctValues(plane.values, kMaxLabels, distinct);
    // An explicit --colormap wins; otherwise labels only for a byte or ushort slice with few
    // values and no --range, else gray.
    slice::Colormap map = slice::Colormap::Gray;
    if (q.colormap == "viridis")
        map = slice::Colormap::Viridis;
    else if (q.colormap == "labels")
        map = slice::Colormap::Labels;
    else if (q.colormap.empty() && !rangeGiven[0] && !rangeGiven[1] && few &&
             (d->primType() == ZnPrimType::UINT8 || d->primType() == ZnPrimType::UINT16))
        map = slice::Colormap::Labels;
    double low = 0, high = 0;
    // The colour map's ends default to the plane's smallest and largest finite values; --range
    // ends replace one or both, so "0:" on a plane of 3 to 9 maps 0 to 9.
    if (!slice::finiteRange(plane.values, low, high)) low = high = 0;  // nothing but NaN and infinities
    if (rangeGiven[0]) low = rangeEnds[0];
    if (rangeGiven[1]) high = rangeEnds[1];

    // Rendered before the output is opened, so a failed render leaves the old image.
    const std::vector<uint8_t> rgb = slice::render(plane, map, low, high, q.scale);
    Output output(q.out);
    FILE* fp = output.stream();
    if (!fp) return kBadFile;
    const char* outName = output.name();
    // The PNG is width * scale by height * scale pixels.
    bool ok = slice::writePng(fp, width * q.scale, height * q.scale, rgb, why);
    if (!ok) {
        complain("%s: cannot write the image: %s", outName, why.c_str());
        return kBadFile;
    }
    if (ferror(fp)) {
        complain("%s: write failed: %s", outName, strerror(errno));
        return kBadFile;
    }
    // The image is in place before the summary line; failing to print that line still gives status
    // 1.
    if (!output.commit()) return kBadFile;
    if (q.out == "-") return kOk;  // the image is the output

    // What the picture shows, and which values its colours stand for.
    static const char* const axisNames[] = {"x", "y", "z"};
    const int digits = d->primType() == ZnPrimType::FLOAT32 || d->primType() == ZnPrimType::COMPLEX ? 7 : 10;
    printf("%s: %s", outName, arrayLabel(d).c_str());
    if (slice::componentCount(*d) > 1) printf(" component %d", q.component);
    // E.g. "out.png: Density (@1), slice z = 50 of 0..99, 256 x 256 nodes".
    printf(", slice %s = %lld of 0..%lld, %lld x %lld nodes", axisNames[axis], (long long)index,
           (long long)dims[axis] - 1, (long long)width, (long long)height);
    if (q.scale > 1) printf(" (x %d)", q.scale);
    if (map == slice::Colormap::Labels) {
        printf(", labels");
        // The label values are listed when there were few enough, else only their limit.
        if (few)
            for (double v : distinct) printf(" %.*g", digits, v);
        else
            printf(" (more than %zu values)", kMaxLabels);
    } else {
        printf(", %s from %.*g to %.*g", map == slice::Colormap::Viridis ? "viridis" : "gray", digits, low, digits,
               high);
    }
    int64_t nan = 0;
    // NaN nodes are counted across the whole plane.
    for (double v : plane.values) nan += isnan(v) ? 1 : 0;
    if (nan) printf(", %lld NaN", (long long)nan);
    printf("\n");
    return finishOutput(stdout, "standard output") ? kOk : kBadFile;
}

}  // namespace

// Signals and the error handler come first, then options and commands, parsing, library settings
// and one command, whose result is the exit status.
int main(int argc, char** argv)
{
    endOnSignals();
    PelxaMesh::setErrorHandler(passOnReport);

    CLI::App app{"Describes, checks, converts and takes apart PelxaMesh files.\n"
                 "'-' stands for standard input or output. Exit codes: 0 success, 1 a file\n"
                 "that cannot be read or is invalid, 2 a usage error.",
                 "pelxamesh"};
    // PELXAMESH_VERSION_STRING is pasted into the literal at compile time.
    app.set_version_flag("--version", "pelxamesh " PELXAMESH_VERSION_STRING);
    // Exactly one command: none, or a second one, is a usage error.
    app.require_subcommand(1);
    // Taken before or after the command's own arguments.
    app.fallthrough();
    // Left at 0 when --threads is absent, and passed to setThreads as it is.
    int threadCount = 0;
    app.add_option("--threads", threadCount, "Threads that pack and unpack arrays, 1 to 1024 (default: every core; "
                                             "1: none beside the main one)")
        ->check(CLI::Range(1, 1024));

    std::string infoFile;
    bool infoJsonFlag = false;
    CLI::App* info = app.add_subcommand("info", "Format, version, locations, arrays, fields and parameters of a file, "
                                                "without reading its binary data");
    info->add_option("FILE", infoFile, "The file ('-': standard input)")->required();
    info->add_flag("--json", infoJsonFlag, "One JSON object instead of text (its keys are in the README)");

    std::vector<std::string> checkFiles;
    CLI::App* check = app.add_subcommand("check", "Reads each file completely, decoding every array; prints "
                                                  "'FILE: ok (N arrays, M values)' for each sound one");
    // FILE takes one or more paths, each checked in turn.
    check->add_option("FILE", checkFiles, "The files ('-': standard input)")->required();

    std::string convertIn, convertOut, convertCodec, convertVersion;
    bool toAscii = false, toBinary = false, toLittle = false, toBig = false;
    CLI::App* convert = app.add_subcommand("convert", "Writes a file in another format, byte order, codec or "
                                                      "version; by default in the input's format");
    convert->add_option("IN", convertIn, "The input file ('-': standard input)")->required();
    convert->add_option("OUT", convertOut, "The output file ('-': standard output)")->required();
    CLI::Option* ascii = convert->add_flag("--ascii", toAscii, "ASCII values");
    CLI::Option* binary = convert->add_flag("--binary", toBinary, "The library's default binary format (little-endian)");
    CLI::Option* little = convert->add_flag("--little-endian", toLittle, "Little-endian binary");
    CLI::Option* big = convert->add_flag("--big-endian", toBig, "Big-endian binary");
    // The four format flags exclude each other pairwise; none given keeps the input's format.
    ascii->excludes(binary)->excludes(little)->excludes(big);
    binary->excludes(little)->excludes(big);
    little->excludes(big);
    convert->add_option("--codec", convertCodec, "Pack every numeric array of a binary output with this codec "
                                                 "('none': unpacked)")
        ->check(CLI::IsMember({"VoByteRLE", "VoZip", "VoRLEZ", "none"}));
    // -1 when --level is absent; passed to setZipLevel whatever the command.
    int convertLevel = -1;
    convert->add_option("--level", convertLevel, "zlib level of VoZip and VoRLEZ, 1 (fastest) to 9 (smallest) "
                                                 "(default: zlib's default, 6)")
        ->check(CLI::Range(1, 9));
    // This --version belongs to convert and names the version written; the app's --version flag
    // prints the tool's own.
    convert->add_option("--version", convertVersion, "The version written on the first line, M.m (default: the "
                                                     "input's)");

    std::string extractFile, extractArray, extractOut;
    bool extractBig = false;
    CLI::App* extract = app.add_subcommand("extract", "Writes one array's values as raw bytes, in host byte order "
                                                      "unless asked otherwise");
    extract->add_option("FILE", extractFile, "The file ('-': standard input)")->required();
    extract->add_option("ARRAY", extractArray, "The array: its name, or its reference such as @2")->required();
    extract->add_option("OUT", extractOut, "The output file ('-': standard output)")->required();
    extract->add_flag("--big-endian", extractBig, "Big-endian bytes");
    std::string extractBox;
    extract->add_option("--box", extractBox,
                        "Only a box of a lattice array: X0:X1,Y0:Y1,... (a half-open range of node indices per "
                        "dimension, an end left out meaning that end), its nodes written with x fastest");

    std::string statsFile, statsArray;
    CLI::App* stats = app.add_subcommand("stats", "Minimum, maximum and mean of the finite values, and the counts "
                                                  "of NaN and infinite values, per array and component");
    stats->add_option("FILE", statsFile, "The file ('-': standard input)")->required();
    stats->add_option("--array", statsArray, "Only this array (name or reference)");

    // CLI11's own check for this names the largest double as the limit.
    const CLI::Validator index(
        [](std::string& text) {
            // A CLI11 validator returns an empty string to accept; only a leading '-' is refused
            // here, and text that is not a number is left to the conversion into the option's
            // type.
            return text.empty() || text[0] != '-' ? std::string() : "'" + text + "' is below 0";
        },
        "", "0 or more");
    SliceRequest sliceArgs;
    CLI::App* sliceCommand = app.add_subcommand("slice", "Draws one slice of an array on a 2- or 3-dimensional "
                                                         "location as a PNG image");
    sliceCommand->add_option("FILE", sliceArgs.file, "The file ('-': standard input)")->required();
    sliceCommand->add_option("-o,--output", sliceArgs.out, "The PNG image to write ('-': standard output)")
        ->required();
    sliceCommand->add_option("--array", sliceArgs.array, "The array: its name or reference (default: the first "
                                                         "array of numbers on a 2- or 3-dimensional location)");
    sliceCommand->add_option("--axis", sliceArgs.axis, "The axis across the slice (default z)")
        ->check(CLI::IsMember({"x", "y", "z"}));
    // The same validator serves --index and --component.
    sliceCommand->add_option("--index", sliceArgs.index, "The slice's index along the axis, from 0 (default: the "
                                                         "middle slice)")
        ->check(index);
    sliceCommand->add_option("--component", sliceArgs.component, "The component shown, from 0 (default 0)")
        ->check(index);
    sliceCommand->add_option("--range", sliceArgs.range, "The values at the ends of the colour map, MIN:MAX; "
                                                         "either may be left out (default: the slice's smallest "
                                                         "and largest finite values)");
    sliceCommand->add_option("--colormap", sliceArgs.colormap, "gray, viridis or labels (default: labels for a "
                                                               "byte or ushort slice of at most 64 values, else "
                                                               "gray)")
        ->check(CLI::IsMember({"gray", "viridis", "labels"}));
    sliceCommand->add_option("--scale", sliceArgs.scale, "Pixels per node along each side, 1 to 64 (default 1)")
        ->check(CLI::Range(1, 64));

    // The command named first, for the messages below.
    std::string command = argc > 1 ? argv[1] : "";
    // Whether the first argument names a command; get_subcommands with an empty filter returns
    // them all.
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == command;
    // Listed by hand, in the order of add_subcommand above.
    const char* commands = "info, check, convert, extract, stats, slice";
    try {
        // An unknown first word that is not an option fails before CLI11 parses, so the message
        // lists the commands instead of CLI11's own wording; exit 2.
        if (argc > 1 && !known && command[0] != '-')
            throw CLI::ParseError("unknown command '" + command + "' (commands: " + commands + ")", kUsage);
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::RequiredError& e) {
        // A missing command, or a first word that is not one, asks for a command; otherwise
        // CLI11's message names the missing argument.
        if (argc < 2 || !known)
            complain("a command is required (%s)", commands);
        else
            complain("%s", e.what());
        // "Run 'pelxamesh slice --help' for more." when the command is known, else a pointer to
        // the tool's own help.
        fprintf(stderr, "Run 'pelxamesh %s--help' for more.\n", known ? (command + " ").c_str() : "");
        return kUsage;
    } catch (const CLI::ParseError& e) {
        complain("%s", e.what());
        fprintf(stderr, "Run 'pelxamesh %s--help' for more.\n", known ? (command + " ").c_str() : "");
        return kUsage;
    }

    // Library settings are applied only after a successful parse.
    PelxaMesh::setThreads(threadCount);
    PelxaMesh::setZipLevel(convertLevel);

    try {
        // Exactly one command is parsed, so the first match runs and its status is returned.
        if (info->parsed()) return runInfo(infoFile, infoJsonFlag);
        if (check->parsed()) return runCheck(checkFiles);
        if (extract->parsed()) return runExtract(extractFile, extractArray, extractOut, extractBig, extractBox);
        if (convert->parsed()) {
            unsigned short major = 0, minor = 0;
            bool usage = false;
            // Both checks run before returning, so every usage error is shown at once.
            if (!convertVersion.empty() && !parseVersion(convertVersion, major, minor)) {
                complain("--version: '%s' is not a version M.m", convertVersion.c_str());
                usage = true;
            }
            if (toAscii && !convertCodec.empty() && convertCodec != "none") {
                complain("--codec: an ASCII output has no codecs");
                usage = true;
            }
            if (usage) {
                fprintf(stderr, "Run 'pelxamesh convert --help' for more.\n");
                return kUsage;
            }
            OutputFormat choice = toAscii    ? OutputFormat::Ascii
                                  : toBinary ? OutputFormat::Binary
                                  : toLittle ? OutputFormat::LittleEndian
                                  : toBig    ? OutputFormat::BigEndian
                                             : OutputFormat::Keep;
            return runConvert(convertIn, convertOut, choice, convertCodec, major, minor, !convertVersion.empty());
        }
        if (stats->parsed()) return runStats(statsFile, statsArray);
        if (sliceCommand->parsed()) {
            bool rangeGiven[2] = {false, false};
            double rangeEnds[2] = {0, 0};
            // A bad --range, or any --range with --colormap labels, is a usage error before the
            // file is read.
            bool usage = !sliceArgs.range.empty() && !parseRange(sliceArgs.range, rangeGiven, rangeEnds);
            if (!usage && !sliceArgs.range.empty() && sliceArgs.colormap == "labels") {
                complain("--range: the labels colour map has no range");
                usage = true;
            }
            if (usage) {
                fprintf(stderr, "Run 'pelxamesh slice --help' for more.\n");
                return kUsage;
            }
            return runSlice(sliceArgs, rangeGiven, rangeEnds);
        }
    } catch (const std::exception& e) {
        complain("%s", e.what());
        return kBadFile;
    }
    // Reached only if no command reports being parsed.
    return kUsage;
}
