// State of one header parse: the document it builds, the lexer it reads and
// the first exception raised inside it, which the parse carries out after it
// has released everything it held.
#ifndef PELXAMESH_READER_PARSE_CONTEXT_H
#define PELXAMESH_READER_PARSE_CONTEXT_H

#include <pelxamesh/mesh.h>

#include "reader/document_index.h"

#include <exception>

namespace pelxamesh {

class Lexer;

struct ParseContext {
    PelxaMesh* mesh;
    Lexer* lexer;
    DocumentIndex* index;
    std::exception_ptr failure;
    // Set after an error that leaves nothing sound to parse on (a number that
    // does not fit, a negative size): the parse ends at the next token
    // without a syntax error of its own.
    bool stopped = false;

    void fail(std::exception_ptr e)
    {
        if (!failure) failure = e;
    }
};

// Parses the header (and through the lexer the data section) into ctx.mesh.
// Returns 0 when the input was accepted, 1 after a syntax error, 2 after
// "memory exhausted". An exception raised inside the parse passes out of it
// after the parser's own values are released.
int parseHeader(ParseContext& ctx);

}  // namespace pelxamesh

#endif
