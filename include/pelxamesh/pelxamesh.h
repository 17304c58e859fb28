// The whole public interface of the pelxamesh library.
#ifndef PELXAMESH_PELXAMESH_H
#define PELXAMESH_PELXAMESH_H

#include <pelxamesh/codec.h>
#include <pelxamesh/darray.h>
#include <pelxamesh/errors.h>
#include <pelxamesh/export.h>
#include <pelxamesh/mesh.h>
#include <pelxamesh/package.h>
#include <pelxamesh/params.h>
#include <pelxamesh/source.h>
#include <pelxamesh/support.h>
#include <pelxamesh/version.h>

#endif
