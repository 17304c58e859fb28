// Arbitrary bytes into every decoder with a bounded destination.
//
// Input: byte 0 picks the codec, bytes 1-2 (little-endian) the destination
// size, the rest is the packed stream. The stream and the destination are
// copied into blocks of exactly their size, so any byte touched outside them
// is an AddressSanitizer report. Whatever decodes must also come out of the
// codec's own packing unchanged.
#include <pelxamesh/pelxamesh.h>

#include "codecs/codec_ops.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace {

const char* const kCodecs[] = {"VoByteRLE", "VoZip", "VoRLEZ"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const char* name = kCodecs[data[0] % 3];
    const pelxamesh::CodecOps* ops = pelxamesh::findCodecOps(name);
    const size_t dstLen = (size_t)data[1] | (size_t)data[2] << 8;
    const size_t srcLen = size - 3;

    std::unique_ptr<uint8_t[]> src(new uint8_t[srcLen ? srcLen : 1]);
    memcpy(src.get(), data + 3, srcLen);
    std::unique_ptr<uint8_t[]> dst(new uint8_t[dstLen ? dstLen : 1]);

    if (ops->unpack(src.get(), (int64_t)srcLen, dst.get(), (int64_t)dstLen)) {
        // Decoded values pack and unpack back to themselves.
        void* packed = nullptr;
        int64_t n = ops->pack(dst.get(), (int64_t)dstLen, &packed, pelxamesh::kDefaultPacking);
        if (n > 0) {
            std::unique_ptr<uint8_t[]> again(new uint8_t[dstLen ? dstLen : 1]);
            if (!ops->unpack(packed, n, again.get(), (int64_t)dstLen) || memcmp(again.get(), dst.get(), dstLen) != 0)
                abort();
        }
        free(packed);
    }

    // The hosts' entry point: the shared object's decode, which zero-fills
    // the destination of a bad stream.
    VoCodec* codec = PelxaMesh::findCodec(name);
    codec->init(ZnPrimType::UINT8, (long)dstLen);
    codec->decode(src.get(), (long)srcLen, dst.get());
    return 0;
}
