// Reading speed and memory, each figure a ratio to a limit measured in the
// same run: read(2) of the same file into a fresh huge-page buffer for binary
// reads, a strtod loop over the same text in memory for ASCII reads, the
// full read of the same file for a read that only records positions.
#include <pelxamesh/pelxamesh.h>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Equals the 256 x 256 x 1024 lattice that the binary headers define, so the limit read and the
// library read move the same number of bytes.
const size_t kLatticeBytes = size_t(256) << 20;  // 256 x 256 x 1024 floats
// 128 cubed is 2,097,152 values, which is the count the strtod loop parses back.
const int kAsciiEdge = 128;                      // 2 M values of text
const int kManyArrays = 100;
// Matches "define Slab 2621440": 2,621,440 floats of 4 bytes are 10,485,760 bytes, so each block
// holds exactly one array.
const size_t kArrayBytes = size_t(10) << 20;

std::string scratchDir()
{
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Writes the header, then blocks marked @1 to @blocks, each holding the data and ending in a
// newline. Returns an empty path when the file cannot be opened.
std::string writeFile(const std::string& name, const std::string& header, const std::vector<char>& data,
                      int blocks = 1)
{
    std::string path = scratchDir() + "/pelxamesh_bench_" + name;
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return "";
    fwrite(header.data(), 1, header.size(), fp);
    for (int b = 1; b <= blocks; ++b) {
        fprintf(fp, "@%d\n", b);
        fwrite(data.data(), 1, data.size(), fp);
        fputc('\n', fp);
    }
    fclose(fp);
    return path;
}

struct Files {
    std::string little, big, ascii, many;
    std::string asciiText;  // the ASCII file's values, for the strtod limit
    size_t asciiBytes = 0;

    Files()
    {
        std::vector<char> lattice(kLatticeBytes);
        float* f = reinterpret_cast<float*>(lattice.data());
        for (size_t i = 0; i < kLatticeBytes / 4; ++i) f[i] = (float)(i % 1000) * 0.001f;
        // Both binary files share this body and differ only in their first line, so their two
        // reads differ only in byte order.
        std::string body = "define Lattice 256 256 1024\nLattice { float Density } @1\n# Data section follows\n";
        little = writeFile("little.am", "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\n" + body, lattice);
        big = writeFile("big.am", "# PelxaMesh 3D BINARY 2.1\n" + body, lattice);

        // The fixed seed gives the same text, and so the same file, on every run.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1000.f, 1000.f);
        char number[32];
        for (int i = 0; i < kAsciiEdge * kAsciiEdge * kAsciiEdge; ++i) {
            snprintf(number, sizeof number, "%g ", u(rng));
            asciiText += number;
            // A newline after every 8 values keeps the lines short.
            if (i % 8 == 7) asciiText += '\n';
        }
        asciiBytes = asciiText.size();
        std::string e = std::to_string(kAsciiEdge);
        ascii = writeFile("ascii.am",
                          "# PelxaMesh 3D ASCII 3.0\ndefine Lattice " + e + " " + e + " " + e +
                              "\nLattice { float Density } @1\n# Data section follows\n",
                          std::vector<char>(asciiText.begin(), asciiText.end()));

        std::string header = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Slab 2621440\n";
        for (int b = 1; b <= kManyArrays; ++b) header += "Slab { float a" + std::to_string(b) + " } @" + std::to_string(b) + "\n";
        // 100 blocks of 10 MiB, every byte 1, come to about 1000 MiB of data behind the header.
        many = writeFile("many.am", header + "# Data section follows\n", std::vector<char>(kArrayBytes, 1), kManyArrays);
        // Every figure is for files in the page cache.
        std::vector<char> sink(size_t(1) << 20);
        // Reading each file once to its end puts it in the page cache before any timed read.
        for (const std::string& p : {little, big, ascii, many}) {
            int fd = open(p.c_str(), O_RDONLY);
            while (ZnRawData::read(fd, sink.data(), (int64_t)sink.size()) > 0) {
            }
            close(fd);
        }
    }
    ~Files()
    {
        // Runs when the function-local static is destroyed at exit, so the scratch files go away
        // after the report.
        for (const std::string& p : {little, big, ascii, many}) unlink(p.c_str());
    }
};

// Built on first use. main calls this before the benchmarks run, so no timed iteration pays for
// making the files.
Files& files()
{
    static Files f;
    return f;
}

// The limit for binary reads. It allocates a fresh 2 MiB-aligned buffer with huge-page advice on
// every iteration, so page faults are counted here as they are in a library read.
void RawRead(benchmark::State& state)
{
    const std::string& path = files().little;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        off_t size = lseek(fd, 0, SEEK_END);
        lseek(fd, 0, SEEK_SET);
        void* buffer = nullptr;
        if (posix_memalign(&buffer, size_t(2) << 20, (size_t)size) != 0) state.SkipWithError("no memory");
        madvise(buffer, (size_t)size, MADV_HUGEPAGE);
        if (ZnRawData::read(fd, buffer, size) != size) state.SkipWithError("short read");
        close(fd);
        benchmark::DoNotOptimize(buffer);
        free(buffer);
    }
}

// Each iteration parses the whole file into a new document, and the unique_ptr frees it before the
// next iteration.
void ReadFile(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(path.c_str()));
        if (!doc) state.SkipWithError("read failed");
    }
}

void ReadLittle(benchmark::State& state)
{
    ReadFile(state, files().little);
}

// The same read while a progress handler listens: blocks then arrive in
// pieces with a report between them.
void ReadLittleWithProgress(benchmark::State& state)
{
    // Static so the lambda can count calls without a capture. The handler's result is true on
    // every call.
    static int64_t calls = 0;
    PelxaMesh::setProgressHandler([](int64_t, int64_t, void*) { return ++calls > 0; }, nullptr);
    ReadFile(state, files().little);
    // Clearing the handler keeps the later benchmarks free of it.
    PelxaMesh::setProgressHandler(nullptr, nullptr);
    if (calls == 0) state.SkipWithError("the handler was never called");
}

void ReadBig(benchmark::State& state)
{
    ReadFile(state, files().big);
}

void ReadAscii(benchmark::State& state)
{
    ReadFile(state, files().ascii);
}

void StrtodLoop(benchmark::State& state)
{
    const std::string& text = files().asciiText;
    // Allocated outside the timed loop, so only parsing is measured.
    std::vector<float> values((size_t)kAsciiEdge * kAsciiEdge * kAsciiEdge);
    for (auto _ : state) {
        const char* p = text.c_str();
        char* end;
        for (float& v : values) {
            // strtod skips the spaces and newlines before each number, and end moves p past the
            // value it read.
            v = (float)strtod(p, &end);
            p = end;
        }
        benchmark::DoNotOptimize(values.data());
    }
}

void ReadMany(benchmark::State& state)
{
    ReadFile(state, files().many);
}

void RecordMany(benchmark::State& state)
{
    // Set only around this read and then reset, so every other benchmark reads the array data.
    PelxaMesh::recordFilePosition = 1;
    ReadFile(state, files().many);
    PelxaMesh::recordFilePosition = 0;
}

// Peak resident memory of one read, relative to the bytes of its values.
double peakMemoryRatio(const std::string& path, size_t dataBytes)
{
    // Gives 0 when the proc file cannot be opened, which main reports as NOT MET because it needs
    // a figure above 0.
    FILE* reset = fopen("/proc/self/clear_refs", "w");
    if (!reset) return 0;
    // Writing 5 to clear_refs resets VmHWM, so the peak read later belongs to this read alone.
    fputs("5", reset);  // restart the high-water mark of the resident set
    fclose(reset);
    auto residentKiB = [](const char* key) {
        FILE* status = fopen("/proc/self/status", "r");
        char line[256];
        long kib = 0;
        while (status && fgets(line, sizeof line, status))
            if (strncmp(line, key, strlen(key)) == 0) kib = atol(line + strlen(key));
        if (status) fclose(status);
        return kib;
    };
    long before = residentKiB("VmRSS:");
    std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(path.c_str()));
    long peak = residentKiB("VmHWM:");
    // Growth in KiB, times 1024, over the data bytes. For example, 256 MiB of values and a 270 MiB
    // rise give about 1.05.
    return doc ? (double)(peak - before) * 1024 / (double)dataBytes : 0;
}

}  // namespace

// Registration order is the run order, and each Name is the key that main looks up.
BENCHMARK(RawRead)->Name("read(2)/256MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadLittle)->Name("read/little256MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadLittleWithProgress)->Name("read/little256MiB+progress")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBig)->Name("read/big256MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StrtodLoop)->Name("strtod_loop/ascii")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadAscii)->Name("read/ascii")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMany)->Name("read/100x10MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RecordMany)->Name("record/100x10MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    files();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Seconds per iteration, keyed by benchmark name. A benchmark that did not run has no entry.
    auto& s = reporter.secondsPerIteration;
    // Returns the limit's time over the measured time, so higher means faster. For example,
    // read(2) at 100 ms and the library at 125 ms give 0.8. Gives 0 when either entry is missing.
    auto ratio = [&](const char* a, const char* b) { return s.count(a) && s.count(b) ? s[b] / s[a] : 0.0; };
    struct Row {
        const char* what;
        double value;
        const char* target;
        bool met;
    };
    double little = ratio("read/little256MiB", "read(2)/256MiB");
    double big = ratio("read/big256MiB", "read(2)/256MiB");
    double progress = ratio("read/little256MiB+progress", "read(2)/256MiB");
    double ascii = ratio("read/ascii", "strtod_loop/ascii");
    // The reverse of ratio, so lower means cheaper. For example, recording in 2 ms against a 400
    // ms full read gives 0.005.
    double record = s.count("record/100x10MiB") && s.count("read/100x10MiB")
                        ? s["record/100x10MiB"] / s["read/100x10MiB"] : 0.0;
    double memory = peakMemoryRatio(files().little, kLatticeBytes);
    // The last two rows also need a value above 0, because 0 stands for a figure that is missing.
    const Row rows[] = {
        {"binary read, little-endian / read(2)", little, ">= 0.8", little >= 0.8},
        {"binary read, progress handler / read(2)", progress, ">= 0.8", progress >= 0.8},
        {"binary read, big-endian / read(2)", big, ">= 0.7", big >= 0.7},
        {"ASCII read / strtod loop", ascii, ">= 2.5", ascii >= 2.5},
        {"record positions / full read", record, "< 0.01", record > 0 && record < 0.01},
        {"peak memory / data size", memory, "<= 1.1", memory > 0 && memory <= 1.1},
    };
    printf("\n%-40s %10s %10s  %s\n", "measure", "ratio", "target", "result");
    bool all = true;
    for (const Row& r : rows) {
        printf("%-40s %10.3f %10s  %s\n", r.what, r.value, r.target, r.met ? "met" : "NOT MET");
        all = all && r.met;
    }
    // Text bytes over seconds per read. For example, 15 MB of text in 0.05 s prints 300 MB/s.
    if (s.count("read/ascii"))
        printf("ASCII read: %.0f MB/s of text\n", (double)files().asciiBytes / s["read/ascii"] / 1e6);
    // Exits 1 when any row is NOT MET. Every row is still printed first.
    return all ? 0 : 1;
}
