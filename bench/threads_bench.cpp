// Packing and unpacking on several threads against one, in the same run: a
// document of four float arrays packed with VoZip is written and read back
// with 1 and with 2 threads (the files must be identical), and written at
// zip level 1 against the default level. The arrays hold smooth fields
// stored to 1/64, as simulation output often is; the level comparison is
// also shown, without a target, for the same fields with noise in every
// mantissa, where zlib's levels differ far less. Times are medians of rounds
// that alternate the order of the contenders. Argument: MiB per array (64).
#include <pelxamesh/pelxamesh.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// Processor seconds of every thread of the process: beside the wall time it
// shows whether the work was shared out or other processes took the cores.
double processorSeconds(int who = RUSAGE_SELF)
{
    rusage u;
    getrusage(who, &u);
    return (double)u.ru_utime.tv_sec + 1e-6 * (double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_sec +
           1e-6 * (double)u.ru_stime.tv_usec;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Four smooth fields, stored to 1/64 or with noise in their low bits.
std::unique_ptr<PelxaMesh> document(int64_t valuesPerArray, bool noisy)
{
    std::unique_ptr<PelxaMesh> doc(new PelxaMesh);
    PelxaMesh::Location* lattice = doc->setNElements("Lattice", (int)valuesPerArray);
    unsigned seed = 1;
    for (int a = 0; a < 4; ++a) {
        std::string name = "Field" + std::to_string(a);
        auto* d = new PelxaMesh::Data(name.c_str(), lattice, ZnPrimType::FLOAT32, 1);
        float* v = static_cast<float*>(d->dataPtr());
        for (int64_t i = 0; i < valuesPerArray; ++i) {
            seed = seed * 1103515245u + 12345u;
            double field = 100.0 * sin((double)i * (0.001 + 0.0003 * a));
            v[i] = noisy ? (float)field + (float)((seed >> 16) & 15) * 0.001f : (float)(round(field * 64) / 64);
        }
        d->setCodec("VoZip");
        doc->insert(d);
    }
    return doc;
}

std::string contents(const std::string& path)
{
    std::string bytes;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return bytes;
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.append(buffer, n);
    fclose(fp);
    return bytes;
}

struct Contender {
    const char* name;
    std::function<bool()> run;
    std::vector<double> seconds;
    std::vector<double> processor;
    std::vector<double> here;  // of the calling thread alone
};

// Runs every contender once per round, each round in another order.
bool timeRounds(std::vector<Contender>& contenders, int rounds)
{
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + (size_t)r) % contenders.size()];
            double t0 = now(), p0 = processorSeconds(), h0 = processorSeconds(RUSAGE_THREAD);
            if (!c.run()) {
                fprintf(stderr, "threads_bench: %s failed\n", c.name);
                return false;
            }
            c.seconds.push_back(now() - t0);
            c.processor.push_back(processorSeconds() - p0);
            c.here.push_back(processorSeconds(RUSAGE_THREAD) - h0);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t mib = argc > 1 ? atoll(argv[1]) : 64;
    const int rounds = 3;
    const int64_t values = mib * (int64_t(1) << 20) / 4;
    std::unique_ptr<PelxaMesh> doc = document(values, false);
    const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : P_tmpdir;
    const std::string base = std::string(tmp) + "/threads_bench_" + std::to_string(getpid());
    const std::string serialFile = base + "_1.pxm", parallelFile = base + "_2.pxm", fastFile = base + "_l1.pxm";

    auto writeWith = [&](int threads, int level, const std::string& path) {
        PelxaMesh::setThreads(threads);
        PelxaMesh::setZipLevel(level);
        bool ok = doc->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0) == 1;
        PelxaMesh::setZipLevel(-1);
        return ok;
    };
    auto readWith = [&](int threads) {
        PelxaMesh::setThreads(threads);
        std::unique_ptr<PelxaMesh> back(PelxaMesh::read(serialFile.c_str()));
        return back && back->dataList.size() == 4 && back->dataList[3]->dataPtr();
    };

    std::vector<Contender> writes = {{"write, 1 thread", [&] { return writeWith(1, -1, serialFile); }, {}, {}, {}},
                                     {"write, 2 threads", [&] { return writeWith(2, -1, parallelFile); }, {}, {}, {}},
                                     {"write, 1 thread, level 1", [&] { return writeWith(1, 1, fastFile); }, {}, {}, {}}};
    bool ok = timeRounds(writes, rounds);
    const bool identical = ok && contents(serialFile) == contents(parallelFile);
    std::vector<Contender> reads = {{"read, 1 thread", [&] { return readWith(1); }, {}, {}, {}},
                                    {"read, 2 threads", [&] { return readWith(2); }, {}, {}, {}}};
    ok = ok && timeRounds(reads, rounds);
    // The noisy fields, a quarter of the size.
    doc = document(values / 4, true);
    std::vector<Contender> noisy = {
        {"noisy: write, 1 thread", [&] { return writeWith(1, -1, serialFile); }, {}, {}, {}},
        {"noisy: level 1", [&] { return writeWith(1, 1, fastFile); }, {}, {}, {}}};
    ok = ok && timeRounds(noisy, rounds);
    PelxaMesh::setThreads(0);
    for (const std::string& path : {serialFile, parallelFile, fastFile}) unlink(path.c_str());
    if (!ok) return 1;

    const double packed = (double)(4 * mib);
    printf("\nthreads_bench: 4 x %lld MiB float arrays packed with VoZip, median of %d rounds\n", (long long)mib,
           rounds);
    const std::pair<const std::vector<Contender>*, double> groups[] = {
        {&writes, packed}, {&reads, packed}, {&noisy, packed / 4}};
    for (const auto& group : groups)
        for (const Contender& c : *group.first)
            printf("  %-26s %8.3f s  %7.1f MiB/s of values  (processor %.3f s, %.0f%% on the calling thread)\n",
                   c.name, median(c.seconds), group.second / median(c.seconds), median(c.processor),
                   100.0 * median(c.here) / median(c.processor));
    struct Ratio {
        const char* what;
        double value;
        double target;
    };
    const Ratio ratios[] = {
        {"write: 2 threads / 1", median(writes[0].seconds) / median(writes[1].seconds), 1.6},
        {"read: 2 threads / 1", median(reads[0].seconds) / median(reads[1].seconds), 1.6},
        {"write: level 1 / default", median(writes[0].seconds) / median(writes[2].seconds), 3.0},
    };
    int missed = 0;
    printf("\n  %-26s %7s %8s\n", "speed-up", "ratio", "target");
    for (const Ratio& r : ratios) {
        bool met = r.value >= r.target;
        missed += !met;
        printf("  %-26s %6.2fx %7.1fx  %s\n", r.what, r.value, r.target, met ? "met" : "NOT MET");
    }
    printf("  %-26s %6.2fx  (no target: zlib's levels differ little on noise)\n", "noisy: level 1 / default",
           median(noisy[0].seconds) / median(noisy[1].seconds));
    printf("  %-26s %s\n", "same bytes, 1 and 2 threads", identical ? "yes" : "NO");
    return missed == 0 && identical ? 0 : 1;
}
