#include "writer/ascii_rows.h"

#include "support/charconv_compat.h"
#include "support/numtext.h"

#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <cmath>

namespace pelxamesh {

bool hasTextForm(ZnPrimType type)
{
    switch ((int)type) {
    case ZnPrimType::UINT8:
    case ZnPrimType::INT16:
    case ZnPrimType::UINT16:
    case ZnPrimType::INT32:
    case ZnPrimType::FLOAT32:
    case ZnPrimType::FLOAT64: return true;
    default: return false;
    }
}

AsciiRowWriter::AsciiRowWriter(FILE* fp, size_t bufferSize)
    : fp_(fp), exact_(false), changed_(0), buffer_(nullptr), size_(bufferSize < 256 ? 256 : bufferSize), used_(0)
{
    buffer_ = (char*)malloc(size_);
}

AsciiRowWriter::~AsciiRowWriter()
{
    free(buffer_);
}

bool AsciiRowWriter::flush()
{
    size_t n = used_;
    used_ = 0;
    return n == 0 || fwrite(buffer_, 1, n, fp_) == n;
}

// The buffer is flushed only when fewer bytes than the longest value and its
// blank, plus a newline, remain, so the loops check room once per value.
template <typename T, typename Format>
bool AsciiRowWriter::rows(const T* values, int64_t rows, int perRow, Format format)
{
    const size_t reserve = kNumTextMax + 2;
    const size_t limit = size_ - reserve;
    for (int64_t r = 0; r < rows; ++r) {
        for (int c = 0; c < perRow; ++c) {
            if (used_ > limit && !flush()) return false;
            char* end = format(buffer_ + used_, *values++);
            *end++ = ' ';
            used_ = (size_t)(end - buffer_);
        }
        if (used_ > limit && !flush()) return false;
        buffer_[used_++] = '\n';
    }
    return flush();
}

bool AsciiRowWriter::writeRows(const void* values, ZnPrimType type, int64_t nRows, int perRow)
{
    if (!buffer_) return false;
    if (perRow < 0) perRow = 0;
    auto integer = [](char* out, auto v) { return formatInt(out, (int64_t)v); };
    // The reader takes a value's text as a double and narrows it to the
    // array's type: a text that comes back otherwise has changed the value.
    auto general = [this](char* out, auto v) {
        double back;
        char* end = formatGeneralReadBack(out, (double)v, back);
        // NaN compares unequal to itself but reads back as NaN: not a change.
        if ((decltype(v))back != v && v == v) ++changed_;
        return end;
    };
    auto shortest = [](char* out, auto v) {
        if (v != v) return formatGeneral(out, v);  // "nan" whatever its sign, as the reader takes it
        if constexpr (sizeof v == sizeof(float))
            return formatShortestFloat(out, v);
        else
            return formatShortestDouble(out, v);
    };
    switch ((int)type) {
    case ZnPrimType::UINT8: return rows((const uint8_t*)values, nRows, perRow, integer);
    case ZnPrimType::INT16: return rows((const int16_t*)values, nRows, perRow, integer);
    case ZnPrimType::UINT16: return rows((const uint16_t*)values, nRows, perRow, integer);
    case ZnPrimType::INT32: return rows((const int32_t*)values, nRows, perRow, integer);
    case ZnPrimType::FLOAT32:
        return exact_ ? rows((const float*)values, nRows, perRow, shortest)
                      : rows((const float*)values, nRows, perRow, general);
    case ZnPrimType::FLOAT64:
        return exact_ ? rows((const double*)values, nRows, perRow, shortest)
                      : rows((const double*)values, nRows, perRow, general);
    default: return true;
    }
}

}  // namespace pelxamesh
