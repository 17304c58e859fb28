// pelxamesh stats: minimum, maximum and mean of each array's components.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "output.h"

#include <CLI/CLI.hpp>

#include <math.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

// Adds count values of one piece, the first of them the element first of
// the array (so that its component is first % dim).
template <typename T>
void summarise(const T* values, int64_t count, int64_t first, int dim, std::vector<Summary>& out)
{
    if (dim == 1) {
        Summary& s = out[0];
        for (int64_t i = 0; i < count; ++i) s.add((double)values[i]);
        return;
    }
    int j = (int)(first % dim);
    for (int64_t i = 0; i < count; ++i) {
        out[(size_t)j].add((double)values[i]);
        if (++j == dim) j = 0;
    }
}

bool numeric(int type)
{
    switch (type) {
    case ZnPrimType::UINT8:
    case ZnPrimType::INT16:
    case ZnPrimType::INT32:
    case ZnPrimType::FLOAT32:
    case ZnPrimType::COMPLEX:
    case ZnPrimType::FLOAT64:
    case ZnPrimType::UINT16: return true;
    default: return false;
    }
}

// Adds a piece of bytes bytes of d's values, offset bytes into the array.
void summarisePiece(const Data* d, const void* values, int64_t offset, int64_t bytes, std::vector<Summary>& out)
{
    const int size = ZnPrimType::sizeOf(d->primType());
    const int64_t count = bytes / size, first = offset / size;
    const int dim = d->dim() > 0 ? d->dim() : 1;
    switch ((int)d->primType()) {
    case ZnPrimType::UINT8: summarise(static_cast<const uint8_t*>(values), count, first, dim, out); break;
    case ZnPrimType::INT16: summarise(static_cast<const int16_t*>(values), count, first, dim, out); break;
    case ZnPrimType::INT32: summarise(static_cast<const int32_t*>(values), count, first, dim, out); break;
    case ZnPrimType::FLOAT32:
    case ZnPrimType::COMPLEX: summarise(static_cast<const float*>(values), count, first, dim, out); break;
    case ZnPrimType::FLOAT64: summarise(static_cast<const double*>(values), count, first, dim, out); break;
    case ZnPrimType::UINT16: summarise(static_cast<const uint16_t*>(values), count, first, dim, out); break;
    default: break;
    }
}

// Seven significant digits say all a float holds; integers and doubles get
// ten, enough for every 32-bit integer.
void printNumber(double v, int digits)
{
    if (isnan(v))
        printf(" %15s", "-");
    else
        printf(" %15.*g", digits, v);
}

int runStats(const std::string& file, const std::string& only)
{
    Input doc;
    // Each array is gone through a piece at a time, never held whole
    // (but for standard input and URLs, read whole in one stream).
    if (!openInput(file, wholeOrPieces(file), true, doc)) return kBadFile;
    const char* name = doc.name.c_str();
    std::vector<Data*> arrays;
    if (!only.empty()) {
        Data* d = findArray(*doc.mesh, doc.name, only);
        if (!d) return kBadFile;
        arrays.push_back(d);
    } else {
        for (Data* d : doc.mesh->dataList)
            if (d) arrays.push_back(d);
    }
    // The arrays are summarised side by side, each on its own thread, and
    // printed afterwards in their order.
    struct Result {
        std::vector<Summary> components;
        std::string reason;
        bool failed = false;
    };
    std::vector<Result> results(arrays.size());
    forEachAtOnce(arrays.size(), [&](size_t i) {
        Data* d = arrays[i];
        if (d->elementCount() == 0 || !numeric(d->primType())) return;
        Result& r = results[i];
        r.components.assign((size_t)(d->dim() > 0 ? d->dim() : 1), Summary());
        r.failed = !forEachPieceOf(
            d,
            [&](const void* values, int64_t offset, int64_t bytes) {
                summarisePiece(d, values, offset, bytes, r.components);
                return true;
            },
            r.reason);
    });
    printf("%s:\n", name);
    int result = kOk;
    for (size_t i = 0; i < arrays.size(); ++i) {
        Data* d = arrays[i];
        printf("  %s: %s[%d] on %s, %lld values\n", arrayLabel(d).c_str(), typeName(d->primType()), d->dim(),
               d->location() ? orNone(d->location()->name()) : "(detached)", (long long)d->elementCount());
        if (d->elementCount() == 0) continue;
        if (!numeric(d->primType())) {
            printf("    (no numeric values)\n");
            continue;
        }
        const Result& r = results[i];
        if (r.failed) {
            complain("%s: array %s has no values: %s", name, arrayLabel(d).c_str(), r.reason.c_str());
            result = kBadFile;
            continue;
        }
        int digits = d->primType() == ZnPrimType::FLOAT32 || d->primType() == ZnPrimType::COMPLEX ? 7 : 10;
        printf("    %9s %15s %15s %15s %10s %10s\n", "component", "min", "max", "mean", "NaN", "infinite");
        for (size_t j = 0; j < r.components.size(); ++j) {
            const Summary& s = r.components[j];
            printf("    %9zu", j);
            printNumber(s.finite ? s.min : NAN, digits);
            printNumber(s.finite ? s.max : NAN, digits);
            printNumber(s.mean(), digits);
            printf(" %10lld %10lld\n", (long long)s.nan, (long long)s.infinite);
        }
    }
    return finishOutput(stdout, "standard output") ? result : kBadFile;
}

}  // namespace

Run addStats(CLI::App& command)
{
    struct Args {
        std::string file, array;
    };
    auto args = std::make_shared<Args>();
    command.description("Minimum, maximum and mean of the finite values, and the counts of NaN and infinite values, "
                        "per array and component");
    command.add_option("FILE", args->file, "The file ('-': standard input)")->required();
    command.add_option("--array", args->array, "Only this array (name or reference)");
    return [args] { return runStats(args->file, args->array); };
}

}  // namespace tool
