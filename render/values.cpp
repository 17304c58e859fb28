/*
 * Converts elements of a typed buffer to doubles and reports whether a type is integral and how
 * many digits to show.
 */
#include "values.h"

#include <pelxamesh/pelxamesh.h>

#include <math.h>
#include <string.h>

namespace render {

namespace {

template <typename T>
double item(const void* p, int64_t i)
{
    T v;
    // memcpy instead of a cast permits unaligned buffers; for int16_t, i = 3 copies bytes 6 and 7.
    memcpy(&v, static_cast<const unsigned char*>(p) + i * (int64_t)sizeof(T), sizeof(T));
    return (double)v;
}

}  // namespace

double itemAsDouble(const void* values, int type, int64_t i)
{
    switch (type) {
    case ZnPrimType::UINT8: return item<uint8_t>(values, i);
    case ZnPrimType::INT16: return item<int16_t>(values, i);
    case ZnPrimType::INT32: return item<int32_t>(values, i);
    case ZnPrimType::FLOAT32:
    // i counts floats, so complex element n has its parts at 2n and 2n+1.
    case ZnPrimType::COMPLEX: return item<float>(values, i);
    case ZnPrimType::FLOAT64: return item<double>(values, i);
    case ZnPrimType::UINT16: return item<uint16_t>(values, i);
    default: return NAN;
    }
}

bool isIntegral(int type)
{
    return type != ZnPrimType::FLOAT32 && type != ZnPrimType::FLOAT64 && type != ZnPrimType::COMPLEX;
}

int significantDigits(int type)
{
    return type == ZnPrimType::FLOAT32 || type == ZnPrimType::COMPLEX ? 7 : 10;
}

}  // namespace render
