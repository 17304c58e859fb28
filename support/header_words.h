// Which names the header syntax can carry: a name word that the reader takes
// back as the same name.
#ifndef PELXAMESH_SUPPORT_HEADER_WORDS_H
#define PELXAMESH_SUPPORT_HEADER_WORDS_H

namespace pelxamesh {

// True for a word of letters, digits, '_' and '-' that does not start with a
// digit or '-', and that the reader neither takes for a keyword nor renames
// (the count keywords, "NodeData" and the like).
bool isHeaderName(const char* name);

}  // namespace pelxamesh

#endif
