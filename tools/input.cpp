#include "input.h"

#include "progress.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace tool {

bool openInput(const std::string& path, Values values, bool showProgress, Input& in)
{
    const bool standardInput = path == "-";
    in.name = shownName(path);
    const char* name = in.name.c_str();
    struct stat st;
    const bool found = !standardInput && stat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
        complain("%s: is a directory", name);  // it would read as an empty file
        return false;
    }
    in.size = found && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
    // Standard input cannot be read again for the values later.
    const bool positions =
        values == Values::Positions || (values == Values::PositionsWherePossible && !standardInput);
    int reportsBefore = libraryReports();
    PelxaMesh::recordFilePosition = positions ? 1 : 0;
    {
        ProgressBar bar("reading", in.name, showProgress ? in.size : -1);
        in.mesh.reset(PelxaMesh::read(standardInput ? nullptr : path.c_str()));
    }
    PelxaMesh::recordFilePosition = 0;
    in.format = PelxaMesh::format;
    in.versionMajor = PelxaMesh::versionMajor;
    in.versionMinor = PelxaMesh::versionMinor;
    if (in.mesh) return true;
    if (libraryReports() == reportsBefore) {
        // The library reports nothing when the file cannot be opened.
        FILE* fp = standardInput ? nullptr : fopen(path.c_str(), "rb");
        if (!standardInput && !fp)
            complain("%s: cannot open: %s", name, strerror(errno));
        else
            complain("%s: not a valid PelxaMesh file", name);
        if (fp) fclose(fp);
    }
    return false;
}

}  // namespace tool
