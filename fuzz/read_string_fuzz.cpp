// Arbitrary text through readFromString: every input ends in a document or in
// null, with no crash, leak or sanitizer report.
#include <pelxamesh/pelxamesh.h>

#include <stdint.h>
#include <string.h>

#include <string>

namespace {

void quiet(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PelxaMesh::setErrorHandler(quiet);
    std::string text((const char*)data, size);  // NUL-terminated; an inner NUL ends the text
    delete PelxaMesh::readFromString(text.c_str());
    return 0;
}
