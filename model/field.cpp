/*
 * A Field is a named interpolation over a list of Data pointers. It owns only its name: the
 * destructor frees the name and never deletes the arrays in data_.
 */
#include <pelxamesh/mesh.h>

#include "support/ascii.h"

#include <stdlib.h>

#include <utility>

PelxaMesh::Field::Field() : name_(nullptr), dim_(1), primType_(0), methodId_(Linear) {}

PelxaMesh::Field::Field(const char* name, int dim, ZnPrimType type, MethodId method, Data* data)
    : Field(name, dim, type, method, 1, &data)
{
}

PelxaMesh::Field::Field(const char* name, int dim, ZnPrimType type, MethodId method, int n, Data** data)
    : name_(nullptr), dim_(dim), primType_(type), methodId_(method)
{
    name_ = pelxamesh::duplicate(name);
    try {
        // The destructor does not run for a constructor that throws, so the name must be freed
        // here by hand.
        if (n > 0) data_.append(data, n);
    } catch (...) {
        free(name_);
        throw;
    }
}

PelxaMesh::Field::Field(const Field& other)
    : name_(nullptr), dim_(other.dim_), primType_(other.primType_), methodId_(other.methodId_),
      data_(other.data_)
{
    name_ = pelxamesh::duplicate(other.name_);
}

PelxaMesh::Field& PelxaMesh::Field::operator=(const Field& other)
{
    if (this != &other) {
        // Building the copy first leaves this Field unchanged if duplicating the name throws.
        Field copy(other);
        std::swap(name_, copy.name_);
        dim_ = copy.dim_;
        primType_ = copy.primType_;
        methodId_ = copy.methodId_;
        data_.swap(copy.data_);
    }
    return *this;
}

PelxaMesh::Field::~Field()
{
    free(name_);
}
