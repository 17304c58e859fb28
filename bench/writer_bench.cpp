// Write speed against the limits measured in the same run: a plain
// fprintf("%g ") loop over the same values for ASCII output, a raw write(2)
// of the same bytes to the same filesystem for binary output. Each iteration
// times both, in alternating order, and the ratio is that of the medians, so
// drift and the odd stall of the page cache do not decide it; the iteration
// time is the library's.
#include <pelxamesh/pelxamesh.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times ours and the limit once per iteration, alternating which goes first;
// returns the ratio of the limit's median time to ours.
double timeAgainstLimit(benchmark::State& state, const std::function<bool()>& ours,
                        const std::function<void()>& limit)
{
    std::vector<double> oursTimes, limitTimes;
    bool oursFirst = true;
    for (auto _ : state) {
        double tOurs = 0, tLimit = 0;
        for (int pass = 0; pass < 2; ++pass) {
            auto t0 = Clock::now();
            if ((pass == 0) == oursFirst) {
                if (!ours()) state.SkipWithError("write failed");
                tOurs = seconds(t0, Clock::now());
            } else {
                limit();
                tLimit = seconds(t0, Clock::now());
            }
        }
        oursFirst = !oursFirst;
        oursTimes.push_back(tOurs);
        limitTimes.push_back(tLimit);
        state.SetIterationTime(tOurs);
    }
    return median(limitTimes) / median(oursTimes);
}

// Output files live in the working directory, so library and limit write to
// the same filesystem.
std::string outputPath(const char* name)
{
    return std::string("writer_bench_") + name + ".out";
}

void fprintfLoop(const char* path, const float* values, size_t n)
{
    FILE* fp = fopen(path, "wb");
    if (!fp) abort();
    for (size_t i = 0; i < n; ++i) fprintf(fp, "%g ", (double)values[i]);
    fclose(fp);
}

void rawWrite(const char* path, const void* bytes, size_t n)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    const char* p = (const char*)bytes;
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done <= 0) abort();
        p += done;
        n -= (size_t)done;
    }
    close(fd);
}

struct Document {
    std::vector<float> values;
    PelxaMesh mesh;
};

// A smooth scalar field on a lattice: values with all six digits in use.
Document* lattice(int edge)
{
    Document* doc = new Document;
    size_t n = (size_t)edge * edge * edge;
    doc->values.resize(n);
    size_t i = 0;
    for (int z = 0; z < edge; ++z)
        for (int y = 0; y < edge; ++y)
            for (int x = 0; x < edge; ++x)
                doc->values[i++] = 100.0f * sinf(0.05f * x) * cosf(0.07f * y) + 0.01f * (float)z;
    const int dims[] = {edge, edge, edge};
    PelxaMesh::Location* l = new PelxaMesh::Location("Lattice", 3, dims);
    doc->mesh.insert(l);
    doc->mesh.insert(new PelxaMesh::Data("Density", l, ZnPrimType::FLOAT32, 1, doc->values.data()));
    return doc;
}

// Scattered node coordinates, three per node.
Document* coordinates(int nodes)
{
    Document* doc = new Document;
    doc->values.resize((size_t)nodes * 3);
    std::mt19937 random(42);
    std::uniform_real_distribution<float> position(-500.0f, 500.0f);
    for (float& v : doc->values) v = position(random);
    PelxaMesh::Location* l = new PelxaMesh::Location("Nodes", nodes);
    doc->mesh.insert(l);
    doc->mesh.insert(new PelxaMesh::Data("Coordinates", l, ZnPrimType::FLOAT32, 3, doc->values.data()));
    return doc;
}

void asciiAgainstFprintf(benchmark::State& state, Document* doc, const char* name)
{
    std::string ours = outputPath(name), limit = outputPath("limit");
    double ratio = timeAgainstLimit(
        state, [&] { return doc->mesh.write(ours.c_str(), PelxaMesh::ASCII, 3, 0) == 1; },
        [&] { fprintfLoop(limit.c_str(), doc->values.data(), doc->values.size()); });
    state.SetItemsProcessed((int64_t)doc->values.size() * state.iterations());
    state.counters["x_fprintf"] = ratio;
    unlink(ours.c_str());
    unlink(limit.c_str());
    delete doc;
}

void BM_AsciiLattice256(benchmark::State& state)
{
    asciiAgainstFprintf(state, lattice(256), "lattice");
}

void BM_AsciiCoordinates1M(benchmark::State& state)
{
    asciiAgainstFprintf(state, coordinates(1000000), "coordinates");
}

void binaryAgainstWrite(benchmark::State& state, PelxaMesh::Format format, const char* name)
{
    const size_t n = (size_t(256) << 20) / sizeof(float);
    Document doc;
    doc.values.resize(n);
    for (size_t i = 0; i < n; ++i) doc.values[i] = (float)i * 0.5f;
    PelxaMesh::Location* l = new PelxaMesh::Location("Samples", (int)n);
    doc.mesh.insert(l);
    doc.mesh.insert(new PelxaMesh::Data("Signal", l, ZnPrimType::FLOAT32, 1, doc.values.data()));
    std::string ours = outputPath(name), limit = outputPath("limit");
    double ratio = timeAgainstLimit(
        state, [&] { return doc.mesh.write(ours.c_str(), format, 3, 0) == 1; },
        [&] { rawWrite(limit.c_str(), doc.values.data(), n * sizeof(float)); });
    state.SetBytesProcessed((int64_t)(n * sizeof(float)) * state.iterations());
    state.counters["x_write2"] = ratio;
    unlink(ours.c_str());
    unlink(limit.c_str());
}

void BM_Binary256MiB_LittleEndian(benchmark::State& state)
{
    binaryAgainstWrite(state, PelxaMesh::BINARY_LITTLE_ENDIAN, "little");
}

void BM_Binary256MiB_BigEndian(benchmark::State& state)
{
    binaryAgainstWrite(state, PelxaMesh::FORTRAN_BINARY, "big");
}

}  // namespace

BENCHMARK(BM_AsciiLattice256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AsciiCoordinates1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Binary256MiB_LittleEndian)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_Binary256MiB_BigEndian)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

BENCHMARK_MAIN();
