// PNG images of the slice command, apart from render/, which the viewer
// compiles too (without libpng).
#ifndef PELXAMESH_TOOLS_PNG_IMAGE_H
#define PELXAMESH_TOOLS_PNG_IMAGE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace slice {

// Writes RGB rows of width x height pixels as a PNG image to fp. False, with
// the reason, when libpng refuses them or the stream fails.
bool writePng(FILE* fp, int64_t width, int64_t height, const std::vector<uint8_t>& rgb, std::string& why);

}  // namespace slice

#endif
