// pelxamesh check: reads files whole, decoding every array a piece at a time, and says which are sound.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "output.h"

#include <CLI/CLI.hpp>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

int runCheck(const std::vector<std::string>& files)
{
    int result = kOk;
    for (const std::string& file : files) {
        Input doc;
        // Arrays are located, then gone through a piece at a time: a file
        // with arrays of many gigabytes, packed or not, is checked in a few
        // MiB of memory. Standard input is read whole, and so is a URL, in
        // one streamed request rather than a request for each piece.
        bool sound = openInput(file, wholeOrPieces(file), true, doc);
        const char* name = doc.name.c_str();
        if (sound) {
            for (Data* d : doc.mesh->dataList) {
                if (!d) continue;
                std::string reason;
                if (!forEachPieceOf(d, [](const void*, int64_t, int64_t) { return true; }, reason)) {
                    complain("%s: array %s could not be decoded: %s", name, arrayLabel(d).c_str(), reason.c_str());
                    sound = false;
                }
            }
        }
        if (sound) {
            // What was verified, so that a file holding nothing says so.
            size_t arrays = doc.mesh->dataList.size();
            int64_t values = 0;
            for (Data* d : doc.mesh->dataList) values += d->elementCount();
            if (arrays == 0)
                printf("%s: ok (0 arrays)\n", name);
            else
                printf("%s: ok (%zu array%s, %lld value%s)\n", name, arrays, arrays == 1 ? "" : "s",
                       (long long)values, values == 1 ? "" : "s");
        } else {
            result = kBadFile;
        }
        fflush(stdout);
    }
    return finishOutput(stdout, "standard output") ? result : kBadFile;
}

}  // namespace

Run addCheck(CLI::App& command)
{
    auto files = std::make_shared<std::vector<std::string>>();
    command.description("Reads each file completely, decoding every array a piece at a time; prints 'FILE: ok (N arrays, M values)' "
                        "for each sound one");
    command.add_option("FILE", *files, "The files ('-': standard input)")->required();
    return [files] { return runCheck(*files); };
}

}  // namespace tool
