#include "input.h"

#include "progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace tool {

namespace {

// How many of an input's first bytes tell a foreign file from ours.
const int64_t kFirstBytes = 4096;

// A source read once, in order (standard input), that keeps its first bytes
// as they pass: once the read is over they cannot be asked for again.
class FirstBytesKept : public PelxaMeshSource {
public:
    explicit FirstBytesKept(std::shared_ptr<PelxaMeshSource> inner) : inner_(std::move(inner)) {}
    const char* name() const override { return inner_->name(); }
    int64_t size() override { return inner_->size(); }
    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override
    {
        int64_t got = inner_->readAt(offset, dest, length, why);
        if (got > 0 && offset == (int64_t)first_.size() && offset < kFirstBytes) {
            const char* bytes = static_cast<const char*>(dest);
            first_.insert(first_.end(), bytes, bytes + std::min(got, kFirstBytes - offset));
        }
        return got;
    }
    bool remote() const override { return inner_->remote(); }
    bool randomAccess() const override { return inner_->randomAccess(); }
    bool unchanged(ZnString* why) override { return inner_->unchanged(why); }
    std::string identity() const override { return inner_->identity(); }
    Counters counters() const override { return inner_->counters(); }
    const std::vector<char>& first() const { return first_; }

private:
    std::shared_ptr<PelxaMeshSource> inner_;
    std::vector<char> first_;
};

// Why an input whose read failed is not a PelxaMesh file at all, or empty
// when it may be one (or its first bytes cannot be had).
std::string notOurs(PelxaMeshSource& source, const FirstBytesKept* kept)
{
    if (kept) return PelxaMesh::notPelxaMeshReason(kept->first().data(), kept->first().size());
    std::vector<char> first((size_t)kFirstBytes);
    int64_t got = source.readAt(0, first.data(), kFirstBytes, nullptr);
    if (got < 0) return std::string();
    return PelxaMesh::notPelxaMeshReason(first.data(), (size_t)got);
}

}  // namespace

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
    std::shared_ptr<FirstBytesKept> kept;
    if (source && !source->randomAccess()) source = kept = std::make_shared<FirstBytesKept>(source);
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
    // What the grammar says of a foreign file (a syntax error on its first
    // line) only confuses: it is said once the file is known to be ours.
    holdReports();
    {
        ProgressBar bar("reading", in.name, showProgress ? in.size : -1);
        in.mesh.reset(PelxaMesh::read(source));
    }
    PelxaMesh::recordFilePosition = 0;
    in.format = PelxaMesh::format;
    in.versionMajor = PelxaMesh::versionMajor;
    in.versionMinor = PelxaMesh::versionMinor;
    if (in.mesh) {
        releaseReports(true);
        return true;
    }
    const std::string foreign = notOurs(*source, kept.get());
    releaseReports(foreign.empty());
    if (!foreign.empty())
        complain("%s: %s", name, foreign.c_str());
    else if (libraryReports() == reportsBefore)
        complain("%s: not a valid PelxaMesh file", name);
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
