// The support layer: element types, allocation, strings, the log, the mutex,
// raw descriptor and stream I/O, exceptions and the run-time type registry.
#ifndef PELXAMESH_SUPPORT_H
#define PELXAMESH_SUPPORT_H

#include <pelxamesh/errors.h>
#include <pelxamesh/export.h>

#include <pthread.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <exception>

// Element type of arrays and parameters: one integer code.
//   0 unsigned 8-bit, 1 signed 16-bit, 2 signed 32-bit, 3 32-bit float,
//   4 64-bit float, 5 complex (two 32-bit floats), 6 string, 7 unsigned 16-bit.
class PELXAMESH_API ZnPrimType {
public:
    enum {
        UINT8 = 0,
        INT16 = 1,
        INT32 = 2,
        FLOAT32 = 3,
        FLOAT64 = 4,
        COMPLEX = 5,
        STRING = 6,
        UINT16 = 7,
        NUM_TYPES = 8
    };

    // Implicit from and to int, so a code can be passed wherever an int is.
    ZnPrimType(int code = 0) : code_(code) {}
    operator int() const { return code_; }

    // Byte size of one element, by code: 1, 2, 4, 4, 8, 8, 1, 2.
    static const int primTypeSize[NUM_TYPES];
    // Header word of each code: byte, short, int, float, double, complex, char*, ushort.
    static const char* const primTypeName[NUM_TYPES];

    // Element size of any code; 0 for a code outside 0..7.
    static int sizeOf(int code) { return code >= 0 && code < NUM_TYPES ? primTypeSize[code] : 0; }
    // Header word of any code; null for a code outside 0..7.
    static const char* nameOf(int code) { return code >= 0 && code < NUM_TYPES ? primTypeName[code] : nullptr; }

private:
    int code_;
};

// Allocates a block releasable by free(); raises ZnMemoryException when memory
// runs out. Blocks of 2 MiB and more are 2 MiB-aligned and advised for huge
// pages, which lets large reads fill them at memory speed. A size of 0 gives a
// valid, distinct block.
PELXAMESH_API void* znmalloc(size_t size);
// Resizes a block from znmalloc (or null); raises ZnMemoryException on failure,
// leaving the old block untouched.
PELXAMESH_API void* znrealloc(void* block, size_t size);
// Releases a block from znmalloc or znrealloc (same as free()).
PELXAMESH_API void znfree(void* block);

// Base of the library's exceptions.
class PELXAMESH_API ZnException : public std::exception {
public:
    ZnException() noexcept;
    explicit ZnException(const char* message) noexcept;
    const char* what() const noexcept override;

protected:
    char message_[160];
};

// Raised when memory runs out or a requested size cannot be allocated.
class PELXAMESH_API ZnMemoryException : public ZnException {
public:
    ZnMemoryException() noexcept;
    explicit ZnMemoryException(const char* message) noexcept : ZnException(message) {}
};

// A growable, NUL-terminated text. As the carrier of a failure (the why of
// the library's calls) it also holds the failure's kind, copied with it.
class PELXAMESH_API ZnString {
public:
    ZnString();
    ZnString(const char* text);
    ZnString(const ZnString& other);
    ZnString& operator=(const ZnString& other);
    ~ZnString();

    // Appends a text (null appends nothing).
    ZnString& operator+=(const char* text);
    // Appends n bytes.
    ZnString& append(const char* bytes, size_t n);
    // Replaces the contents by the formatted text and returns it; the kind stays.
    const char* printf(const char* format, ...) PELXAMESH_PRINTF(2, 3);
    // Sets the kind and replaces the contents by the formatted text.
    void fail(PelxaMeshErrorKind kind, const char* format, ...) PELXAMESH_PRINTF(3, 4);
    // The kind of the failure the text reports; None when nobody set one.
    PelxaMeshErrorKind kind() const { return kind_; }
    // Sets the kind, leaving the text.
    void setKind(PelxaMeshErrorKind kind) { kind_ = kind; }
    // Marks the text's first length bytes, followed by ": ", as what failed
    // ("array Velocity (@4) of f.pxm"), so that a caller that names it in its
    // own words can take the reason alone. A new text clears the mark.
    void setSubject(size_t length) { subject_ = length + 2 <= length_ ? length : 0; }
    // The text after what failed (all of it when nothing is marked).
    const char* reason() const { return getString() + (subject_ ? subject_ + 2 : 0); }
    // The text; never null.
    const char* getString() const { return text_ ? text_ : ""; }
    // Its length in bytes.
    size_t length() const { return length_; }
    // Hands the text over as a block for free() (never null) and empties the string.
    char* release();

private:
    void reserve(size_t capacity);
    void vformat(const char* format, va_list args);
    char* text_;
    size_t length_;
    size_t capacity_;
    PelxaMeshErrorKind kind_ = PelxaMeshErrorKind::None;
    size_t subject_ = 0;
};

// The process log. Entries go to standard error unless a host sets a sink.
class PELXAMESH_API ZnLogFile {
public:
    // Receives one entry: its level, category and text (no trailing newline).
    typedef void (*Sink)(int level, const char* category, const char* text, void* user);

    // The one log of the process.
    static ZnLogFile& theLogInstance();
    // Writes one entry formatted from format and the arguments.
    void tracef(int level, const char* category, const char* format, ...) PELXAMESH_PRINTF(4, 5);
    // Sends later entries to sink (called under the log's lock); null restores standard error.
    void setSink(Sink sink, void* user);

private:
    ZnLogFile();
    ZnLogFile(const ZnLogFile&) = delete;
    ZnLogFile& operator=(const ZnLogFile&) = delete;
};

// A mutual exclusion lock.
class PELXAMESH_API ZnMutex {
public:
    // A recursive mutex may be taken again by the thread that holds it.
    explicit ZnMutex(bool recursive = false);
    ~ZnMutex();
    void lock();
    void unlock();
    // Takes the lock if it is free; true when taken.
    bool tryLock();

private:
    ZnMutex(const ZnMutex&) = delete;
    ZnMutex& operator=(const ZnMutex&) = delete;
    pthread_mutex_t mutex_;
};

// Raw reads from descriptors and writes to streams, of any size.
class PELXAMESH_API ZnRawData {
public:
    // Reads up to count bytes; fewer only at end of file or on an error.
    static int64_t read(int fd, void* buffer, int64_t count);
    // Writes count items of size bytes; returns the number of items written.
    static size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
};

// A file replaced atomically: open() gives a stream to an unnamed (or, where
// the filesystem cannot make one, a uniquely named) temporary in the
// target's folder, and commit() makes the complete, synced file appear under
// the target's name in one step. Until then the target keeps its old bytes;
// a failure, abandon() or destruction before commit() removes the temporary.
// A replaced file keeps its permission bits (and its owner, where the caller
// may give it); a file the caller may not write is refused (EACCES), as it
// would be when written in place; a symbolic link is followed and the file
// it names is replaced, also when it names nothing yet (as the shell's ">"
// creates that file), and a chain of links that goes round is refused
// (ELOOP). Standard output ("-"), FIFOs, character devices and other files
// that are not regular are written in place.
class PELXAMESH_API ZnAtomicFile {
public:
    ZnAtomicFile();
    // Abandons the output when commit() did not succeed.
    ~ZnAtomicFile();
    // The stream to write to, or null with errno set (the folder cannot be
    // written, the target is a folder, ...). One file per object.
    FILE* open(const char* path);
    // Flushes and syncs the stream, closes it (except standard output) and
    // puts the file in place. False, with errno set and the target as it
    // was, when any step fails; the temporary is gone either way.
    bool commit();
    // Closes the stream and removes the temporary; the target stays as it was.
    void abandon();
    // After open() failed because the temporary could not be made in the
    // target's folder (the folder cannot be written, holds no more files,
    // ...), while the target itself could be written: that folder, so that
    // the caller names what failed. Null otherwise.
    const char* failedFolder() const { return failedFolder_; }
    // True when open() writes the target in place.
    bool inPlace() const { return inPlace_; }
    // The name the temporary has or may be given while the output is open
    // (a fixed buffer: a signal handler may unlink() it), or null.
    const char* temporaryName() const { return temporaryName_[0] ? temporaryName_ : nullptr; }

private:
    ZnAtomicFile(const ZnAtomicFile&) = delete;
    ZnAtomicFile& operator=(const ZnAtomicFile&) = delete;
    void release();
    FILE* fp_;
    bool inPlace_;
    bool named_;      // the temporary exists under temporaryName_ (no O_TMPFILE)
    int mode_;        // permission bits to give the file, or -1 to keep the new file's
    char* target_;    // the path to replace (links resolved)
    char* failedFolder_;
    char temporaryName_[4096];
};

class ZnTypedObject;

// A record of the run-time type registry: a class name, its factory and its parent.
class PELXAMESH_API ZnTypeInfo {
public:
    typedef ZnTypedObject* (*Factory)();

    // Registers a class; factory is null for an abstract class. The last
    // argument is reserved and must be null.
    ZnTypeInfo(const char* name, Factory factory, const ZnTypeInfo* parent, void* reserved);
    // Unregisters the class.
    ~ZnTypeInfo();

    const char* getName() const { return name_; }
    const ZnTypeInfo* getParent() const { return parent_; }
    Factory getFactory() const { return factory_; }
    // A new object of the class, or null when it is abstract or memory ran out.
    ZnTypedObject* createInstance() const;
    // True when this record is other or one of its descendants.
    bool isDerivedFrom(const ZnTypeInfo* other) const;

    // The registered record of that name, or null.
    static const ZnTypeInfo* find(const char* name);
    // Number of registered records.
    static int numTypes();
    // Registered record i in the order of registration, or null.
    static const ZnTypeInfo* getType(int i);

private:
    ZnTypeInfo(const ZnTypeInfo&) = delete;
    ZnTypeInfo& operator=(const ZnTypeInfo&) = delete;
    const char* name_;
    Factory factory_;
    const ZnTypeInfo* parent_;
    ZnTypeInfo* next_;
};

// Root of the classes known to the type registry.
class PELXAMESH_API ZnTypedObject {
public:
    // The registry record of the object's class.
    virtual const ZnTypeInfo* getTypeId() const;
    virtual ~ZnTypedObject();
    // The root record, named "ZnTypedObject".
    static const ZnTypeInfo* getClassTypeId();
    // True when the object's class is type or derives from it.
    bool isOfType(const ZnTypeInfo* type) const;
};

#endif
