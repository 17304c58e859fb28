// PNG output of the slice command, apart from the slicing and colours of
// render/, which the WebAssembly viewer compiles too (without libpng).
#include "png_image.h"

#include "render/slice.h"

#include <png.h>

#include <string.h>

#include <string>
#include <vector>

namespace slice {

bool writePng(FILE* fp, int64_t width, int64_t height, const std::vector<uint8_t>& rgb, std::string& why)
{
    if (width <= 0 || height <= 0 || width * height > kMaxPixels || (int64_t)rgb.size() != width * height * 3) {
        why = "no image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)width;
    image.height = (png_uint_32)height;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_stdio(&image, fp, 0, rgb.data(), (png_int_32)(width * 3), nullptr)) {
        why = image.message[0] ? image.message : "libpng could not write the image";
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace slice
