// Partial reads of a 1024 x 1024 x 256 float lattice (1 GiB, little-endian,
// page cache warm), each a ratio to the limit measured in the same run: a
// hand-written loop of positioned reads of exactly the box's byte runs into
// the output buffer, on a descriptor opened once. The library opens the file
// (and checks its identity) on every call; the cost of that alone is shown
// too. Then random 32^3 boxes read by 8 threads against one thread.
#include <pelxamesh/pelxamesh.h>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int64_t kNx = 1024, kNy = 1024, kNz = 256;

std::string scratchDir()
{
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

struct Lattice {
    std::string path;
    std::unique_ptr<PelxaMesh> doc;
    PelxaMesh::Data* data = nullptr;
    int fd = -1;
    int64_t offset = 0;

    Lattice()
    {
        path = scratchDir() + "/pelxamesh_bench_partial.pxm";
        FILE* fp = fopen(path.c_str(), "wb");
        if (!fp) return;
        fputs("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 1024 1024 256\nLattice { float Density } @1\n"
              "# Data section follows\n@1\n",
              fp);
        std::vector<float> plane((size_t)(kNx * kNy));
        for (int64_t z = 0; z < kNz; ++z) {
            for (size_t i = 0; i < plane.size(); ++i) plane[i] = (float)((int64_t)i + z * 7);
            fwrite(plane.data(), 4, plane.size(), fp);
        }
        fputc('\n', fp);
        fclose(fp);
        PelxaMesh::recordFilePosition = 1;
        doc.reset(PelxaMesh::read(path.c_str()));
        PelxaMesh::recordFilePosition = 0;
        if (!doc) return;
        data = doc->dataList[0];
        offset = data->getFilePos();
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Lattice()
    {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
};

Lattice& lattice()
{
    static Lattice l;
    return l;
}

PelxaMesh::Data::Box boxOf(int64_t x0, int64_t nx, int64_t y0, int64_t ny, int64_t z0, int64_t nz)
{
    PelxaMesh::Data::Box b = lattice().data->wholeBox();
    b.first[0] = x0, b.count[0] = nx;
    b.first[1] = y0, b.count[1] = ny;
    b.first[2] = z0, b.count[2] = nz;
    return b;
}

struct Part {
    const char* name;
    PelxaMesh::Data::Box box;
};

std::vector<Part>& parts()
{
    static std::vector<Part> list = {
        {"z slice", boxOf(0, kNx, 0, kNy, 128, 1)},
        {"y slice", boxOf(0, kNx, 512, 1, 0, kNz)},
        {"x slice", boxOf(512, 1, 0, kNy, 0, kNz)},
        {"64^3 box", boxOf(400, 64, 300, 64, 100, 64)},
    };
    return list;
}

// The limit: one pread per run of contiguous bytes of the box (rows along
// x, joined where one ends where the next begins), straight into the
// output; nothing read that the box does not hold, no copies.
bool handLoop(int fd, int64_t offset, const PelxaMesh::Data::Box& b, char* out)
{
    const int64_t row = b.count[0] * 4;
    int64_t begin = -1, length = 0;
    for (int64_t z = 0; z < b.count[2]; ++z)
        for (int64_t y = 0; y < b.count[1]; ++y) {
            const int64_t at = offset + 4 * (b.first[0] + (b.first[1] + y) * kNx + (b.first[2] + z) * kNx * kNy);
            if (begin >= 0 && at == begin + length) {
                length += row;
                continue;
            }
            if (begin >= 0) {
                if (pread(fd, out, (size_t)length, (off_t)begin) != length) return false;
                out += length;
            }
            begin = at, length = row;
        }
    return begin < 0 || pread(fd, out, (size_t)length, (off_t)begin) == length;
}

void HandLoop(benchmark::State& state, size_t which)
{
    const Part& p = parts()[which];
    std::vector<char> out((size_t)lattice().data->boxBytes(p.box, -1));
    for (auto _ : state)
        if (!handLoop(lattice().fd, lattice().offset, p.box, out.data())) state.SkipWithError("short read");
}

void Library(benchmark::State& state, size_t which)
{
    const Part& p = parts()[which];
    std::vector<char> out((size_t)lattice().data->boxBytes(p.box, -1));
    for (auto _ : state)
        if (!lattice().data->readBox(p.box, -1, out.data(), (int64_t)out.size())) state.SkipWithError("failed");
}

// What the library pays per call for opening the file and checking it.
void OpenAndCheck(benchmark::State& state)
{
    for (auto _ : state) {
        int fd = open(lattice().path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        benchmark::DoNotOptimize(fstat(fd, &st));
        close(fd);
    }
}

double cpuSeconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Random 32^3 boxes on threads threads for about seconds; boxes per second
// of wall time, and in cpu the processor time they took per box.
double boxesPerSecond(int threads, double seconds, double* cpu = nullptr)
{
    const double cpuBefore = cpuSeconds();
    std::atomic<int64_t> boxes{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 rng((unsigned)t + 1);
            std::vector<char> out(32 * 32 * 32 * 4);
            int64_t mine = 0;
            while (std::chrono::steady_clock::now() < end) {
                auto b = boxOf(rng() % (kNx - 32), 32, rng() % (kNy - 32), 32, rng() % (kNz - 32), 32);
                if (!lattice().data->readBox(b, -1, out.data(), (int64_t)out.size())) failed = true;
                ++mine;
            }
            boxes += mine;
        });
    for (std::thread& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu) *cpu = boxes > 0 ? (cpuSeconds() - cpuBefore) / (double)boxes : 0;
    return failed ? 0 : (double)boxes / elapsed;
}

}  // namespace

BENCHMARK(OpenAndCheck)->Name("open+fstat+close")->UseRealTime()->Unit(benchmark::kMicrosecond);

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!lattice().data || lattice().fd < 0) {
        fprintf(stderr, "partial_bench: cannot make the lattice file\n");
        return 1;
    }
    // Warm the page cache.
    std::vector<char> all((size_t)(kNx * kNy * 4));
    for (int64_t z = 0; z < kNz; ++z) lattice().data->readBox(boxOf(0, kNx, 0, kNy, z, 1), -1, all.data(), (int64_t)all.size());
    for (size_t i = 0; i < parts().size(); ++i) {
        const std::string name = parts()[i].name;
        benchmark::RegisterBenchmark(("pread loop/" + name).c_str(), HandLoop, i)->UseRealTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("readBox/" + name).c_str(), Library, i)->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& s = reporter.secondsPerIteration;
    printf("\n%-40s %10s %10s  %s\n", "measure", "ratio", "target", "result");
    bool all_met = true;
    for (size_t i = 0; i < parts().size(); ++i) {
        const std::string mine = std::string("readBox/") + parts()[i].name,
                          limit = std::string("pread loop/") + parts()[i].name;
        const double ratio = s.count(mine) && s.count(limit) ? s[mine] / s[limit] : 0;
        const bool met = ratio > 0 && ratio <= 1.3;
        all_met = all_met && met;
        printf("%-40s %10.3f %10s  %s\n", (std::string(parts()[i].name) + ": readBox / pread loop").c_str(), ratio,
               "<= 1.3", met ? "met" : "NOT MET");
    }
    // Best of three rounds each, alternating.
    double one = 0, eight = 0, cpuOne = 0, cpuEight = 0;
    for (int round = 0; round < 3; ++round) {
        double c;
        double r = boxesPerSecond(1, 1.0, &c);
        if (r > one) one = r, cpuOne = c;
        r = boxesPerSecond(8, 1.0, &c);
        if (r > eight) eight = r, cpuEight = c;
    }
    const double threads = one > 0 ? eight / one : 0;
    const bool met = threads >= 1.5;
    all_met = all_met && met;
    printf("%-40s %10.3f %10s  %s\n", "32^3 boxes, 8 threads / 1 thread", threads, ">= 1.5", met ? "met" : "NOT MET");
    // Processor time per box tells contention inside the process (it would
    // grow with the threads) from a machine too busy to give them its cores.
    printf("(one thread: %.0f boxes/s, %.0f us of processor time each; eight: %.0f boxes/s, %.0f us each; %u cores, "
           "load average %.1f)\n",
           one, cpuOne * 1e6, eight, cpuEight * 1e6, std::thread::hardware_concurrency(), loadAverage());
    return all_met ? 0 : 1;
}
