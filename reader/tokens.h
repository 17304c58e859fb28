// Token codes shared by the header lexer and the header grammar.
#ifndef PELXAMESH_READER_TOKENS_H
#define PELXAMESH_READER_TOKENS_H

namespace pelxamesh {
namespace token {

enum Code {
    END = 0,
    HEADLINE = 258,
    LOCATION = 259,
    MATERIALS = 260,
    PARAMETERS = 261,
    BOUNDARY = 262,
    PARAMINFO = 263,
    NUMBER = 264,
    FILEFORMAT = 265,
    REAL = 266,
    STRING = 267,
    NAME = 268,
    NELEM = 269,
    MARKER = 270,
    CODECMARKER = 271,
    FIELD = 272,
    CONSTANT = 273,
    LINEAR = 274,
    EDGEELEM = 275,
    LINEARTETRA = 276,
    TRILINEAR = 277,
    TRILINEARHEXA = 278,
    LINEARTRIANGLE = 279,
    TYPE = 280
};

}  // namespace token
}  // namespace pelxamesh

#endif
