// Writes small valid inputs of codecs_fuzz into a corpus folder, one file
// each: the codec's index, the destination size and a packed stream.
#include "codecs/codec_ops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const char* const names[] = {"VoByteRLE", "VoZip", "VoRLEZ"};
    // Inputs cover the empty array, single bytes, a run, a literal followed by a run, distinct
    // bytes, and long constant blocks.
    std::vector<std::vector<unsigned char>> inputs = {
        {}, {0x61}, {0x61, 0x61, 0x61, 0x61}, {0x61, 0x62, 0x62, 0x62}, {0x61, 0x62, 0x63},
        std::vector<unsigned char>(300, 0), std::vector<unsigned char>(1000, 7)};
    std::vector<unsigned char> mixed;
    // Alternates runs of 20 zeros with 17 bytes of i * 13 (truncated), mixing repeats and
    // literals.
    for (int i = 0; i < 600; ++i) mixed.push_back((unsigned char)(i % 37 < 20 ? 0 : i * 13));
    inputs.push_back(mixed);
    int written = 0;
    for (int c = 0; c < 3; ++c) {
        const pelxamesh::CodecOps* ops = pelxamesh::findCodecOps(names[c]);
        for (size_t k = 0; k < inputs.size(); ++k) {
            const auto& in = inputs[k];
            void* packed = nullptr;
            int64_t n = ops->pack(in.data(), (int64_t)in.size(), &packed, pelxamesh::kDefaultPacking);
            // No seed is written when pack gives no stream.
            if (n <= 0) continue;
            std::string path = std::string(argv[1]) + "/seed-" + names[c] + "-" + std::to_string(k);
            FILE* fp = fopen(path.c_str(), "wb");
            if (!fp) {
                perror(path.c_str());
                return 1;
            }
            // Same layout codecs_fuzz reads: byte 0 picks the codec by index in the same name
            // order, bytes 1-2 hold the unpacked size little-endian, e.g. 1000 gives 0xE8, 0x03;
            // every size here fits in 16 bits.
            unsigned char head[3] = {(unsigned char)c, (unsigned char)(in.size() & 0xFF),
                                     (unsigned char)(in.size() >> 8)};
            fwrite(head, 1, 3, fp);
            fwrite(packed, 1, (size_t)n, fp);
            fclose(fp);
            // The packed block comes from pack and is released with free().
            free(packed);
            ++written;
        }
    }
    printf("%d seeds in %s\n", written, argv[1]);
    return 0;
}
