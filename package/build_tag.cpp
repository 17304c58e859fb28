#include <pelxamesh/package.h>

#include "package/build_tag.h"

#include <string.h>

namespace {

using namespace pelxamesh::buildtag;

struct BuildTagArea {
    char start[kMarkerSize];
    char text[kTextRoom];
    char end[kMarkerSize];
    char terminator;
};
static_assert(sizeof(BuildTagArea) == kAreaSize + 1, "the area is 4280 characters and a zero");

// Zero between the markers until the build stamps the record in; read-only.
__attribute__((used)) const BuildTagArea buildTag = {{PELXAMESH_TAG_MARKER}, {}, {PELXAMESH_TAG_MARKER_REVERSED}, 0};

// The start marker once more with a filler after each character: its length
// halved is where the record text begins, found without a search.
__attribute__((used)) const char interleavedMarker[] = "@.(.#.).P.X.M.T.A.G.-.v.1.";
static_assert(sizeof interleavedMarker - 1 == 2 * kMarkerSize, "two characters per marker character");

}  // namespace

const char* taglibGetVersion()
{
    return reinterpret_cast<const char*>(&buildTag) + strlen(interleavedMarker) / 2;
}
