// A small JSON writer for the tool's --json outputs.
#ifndef PELXAMESH_TOOLS_JSON_H
#define PELXAMESH_TOOLS_JSON_H

#include <stdint.h>
#include <stdio.h>

namespace tool {

// Objects and arrays, indented by two blanks.
class Json {
public:
    explicit Json(FILE* fp) : fp_(fp), depth_(0), first_(true), afterKey_(false) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(const char* k);
    // A string, or null for a null pointer.
    void value(const char* s);
    void value(int64_t v);
    // null for NaN and infinities, which JSON has not.
    void value(double v);
    void null();
    void finish() { fputc('\n', fp_); }

private:
    void open(char c);
    void close(char c);
    void item();
    void newline();
    void string(const char* s);
    static int utf8Length(const unsigned char* p);

    FILE* fp_;
    int depth_;
    bool first_;
    bool afterKey_;
};

}  // namespace tool

#endif
