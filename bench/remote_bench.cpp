// Reads over HTTP, from nginx on this machine (started by remote_bench.py).
//
// Through a proxy that adds a fixed delay to every request-answer turn, the
// figures are round trips (elapsed time / the delay), with the requests and
// bytes the source counted beside them, and what the server's log saw:
// reading the header of a 1 GiB file of 100 arrays with positions recorded
// (the library and the tool's info), a 64^3 box and a y slice of a
// 1024 x 1024 x 256 float lattice (1 GiB). The same reads without the proxy
// are shown beside them, so that a figure can be told apart from the time
// the machine itself takes. Without the proxy, a whole read of the lattice
// is timed against curl fetching the same URL in the same run.
//
// remote_bench --make-files DIR   makes the files in DIR (once; kept)
// remote_bench --direct URL --proxied URL --delay-ms MS --access-log PATH [--tool PATH]
//   measures; URLs are the server's folder holding the files, without and
//   with the proxy. Exits 1 when a target is missed (all are still printed),
//   2 when something could not be measured.
#include <pelxamesh/pelxamesh.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const int64_t kNx = 1024, kNy = 1024, kNz = 256;
const char* const kLatticeFile = "lattice_1024x1024x256.pxm";
// 100 arrays of 128 x 128 x 164 floats: 10 MiB apart, 1 GiB in all.
const int kArrays = 100;
const int64_t kAx = 128, kAy = 128, kAz = 164;
const char* const kArraysFile = "arrays_100x128x128x164.pxm";
const int kRepeats = 3;
// The whole read takes a second or so, on a machine other work shares.
const int kWholeRepeats = 5;

// Every value tells where it lies, so a read that returns other bytes is caught.
float latticeValue(int64_t x, int64_t y, int64_t z)
{
    return (float)(x + kNx * y + 7 * z);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string sized(double bytes)
{
    char text[64];
    if (bytes >= 1 << 30)
        snprintf(text, sizeof text, "%.2f GiB", bytes / (1 << 30));
    else if (bytes >= 1 << 20)
        snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
    else if (bytes >= 1 << 10)
        snprintf(text, sizeof text, "%.1f KiB", bytes / (1 << 10));
    else
        snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// ------------------------------------------------------------------ the files

std::string latticeHeader()
{
    // h5py_bench.py makes the same file, byte for byte, when it comes first.
    return "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 1024 1024 256\nLattice { float v } @1\n"
           "# Data section follows\n@1\n";
}

std::string arraysHeader()
{
    std::string h = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice " + std::to_string(kAx) + " " +
                    std::to_string(kAy) + " " + std::to_string(kAz) + "\n";
    char line[64];
    for (int k = 0; k < kArrays; ++k) {
        snprintf(line, sizeof line, "Lattice { float A%03d } @%d\n", k, k + 1);
        h += line;
    }
    return h + "# Data section follows\n";
}

int64_t arraysFileSize()
{
    int64_t size = (int64_t)arraysHeader().size();
    for (int k = 0; k < kArrays; ++k)
        size += (int64_t)("@" + std::to_string(k + 1) + "\n").size() + kAx * kAy * kAz * 4 + 1;
    return size;
}

int64_t latticeFileSize()
{
    return (int64_t)latticeHeader().size() + kNx * kNy * kNz * 4 + 1;
}

bool sizeIs(const std::string& path, int64_t size)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size == size;
}

// Writes a file through a temporary beside it, so that a run cut short
// leaves no file that a later run would take for a finished one.
bool makeFile(const std::string& path, int64_t size, bool (*write)(FILE*))
{
    if (sizeIs(path, size)) return true;
    const std::string dir = path.substr(0, path.rfind('/'));
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) == 0 && (int64_t)fs.f_bavail * (int64_t)fs.f_frsize < size + (int64_t(1) << 30)) {
        fprintf(stderr, "remote_bench: not enough free disk in %s for %s (needs %s and 1 GiB to spare)\n", dir.c_str(),
                path.c_str(), sized((double)size).c_str());
        return false;
    }
    printf("making %s (%s, kept for later runs)\n", path.c_str(), sized((double)size).c_str());
    fflush(stdout);
    const std::string part = path + ".part";
    FILE* fp = fopen(part.c_str(), "wb");
    bool ok = fp && write(fp);
    if (fp) ok = fclose(fp) == 0 && ok;
    ok = ok && sizeIs(part, size) && rename(part.c_str(), path.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "remote_bench: cannot write %s\n", part.c_str());
        unlink(part.c_str());
    }
    return ok;
}

bool writeLattice(FILE* fp)
{
    const std::string header = latticeHeader();
    if (fputs(header.c_str(), fp) < 0) return false;
    std::vector<float> plane((size_t)(kNx * kNy));
    for (int64_t z = 0; z < kNz; ++z) {
        for (int64_t y = 0; y < kNy; ++y)
            for (int64_t x = 0; x < kNx; ++x) plane[(size_t)(x + kNx * y)] = latticeValue(x, y, z);
        if (fwrite(plane.data(), 4, plane.size(), fp) != plane.size()) return false;
    }
    return fputc('\n', fp) != EOF;
}

bool writeArrays(FILE* fp)
{
    const std::string header = arraysHeader();
    if (fputs(header.c_str(), fp) < 0) return false;
    std::vector<float> values((size_t)(kAx * kAy * kAz));
    for (int k = 0; k < kArrays; ++k) {
        for (size_t i = 0; i < values.size(); ++i) values[i] = (float)(k * 1000 + (int64_t)(i % 1000));
        fprintf(fp, "@%d\n", k + 1);
        if (fwrite(values.data(), 4, values.size(), fp) != values.size()) return false;
        fputc('\n', fp);
    }
    return !ferror(fp);
}

// ------------------------------------------------------------------ measures

struct Settings {
    std::string direct, proxied, accessLog, tool;
    double delay = 0;  // seconds
};

off_t logSize(const Settings& s)
{
    struct stat st;
    return !s.accessLog.empty() && stat(s.accessLog.c_str(), &st) == 0 ? st.st_size : 0;
}

struct Measure {
    double seconds = 0;
    int64_t requests = 0, bytes = 0;        // as the source counted them
    int64_t logRequests = 0, logBytes = 0;  // as the server's log has them
    off_t logFrom = 0;                      // the log's size when the timed part began
    bool ok = false;
    std::string why;
};


// Answers the server logged since the timed part of m began: their count
// and body bytes. nginx writes a line when it has handed an answer's last
// bytes to the kernel, which can be a moment after the client has them.
void countLog(const Settings& s, Measure& m)
{
    if (s.accessLog.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FILE* fp = fopen(s.accessLog.c_str(), "r");
    if (!fp) return;
    fseeko(fp, m.logFrom, SEEK_SET);
    // Whole lines: a request for many ranges logs a long one.
    char* line = nullptr;
    size_t capacity = 0;
    // METHOD URI STATUS "RANGE" "IF-MATCH" BODY_BYTES (tests/http/nginx.conf.in):
    // the body's bytes are the last field.
    ssize_t n;
    while ((n = getline(&line, &capacity, fp)) > 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        const char* last = strrchr(line, ' ');
        long long bytes;
        if (last && sscanf(last, " %lld", &bytes) == 1) ++m.logRequests, m.logBytes += bytes;
    }
    free(line);
    fclose(fp);
}

// The best (shortest) of kRepeats runs of once; the first failure ends it.
template <typename F>
Measure best(const Settings& s, F once)
{
    Measure fastest;
    for (int i = 0; i < kRepeats; ++i) {
        Measure m = once();
        if (!m.ok) return m;
        countLog(s, m);
        if (i == 0 || m.seconds < fastest.seconds) fastest = m;
    }
    return fastest;
}

void failed(Measure& m, const char* what, const ZnString& why)
{
    m.ok = false;
    m.why = std::string(what) + ": " + why.getString();
}

// One request for 4 KiB that no earlier read brought: what one turn costs.
Measure oneRequest(const Settings& s, const std::string& url)
{
    Measure m;
    ZnString why;
    std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::openUrl(url.c_str(), &why);
    if (!source) return failed(m, "open", why), m;
    std::vector<char> bytes(4096);
    PelxaMeshSource::Range r{int64_t(512) << 20, 4096, bytes.data()};
    const PelxaMeshSource::Counters before = source->counters();
    m.logFrom = logSize(s);
    const double t0 = now();
    m.ok = source->readRanges(&r, 1, &why);
    m.seconds = now() - t0;
    if (!m.ok) return failed(m, "read", why), m;
    m.requests = source->counters().requests - before.requests;
    m.bytes = source->counters().bytes - before.bytes;
    return m;
}

// A document with recorded positions: every array located, none read.
Measure readPositions(const Settings& s, const std::string& url)
{
    Measure m;
    ZnString why;
    PelxaMesh::recordFilePosition = 1;
    m.logFrom = logSize(s);
    const double t0 = now();
    std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::openUrl(url.c_str(), &why);
    std::unique_ptr<PelxaMesh> doc(source ? PelxaMesh::read(source) : nullptr);
    m.seconds = now() - t0;
    PelxaMesh::recordFilePosition = 0;
    if (!source) return failed(m, "open", why), m;
    if (!doc) return m.why = "the file could not be read", m;
    m.requests = source->counters().requests;
    m.bytes = source->counters().bytes;
    if (doc->dataList.size() != kArrays) return m.why = "the file did not give 100 arrays", m;
    const int64_t blockBytes = kAx * kAy * kAz * 4;
    int64_t at = (int64_t)arraysHeader().size();
    for (int k = 0; k < kArrays; ++k) {
        at += (int64_t)("@" + std::to_string(k + 1) + "\n").size();
        if (doc->dataList[k]->getFilePos() != at) return m.why = "an array was located at the wrong offset", m;
        at += blockBytes + 1;
    }
    m.ok = true;
    return m;
}

// Runs program with args, its output dropped; elapsed time.
Measure runProgram(const Settings& s, const std::vector<std::string>& args)
{
    Measure m;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    m.logFrom = logSize(s);
    const double t0 = now();
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return m.why = args[0] + ": " + strerror(error), m;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    m.seconds = now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return m.why = args[0] + " " + args[1] + " failed", m;
    m.ok = true;
    return m;
}

PelxaMesh::Data::Box boxOf(PelxaMesh::Data* data, int64_t x0, int64_t nx, int64_t y0, int64_t ny, int64_t z0,
                           int64_t nz)
{
    PelxaMesh::Data::Box b = data->wholeBox();
    b.first[0] = x0, b.count[0] = nx;
    b.first[1] = y0, b.count[1] = ny;
    b.first[2] = z0, b.count[2] = nz;
    return b;
}

// A box of the lattice, read from a document whose positions were recorded
// through a source of its own beforehand (not timed), so that nothing an
// earlier read brought is at hand.
Measure readBox(const Settings& s, const std::string& url, int64_t x0, int64_t nx, int64_t y0, int64_t ny, int64_t z0,
                int64_t nz)
{
    Measure m;
    ZnString why;
    std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::openUrl(url.c_str(), &why);
    if (!source) return failed(m, "open", why), m;
    PelxaMesh::recordFilePosition = 1;
    std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(source));
    PelxaMesh::recordFilePosition = 0;
    if (!doc || doc->dataList.size() != 1) return m.why = "the lattice could not be read", m;
    PelxaMesh::Data* data = doc->dataList[0];
    const PelxaMesh::Data::Box box = boxOf(data, x0, nx, y0, ny, z0, nz);
    std::vector<float> values((size_t)(nx * ny * nz));
    const PelxaMeshSource::Counters before = source->counters();
    m.logFrom = logSize(s);
    const double t0 = now();
    const bool ok = data->readBox(box, -1, values.data(), (int64_t)values.size() * 4, &why);
    m.seconds = now() - t0;
    if (!ok) return failed(m, "readBox", why), m;
    m.requests = source->counters().requests - before.requests;
    m.bytes = source->counters().bytes - before.bytes;
    size_t i = 0;
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x)
                if (values[i++] != latticeValue(x0 + x, y0 + y, z0 + z)) return m.why = "readBox gave wrong values", m;
    m.ok = true;
    return m;
}

// The whole lattice read into memory, as PelxaMesh::read does without positions.
Measure readWhole(const Settings& s, const std::string& url)
{
    Measure m;
    ZnString why;
    m.logFrom = logSize(s);
    const double t0 = now();
    std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::openUrl(url.c_str(), &why);
    std::unique_ptr<PelxaMesh> doc(source ? PelxaMesh::read(source) : nullptr);
    m.seconds = now() - t0;
    if (!source) return failed(m, "open", why), m;
    if (!doc || doc->dataList.size() != 1 || !doc->dataList[0]->dataPtr())
        return m.why = "the lattice could not be read", m;
    m.requests = source->counters().requests;
    m.bytes = source->counters().bytes;
    const float* v = static_cast<const float*>(doc->dataList[0]->dataPtr());
    for (int64_t z = 0; z < kNz; z += 5)
        for (int64_t y = z % 7; y < kNy; y += 97)
            for (int64_t x = y % 3; x < kNx; x += 31)
                if (v[x + kNx * (y + kNy * z)] != latticeValue(x, y, z)) return m.why = "the read gave wrong values", m;
    m.ok = true;
    return m;
}

// ------------------------------------------------------------------ report

struct Table {
    bool allMet = true, allMeasured = true;

    void header(const char* title)
    {
        printf("\n%s\n%-52s %9s %8s  %-7s  %s\n", title, "measure", "figure", "target", "result", "details");
    }
    // A figure that must stay at most (atMost) or at least target.
    void row(const std::string& name, double figure, bool atMost, double target, const std::string& details)
    {
        const bool met = atMost ? figure <= target : figure >= target;
        allMet = allMet && met;
        char t[32];
        snprintf(t, sizeof t, "%s %g", atMost ? "<=" : ">=", target);
        printf("%-52s %9.2f %8s  %-7s  %s\n", name.c_str(), figure, t, met ? "met" : "NOT MET", details.c_str());
    }
    void notMeasured(const std::string& name, const Measure& m)
    {
        allMeasured = false;
        printf("%-52s %9s %8s  %-7s  %s\n", name.c_str(), "-", "", "FAILED", m.why.c_str());
    }
};

std::string counted(const Measure& m)
{
    char text[256];
    snprintf(text, sizeof text, "%lld requests, %s fetched (server log: %lld, %s)", (long long)m.requests,
             sized((double)m.bytes).c_str(), (long long)m.logRequests, sized((double)m.logBytes).c_str());
    return text;
}

std::string turnDetails(const Measure& m, const Measure& direct)
{
    char text[128];
    snprintf(text, sizeof text, "%.1f ms (without the proxy %.1f ms); ", m.seconds * 1e3, direct.seconds * 1e3);
    return text + counted(m);
}

int measure(const Settings& s)
{
    Table table;
    char title[160];
    snprintf(title, sizeof title,
             "Through a proxy that adds %.0f ms to every request-answer turn; round trips = elapsed / %.0f ms "
             "(best of %d)",
             s.delay * 1e3, s.delay * 1e3, kRepeats);
    table.header(title);
    const std::string lattice = std::string(kLatticeFile), arrays = std::string(kArraysFile);

    // The proxy must hold each request back, or no figure below means anything.
    Measure one = best(s, [&] { return oneRequest(s, s.proxied + lattice); });
    if (!one.ok) {
        table.notMeasured("one request of 4 KiB", one);
        return 2;
    }
    printf("%-52s %9.2f %8s  %-7s  %.1f ms; %s\n", "one request of 4 KiB: round trips", one.seconds / s.delay, "",
           "", one.seconds * 1e3, counted(one).c_str());
    if (one.seconds < 0.9 * s.delay) {
        printf("the proxy does not delay the requests: nothing measured through it would be right\n");
        return 2;
    }

    auto turns = [&](const std::string& name, double target, const Measure& m, const Measure& direct) {
        if (!m.ok) return table.notMeasured(name, m);
        if (!direct.ok) return table.notMeasured(name + " (without the proxy)", direct);
        table.row(name + ": round trips", m.seconds / s.delay, true, target, turnDetails(m, direct));
    };

    {
        const Measure m = best(s, [&] { return readPositions(s, s.proxied + arrays); });
        const Measure d = best(s, [&] { return readPositions(s, s.direct + arrays); });
        turns("read with positions, 100 arrays (1 GiB)", 3, m, d);
    }
    if (!s.tool.empty()) {
        const Measure m = best(s, [&] { return runProgram(s, {s.tool, "info", s.proxied + arrays}); });
        const Measure d = best(s, [&] { return runProgram(s, {s.tool, "info", s.direct + arrays}); });
        // The tool's own counters are not visible from here: the server's are.
        if (m.ok && d.ok) {
            char text[256];
            snprintf(text, sizeof text, "%.1f ms (without the proxy %.1f ms); server log: %lld requests, %s sent",
                     m.seconds * 1e3, d.seconds * 1e3, (long long)m.logRequests, sized((double)m.logBytes).c_str());
            table.row("pelxamesh info, 100 arrays: round trips", m.seconds / s.delay, true, 3, text);
        } else {
            table.notMeasured("pelxamesh info, 100 arrays", m.ok ? d : m);
        }
    }
    {
        const Measure m = best(s, [&] { return readBox(s, s.proxied + lattice, 400, 64, 300, 64, 100, 64); });
        const Measure d = best(s, [&] { return readBox(s, s.direct + lattice, 400, 64, 300, 64, 100, 64); });
        turns("64^3 box of the lattice", 6, m, d);
        if (m.ok) table.row("64^3 box: bytes fetched / the box's bytes", (double)m.bytes / (64 * 64 * 64 * 4), true, 20,
                            sized((double)m.bytes) + " for a box of " + sized(64 * 64 * 64 * 4));
    }
    {
        const Measure m = best(s, [&] { return readBox(s, s.proxied + lattice, 0, kNx, 512, 1, 0, kNz); });
        const Measure d = best(s, [&] { return readBox(s, s.direct + lattice, 0, kNx, 512, 1, 0, kNz); });
        turns("y slice (256 runs of 4 KiB, 4 MiB apart)", 8, m, d);
    }

    // Bytes, not turns: the whole lattice straight from the server, against
    // curl, alternating which goes first.
    snprintf(title, sizeof title, "Without the proxy: the whole %s lattice over HTTP (best of %d, alternating)",
             sized((double)latticeFileSize()).c_str(), kWholeRepeats);
    table.header(title);
    Measure library, curl;
    for (int i = 0; i < kWholeRepeats && (i == 0 || (library.ok && curl.ok)); ++i) {
        for (int which = 0; which < 2; ++which) {
            const bool libraryNow = (which == 0) == (i % 2 == 0);
            Measure m = libraryNow ? readWhole(s, s.direct + lattice)
                                   : runProgram(s, {"curl", "-s", "-f", "-o", "/dev/null", s.direct + lattice});
            countLog(s, m);
            Measure& kept = libraryNow ? library : curl;
            if (i == 0 || !m.ok || m.seconds < kept.seconds) kept = m;
        }
    }
    if (!library.ok) {
        table.notMeasured("PelxaMesh::read of a URL", library);
    } else if (!curl.ok) {
        table.notMeasured("curl", curl);
    } else {
        const double bytes = (double)latticeFileSize();
        char text[256];
        snprintf(text, sizeof text, "%.2f GB/s (%.0f ms) against curl's %.2f GB/s (%.0f ms); ",
                 bytes / library.seconds / 1e9, library.seconds * 1e3, bytes / curl.seconds / 1e9, curl.seconds * 1e3);
        table.row("PelxaMesh::read of a URL: speed / curl's speed", curl.seconds / library.seconds, false, 0.8,
                  text + counted(library));
    }
    if (!table.allMeasured) return 2;
    return table.allMet ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each row as it is measured, also into a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings s;
    std::string makeIn;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--make-files")
            makeIn = value;
        else if (flag == "--direct")
            s.direct = value;
        else if (flag == "--proxied")
            s.proxied = value;
        else if (flag == "--delay-ms")
            s.delay = atof(value.c_str()) / 1e3;
        else if (flag == "--access-log")
            s.accessLog = value;
        else if (flag == "--tool")
            s.tool = value;
        else
            return fprintf(stderr, "remote_bench: unknown option %s\n", flag.c_str()), 2;
    }
    if (!makeIn.empty()) {
        mkdir(makeIn.c_str(), 0777);
        const bool ok = makeFile(makeIn + "/" + kLatticeFile, latticeFileSize(), writeLattice) &&
                        makeFile(makeIn + "/" + kArraysFile, arraysFileSize(), writeArrays);
        return ok ? 0 : 2;
    }
    if (s.direct.empty() || s.proxied.empty() || s.delay <= 0) {
        fprintf(stderr,
                "usage: remote_bench --make-files DIR\n"
                "       remote_bench --direct URL --proxied URL --delay-ms MS [--access-log PATH] [--tool PATH]\n");
        return 2;
    }
    return measure(s);
}
