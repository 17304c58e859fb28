// The data section: blocks of ASCII values read value by value, binary blocks
// moved straight from the descriptor into their arrays, or only located.
#include "reader/lexer.h"

#include "model/access.h"
#include "model/parse_state.h"
#include "support/ascii.h"
#include "support/numparse.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using Access = PelxaMeshAccess;

void PelxaMesh::scanDataBlock(char* marker)
{
    pelxamesh::theLexer().scanBlock(*this, marker);
}

namespace pelxamesh {

using detail::lineNumber;

namespace {

Lexer::ValueStore storeFor(int type)
{
    switch (type) {
    case ZnPrimType::UINT8: return Lexer::STORE_INT8;
    case ZnPrimType::INT16:
    case ZnPrimType::UINT16: return Lexer::STORE_INT16;
    case ZnPrimType::INT32: return Lexer::STORE_INT32;
    case ZnPrimType::FLOAT32:
    case ZnPrimType::COMPLEX: return Lexer::STORE_FLOAT;
    case ZnPrimType::FLOAT64: return Lexer::STORE_DOUBLE;
    default: return Lexer::STORE_REFUSE;  // no text form: strings and unknown codes
    }
}

inline bool isValueChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

}  // namespace

void Lexer::reportBlock(const char* format, int64_t a, int64_t b)
{
    ZnString text;
    text.printf(format, blockMarker_.c_str(), (long long)a, (long long)b);
    PelxaMesh::error(text.getString());
}

void Lexer::skipMarkerLine()
{
    for (;;) {
        if (pos_ == end_ && !fill(pos_)) return;
        const char* newline = (const char*)memchr(buffer_ + pos_, '\n', end_ - pos_);
        if (newline) {
            consume((size_t)(newline - (buffer_ + pos_)) + 1);
            return;
        }
        consume(end_ - pos_);
    }
}

void Lexer::scanBlock(PelxaMesh& mesh, const char* marker)
{
    using Data = PelxaMesh::Data;
    blockMarker_ = marker;
    blockRemaining_ = 0;
    blockDest_ = nullptr;
    valueStore_ = STORE_NONE;
    bool ascii = PelxaMesh::format == PelxaMesh::ASCII;

    Data* d = mesh.findData(marker);
    if (!d) {
        PelxaMesh::error("Undefined reference");
        dataMode_ = ascii;  // the first value is then dropped, as nothing is expected
        return;
    }
    if (d->dataPtr()) PelxaMesh::error("Ambiguous reference");

    if (ascii) {
        dataMode_ = true;
        if (d->getCodec()) {
            printf("Error in PelxaMesh: codecs are not supported in ascii\n");
            return;
        }
        int64_t count = d->elementCount();
        if (count >= 0 && d->primType() == ZnPrimType::COMPLEX) count = count <= INT64_MAX / 2 ? 2 * count : -1;
        int64_t bytes = d->byteCount();
        if (count < 0 || bytes < 0) throw ZnMemoryException("data block size out of range");
        // Values need a byte each and a separator between them.
        int64_t left = bytesLeft();
        if (left >= 0 && count > (left + 1) / 2) {
            reportBlock("Data block %s declares %lld values, more than the rest of the input can hold", count);
            skipToEnd();
            dataMode_ = false;
            return;
        }
        valueStore_ = storeFor(d->primType());
        if (valueStore_ != STORE_REFUSE) {
            void* values = znmalloc((size_t)bytes);
            Access::adoptValues(*d, values, bytes);
            blockDest_ = static_cast<unsigned char*>(values);
        }
        blockRemaining_ = count;
        return;
    }

    int64_t bytes = d->getCodec() ? (int64_t)(uint32_t)d->getCodedSize() : d->byteCount();
    if (bytes < 0) throw ZnMemoryException("data block size out of range");
    bool framed = PelxaMesh::format == PelxaMesh::FORTRAN_BINARY;
    skipMarkerLine();
    if (framed)
        for (int i = 0; i < 4; ++i) input();
    lineNumber += 2;
    if (recording_) {
        Access::filePos(*d) = nextByteOffset();
        char* name = duplicate(detail::inputName ? detail::inputName : "");
        free(Access::fileName(*d));
        Access::fileName(*d) = name;
        Access::fileFormat(*d) = PelxaMesh::format;
    }
    int64_t left = bytesLeft();
    if (left >= 0 && bytes > left) {
        reportBlock("Data block %s needs %lld bytes, but only %lld are left in the input", bytes, left);
        skipToEnd();
        return;
    }
    if (recording_) {
        Access::adoptValues(*d, nullptr, 0);
    } else if (d->getCodec()) {
        void* packed = znmalloc((size_t)bytes);
        free(Access::codedData(*d));
        Access::codedData(*d) = packed;
        blockDest_ = static_cast<unsigned char*>(packed);
    } else {
        void* values = znmalloc((size_t)bytes);
        Access::adoptValues(*d, values, bytes);
        blockDest_ = static_cast<unsigned char*>(values);
    }

    // From here the transfer is pending: whatever the lexer's buffer does not
    // hold yet goes from the descriptor straight into the array (or is
    // skipped) the next time the buffer runs dry.
    blockRemaining_ = bytes;
    while (blockRemaining_ != 0) {
        if (pos_ == end_ && !fill(pos_)) {
            reportBlock("Unexpected end of input in data block %s (%lld bytes missing)", blockRemaining_);
            blockRemaining_ = 0;
            break;
        }
        size_t n = end_ - pos_;
        if ((int64_t)n > blockRemaining_) n = (size_t)blockRemaining_;
        if (blockDest_) {
            memcpy(blockDest_, buffer_ + pos_, n);
            blockDest_ += n;
        }
        consume(n);
        blockRemaining_ -= (int64_t)n;
    }
    blockDest_ = nullptr;
    if (framed)
        for (int i = 0; i < 4; ++i) input();
}

void Lexer::transferBlock()
{
    int64_t k = blockRemaining_ - 1;
    if (k > 0) {
        if (blockDest_) {
            int64_t got = bufferedRead(reinterpret_cast<char*>(blockDest_), k);
            blockDest_ += got;
            // At the end of the input the rest of the block is still missing.
            blockRemaining_ = 1 + (k - got);
            return;
        } else {
            int64_t held = readAheadFill_ - readAheadPos_;
            if (held >= k) {
                readAheadPos_ += (int)k;
                PelxaMesh::currentFilePosition += k;
            } else {
                readAheadPos_ = readAheadFill_;
                PelxaMesh::currentFilePosition += held;
                off_t at = lseek(inputDescriptor_, (off_t)(k - held), SEEK_CUR);
                if (at >= 0) {
                    PelxaMesh::currentFilePosition = (int64_t)at - startOffset_;
                } else {
                    // Not seekable (a pipe): read the bytes and drop them.
                    int64_t left = k - held;
                    while (left > 0) {
                        int64_t got = ZnRawData::read(inputDescriptor_, readAhead_, left < kReadAhead ? left : kReadAhead);
                        if (got <= 0) break;
                        PelxaMesh::currentFilePosition += got;
                        left -= got;
                    }
                }
            }
        }
    }
    blockRemaining_ = 1;
}

// ------------------------------------------------------------ ASCII values

void Lexer::storeValue(const char* begin, const char* end)
{
    if (blockRemaining_ <= 0) return;
    switch (valueStore_) {
    case STORE_INT8:
        *blockDest_++ = (unsigned char)textToInt(begin, end);
        break;
    case STORE_INT16: {
        uint16_t v = (uint16_t)textToInt(begin, end);
        memcpy(blockDest_, &v, 2);
        blockDest_ += 2;
        break;
    }
    case STORE_INT32: {
        int32_t v = textToInt(begin, end);
        memcpy(blockDest_, &v, 4);
        blockDest_ += 4;
        break;
    }
    case STORE_FLOAT: {
        float v = (float)textToDouble(begin, end);
        memcpy(blockDest_, &v, 4);
        blockDest_ += 4;
        break;
    }
    case STORE_DOUBLE: {
        double v = textToDouble(begin, end);
        memcpy(blockDest_, &v, 8);
        blockDest_ += 8;
        break;
    }
    case STORE_REFUSE:
        PelxaMesh::error("Illegal characters in data section");
        break;
    case STORE_NONE:
        break;
    }
    --blockRemaining_;
}

void Lexer::storeWord(const char* begin, const char* end)
{
    if (valueStore_ == STORE_FLOAT || valueStore_ == STORE_DOUBLE) {
        storeValue(begin, end);
    } else {
        PelxaMesh::error("Illegal characters in data section");
    }
}

void Lexer::dataSection()
{
    // One pass over the lexer's buffer per refill; it consumes exactly the
    // bytes, counts the lines and reports the characters that the data mode's
    // rules would, value by value.
    for (;;) {
        if (pos_ == end_ && !fill(pos_)) {
            if (blockRemaining_ > 0)
                reportBlock("Unexpected end of input in data block %s (%lld values missing)", blockRemaining_);
            blockRemaining_ = 0;
            dataMode_ = false;
            return;
        }
        const char* p = buffer_ + pos_;
        const char* e = buffer_ + end_;
        unsigned char c = (unsigned char)*p;
        if (c == ' ' || c == '\t' || c == '\r') {
            ++p;
            while (p < e && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
            consume((size_t)(p - (buffer_ + pos_)));
            continue;
        }
        if (c == '\n') {
            consume(1);
            ++lineNumber;
            continue;
        }
        if (isValueChar(c) || c == 'i' || c == 'n') {
            // A word needs its bytes in the buffer; refill when the run might
            // go on past what is there.
            size_t n = 0;
            while (pos_ + n < end_ && isValueChar((unsigned char)buffer_[pos_ + n])) ++n;
            if (pos_ + n == end_ && peek(n) >= 0) continue;  // refilled: look again
            size_t word = 0;
            if (n <= 1) {
                if (peek(2) >= 0 && memcmp(buffer_ + pos_, "inf", 3) == 0) word = 3;
                else if (peek(2) >= 0 && memcmp(buffer_ + pos_, "nan", 3) == 0) word = 3;
                else if (peek(3) >= 0 && memcmp(buffer_ + pos_, "-inf", 4) == 0) word = 4;
            }
            const char* text = buffer_ + pos_;
            if (word) {
                storeWord(text, text + word);
                consume(word);
            } else if (n) {
                storeValue(text, text + n);
                consume(n);
            } else {
                PelxaMesh::error("Illegal characters in data section");
                consume(1);
                continue;
            }
            if (blockRemaining_ <= 0) {
                dataMode_ = false;
                return;
            }
            continue;
        }
        if (c == '#' && !noNewlineToEnd_) {
            // A comment needs the end of its line; without one the '#' is an
            // illegal character like any other.
            size_t k = 1;
            int d;
            while ((d = peek(k)) >= 0 && d != '\n') ++k;
            if (d == '\n') {
                consume(k);
                continue;
            }
            noNewlineToEnd_ = true;  // so later '#'s do not search again
        }
        PelxaMesh::error("Illegal characters in data section");
        consume(1);
    }
}

}  // namespace pelxamesh
