// Access to the members of the document's classes for the library's own
// subsystems (reader, decoding, writer) and for tests; not part of the API.
#ifndef PELXAMESH_MODEL_ACCESS_H
#define PELXAMESH_MODEL_ACCESS_H

#include <pelxamesh/mesh.h>

struct PelxaMeshAccess {
    using Data = PelxaMesh::Data;

    static void*& dataPtr(Data& d) { return d.dataPtr_; }
    static void*& ownedPtr(Data& d) { return d.ownedPtr_; }
    static int& codedSize(Data& d) { return d.codedSize_; }
    static void*& codedData(Data& d) { return d.codedData_; }
    static int64_t& filePos(Data& d) { return d.filePos_; }
    static char*& fileName(Data& d) { return d.fileName_; }
    static PelxaMesh::Format& fileFormat(Data& d) { return d.fileFormat_; }
    using FileIdentity = Data::FileIdentity;
    static FileIdentity& fileIdentity(Data& d) { return d.fileIdentity_; }
    static const FileIdentity& fileIdentity(const Data& d) { return d.fileIdentity_; }
    static char*& blockCodec(Data& d) { return d.blockCodec_; }
    static int64_t& blockBytes(Data& d) { return d.blockBytes_; }
    // How the recorded block is stored: the codec it was located with, or
    // for a position given by hand, the array's codec and packed size.
    static const char* storedCodec(const Data& d) { return d.blockBytes_ >= 0 ? d.blockCodec_ : d.codec_; }
    static int64_t storedPackedBytes(const Data& d)
    {
        return d.blockBytes_ >= 0 ? d.blockBytes_ : (int64_t)(uint32_t)d.codedSize_;
    }
    static std::shared_ptr<PelxaMeshSource>& source(Data& d) { return d.source_; }
    static const std::shared_ptr<PelxaMeshSource>& source(const Data& d) { return d.source_; }
    static std::shared_ptr<const pelxamesh::PackedIndex>& packedIndex(Data& d) { return d.packedIndex_; }
    static std::shared_ptr<pelxamesh::SideIndexFile>& sideIndex(Data& d) { return d.sideIndex_; }
    static char*& reference(Data& d) { return d.reference_; }
    // Set by the reader when it has already brought a big-endian block into host order.
    static bool& hostOrder(Data& d) { return d.hostOrder_; }
    static Data::WriteFunc& writeFunc(Data& d) { return d.writeFunc_; }
    // Makes block (bytes long) the array's owned values, releasing earlier owned ones.
    static void adoptValues(Data& d, void* block, int64_t bytes) { d.adoptValues(block, bytes); }
    static void swapByteOrder(Data& d) { d.swapByteOrder(); }
    static bool decode(PelxaMesh& mesh, PelxaMesh::Format fileFormat, void (*report)(const char*, void*), void* user)
    {
        return mesh.decode(fileFormat, report, user);
    }
    static bool writeRawData(Data& d, FILE* fp, bool swap) { return d.writeRawData(fp, swap); }
    static Data* createDataOn(PelxaMesh& mesh, char* name, PelxaMesh::Location* location, ZnPrimType type, int dim,
                              char* reference, char* codec, unsigned int codedSize)
    {
        return mesh.createDataOn(name, location, type, dim, reference, codec, codedSize);
    }
};

#endif
