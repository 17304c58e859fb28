/* The C interface from a C99 program linked to the shared library: a lattice
   written and read back whole and by a box, and a table of bad input, each
   of which must give its status and a message and touch no buffer. */
#define _POSIX_C_SOURCE 200809L

#include <pelxamesh/pelxamesh_c.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counts every failed CHECK and every mismatch reported by expect; the run goes on past a failure
   so all of them are printed, and main returns 1 when the count is not zero. */
static int failures = 0;

/* Prints the file, the line and the text of the condition, then counts the failure; the
   do-while(0) wrapper makes the macro one statement, so it can serve as the whole body of the
   unbraced loops used for the box and guard checks. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* dims are passed as {NX, NY, NZ} while the C arrays are indexed [k][j][i], so the first extent is
   the one that varies fastest in memory. */
enum { NX = 6, NY = 4, NZ = 3 };

/* Writes a lattice through one handle, destroys it, then reads the file into a fresh handle so
   that every value checked comes from the file and not from memory. */
static void round_trip(const char *path)
{
    /* Static, so the arrays are not on the stack; each value i + 10*j + 100*k encodes its own
       position, e.g. t[2][3][5] = 5 + 30 + 200 = 235, so a misplaced value shows where it came
       from. */
    static float t[NZ][NY][NX];
    static float back[NZ][NY][NX];
    int64_t dims[3] = {NX, NY, NZ};
    int i, j, k;
    pxm_doc *doc = pxm_create();
    CHECK(doc != NULL);
    for (k = 0; k < NZ; ++k)
        for (j = 0; j < NY; ++j)
            for (i = 0; i < NX; ++i) t[k][j][i] = (float)(i + 10 * j + 100 * k);
    /* The location must exist before the array that names it. */
    CHECK(pxm_add_location(doc, "Lattice", 3, dims) == PXM_OK);
    CHECK(pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, t) == PXM_OK);
    CHECK(pxm_set_codec(doc, "T", "VoZip", 6) == PXM_OK);
    CHECK(pxm_set_text(doc, "Units/T", "K") == PXM_OK);
    /* The handle is destroyed right after writing, so the later checks cannot be met by data still
       held in memory. */
    CHECK(pxm_write(doc, path, PXM_BINARY_LE) == PXM_OK);
    pxm_destroy(doc);

    doc = pxm_create();
    /* A lazy read, so the whole read and the box read below load values from the file on demand. */
    CHECK(pxm_read(doc, path, PXM_LAZY) == PXM_OK);
    {
        struct pxm_array_info info;
        const char *unit = NULL;
        /* lo is inclusive and hi exclusive, giving 3 by 2 by 2 nodes in i, j, k, which matches
           box[2][2][3] in [k][j][i] order; box[0][0][0] must be t[0][2][1] = 1 + 20 = 21. */
        int64_t lo[3] = {1, 2, 0}, hi[3] = {4, 4, 2};
        float box[2][2][3];
        CHECK(pxm_array_info(doc, 0, &info) == PXM_OK);
        CHECK(info.type == PXM_FLOAT32 && info.components == 1 && info.ndims == 3);
        /* A 3-D array leaves the fourth entry of dims at zero. */
        CHECK(info.dims[0] == NX && info.dims[1] == NY && info.dims[2] == NZ && info.dims[3] == 0);
        CHECK(strcmp(info.codec, "VoZip") == 0);
        CHECK(pxm_read_values_as(doc, 0, PXM_FLOAT32, back, sizeof back) == PXM_OK);
        CHECK(memcmp(back, t, sizeof t) == 0);
        CHECK(pxm_read_box(doc, 0, lo, hi, box, sizeof box) == PXM_OK);
        for (k = 0; k < 2; ++k)
            for (j = 0; j < 2; ++j)
                for (i = 0; i < 3; ++i) CHECK(box[k][j][i] == t[k][j + 2][i + 1]);
        /* unit is checked for NULL before strcmp, so a failed lookup counts as a failure instead
           of crashing the test. */
        CHECK(pxm_get_text(doc, "Units/T", &unit) == PXM_OK && unit && strcmp(unit, "K") == 0);
    }
    pxm_destroy(doc);
}

/* One bad call: its status, a word its message must hold, and the guard
   bytes behind the buffer it was given must stay as they were. */
static void expect(pxm_doc *doc, pxm_status got, pxm_status want, const char *word, int line)
{
    /* The message is fetched from the same handle as the call; a NULL word means only the status
       is compared. */
    const char *message = pxm_error(doc);
    if (got != want || (word && !strstr(message, word))) {
        fprintf(stderr, "%s:%d: status %d (%s), wanted %d; message \"%s\", wanted \"%s\"\n", __FILE__, line,
                (int)got, pxm_strstatus(got), (int)want, message, word ? word : "");
        ++failures;
    }
}
/* Passes the caller's __LINE__ so a report points at the failing call; it relies on a variable
   named doc being in scope. */
#define EXPECT(call, status, word) expect(doc, (call), (status), (word), __LINE__)

static void bad_input(const char *path)
{
    pxm_doc *doc = pxm_create();
    int64_t dims[3] = {NX, NY, NZ};
    /* huge multiplies to (2^31-1)^3 nodes, which is past 64 bits; big has only (2^31-1)^2 nodes,
       which fit, so big is accepted and later lets the byte count of an 8-byte type overflow on
       its own. */
    int64_t huge[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, big[3] = {INT32_MAX, INT32_MAX, 1};
    /* past is one beyond the lattice in its first extent, so a box that uses it as hi or as lo
       lies outside. */
    int64_t lo[3] = {0, 0, 0}, hi[3] = {NX, NY, NZ}, past[3] = {NX + 1, NY, NZ};
    float values[NX * NY * NZ];
    /* Exactly room for every float value plus 16 bytes behind them; the fill with 0xAB shows any
       byte that a refused call wrote. */
    unsigned char guarded[NX * NY * NZ * 4 + 16];
    struct pxm_array_info info;
    int index = 0, i;
    for (i = 0; i < NX * NY * NZ; ++i) values[i] = (float)i;
    memset(guarded, 0xAB, sizeof guarded);

    /* A NULL handle: a status, and a message that says so. */
    CHECK(pxm_read(NULL, path, 0) == PXM_ERR_USAGE);
    /* Calls on a NULL handle return a status, and pxm_destroy(NULL) must return without crashing. */
    CHECK(pxm_add_location(NULL, "L", 1, dims) == PXM_ERR_USAGE);
    CHECK(pxm_array_count(NULL) == 0);
    CHECK(strstr(pxm_error(NULL), "NULL") != NULL);
    pxm_destroy(NULL);

    EXPECT(pxm_add_location(doc, NULL, 3, dims), PXM_ERR_USAGE, "NULL");
    EXPECT(pxm_add_location(doc, "Lattice", 3, NULL), PXM_ERR_USAGE, "dims");
    EXPECT(pxm_add_location(doc, "Lattice", 5, dims), PXM_ERR_USAGE, "dimensions");
    /* A name with a space and the word "define", which also starts a location line in the file
       text, are both refused as header words. */
    EXPECT(pxm_add_location(doc, "two words", 3, dims), PXM_ERR_USAGE, "header word");
    EXPECT(pxm_add_location(doc, "define", 3, dims), PXM_ERR_USAGE, "header word");
    EXPECT(pxm_add_location(doc, "Huge", 3, huge), PXM_ERR_LIMIT, "64 bits");
    EXPECT(pxm_add_location(doc, "Big", 3, big), PXM_OK, NULL);
    CHECK(pxm_add_location(doc, "Lattice", 3, dims) == PXM_OK);
    /* A second location with the same name is refused with a message that says it exists already. */
    EXPECT(pxm_add_location(doc, "Lattice", 3, dims), PXM_ERR_USAGE, "already");
    {
        /* One extent of INT32_MAX was accepted for Big; one more than that is refused as a limit. */
        int64_t toolong[1] = {(int64_t)INT32_MAX + 1};
        EXPECT(pxm_add_location(doc, "Long", 1, toolong), PXM_ERR_LIMIT, "more than");
    }
    /* (2^31-1)^2 nodes of 8 bytes each: more bytes than 64 bits count. */
    EXPECT(pxm_add_array(doc, "Huge", "Big", PXM_FLOAT64, 1, values), PXM_ERR_LIMIT, "64 bits");
    /* An unknown location is not found, and the message names it. */
    EXPECT(pxm_add_array(doc, "T", "Nowhere", PXM_FLOAT32, 1, values), PXM_ERR_NOT_FOUND, "Nowhere");
    /* Integers cast to pxm_type that are not array types are refused with a usage status. */
    EXPECT(pxm_add_array(doc, "T", "Lattice", (pxm_type)6, 1, values), PXM_ERR_USAGE, "not an array type");
    EXPECT(pxm_add_array(doc, "T", "Lattice", (pxm_type)42, 1, values), PXM_ERR_USAGE, "not an array type");
    EXPECT(pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 0, values), PXM_ERR_USAGE, "components");
    EXPECT(pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, NULL), PXM_ERR_USAGE, "values");
    EXPECT(pxm_add_array(doc, "1T", "Lattice", PXM_FLOAT32, 1, values), PXM_ERR_USAGE, "header word");
    /* The first valid add succeeds and the count is one, so none of the refused adds above left an
       array behind. */
    CHECK(pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, values) == PXM_OK);
    CHECK(pxm_array_count(doc) == 1);

    /* Both an index past the end and a negative index are refused, and the message repeats the
       index. */
    EXPECT(pxm_array_info(doc, 1, &info), PXM_ERR_USAGE, "no array 1");
    EXPECT(pxm_array_info(doc, -1, &info), PXM_ERR_USAGE, "no array -1");
    EXPECT(pxm_array_info(doc, 0, NULL), PXM_ERR_USAGE, "info");
    EXPECT(pxm_find_array(doc, "Missing", &index), PXM_ERR_NOT_FOUND, "Missing");
    EXPECT(pxm_set_codec(doc, "Missing", "VoZip", 6), PXM_ERR_NOT_FOUND, "Missing");
    /* Level 11 is outside the levels accepted for VoZip. */
    EXPECT(pxm_set_codec(doc, "T", "VoZip", 11), PXM_ERR_USAGE, "level");

    /* Buffers: one byte short is refused, and not one byte is written. */
    EXPECT(pxm_read_values(doc, 0, guarded, sizeof values - 1), PXM_ERR_USAGE, "smaller");
    /* Every guard byte, including those holding room for the values, must still be 0xAB after the
       short read. */
    for (i = 0; i < (int)sizeof guarded; ++i) CHECK(guarded[i] == 0xAB);
    EXPECT(pxm_read_values(doc, 0, NULL, sizeof values), PXM_ERR_USAGE, "buffer");
    EXPECT(pxm_read_values(doc, 5, guarded, sizeof guarded), PXM_ERR_USAGE, "no array 5");
    /* Reading the float array as FLOAT64 is refused with a message that names float. */
    EXPECT(pxm_read_values_as(doc, 0, PXM_FLOAT64, guarded, sizeof guarded), PXM_ERR_USAGE, "float");
    EXPECT(pxm_read_box(doc, 0, lo, past, guarded, sizeof guarded), PXM_ERR_USAGE, "outside");
    EXPECT(pxm_read_box(doc, 0, past, hi, guarded, sizeof guarded), PXM_ERR_USAGE, "outside");
    EXPECT(pxm_read_box(doc, 0, NULL, hi, guarded, sizeof guarded), PXM_ERR_USAGE, "lo");
    /* A box that covers the whole lattice needs sizeof values bytes; four bytes fewer is refused. */
    EXPECT(pxm_read_box(doc, 0, lo, hi, guarded, sizeof values - 4), PXM_ERR_USAGE, "smaller");
    EXPECT(pxm_read_box_as(doc, 0, PXM_INT32, lo, hi, guarded, sizeof guarded), PXM_ERR_USAGE, "int");
    for (i = 0; i < (int)sizeof guarded; ++i) CHECK(guarded[i] == 0xAB);
    /* A buffer larger than needed is accepted; the values fill its start, and the first guard byte
       right after them stays 0xAB. */
    CHECK(pxm_read_values(doc, 0, guarded, sizeof guarded) == PXM_OK);
    CHECK(memcmp(guarded, values, sizeof values) == 0);
    CHECK(guarded[sizeof values] == 0xAB);

    /* 7 is not one of the formats, and a NULL path is refused before any file is opened. */
    EXPECT(pxm_write(doc, path, (pxm_format)7), PXM_ERR_USAGE, "format");
    EXPECT(pxm_write(doc, NULL, PXM_ASCII), PXM_ERR_USAGE, "path");
    EXPECT(pxm_set_text(doc, "Bad Name", "x"), PXM_ERR_USAGE, "header word");
    EXPECT(pxm_set_reals(doc, "Scale", 0, NULL), PXM_ERR_USAGE, "count");

    /* Files: missing, not ours, and damaged. */
    EXPECT(pxm_read(doc, "no/such/file.pxm", 0), PXM_ERR_NOT_FOUND, "no/such/file.pxm");
    EXPECT(pxm_read(doc, path, 4), PXM_ERR_USAGE, "flags");
    {
        /* A file that begins with another format's header is refused as corrupt. */
        FILE *fp = fopen(path, "wb");
        fputs("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n", fp);
        fclose(fp);
        EXPECT(pxm_read(doc, path, 0), PXM_ERR_CORRUPT, "not a PelxaMesh file");
        fp = fopen(path, "wb");
        /* The header is right, but the data block holds two values for a location declared with
           three, so the read fails as corrupt and the message names the file. */
        fputs("# PelxaMesh 3D ASCII 3.0\n\ndefine Lines 3\nLines { float V } @1\n\n@1\n1 2\n", fp);
        fclose(fp);
        EXPECT(pxm_read(doc, path, 0), PXM_ERR_CORRUPT, path);
    }
    /* A failed read leaves the document as it was. */
    CHECK(pxm_array_count(doc) == 1);
    /* pxm_strstatus gives a non-empty text even for a status it does not define. */
    CHECK(pxm_strstatus(PXM_ERR_CORRUPT)[0] != '\0' && pxm_strstatus((pxm_status)99)[0] != '\0');
    /* A negative thread count is refused while zero is accepted. */
    CHECK(pxm_set_threads(-1) == PXM_ERR_USAGE && pxm_set_threads(0) == PXM_OK);
    CHECK(pxm_version()[0] != '\0');
    pxm_destroy(doc);
}

/* An optional first argument names the directory for the scratch file; the process id in the name
   keeps runs side by side from sharing a file. */
int main(int argc, char **argv)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/c99_test_%d.pxm", argc > 1 ? argv[1] : ".", (int)getpid());
    round_trip(path);
    /* bad_input overwrites the same path with its broken files, so it runs after round_trip, and
       the file is removed once both are done. */
    bad_input(path);
    unlink(path);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("c99_test: all checks passed\n");
    return 0;
}
