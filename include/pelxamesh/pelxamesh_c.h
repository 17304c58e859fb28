/* The C interface of the pelxamesh library: plain C99, one opaque document
   handle, every call returning a status. No C++ exception ever leaves it.

   A document is built (locations, arrays, fields, parameters) and written,
   or read and then queried. Names given to it are header words: letters,
   digits, '_' and '-', not starting with a digit or '-', and no keyword.
   Arrays are counted from 0. Node order is the first dimension fastest (a
   Fortran array T(nx, ny, nz) as it lies in memory), the components of a
   node next to each other.

   Threads: each handle may be used from any thread; calls on one handle are
   serialised by the handle (box reads may run side by side), and
   pxm_error() gives each thread the message of its own last failure on that
   handle. Separate handles never share state. */
#ifndef PELXAMESH_PELXAMESH_C_H
#define PELXAMESH_PELXAMESH_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define PXM_API __attribute__((visibility("default")))
#else
#define PXM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A document: locations, data arrays, fields and a parameter tree. */
typedef struct pxm_doc pxm_doc;

/* What a call gives back: PXM_OK, or the kind of the failure. */
typedef enum pxm_status {
    PXM_OK = 0,             /* success */
    PXM_ERR_IO = 1,         /* a file or a server could not be read or written */
    PXM_ERR_NOT_FOUND = 2,  /* no such file, URL, array, location or parameter */
    PXM_ERR_CHANGED = 3,    /* the file changed since it was read */
    PXM_ERR_CANCELLED = 4,  /* stopped by a progress handler */
    PXM_ERR_CORRUPT = 5,    /* the file is not a valid PelxaMesh file */
    PXM_ERR_USAGE = 6,      /* a null argument, a wrong type, name, index or size */
    PXM_ERR_MEMORY = 7,     /* memory ran out */
    PXM_ERR_LIMIT = 8,      /* a size beyond what the format or a limit allows */
    PXM_ERR_NO_RANGES = 9,  /* the server does not answer byte ranges */
    PXM_ERR_DENIED = 10     /* permission denied */
} pxm_status;

/* Element types of arrays (the format's own type codes). */
typedef enum pxm_type {
    PXM_UINT8 = 0,    /* unsigned 8-bit ("byte"); Fortran's int8 is stored as it */
    PXM_INT16 = 1,    /* signed 16-bit */
    PXM_INT32 = 2,    /* signed 32-bit */
    PXM_FLOAT32 = 3,  /* 32-bit float */
    PXM_FLOAT64 = 4,  /* 64-bit float */
    PXM_COMPLEX = 5,  /* a pair of 32-bit floats; read back as PXM_FLOAT32 with twice the components */
    PXM_STRING = 6,   /* bytes of text: found in files, never added */
    PXM_UINT16 = 7    /* unsigned 16-bit */
} pxm_type;

/* File formats that pxm_write writes. */
typedef enum pxm_format {
    PXM_ASCII = 0,      /* values as text, each float as the shortest text that reads back exactly */
    PXM_BINARY_BE = 1,  /* big-endian binary */
    PXM_BINARY_LE = 2   /* little-endian binary */
} pxm_format;

/* Flags of pxm_read. */
enum {
    PXM_LAZY = 1u  /* record where each array lies and read its bytes only when asked */
};

/* Interpolation methods of fields. */
typedef enum pxm_method {
    PXM_CONSTANT = 0,        /* one value per cell */
    PXM_LINEAR = 1,          /* linear between nodes */
    PXM_TRILINEAR = 2,       /* trilinear on a lattice */
    PXM_EDGE_ELEM = 3,       /* on the edges of elements */
    PXM_LINEAR_TETRA = 4,    /* linear on tetrahedra */
    PXM_TRILINEAR_HEXA = 5,  /* trilinear on hexahedra */
    PXM_LINEAR_TRIANGLE = 6  /* linear on triangles */
} pxm_method;

/* What an entry of the parameter tree holds. */
typedef enum pxm_param_kind {
    PXM_PARAM_BUNDLE = 0,   /* a bundle of further entries */
    PXM_PARAM_NUMBERS = 1,  /* a list of numbers */
    PXM_PARAM_TEXT = 2      /* a text */
} pxm_param_kind;

/* One array of a document, as pxm_array_info() describes it (a struct tag
   beside the function's name, as with stat). The strings belong to the
   document and stay valid until it next changes. */
struct pxm_array_info {
    const char *name;      /* the array's name ("" when it has none) */
    const char *reference; /* its block reference in the file, such as "@1" ("" when built) */
    const char *location;  /* the name of its location */
    const char *codec;     /* the codec it is packed with, or "" */
    pxm_type type;         /* element type */
    int components;        /* values per node */
    int ndims;             /* dimensions of the location, 1 to 4 */
    int64_t dims[4];       /* nodes along each dimension (the first fastest), 0 beyond ndims */
    int64_t nodes;         /* product of the dimensions */
    int64_t bytes;         /* bytes of all its values: nodes x components x element size */
};

/* The library's version, such as "0.1.0". */
PXM_API const char *pxm_version(void);
/* A fixed English text for a status ("usage error", ...). */
PXM_API const char *pxm_strstatus(pxm_status status);
/* A new empty document, or NULL when memory runs out. */
PXM_API pxm_doc *pxm_create(void);
/* Releases a document and everything it holds; NULL is ignored. */
PXM_API void pxm_destroy(pxm_doc *doc);
/* The message of the calling thread's last failure on doc ("" when none); valid until its next call on doc. */
PXM_API const char *pxm_error(const pxm_doc *doc);

/* Replaces doc's contents by the file at a path or an http(s) URL; flags 0 or PXM_LAZY. */
PXM_API pxm_status pxm_read(pxm_doc *doc, const char *path_or_url, unsigned flags);
/* Writes doc to path, replacing an existing file only by a complete new one (a failure keeps the old file). */
PXM_API pxm_status pxm_write(pxm_doc *doc, const char *path, pxm_format format);

/* Adds a location of ndims (1 to 4) dimensions: a lattice, or with ndims 1 "Nodes" or an element location ("Tetrahedra", ...). */
PXM_API pxm_status pxm_add_location(pxm_doc *doc, const char *name, int ndims, const int64_t *dims);
/* Dimensions of the named location: *ndims and dims[0..3] (0 beyond ndims). */
PXM_API pxm_status pxm_location_info(const pxm_doc *doc, const char *name, int *ndims, int64_t dims[4]);
/* Adds an array on a location, copying nodes x components values of type from values (NULL only for no nodes). */
PXM_API pxm_status pxm_add_array(pxm_doc *doc, const char *name, const char *location, pxm_type type,
                                 int components, const void *values);
/* pxm_add_array for values that hold bytes bytes: refused unless that is nodes x components x element size. */
PXM_API pxm_status pxm_add_array_sized(pxm_doc *doc, const char *name, const char *location, pxm_type type,
                                       int components, const void *values, size_t bytes);
/* Packs an array with codec "VoZip", "VoByteRLE" or "VoRLEZ" in binary writes (NULL or "": unpacked); level 1-9 or -1 for zlib's default, one level per document. */
PXM_API pxm_status pxm_set_codec(pxm_doc *doc, const char *array, const char *codec, int level);
/* Adds a field over one array, with its type and components, interpolated by method. */
PXM_API pxm_status pxm_add_field(pxm_doc *doc, const char *name, const char *array, pxm_method method);

/* Number of arrays in doc (0 for NULL). */
PXM_API int pxm_array_count(const pxm_doc *doc);
/* Index of the array named name, or "Location/Name" where several share a name. */
PXM_API pxm_status pxm_find_array(const pxm_doc *doc, const char *name, int *index);
/* Describes array i. */
PXM_API pxm_status pxm_array_info(const pxm_doc *doc, int i, struct pxm_array_info *info);
/* Copies all values of array i into buffer (bytes at least info.bytes); from a PXM_LAZY read, straight from the file. */
PXM_API pxm_status pxm_read_values(pxm_doc *doc, int i, void *buffer, size_t bytes);
/* Copies the nodes lo <= node < hi (one entry per dimension, from 0), all components of each, into buffer. */
PXM_API pxm_status pxm_read_box(pxm_doc *doc, int i, const int64_t *lo, const int64_t *hi, void *buffer,
                                size_t bytes);
/* pxm_read_values that fails unless the array holds type (PXM_COMPLEX also takes float pairs). */
PXM_API pxm_status pxm_read_values_as(pxm_doc *doc, int i, pxm_type type, void *buffer, size_t bytes);
/* pxm_read_box that fails unless the array holds type (PXM_COMPLEX also takes float pairs). */
PXM_API pxm_status pxm_read_box_as(pxm_doc *doc, int i, pxm_type type, const int64_t *lo, const int64_t *hi,
                                   void *buffer, size_t bytes);

/* Sets count doubles at a path of bundle names ("Units/Scale"), making the bundles on the way. */
PXM_API pxm_status pxm_set_reals(pxm_doc *doc, const char *path, int count, const double *values);
/* Sets count 32-bit integers at a path. */
PXM_API pxm_status pxm_set_ints(pxm_doc *doc, const char *path, int count, const int32_t *values);
/* Sets a text at a path ("Units/Length" = "m"). */
PXM_API pxm_status pxm_set_text(pxm_doc *doc, const char *path, const char *text);
/* Copies up to capacity numbers at path into values as doubles; *count gets how many it holds. */
PXM_API pxm_status pxm_get_numbers(const pxm_doc *doc, const char *path, double *values, int capacity,
                                   int *count);
/* Points *text at the text at path; valid until doc next changes. */
PXM_API pxm_status pxm_get_text(const pxm_doc *doc, const char *path, const char **text);
/* Number of entries of the bundle at path ("" or NULL: the top level). */
PXM_API pxm_status pxm_param_count(const pxm_doc *doc, const char *bundle, int *count);
/* Entry i of the bundle at path: its name (valid until doc changes), its kind and its item count (entries of a bundle). */
PXM_API pxm_status pxm_param_entry(const pxm_doc *doc, const char *bundle, int i, const char **name,
                                   pxm_param_kind *kind, int *count);

/* Threads that pack and unpack arrays: n >= 1 uses up to n, 0 every core (the default). */
PXM_API pxm_status pxm_set_threads(int n);

#ifdef __cplusplus
}
#endif

#endif
