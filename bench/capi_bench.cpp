// The C interface and the Fortran module against the C++ API, in the same
// run: a 256 MiB float lattice written (little-endian, replacing the file
// atomically) and read back whole. Each contender does what a program of its
// language does: the C++ one fills the array's own buffer from its
// simulation's values and writes; the C and Fortran ones hand their values
// to pxm_add_array (which copies them, as documented) and write; reads end
// with the values in the program's memory (the C++ API's own buffer, the C
// and Fortran program's array, made once, as the arrays a simulation
// reads into are). Times are medians of rounds that alternate
// the order of the contenders. Target: each at least 0.95x the C++ API's
// speed. Arguments: MiB (256), folder for the files (/dev/shm where there is
// one: on a disk the syncs of the atomic replacement vary by more than the
// interfaces differ, and the comparison is of the interfaces).
#include <pelxamesh/pelxamesh.h>
#include <pelxamesh/pelxamesh_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" int capi_bench_fortran_write(const char* path, int nx, int ny, int nz, const float* values);
extern "C" int capi_bench_fortran_read(const char* path, int lazy, float* first);

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Contender {
    const char* what;
    std::function<bool()> run;
    std::vector<double> times;
    // Held to the 0.95x target; a contender shown for comparison only is not.
    bool targeted = true;
};

// Runs every contender once per round, in an order that turns each round.
bool measure(std::vector<Contender>& contenders, int rounds)
{
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + (size_t)r) % contenders.size()];
            const double start = now();
            if (!c.run()) {
                fprintf(stderr, "capi_bench: %s failed\n", c.what);
                return false;
            }
            c.times.push_back(now() - start);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t mib = argc > 1 ? atoll(argv[1]) : 256;
    const std::string folder = argc > 2 ? argv[2] : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ".";
    const int nx = 256, ny = 256, nz = (int)(mib * 1024 * 1024 / 4 / nx / ny);
    const int64_t count = (int64_t)nx * ny * nz, bytes = count * 4;
    const int rounds = 7;
    std::vector<float> simulation((size_t)count);
    for (int64_t i = 0; i < count; ++i) simulation[(size_t)i] = (float)(i % 1000003) * 0.25f;
    const std::string pid = std::to_string(getpid());
    const std::string cxxFile = folder + "/capi_bench_cxx_" + pid + ".pxm";
    const std::string cFile = folder + "/capi_bench_c_" + pid + ".pxm";
    const std::string fFile = folder + "/capi_bench_f_" + pid + ".pxm";
    std::vector<float> back((size_t)count);
    float first = -1;

    std::vector<Contender> writes = {
        {"write, C++ API",
         [&] {
             PelxaMesh mesh;
             PelxaMesh::Location* lattice = mesh.setNElements("Lattice", nx, ny, nz);
             auto* d = new PelxaMesh::Data("T", lattice, ZnPrimType::FLOAT32, 1);
             memcpy(d->dataPtr(), simulation.data(), (size_t)bytes);
             mesh.insert(d);
             return mesh.writeAtomic(cxxFile.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0) == 1;
         },
         {}},
        {"write, C interface",
         [&] {
             pxm_doc* doc = pxm_create();
             const int64_t dims[3] = {nx, ny, nz};
             bool ok = doc && pxm_add_location(doc, "Lattice", 3, dims) == PXM_OK &&
                       pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, simulation.data()) == PXM_OK &&
                       pxm_write(doc, cFile.c_str(), PXM_BINARY_LE) == PXM_OK;
             pxm_destroy(doc);
             return ok;
         },
         {}},
        {"write, Fortran module",
         [&] { return capi_bench_fortran_write(fFile.c_str(), nx, ny, nz, simulation.data()) == 0; }, {}}};

    std::vector<Contender> reads = {
        {"read, C++ API",
         [&] {
             std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(cxxFile.c_str()));
             if (!mesh || mesh->dataList.size() != 1 || !mesh->dataList[0]->dataPtr()) return false;
             first = static_cast<const float*>(mesh->dataList[0]->dataPtr())[1];
             return first == simulation[1];
         },
         {}},
        {"read, C interface",
         [&] {
             pxm_doc* doc = pxm_create();
             bool ok = doc && pxm_read(doc, cFile.c_str(), PXM_LAZY) == PXM_OK &&
                       pxm_read_values_as(doc, 0, PXM_FLOAT32, back.data(), (size_t)bytes) == PXM_OK;
             pxm_destroy(doc);
             return ok && back[1] == simulation[1];
         },
         {}},
        {"read, Fortran module",
         [&] { return capi_bench_fortran_read(fFile.c_str(), 1, &first) == 0 && first == simulation[0]; }, {}},
        {"read, C interface, eager",
         [&] {
             pxm_doc* doc = pxm_create();
             bool ok = doc && pxm_read(doc, cFile.c_str(), 0) == PXM_OK &&
                       pxm_read_values_as(doc, 0, PXM_FLOAT32, back.data(), (size_t)bytes) == PXM_OK;
             pxm_destroy(doc);
             return ok && back[1] == simulation[1];
         },
         {},
         false}};

    bool ok = measure(writes, rounds) && measure(reads, rounds);
    // The three files hold the same bytes.
    if (ok) {
        std::unique_ptr<PelxaMesh> c(PelxaMesh::read(cFile.c_str())), f(PelxaMesh::read(fFile.c_str()));
        ok = c && f && memcmp(c->dataList[0]->dataPtr(), simulation.data(), (size_t)bytes) == 0 &&
             memcmp(f->dataList[0]->dataPtr(), simulation.data(), (size_t)bytes) == 0;
        if (!ok) fprintf(stderr, "capi_bench: a file holds other values than the simulation's\n");
    }
    unlink(cxxFile.c_str());
    unlink(cFile.c_str());
    unlink(fFile.c_str());
    if (!ok) return 1;

    printf("\ncapi_bench: %lld MiB float lattice %d x %d x %d in %s, median of %d rounds\n", (long long)(bytes >> 20),
           nx, ny, nz, folder.c_str(), rounds);
    int missed = 0;
    for (std::vector<Contender>* group : {&writes, &reads}) {
        const double base = median((*group)[0].times);
        for (size_t k = 0; k < group->size(); ++k) {
            const Contender& c = (*group)[k];
            const double t = median(c.times);
            printf("  %-28s %7.3f s  %7.0f MiB/s  (%.3f to %.3f s)", c.what, t, (double)bytes / 1048576.0 / t,
                   *std::min_element(c.times.begin(), c.times.end()), *std::max_element(c.times.begin(), c.times.end()));
            if (k == 0) {
                printf("\n");
            } else if (!c.targeted) {
                // Read whole, then copied out: shown, but lazy reads are the way to fill a program's array.
                printf("  %.2fx of C++ (no target: a copy more)\n", base / t);
            } else {
                const bool met = base / t >= 0.95;
                missed += !met;
                printf("  %.2fx of C++ (target 0.95x) %s\n", base / t, met ? "met" : "NOT MET");
            }
        }
    }
    return missed == 0 ? 0 : 1;
}
