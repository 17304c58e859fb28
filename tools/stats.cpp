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

// Minimum, maximum and mean of the finite values of one component, and the
// counts of the others. The sum is compensated (Neumaier), so the mean of
// many values keeps its precision.
struct Summary {
    double min = INFINITY, max = -INFINITY, sum = 0, carry = 0;
    int64_t finite = 0, nan = 0, infinite = 0;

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
    double mean() const { return finite ? (sum + carry) / (double)finite : NAN; }
};

template <typename T>
void summarise(const T* values, int64_t count, int dim, std::vector<Summary>& out)
{
    out.assign((size_t)dim, Summary());
    if (dim == 1) {
        Summary& s = out[0];
        for (int64_t i = 0; i < count; ++i) s.add((double)values[i]);
        return;
    }
    for (int64_t i = 0; i + dim <= count; i += dim)
        for (int j = 0; j < dim; ++j) out[(size_t)j].add((double)values[i + j]);
}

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
    if (isnan(v))
        printf(" %15s", "-");
    else
        printf(" %15.*g", digits, v);
}

int runStats(const std::string& file, const std::string& only)
{
    Input doc;
    if (!openInput(file, Values::All, true, doc)) return kBadFile;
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
    printf("%s:\n", name);
    int result = kOk;
    std::vector<Summary> components;
    for (Data* d : arrays) {
        printf("  %s: %s[%d] on %s, %lld values\n", arrayLabel(d).c_str(), typeName(d->primType()), d->dim(),
               d->location() ? orNone(d->location()->name()) : "(detached)", (long long)d->elementCount());
        const void* values = d->elementCount() > 0 ? d->dataPtr() : nullptr;
        if (d->elementCount() > 0 && !values) {
            complain("%s: array %s has no values: %s", name, arrayLabel(d).c_str(), whyNoValues(d).c_str());
            result = kBadFile;
            continue;
        }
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
