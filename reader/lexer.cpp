/*
 * Turns a mesh file's header into tokens for a grammar, reading either a NUL-terminated text or a
 * source through an 8 KiB read-ahead buffer into a growable lexer buffer. peek, consume, input and
 * unput work on that buffer, and fill shifts the unconsumed bytes to its front before reading
 * more. lex picks a token function from the next byte: the format line, words, numbers, markers,
 * strings or comments. A marker at the start of a line hands the data block to the mesh instead of
 * making a token. restart must run before each read to reset the state shared by all these
 * functions; header numbers that do not fit 32 bits are reported and set refused_.
 */
#include "reader/lexer.h"

#include "model/parse_state.h"
#include "reader/tokens.h"
#include "support/ascii.h"
#include "support/numparse.h"
#include "model/progress.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelxamesh {

using detail::lineNumber;

// A function-local static: built on the first call, then reused by every read, so its buffer and
// read-ahead outlive each read.
Lexer& theLexer()
{
    static Lexer lexer;
    return lexer;
}

namespace {

// Used for the gaps inside multi-byte tokens; '\r' and '\f' are not counted here, though lex skips
// them between tokens.
inline bool isBlankOrNewline(int c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

inline bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

inline bool isLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Unlike name characters, marker characters exclude '-', so "@a-b" ends its marker at the '-'
// while "a-b" stays one NAME.
inline bool isMarkerChar(int c)
{
    return isLetter(c) || isDigit(c) || c == '_';
}

inline bool isNameChar(int c)
{
    return isMarkerChar(c) || c == '-';
}

// Returns an n-byte copy with a terminating NUL that the caller owns; the text need not be
// NUL-terminated itself.
char* copyOf(const char* text, size_t n)
{
    char* copy = (char*)znmalloc(n + 1);
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// value is handed back in TokenValue::integer; name, when set, is duplicated into
// TokenValue::text.
struct Keyword {
    const char* word;
    int token;
    int value;          // TYPE code
    const char* name;   // NELEM and legacy NAME words: the location name
};

// Words that are whole tokens when the name they would form is exactly them.
const Keyword kKeywords[] = {
    {"nNodes", token::NELEM, 0, "Nodes"},
    {"nVertices", token::NELEM, 0, "Vertices"},
    {"nEdges", token::NELEM, 0, "Edges"},
    {"nTriangles", token::NELEM, 0, "Triangles"},
    {"nTetrahedra", token::NELEM, 0, "Tetrahedra"},
    {"nTetras", token::NELEM, 0, "Tetrahedra"},
    {"nBoundaryTriangles", token::NELEM, 0, "BoundaryTriangles"},
    {"NodeData", token::NAME, 0, "Nodes"},
    {"VertexData", token::NAME, 0, "Vertices"},
    {"EdgeData", token::NAME, 0, "Edges"},
    {"TriangleData", token::NAME, 0, "Triangles"},
    {"TetrahedronData", token::NAME, 0, "Tetrahedra"},
    {"BoundaryTriangleData", token::NAME, 0, "BoundaryTriangles"},
    {"define", token::LOCATION, 0, nullptr},
    {"Field", token::FIELD, 0, nullptr},
    {"Constant", token::CONSTANT, 0, nullptr},
    {"Linear", token::LINEAR, 0, nullptr},
    {"EdgeElem", token::EDGEELEM, 0, nullptr},
    {"LinearTetra", token::LINEARTETRA, 0, nullptr},
    {"Trilinear", token::TRILINEAR, 0, nullptr},
    {"TrilinearHexa", token::TRILINEARHEXA, 0, nullptr},
    {"LinearTriangle", token::LINEARTRIANGLE, 0, nullptr},
    {"byte", token::TYPE, 0, nullptr},
    {"short", token::TYPE, 1, nullptr},
    {"ushort", token::TYPE, 7, nullptr},
    {"int", token::TYPE, 2, nullptr},
    {"float", token::TYPE, 3, nullptr},
    {"double", token::TYPE, 4, nullptr},
    {"complex", token::TYPE, 5, nullptr},
};

// Block keywords: keywords only where an opening brace follows.
const Keyword kBlockKeywords[] = {
    {"Materials", token::MATERIALS, 0, nullptr},
    {"Parameters", token::PARAMETERS, 0, nullptr},
    {"BoundaryConditions", token::BOUNDARY, 0, nullptr},
    {"ParameterInfo", token::PARAMINFO, 0, nullptr},
};

// Lengths must match first, so a word only matches whole: "nNodesX" is not "nNodes".
bool sameWord(const char* text, size_t n, const char* word)
{
    return strlen(word) == n && memcmp(text, word, n) == 0;
}

// Whether the integer text [begin, end) (blanks and newlines, an optional
// '-', digits) lies in [low, high]. Header numbers are stored in 32-bit
// fields, where a larger one would wrap into another, plausible value.
bool integerWithin(const char* begin, const char* end, int64_t low, int64_t high)
{
    const char* p = begin;
    while (p < end && isBlankOrNewline(*p)) ++p;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    int64_t magnitude = 0;
    // The magnitude is checked against the bound for its sign after every digit, so it can never
    // overflow however many digits follow: with INT32_MIN the bound is 2147483648, so
    // "-2147483648" passes and "-2147483649" fails at its last digit.
    const int64_t bound = negative ? -low : high;
    for (; p < end && isDigit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > bound) return false;
    }
    // Text with no digits, such as a lone '-', counts as within range.
    return true;
}

// Reports a header number that does not fit its field.
void reportOutOfRange(const char* begin, const char* end)
{
    while (begin < end && isBlankOrNewline(*begin)) ++begin;
    while (end > begin && isBlankOrNewline(end[-1])) --end;
    // The number is shown without the blanks and newlines around it.
    ZnString message;
    message.printf("number out of range: %.*s", (int)(end - begin), begin);
    PelxaMesh::error(message.getString());
}

}  // namespace

// atEnd_ starts true, so fill reads nothing until restart has set up an input; the buffer is only
// allocated there.
Lexer::Lexer()
    : inputText_(nullptr), inputTextEnd_(nullptr), sourcePos_(0), fileSize_(-1),
      readAheadPos_(0), readAheadFill_(0), buffer_(nullptr), capacity_(0), pos_(0), end_(0), deliveredEnd_(0),
      atEnd_(true), lineStart_(true), dataMode_(false), recording_(false), limit_(0), allocated_(0), noNewlineToEnd_(false), mesh_(nullptr), index_(nullptr), blockData_(nullptr),
      blockRemaining_(0), blockDest_(nullptr), swapUnit_(0), swappedTo_(nullptr), valueStore_(STORE_NONE),
      endByte_(-1), endByteLine_(0), refused_(false)
{
}

// Only the buffer is held raw; the source and side index are shared pointers.
Lexer::~Lexer()
{
    free(buffer_);
}

void Lexer::restart(const char* text, std::shared_ptr<PelxaMeshSource> source, PelxaMesh* mesh, bool recording,
                    const DocumentIndex* index)
{
    index_ = index;
    // The buffer is kept between reads, with any growth from earlier long tokens.
    if (!buffer_) {
        buffer_ = (char*)znmalloc(kInitialBuffer);
        capacity_ = kInitialBuffer;
    }
    inputText_ = text;
    inputTextEnd_ = text ? text + strlen(text) : nullptr;
    // A text takes precedence: the source is dropped whenever text is non-null.
    source_ = text ? nullptr : std::move(source);
    side_.reset();
    sourcePos_ = 0;
    fileSize_ = source_ ? source_->size() : -1;
    inputIdentity_ = source_ ? identityOf(*source_) : FileIdentity{false, 0, 0, 0, 0};
    // Progress expects the text's length, or the source's size, which is -1 when unknown.
    progress::expect(text ? inputTextEnd_ - text : fileSize_);
    readAheadPos_ = readAheadFill_ = 0;
    pos_ = end_ = deliveredEnd_ = 0;
    atEnd_ = false;
    lineStart_ = true;
    dataMode_ = false;
    recording_ = recording;
    // A zero or negative maxReadBytes means no limit on array allocation.
    limit_ = PelxaMesh::maxReadBytes > 0 ? PelxaMesh::maxReadBytes : 0;
    allocated_ = 0;
    noNewlineToEnd_ = false;
    mesh_ = mesh;
    blockData_ = nullptr;
    blockMarker_.clear();
    blockRemaining_ = 0;
    guessedStarts_.clear();
    blockDest_ = nullptr;
    swapUnit_ = 0;
    swappedTo_ = nullptr;
    valueStore_ = STORE_NONE;
    endByte_ = -1;
    endByteLine_ = 0;
    refused_ = false;
}

int64_t Lexer::bytesLeft() const
{
    // For a text: bytes still buffered plus text not yet copied. For a source: its size minus the
    // offset of the next byte handed out, clamped at zero.
    if (inputText_) return (int64_t)(end_ - pos_) + (inputTextEnd_ - inputText_);
    if (fileSize_ < 0) return -1;
    int64_t left = fileSize_ - nextByteOffset();
    return left > 0 ? left : 0;
}

// ---------------------------------------------------------------- input layer

int Lexer::readInput(char* buffer, int maxSize)
{
    // Text input is copied straight from the string; deliveredEnd_ is only tracked for a source,
    // where offsets come from currentFilePosition.
    if (inputText_) {
        int64_t n = inputTextEnd_ - inputText_;
        if (n > maxSize) n = maxSize;
        memcpy(buffer, inputText_, (size_t)n);
        inputText_ += n;
        progress::addOrStop(n);
        return (int)n;
    }
    // While blockRemaining_ is nonzero and no ASCII value store is active, transferBlock runs
    // before any more bytes are delivered.
    if (blockRemaining_ != 0 && valueStore_ == STORE_NONE) transferBlock();
    int64_t n = bufferedRead(buffer, maxSize);
    // deliveredEnd_ is where these bytes end in buffer_; nextByteOffset subtracts (deliveredEnd_ -
    // pos_) from currentFilePosition, e.g. 10000 - (500 - 300) = 9800.
    deliveredEnd_ = (ptrdiff_t)(buffer - buffer_) + (ptrdiff_t)n;
    progress::addOrStop(n);
    return (int)n;
}

// A failing disk must not look like the end of the input: a file cut short
// by a read error would otherwise be taken for the whole file.
int64_t Lexer::readChecked(void* dest, int64_t n)
{
    // With no source there is nothing to read: 0, the end of input.
    if (!source_) return 0;
    ZnString why;
    int64_t got = source_->readAt(sourcePos_, dest, n, &why);
    if (got < 0) {
        ZnString message;
        message.printf("Read error: %s", why.getString());
        throw ZnException(message.getString());
    }
    sourcePos_ += got;
    return got;
}

int64_t Lexer::bufferedRead(char* dest, int64_t n)
{
    // Read-ahead bytes are served first. A remainder of at least kReadAhead goes straight to dest;
    // a smaller one refills the read-ahead with one kReadAhead read and copies what fits. E.g. 100
    // buffered and n = 300: take 100, refill, copy 200, readAheadPos_ becomes 200.
    // currentFilePosition grows only by bytes handed to dest.
    int64_t take = readAheadFill_ - readAheadPos_;
    if (take > n) take = n;
    if (take > 0) {
        memcpy(dest, readAhead_ + readAheadPos_, (size_t)take);
        readAheadPos_ += (int)take;
        PelxaMesh::currentFilePosition += take;
    }
    if (take == n) return n;
    int64_t remaining = n - take;
    if (remaining >= kReadAhead) {
        int64_t got = readChecked(dest + take, remaining);
        PelxaMesh::currentFilePosition += got;
        return take + got;
    }
    int64_t got = readChecked(readAhead_, kReadAhead);
    readAheadFill_ = (int)got;
    int64_t more = remaining < got ? remaining : got;
    memcpy(dest + take, readAhead_, (size_t)more);
    readAheadPos_ = (int)more;
    PelxaMesh::currentFilePosition += more;
    return take + more;
}

bool Lexer::fill(size_t keep)
{
    // Once the end is seen no further read is tried, so one short read is final.
    if (atEnd_) return false;
    // keep bytes are dropped from the front; peek and input pass pos_, so everything consumed is
    // discarded and pos_ becomes 0.
    if (keep > 0) {
        memmove(buffer_, buffer_ + keep, end_ - keep);
        pos_ -= keep;
        end_ -= keep;
        deliveredEnd_ -= (ptrdiff_t)keep;
    }
    // Still full after shifting means the unconsumed token fills the whole buffer, so it doubles,
    // e.g. 16384 to 32768.
    if (end_ == capacity_) {
        // A token longer than the buffer: double it.
        if (capacity_ > SIZE_MAX / 4) throw ZnMemoryException("header token too long");
        buffer_ = (char*)znrealloc(buffer_, capacity_ * 2);
        capacity_ *= 2;
    }
    size_t piece = kReadAhead;
    // While an ASCII block's values are stored from a source, reads grow to kAsciiPiece and the
    // buffer to twice that; texts and header reading use kReadAhead pieces.
    if (valueStore_ != STORE_NONE && valueStore_ != STORE_REFUSE && !inputText_) {
        if (capacity_ < 2 * kAsciiPiece) {
            buffer_ = (char*)znrealloc(buffer_, 2 * kAsciiPiece);
            capacity_ = 2 * kAsciiPiece;
        }
        piece = kAsciiPiece;
    }
    size_t room = capacity_ - end_;
    int n = readInput(buffer_ + end_, (int)(room < piece ? room : piece));
    // Zero or a negative count both end the input and finish the progress report.
    if (n <= 0) {
        atEnd_ = true;
        progress::finishOrStop();
        return false;
    }
    end_ += (size_t)n;
    return true;
}

// Looks i bytes past pos_ without consuming, or returns -1 if the input ends first; any fill may
// move buffer_, so pointers into it taken before a peek are stale afterwards.
int Lexer::peek(size_t i)
{
    while (pos_ + i >= end_)
        if (!fill(pos_)) return -1;
    return (unsigned char)buffer_[pos_ + i];
}

void Lexer::consume(size_t n)
{
    // The early return keeps buffer_[pos_ - 1] from being read when nothing was consumed.
    if (n == 0) return;
    pos_ += n;
    // lineStart_ follows the last consumed byte; '#' and '@' handling depend on it.
    lineStart_ = buffer_[pos_ - 1] == '\n';
}

int Lexer::input()
{
    if (pos_ == end_ && !fill(pos_)) return -1;
    unsigned char c = (unsigned char)buffer_[pos_++];
    lineStart_ = c == '\n';
    return c;
}

void Lexer::unput(int c)
{
    // With no room before pos_, every byte shifts one place right, growing the buffer if full;
    // deliveredEnd_ moves with them so nextByteOffset stays correct.
    if (pos_ == 0) {
        if (end_ == capacity_) {
            buffer_ = (char*)znrealloc(buffer_, capacity_ * 2);
            capacity_ *= 2;
        }
        memmove(buffer_ + 1, buffer_, end_);
        ++end_;
        ++deliveredEnd_;
        pos_ = 1;
    }
    buffer_[--pos_] = (char)c;
}

void Lexer::skipToEnd()
{
    // Drops the buffered bytes, the rest of any text and the read-ahead; atEnd_ keeps fill from
    // reading the source again.
    pos_ = end_;
    atEnd_ = true;
    if (inputText_) inputText_ = inputTextEnd_;
    readAheadPos_ = readAheadFill_;
}

// ------------------------------------------------------------- header tokens

int Lexer::lex(TokenValue& value)
{
    for (;;) {
        if (dataMode_) {
            dataSection();
            continue;
        }
        int c = peek(0);
        if (c < 0) return token::END;
        switch (c) {
        // Newlines are counted only here, one per consumed '\n'; comment leaves its newline for
        // this case.
        case '\n':
            consume(1);
            ++lineNumber;
            continue;
        case ' ':
        case '\t':
        case '\r':
        case '\f': {
            size_t n = 1;
            for (int d = peek(n); d == ' ' || d == '\t' || d == '\r' || d == '\f'; d = peek(n)) ++n;
            consume(n);
            continue;
        }
        // '=' is dropped as a separator, so "a = 1" and "a 1" give the same tokens.
        case '=':
            consume(1);
            continue;
        case '#':
            // A '#' at the start of a line may open the format line; when firstLine makes no
            // token, the line is a comment.
            if (lineStart_) {
                int t = firstLine(value);
                if (t) return t;
            }
            comment();
            continue;
        case '"':
            return stringToken(value);
        case '@': {
            int t = markerToken(value);
            // kNoToken means a data block was scanned; lexing goes on after it.
            if (t == kNoToken) continue;
            return t;
        }
        default:
            break;
        }
        if (isLetter(c) || c == '_') return wordToken(value);
        // A '-' or '.' that starts no number falls through and is returned as a byte of its own.
        if (isDigit(c) || c == '-' || c == '.') {
            int t = numberToken(value);
            if (t) return t;
        }
        consume(1);
        // A NUL or a byte of 0x80 and above becomes a zero or negative token; endByte_ keeps the
        // unsigned byte and its line for endedCleanly.
        if ((signed char)c <= 0) {
            // The grammar takes this byte for the end of the input.
            endByte_ = c;
            endByteLine_ = lineNumber;
        }
        return (signed char)c;
    }
}

bool Lexer::endedCleanly()
{
    // Only bytes other than NUL, space and '\t' through '\r' after the ending byte are an error,
    // reported at the ending byte's line.
    if (endByte_ < 0) return true;
    for (;;) {
        for (; pos_ < end_; ++pos_) {
            unsigned char c = (unsigned char)buffer_[pos_];
            if (c != 0 && c != ' ' && !(c >= '\t' && c <= '\r')) {
                lineNumber = endByteLine_;
                ZnString message;
                message.printf("byte 0x%02X ends the header before the end of the input", endByte_);
                PelxaMesh::error(message.getString());
                return false;
            }
        }
        if (!fill(pos_)) return true;
    }
}

// After '#' and blanks, needs one of two 9-byte magics and a complete line, then takes the first
// format word found in the line, in table order. Returns 0 to let lex treat the line as a comment.
int Lexer::firstLine(TokenValue& value)
{
    size_t i = 1;
    while (isBlankOrNewline(peek(i))) ++i;
    bool korva = false;
    static const char kPelxa[] = "PelxaMesh";
    static const char kKorva[] = "KorvaGrid";
    const size_t magic = sizeof kPelxa - 1;
    // Peeking the magic's last byte makes all of it buffered before memcmp reads it.
    if (peek(i + magic - 1) < 0) return 0;
    if (memcmp(buffer_ + pos_ + i, kPelxa, magic) != 0) {
        if (memcmp(buffer_ + pos_ + i, kKorva, magic) != 0) return 0;
        korva = true;
    }
    size_t rest = i + magic;
    size_t k = rest;
    for (int c = peek(k); c != '\n'; c = peek(++k))
        if (c < 0) return 0;  // a first line needs its newline
    // Taken after the last peek, so the pointer stays valid.
    const char* line = buffer_ + pos_ + rest;
    size_t length = k - rest;
    struct Word {
        const char* text;
        int format;
    };
    // "BINARY-LITTLE-ENDIAN" is tried before "BINARY", which memmem would also find inside it.
    static const Word kPelxaWords[] = {{"ASCII", PelxaMesh::ASCII},
                                       {"BINARY-LITTLE-ENDIAN", PelxaMesh::BINARY_LITTLE_ENDIAN},
                                       {"BINARY", PelxaMesh::BINARY},
                                       {"FORTRAN", PelxaMesh::FORTRAN_BINARY}};
    static const Word kKorvaWords[] = {{"ASCII", PelxaMesh::ASCII},
                                       {"BINARY", PelxaMesh::BINARY},
                                       {"FORTRAN", PelxaMesh::FORTRAN_BINARY}};
    const Word* words = korva ? kKorvaWords : kPelxaWords;
    int nWords = korva ? 3 : 4;
    int format = 0;
    for (int w = 0; w < nWords && !format; ++w)
        if (memmem(line, length, words[w].text, strlen(words[w].text))) format = words[w].format;
    if (!format) return 0;

    const char* text = buffer_ + pos_;
    const char* textEnd = text + k + 1;
    // The version is set only while versionMajor is 0: the major from the text after the line's
    // last space, the minor from after the first dot following it, so "... BINARY 2.1" reads "2.1"
    // and "1".
    if (PelxaMesh::versionMajor == 0) {
        const char* blank = nullptr;
        for (const char* p = text; p < textEnd; ++p)
            if (*p == ' ') blank = p;
        if (blank) {
            PelxaMesh::versionMajor = (unsigned short)textToInt(blank + 1, textEnd);
            const char* dot = (const char*)memchr(blank, '.', (size_t)(textEnd - blank));
            if (dot) PelxaMesh::versionMinor = (unsigned short)textToInt(dot + 1, textEnd);
        }
    }
    ++lineNumber;
    // Consumes through the newline and counts it, since lex will not see it.
    consume(k + 1);
    value.integer = format;
    return token::FILEFORMAT;
}

int Lexer::wordToken(TokenValue& value)
{
    size_t n = 1;
    while (isNameChar(peek(n))) ++n;
    // Valid only until the next peek; each branch below takes it anew.
    const char* text = buffer_ + pos_;

    // Peeking further may move the buffer: text is taken anew after it.
    if (sameWord(text, n, "char")) {
        size_t k = n;
        while (isBlankOrNewline(peek(k))) ++k;
        if (peek(k) == '*') {
            consume(k + 1);
            value.integer = ZnPrimType::STRING;
            return token::TYPE;
        }
        text = buffer_ + pos_;
    } else if (sameWord(text, n, "unsigned")) {
        size_t k = n;
        while (isBlankOrNewline(peek(k))) ++k;
        if (k > n) {
            // "unsigned" and a type word form one token even when a name
            // goes on right after the word.
            if (peek(k + 3) >= 0 && memcmp(buffer_ + pos_ + k, "char", 4) == 0) {
                consume(k + 4);
                value.integer = ZnPrimType::UINT8;
                return token::TYPE;
            }
            if (peek(k + 4) >= 0 && memcmp(buffer_ + pos_ + k, "short", 5) == 0) {
                consume(k + 5);
                value.integer = ZnPrimType::UINT16;
                return token::TYPE;
            }
        }
        text = buffer_ + pos_;
    }
    // A block word is a keyword only when '{' follows; otherwise it falls through and, being in no
    // other table, ends as a NAME.
    for (const Keyword& kw : kBlockKeywords) {
        if (!sameWord(text, n, kw.word)) continue;
        size_t k = n;
        while (isBlankOrNewline(peek(k))) ++k;
        if (peek(k) == '{') {
            consume(k);  // the brace is the next token
            return kw.token;
        }
        text = buffer_ + pos_;
        break;
    }
    for (const Keyword& kw : kKeywords) {
        if (!sameWord(text, n, kw.word)) continue;
        consume(n);
        // NELEM and NAME entries hand back their location name; other keywords leave text unset.
        if (kw.name) value.text = duplicate(kw.name);
        value.integer = kw.value;
        return kw.token;
    }
    value.text = copyOf(text, n);
    consume(n);
    return token::NAME;
}

// E.g. "-12.5e3": i goes 1 to 3, '.' at 3, digits to 5, exponent 2, length 7, REAL. "1e" gives
// NUMBER 1 and leaves 'e'.
int Lexer::numberToken(TokenValue& value)
{
    // The longest of: digits (an integer), and the real forms
    // digits.digits*, .digits, each with an optional complete exponent.
    size_t i = peek(0) == '-' ? 1 : 0;
    size_t start = i;
    while (isDigit(peek(i))) ++i;
    size_t intDigits = i - start;
    // An exponent counts only with at least one digit, so "2e+" is the integer 2.
    auto exponent = [this](size_t at) -> size_t {
        int c = peek(at);
        if (c != 'e' && c != 'E') return 0;
        size_t k = at + 1;
        c = peek(k);
        if (c == '+' || c == '-') ++k;
        size_t digits = k;
        while (isDigit(peek(k))) ++k;
        return k > digits ? k - at : 0;
    };
    size_t length = intDigits ? i : 0;
    bool real = false;
    if (peek(i) == '.') {
        size_t j = i + 1;
        while (isDigit(peek(j))) ++j;
        // "." or "-." alone is no number; "5." is a real.
        if (intDigits || j > i + 1) {
            length = j + exponent(j);
            real = true;
        }
    } else if (intDigits) {
        size_t e = exponent(i);
        if (e) {
            length = i + e;
            real = true;
        }
    }
    if (!length) return 0;
    const char* text = buffer_ + pos_;
    if (real) {
        value.real = textToReal(text, text + length);
    } else {
        // The value is set even when out of range: the token is still returned, and refused_ stops
        // the parse.
        value.integer = textToInt(text, text + length);
        if (!integerWithin(text, text + length, INT32_MIN, INT32_MAX)) {
            reportOutOfRange(text, text + length);
            refused_ = true;
        }
    }
    consume(length);
    return real ? token::REAL : token::NUMBER;
}

int Lexer::markerToken(TokenValue& value)
{
    size_t m = 1;
    while (isMarkerChar(peek(m))) ++m;
    // A lone '@' is returned as its byte.
    if (m == 1) {
        consume(1);
        return '@';
    }
    // A complete codec part right after the marker makes a codec marker, even
    // at the start of a line, being the longer match.
    if (peek(m) == '(') {
        // E.g. "@3(zip,1024)": m = 2, comma = 6, the size is read from "1024", and 12 bytes are
        // consumed; the marker text keeps its '@'.
        size_t j = m + 1;
        while (isMarkerChar(peek(j))) ++j;
        size_t comma = j;
        if (j > m + 1 && peek(j) == ',') {
            ++j;
            while (isBlankOrNewline(peek(j))) ++j;
            size_t digits = j;
            while (isDigit(peek(j))) ++j;
            if (j > digits) {
                while (isBlankOrNewline(peek(j))) ++j;
                if (peek(j) == ')') {
                    const char* text = buffer_ + pos_;
                    char* marker = copyOf(text, m);
                    // If the second copy throws, the first is freed before rethrowing.
                    try {
                        value.text = copyOf(text + m + 1, comma - m - 1);
                    } catch (...) {
                        free(marker);
                        throw;
                    }
                    value.marker = marker;
                    value.size = (unsigned)textToInt(text + comma + 1, text + j);
                    if (!integerWithin(text + comma + 1, text + j, 0, UINT32_MAX)) {
                        reportOutOfRange(text + comma + 1, text + j);
                        refused_ = true;
                    }
                    consume(j + 1);
                    return token::CODECMARKER;
                }
            }
        }
    }
    // At the start of a line a plain marker opens a data block: it is copied out first, since
    // scanning moves the buffer, and the mesh reads the block.
    if (lineStart_) {
        std::string marker(buffer_ + pos_, m);
        consume(m);
        mesh_->scanDataBlock(&marker[0]);
        return kNoToken;
    }
    // Anywhere else it is a MARKER token, '@' included.
    value.text = copyOf(buffer_ + pos_, m);
    consume(m);
    return token::MARKER;
}

// Collects bytes in 1022-byte pieces appended to text; an unterminated string reports "End of
// file" and still returns what was read.
int Lexer::stringToken(TokenValue& value)
{
    consume(1);
    ZnString text;
    char piece[1022];
    size_t n = 0;
    bool escaped = false;
    for (;;) {
        int c = input();
        if (c < 0) {
            PelxaMesh::error("End of file");
            break;
        }
        // Flushed while fewer than two bytes are free, since an escaped byte other than a quote
        // writes two.
        if (n + 2 > sizeof piece) {
            text.append(piece, n);
            n = 0;
        }
        if (escaped) {
            // Only a quote loses its backslash; any other escaped byte keeps it.
            if (c != '"') piece[n++] = '\\';
            piece[n++] = (char)c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            break;
        } else {
            piece[n++] = (char)c;
        }
    }
    text.append(piece, n);
    value.text = text.release();
    return token::STRING;
}

void Lexer::comment()
{
    consume(1);
    for (;;) {
        if (pos_ == end_ && !fill(pos_)) {
            // lex then returns this 0xFF as -1, the end of input, and records it; endedCleanly
            // finds nothing after it.
            unput(0xFF);  // the end of input, as the grammar sees it
            return;
        }
        // Searches only the buffered bytes; without a newline they are all consumed and more are
        // read.
        const char* newline = (const char*)memchr(buffer_ + pos_, '\n', end_ - pos_);
        if (newline) {
            // The newline stays: it is counted as a line of its own.
            consume((size_t)(newline - (buffer_ + pos_)));
            return;
        }
        consume(end_ - pos_);
    }
}

}  // namespace pelxamesh
