/*
 * A growable NUL-terminated byte string that also carries kind_ and subject_. printf() and fail()
 * fill it from a format, fail() also sets kind_, and release() hands the buffer off.
 */
#include <pelxamesh/support.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

ZnString::ZnString() : text_(nullptr), length_(0), capacity_(0) {}

ZnString::ZnString(const char* text) : ZnString()
{
    *this += text;
}

ZnString::ZnString(const ZnString& other) : ZnString()
{
    append(other.getString(), other.length_);
    kind_ = other.kind_;
    subject_ = other.subject_;
}

ZnString& ZnString::operator=(const ZnString& other)
{
    if (this != &other) {
        length_ = 0;
        if (text_) text_[0] = '\0';
        append(other.getString(), other.length_);
        kind_ = other.kind_;
        subject_ = other.subject_;
    }
    return *this;
}

ZnString::~ZnString()
{
    free(text_);
}

// Grows by half the current capacity, to at least what is asked and at least 32 bytes. Example: at
// capacity 32, asking for 40 gives 48, and asking for 100 gives 100.
void ZnString::reserve(size_t capacity)
{
    if (capacity <= capacity_) return;
    size_t grown = capacity_ + capacity_ / 2;
    if (grown < capacity) grown = capacity;
    if (grown < 32) grown = 32;
    text_ = (char*)znrealloc(text_, grown);
    capacity_ = grown;
}

ZnString& ZnString::append(const char* bytes, size_t n)
{
    // One byte more than the text for the terminating NUL, which is written again after each
    // append.
    reserve(length_ + n + 1);
    if (n) memcpy(text_ + length_, bytes, n);
    length_ += n;
    text_[length_] = '\0';
    return *this;
}

ZnString& ZnString::operator+=(const char* text)
{
    return text ? append(text, strlen(text)) : *this;
}

void ZnString::vformat(const char* format, va_list args)
{
    va_list again;
    // The first vsnprintf only measures the output and consumes args, so the copy feeds the second
    // call.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    length_ = 0;
    subject_ = 0;
    // A negative result, which means an encoding error, or an empty result leaves an empty string.
    if (n > 0) {
        reserve((size_t)n + 1);
        vsnprintf(text_, (size_t)n + 1, format, again);
        length_ = (size_t)n;
    } else {
        reserve(1);
        text_[0] = '\0';
    }
    va_end(again);
}

const char* ZnString::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vformat(format, args);
    va_end(args);
    return text_;
}

void ZnString::fail(PelxaMeshErrorKind kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vformat(format, args);
    va_end(args);
    kind_ = kind;
}

// Hands the buffer to the caller, who frees it. An empty string still gets a buffer, and the
// object is left empty and usable.
char* ZnString::release()
{
    if (!text_) reserve(1), text_[0] = '\0';
    char* text = text_;
    text_ = nullptr;
    length_ = capacity_ = subject_ = 0;
    return text;
}
