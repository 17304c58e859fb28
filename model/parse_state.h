// State of the read in progress that error reports need. The reader sets it
// under the library-wide lock; it keeps its values after the read.
#ifndef PELXAMESH_MODEL_PARSE_STATE_H
#define PELXAMESH_MODEL_PARSE_STATE_H

namespace pelxamesh {
namespace detail {

// Name of the current input in messages: the path, "<stdin>" or "<string>";
// null before the first read.
extern const char* inputName;
// Current line of the input; 0 before the first read.
extern int lineNumber;

}  // namespace detail
}  // namespace pelxamesh

#endif
