// The parameter tree of a document: bundles of named entries, each a typed
// parameter or a nested bundle.
#ifndef PELXAMESH_PARAMS_H
#define PELXAMESH_PARAMS_H

#include <pelxamesh/darray.h>
#include <pelxamesh/support.h>

#include <stdio.h>

// One entry of the parameter tree: a VoParameter or a VoParamBundle.
class PELXAMESH_API VoParamBase {
public:
    virtual ~VoParamBase();
    // Stores a copy of name (null clears it).
    void setName(const char* name);
    // The name, or null for an unnamed bundle.
    const char* name() const { return name_; }
    // True for a VoParamBundle.
    virtual bool isBundle() const = 0;
    // A deep copy of this entry.
    virtual VoParamBase* clone() const = 0;

protected:
    explicit VoParamBase(const char* name);
    VoParamBase(const VoParamBase& other);
    VoParamBase& operator=(const VoParamBase& other);

private:
    char* name_;
};

// A named list of entries. The bundle owns its entries.
//
// print() writes the bundle as header text that the reader parses back into
// the same tree. Its exact form, for print(fp, 0, "Parameters"):
//
//   Parameters {
//       Count 3,                       int (code 2), one or more items
//       Empty,                         int without items
//       Scale 0.5 1.0 2,               double (code 4): every item carries a '.'
//                                      or an exponent unless another one does
//       float[3] Origin 0 0.5 1e-07,   any other numeric type: type word, the
//                                      count in brackets when it is not 1, items
//       Label "a \"quoted\" word",     string (code 6) with count 1
//       char*[2] Tag "x",              string with another count
//       Materials {                    a named bundle, entries indented 4 blanks
//           ...
//       }
//       {                              an unnamed bundle
//           ...
//       }
//   }
//
// Integers print in decimal, unsigned types as unsigned. Floats, doubles and
// complex parts print the shortest text that reads back to the same bits;
// infinities print as 1e999 and -1e999, which read back as infinities. In a
// string, '"' is written as \" and every other byte as it is: the reader keeps
// a backslash with the byte it escapes, so only a run of an odd number of
// backslashes directly before a '"' or at the end has no exact form (it reads
// back with one backslash more).
//
// A bundle whose name is not a header name word but comes from its own string
// entry Name (or int entry Id, as "Id<n>") is written unnamed, since the
// reader names such a bundle after that entry.
//
// Forms the header syntax cannot carry, and how they are written: NaN items
// print as 0; a parameter of another type than int with no items prints as a
// bare name (it reads back as an int without items); an unnamed bundle
// without entries is left out; an unnamed bundle that holds a string entry
// Name or an int entry Id reads back named after it; a name that is not a
// header name word (letters, digits, '_' and '-', not starting with a digit)
// or that is one of the reserved words does not read back. printable() tells
// whether a tree has any of them.
class PELXAMESH_API VoParamBundle : public VoParamBase {
public:
    // An empty bundle; a null name makes it unnamed.
    explicit VoParamBundle(const char* name = nullptr);
    // A deep copy.
    VoParamBundle(const VoParamBundle& other);
    // Replaces name and entries by deep copies of other's.
    VoParamBundle& operator=(const VoParamBundle& other);
    ~VoParamBundle() override;

    bool isBundle() const override { return true; }
    VoParamBase* clone() const override;

    // Number of entries.
    int size() const { return entries_.size(); }
    // Entry i, or null when i is out of range.
    VoParamBase* entry(int i) const { return i >= 0 && i < entries_.size() ? entries_[i] : nullptr; }
    // The first entry named name (exact comparison), or null.
    VoParamBase* find(const char* name) const;

    // Appends entry and takes ownership of it; null is ignored. The flag is
    // kept for the reader's calling convention and does not change where the
    // entry goes: entries stay in the order they were inserted.
    void insert(VoParamBase* entry, int flag);
    // Moves every entry of other to the end of this bundle; other is left empty.
    void move(VoParamBundle& other);
    // Removes entry i and returns it; the caller owns it. Null when out of range.
    VoParamBase* take(int i);
    // Destroys every entry.
    void clear();

    // Nonzero when a string parameter named name exists; value then points to its text.
    int findString(const char* name, const char*& value) const;
    // Nonzero when an integer parameter (codes 0, 1, 2, 7) named name has at
    // least count items; the first count items are then stored into values.
    int findNum(const char* name, int count, int* values) const;

    // Writes the bundle under the given name, indented by indent levels of
    // four blanks, in the form described above.
    void print(FILE* fp, int indent, const char* name) const;
    // True when print() writes a block that reads back to exactly this tree:
    // none of the forms above that the header syntax cannot carry occurs.
    bool printable() const;

private:
    ZnDArray<VoParamBase*> entries_;
};

// A named parameter: count items of one element type, or one text.
class PELXAMESH_API VoParameter : public VoParamBase {
public:
    // count items of type copied from values; when values is null, count
    // zeroed items. For a string (code 6) values is the NUL-terminated text
    // (null gives an empty text) and count is kept as given. Items of a code
    // outside 0..7 are counted but not stored.
    VoParameter(const char* name, int count, ZnPrimType type, const void* values);
    // count integers (code 2) copied from values.
    VoParameter(const char* name, int count, const int* values);
    VoParameter(const VoParameter& other);
    VoParameter& operator=(const VoParameter& other);
    ~VoParameter() override;

    bool isBundle() const override { return false; }
    VoParamBase* clone() const override;

    // Element type code.
    ZnPrimType primType() const { return primType_; }
    // Number of items.
    int dim() const { return dim_; }
    // The items, dim() elements of primType() (a complex item is two floats);
    // the text for a string parameter.
    const void* data() const { return data_; }
    void* data() { return data_; }
    // The text of a string parameter, or null for other types.
    const char* getString() const { return primType_ == ZnPrimType::STRING ? (const char*)data_ : nullptr; }

private:
    void assign(int count, ZnPrimType type, const void* values);
    ZnPrimType primType_;
    int dim_;
    void* data_;
};

#endif
