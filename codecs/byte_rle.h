// The byte run-length scheme ("VoByteRLE"), also the first stage of VoRLEZ.
//
// A stream is a sequence of tokens ended by a header byte with a zero count.
// Header H, k = H & 0x7F: bit 7 clear, one value byte repeated k times; bit 7
// set, k bytes copied as they are. The encoder writes runs and literals of at
// most 127 bytes and ends with 0x00.
#ifndef PELXAMESH_CODECS_BYTE_RLE_H
#define PELXAMESH_CODECS_BYTE_RLE_H

#include <pelxamesh/codec.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace pelxamesh {

// Encodes n bytes at src into a new block for free() stored in dst; returns
// the stream's length (terminator included), or -1 with dst null when memory
// runs out.
int64_t rleEncode(const void* src, int64_t n, void*& dst);

// Decodes the stream of srcLen bytes at src into exactly dstLen bytes at dst.
// False when the stream ends before its terminator, a token runs past either
// buffer, or the output is shorter than dstLen. On success *used (when not
// null) receives the stream's length up to and including the terminator.
bool rleDecode(void* dst, int64_t dstLen, const void* src, int64_t srcLen, int64_t* used = nullptr);

// A run-length token under way: decoding may stop between any two bytes of
// input or output and go on later from here.
struct RunToken {
    uint8_t kind = 0;   // 0 between tokens, 1 a run before its value byte, 2 a run, 3 a literal
    uint8_t value = 0;  // the byte a run repeats
    uint8_t left = 0;   // bytes of the token still to come
};

enum class RleStep { Going, Ended, Bad };

// Decodes tokens from in (inLen bytes) into out (room bytes) from where t
// stands until either is used up (Going) or the terminator comes (Ended);
// used and made receive the bytes taken and written. A token longer than the
// outLeft bytes of values still to come is refused (Bad). Inline, since the
// whole-stream decoder spends its time here: a token whose bytes are all at
// hand is done at once, without passing through the token's states.
inline RleStep rleSteps(RunToken& t, const uint8_t* in, size_t inLen, size_t& used, uint8_t* out, size_t room,
                        size_t& made, int64_t outLeft)
{
    size_t i = 0, o = 0;
    RleStep result = RleStep::Going;
    for (;;) {
        if (t.kind == 0) {
            if (i == inLen) break;
            const unsigned header = in[i++];
            const size_t k = header & 0x7F;
            if (k == 0) {
                result = RleStep::Ended;
                break;
            }
            if ((int64_t)k > outLeft - (int64_t)o) {
                result = RleStep::Bad;
                break;
            }
            if (k <= room - o) {
                if (header & 0x80) {
                    if (k <= inLen - i) {
                        memcpy(out + o, in + i, k);
                        i += k;
                        o += k;
                        continue;
                    }
                } else if (i < inLen) {
                    memset(out + o, in[i++], k);
                    o += k;
                    continue;
                }
            }
            t.left = (uint8_t)k;
            t.kind = header & 0x80 ? 3 : 1;
        } else if (t.kind == 1) {
            if (i == inLen) break;
            t.value = in[i++];
            t.kind = 2;
        } else {
            if (o == room) break;
            size_t take = t.left < room - o ? (size_t)t.left : room - o;
            if (t.kind == 2) {
                memset(out + o, t.value, take);
            } else {
                if (take > inLen - i) take = inLen - i;
                if (take == 0) break;
                memcpy(out + o, in + i, take);
                i += take;
            }
            o += take;
            t.left = (uint8_t)(t.left - take);
            if (t.left == 0) t.kind = 0;
        }
    }
    used = i;
    made = o;
    return result;
}

// Next capacity of the encoder's buffer when it is too small: x 1.5 below
// 4000000 bytes and x 1.25 from there on, each product in single precision,
// truncated, plus 1.
size_t rleGrowCapacity(size_t capacity);

// Longest valid stream for n output bytes: every token yields at least one
// byte at a cost of at most two, plus the terminator.
inline int64_t rleMaxStreamLength(int64_t n) { return 2 * n + 1; }

}  // namespace pelxamesh

// The codec named "VoByteRLE" in files. Internal to the library.
class VoByteRLECodec : public VoCodec {
public:
    const ZnTypeInfo* getTypeId() const override;
    long code(void* src, void*& dst) override;
    // srcLen bounds the stream as well as its terminator.
    void decode(void* src, long srcLen, void* dst) override;

    static const ZnTypeInfo* getClassTypeId();
    static void initClass();
};

#endif
