/*
 * Writes indented JSON one token at a time: every key, value and container first calls item(),
 * which decides what goes before it from three fields. afterKey_ keeps a value on its key's line,
 * first_ withholds the comma before a container's first member, and depth_ sets the indent of each
 * new line. Each begin needs its end, and each key exactly one value.
 */
#include "json.h"

#include <math.h>

#include <charconv>

namespace tool {

void Json::key(const char* k)
{
    item();
    string(k);
    fputs(": ", fp_);
    afterKey_ = true;
}

void Json::value(const char* s)
{
    item();
    if (s)
        string(s);
    else
        fputs("null", fp_);
}

void Json::value(int64_t v)
{
    item();
    fprintf(fp_, "%lld", (long long)v);
}

void Json::value(double v)
{
    item();
    if (!isfinite(v)) {
        fputs("null", fp_);  // JSON has no NaN or infinity
        return;
    }
    char text[64];
    auto r = std::to_chars(text, text + sizeof text, v);
    fwrite(text, 1, (size_t)(r.ptr - text), fp_);
}

void Json::null()
{
    item();
    fputs("null", fp_);
}

void Json::open(char c)
{
    item();
    fputc(c, fp_);
    ++depth_;
    first_ = true;
}

// The depth drops before the newline so the bracket lines up with its opener; an empty container
// closes on the same line, as {} or [].
void Json::close(char c)
{
    --depth_;
    if (!first_) newline();
    fputc(c, fp_);
    first_ = false;
}

void Json::item()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ > 0) {
        if (!first_) fputc(',', fp_);
        newline();
    }
    first_ = false;
}

void Json::newline()
{
    fputc('\n', fp_);
    for (int i = 0; i < depth_; ++i) fputs("  ", fp_);
}

// Bytes that are not UTF-8 are taken as Latin-1, so the output is valid JSON.
void Json::string(const char* s)
{
    fputc('"', fp_);
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        unsigned char c = *p;
        int n = utf8Length(p);
        if (c == '"' || c == '\\') {
            fputc('\\', fp_);
            fputc(c, fp_);
        } else if (c < 0x20) {
            fprintf(fp_, "\\u%04x", c);
        } else if (c < 0x80 || n > 0) {
            fwrite(p, 1, n > 0 ? (size_t)n : 1, fp_);
            p += n > 0 ? n - 1 : 0;
        } else {
            fprintf(fp_, "\\u%04x", c);
        }
        ++p;
    }
    fputc('"', fp_);
}

// Length of the well-formed UTF-8 sequence at p, or 0.
int Json::utf8Length(const unsigned char* p)
{
    int n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 && p[0] < 0xe0 ? 2 : 0;
    if (p[0] < 0x80) return 1;
    if (p[0] > 0xf4) return 0;
    for (int i = 1; i < n; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    // Overlong forms after 0xe0 and 0xf0, UTF-16 surrogates after 0xed and code points past
    // U+10FFFF after 0xf4 are refused.
    if (n == 3 && ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0))) return 0;
    if (n == 4 && ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))) return 0;
    return n;
}

}  // namespace tool
