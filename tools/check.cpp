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
            // Several arrays are decoded at once, each on its own thread; what
            // they found is said afterwards, in the order of the file.
            const auto& arrays = doc.mesh->dataList;
            const size_t count = (size_t)arrays.size();
            std::vector<std::string> reasons(count);
            std::vector<char> failed(count, 0);
            forEachAtOnce(count, [&](size_t i) {
                Data* d = arrays[(int)i];
                if (d && !forEachPieceOf(d, [](const void*, int64_t, int64_t) { return true; }, reasons[i]))
                    failed[i] = 1;
            });
            for (size_t i = 0; i < count; ++i) {
                if (!failed[i]) continue;
                complain("%s: array %s could not be decoded: %s", name, arrayLabel(arrays[(int)i]).c_str(), reasons[i].c_str());
                sound = false;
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
