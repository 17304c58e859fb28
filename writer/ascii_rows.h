// The ASCII form of a data block: one line per node, each value followed by
// one blank, formatted into a large buffer and handed to the stream in big
// pieces.
#ifndef PELXAMESH_WRITER_ASCII_ROWS_H
#define PELXAMESH_WRITER_ASCII_ROWS_H

#include <pelxamesh/support.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace pelxamesh {

// Whether values of type have a text form: the integer and floating-point
// types do; complex, string and unknown codes do not.
bool hasTextForm(ZnPrimType type);

class AsciiRowWriter {
public:
    // Text goes to fp through a buffer of bufferSize bytes (at least 256).
    explicit AsciiRowWriter(FILE* fp, size_t bufferSize = size_t(1) << 20);
    ~AsciiRowWriter();
    AsciiRowWriter(const AsciiRowWriter&) = delete;
    AsciiRowWriter& operator=(const AsciiRowWriter&) = delete;

    // False when the buffer could not be allocated.
    bool ready() const { return buffer_ != nullptr; }

    // Writes rows lines of perRow values of type each, in memory order. Types
    // without a text form (complex, string, unknown codes) write nothing.
    // False when the stream refused the text.
    bool writeRows(const void* values, ZnPrimType type, int64_t rows, int perRow);

    // Floating-point values print as "%g" does (the default), or, when
    // exact, as the shortest text that reads back to the same value.
    void setExact(bool exact) { exact_ = exact; }

    // Floating-point values written so far whose text reads back to another
    // value (always 0 when exact).
    int64_t valuesChanged() const { return changed_; }

private:
    template <typename T, typename Format>
    bool rows(const T* values, int64_t rows, int perRow, Format format);
    bool flush();

    FILE* fp_;
    bool exact_;
    int64_t changed_;
    char* buffer_;
    size_t size_;
    size_t used_;
};

}  // namespace pelxamesh

#endif
