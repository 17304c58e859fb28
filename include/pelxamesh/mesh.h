// The document: one PelxaMesh file in memory, with its locations, data
// arrays, fields and parameter tree; the read and write entry points; errors
// and library-wide settings.
#ifndef PELXAMESH_MESH_H
#define PELXAMESH_MESH_H

#include <pelxamesh/darray.h>
#include <pelxamesh/params.h>
#include <pelxamesh/source.h>
#include <pelxamesh/support.h>

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

class VoCodec;

namespace pelxamesh {
class PackedIndex;
class SideIndexFile;
}

// A PelxaMesh document. It owns every location, data array and field in its
// lists. Copies are deep: a copy owns its own locations, arrays (with their
// values), fields and parameters.
class PELXAMESH_API PelxaMesh {
public:
    // File formats.
    enum Format : int {
        ASCII = 100,                 // values as text
        BINARY = 101,                // big-endian binary; when writing: the default binary format
        BINARY_LITTLE_ENDIAN = 103,  // little-endian binary
        BINARY_NATIVE = 104,         // written as BINARY_LITTLE_ENDIAN
        FORTRAN_BINARY = 105         // big-endian, blocks framed by 4 bytes each side (read only)
    };

    // How a field interpolates its data arrays.
    enum MethodId : int {
        Constant = 0,
        Linear = 1,
        Trilinear = 2,
        EdgeElem = 3,
        LinearTetra = 4,
        TrilinearHexa = 5,
        LinearTriangle = 6
    };

    // The name of method as files and messages spell it ("TrilinearHexa"), or null for no such method.
    static const char* methodName(int method);
    // The method named name, case aside, or -1 for none.
    static int methodByName(const char* name);
    // The name of format as messages give it ("ASCII", "BINARY-LITTLE-ENDIAN"), or "unknown".
    static const char* formatName(int format);

    class Data;

    // An array as messages name it: its name and, in brackets, its block
    // reference ("Velocity (@4)"); "(unnamed)" stands for a missing name.
    static std::string arrayLabel(const Data& d);

    // A named set of nodes or elements with one or more dimensions.
    class PELXAMESH_API Location {
    public:
        // A one-dimensional location of n nodes; the name is copied (null stays null).
        Location(const char* name, int n);
        // A location of nDim dimensions copied from dims (none when nDim < 1).
        Location(const char* name, int nDim, const int* dims);
        // Deep copy.
        Location(const Location& other);
        Location& operator=(const Location& other);
        ~Location();

        const char* name() const { return name_; }
        int nDim() const { return nDim_; }
        const int* dims() const { return dims_; }
        // Product of the dimensions in 64 bits; 0 when there are none. A product
        // beyond the 64-bit range saturates at INT64_MAX (or INT64_MIN).
        int64_t nNodes() const;

    private:
        friend class PelxaMesh;
        char* name_;
        int nDim_;
        int* dims_;
    };

    // A data array: nNodes x dim values of one element type, bound to a location.
    class PELXAMESH_API Data {
    public:
        // Writes the array's block itself; swap asks for the byte order opposite
        // to the host's (big-endian). Returns true on success.
        typedef bool (*WriteFunc)(FILE* stream, bool swap, Data* data, void* userData);

        // An array of dim values per node of location. With data null the array
        // allocates (and later releases) nNodes x dim elements, uninitialised;
        // location must then not be null. Otherwise data is used as it is and
        // stays the caller's. A complex (5) array is stored as float (3) with
        // dim doubled. Raises ZnMemoryException when the size cannot be allocated.
        Data(const char* name, Location* location, ZnPrimType type, int dim, void* data = nullptr);
        // An array whose block the writer gets from writeFunc; it holds no values.
        Data(const char* name, Location* location, ZnPrimType type, int dim, WriteFunc writeFunc, void* userData);
        // Deep copy: the copy owns copies of the names, values and packed bytes
        // the source owns (a caller's buffer is shared, as it is nobody's to free),
        // and is bound to the same location.
        Data(const Data& other);
        Data& operator=(const Data& other);
        virtual ~Data();

        const char* name() const { return name_; }
        Location* location() const { return location_; }
        ZnPrimType primType() const { return primType_; }
        int dim() const { return dim_; }
        // The values in host byte order, or null while not loaded.
        void* dataPtr() const { return dataPtr_; }
        // Offset of the array's bytes in its source file when positions were recorded; 0 otherwise.
        int64_t getFilePos() const { return filePos_; }
        // Codec name, or null.
        const char* getCodec() const { return codec_; }
        // Byte count of the packed form (from the declaration or the last packing).
        int getCodedSize() const { return codedSize_; }
        // Data block reference as declared in the header, such as "@1", or null.
        const char* reference() const { return reference_; }
        // Source file of a recorded array, or null.
        const char* getFileName() const { return fileName_; }
        // Format of the source file of a recorded array.
        int getFileFormat() const { return fileFormat_; }
        // True when the array releases its values buffer.
        bool ownsData() const { return ownedPtr_ != nullptr && ownedPtr_ == dataPtr_; }

        // Number of elements: nNodes x dim (0 without a location or for a negative
        // product), or -1 when it does not fit in 64 bits.
        int64_t elementCount() const;
        // Number of bytes of the values: elementCount() x element size, or -1
        // when it does not fit in 64 bits.
        int64_t byteCount() const;

        // Replaces the codec name by a copy of name (null: no codec).
        void setCodec(const char* name);
        // Hands the values buffer to the caller, who releases it with free();
        // dataPtr() keeps returning it.
        void* takeDataPtr();
        // The values, loading them from the recorded file position first when
        // needed (unpacked and swapped by the source file's format); null when
        // they cannot be loaded: no such file, a short file, an unknown codec
        // or a corrupt packed stream. Sizes are 64-bit throughout. Raises
        // ZnMemoryException when the values cannot be allocated.
        void* readData();
        // The same, with the reason of a failure in why (when not null)
        // instead of silence; a file that changed since its positions were
        // recorded is refused (readData() reports that one through error
        // handler or log, "PelxaMesh: <reason>\n").
        void* readData(ZnString* why);

        // ------------------------------------------------------ partial reads
        //
        // A part of an array, copied into a caller's buffer in host byte
        // order: from the values in memory when the array has them, else
        // straight from the unpacked binary block of the file its position was
        // recorded in, reading only the byte runs the part needs (runs that lie
        // close together are read as one piece). A packed block is decoded
        // from the checkpoint of its index before the first wanted byte to the
        // last one (resuming at a later checkpoint rather than decoding
        // through a gap that holds one), reading only those stretches of
        // packed bytes; its first partial read builds the index if it has
        // none (see indexPackedBlock). Nothing is kept but the index: the
        // memory a part takes is the part's and a few MiB, whatever the array's.
        //
        // Threads: partial reads of one document, of the same array or of
        // others, may run on many threads at once; they read the source the
        // document was read through (a file kept open, read by offset; a URL,
        // by byte ranges), and no library-wide lock is held while they read. Anything else done with the document (readData,
        // releaseValues, setCodec, write, changing or deleting it) stays one
        // thread at a time, with no partial read running beside it.
        //
        // A file that changed since its positions were recorded (another
        // device, inode, size or modification time at its path; over HTTP,
        // another version) is refused with a message; so is a block the file
        // no longer holds. A box's step counts only between two nodes taken.
        // The block is read as it was stored, whatever codec setCodec() has
        // chosen since for writing.
        //
        // Failures return false with the reason in why (when not null) and
        // leave the array as it was. Nothing is ever written beyond
        // bufferBytes, and nothing at all when the request, the buffer's size
        // or the file is found wrong before reading (the usual case); only a
        // file cut short while it is being read leaves part of the buffer
        // filled. Progress handlers hear the bytes each read takes from the
        // file (reported on the reading thread).

        // Values per node of the buffer that a partial read fills: one
        // component, or all of them.
        enum { AllComponents = -1 };

        // An axis-aligned box of the nodes of an array on a location of 1 to 4
        // dimensions: on each dimension d below the location's nDim(), count[d]
        // nodes from first[d], step[d] apart (step >= 1). Entries beyond nDim()
        // are not looked at. The buffer holds the box's nodes with the first
        // dimension fastest, as the array itself does.
        struct Box {
            int64_t first[4];
            int64_t count[4];
            int64_t step[4];
        };
        // The box of all the array's nodes; all zero counts without a location.
        Box wholeBox() const;

        // Bytes that readBox() fills for box and component (a value index from
        // 0 to dim() - 1, or AllComponents): nodes of the box x values per node
        // x element size. -1, with the reason in why, when the box or the
        // component is not one of this array's.
        int64_t boxBytes(const Box& box, int component, ZnString* why = nullptr) const;
        // Reads the box's values of component into buffer, which holds
        // bufferBytes bytes, at least boxBytes(box, component).
        bool readBox(const Box& box, int component, void* buffer, int64_t bufferBytes, ZnString* why = nullptr);
        // Reads nodes firstNode to firstNode + nodeCount - 1 (all their values,
        // for a location of any number of dimensions) into buffer, which holds
        // bufferBytes bytes, at least nodeCount x dim() x element size.
        bool readNodes(int64_t firstNode, int64_t nodeCount, void* buffer, int64_t bufferBytes,
                       ZnString* why = nullptr);
        // Releases values that were loaded from the file by readData, so
        // that the array holds only its recorded position again; changes
        // made to them are lost. Arrays without a recorded position, and
        // values the caller has taken with takeDataPtr, are left alone.
        void releaseValues();

        // ------------------------------------ checkpoints into a packed block
        //
        // A packed block (VoByteRLE, VoZip, VoRLEZ) is one stream. Its index
        // holds checkpoints about PelxaMesh::packedCheckpointSpacing bytes of
        // values apart, from which decoding can resume: partial reads use
        // it, from any source. It is built by one pass over the packed bytes
        // that makes every check of a whole decode and holds only the index
        // and a 32 KiB window, never the values. Saved, it can be given to
        // the same array read elsewhere (another process, another machine
        // reading the same file or URL); every stretch of packed bytes read
        // through it is checked against a checksum it holds, so an index of
        // another block, or of a block changed since, fails with a message
        // instead of giving other values. The index is shared by copies of
        // the array, and set or built under the same rules as partial reads
        // (from any thread beside them).

        // Builds the index of the array's recorded packed block unless it
        // has one. False, with the reason in why, for an array with no
        // recorded packed block or one whose stream a whole decode refuses
        // (with the message that refusal gives).
        bool indexPackedBlock(ZnString* why = nullptr);
        // Whether the array has an index of its packed block.
        bool hasPackedIndex() const;
        // The index as versioned bytes to give to setPackedIndex; empty when
        // the array has none.
        std::string packedIndex() const;
        // Takes an index saved by packedIndex(). False, with the reason in
        // why and the array left as it was, for bytes that are damaged, of
        // another version, or of another block (another codec or size).
        bool setPackedIndex(const std::string& bytes, ZnString* why = nullptr);

        // Receives the values of readInPieces: bytes bytes at values, the
        // array's bytes from offset on, in host order, in a buffer of the
        // reader's that the function may change (to swap them, say) until it
        // returns; false stops reading.
        typedef bool (*PieceFunc)(void* values, int64_t offset, int64_t bytes, void* user);
        // Hands every value of the array to func, in order, a piece of a few
        // MiB at a time (whole values; the last piece may be shorter), from
        // its values in memory or its recorded block, packed or not, never
        // holding them all: an array of any size is gone through in bounded
        // memory. A packed block is decoded in one pass with every check of
        // a whole decode (it gets no index on the way). False,
        // with the reason in why, when the values cannot be read or func
        // stopped it ("stopped").
        bool readInPieces(PieceFunc func, void* user, ZnString* why = nullptr);

    protected:
        Data();
        // Writes the array's unpacked binary block: through the write callback
        // when there is one, else the values, big-endian when swap is set
        // (swapped piece by piece in a staging buffer; the array keeps host
        // order). False when there are no values or the stream refused them.
        virtual bool writeRawData(FILE* fp, bool swap);
        // Reverses the bytes of every element in place.
        void swapByteOrder();

    private:
        friend class PelxaMesh;
        friend struct PelxaMeshAccess;
        void releaseAll();
        void copyFrom(const Data& other);
        // Makes block of bytes bytes the owned values, releasing earlier owned ones.
        void adoptValues(void* block, int64_t bytes);

        char* name_;
        Location* location_;
        ZnPrimType primType_;
        int dim_;
        void* dataPtr_;
        void* ownedPtr_;
        char* reference_;
        char* codec_;
        int codedSize_;
        void* codedData_;
        int64_t filePos_;
        WriteFunc writeFunc_;
        void* userData_;
        char* fileName_;
        Format fileFormat_;
        int64_t ownedBytes_;  // size of ownedPtr_'s block
        bool hostOrder_;      // the reader has already swapped the values of a big-endian file
        // How the recorded block is stored in the file: its codec (null when
        // unpacked) and its byte count there. Fixed when the block is located,
        // so that choosing another codec to write with never changes how the
        // block already in the file is read. A byte count of -1: not located
        // by the reader (a position given by hand), the codec then tells.
        char* blockCodec_;
        int64_t blockBytes_;
        // Where the recorded block is read from: the source the document was
        // read through, shared by its arrays (and their copies).
        std::shared_ptr<PelxaMeshSource> source_;
        // Checkpoints into the recorded packed block, built or set once.
        std::shared_ptr<const pelxamesh::PackedIndex> packedIndex_;
        // The side index of the file the document was read from, shared by
        // its arrays: looked for once, when the first of them needs an index.
        std::shared_ptr<pelxamesh::SideIndexFile> sideIndex_;
        // The source file as it was when the position was recorded; checked
        // before its bytes are used again.
        struct FileIdentity {
            bool known;  // false when the input was not a regular file
            uint64_t device, inode;
            int64_t size, mtimeNs;
        } fileIdentity_;
    };

    // A field: a typed quantity interpolated from one or more data arrays.
    class PELXAMESH_API Field {
    public:
        // A field over one array (appended even when null); the name is copied.
        Field(const char* name, int dim, ZnPrimType type, MethodId method, Data* data);
        // A field over the first n arrays of data (none when n < 1).
        Field(const char* name, int dim, ZnPrimType type, MethodId method, int n, Data** data);
        // Copies the name and the list of array pointers (the arrays are not owned).
        Field(const Field& other);
        Field& operator=(const Field& other);
        ~Field();

        const char* name() const { return name_; }
        int dim() const { return dim_; }
        ZnPrimType primType() const { return primType_; }
        MethodId methodId() const { return methodId_; }
        // Number of arrays in the field's list.
        int nData() const { return data_.size(); }
        // Array i of the list, or null when i is out of range (or the array was removed).
        Data* data(int i) const { return i >= 0 && i < data_.size() ? data_[i] : nullptr; }

    protected:
        Field();

    private:
        friend class PelxaMesh;
        char* name_;
        int dim_;
        ZnPrimType primType_;
        MethodId methodId_;
        ZnDArray<Data*> data_;
    };

    // The parameter tree, named "Parameters".
    VoParamBundle parameters;
    // Locations, arrays and fields, in order of insertion; the document owns them.
    ZnDArray<Location*> locationList;
    ZnDArray<Data*> dataList;
    ZnDArray<Field*> fieldList;

    // An empty document.
    PelxaMesh();
    // Deep copy: fields of the copy list the copy's arrays, arrays are bound to
    // the copy's locations.
    PelxaMesh(const PelxaMesh& other);
    // Destroys this document's elements, then makes it a deep copy of other.
    PelxaMesh& operator=(const PelxaMesh& other);
    ~PelxaMesh();

    // Append an element; the document takes ownership.
    void insert(Location* location);
    void insert(Data* data);
    void insert(Field* field);
    // Remove and destroy an element of the document (a pointer not in the list
    // is left alone). Arrays bound to a removed location lose their location,
    // and fields lose their pointer to a removed array, so nothing dangles.
    void remove(Location* location);
    void remove(Data* data);
    void remove(Field* field);

    // The first location named name (exact), or null.
    Location* findLocation(const char* name) const;
    // The last array declared with this block reference, or null.
    Data* findData(const char* reference) const;
    // The first array on the location named location with dim values per node,
    // named name (ignoring case; any name when null), whose type converts
    // without loss into a class in typeMask: 0x01 uint8, 0x02 16-bit, 0x04
    // int32, 0x08 float, 0x10 double, 0x20 complex.
    Data* findData(const char* location, int typeMask, int dim, const char* name) const;
    // The first field with dim values, named name (ignoring case; any when null),
    // whose type is accepted by typeMask as for findData.
    Field* findField(int typeMask, int dim, const char* name) const;

    // Declares an array on the named location, taking over name, reference and
    // codec (blocks for free()). Reports "Undefined data location" through
    // error() and leaves the strings to the caller when there is no such location.
    void createData(char* name, char* location, ZnPrimType type, int dim, char* reference, char* codec,
                    unsigned int codedSize);
    // The location named name with the dimensions size1 (x size2 (x size3)),
    // where a 0 ends the list; an existing location of another shape is replaced
    // by a new one at the end of the list (its arrays lose their location).
    Location* setNElements(const char* name, int size1, int size2 = 0, int size3 = 0);
    // Node count of the named location, low 32 bits; 0 when there is none.
    int nElements(const char* name) const;
    // 1 when every array on a location with nodes has values, packed bytes or a
    // file position; otherwise reports each such array on standard error and
    // returns 0.
    int checkData();
    // Sets type, dim and name of field; the field takes name over.
    static void setField(Field* field, ZnPrimType type, int dim, char* name);

    // Reads the data block that begins with marker; called by the reader.
    void scanDataBlock(char* marker);
    // Unpacks codec-packed arrays and brings big-endian values into host order,
    // for the format of the file this document was read from (format). An
    // array with an unknown codec or a corrupt packed stream is reported on
    // standard error and left without values; the others are still decoded.
    void decode();

    // Writes the side index of the file this document was read from with
    // recorded positions: FILE.pxi beside FILE, holding the checkpoint
    // indexes of every packed array (built first where an array has none,
    // the arrays on every thread at once), replaced atomically. Every later
    // read of FILE, by path or by URL, finds it and uses it instead of
    // building the indexes again: partial reads of a packed array then read
    // only the stretches they need, and whole reads decode on every thread.
    // A side index that does not match its file (stale, damaged, of another
    // file or version) is ignored with a warning naming it. False, with the
    // reason in why, for a document not read from a file on this machine or
    // a packed array whose stream is corrupt.
    bool writeSideIndex(ZnString* why = nullptr);
    // Prints the header body: location lines, the parameter block, one
    // declaration per array (block numbers are list positions from 1, with a
    // codec marker when the array has a codec name and a packed size), one
    // line per field. Elements without a header form (a location without a
    // name, an array without a location or of an unknown type) are left out;
    // the others keep their numbers. Nothing is printed for a null stream.
    void info(FILE* fp) const;
    // Writes the document as a file: the first line, the header body and one
    // block per array whose location has nodes. BINARY stands for
    // defaultBinaryFormat, BINARY_NATIVE is written as BINARY_LITTLE_ENDIAN,
    // any other binary value as big-endian "3D BINARY" without frames. Arrays
    // that name a known codec are packed in binary formats; arrays recorded by
    // file position are loaded first. Returns 1 when the whole file reached
    // the stream without a stream error; 0, with nothing written, for a null
    // stream or a document whose file would not read back (an element without
    // a header form, an array with nodes and nothing to write, an ASCII write
    // of an array of strings, which have no text form); 0 when the
    // stream reports an error or a write callback fails. The stream is not
    // flushed: errors that surface later belong to the caller's fflush/fclose.
    // Array values are in host order again whenever write returns.
    int write(FILE* fp, Format format, unsigned short versionMajor, unsigned short versionMinor) const;
    // Writes to the named file (created or truncated, then closed), or to
    // standard output for "-" (flushed, left open). 0 also when the file cannot
    // be opened or closing or flushing fails.
    int write(const char* fileName, Format format, unsigned short versionMajor, unsigned short versionMinor) const;
    // Like write(fileName, ...), but an existing file is replaced atomically
    // (see ZnAtomicFile): on any failure, or when the process dies before the
    // end, the file keeps its old bytes and no temporary stays behind (when
    // the filesystem has unnamed temporaries; else a killed process can leave
    // one named ".<name>.pxm-tmp-..."). Arrays recorded from fileName itself
    // are loaded first, so a document can be written over the file it was
    // read from. "-", FIFOs and devices are written in place.
    int writeAtomic(const char* fileName, Format format, unsigned short versionMajor,
                    unsigned short versionMinor) const;
    // Writes ASCII (ascii nonzero) or BINARY, version 3.0.
    int write(FILE* fp, int ascii) const;
    int write(const char* fileName, int ascii) const;

    // Reads the file at path, or standard input for null; the caller owns the
    // result. Null when the file cannot be opened or is not valid.
    static PelxaMesh* read(const char* path);
    // Reads a whole PelxaMesh text; the caller owns the result, or null.
    static PelxaMesh* readFromString(const char* text);
    // Reads the file that source gives (a file, memory, a URL or a host's own
    // source, see PelxaMeshSource); the caller owns the result, or null. As
    // read(path) in everything else: messages name source->name(), and with
    // recordFilePosition set the arrays keep the source and are read from it
    // later (loads and partial reads), by byte ranges.
    static PelxaMesh* read(std::shared_ptr<PelxaMeshSource> source);
    // Take and release the lock that every read holds while it parses.
    static void lock();
    static void unlock();

    // The shared codec object for a codec name in a file ("VoByteRLE", "VoZip",
    // "VoRLEZ"), or null. Owned by the library.
    static VoCodec* findCodec(const char* name);

    // Reports message with the current input name and line: to the error
    // handler as "PelxaMesh: <message> (<input>, line <n>)\n", or without one
    // to the log (level 3, category "PelxaMesh"); sets parseError.
    static void error(const char* message);
    // Sends error reports to handler; null sends them to the log again.
    static void setErrorHandler(void (*handler)(const char*));
    // Whether the first bytes of an input (a few KiB, or all of a shorter one)
    // show that it is some other kind of file: a message such as
    // "not a PelxaMesh file (its first line is \"$MeshFormat\")" when its
    // first line that is not blank or a comment comes before any line with
    // the magic word, else empty (it may be a damaged PelxaMesh file, whose
    // read reports say more). Hosts put it before or in place of the
    // reports of a failed read, which a foreign file only confuses.
    static std::string notPelxaMeshReason(const void* start, size_t length);

    // Receives the progress of a read, a load or a write: done bytes out of
    // expected, and the pointer given with the handler. Returning false stops
    // the operation, which then fails cleanly: read() and readFromString()
    // return null after reporting "Read cancelled by the progress handler"
    // through error(), Data::readData() returns null after handing "PelxaMesh:
    // Loading cancelled by the progress handler (<file>)\n" to the error
    // handler (or the log), write() returns 0; the document is unchanged and
    // nothing leaks. A handler that throws is taken as returning false: the
    // exception is dropped, as it could not leave the operation cleanly.
    //
    // The counts: for a read, bytes of the input (expected is the file's size
    // from where the read starts, or -1 for a pipe); for Data::readData(), the
    // bytes loaded from the file; for a write, bytes of array values written
    // (before packing or formatting). The handler is called on the thread of
    // the operation, at most once for every 4 MiB done, and a successful
    // operation ends with one call where done equals expected (an unknown
    // total then becomes the count reached). A load that a write starts by
    // itself reports nothing of its own.
    typedef bool (*ProgressHandler)(int64_t done, int64_t expected, void* userData);
    // Sets the handler of the operations that start after this call; null
    // removes it. Like the settings below, a plain library-wide setting.
    static void setProgressHandler(ProgressHandler handler, void* userData);

    // Library-wide settings and the state of the last read. Plain variables:
    // a host that changes a setting while another thread reads or writes must
    // serialise that itself (for example with lock() and unlock()).
    static void (*errorHandler)(const char*);  // set by setErrorHandler
    static int parseError;                     // nonzero when the last read reported an error
    static Format format;                      // format of the last file read
    static int64_t currentFilePosition;        // offset of the next byte the reader takes
    static int64_t recordFilePosition;         // nonzero: binary arrays are only located, not read
    static unsigned short versionMajor;        // version on the first line of the last file read
    static unsigned short versionMinor;
    static Format defaultBinaryFormat;         // what BINARY means when writing (initially BINARY_NATIVE)
    // Most bytes of values and packed data that one read (or one readData)
    // may allocate for its arrays; 0, the default, sets no limit beyond what
    // the input can hold. Checked before allocating: a read that would need
    // more fails with a message saying so.
    static int64_t maxReadBytes;
    // Bytes of values between two checkpoints of the index of a packed
    // block (see Data::indexPackedBlock), when an index is built; smaller
    // spacing makes short partial reads cheaper and the index larger (about
    // 32 KiB, packed, per checkpoint of a zlib stream). Initially 2 MiB;
    // values below 1 are taken as 1.
    static int64_t packedCheckpointSpacing;

    // Threads that pack arrays during a write and unpack them after a read:
    // n >= 1 uses up to n (the calling thread among them), and 1 does all the
    // work on the calling thread as a plain serial write or read; 0, the
    // initial value, or less uses every core of the machine. Unlike the
    // settings above it may be changed at any time from any thread: each
    // write or read uses the value it finds when it starts. The bytes written
    // and the values read are the same for every count.
    static void setThreads(int n);
    // The setting of setThreads (0 for every core).
    static int threads();
    // zlib level of the zip codecs (VoZip and VoRLEZ) for the writes and
    // VoCodec::code calls that the calling thread makes afterwards: -1, the
    // initial value of every thread, is zlib's default, whose streams are
    // exactly those of zlib's compress; 1 (fastest) to 9 (smallest), and 0
    // (stored), give other valid streams that every reader unpacks. A setting
    // of the thread, so threads can write at different levels at once. False,
    // and the level unchanged, for any other value.
    static bool setZipLevel(int level);
    // The zip level of the calling thread.
    static int zipLevel();
    // How the ASCII writes that the calling thread makes afterwards print
    // float and double values: false, the initial value of every thread, as
    // the format's own files do ("%g", six significant digits, so 101325.5
    // becomes 101326); true, as the shortest text that reads back to exactly
    // the same value, whatever locale the host has set. Integers, NaN and
    // infinities print the same either way.
    static void setExactAscii(bool exact);
    // The setting of setExactAscii for the calling thread.
    static bool exactAscii();
    // How many float and double values the calling thread's last ASCII write
    // printed as text that reads back to another value (0 after an exact
    // write; not changed by binary writes). Hosts tell their users with it
    // that setExactAscii(true) would have kept them.
    static int64_t asciiValuesChanged();

private:
    friend struct PelxaMeshAccess;
    // Unpacks codec-packed arrays and swaps the values of a big-endian
    // fileFormat into host order. report (when not null) receives one message
    // for each array that could not be decoded (an unknown codec, a corrupt
    // stream, a size that cannot be allocated); such an array is left without
    // values. True when every array decoded.
    bool decode(Format fileFormat, void (*report)(const char* message, void* user), void* user);
    template <typename T>
    static void appendOwned(ZnDArray<T*>& list, T* element);
    void detachLocation(Location* location);
    // createData for a location already found; takes the strings over once
    // the array is in the list, and returns it.
    Data* createDataOn(char* name, Location* location, ZnPrimType type, int dim, char* reference, char* codec,
                       unsigned int codedSize);
};

// One item of a parameter value list while a header is parsed: an integer, a
// real or a string, linked to the following item.
class PELXAMESH_API Value {
public:
    enum Kind { INTEGER = 0, REAL = 1, STRING = 2 };

    Value(int v);
    Value(double v);
    // Takes s over (a block for free()).
    Value(char* s);
    // Deep copies of the item and the rest of its list.
    Value(const Value& other);
    Value& operator=(const Value& other);
    // Destroys the rest of the list too (iteratively).
    ~Value();

    int isNum() const { return kind == INTEGER; }
    int isReal() const { return kind == REAL; }
    int isStr() const { return kind == STRING; }

    // A parameter of n items of type from this list (see the static form).
    VoParameter* createParam(char* name, ZnPrimType type, int n);
    // A parameter whose type and count are inferred from this list.
    VoParameter* createParam(char* name);

    // The same for a list that may be empty (list null). The first letter of
    // name is made upper case in place. Mismatches are reported through
    // PelxaMesh::error and give null; the caller owns the result.
    static VoParameter* createParam(const Value* list, char* name, ZnPrimType type, int n);
    static VoParameter* createParam(const Value* list, char* name);

    int kind;
    union {
        int i;
        double d;
        char* s;
    } content;
    Value* next;
};

#endif
