// pelxamesh extract: one array's values, or a box of them, as raw bytes.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "output.h"
#include "progress.h"
#include "render/slice.h"

#include <CLI/CLI.hpp>

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

// --box X0:X1,Y0:Y1,...: one half-open range of node indices per dimension
// of the array's location, an end left out meaning that end of the
// dimension. False, having said what is wrong, when the text is not one.
bool parseBox(const std::string& text, const Data& d, Data::Box& box)
{
    const PelxaMesh::Location* l = d.location();
    const int nDim = l ? l->nDim() : 0;
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t comma = text.find(',', at);
        parts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if ((int)parts.size() != nDim) {
        complain("--box: '%s' has %d range%s, the array's location has %d dimension%s", text.c_str(), (int)parts.size(),
                 parts.size() == 1 ? "" : "s", nDim, nDim == 1 ? "" : "s");
        return false;
    }
    box = d.wholeBox();
    for (int i = 0; i < nDim; ++i) {
        const std::string& part = parts[(size_t)i];
        const size_t colon = part.find(':');
        long long ends[2] = {0, l->dims()[i]};
        bool ok = colon != std::string::npos && part.find(':', colon + 1) == std::string::npos;
        for (int e = 0; e < 2 && ok; ++e) {
            const std::string end = e == 0 ? part.substr(0, colon) : part.substr(colon + 1);
            if (end.empty()) continue;
            char* stop = nullptr;
            errno = 0;
            ends[e] = strtoll(end.c_str(), &stop, 10);
            ok = *stop == '\0' && errno == 0 && isdigit((unsigned char)end[0]);
        }
        if (!ok || ends[1] < ends[0]) {
            complain("--box: '%s' is not a range FIRST:END of node indices with FIRST <= END (either may be left out)",
                     part.c_str());
            return false;
        }
        box.first[i] = ends[0];
        box.count[i] = ends[1] - ends[0];
    }
    return true;
}

int runExtract(const std::string& file, const std::string& key, const std::string& out, bool bigEndian,
               const std::string& boxText)
{
    Input doc;
    // Only the bytes asked for are read, where the input can be read again
    // (a box of a packed array from the checkpoints of its index).
    if (!openInput(file, Values::PositionsWherePossible, true, doc)) return kBadFile;
    const char* name = doc.name.c_str();
    Data* d = findArray(*doc.mesh, doc.name, key);
    if (!d) return kBadFile;
    const bool boxed = !boxText.empty();
    Data::Box box = d->wholeBox();
    if (boxed && !parseBox(boxText, *d, box)) return kUsage;
    ZnString why;
    if (boxed && d->boxBytes(box, Data::AllComponents, &why) < 0) {
        complain("%s: array %s, --box '%s': %s", name, arrayLabel(d).c_str(), boxText.c_str(),
                 slice::reasonOf(*d, why).c_str());
        return kBadFile;
    }

    // The part goes out in pieces of a few MiB: whole nodes, or for a box
    // slabs along its last dimension.
    const int64_t kPiece = int64_t(4) << 20;
    const int64_t nodeBytes = d->elementCount() > 0 ? d->byteCount() / d->location()->nNodes() : 0;
    const int last = boxed ? d->location()->nDim() - 1 : 0;
    int64_t perSlab = 1;
    if (boxed) {
        Data::Box one = box;
        one.count[last] = 1;
        perSlab = d->boxBytes(one, Data::AllComponents);
    }
    const int64_t total = boxed ? (perSlab > 0 ? box.count[last] : 0) : d->elementCount() > 0 ? d->location()->nNodes() : 0;
    const int64_t unitBytes = boxed ? perSlab : nodeBytes;
    const int64_t step = unitBytes > 0 && unitBytes < kPiece ? kPiece / unitBytes : 1;
    // Complex values are pairs of floats, each swapped on its own.
    const int size = d->primType() == ZnPrimType::COMPLEX ? 4 : ZnPrimType::sizeOf(d->primType());

    Output output(out);
    FILE* fp = output.stream();
    if (!fp) return kBadFile;
    std::vector<unsigned char> buffer;
    bool ok = true, written = true;
    // Values still in the file take time to come, a packed block's most of
    // all (its index is built by a pass over it first): the bar shows they do.
    ProgressBar bar("reading", doc.name, d->dataPtr() ? 0 : d->byteCount());
    if (!boxed) {
        // The whole array in one pass, a piece at a time: a packed one is
        // decoded once, never held whole.
        struct Sink {
            FILE* fp;
            int size;
            bool bigEndian, written;
        } sink{fp, size, bigEndian, true};
        ok = d->readInPieces(
            [](void* values, int64_t, int64_t bytes, void* user) {
                Sink& s = *static_cast<Sink*>(user);
                unsigned char* p = static_cast<unsigned char*>(values);
                if (s.bigEndian && s.size > 1)
                    for (int64_t i = 0; i + s.size <= bytes; i += s.size) std::reverse(p + i, p + i + s.size);
                s.written = fwrite(p, 1, (size_t)bytes, s.fp) == (size_t)bytes;
                return s.written;
            },
            &sink, &why);
        written = sink.written;
        if (!written) ok = true;  // the write's failure is the one to report
    }
    for (int64_t at = 0; boxed && at < total && ok && written; at += step) {
        const int64_t n = total - at < step ? total - at : step;
        const int64_t bytes = n * unitBytes;
        buffer.resize((size_t)bytes);
        if (boxed) {
            Data::Box slab = box;
            slab.first[last] = box.first[last] + at * box.step[last];
            slab.count[last] = n;
            ok = d->readBox(slab, Data::AllComponents, buffer.data(), bytes, &why);
        } else {
            ok = d->readNodes(at, n, buffer.data(), bytes, &why);
        }
        if (!ok) break;
        if (bigEndian && size > 1)
            for (int64_t i = 0; i + size <= bytes; i += size) std::reverse(&buffer[(size_t)i], &buffer[(size_t)(i + size)]);
        written = fwrite(buffer.data(), 1, (size_t)bytes, fp) == (size_t)bytes;
    }
    if (!ok) {
        complain("%s: cannot read array %s: %s", name, arrayLabel(d).c_str(), slice::reasonOf(*d, why).c_str());
        return kBadFile;
    }
    if (!written || ferror(fp)) {
        complain("%s: write failed: %s", output.name(), strerror(errno));
        return kBadFile;
    }
    return output.commit() ? kOk : kBadFile;
}

}  // namespace

Run addExtract(CLI::App& command)
{
    struct Args {
        std::string file, array, out, box;
        bool bigEndian = false;
    };
    auto args = std::make_shared<Args>();
    command.description("Writes one array's values as raw bytes, in host byte order unless asked otherwise");
    command.add_option("FILE", args->file, "The file ('-': standard input)")->required();
    command.add_option("ARRAY", args->array, "The array: its name, or its reference such as @2")->required();
    command.add_option("OUT", args->out, "The output file ('-': standard output)")->required()->check(localOutput);
    command.add_flag("--big-endian", args->bigEndian, "Big-endian bytes");
    command.add_option("--box", args->box,
                       "Only a box of a lattice array: X0:X1,Y0:Y1,... (a half-open range of node indices per "
                       "dimension, an end left out meaning that end), its nodes written with x fastest");
    return [args] { return runExtract(args->file, args->array, args->out, args->bigEndian, args->box); };
}

}  // namespace tool
