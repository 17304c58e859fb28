/*
 * A mesh owns three lists of Location, Data and Field pointers and deletes every entry when it is
 * destroyed. Each Data points at a Location and each Field at Data in the same mesh. Copying
 * rebuilds those links by list position, and removing an entry clears the links to it. All lookups
 * are linear scans, and entries may be null.
 */
#include <pelxamesh/mesh.h>

#include "support/ascii.h"

#include <stdlib.h>
#include <string.h>

using pelxamesh::equalsIgnoreCase;

namespace {

// Whether an element type converts without loss into a class of typeMask.
bool typeAccepted(int type, int typeMask)
{
    // Each row is the mask of classes its type converts into. For example, int32's 0x3c shares no
    // bit with a mask of 0x03, so that mask refuses int32, and string accepts nothing.
    static const int accepted[ZnPrimType::NUM_TYPES] = {
        0x3f,  // uint8
        0x3e,  // int16
        0x3c,  // int32
        0x38,  // float
        0x30,  // double
        0x20,  // complex
        0x00,  // string
        0x3e,  // uint16
    };
    return type >= 0 && type < ZnPrimType::NUM_TYPES && (accepted[type] & typeMask) != 0;
}

template <typename T>
void destroyAll(ZnDArray<T*>& list)
{
    // The list is emptied after the deletes, so a later destroyAll deletes nothing twice.
    for (T* element : list) delete element;
    list.truncate();
}

}  // namespace

PelxaMesh::PelxaMesh() : parameters("Parameters") {}

PelxaMesh::PelxaMesh(const PelxaMesh& other) : parameters(other.parameters)
{
    try {
        for (Location* l : other.locationList) {
            // Null entries are copied as null so that the three lists keep the same positions as
            // the original's.
            Location* copy = l ? new Location(*l) : nullptr;
            appendOwned(locationList, copy);
        }
        for (Data* d : other.dataList) {
            Data* copy = nullptr;
            if (d) {
                copy = new Data(*d);
                // The copied array is pointed at the copy of its location, found by the same
                // position in the list.
                int at = other.locationList.find(d->location_);
                if (at >= 0) copy->location_ = locationList[at];
            }
            appendOwned(dataList, copy);
        }
        for (Field* f : other.fieldList) {
            Field* copy = nullptr;
            if (f) {
                copy = new Field(*f);
                for (Data*& d : copy->data_) {
                    int at = other.dataList.find(d);
                    if (at >= 0) d = dataList[at];
                }
            }
            appendOwned(fieldList, copy);
        }
    } catch (...) {
        // The constructor threw, so no destructor will run; everything built so far is deleted
        // here.
        destroyAll(locationList);
        destroyAll(dataList);
        destroyAll(fieldList);
        throw;
    }
}

PelxaMesh& PelxaMesh::operator=(const PelxaMesh& other)
{
    if (this != &other) {
        // The copy is made before anything is changed, so a throwing copy leaves this mesh as it
        // was.
        PelxaMesh copy(other);
        parameters.clear();
        parameters.setName(copy.parameters.name());
        parameters.move(copy.parameters);
        locationList.swap(copy.locationList);
        dataList.swap(copy.dataList);
        fieldList.swap(copy.fieldList);
    }
    return *this;
}

PelxaMesh::~PelxaMesh()
{
    destroyAll(locationList);
    destroyAll(dataList);
    destroyAll(fieldList);
}

template <typename T>
void PelxaMesh::appendOwned(ZnDArray<T*>& list, T* element)
{
    // If append throws, the element is deleted, so the list is its only owner.
    try {
        list.append(element);
    } catch (...) {
        delete element;
        throw;
    }
}

void PelxaMesh::insert(Location* location)
{
    // The mesh takes ownership, and the destructor deletes the entry.
    locationList.append(location);
}

void PelxaMesh::insert(Data* data)
{
    dataList.append(data);
}

void PelxaMesh::insert(Field* field)
{
    fieldList.append(field);
}

void PelxaMesh::detachLocation(Location* location)
{
    // The arrays are left without a location, so their element count becomes 0.
    for (Data* d : dataList)
        if (d && d->location_ == location) d->location_ = nullptr;
}

void PelxaMesh::remove(Location* location)
{
    // A location that is not in the list is left alone and not deleted.
    int at = locationList.find(location);
    if (at < 0) return;
    locationList.remove(at);
    detachLocation(location);
    delete location;
}

void PelxaMesh::remove(Data* data)
{
    int at = dataList.find(data);
    if (at < 0) return;
    dataList.remove(at);
    // The fields' slots are set to null rather than removed, so their lengths do not change.
    for (Field* f : fieldList)
        if (f)
            for (Data*& d : f->data_)
                if (d == data) d = nullptr;
    delete data;
}

void PelxaMesh::remove(Field* field)
{
    int at = fieldList.find(field);
    if (at < 0) return;
    fieldList.remove(at);
    delete field;
}

PelxaMesh::Location* PelxaMesh::findLocation(const char* name) const
{
    if (!name) return nullptr;
    for (Location* l : locationList)
        if (l && l->name_ && strcmp(l->name_, name) == 0) return l;
    return nullptr;
}

PelxaMesh::Data* PelxaMesh::findData(const char* reference) const
{
    if (!reference) return nullptr;
    // The scan runs from the end, so of two arrays with the same reference, the later one is
    // found.
    for (int i = dataList.size() - 1; i >= 0; --i) {
        Data* d = dataList[i];
        if (d && d->reference_ && strcmp(d->reference_, reference) == 0) return d;
    }
    return nullptr;
}

PelxaMesh::Data* PelxaMesh::findData(const char* location, int typeMask, int dim, const char* name) const
{
    if (!location) return nullptr;
    for (Data* d : dataList) {
        if (!d || !d->location_ || !d->location_->name_) continue;
        // Location names are compared case-sensitively, while array names are compared ignoring
        // case. The first match in list order wins.
        if (strcmp(d->location_->name_, location) != 0 || d->dim_ != dim) continue;
        if (name && (!d->name_ || !equalsIgnoreCase(d->name_, name))) continue;
        if (typeAccepted(d->primType_, typeMask)) return d;
    }
    return nullptr;
}

PelxaMesh::Field* PelxaMesh::findField(int typeMask, int dim, const char* name) const
{
    for (Field* f : fieldList) {
        if (!f || f->dim_ != dim) continue;
        if (name && (!f->name_ || !equalsIgnoreCase(f->name_, name))) continue;
        if (typeAccepted(f->primType_, typeMask)) return f;
    }
    return nullptr;
}

void PelxaMesh::createData(char* name, char* location, ZnPrimType type, int dim, char* reference, char* codec,
                           unsigned int codedSize)
{
    Location* l = findLocation(location);
    if (!l) {
        error("Undefined data location");
        return;
    }
    createDataOn(name, l, type, dim, reference, codec, codedSize);
}

PelxaMesh::Data* PelxaMesh::createDataOn(char* name, Location* l, ZnPrimType type, int dim, char* reference,
                                         char* codec, unsigned int codedSize)
{
    // Complex is stored as pairs of float32 here as well; for example, dim 2 becomes dim 4.
    if (type == ZnPrimType::COMPLEX) {
        if (dim > INT32_MAX / 2 || dim < INT32_MIN / 2) throw ZnMemoryException("array dimension too large");
        type = ZnPrimType::FLOAT32;
        dim *= 2;
    }
    Data* d = new Data;
    d->location_ = l;
    d->primType_ = type;
    d->dim_ = dim;
    d->codedSize_ = (int)codedSize;
    try {
        dataList.append(d);
    } catch (...) {
        delete d;  // the strings are still the caller's
        throw;
    }
    // The strings become the array's own only after the append has succeeded.
    d->name_ = name;
    d->reference_ = reference;
    d->codec_ = codec;
    return d;
}

PelxaMesh::Location* PelxaMesh::setNElements(const char* name, int size1, int size2, int size3)
{
    // size2 of 0 gives one dimension whatever size3 is. For example, (5, 4, 0) gives {5, 4} and
    // (5, 0, 3) gives {5}.
    int nDim = size2 == 0 ? 1 : (size3 != 0 ? 3 : 2);
    int wanted[3] = {size1, nDim > 1 ? size2 : 1, nDim > 2 ? size3 : 1};
    Location* existing = findLocation(name);
    if (existing) {
        if (existing->nDim_ == nDim && memcmp(existing->dims_, wanted, sizeof(int) * (size_t)nDim) == 0)
            return existing;
    }
    // The replacement is appended before the old location is removed, so the old location's arrays
    // are detached rather than moved to the replacement.
    Location* replacement = new Location(name, nDim, wanted);
    appendOwned(locationList, replacement);
    if (existing) remove(existing);
    return replacement;
}

int PelxaMesh::nElements(const char* name) const
{
    Location* l = findLocation(name);
    // Only the low 32 bits are kept; for example, a saturated INT64_MAX comes back as -1.
    return l ? (int)(uint32_t)(uint64_t)l->nNodes() : 0;
}

int PelxaMesh::checkData()
{
    int result = 1;
    for (Data* d : dataList) {
        if (!d) continue;
        // A location of no nodes (a negative count included, which the
        // writer gives no block either) needs no values.
        if (d->location_ && d->location_->nNodes() <= 0) continue;
        // A filePos_ of 0 counts as no position. Arrays without a location are checked as well.
        if (!d->dataPtr_ && !d->codedData_ && d->filePos_ == 0) {
            fprintf(stderr, "Unresolved reference %s\n", d->reference_ ? d->reference_ : "(none)");
            result = 0;
        }
    }
    return result;
}

void PelxaMesh::setField(Field* field, ZnPrimType type, int dim, char* name)
{
    if (!field) return;
    field->primType_ = type;
    field->dim_ = dim;
    // The field takes ownership of name; passing back the name it already holds frees nothing.
    if (field->name_ != name) free(field->name_);
    field->name_ = name;
}
