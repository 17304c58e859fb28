// Symbol visibility of the pelxamesh library.
//
// The library is built with hidden visibility: only declarations marked with
// PELXAMESH_API are exported from libpelxamesh.so.
#ifndef PELXAMESH_EXPORT_H
#define PELXAMESH_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define PELXAMESH_API __attribute__((visibility("default")))
#define PELXAMESH_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PELXAMESH_API
#define PELXAMESH_PRINTF(fmt, args)
#endif

#endif
