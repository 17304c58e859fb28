// Layout of the build tag: a read-only area of the library that the build
// stamps with its record after linking. Shared by the library and the
// stamping tool.
#ifndef PELXAMESH_PACKAGE_BUILD_TAG_H
#define PELXAMESH_PACKAGE_BUILD_TAG_H

#include <stddef.h>

namespace pelxamesh {
namespace buildtag {

// The area holds kAreaSize characters and a terminating zero: the start
// marker, the record text padded with zeros, and the start marker reversed.
const size_t kAreaSize = 4280;
const size_t kMarkerSize = 13;
// The record text lies between the markers; it always ends in a zero there.
const size_t kTextOffset = kMarkerSize;
const size_t kTextRoom = kAreaSize - 2 * kMarkerSize;

// The 17 keys of the record, in order.
const char* const kKeys[] = {"vendor",    "product",   "version_major", "version_minor", "version_patch", "version_tag",
                             "comment",   "compiler",  "target_os",     "build_cfg",     "build_user",    "build_ip",
                             "build_time", "filename", "path",          "size",          "sha1"};
const size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

}  // namespace buildtag
}  // namespace pelxamesh

// The start marker's characters, given one by one so that the marker never
// appears as a string anywhere but in the area itself.
#define PELXAMESH_TAG_MARKER '@', '(', '#', ')', 'P', 'X', 'M', 'T', 'A', 'G', '-', 'v', '1'
#define PELXAMESH_TAG_MARKER_REVERSED '1', 'v', '-', 'G', 'A', 'T', 'M', 'X', 'P', ')', '#', '(', '@'

#endif
