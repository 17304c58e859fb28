// The header lexer and its input layer. One instance serves every read; the
// read entry points use it only while they hold the library-wide lock.
#ifndef PELXAMESH_READER_LEXER_H
#define PELXAMESH_READER_LEXER_H

#include <pelxamesh/mesh.h>

#include "lazy/loading.h"

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

namespace pelxamesh {

class DocumentIndex;

// The value of the last token: an integer (NUMBER, FILEFORMAT, TYPE), a real
// (REAL), a text (STRING, NAME, NELEM, MARKER; for CODECMARKER the codec name)
// and, for CODECMARKER, the marker and the packed byte count. Texts are blocks
// for free() that pass to the caller.
struct TokenValue {
    int integer;
    double real;
    char* text;
    char* marker;
    unsigned size;
};

class Lexer {
public:
    // How ASCII values of the current block are stored.
    enum ValueStore { STORE_NONE, STORE_INT8, STORE_INT16, STORE_INT32, STORE_FLOAT, STORE_DOUBLE, STORE_REFUSE };

    static const int kReadAhead = 8192;
    // What the token functions return when they consumed input but made no token.
    static const int kNoToken = -1000;
    static const size_t kInitialBuffer = 16384;
    // Bytes read at once while the values of an ASCII block are parsed: the
    // header is read in small pieces (a remote reader plans around them),
    // but a call for every 8 KiB of numbers costs a good part of the parse.
    static const size_t kAsciiPiece = size_t(256) << 10;

    Lexer();
    ~Lexer();

    // Starts a read of the text (NUL-terminated), or of source when text is
    // null, into mesh. Drops whatever an earlier read left behind. With
    // recording set, binary blocks are located instead of read, and their
    // arrays keep the source to be read from later.
    void restart(const char* text, std::shared_ptr<PelxaMeshSource> source, PelxaMesh* mesh, bool recording,
                 const DocumentIndex* index = nullptr);
    // Forgets the document, index and source of the last read.
    void detach()
    {
        mesh_ = nullptr;
        index_ = nullptr;
        source_.reset();
        side_.reset();
    }

    // The next header token, its value in value; 0 at the end of the input.
    // Data blocks met on the way are read into the document.
    int lex(TokenValue& value);

    // Consumes and returns the next input byte, or -1 at the end of the input.
    int input();
    // Puts a byte back in front of the unread input.
    void unput(int c);

    // Delivers up to maxSize bytes of the input into buffer; 0 at the end.
    int readInput(char* buffer, int maxSize);
    // Reads up to n bytes of the source through the read-ahead buffer.
    int64_t bufferedRead(char* dest, int64_t n);
    // Reads the source's next bytes; raises ZnException on a read error.
    int64_t readChecked(void* dest, int64_t n);

    // File offset of the next byte the lexer will hand out.
    int64_t nextByteOffset() const { return PelxaMesh::currentFilePosition - ((int64_t)deliveredEnd_ - (int64_t)pos_); }
    // Bytes of input left after the next byte when that is known (a regular
    // file or a text), else -1.
    int64_t bytesLeft() const;
    // Bytes this read has allocated for arrays so far.
    int64_t allocatedBytes() const { return allocated_; }

    // Whether a token of this read was refused after being reported (a
    // number that does not fit its field): the parse should stop there.
    bool refused() const { return refused_; }
    // Called when the grammar has accepted the input: false, after reporting
    // it, when the header ended at a NUL byte or a byte of 0x80 and above
    // while more than NUL bytes and white space follows. Reads on only as far
    // as the first such byte.
    bool endedCleanly();

    // Reads the data block opened by marker into its array of mesh.
    void scanBlock(PelxaMesh& mesh, const char* marker);


private:
    bool fill(size_t keep);
    int peek(size_t i);
    void consume(size_t n);
    void skipToEnd();
    void transferBlock();
    int headerToken(TokenValue& value);
    int firstLine(TokenValue& value);
    int wordToken(TokenValue& value);
    int numberToken(TokenValue& value);
    int markerToken(TokenValue& value);
    int stringToken(TokenValue& value);
    void comment();
    void dataSection();
    void dataStep();
    void storeValue(const char* begin, const char* end);
    void storeWord(const char* begin, const char* end);
    void skipMarkerLine();
    void swapArrived();
    void reportBlock(const char* format, int64_t a = 0, int64_t b = 0);
    void prefetchFollowing(PelxaMesh::Data& d, int64_t bytes, bool framed);
    bool reserve(int64_t bytes);

    // Input.
    const char* inputText_;
    const char* inputTextEnd_;
    std::shared_ptr<PelxaMeshSource> source_;
    // The side index of the input, given to the arrays it locates.
    std::shared_ptr<pelxamesh::SideIndexFile> side_;
    int64_t sourcePos_;    // offset of the source's next unread byte
    int64_t fileSize_;     // the source's size, or -1
    FileIdentity inputIdentity_;  // of the input file, given to the arrays it locates
    char readAhead_[kReadAhead];
    int readAheadPos_;
    int readAheadFill_;

    // The lexer's buffer: the token in progress and the bytes delivered after it.
    char* buffer_;
    size_t capacity_;
    size_t pos_;           // next unconsumed byte
    size_t end_;           // end of valid bytes
    ptrdiff_t deliveredEnd_;  // end of the bytes last delivered from the descriptor
    bool atEnd_;
    bool lineStart_;
    bool dataMode_;
    bool recording_;
    int64_t limit_;      // bytes the read may allocate for arrays, 0 for no limit
    int64_t allocated_;  // bytes it has allocated for them
    bool noNewlineToEnd_;  // the input ends without another newline

    // The data block in progress.
    PelxaMesh* mesh_;
    const DocumentIndex* index_;  // lookups of the parse, when there is one
    PelxaMesh::Data* blockData_;
    std::string blockMarker_;
    int64_t blockRemaining_;
    // Where the blocks still to come were guessed to start, for a remote source.
    std::map<const PelxaMesh::Data*, int64_t> guessedStarts_;
    unsigned char* blockDest_;
    int swapUnit_;                // bytes reversed as a group while a big-endian block arrives, or 0
    unsigned char* swappedTo_;    // end of the block's bytes already in host order
    ValueStore valueStore_;

    // The header's end.
    int endByte_;      // the byte that ended the token stream, or -1
    int endByteLine_;  // its line
    bool refused_;
};

// The process-wide lexer.
Lexer& theLexer();

}  // namespace pelxamesh

#endif
