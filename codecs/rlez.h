// The run-length-zero codec: the byte run-length stream, packed by zlib
// behind its length as a 32-bit little-endian field.
#ifndef PELXAMESH_CODECS_RLEZ_H
#define PELXAMESH_CODECS_RLEZ_H

#include <pelxamesh/codec.h>

// The codec named "VoRLEZ" in files: run-length coding, then zlib. Internal.
class VoRLEZCodec : public VoCodec {
public:
    const ZnTypeInfo* getTypeId() const override;
    long code(void* src, void*& dst) override;
    void decode(void* src, long srcLen, void* dst) override;

    static const ZnTypeInfo* getClassTypeId();
    static void initClass();
};

#endif
