#include <pelxamesh/codec.h>
#include <pelxamesh/mesh.h>

#include "codecs/byte_rle.h"
#include "codecs/codec_ops.h"
#include "codecs/rlez.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

namespace pelxamesh {
namespace {

template <typename Codec>
VoCodec* createCodec()
{
    return new (std::nothrow) Codec();
}

// The order in which findCodec compares the names.
const CodecOps codecTable[] = {
    // A run of 127 bytes costs two; deflate needs at least 2 bits for a
    // 258-byte match; run-length then deflate multiplies the two.
    {"VoByteRLE", CodecKind::ByteRle, byteRlePack, byteRleUnpack, createCodec<VoByteRLECodec>, 64},
    {"VoZip", CodecKind::Zip, zipPack, zipUnpack, createCodec<VoZipCodec>, 1032},
    {"VoRLEZ", CodecKind::Rlez, rlezPack, rlezUnpack, createCodec<VoRLEZCodec>, 1032 * 64},
};
const int kCodecs = sizeof codecTable / sizeof codecTable[0];

// The objects handed to hosts, made on first request and kept to process end.
std::atomic<VoCodec*> sharedCodecs[kCodecs];

// The registry records exist from load to unload. Each class's record is a
// function-local static, so the records are destroyed in the reverse order
// of their creation; the priority runs this before the package's load hook.
struct RegisterCodecClasses {
    RegisterCodecClasses()
    {
        VoByteRLECodec::getClassTypeId();
        VoCodec::getClassTypeId();
        VoRLEZCodec::getClassTypeId();
        VoZipCodec::getClassTypeId();
    }
};
RegisterCodecClasses registerCodecClasses __attribute__((init_priority(1000)));

}  // namespace

const CodecOps* findCodecOps(const char* name)
{
    if (!name) return nullptr;
    for (const CodecOps& ops : codecTable)
        if (strcmp(ops.name, name) == 0) return &ops;
    return nullptr;
}

long codeWith(const VoCodec& codec, PackFunction pack, const void* src, void*& dst)
{
    dst = nullptr;
    int64_t bytes;
    if (codec.getCount() < 0 ||
        __builtin_mul_overflow((int64_t)codec.getCount(), (int64_t)ZnPrimType::sizeOf(codec.getPrimType()), &bytes))
        return 0;
    void* stream = nullptr;
    PackOptions options = kDefaultPacking;
    options.level = PelxaMesh::zipLevel();
    int64_t length = pack(src, bytes, &stream, options);
    if (length <= 0) {
        free(stream);
        return 0;
    }
    dst = stream;
    return (long)length;
}

void decodeWith(const VoCodec& codec, UnpackFunction unpack, const void* src, long srcLen, void* dst)
{
    int64_t bytes;
    if (codec.getCount() <= 0 ||
        __builtin_mul_overflow((int64_t)codec.getCount(), (int64_t)ZnPrimType::sizeOf(codec.getPrimType()), &bytes))
        return;
    if (!unpack(src, srcLen, dst, bytes)) memset(dst, 0, (size_t)bytes);
}

}  // namespace pelxamesh

VoCodec* PelxaMesh::findCodec(const char* name)
{
    using namespace pelxamesh;
    const CodecOps* ops = findCodecOps(name);
    if (!ops) return nullptr;
    std::atomic<VoCodec*>& slot = sharedCodecs[ops - codecTable];
    VoCodec* codec = slot.load(std::memory_order_acquire);
    if (codec) return codec;
    // A failed creation leaves the slot empty, so the next request tries again;
    // of two threads creating at once, the loser drops its object.
    VoCodec* made = ops->create();
    if (!made) return nullptr;
    if (slot.compare_exchange_strong(codec, made, std::memory_order_acq_rel)) return made;
    delete made;
    return codec;
}

namespace {

std::atomic<int> threadSetting{0};
thread_local int zipLevelSetting = -1;

}  // namespace

void PelxaMesh::setThreads(int n)
{
    threadSetting.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

int PelxaMesh::threads()
{
    return threadSetting.load(std::memory_order_relaxed);
}

bool PelxaMesh::setZipLevel(int level)
{
    if (level < -1 || level > 9) return false;
    zipLevelSetting = level;
    return true;
}

int PelxaMesh::zipLevel()
{
    return zipLevelSetting;
}

VoCodec::VoCodec() : count(0), primType(0) {}

VoCodec::VoCodec(const VoCodec& other) : ZnTypedObject(other), count(other.count), primType(other.primType) {}

VoCodec& VoCodec::operator=(const VoCodec& other)
{
    count = other.count;
    primType = other.primType;
    return *this;
}

VoCodec::~VoCodec() {}

void VoCodec::init(ZnPrimType type, long n)
{
    primType = type;
    count = n;
}

const ZnTypeInfo* VoCodec::getClassTypeId()
{
    static ZnTypeInfo record("VoCodec", nullptr, ZnTypedObject::getClassTypeId(), nullptr);
    return &record;
}

const ZnTypeInfo* VoCodec::getTypeId() const
{
    return getClassTypeId();
}

void VoCodec::initClass()
{
    getClassTypeId();
}
