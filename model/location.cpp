/*
 * A Location is a named grid of nDim sizes that owns its name and a copy of the sizes. nNodes
 * multiplies the sizes, saturating when the product overflows.
 */
#include <pelxamesh/mesh.h>

#include "support/ascii.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

using pelxamesh::duplicate;

// A single dimension of n nodes.
PelxaMesh::Location::Location(const char* name, int n) : Location(name, 1, &n) {}

PelxaMesh::Location::Location(const char* name, int nDim, const int* dims)
    : name_(nullptr), nDim_(nDim), dims_(nullptr)
{
    name_ = duplicate(name);
    if (nDim > 0) {
        try {
            dims_ = (int*)znmalloc(sizeof(int) * (size_t)nDim);
        } catch (...) {
            free(name_);
            throw;
        }
        if (dims) {
            memcpy(dims_, dims, sizeof(int) * (size_t)nDim);
        } else {
            // Without sizes every dimension is 0, so nNodes gives 0.
            memset(dims_, 0, sizeof(int) * (size_t)nDim);
        }
    }
}

PelxaMesh::Location::Location(const Location& other) : Location(other.name_, other.nDim_, other.dims_) {}

PelxaMesh::Location& PelxaMesh::Location::operator=(const Location& other)
{
    if (this != &other) {
        Location copy(other);
        std::swap(name_, copy.name_);
        std::swap(nDim_, copy.nDim_);
        std::swap(dims_, copy.dims_);
    }
    return *this;
}

PelxaMesh::Location::~Location()
{
    free(name_);
    free(dims_);
}

// For example, dims {10, 20, 30} give 6000 nodes. A zero before an overflow keeps the product at
// 0. After an overflow, a later zero still gives 0, and each later negative size flips the sign of
// the saturated result.
int64_t PelxaMesh::Location::nNodes() const
{
    if (nDim_ < 1 || !dims_) return 0;
    int64_t n = 1;
    for (int i = 0; i < nDim_; ++i) {
        int64_t product;
        if (__builtin_mul_overflow(n, (int64_t)dims_[i], &product)) {
            // Saturate with the product's sign; the rest cannot bring it back.
            bool negative = (n < 0) != (dims_[i] < 0);
            for (int k = i + 1; k < nDim_; ++k) {
                if (dims_[k] == 0) return 0;
                if (dims_[k] < 0) negative = !negative;
            }
            return negative ? INT64_MIN : INT64_MAX;
        }
        n = product;
    }
    return n;
}
