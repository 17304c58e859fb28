// URLs in a build without libcurl (the WebAssembly build, whose host brings
// its own byte sources): opening one says so instead of failing to link.
#include <pelxamesh/source.h>

#include <mutex>

namespace {

std::mutex optionsLock;
PelxaMeshSource::HttpOptions options;

}  // namespace

void PelxaMeshSource::setHttpOptions(const HttpOptions& given)
{
    std::lock_guard<std::mutex> hold(optionsLock);
    options = given;
}

PelxaMeshSource::HttpOptions PelxaMeshSource::httpOptions()
{
    std::lock_guard<std::mutex> hold(optionsLock);
    return options;
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openUrl(const char* url, ZnString* why)
{
    return openUrl(url, HttpOptions(), why);
}

std::shared_ptr<PelxaMeshSource> PelxaMeshSource::openUrl(const char* url, const HttpOptions&, ZnString* why)
{
    if (why) why->printf("%s: this build of the library reads no URLs (it was built without libcurl)",
                         maskedUrl(url).c_str());
    return nullptr;
}
