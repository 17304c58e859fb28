/* The reference scanner of the tests (header_lexer.l). */
#ifndef PELXAMESH_TESTS_REFERENCE_LEXER_H
#define PELXAMESH_TESTS_REFERENCE_LEXER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    REF_LOCATION = 259, REF_MATERIALS, REF_PARAMETERS, REF_BOUNDARY, REF_PARAMINFO, REF_NUMBER, REF_FILEFORMAT,
    REF_REAL, REF_STRING, REF_NAME, REF_NELEM, REF_MARKER, REF_CODECMARKER, REF_FIELD, REF_CONSTANT, REF_LINEAR,
    REF_EDGEELEM, REF_LINEARTETRA, REF_TRILINEAR, REF_TRILINEARHEXA, REF_LINEARTRIANGLE, REF_TYPE,
    REF_BLOCK = 1000  /* a data block marker at a line start */
};

typedef struct {
    int code;
    int integer;
    double real;
    char* text;
    char* marker;
    unsigned size;
    int line;  /* the line number after the token */
} RefToken;

extern int refLine;
extern int refEndOfFile;
extern int refOutOfRange;  /* header numbers that do not fit their field */

/* Lexes input until a code of 0 or less; returns the number of tokens. */
int refLexAll(const char* input, size_t length, RefToken* tokens, int max, int* major, int* minor);

#ifdef __cplusplus
}
#endif

#endif
