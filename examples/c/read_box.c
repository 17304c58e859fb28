/* Prints a box of nodes of one array of a file or URL, reading only that
   box's bytes (the file is read lazily).
   Usage: read_box FILE_OR_URL ARRAY LO... HI...
   e.g.   read_box lattice_c.pxm Temperature 0 0 0 4 3 1
   (LO inclusive, HI exclusive, one of each per dimension, from 0) */
#include <pelxamesh/pelxamesh_c.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports the failed call's status and the document's message, then destroys the document, so each
   caller can return this as its exit status. */
static int fail(pxm_doc *doc, pxm_status status)
{
    fprintf(stderr, "read_box: %s: %s\n", pxm_strstatus(status), pxm_error(doc));
    pxm_destroy(doc);
    return 1;
}

/* Copies one component out with memcpy, so an unaligned offset into the buffer is fine, and widens
   it to double for printing; any type not listed prints as 0. */
static double value_at(const unsigned char *at, pxm_type type)
{
    switch (type) {
    case PXM_UINT8: return *at;
    case PXM_INT16: { int16_t v; memcpy(&v, at, sizeof v); return v; }
    case PXM_UINT16: { uint16_t v; memcpy(&v, at, sizeof v); return v; }
    case PXM_INT32: { int32_t v; memcpy(&v, at, sizeof v); return v; }
    case PXM_FLOAT32: { float v; memcpy(&v, at, sizeof v); return v; }
    case PXM_FLOAT64: { double v; memcpy(&v, at, sizeof v); return v; }
    default: return 0;
    }
}

int main(int argc, char **argv)
{
    /* Bytes per component, indexed by info.type; both the buffer size and each value's offset rest
       on it. */
    static const int size[8] = {1, 2, 4, 4, 8, 8, 1, 2};
    struct pxm_array_info info;
    /* Unused dimensions keep lo 0 and hi 1, an extent of one, so the header, which always prints
       three ranges, shows them as 0..0. */
    int64_t lo[4] = {0, 0, 0, 0}, hi[4] = {1, 1, 1, 1}, nodes = 1, n;
    pxm_status status;
    int index, d, c;
    if (argc < 3) {
        fprintf(stderr, "usage: read_box FILE_OR_URL ARRAY LO... HI...\n");
        return 2;
    }
    pxm_doc *doc = pxm_create();
    if (!doc) return 1;
    if ((status = pxm_read(doc, argv[1], PXM_LAZY)) != PXM_OK) return fail(doc, status);
    if ((status = pxm_find_array(doc, argv[2], &index)) != PXM_OK) return fail(doc, status);
    if ((status = pxm_array_info(doc, index, &info)) != PXM_OK) return fail(doc, status);
    /* One LO and one HI per dimension: for 3 dimensions argc must be 9. */
    if (argc != 3 + 2 * info.ndims) {
        fprintf(stderr, "read_box: %s has %d dimensions: give %d numbers for LO and HI\n", argv[2], info.ndims,
                2 * info.ndims);
        pxm_destroy(doc);
        return 2;
    }
    for (d = 0; d < info.ndims; ++d) {
        lo[d] = strtoll(argv[3 + d], NULL, 10);
        hi[d] = strtoll(argv[3 + info.ndims + d], NULL, 10);
        /* A box empty in any dimension gives zero nodes, and the loop below then prints nothing. */
        nodes *= hi[d] > lo[d] ? hi[d] - lo[d] : 0;
    }
    const size_t bytes = (size_t)nodes * (size_t)info.components * (size_t)size[info.type];
    /* Asks for at least one byte so an empty box still has a buffer to pass. */
    unsigned char *buffer = malloc(bytes ? bytes : 1);
    if (!buffer) return 1;
    if ((status = pxm_read_box(doc, index, lo, hi, buffer, bytes)) != PXM_OK) {
        free(buffer);
        return fail(doc, status);
    }
    printf("%s of %s (%s, %d component%s per node), nodes %" PRId64 "..%" PRId64 " x %" PRId64 "..%" PRId64
           " x %" PRId64 "..%" PRId64 ":\n",
           info.name, argv[1], info.location, info.components, info.components == 1 ? "" : "s", lo[0], hi[0] - 1,
           lo[1], hi[1] - 1, lo[2], hi[2] - 1);
    /* Splits n into coordinates with the first dimension fastest: in a 4 x 3 box, n = 5 is lo plus
       (1, 1). */
    for (n = 0; n < nodes; ++n) {
        int64_t rest = n;
        printf("  [");
        for (d = 0; d < info.ndims; ++d) {
            int64_t extent = hi[d] - lo[d];
            printf("%s%" PRId64, d ? ", " : "", lo[d] + rest % extent);
            rest /= extent;
        }
        printf("]");
        /* Component c of node n lies (n * components + c) component sizes into the buffer. */
        for (c = 0; c < info.components; ++c)
            printf(" %g", value_at(buffer + ((size_t)n * (size_t)info.components + (size_t)c) * (size_t)size[info.type],
                                   info.type));
        printf("\n");
    }
    free(buffer);
    pxm_destroy(doc);
    return 0;
}
