// pelxamesh index: writes FILE.pxi, the checkpoint indexes of every packed
// array of FILE, which later reads of FILE (by path or URL) find and use.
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

// Opens the file again by its path with positions only, and counts the arrays that have a codec
// and a recorded position. packed is reset only after the open succeeds, so a failed open leaves
// the caller's value.
bool writeSideIndexOf(const std::string& file, int& packed)
{
    Input doc;
    if (!openInput(file, Values::Positions, true, doc)) return false;
    packed = 0;
    for (Data* d : doc.mesh->dataList)
        if (d && d->getCodec() && d->getFilePos() > 0) ++packed;
    ZnString why;
    if (!doc.mesh->writeSideIndex(&why)) {
        complain("%s: cannot write its side index: %s", doc.name.c_str(), why.getString());
        return false;
    }
    return true;
}

namespace {

// Goes on past a file that fails and returns kBadFile if any did. A failure to finish standard
// output also gives kBadFile, even when every file was indexed.
int runIndex(const std::vector<std::string>& files)
{
    int result = kOk;
    for (const std::string& file : files) {
        int packed = 0;
        if (!writeSideIndexOf(file, packed)) {
            result = kBadFile;
            continue;
        }
        // Flushed after each file, so each success line is out before the next file's messages.
        printf("%s%s: %d packed array%s indexed\n", shownName(file), ".pxi", packed, packed == 1 ? "" : "s");
        fflush(stdout);
    }
    return finishOutput(stdout, "standard output") ? result : kBadFile;
}

}  // namespace

Run addIndex(CLI::App& command)
{
    auto files = std::make_shared<std::vector<std::string>>();
    command.description("Writes FILE.pxi beside each file: the checkpoint indexes of its packed arrays, which later "
                        "reads of FILE (by path or URL) use to read parts of them and to unpack them on every core");
    command.add_option("FILE", *files, "The files (on this machine)")->required()->check(localOutput);
    return [files] { return runIndex(*files); };
}

}  // namespace tool
