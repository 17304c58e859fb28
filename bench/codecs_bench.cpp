// Codec and byte order throughput, each figure a ratio to a limit measured in
// the same run: memcpy of the same size for run-length coding and swaps,
// zlib's uncompress of the same stream for zip decoding.
#include <pelxamesh/pelxamesh.h>

#include "codecs/byte_rle.h"
#include "codecs/codec_ops.h"
#include "model/access.h"

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"
#include <zlib.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The label volume, the swap buffers and the memcpy limit all use this one size, so each ratio in
// main divides rates measured over the same byte count.
const size_t kVolumeBytes = size_t(64) << 20;  // 512 x 512 x 256 labels
const size_t kFloatCount = size_t(4) << 20;     // 16 MiB of floats (zlib's compress is slow to prepare more)

using Bytes = std::vector<unsigned char>;

// A label volume: background zeros with a few hundred labelled spheres, so
// long zero runs alternate with runs of labels, as segmentations look.
const Bytes& labelVolume()
{
    // Built once, on the first call, by this static initializer; every later caller gets the same
    // buffer. The benchmarks call it before their timed loops, so building it is never timed.
    static Bytes volume = [] {
        const int nx = 512, ny = 512, nz = 256;
        Bytes v(kVolumeBytes, 0);
        // A fixed seed gives the same spheres in every run, so stream sizes and ratios can be
        // compared between runs.
        std::mt19937 rng(7);
        for (int s = 0; s < 300; ++s) {
            // Centres may lie anywhere in the volume and radii run from 4 to 31, so spheres near a
            // face are cut off by the clipped bounds below.
            int cx = rng() % nx, cy = rng() % ny, cz = rng() % nz, r = 4 + rng() % 28;
            // Labels run from 1 to 250, never 0, so a sphere never looks like background.
            unsigned char label = (unsigned char)(1 + rng() % 250);
            // Walks the sphere's bounding cube, clipped to the volume, in z, y, x order. Later
            // spheres overwrite earlier ones where they overlap.
            for (int z = std::max(0, cz - r); z < std::min(nz, cz + r); ++z)
                for (int y = std::max(0, cy - r); y < std::min(ny, cy + r); ++y)
                    for (int x = std::max(0, cx - r); x < std::min(nx, cx + r); ++x)
                        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
                            v[((size_t)z * ny + y) * nx + x] = label;
        }
        return v;
    }();
    return volume;
}

// A smooth float lattice with measurement noise in the low bits.
const Bytes& floatLattice()
{
    // Made once, like the label volume. x repeats every 256 floats, y every 65536, and z counts
    // planes of 65536 floats. For example, i = 65537 gives x = 1/40, y = 0 and z = 0.1.
    static Bytes lattice = [] {
        std::vector<float> f(kFloatCount);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.f, 1e-3f);
        for (size_t i = 0; i < kFloatCount; ++i) {
            float x = (float)(i % 256) / 40.f, y = (float)(i / 256 % 256) / 40.f, z = (float)(i / 65536) / 10.f;
            f[i] = sinf(x) * cosf(y) + 0.5f * z + noise(rng);
        }
        // Returned as bytes, so ZipDecode can pick either input through the same reference type.
        Bytes b(f.size() * 4);
        memcpy(b.data(), f.data(), b.size());
        return b;
    }();
    return lattice;
}

// Both decoders in ZipDecode are given this one stream. uncompress only succeeds if zipPack's
// output is a zlib stream; otherwise the run reports "decode failed". The packed buffer is
// released here with free.
Bytes zlibStream(const Bytes& raw)
{
    void* dst = nullptr;
    int64_t n = pelxamesh::zipPack(raw.data(), (int64_t)raw.size(), &dst, pelxamesh::kDefaultPacking);
    Bytes s(static_cast<unsigned char*>(dst), static_cast<unsigned char*>(dst) + n);
    free(dst);
    return s;
}


// The limit for run-length coding and swaps. Both buffers are filled before the loop, so their
// pages are touched before timing starts. DoNotOptimize and ClobberMemory keep the copy from being
// removed.
void Memcpy(benchmark::State& state)
{
    size_t n = (size_t)state.range(0);
    Bytes src(n, 1), dst(n, 0);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * n));
}

// Each iteration allocates and frees its own output, so that cost is counted in the encode time.
// length keeps the size from the last iteration for the stream_MiB counter.
void RleEncode(benchmark::State& state)
{
    const Bytes& v = labelVolume();
    int64_t length = 0;
    for (auto _ : state) {
        void* dst = nullptr;
        length = pelxamesh::rleEncode(v.data(), (int64_t)v.size(), dst);
        benchmark::DoNotOptimize(dst);
        free(dst);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * v.size()));
    state.counters["stream_MiB"] = (double)length / (1 << 20);
}

// Encodes once, outside the timed loop, then decodes into the same buffer each iteration. The
// round trip is compared with the volume once, after the loop.
void RleDecode(benchmark::State& state)
{
    const Bytes& v = labelVolume();
    void* stream = nullptr;
    int64_t length = pelxamesh::rleEncode(v.data(), (int64_t)v.size(), stream);
    Bytes out(v.size());
    for (auto _ : state) {
        bool ok = pelxamesh::rleDecode(out.data(), (int64_t)out.size(), stream, length);
        if (!ok) state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    if (out != v) state.SkipWithError("round trip differs");
    free(stream);
    state.SetBytesProcessed((int64_t)(state.iterations() * v.size()));
}

// In-place swap of 64 MiB through the array's own swapByteOrder.
void Swap(benchmark::State& state)
{
    // range(0) is a ZnPrimType code. The element count is kVolumeBytes divided by the type's size,
    // so the buffer stays 64 MiB for every width.
    int type = (int)state.range(0);
    int size = ZnPrimType::sizeOf(type);
    // data is given &loc, so loc must outlive it. It is declared first, so it is destroyed last.
    PelxaMesh::Location loc("L", (int)(kVolumeBytes / size));
    PelxaMesh::Data data("D", &loc, type, 1);
    // Every byte is the same, so each swap leaves the buffer unchanged and every iteration sees
    // the same contents. Filling the buffer also touches its pages before timing.
    memset(data.dataPtr(), 0x5A, kVolumeBytes);
    for (auto _ : state) {
        PelxaMeshAccess::swapByteOrder(data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kVolumeBytes));
}

// true times the library's zipUnpack and false times zlib's uncompress, on the same kind of stream
// and output size.
template <bool UseLibrary>
void ZipDecode(benchmark::State& state)
{
    const Bytes& raw = state.range(0) ? labelVolume() : floatLattice();
    // Each template instance has its own static map. Each therefore packs a stream once per
    // argument, on its first run, outside the timed loop. Both instances pack from the same input
    // at the same packing level.
    static std::map<int64_t, Bytes> streams;
    Bytes& stream = streams[state.range(0)];
    if (stream.empty()) stream = zlibStream(raw);
    Bytes out(raw.size());
    for (auto _ : state) {
        bool ok;
        if (UseLibrary) {
            ok = pelxamesh::zipUnpack(stream.data(), (int64_t)stream.size(), out.data(), (int64_t)out.size());
        } else {
            // len goes in as the buffer's capacity and comes back as the decoded length. The check
            // demands exactly the raw size.
            uLongf len = out.size();
            ok = uncompress(out.data(), &len, stream.data(), stream.size()) == Z_OK && len == out.size();
        }
        if (!ok) state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    if (out != raw) state.SkipWithError("round trip differs");
    state.SetBytesProcessed((int64_t)(state.iterations() * raw.size()));
}

// A row is met when the subject's rate divided by the limit's rate reaches atLeast. atLeast = 0
// marks the run-length rows, which are judged against 1 GB/s instead.
struct Target {
    const char* what;
    const char* subject;
    const char* limit;
    double atLeast;
};

}  // namespace

// The names given here are the keys that main looks up in the reporter and in its byte table, so
// they must match character for character.
BENCHMARK(Memcpy)->Arg((int64_t)kVolumeBytes)->Name("memcpy/64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RleEncode)->Name("rle_encode/labels64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RleDecode)->Name("rle_decode/labels64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Swap)->Arg(ZnPrimType::INT16)->Name("swap16/64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Swap)->Arg(ZnPrimType::INT32)->Name("swap32/64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Swap)->Arg(ZnPrimType::FLOAT64)->Name("swap64/64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
// Arg 0 selects the float lattice and Arg 1 the label volume.
BENCHMARK(ZipDecode<true>)->Arg(0)->Name("zip_decode/floats16MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZipDecode<false>)->Arg(0)->Name("zlib_uncompress/floats16MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZipDecode<true>)->Arg(1)->Name("zip_decode/labels64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZipDecode<false>)->Arg(1)->Name("zlib_uncompress/labels64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Initialize takes the benchmark flags. A benchmark left out by a filter has no entry in
    // secondsPerIteration, so its row prints "not run".
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double volume = (double)kVolumeBytes, floats = (double)kFloatCount * 4;
    // Bytes handled per iteration, keyed by benchmark name. The rates below come from these and
    // the reporter's seconds, not from SetBytesProcessed.
    std::map<std::string, double> bytes = {
        {"memcpy/64MiB", volume},          {"rle_encode/labels64MiB", volume},
        {"rle_decode/labels64MiB", volume}, {"swap16/64MiB", volume},
        {"swap32/64MiB", volume},          {"swap64/64MiB", volume},
        {"zip_decode/floats16MiB", floats}, {"zlib_uncompress/floats16MiB", floats},
        {"zip_decode/labels64MiB", volume}, {"zlib_uncompress/labels64MiB", volume}};
    // Bytes per second, for example 67,108,864 bytes in 0.01 s gives 6.71 GB/s. A name with no
    // timing gives 0.
    auto rate = [&](const std::string& name) {
        auto t = reporter.secondsPerIteration.find(name);
        return t == reporter.secondsPerIteration.end() ? 0.0 : bytes[name] / t->second;
    };
    // The zip decode rows require the library to beat zlib's uncompress of the same stream: 1.4x
    // on floats, 10x on labels.
    const Target targets[] = {
        {"run-length encode, labels", "rle_encode/labels64MiB", "memcpy/64MiB", 0},
        {"run-length decode, labels", "rle_decode/labels64MiB", "memcpy/64MiB", 0},
        {"swap 16-bit in place", "swap16/64MiB", "memcpy/64MiB", 0.5},
        {"swap 32-bit in place", "swap32/64MiB", "memcpy/64MiB", 0.5},
        {"swap 64-bit in place", "swap64/64MiB", "memcpy/64MiB", 0.5},
        {"zip decode, float lattice", "zip_decode/floats16MiB", "zlib_uncompress/floats16MiB", 1.4},
        {"zip decode, label volume", "zip_decode/labels64MiB", "zlib_uncompress/labels64MiB", 10},
    };
    printf("\n%-28s %12s %12s %8s %8s  %s\n", "measure", "GB/s", "limit GB/s", "ratio", "target", "result");
    bool allMet = true, allRun = true;
    for (const Target& t : targets) {
        double r = rate(t.subject), l = rate(t.limit);
        // A missing subject or limit counts as not run rather than missed, and only changes the
        // closing sentence.
        if (r == 0 || l == 0) {
            printf("%-28s %12s\n", t.what, "not run");
            allRun = false;
            continue;
        }
        double ratio = r / l;
        bool met = ratio >= t.atLeast;
        // Run-length coding has an absolute target as well: 1 GB/s.
        if (t.atLeast == 0) met = r >= 1e9;
        allMet = allMet && met;
        char target[32];
        if (t.atLeast == 0)
            snprintf(target, sizeof target, "1 GB/s");
        else
            snprintf(target, sizeof target, "%.1fx", t.atLeast);
        printf("%-28s %12.2f %12.2f %7.2fx %8s  %s (limit: %s)\n", t.what, r / 1e9, l / 1e9, ratio, target,
               met ? "met" : "MISSED", t.limit);
    }
    printf("%s%s\n", allMet ? "Every speed target measured was met." : "Some speed targets were missed.",
           allRun ? "" : " Some were not measured.");
    // The exit status is 0 whether or not the targets are met; the verdict appears only in the
    // printed lines.
    return 0;
}
