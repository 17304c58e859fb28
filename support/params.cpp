/*
 * Holds named parameters and nested bundles of them, copies them deeply, looks them up by name,
 * and prints a bundle as header text meant to read back as the same tree. A VoParameter owns one
 * heap block of typed values or a string, released with free(). A VoParamBundle owns its entries
 * through pointers and deletes them, so every copy of an entry goes through clone(). printable()
 * checks whether print()'s text would read back unchanged. Both printable() and print() use the
 * same rule for when a nested bundle's name can be left out because its Name or Id entry supplies
 * it.
 */
#include <pelxamesh/params.h>

#include "support/ascii.h"
#include "support/header_words.h"
#include "support/numtext.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

using pelxamesh::kNumTextMax;

// ---------------------------------------------------------------- VoParamBase

VoParamBase::VoParamBase(const char* name) : name_(pelxamesh::duplicate(name)) {}

// The copy gets its own copy of the name, because the destructor frees name_ and a shared pointer
// would be freed twice.
VoParamBase::VoParamBase(const VoParamBase& other) : name_(pelxamesh::duplicate(other.name_)) {}

VoParamBase& VoParamBase::operator=(const VoParamBase& other)
{
    if (this != &other) setName(other.name_);
    return *this;
}

VoParamBase::~VoParamBase()
{
    free(name_);
}

// The new copy is made before the old one is freed, so name may point at name_ itself.
void VoParamBase::setName(const char* name)
{
    char* copy = pelxamesh::duplicate(name);
    free(name_);
    name_ = copy;
}

// ---------------------------------------------------------------- VoParameter

VoParameter::VoParameter(const char* name, int count, ZnPrimType type, const void* values)
    : VoParamBase(name), primType_(0), dim_(0), data_(nullptr)
{
    assign(count, type, values);
}

VoParameter::VoParameter(const char* name, int count, const int* values)
    : VoParamBase(name), primType_(0), dim_(0), data_(nullptr)
{
    assign(count, ZnPrimType::INT32, values);
}

// data_ starts null so that the free() inside assign has nothing to release.
VoParameter::VoParameter(const VoParameter& other)
    : VoParamBase(other), primType_(0), dim_(0), data_(nullptr)
{
    assign(other.dim_, other.primType_, other.data_);
}

VoParameter& VoParameter::operator=(const VoParameter& other)
{
    if (this != &other) {
        VoParamBase::operator=(other);
        assign(other.dim_, other.primType_, other.data_);
    }
    return *this;
}

VoParameter::~VoParameter()
{
    free(data_);
}

VoParamBase* VoParameter::clone() const
{
    return new VoParameter(*this);
}

// Replaces type, count and data together, and a negative count becomes zero. A string stores a
// copy of its text, or empty text when values is null, whatever count is, while dim_ still takes
// count. Other types store count elements, copied from values or zero-filled when values is null
// or the size is zero. The new block is built before the old one is freed, so values may point
// into data_.
void VoParameter::assign(int count, ZnPrimType type, const void* values)
{
    if (count < 0) count = 0;
    void* storage;
    if (type == ZnPrimType::STRING) {
        storage = pelxamesh::duplicate(values ? (const char*)values : "");
    } else {
        size_t bytes = (size_t)count * (size_t)ZnPrimType::sizeOf(type);
        storage = znmalloc(bytes);
        if (values && bytes) {
            memcpy(storage, values, bytes);
        } else {
            memset(storage, 0, bytes);
        }
    }
    free(data_);
    data_ = storage;
    primType_ = type;
    dim_ = count;
}

// -------------------------------------------------------------- VoParamBundle

VoParamBundle::VoParamBundle(const char* name) : VoParamBase(name) {}

VoParamBundle::VoParamBundle(const VoParamBundle& other) : VoParamBase(other)
{
    // Each entry is cloned. If appending throws, the clone not yet held is deleted and the entries
    // already copied are cleared before the exception goes on, so nothing leaks.
    for (VoParamBase* e : other.entries_) {
        VoParamBase* copy = e->clone();
        try {
            entries_.append(copy);
        } catch (...) {
            delete copy;
            clear();
            throw;
        }
    }
}

VoParamBundle& VoParamBundle::operator=(const VoParamBundle& other)
{
    if (this != &other) {
        VoParamBundle copy(other);  // copy first: other may be inside this bundle
        clear();
        setName(copy.name());
        // Takes copy's already cloned entries without cloning again and leaves copy empty, so its
        // destructor deletes nothing twice.
        move(copy);
    }
    return *this;
}

VoParamBundle::~VoParamBundle()
{
    clear();
}

VoParamBase* VoParamBundle::clone() const
{
    return new VoParamBundle(*this);
}

void VoParamBundle::clear()
{
    // Entries are owned, so each is deleted before the list is emptied.
    for (VoParamBase* e : entries_) delete e;
    entries_.truncate();
}

// Returns the first entry, bundle or parameter, whose name matches; an unnamed entry never
// matches. The entry stays owned by the bundle.
VoParamBase* VoParamBundle::find(const char* name) const
{
    if (!name) return nullptr;
    for (VoParamBase* e : entries_)
        if (e->name() && strcmp(e->name(), name) == 0) return e;
    return nullptr;
}

// Takes ownership of entry and always appends it; the int argument is not used, and a null entry
// is ignored.
void VoParamBundle::insert(VoParamBase* entry, int)
{
    if (!entry) return;
    try {
        entries_.append(entry);
    } catch (...) {
        delete entry;  // ownership passed to us, so nothing leaks
        throw;
    }
}

// Moves every entry of other to the end of this list. other is only emptied, not deleted from,
// since this bundle now owns those entries.
void VoParamBundle::move(VoParamBundle& other)
{
    if (&other == this) return;
    entries_.append(other.entries_.begin(), other.entries_.size());
    other.entries_.truncate();
}

// Removes entry i and hands it to the caller, who must delete it; an index out of range gives
// null.
VoParamBase* VoParamBundle::take(int i)
{
    if (i < 0 || i >= entries_.size()) return nullptr;
    VoParamBase* e = entries_[i];
    entries_.remove(i);
    return e;
}

// Looks only at parameters, not bundles, with this name. It returns 1 for the first whose
// getString() is not null and sets value to that text; value is left as it was when nothing
// matches.
int VoParamBundle::findString(const char* name, const char*& value) const
{
    if (!name) return 0;
    for (VoParamBase* e : entries_) {
        if (e->isBundle() || !e->name() || strcmp(e->name(), name) != 0) continue;
        const char* text = static_cast<VoParameter*>(e)->getString();
        if (text) {
            value = text;
            return 1;
        }
    }
    return 0;
}

// Returns 1 for the first parameter with this name that has at least count items of an integral
// type, writing its first count items to values as int. The type is the same for every item, so a
// non-integral parameter fails at its first item and writes nothing. With count 0, any parameter
// with that name matches.
int VoParamBundle::findNum(const char* name, int count, int* values) const
{
    if (!name) return 0;
    for (VoParamBase* e : entries_) {
        if (e->isBundle() || !e->name() || strcmp(e->name(), name) != 0) continue;
        const VoParameter* p = static_cast<VoParameter*>(e);
        if (p->dim() < count) continue;
        const void* d = p->data();
        bool integral = true;
        for (int i = 0; i < count && integral; ++i) {
            switch ((int)p->primType()) {
            case ZnPrimType::UINT8: values[i] = ((const uint8_t*)d)[i]; break;
            case ZnPrimType::INT16: values[i] = ((const int16_t*)d)[i]; break;
            case ZnPrimType::INT32: values[i] = ((const int32_t*)d)[i]; break;
            case ZnPrimType::UINT16: values[i] = ((const uint16_t*)d)[i]; break;
            default: integral = false;
            }
        }
        if (integral) return 1;
    }
    return 0;
}

// ------------------------------------------------------------------ printing

namespace {

void indentTo(FILE* fp, int indent)
{
    for (int i = 0; i < indent; ++i) fputs("    ", fp);
}

// Text for a real item that the header reader takes as a REAL token (or as an
// integer it converts exactly), reading back to the same bits.
char* formatReal(char* out, double value, bool isFloat, bool forceReal)
{
    // Only NaN differs from itself. It is written as 0, which cannot read back as NaN, so
    // printableItems counts such a parameter unprintable.
    if (value != value) {
        *out = '0';
        return out + 1;
    }
    if (isinf(value)) {
        // 1e999 is beyond the range of a double, so a parser that rounds overflow to infinity
        // reads it back as an infinity of that sign.
        const char* text = value > 0 ? "1e999" : "-1e999";
        size_t n = strlen(text);
        memcpy(out, text, n);
        return out + n;
    }
    char* end = isFloat ? pelxamesh::formatShortestFloat(out, (float)value)
                        : pelxamesh::formatShortestDouble(out, value);
    bool plain = true;  // digits only: the reader takes it for an integer
    for (char* p = out; p < end; ++p)
        if (*p == '.' || *p == 'e' || *p == 'E') plain = false;
    // An integer text is read with 32-bit wrap-around; keep it only inside
    // that range. A negative zero needs the real form to keep its sign.
    bool integerReadsBack =
        value >= -2147483648.0 && value <= 2147483647.0 && !(value == 0 && signbit(value));
    // When the shortest text is digits only, such as 3 for 3.0, a FLOAT32 item stays 3 and a
    // FLOAT64 item, forced real by printItems, becomes 3.0. Negative zero always gains .0.
    if (plain && !forceReal && integerReadsBack) return end;
    if (plain) {
        memcpy(end, ".0", 2);
        end += 2;
    }
    return end;
}

void printItems(FILE* fp, const VoParameter& p)
{
    // Room for the longest formatter output plus the ".0" that formatReal may add.
    char text[kNumTextMax + 4];
    const void* d = p.data();
    // A complex item is two floats, so twice as many numbers are printed.
    int n = p.primType() == ZnPrimType::COMPLEX ? 2 * p.dim() : p.dim();
    for (int i = 0; i < n; ++i) {
        char* end = text;
        switch ((int)p.primType()) {
        case ZnPrimType::UINT8: end = pelxamesh::formatInt(text, ((const uint8_t*)d)[i]); break;
        case ZnPrimType::INT16: end = pelxamesh::formatInt(text, ((const int16_t*)d)[i]); break;
        case ZnPrimType::INT32: end = pelxamesh::formatInt(text, ((const int32_t*)d)[i]); break;
        case ZnPrimType::UINT16: end = pelxamesh::formatInt(text, ((const uint16_t*)d)[i]); break;
        case ZnPrimType::FLOAT32:
        case ZnPrimType::COMPLEX: end = formatReal(text, ((const float*)d)[i], true, false); break;
        case ZnPrimType::FLOAT64: end = formatReal(text, ((const double*)d)[i], false, true); break;
        // For a type not listed, end stays at text and only the separating space is written.
        default: break;
        }
        fputc(' ', fp);
        fwrite(text, 1, (size_t)(end - text), fp);
    }
}

// Writes s between double quotes, putting a backslash before each quote in the text.
void printString(FILE* fp, const char* s)
{
    fputc('"', fp);
    for (const char* p = s; *p;) {
        if (*p == '\\') {
            // The reader keeps a backslash together with the byte it escapes,
            // so a run of backslashes reads back as written unless a quote or
            // the end follows it; there an odd run needs one more.
            const char* run = p;
            while (*p == '\\') ++p;
            size_t n = (size_t)(p - run);
            fwrite(run, 1, n, fp);
            // Example: text ending in one backslash is written with two before the closing quote,
            // so that quote is not taken as escaped. printableItems rejects such text because it
            // reads back with two.
            if ((*p == '"' || *p == '\0') && (n % 2) == 1) fputc('\\', fp);
            continue;
        }
        if (*p == '"') fputc('\\', fp);
        fputc(*p, fp);
        ++p;
    }
    fputc('"', fp);
}

// Writes one parameter line ending in a comma. A string gets a type prefix only when its count is
// not one. A parameter with no items, or whose type has no name, is written as its name alone.
// INT32 and FLOAT64 go untyped. Any other type gets its type name, [count] when the count is not
// one, then the name and the items.
void printParameter(FILE* fp, int indent, const VoParameter& p)
{
    indentTo(fp, indent);
    int type = p.primType();
    int n = p.dim();
    if (type == ZnPrimType::STRING) {
        if (n != 1) fprintf(fp, "%s[%d] ", ZnPrimType::primTypeName[type], n);
        fputs(p.name(), fp);
        fputc(' ', fp);
        printString(fp, p.getString());
    } else if (n < 1 || ZnPrimType::nameOf(type) == nullptr) {
        fputs(p.name(), fp);
    } else if (type == ZnPrimType::INT32 || type == ZnPrimType::FLOAT64) {
        // These two are what an untyped value list is read as.
        fputs(p.name(), fp);
        printItems(fp, p);
    } else {
        fputs(ZnPrimType::primTypeName[type], fp);
        if (n != 1) fprintf(fp, "[%d]", n);
        fputc(' ', fp);
        fputs(p.name(), fp);
        printItems(fp, p);
    }
    fputs(",\n", fp);
}

// The name a bundle gets from its own entries when it is read back unnamed.
bool namedByItsEntries(const VoParamBundle& b)
{
    const char* text = nullptr;
    int id = 0;
    // A Name string takes precedence: when both exist, only Name is compared. Example: an Id entry
    // of 7 with no Name gives Id7, so a bundle named Id7 can be printed without its name.
    if (b.findString("Name", text)) return b.name() && strcmp(text, b.name()) == 0;
    if (b.findNum("Id", 1, &id)) {
        char name[24];
        snprintf(name, sizeof name, "Id%d", id);
        return b.name() && strcmp(name, b.name()) == 0;
    }
    return false;
}

// Tells whether a parameter's value text reads back to the same value. A string passes unless an
// odd backslash run stands before a quote or the end. Other types need a type name, and their real
// items must not be NaN. With no items only INT32 passes, as the bare name reads back as that.
bool printableItems(const VoParameter& p)
{
    int type = p.primType();
    if (type == ZnPrimType::STRING) {
        // An odd run of backslashes before the end reads back with one more.
        const char* s = p.getString();
        size_t n = strlen(s), run = 0;
        // The loop runs one past the end so that a run closing the string is checked like one
        // before a quote.
        for (size_t i = 0; i <= n; ++i) {
            if (i < n && s[i] == '\\') {
                ++run;
                continue;
            }
            if ((i == n || s[i] == '"') && run % 2 == 1) return false;
            run = 0;
        }
        return true;
    }
    if (!ZnPrimType::nameOf(type)) return false;
    if (p.dim() < 1) return type == ZnPrimType::INT32;
    int n = type == ZnPrimType::COMPLEX ? 2 * p.dim() : p.dim();
    for (int i = 0; i < n; ++i) {
        if (type == ZnPrimType::FLOAT32 || type == ZnPrimType::COMPLEX) {
            if (isnan(((const float*)p.data())[i])) return false;
        } else if (type == ZnPrimType::FLOAT64) {
            if (isnan(((const double*)p.data())[i])) return false;
        }
    }
    return true;
}

}  // namespace

// Tells whether print()'s text reads back to this same tree, checking every nested bundle. A named
// bundle needs a header name other than BoundaryConditions, or else a name its Name or Id entry
// would give it. An unnamed bundle must have entries and neither Name nor Id, since those would
// name it on reading back.
bool VoParamBundle::printable() const
{
    for (VoParamBase* e : entries_) {
        if (e->isBundle()) {
            const VoParamBundle* b = static_cast<VoParamBundle*>(e);
            if (b->name()) {
                bool plain = pelxamesh::isHeaderName(b->name()) && strcmp(b->name(), "BoundaryConditions") != 0;
                if (!plain && !namedByItsEntries(*b)) return false;
            } else {
                const char* text = nullptr;
                int id = 0;
                if (b->size() == 0 || b->findString("Name", text) || b->findNum("Id", 1, &id)) return false;
            }
            if (!b->printable()) return false;
        } else {
            const VoParameter* p = static_cast<VoParameter*>(e);
            if (!pelxamesh::isHeaderName(p->name()) || !printableItems(*p)) return false;
            // Read back with its values, a name gets a capital first letter;
            // only a bare name (an int without values) keeps its own.
            bool bare = p->primType() == ZnPrimType::INT32 && p->dim() < 1;
            if (!bare && p->name()[0] >= 'a' && p->name()[0] <= 'z') return false;
        }
    }
    return true;
}

// Writes the bundle in braces, four spaces deeper per level, with name before the brace when one
// is given. A nested bundle whose name is not a header name but follows from its Name or Id entry
// is written unnamed; any other bundle is given its own name, which may be null. Unnamed
// parameters are skipped.
void VoParamBundle::print(FILE* fp, int indent, const char* name) const
{
    if (!fp) return;
    indentTo(fp, indent);
    if (name) fprintf(fp, "%s ", name);
    fputs("{\n", fp);
    for (VoParamBase* e : entries_) {
        if (e->isBundle()) {
            const VoParamBundle* b = static_cast<VoParamBundle*>(e);
            if (!b->name() && b->size() == 0) continue;  // has no header form
            bool plain = b->name() && pelxamesh::isHeaderName(b->name());
            b->print(fp, indent + 1, plain || !namedByItsEntries(*b) ? b->name() : nullptr);
        } else if (e->name()) {
            printParameter(fp, indent + 1, *static_cast<VoParameter*>(e));
        }
    }
    indentTo(fp, indent);
    fputs("}\n", fp);
}
