// Codecs: the packing of one data array's bytes into a smaller stream for a
// binary data section, and back.
#ifndef PELXAMESH_CODEC_H
#define PELXAMESH_CODEC_H

#include <pelxamesh/support.h>

// Base of the codecs. A user calls init() with the array's element type and
// count, then code() or decode(). The shared objects that PelxaMesh::findCodec
// hands out keep the type and count of the last init() until the following
// call, so two threads must not use one object at once; the library itself
// never uses their state and can pack and unpack on any number of threads.
class PELXAMESH_API VoCodec : public ZnTypedObject {
public:
    // Element type 0, count 0.
    VoCodec();
    // Copies the element type and count.
    VoCodec(const VoCodec& other);
    VoCodec& operator=(const VoCodec& other);
    ~VoCodec() override;

    // The registry record of the object's class.
    const ZnTypeInfo* getTypeId() const override;
    // Packs count x element size bytes at src into a new block for free(),
    // stored in dst; returns the stream's length. 0 with dst null means the
    // array is not packed (nothing to pack, or packing failed): write it raw.
    virtual long code(void* src, void*& dst) = 0;
    // Unpacks the srcLen bytes of a stream at src into the count x element
    // size bytes at dst. A stream that is malformed, truncated or of another
    // size leaves dst zero-filled; no byte outside either buffer is touched.
    virtual void decode(void* src, long srcLen, void* dst) = 0;

    // Sets the element type and the element count of the next code or decode.
    void init(ZnPrimType type, long count);
    // Element type set by the last init().
    ZnPrimType getPrimType() const { return primType; }
    // Element count set by the last init().
    long getCount() const { return count; }

    // The record "VoCodec" (abstract), child of ZnTypedObject's record.
    static const ZnTypeInfo* getClassTypeId();
    // Makes sure the class is registered.
    static void initClass();

protected:
    // Element count of the unpacked array (64 bits on LP64 hosts, so arrays of
    // more than 2^31 elements are handled).
    long count;
    // Element type code of the unpacked array.
    ZnPrimType primType;
};

// The codec named "VoZip" in files: a zlib stream at the calling thread's
// zip level (PelxaMesh::setZipLevel), by default exactly zlib's compress.
class PELXAMESH_API VoZipCodec : public VoCodec {
public:
    VoZipCodec();
    VoZipCodec(const VoZipCodec& other);
    VoZipCodec& operator=(const VoZipCodec& other);
    ~VoZipCodec() override;

    // The record "VoZipCodec".
    const ZnTypeInfo* getTypeId() const override;
    // The zlib stream of the array; 0 and null for an empty array.
    long code(void* src, void*& dst) override;
    // Unpacks a zlib stream that yields exactly count x element size bytes.
    void decode(void* src, long srcLen, void* dst) override;

    // A new VoZipCodec, or null when memory runs out; the registry's factory.
    static ZnTypedObject* createInstance();
    // The record "VoZipCodec", child of VoCodec's record.
    static const ZnTypeInfo* getClassTypeId();
    // Makes sure the class is registered.
    static void initClass();
};

#endif
