#include "mpi/joined_streams.h"

#include <pelxamesh/codec.h>
#include <pelxamesh/mesh.h>

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

namespace pelxamesh {
namespace mpi {

namespace {

// The two bytes that open a zlib stream of deflate data at level, as
// compress2 writes them: 32 KiB window, the level's class, a check.
void zlibHeader(int level, std::string& out)
{
    int levelClass = 2;
    if (level == 0 || level == 1) levelClass = 0;
    else if (level >= 2 && level <= 5) levelClass = 1;
    else if (level >= 7) levelClass = 3;
    const unsigned cmf = 0x78;
    unsigned flg = (unsigned)levelClass << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    out.push_back((char)cmf);
    out.push_back((char)flg);
}

// Raw deflate of n bytes ending in a full flush (the stream goes on in the
// next piece) or, for the last piece, in the final block.
bool deflatePiece(const char* src, int64_t n, int level, bool last, std::string& out, std::string& why)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        why = "zlib could not start a stream";
        return false;
    }
    const size_t start = out.size();
    // A flush marker or final block beyond the bound: a few bytes.
    out.resize(start + (size_t)deflateBound(&z, (uLong)(n > 0 ? n : 0)) + 64);
    z.next_out = reinterpret_cast<Bytef*>(&out[start]);
    z.avail_out = (uInt)(out.size() - start);
    const int64_t kStep = int64_t(1) << 30;
    int64_t given = 0;
    int rc = Z_OK;
    for (;;) {
        if (z.avail_in == 0 && given < n) {
            const int64_t take = n - given < kStep ? n - given : kStep;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src + given));
            z.avail_in = (uInt)take;
            given += take;
        }
        const int flush = given < n ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
        if (z.avail_out == 0) {
            const size_t used = out.size() - start;
            out.resize(out.size() + (out.size() - start) / 2 + 1024);
            z.next_out = reinterpret_cast<Bytef*>(&out[start + used]);
            z.avail_out = (uInt)(out.size() - start - used);
        }
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) break;
        if (flush == Z_FINISH && rc == Z_STREAM_END) break;
        if (flush == Z_FULL_FLUSH && z.avail_in == 0 && z.avail_out > 0) break;
    }
    const size_t made = (size_t)z.total_out;
    deflateEnd(&z);
    if (rc == Z_STREAM_ERROR) {
        why = "zlib failed to deflate";
        return false;
    }
    out.resize(start + made);
    return true;
}

// The byte run-length stream of n bytes; the terminator is left to the last
// piece, since the reader stops at the first one.
bool rlePiece(const char* src, int64_t n, bool last, std::string& out, std::string& why)
{
    VoCodec* codec = PelxaMesh::findCodec("VoByteRLE");
    if (!codec) {
        why = "no VoByteRLE codec";
        return false;
    }
    codec->init(ZnPrimType(0), (long)n);
    void* stream = nullptr;
    const long length = codec->code(const_cast<char*>(src), stream);
    if (length <= 0 || !stream) {
        free(stream);
        why = "out of memory for a run-length stream";
        return false;
    }
    out.assign(static_cast<const char*>(stream), (size_t)(last ? length : length - 1));
    free(stream);
    return true;
}

}  // namespace

void packPiece(MPI_Comm comm, const char* codec, int level, const char* src, int64_t n, const int* order,
               std::string& piece, bool& ok, std::string& why)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    const bool first = order[0] == rank, last = order[size - 1] == rank;
    int position = 0;
    for (int k = 0; k < size; ++k)
        if (order[k] == rank) position = k;
    piece.clear();
    const bool rle = strcmp(codec, "VoByteRLE") == 0, rlez = strcmp(codec, "VoRLEZ") == 0;
    if (rle) {
        if (ok) ok = rlePiece(src, n, last, piece, why);
        if (!ok) piece.clear();
        return;
    }
    // VoZip deflates the values; VoRLEZ their run-length stream, after the
    // stream's whole length.
    std::string stage;
    const char* input = src;
    int64_t inputBytes = n;
    if (rlez && ok) {
        ok = rlePiece(src, n, last, stage, why);
        input = stage.data();
        inputBytes = (int64_t)stage.size();
    }
    if (!ok) inputBytes = 0;
    // Each piece's Adler-32 and length, joined in file order.
    unsigned long long mine[2] = {adler32(1, nullptr, 0), (unsigned long long)inputBytes};
    for (int64_t done = 0; done < inputBytes;) {
        const int64_t take = inputBytes - done < (int64_t(1) << 30) ? inputBytes - done : (int64_t(1) << 30);
        mine[0] = adler32((uLong)mine[0], reinterpret_cast<const Bytef*>(input + done), (uInt)take);
        done += take;
    }
    std::vector<unsigned long long> all((size_t)size * 2);
    MPI_Allgather(mine, 2, MPI_UNSIGNED_LONG_LONG, all.data(), 2, MPI_UNSIGNED_LONG_LONG, comm);
    uLong check = adler32(1, nullptr, 0);
    unsigned long long total = 0;
    for (int k = 0; k < size; ++k) {
        const unsigned long long* p = &all[2 * (size_t)order[k]];
        check = adler32_combine64(check, (uLong)p[0], (z_off64_t)p[1]);
        total += p[1];
    }
    if (!ok) return;
    (void)position;
    if (first) {
        if (rlez) {
            if (total > 0xFFFFFFFFull) {
                ok = false;
                why = "the run-length stream is longer than its 32-bit length field";
                return;
            }
            for (int b = 0; b < 4; ++b) piece.push_back((char)((total >> (8 * b)) & 0xFF));
        }
        zlibHeader(level, piece);
    }
    ok = deflatePiece(input, inputBytes, level, last, piece, why);
    if (!ok) {
        piece.clear();
        return;
    }
    if (last)
        for (int b = 3; b >= 0; --b) piece.push_back((char)((check >> (8 * b)) & 0xFF));
}

}  // namespace mpi
}  // namespace pelxamesh
