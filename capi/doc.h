// The C interface's document handle. Private to the library and to the
// companion libraries built with it (the MPI writer), which share its layout.
#ifndef PELXAMESH_CAPI_DOC_H
#define PELXAMESH_CAPI_DOC_H

#include <pelxamesh/mesh.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct pxm_doc {
    std::unique_ptr<PelxaMesh> mesh{new PelxaMesh};
    // The version a read file had, written back unless the document is new.
    unsigned short versionMajor = 3, versionMinor = 0;
    // zlib level of every zip-packed array: the writer packs at one level.
    int zipLevel = -1;
    // Shared by the calls that only read (box reads may run side by side),
    // exclusive for the rest.
    mutable std::shared_mutex lock;
    mutable std::mutex messagesLock;
    // The last failure's message of each thread that used the handle. Nodes
    // of an unordered_map keep their address, so a pointer handed out stays
    // valid until that thread's next failure on the handle.
    mutable std::unordered_map<std::thread::id, std::string> messages;

    // The part of a location that this process holds when a lattice is split
    // over processes: nodes lo <= node < hi on each of its dimensions.
    struct LocalBox {
        int64_t lo[4];
        int64_t hi[4];
    };
    // Boxes by location name. An array added on such a location keeps only
    // the values of its box, in boxValues; the array itself holds none, so
    // only a writer that joins the boxes of all processes can write it.
    std::map<std::string, LocalBox> localBoxes;
    struct BoxValues {
        std::unique_ptr<char[]> bytes;
        int64_t size = 0;
    };
    std::unordered_map<const PelxaMesh::Data*, BoxValues> boxValues;
};

#endif
