// Where the bytes of a file come from. Every read of the library (a whole
// document, its header alone, an array loaded later, a part of an array)
// takes its bytes through one of these: a file on the local disk, a block of
// memory, a file on a web server, or anything a host can read by offset.
#ifndef PELXAMESH_SOURCE_H
#define PELXAMESH_SOURCE_H

#include <pelxamesh/export.h>
#include <pelxamesh/support.h>

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class PELXAMESH_API PelxaMeshSource {
public:
    // One byte range to read whole: length bytes at offset, into dest.
    struct Range {
        int64_t offset;
        int64_t length;
        void* dest;
    };

    // Requests made and bytes received since the source was opened (what a
    // remote read costs in round trips). Local sources count their read calls.
    struct Counters {
        int64_t requests;
        int64_t bytes;
    };

    virtual ~PelxaMeshSource();

    // The name messages carry: the path, or the URL without its user and password.
    virtual const char* name() const = 0;
    // The byte count, or -1 while it is not known (a pipe, a server that
    // does not say).
    virtual int64_t size() = 0;
    // Reads up to length bytes at offset into dest. Returns the count read,
    // fewer than length only at the end of the source, or -1 with the reason
    // in why (when not null). May be called from several threads at once,
    // unless randomAccess() is false.
    virtual int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) = 0;
    // Reads every range whole (a range the source ends inside is an error),
    // in any order. Sources that pay for round trips fetch the ranges
    // together: neighbours joined into one request, the others at once.
    // The default reads them one after the other with readAt.
    virtual bool readRanges(const Range* ranges, size_t count, ZnString* why);
    // True when every request costs a round trip (a web server): readers then
    // plan their ranges and ask for many at once with readRanges.
    virtual bool remote() const { return false; }
    // False for a source that can only be read once, in order (a pipe):
    // offsets must then follow each other, and nothing can be read again later.
    virtual bool randomAccess() const { return true; }
    // Whether the source still holds the bytes it held when it was opened.
    // False, with the reason in why, for a file replaced, cut or rewritten
    // since: reading on would mix the bytes of two files.
    virtual bool unchanged(ZnString* why);
    // The bytes' identity: a text naming their state, the device, inode, size
    // and modification time of a file, the ETag (else Last-Modified) and
    // size of a URL; empty when the source has none. A source opened again
    // elsewhere (on another machine of a cluster) holds the same bytes when
    // it gives the same identity.
    virtual std::string identity() const { return std::string(); }
    // A hint that the reader is about to read ranges (their dest is not
    // used): a remote source may fetch them all at once and serve the reads
    // that follow from memory.
    virtual void prefetch(const Range* ranges, size_t count) { (void)ranges, (void)count; }
    // A hint that everything from offset on will be read, in order: a remote
    // source may stream it in one request instead of asking range by range.
    virtual void readingOnFrom(int64_t offset) { (void)offset; }
    // What count() added up; a source may give its own.
    virtual Counters counters() const;
    // The source whose name is this one's with suffix appended: a file
    // beside a file, a URL beside a URL (the suffix goes at the end of its
    // path, before any query). Null, with the reason in why, when it cannot
    // be opened (of kind NotFound when there is none) or this source has
    // no name to append to (memory, streams and, unless they say, a host's
    // own sources: kind Usage).
    virtual std::shared_ptr<PelxaMeshSource> openBeside(const char* suffix, ZnString* why);

    // How a URL is fetched: given to openUrl, held by the source it opens.
    struct HttpOptions {
        double connectTimeout = 10;  // seconds to wait for a connection
        double lowSpeedTime = 30;    // seconds without a byte before a request is given up
        // A request whose bytes average under minRate bytes/s over a window of
        // rateTime seconds (a server that drips) is given up; 0 turns it off.
        double minRate = 1024;
        double rateTime = 60;        // seconds of the window minRate is averaged over
        int retries = 4;             // times a request that timed out, was cut or got a 5xx is asked again
        int maxRedirects = 5;        // redirects followed, at most
        int maxConnections = 8;      // requests under way at once, per read
        // The value of an Authorization header sent to the URL's origin only;
        // empty: the environment's PELXAMESH_HTTP_AUTHORIZATION, if set.
        std::string authorization;
        // Header lines ("Name: value") sent with every request, after a
        // redirect too (credentials belong in authorization); a line holding
        // a line break is dropped.
        std::vector<std::string> headers;
    };
    // Deprecated (kept for one release): pass the options to openUrl instead.
    // Sets the options of the URLs opened without options of their own
    // (openUrl(url, why), open(), and what reads a URL by its name).
    static void setHttpOptions(const HttpOptions& options);
    // The options setHttpOptions set (the defaults unless it was called).
    static HttpOptions httpOptions();

    // Asked by a source that waits on the network, at least every tenth of a
    // second, whether to stop waiting; true stops the read, which then fails
    // as cancelled. A host sets it to hear its user's interrupt while a slow
    // server holds a read up. Null (the default) never stops. Library-wide.
    typedef bool (*StopCheck)(void* userData);
    static void setStopCheck(StopCheck check, void* userData);
    // Whether the check set with setStopCheck asks to stop (false without one).
    static bool stopAsked();

    // The file at path, opened for reading (a FIFO or device is refused,
    // without waiting for it): null, with the reason in why, when it cannot be.
    static std::shared_ptr<PelxaMeshSource> openFile(const char* path, ZnString* why = nullptr);
    // The length bytes at data, which must stay as they are while the
    // source lives; name is what messages call them.
    static std::shared_ptr<PelxaMeshSource> openMemory(const void* data, int64_t length, const char* name);
    // A descriptor read in order, once (standard input, a pipe); not closed.
    static std::shared_ptr<PelxaMeshSource> openStream(int descriptor, const char* name);
    // An http:// or https:// URL, read by byte ranges: the first request
    // learns the file's size and identity (ETag, else Last-Modified), and
    // every later one asks for those bytes only, so a file replaced on the
    // server is refused, never mixed. Requests that time out, are cut off or
    // get a 5xx answer are asked again whole, a few times, with a pause
    // growing between. Credentials come from the URL's own user and
    // password, else ~/.netrc, or from the environment variable
    // PELXAMESH_HTTP_AUTHORIZATION (the value of an Authorization header);
    // none is sent after a redirect to another origin (scheme, host or
    // port), and a URL's own user and password are never shown in a
    // message. A server that serves no byte ranges is read in order; a
    // later read elsewhere fetches the file whole into memory when
    // PelxaMesh::maxReadBytes allows that (0: always). Null, with the reason
    // (and its kind) in why, when the server cannot be reached or refuses
    // the file.
    static std::shared_ptr<PelxaMeshSource> openUrl(const char* url, ZnString* why = nullptr);
    // The same, fetched with options: they hold for this source only.
    static std::shared_ptr<PelxaMeshSource> openUrl(const char* url, const HttpOptions& options,
                                                    ZnString* why = nullptr);
    // A URL when nameOrUrl starts with http:// or https://, else a file.
    static std::shared_ptr<PelxaMeshSource> open(const char* nameOrUrl, ZnString* why = nullptr);
    // Whether text names a URL that open() reads over HTTP.
    static bool isUrl(const char* text);
    // text with the user and password of a URL replaced by "***".
    static std::string maskedUrl(const char* text);
    // Says in why (when not null) that the file changed since it was read,
    // and what changed: the one sentence, of kind Changed, every source gives.
    static void failChanged(ZnString* why, const char* what);

protected:
    PelxaMeshSource() = default;
    PelxaMeshSource(const PelxaMeshSource&) = delete;
    PelxaMeshSource& operator=(const PelxaMeshSource&) = delete;
    // Adds requests made and bytes received to the counters; safe on any
    // number of threads, since partial reads share a source.
    void count(int64_t requests, int64_t bytes)
    {
        requests_ += requests;
        bytes_ += bytes;
    }

private:
    std::atomic<int64_t> requests_{0}, bytes_{0};
};

// A byte source over a host's transport (a store's ranged reads, the
// browser's requests, a file object): the library plans what to ask for,
// the way it does for its own HTTP source, and the transport only carries
// the requests out. Ranges read together are joined where the gap costs
// less than a request of its own on the link (its round trip and
// throughput measured on the first answers), a header read asks for growing
// pieces, and the bytes fetched beyond a read serve the reads after it.
// Requests and bytes are counted here.
class PELXAMESH_API PelxaMeshTransportSource : public PelxaMeshSource {
public:
    ~PelxaMeshTransportSource() override;

    int64_t size() override { return size_; }
    bool remote() const override { return remote_; }
    int64_t readAt(int64_t offset, void* dest, int64_t length, ZnString* why) override;
    bool readRanges(const Range* ranges, size_t count, ZnString* why) override;
    void prefetch(const Range* ranges, size_t count) override;

protected:
    // size: the byte count (-1: not known); remote: every request costs a
    // round trip (joins, pieces and the cache apply); connections: requests
    // the transport carries at once.
    PelxaMeshTransportSource(int64_t size, bool remote, int connections);

    // Carries out one request: up to length bytes at offset into dest. The
    // count read, fewer than length only at the end of the source, or -1
    // with the reason in why.
    virtual int64_t fetchAt(int64_t offset, void* dest, int64_t length, ZnString* why) = 0;
    // Carries out count requests, each read whole, at once where the
    // transport can; false with the reason in why. The default carries them
    // out one after the other with fetchAt.
    virtual bool fetchAll(const Range* requests, size_t count, ZnString* why);
    // Bytes the transport holds already (the answer that told the size):
    // the reads of them that follow cost no request.
    void keepFetched(int64_t offset, const void* bytes, int64_t length);

private:
    int64_t fetchTimed(int64_t offset, void* dest, int64_t length, ZnString* why);
    bool fetchAllTimed(const Range* requests, size_t count, ZnString* why);
    struct Plan;
    const int64_t size_;
    const bool remote_;
    const int connections_;
    Plan* plan_;
};

#endif
