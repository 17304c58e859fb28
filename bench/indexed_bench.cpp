// A whole packed array decoded through its side index on 2 threads against
// 1, in the same run: one float array (256 MiB by default, a smooth field
// stored to 1/64) packed with VoZip, its side index written once; then each
// round reads it lazily in a new document and loads it whole (readData), and
// goes through it a piece at a time (readInPieces, what check and stats do),
// with 1 thread (the whole-stream decoder, the fastest serial path) and with
// 2 (the stretches between checkpoints at once). The values must be the
// same. Times are medians of rounds that alternate the order of the
// contenders. Argument: MiB of the array (256).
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
#include <vector>

namespace {

// The monotonic clock keeps wall times unaffected by changes to the system clock.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// User plus system time of the whole process, covering all its threads. Set against wall time, it
// shows whether the second thread actually ran alongside the first.
double processorSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + 1e-6 * (double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_sec +
           1e-6 * (double)u.ru_stime.tv_usec;
}

// Takes v by value, so sorting does not reorder the stored times. With 3 rounds this is the middle
// value.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Contender {
    const char* name;
    std::function<bool()> run;
    std::vector<double> seconds, processor;
};

// Round r starts with contender r mod 4. For example, round 1 runs contenders 1, 2, 3 and then 0,
// so no contender always goes first.
bool timeRounds(std::vector<Contender>& contenders, int rounds)
{
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + (size_t)r) % contenders.size()];
            const double t0 = now(), p0 = processorSeconds();
            if (!c.run()) {
                fprintf(stderr, "indexed_bench: %s failed\n", c.name);
                return false;
            }
            c.seconds.push_back(now() - t0);
            c.processor.push_back(processorSeconds() - p0);
        }
    return true;
}

// The static switch is on only for this read, so the array's values stay in the file with their
// positions recorded, and other reads are left as they were.
std::unique_ptr<PelxaMesh> readLazily(const std::string& path)
{
    PelxaMesh::recordFilePosition = 1;
    std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(path.c_str()));
    PelxaMesh::recordFilePosition = 0;
    return doc;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t mib = argc > 1 ? atoll(argv[1]) : 256;
    const int rounds = 3;
    // Bytes divided by 4 per float: 256 MiB gives 67,108,864 values.
    const int64_t count = mib * (int64_t(1) << 20) / 4;
    std::vector<float> expected((size_t)count);
    const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : P_tmpdir;
    const std::string path = std::string(tmp) + "/indexed_bench_" + std::to_string(getpid()) + ".pxm";
    {
        std::unique_ptr<PelxaMesh> doc(new PelxaMesh);
        // 512 × 512 floats make 1 MiB per plane, so mib planes hold exactly count values.
        int dims[3] = {512, 512, (int)mib};  // 1 MiB of floats a plane
        auto* lattice = new PelxaMesh::Location("Lattice", 3, dims);
        doc->insert(lattice);
        auto* d = new PelxaMesh::Data("density", lattice, ZnPrimType::FLOAT32, 1);
        float* v = static_cast<float*>(d->dataPtr());
        // 100·sin is rounded to a multiple of 1/64. Every value is exact in a float, so memcmp
        // against expected can demand identical bytes.
        for (int64_t i = 0; i < count; ++i) v[i] = (float)(round(100.0 * sin((double)i * 0.001) * 64) / 64);
        memcpy(expected.data(), v, expected.size() * 4);
        d->setCodec("VoZip");
        doc->insert(d);
        if (doc->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0) != 1) {
            fprintf(stderr, "indexed_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        // The inner block ends after indexing, so both documents are destroyed before any timing.
        std::unique_ptr<PelxaMesh> lazy = readLazily(path);
        ZnString why;
        if (!lazy || !lazy->writeSideIndex(&why)) {
            fprintf(stderr, "indexed_bench: cannot index %s: %s\n", path.c_str(), why.getString());
            return 1;
        }
    }
    bool same = true;
    // Each call sets the thread count first and reads a fresh document, so nothing decoded in one
    // round is reused in the next. A mismatch clears same but still counts as a run.
    auto load = [&](int threads) {
        PelxaMesh::setThreads(threads);
        std::unique_ptr<PelxaMesh> doc = readLazily(path);
        const void* values = doc ? doc->dataList[0]->readData() : nullptr;
        if (values && memcmp(values, expected.data(), expected.size() * 4) != 0) same = false;
        return values != nullptr;
    };
    // The callback gets each piece with its byte offset in the array and compares it with expected
    // at that offset. Returning true asks for the next piece. It captures nothing, so its state
    // travels through the user pointer.
    auto pieces = [&](int threads) {
        PelxaMesh::setThreads(threads);
        std::unique_ptr<PelxaMesh> doc = readLazily(path);
        struct Check {
            const float* expected;
            bool same;
        } check{expected.data(), true};
        const bool ok = doc && doc->dataList[0]->readInPieces(
                                   [](void* v, int64_t offset, int64_t bytes, void* user) {
                                       Check& c = *static_cast<Check*>(user);
                                       if (memcmp(v, (const char*)c.expected + offset, (size_t)bytes) != 0) c.same = false;
                                       return true;
                                   },
                                   &check);
        same = same && check.same;
        return ok;
    };
    std::vector<Contender> contenders = {{"readData, 1 thread", [&] { return load(1); }, {}, {}},
                                         {"readData, 2 threads", [&] { return load(2); }, {}, {}},
                                         {"readInPieces, 1 thread", [&] { return pieces(1); }, {}, {}},
                                         {"readInPieces, 2 threads", [&] { return pieces(2); }, {}, {}}};
    const bool ok = timeRounds(contenders, rounds);
    PelxaMesh::setThreads(0);
    unlink(path.c_str());
    unlink((path + ".pxi").c_str());
    if (!ok) return 1;
    // Printed so that a slow two-thread figure can be told apart from a busy machine.
    double load1 = 0;
    getloadavg(&load1, 1);
    printf("\nindexed_bench: one %lld MiB float array packed with VoZip, with its side index; median of %d rounds "
           "(load average %.2f)\n",
           (long long)mib, rounds, load1);
    for (const Contender& c : contenders)
        printf("  %-26s %8.3f s  %7.1f MiB/s of values  (processor %.3f s)\n", c.name, median(c.seconds),
               (double)mib / median(c.seconds), median(c.processor));
    // One-thread time over two-thread time: for example, 2.0 s against 1.1 s gives 1.82x, which
    // meets 1.7.
    const double whole = median(contenders[0].seconds) / median(contenders[1].seconds);
    const double inPieces = median(contenders[2].seconds) / median(contenders[3].seconds);
    printf("\n  %-32s %6.2fx  target 1.7x  %s\n", "readData: 2 threads / 1", whole, whole >= 1.7 ? "met" : "NOT MET");
    printf("  %-32s %6.2fx  target 1.7x  %s\n", "readInPieces: 2 threads / 1", inPieces, inPieces >= 1.7 ? "met" : "NOT MET");
    printf("  %-32s %s\n", "same values, 1 and 2 threads", same ? "yes" : "NO");
    // Only the readData ratio and the value check decide the exit status; the readInPieces ratio
    // is printed only.
    return whole >= 1.7 && same ? 0 : 1;
}
