/*
 * Keeps a process-wide registry of type records. Each ZnTypeInfo links itself into a list when
 * constructed and unlinks when destroyed, all under one mutex. Each record points to its parent,
 * so isDerivedFrom walks that chain, while lookup by name or index walks the list.
 */
#include <pelxamesh/support.h>

#include <string.h>

namespace {

// A plain list with a constant-initialised head and lock, so that records may
// be created and destroyed by static constructors and destructors in any order.
pthread_mutex_t registryMutex = PTHREAD_MUTEX_INITIALIZER;
ZnTypeInfo* registryHead = nullptr;  // newest first

struct RegistryLock {
    RegistryLock() { pthread_mutex_lock(&registryMutex); }
    ~RegistryLock() { pthread_mutex_unlock(&registryMutex); }
};

}  // namespace

ZnTypeInfo::ZnTypeInfo(const char* name, Factory factory, const ZnTypeInfo* parent, void*)
    : name_(name), factory_(factory), parent_(parent), next_(nullptr)
{
    RegistryLock lock;
    next_ = registryHead;
    registryHead = this;
}

ZnTypeInfo::~ZnTypeInfo()
{
    RegistryLock lock;
    // Walking through a pointer to each link lets removal of the head need no special case.
    for (ZnTypeInfo** link = &registryHead; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

ZnTypedObject* ZnTypeInfo::createInstance() const
{
    return factory_ ? factory_() : nullptr;
}

// A type counts as derived from itself.
bool ZnTypeInfo::isDerivedFrom(const ZnTypeInfo* other) const
{
    for (const ZnTypeInfo* t = this; t; t = t->parent_)
        if (t == other) return true;
    return false;
}

// When several records share the name, the newest is returned.
const ZnTypeInfo* ZnTypeInfo::find(const char* name)
{
    if (!name) return nullptr;
    RegistryLock lock;
    for (ZnTypeInfo* t = registryHead; t; t = t->next_)
        if (t->name_ && strcmp(t->name_, name) == 0) return t;
    return nullptr;
}

int ZnTypeInfo::numTypes()
{
    RegistryLock lock;
    int n = 0;
    for (ZnTypeInfo* t = registryHead; t; t = t->next_) ++n;
    return n;
}

const ZnTypeInfo* ZnTypeInfo::getType(int i)
{
    RegistryLock lock;
    int n = 0;
    for (ZnTypeInfo* t = registryHead; t; t = t->next_) ++n;
    if (i < 0 || i >= n) return nullptr;
    // The list is newest first; index 0 is the oldest record.
    ZnTypeInfo* t = registryHead;
    // Example: records A, B and C made in that order give the list C, B, A; for i 0 the walk takes
    // two steps and reaches A.
    for (int k = n - 1; k > i; --k) t = t->next_;
    return t;
}

const ZnTypeInfo* ZnTypedObject::getClassTypeId()
{
    // The root record, made on the first call. It has no factory, so createInstance gives null for
    // it.
    static ZnTypeInfo record("ZnTypedObject", nullptr, nullptr, nullptr);
    return &record;
}

const ZnTypeInfo* ZnTypedObject::getTypeId() const
{
    return getClassTypeId();
}

ZnTypedObject::~ZnTypedObject() {}

bool ZnTypedObject::isOfType(const ZnTypeInfo* type) const
{
    const ZnTypeInfo* mine = getTypeId();
    return mine && mine->isDerivedFrom(type);
}
