// The byte source of the viewer's worker: its bytes come from the worker's
// scripts (web/site/worker.js), a File read with FileReaderSync or a URL
// read with synchronous range requests. The library plans what is asked for
// (pieces, joins, the bytes kept); the scripts carry out one request a call.
#ifndef PELXAMESH_WEB_BROWSER_SOURCE_H
#define PELXAMESH_WEB_BROWSER_SOURCE_H

#include <pelxamesh/source.h>

#include <stdint.h>

#include <string>

// A byte source whose bytes the worker's scripts fetch.
class BrowserSource : public PelxaMeshTransportSource {
public:
    // remote: a URL, whose first answer (the bytes the worker fetched to
    // learn the size) the source takes over.
    BrowserSource(int handle, std::string name, int64_t size, bool remote, std::string identity);

    const char* name() const override { return name_.c_str(); }
    std::string identity() const override { return identity_; }

protected:
    // One request a call: the worker's requests are synchronous.
    int64_t fetchAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;

private:
    int handle_;
    std::string name_;
    std::string identity_;
};

#endif
