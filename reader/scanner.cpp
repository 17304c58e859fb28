// The data section: blocks of ASCII values read value by value, binary blocks
// moved straight from the descriptor into their arrays, or only located.
#include "reader/lexer.h"

#include "lazy/side_index.h"
#include "model/access.h"
#include "model/parse_state.h"
#include "reader/document_index.h"
#include "support/ascii.h"
#include "support/byteswap.h"
#include "support/numparse.h"
#include "model/progress.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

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

const int64_t kSwapPiece = int64_t(256) << 10;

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

void Lexer::swapArrived()
{
    size_t whole = (size_t)(blockDest_ - swappedTo_) / (size_t)swapUnit_ * (size_t)swapUnit_;
    swapGroups(swappedTo_, whole, swapUnit_);
    swappedTo_ += whole;
}

bool Lexer::reserve(int64_t bytes)
{
    if (limit_ && bytes > limit_ - allocated_) {
        reportBlock("Data block %s needs %lld bytes, more than the %lld bytes a read may allocate", bytes, limit_);
        skipToEnd();
        return false;
    }
    allocated_ += bytes;
    return true;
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

    Data* d = index_ ? index_->findData(marker) : mesh.findData(marker);
    if (!d) {
        PelxaMesh::error("Undefined reference");
        dataMode_ = ascii;  // the first value is then dropped, as nothing is expected
        return;
    }
    // A second block for the same array, whether the first was read, kept
    // packed or only located.
    if (d->dataPtr() || Access::codedData(*d) || d->getFilePos() > 0) PelxaMesh::error("Ambiguous reference");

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
        if (count == 0) {
            // A block of no values ends at its marker: staying in the data
            // mode would take the next block's first value for this one.
            dataMode_ = false;
            Access::adoptValues(*d, znmalloc(0), 0);
            return;
        }
        valueStore_ = storeFor(d->primType());
        if (valueStore_ != STORE_REFUSE) {
            if (!reserve(bytes)) {
                dataMode_ = false;
                valueStore_ = STORE_NONE;
                return;
            }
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
        Access::fileIdentity(*d) = inputIdentity_;
        Access::source(*d) = source_;
        if (source_ && source_->randomAccess()) {
            if (!side_) side_ = std::make_shared<pelxamesh::SideIndexFile>(source_);
            Access::sideIndex(*d) = side_;
        }
        if (source_ && source_->remote()) prefetchFollowing(*d, bytes, framed);
        char* codec = duplicate(d->getCodec());
        free(Access::blockCodec(*d));
        Access::blockCodec(*d) = codec;
        Access::blockBytes(*d) = bytes;
    }
    int64_t left = bytesLeft();
    if (left >= 0 && bytes > left) {
        reportBlock("Data block %s needs %lld bytes, but only %lld are left in the input", bytes, left);
        skipToEnd();
        return;
    }
    if (!recording_ && !reserve(bytes)) return;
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
        // Big-endian values are swapped piece by piece as they arrive, while
        // they are still in the cache, instead of in a second pass over memory.
        bool bigEndian = PelxaMesh::format != PelxaMesh::BINARY_LITTLE_ENDIAN;
        swapUnit_ = bigEndian ? swapUnit(d->primType()) : 0;
        swappedTo_ = blockDest_;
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
            if (swapUnit_) swapArrived();
        }
        consume(n);
        blockRemaining_ -= (int64_t)n;
    }
    if (swapUnit_ && d->dataPtr()) Access::hostOrder(*d) = true;
    swapUnit_ = 0;
    blockDest_ = nullptr;
    if (framed)
        for (int i = 0; i < 4; ++i) input();
}

// Locating the blocks of a remote file would cost a round trip per block:
// the reader asks for the bytes after each block only once it has skipped
// it. The blocks that follow are where the header says, one after the other
// in the order of their declarations, so the bytes around each next marker
// are asked for all at once instead. A guess that turns out wrong costs the
// round trip it would have cost anyway, and the guesses are made again from
// the block that was found elsewhere.
void Lexer::prefetchFollowing(PelxaMesh::Data& d, int64_t bytes, bool framed)
{
    // Where the reader will ask next: the bytes after each block, a little
    // before and a read-ahead's worth beyond.
    const int64_t kBefore = 1024, kAfter = 2 * kReadAhead;
    const int64_t at = Access::filePos(d);
    auto guessed = guessedStarts_.find(&d);
    if (guessed != guessedStarts_.end() && guessed->second == at) return;  // as foreseen
    guessedStarts_.clear();
    const ZnDArray<PelxaMesh::Data*>& list = mesh_->dataList;
    int i = 0;
    while (i < list.size() && list[i] != &d) ++i;
    std::vector<PelxaMeshSource::Range> ranges;
    int64_t end = at + bytes + (framed ? 4 : 0);
    const int64_t size = source_->size();
    // The bytes around a block's end; blocks small enough share one range.
    auto around = [&](int64_t blockEnd) {
        const int64_t from = blockEnd - kBefore > 0 ? blockEnd - kBefore : 0;
        if (size >= 0 && from >= size) return false;
        if (!ranges.empty() && from <= ranges.back().offset + ranges.back().length)
            ranges.back().length = from + kBefore + kAfter - ranges.back().offset;
        else
            ranges.push_back({from, kBefore + kAfter, nullptr});
        return true;
    };
    for (++i; i < list.size() && ranges.size() < 4096; ++i) {
        PelxaMesh::Data* next = list[i];
        if (!next || !next->reference() || !next->location()) continue;
        const int64_t nextBytes = next->getCodec() ? (int64_t)(uint32_t)next->getCodedSize() : next->byteCount();
        if (nextBytes < 0 || !around(end)) break;
        // "\n@k\n", framed by four bytes on each side.
        const int64_t start = end + 1 + (int64_t)strlen(next->reference()) + 1 + (framed ? 4 : 0);
        guessedStarts_[next] = start;
        end = start + nextBytes + (framed ? 4 : 0);
    }
    // The reader looks past the last block too, for the end of the file.
    around(end);
    if (!ranges.empty()) source_->prefetch(ranges.data(), ranges.size());
}

void Lexer::transferBlock()
{
    int64_t k = blockRemaining_ - 1;
    if (k > 0) {
        if (blockDest_) {
            int64_t left = k;
            while (left > 0) {
                int64_t piece = swapUnit_ && left > kSwapPiece ? kSwapPiece : progress::piece(left);
                int64_t got = bufferedRead(reinterpret_cast<char*>(blockDest_), piece);
                progress::addOrStop(got);
                blockDest_ += got;
                left -= got;
                if (swapUnit_) swapArrived();
                if (got < piece) break;
            }
            // At the end of the input the rest of the block is still missing.
            blockRemaining_ = 1 + left;
            return;
        } else {
            int64_t held = readAheadFill_ - readAheadPos_;
            if (held >= k) {
                readAheadPos_ += (int)k;
                PelxaMesh::currentFilePosition += k;
            } else {
                readAheadPos_ = readAheadFill_;
                PelxaMesh::currentFilePosition += held;
                // The source is asked for the bytes after the block only;
                // a pipe reads and drops what lies between.
                sourcePos_ += k - held;
                PelxaMesh::currentFilePosition += k - held;
            }
        }
    }
    blockRemaining_ = 1;
}

// ------------------------------------------------------------ ASCII values

inline void Lexer::storeValue(const char* begin, const char* end)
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
    // Values never start like the words inf, -inf and nan: no check for them.
    case STORE_FLOAT: {
        float v = (float)textToRealInline(begin, end);
        memcpy(blockDest_, &v, 4);
        blockDest_ += 4;
        break;
    }
    case STORE_DOUBLE: {
        double v = textToRealInline(begin, end);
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
        if (blockRemaining_ <= 0) return;
        double v = textToDouble(begin, end);
        if (valueStore_ == STORE_FLOAT) {
            float f = (float)v;
            memcpy(blockDest_, &f, 4);
            blockDest_ += 4;
        } else {
            memcpy(blockDest_, &v, 8);
            blockDest_ += 8;
        }
        --blockRemaining_;
    } else {
        PelxaMesh::error("Illegal characters in data section");
    }
}

void Lexer::dataSection()
{
    // Consumes exactly the bytes, counts the lines and reports the characters
    // that the data mode's rules would, value by value. Blanks, newlines and
    // values go through a tight loop over the lexer's buffer; everything else
    // (words, comments, illegal bytes) one step at a time below it.
    for (;;) {
        if (pos_ == end_ && !fill(pos_)) {
            if (blockRemaining_ > 0)
                reportBlock("Unexpected end of input in data block %s (%lld values missing)", blockRemaining_);
            blockRemaining_ = 0;
            dataMode_ = false;
            return;
        }
        const char* start = buffer_ + pos_;
        const char* p = start;
        const char* e = buffer_ + end_;
        bool refill = false;
        while (p < e) {
            unsigned char c = (unsigned char)*p;
            if (c == ' ' || c == '\t' || c == '\r') {
                ++p;
            } else if (c == '\n') {
                ++lineNumber;
                ++p;
            } else if (isValueChar(c)) {
                const char* q = p + 1;
                while (q < e && isValueChar((unsigned char)*q)) ++q;
                // A run that reaches the end of the buffer may go on after it;
                // "-" may begin "-inf".
                if ((q == e || (c == '-' && q == p + 1 && *q == 'i')) && !atEnd_) {
                    refill = true;
                    break;
                }
                if (c == '-' && q == p + 1 && e - p >= 4 && memcmp(p, "-inf", 4) == 0) break;
                storeValue(p, q);
                p = q;
                if (blockRemaining_ <= 0) {
                    consume((size_t)(p - start));
                    dataMode_ = false;
                    return;
                }
            } else {
                break;
            }
        }
        if (p > start) consume((size_t)(p - start));
        if (refill) {
            // Keep the run and read on; at the end of the input it ends there.
            size_t n = 0;
            while (peek(n) >= 0 && isValueChar((unsigned char)buffer_[pos_ + n])) ++n;
            if (!(buffer_[pos_] == '-' && n == 1 && peek(1) == 'i')) continue;
        }
        if (pos_ == end_) continue;
        dataStep();
        if (!dataMode_) return;
    }
}

void Lexer::dataStep()
{
    int c = peek(0);
    size_t word = 0;
    if (c == 'i' && peek(2) >= 0 && memcmp(buffer_ + pos_, "inf", 3) == 0) word = 3;
    if (c == 'n' && peek(2) >= 0 && memcmp(buffer_ + pos_, "nan", 3) == 0) word = 3;
    if (c == '-' && peek(3) >= 0 && memcmp(buffer_ + pos_, "-inf", 4) == 0) word = 4;
    if (word) {
        storeWord(buffer_ + pos_, buffer_ + pos_ + word);
        consume(word);
        if (blockRemaining_ <= 0) dataMode_ = false;
        return;
    }
    if (isValueChar((unsigned char)c)) {
        size_t n = 1;
        while (peek(n) >= 0 && isValueChar((unsigned char)buffer_[pos_ + n])) ++n;
        storeValue(buffer_ + pos_, buffer_ + pos_ + n);
        consume(n);
        if (blockRemaining_ <= 0) dataMode_ = false;
        return;
    }
    if (c == '#' && !noNewlineToEnd_) {
        // A comment needs the end of its line; without one the '#' is an
        // illegal character like any other.
        size_t k = 1;
        int d;
        while ((d = peek(k)) >= 0 && d != '\n') ++k;
        if (d == '\n') {
            consume(k);
            return;
        }
        noNewlineToEnd_ = true;  // so later '#'s do not search again
    }
    PelxaMesh::error("Illegal characters in data section");
    consume(1);
}

}  // namespace pelxamesh
