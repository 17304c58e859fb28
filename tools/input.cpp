#include "input.h"

#include "progress.h"

#include <sys/stat.h>

namespace tool {

bool openInput(const std::string& path, Values values, bool showProgress, Input& in)
{
    const bool standardInput = path == "-";
    const bool url = PelxaMeshSource::isUrl(path.c_str());
    // A URL's user and password never reach a message.
    in.name = url ? PelxaMeshSource::maskedUrl(path.c_str()) : shownName(path);
    const char* name = in.name.c_str();
    if (!standardInput && !url) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            complain("%s: is a directory", name);  // it would read as an empty file
            return false;
        }
    }
    ZnString why;
    std::shared_ptr<PelxaMeshSource> source =
        standardInput ? PelxaMeshSource::openStream(0, "<stdin>") : PelxaMeshSource::open(path.c_str(), &why);
    if (!source) {
        complain("%s: cannot open: %s", name, why.getString());
        return false;
    }
    in.size = source->size();
    // A stream cannot be read again for the values later.
    const bool positions =
        values == Values::Positions || (values == Values::PositionsWherePossible && source->randomAccess());
    // Every byte of a remote file is read, in order: one request streams
    // them, instead of a request for each piece and block.
    if (!positions && source->remote()) source->readingOnFrom(0);
    int reportsBefore = libraryReports();
    PelxaMesh::recordFilePosition = positions ? 1 : 0;
    {
        ProgressBar bar("reading", in.name, showProgress ? in.size : -1);
        in.mesh.reset(PelxaMesh::read(source));
    }
    PelxaMesh::recordFilePosition = 0;
    in.format = PelxaMesh::format;
    in.versionMajor = PelxaMesh::versionMajor;
    in.versionMinor = PelxaMesh::versionMinor;
    if (in.mesh) return true;
    if (libraryReports() == reportsBefore) complain("%s: not a valid PelxaMesh file", name);
    return false;
}

Values wholeOrPieces(const std::string& path)
{
    return PelxaMeshSource::isUrl(path.c_str()) ? Values::All : Values::PositionsWherePossible;
}

std::string localOutput(const std::string& path)
{
    if (PelxaMeshSource::isUrl(path.c_str()))
        return "outputs are written to files or standard output, not to a URL (" +
               PelxaMeshSource::maskedUrl(path.c_str()) + ")";
    return std::string();
}

}  // namespace tool
