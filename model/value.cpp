#include <pelxamesh/mesh.h>

#include "model/value_check.h"
#include "support/ascii.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

Value::Value(int v) : kind(INTEGER), next(nullptr)
{
    content.i = v;
}

Value::Value(double v) : kind(REAL), next(nullptr)
{
    content.d = v;
}

Value::Value(char* s) : kind(STRING), next(nullptr)
{
    content.s = s;
}

Value::Value(const Value& other) : kind(INTEGER), next(nullptr)
{
    content.i = 0;
    *this = other;
}

Value& Value::operator=(const Value& other)
{
    if (this == &other) return *this;
    // Copy the whole chain before anything of this one is released, since
    // other may be part of it.
    Value* head = nullptr;
    Value** tail = &head;
    try {
        for (const Value* v = other.next; v; v = v->next) {
            Value* copy = new Value(0);
            *tail = copy;
            tail = &copy->next;
            copy->kind = v->kind;
            if (v->kind == STRING) {
                copy->content.s = nullptr;
                copy->content.s = pelxamesh::duplicate(v->content.s);
            } else {
                copy->content = v->content;
            }
        }
    } catch (...) {
        delete head;
        throw;
    }
    char* text = other.kind == STRING ? pelxamesh::duplicate(other.content.s) : nullptr;
    delete next;
    if (kind == STRING) free(content.s);
    kind = other.kind;
    if (kind == STRING) {
        content.s = text;
    } else {
        content = other.content;
    }
    next = head;
    return *this;
}

Value::~Value()
{
    // Unlink one successor at a time, so that a long list does not recurse.
    while (Value* v = next) {
        next = v->next;
        v->next = nullptr;
        delete v;
    }
    if (kind == STRING) free(content.s);
}

VoParameter* Value::createParam(char* name, ZnPrimType type, int n)
{
    return createParam(this, name, type, n);
}

VoParameter* Value::createParam(char* name)
{
    return createParam(this, name);
}

namespace {

// Stores one number item as an element of type; false on a mismatch.
bool storeItem(void* items, int i, int type, const Value& v)
{
    bool stored = type == ZnPrimType::UINT8 || type == ZnPrimType::INT16 || type == ZnPrimType::UINT16 ||
                  type == ZnPrimType::INT32 || type == ZnPrimType::FLOAT32 || type == ZnPrimType::FLOAT64;
    if (!stored) return true;  // an unknown type: counted, not stored
    if (v.kind == Value::STRING) return false;
    if (!items) return v.kind == Value::INTEGER || type == ZnPrimType::FLOAT32 || type == ZnPrimType::FLOAT64;
    switch (type) {
    case ZnPrimType::UINT8:
        if (v.kind != Value::INTEGER) return false;
        ((uint8_t*)items)[i] = (uint8_t)v.content.i;
        return true;
    case ZnPrimType::INT16:
    case ZnPrimType::UINT16:
        if (v.kind != Value::INTEGER) return false;
        ((uint16_t*)items)[i] = (uint16_t)v.content.i;
        return true;
    case ZnPrimType::INT32:
        if (v.kind != Value::INTEGER) return false;
        ((int32_t*)items)[i] = v.content.i;
        return true;
    case ZnPrimType::FLOAT32:
        ((float*)items)[i] = v.kind == Value::INTEGER ? (float)v.content.i : (float)v.content.d;
        return true;
    case ZnPrimType::FLOAT64:
        ((double*)items)[i] = v.kind == Value::INTEGER ? (double)v.content.i : v.content.d;
        return true;
    default:
        return true;
    }
}

float asFloat(const Value& v)
{
    return v.kind == Value::INTEGER ? (float)v.content.i : (float)v.content.d;
}

}  // namespace

namespace {

// Walks the list against n items of type, storing them at items (when not
// null) and reporting too many or too few items. False on a mismatch, which
// the caller reports.
bool walkItems(const Value* list, int type, int n, void* items)
{
    float* floats = static_cast<float*>(items);
    int i = 0;
    const Value* v = list;
    while (v) {
        if (i == n) {
            PelxaMesh::error("To many items in parameter value list");
            break;
        }
        if (type == ZnPrimType::COMPLEX) {
            const Value* imaginary = v->next;
            if (!imaginary) {
                // A real part without its imaginary part is stored, but the item does not count.
                if (v->kind == Value::STRING) return false;
                if (floats) floats[2 * i] = asFloat(*v);
                break;
            }
            if (imaginary->kind == Value::STRING || v->kind == Value::STRING) return false;
            if (floats) {
                floats[2 * i] = asFloat(*v);
                floats[2 * i + 1] = asFloat(*imaginary);
            }
            v = imaginary->next;
        } else {
            if (!storeItem(items, i, type, *v)) return false;
            v = v->next;
        }
        ++i;
    }
    if (i < n) PelxaMesh::error("Not enough items in parameter value list");
    return true;
}

void capitalise(char* name)
{
    if (name && name[0]) name[0] = (char)pelxamesh::asciiUpper((unsigned char)name[0]);
}

}  // namespace

VoParameter* Value::createParam(const Value* list, char* name, ZnPrimType type, int n)
{
    capitalise(name);
    if (n < 0) n = 0;  // a negative count makes room for nothing, so every item is one too many

    if (type == ZnPrimType::STRING) {
        if (!list || list->kind != STRING) {
            PelxaMesh::error("Value list doesn't match type specification");
            return nullptr;
        }
        return new VoParameter(name, n, type, list->content.s);
    }

    // Owned until returned: reporting a wrong item may raise on a failed allocation.
    std::unique_ptr<VoParameter> param(new VoParameter(name, n, type, nullptr));
    if (!walkItems(list, type, n, param->data())) {
        param.reset();
        PelxaMesh::error("Value list doesn't match type specification");
        return nullptr;
    }
    return param.release();
}

void pelxamesh::reportParamItems(const Value* list, char* name, ZnPrimType type, int n)
{
    capitalise(name);
    if (n < 0) n = 0;
    if (!walkItems(list, type, n, nullptr)) PelxaMesh::error("Value list doesn't match type specification");
}

VoParameter* Value::createParam(const Value* list, char* name)
{
    int type = ZnPrimType::INT32;
    int count = 0;
    if (list) {
        type = list->kind == INTEGER ? ZnPrimType::INT32 : list->kind == REAL ? ZnPrimType::FLOAT64 : ZnPrimType::STRING;
        count = 1;
        for (const Value* v = list->next; v; v = v->next, ++count) {
            bool mismatch = v->kind == STRING || type == ZnPrimType::STRING;
            if (mismatch) {
                PelxaMesh::error("Parameter values are not of same type");
                return nullptr;
            }
            if (v->kind == REAL) type = ZnPrimType::FLOAT64;
        }
    }
    return createParam(list, name, type, count);
}
