// Documents, locations, arrays and fields as Python objects; array values as
// NumPy views of the library's buffers; building and writing documents.
#include "document_parts.h"

#include <utility>

namespace pelxapy {

// Format 0 marks a document built in memory. The version and format properties report None for it.
Document::Document() : mesh_(new PelxaMesh) {}

// The document takes ownership of mesh; its unique_ptr deletes it.
Document::Document(PelxaMesh* mesh, int format_, unsigned short major, unsigned short minor)
    : format(format_), versionMajor(major), versionMinor(minor), mesh_(mesh)
{
}

// First tries the lock without waiting, which keeps the GIL. Only when another thread holds the
// lock is the GIL let go while blocking, so that holder can take the GIL back and finish. The GIL
// is retaken when nogil ends, before the constructor returns.
DocumentLock::DocumentLock(Document& document) : lock_(document.mutex(), std::try_to_lock)
{
    if (!lock_.owns_lock()) {
        py::gil_scoped_release nogil;
        lock_.lock();
    }
}

// Same as DocumentLock, but shared: it waits only for an exclusive holder.
SharedDocumentLock::SharedDocumentLock(Document& document) : lock_(document.mutex(), std::try_to_lock)
{
    if (!lock_.owns_lock()) {
        py::gil_scoped_release nogil;
        lock_.lock();
    }
}

Document& documentOf(const py::object& owner)
{
    // pybind11 raises a cast error when owner is not a Document object.
    return owner.cast<Document&>();
}

py::object textOrNone(const char* text)
{
    // A null C string becomes None rather than an empty str.
    return text ? py::object(py::str(text)) : py::object(py::none());
}

std::string nameOf(const Data* d)
{
    return PelxaMesh::arrayLabel(*d);
}

void checkName(const std::string& name, const char* what)
{
    // The rule is the library's header-name rule, applied through isHeaderName. The message spells
    // it out for the user.
    if (!isHeaderName(name))
        throw py::value_error(std::string(what) + " name '" + name +
                              "' is not a header word (letters, digits, '_' and '-', starting with a letter "
                              "or '_', and no keyword)");
}

std::string checkedCodec(const py::handle& codec)
{
    // Raises a cast error for anything that is not a str. Otherwise the name must be a codec the
    // library finds.
    std::string name = py::cast<std::string>(codec);
    if (!PelxaMesh::findCodec(name.c_str()))
        throw py::value_error("unknown codec '" + name + "' (VoByteRLE, VoZip or VoRLEZ)");
    return name;
}

[[noreturn]] void raiseMemoryError(const ZnMemoryException& e)
{
    // Sets a Python MemoryError and throws error_already_set, so pybind11 passes that exception to
    // Python as it is.
    PyErr_SetString(PyExc_MemoryError, e.what());
    throw py::error_already_set();
}

// ------------------------------------------------------------------ layout

std::vector<py::ssize_t> dimsOf(const Location* location)
{
    std::vector<py::ssize_t> dims;
    // A missing location or one with no dimensions gives shape (0,). Negative sizes read as 0, so
    // every shape has at least one axis.
    if (!location || location->nDim() < 1) return {0};
    for (int i = 0; i < location->nDim(); ++i) dims.push_back(location->dims()[i] > 0 ? location->dims()[i] : 0);
    return dims;
}

Layout layoutOf(Document& doc, const Data* d)
{
    Layout l;
    l.type = d->primType();
    l.components = d->dim() > 0 ? d->dim() : 0;
    // A complex array is stored as FLOAT32 with twice the components: a library dim of 6 reads
    // back as 3 complex64 components.
    if (l.type == ZnPrimType::FLOAT32 && doc.complexArrays.count(d)) {
        l.type = ZnPrimType::COMPLEX;
        l.components /= 2;
    }
    l.dims = dimsOf(d->location());
    l.shape = l.dims;
    // One component adds no axis: dims (4, 3) give shape (4, 3) for one component and (4, 3, 2)
    // for two. Zero components give (4, 3, 0).
    if (l.components != 1) l.shape.push_back(l.components);
    // String values are laid out byte by byte, so their item size is 1.
    const py::ssize_t itemSize = l.type == ZnPrimType::STRING ? 1 : ZnPrimType::sizeOf(l.type);
    l.strides = layoutStrides(l.dims, l.components, itemSize);
    return l;
}

std::string loadFailure(const Data* d)
{
    // Names the array, its file and the byte offset where its block starts, so a failed lazy load
    // can be traced in the file.
    return "cannot load array " + nameOf(d) + " from " + (d->getFileName() ? d->getFileName() : "its file") +
           " at byte " + std::to_string(d->getFilePos());
}

// Loads a recorded array without the GIL; the document lock is held.
// Raises what went wrong, of its kind.
void loadArray(Data* d)
{
    // A loaded array, or one never recorded at a file position, needs no read.
    if (d->dataPtr() || d->getFilePos() == 0) return;
    bool loaded = false;
    ZnString why;
    {
        // The read runs without the GIL, so other Python threads go on. The caller's document lock
        // keeps them off this document. A memory exception is turned into why inside the block, so
        // no C++ exception leaves while the GIL is released.
        py::gil_scoped_release nogil;
        try {
            loaded = d->readData(&why) != nullptr;
        } catch (const ZnMemoryException& e) {
            why.fail(PelxaMeshErrorKind::Memory, "%s", e.what());
        }
    }
    if (loaded) return;
    // An interrupt such as Ctrl-C that stopped the read is raised in place of the library's
    // failure.
    raiseIfInterrupted();
    const std::string reason = why.getString();
    // Puts the array and its file position before the library's reason. The failure kind kept in
    // why still picks the Python exception.
    why.printf("%s: %s", loadFailure(d).c_str(), reason.c_str());
    raiseFailure(why);
}

// True for an array that kept the packed bytes of a codec the library does not have.
bool keptPacked(const Data* d)
{
    // No values, no file position, yet a codec and coded bytes: the packed bytes are all the array
    // holds.
    return !d->dataPtr() && d->getFilePos() == 0 && d->getCodec() && d->getCodedSize() > 0;
}

py::array valuesOf(const ArrayRef& a)
{
    Document& doc = documentOf(a.owner);
    DocumentLock lock(doc);
    Data* d = a.part;
    loadArray(d);
    Layout l = layoutOf(doc, d);
    py::object dtype = dtypeOf(l.type);
    if (dtype.is_none()) raiseError("array " + nameOf(d) + " has an unknown element type");
    // With no buffer, an array whose byte count is nonzero is an error. A zero-byte one gets a new
    // NumPy array of its shape that is not tied to the document.
    if (!d->dataPtr()) {
        if (d->byteCount() != 0) {
            if (keptPacked(d))
                raiseError("array " + nameOf(d) + " holds only packed bytes of the unknown codec '" +
                           d->getCodec() + "'");
            raiseError("array " + nameOf(d) + " holds no values");
        }
        return py::array(py::dtype::from_args(dtype), l.shape);
    }
    // The view's base is the document: it lives as long as the view does.
    return py::array(py::dtype::from_args(dtype), l.shape, l.strides, d->dataPtr(), a.owner);
}

// ------------------------------------------------------------------ lookups

Location* locationNamed(Document& doc, const std::string& name)
{
    Location* l = doc.mesh().findLocation(name.c_str());
    if (!l) throw py::key_error("no location named '" + name + "'");
    return l;
}


// An array by block reference ("@2") or by name; a name that several arrays
// bear is refused rather than guessed.
Data* arrayNamed(Document& doc, const std::string& key)
{
    PelxaMesh& mesh = doc.mesh();
    // Block references are tried before names, so a key such as "@2" finds that block even if some
    // array is also named "@2". Null entries are skipped.
    for (Data* d : mesh.dataList)
        if (d && d->reference() && key == d->reference()) return d;
    Data* found = nullptr;
    for (Data* d : mesh.dataList) {
        if (!d || !d->name() || key != d->name()) continue;
        // A second match refuses the name rather than returning either array.
        if (found)
            throw py::key_error("several arrays are named '" + key +
                                "': ask by block reference or pick one from Document.arrays");
        found = d;
    }
    if (!found) throw py::key_error("no array named '" + key + "'");
    return found;
}

namespace {

py::object formatName(int format)
{
    // Format 0 of a document built in memory, or any other code, gives None.
    switch (format) {
    case PelxaMesh::ASCII: return py::str("ascii");
    case PelxaMesh::BINARY: return py::str("big");
    case PelxaMesh::BINARY_LITTLE_ENDIAN: return py::str("little");
    case PelxaMesh::FORTRAN_BINARY: return py::str("fortran");
    default: return py::none();
    }
}

// ------------------------------------------------------------------ text

std::string shapeText(const std::vector<py::ssize_t>& shape)
{
    return py::str(py::tuple(py::cast(shape)));
}

std::string arrayRepr(const ArrayRef& a)
{
    Document& doc = documentOf(a.owner);
    DocumentLock lock(doc);
    const Data* d = a.part;
    Layout l = layoutOf(doc, d);
    std::string text = "<pelxamesh.Array " + nameOf(d);
    if (d->location()) text += std::string(" on ") + d->location()->name();
    py::object dtype = dtypeOf(l.type);
    // An unknown element type shows as "?", so repr never raises for it.
    text += ": " + (dtype.is_none() ? std::string("?") : py::str(dtype).cast<std::string>()) + " " + shapeText(l.shape);
    if (d->getCodec()) text += std::string(", ") + d->getCodec();
    // Marks an array of a lazy read whose values have not been loaded.
    if (!d->dataPtr()) text += ", not loaded";
    return text + ">";
}

}  // namespace

void defineDocument(py::module_& m)
{
    py::class_<LocationRef>(m, "Location", "A named set of nodes with one or more dimensions.")
        .def_property_readonly("name", [](const LocationRef& l) { return textOrNone(l.part->name()); })
        .def_property_readonly("dims", [](const LocationRef& l) {
            // dims takes the lock; nodes below reads the count without it.
            DocumentLock lock(documentOf(l.owner));
            return py::tuple(py::cast(dimsOf(l.part)));
        }, "The dimensions; the first one varies fastest in the file.")
        .def_property_readonly("nodes", [](const LocationRef& l) { return l.part->nNodes(); }, "Node count.")
        .def("__eq__", [](const LocationRef& a, const LocationRef& b) { return a == b; })
        .def("__hash__", [](const LocationRef& l) { return std::hash<const void*>()(l.part); })
        .def("__repr__", [](const LocationRef& l) {
            return "<pelxamesh.Location " + std::string(l.part->name() ? l.part->name() : "(unnamed)") + " " +
                   shapeText(dimsOf(l.part)) + ">";
        });

    py::class_<ArrayRef>(m, "Array",
                         "A data array of a document: values of one element type, `components` per node of "
                         "its location.")
        .def_property_readonly("name", [](const ArrayRef& a) { return textOrNone(a.part->name()); })
        .def_property_readonly("reference", [](const ArrayRef& a) { return textOrNone(a.part->reference()); },
                               "The block reference declared in the file, such as '@1', or None.")
        .def_property_readonly("location", [](const ArrayRef& a) -> py::object {
            // A part with no location gives None. The LocationRef holds the document object, like
            // every ref made here.
            if (!a.part->location()) return py::none();
            return py::cast(LocationRef{a.owner, a.part->location()});
        })
        .def_property_readonly("dtype", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return dtypeOf(layoutOf(doc, a.part).type);
        })
        .def_property_readonly("components", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return layoutOf(doc, a.part).components;
        }, "Values per node.")
        .def_property_readonly("shape", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return py::tuple(py::cast(layoutOf(doc, a.part).shape));
        }, "Shape of .values: the location's dimensions, then the components unless there is one.")
        .def_property("codec",
            [](const ArrayRef& a) {
                DocumentLock lock(documentOf(a.owner));
                return textOrNone(a.part->getCodec());
            },
            [](const ArrayRef& a, const py::object& codec) {
                // The new codec is checked before the lock is taken.
                std::string name;
                if (!codec.is_none()) name = checkedCodec(codec);
                DocumentLock lock(documentOf(a.owner));
                // An array that keeps only another codec's packed bytes refuses any change of
                // codec.
                if (keptPacked(a.part)) raiseError("array " + nameOf(a.part) + " holds packed bytes of its own codec");
                a.part->setCodec(codec.is_none() ? nullptr : name.c_str());
            },
            "The codec that packs the array in binary files ('VoByteRLE', 'VoZip', 'VoRLEZ'), or None.")
        .def_property_readonly("file_offset", [](const ArrayRef& a) -> py::object {
            DocumentLock lock(documentOf(a.owner));
            // Position 0 means the array was not recorded for a lazy read, so None.
            if (a.part->getFilePos() == 0) return py::none();
            return py::int_(a.part->getFilePos());
        }, "Where the array's bytes start in its file when it was read lazily, else None.")
        .def_property_readonly("loaded", [](const ArrayRef& a) {
            DocumentLock lock(documentOf(a.owner));
            return a.part->dataPtr() != nullptr;
        })
        .def_property_readonly("nbytes", [](const ArrayRef& a) { return a.part->byteCount(); })
        .def_property_readonly("values", &valuesOf,
            "The values as a NumPy array that shares the library's buffer (writing to it changes the "
            "document) and keeps the document alive. An array of a lazy read is loaded on first use.")
        .def_property_readonly("ndim", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            return layoutOf(doc, a.part).shape.size();
        }, "Number of axes of .values.")
        .def_property_readonly("size", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            py::ssize_t n = 1;
            // The product of the shape: for shape (4, 3, 2), 24. For shape (0,), 0.
            for (py::ssize_t k : layoutOf(doc, a.part).shape) n *= k;
            return n;
        }, "Number of elements of .values.")
        .def("__len__", [](const ArrayRef& a) {
            Document& doc = documentOf(a.owner);
            DocumentLock lock(doc);
            // shape always has a first axis, because dimsOf never returns an empty list.
            return layoutOf(doc, a.part).shape[0];
        }, "Length of the first axis.")
        .def("__getitem__", &getItem, py::arg("key"),
            "a[key] with NumPy basic indexing (integers, negative ones too, slices with any step, "
            "Ellipsis, None) returns a new NumPy array (or scalar) equal to a.values[key], reading only "
            "the nodes the key selects: from memory when the array is loaded, else straight from the "
            "file, without loading the array and without keeping anything (an unpacked block is never "
            "loaded whole). A packed block is decoded only from the checkpoint before the wanted bytes "
            "to the last of them; its first a[key] builds its checkpoint index (see index_packed). The "
            "GIL is released while reading, and several threads may read parts of one document at once. "
            "Other keys (arrays, lists, masks) index .values. IndexError for an index out of range; "
            "pelxamesh.Error when the file changed since it was read.")
        .def("index_packed", [](const ArrayRef& a) {
            // The index is built under the shared lock, so partial reads of the document's arrays
            // may run at the same time. The GIL is let go for the pass.
            SharedDocumentLock lock(documentOf(a.owner));
            ZnString why;
            bool ok;
            {
                py::gil_scoped_release nogil;
                ok = a.part->indexPackedBlock(&why);
            }
            // A stopping interrupt is raised in place of the library's failure, as in loadArray.
            if (!ok) {
                raiseIfInterrupted();
                raiseFailure(why);
            }
        }, "Builds the checkpoint index of the array's packed block in the file unless it has one: one "
           "pass over the packed bytes, holding neither them nor the values. pelxamesh.Error for an "
           "array without a packed block in a file, or a stream that a whole decode refuses.")
        .def_property_readonly("has_packed_index", [](const ArrayRef& a) {
            SharedDocumentLock lock(documentOf(a.owner));
            return a.part->hasPackedIndex();
        }, "Whether the array has the checkpoint index of its packed block (built or set).")
        .def_property("packed_index",
            [](const ArrayRef& a) -> py::object {
                std::string bytes;
                {
                    // The bytes are copied under the shared lock. They are turned into Python
                    // bytes after the lock is let go. An empty string means no index and gives
                    // None.
                    SharedDocumentLock lock(documentOf(a.owner));
                    bytes = a.part->packedIndex();
                }
                if (bytes.empty()) return py::none();
                return py::bytes(bytes);
            },
            [](const ArrayRef& a, const py::bytes& bytes) {
                SharedDocumentLock lock(documentOf(a.owner));
                ZnString why;
                // The setter also takes only the shared lock. The library's message and failure
                // kind decide the exception.
                if (!a.part->setPackedIndex(std::string(bytes), &why)) raiseFailure(why);
            },
            "The checkpoint index of the array's packed block as bytes (None while it has none), to "
            "give to the same array read elsewhere, in another process or on another machine: partial "
            "reads there decode only their stretches without indexing the block again. Setting bytes "
            "that are damaged, of another version or of another block raises pelxamesh.Error; an "
            "index of a block whose bytes differ fails the reads that use it, never giving other values.")
        .def("__array__", &arrayOf, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
             "np.asarray(a): the whole array, loaded when it is not (a view of .values unless a copy "
             "or another dtype is asked for).")
        .def("__eq__", [](const ArrayRef& a, const ArrayRef& b) { return a == b; })
        .def("__hash__", [](const ArrayRef& a) { return std::hash<const void*>()(a.part); })
        .def("__repr__", &arrayRepr);

    py::class_<FieldRef>(m, "Field", "A field: a typed quantity interpolated from a data array.")
        .def_property_readonly("name", [](const FieldRef& f) { return textOrNone(f.part->name()); })
        .def_property_readonly("dtype", [](const FieldRef& f) { return dtypeOf(f.part->primType()); })
        .def_property_readonly("components", [](const FieldRef& f) { return f.part->dim(); })
        .def_property_readonly("method", [](const FieldRef& f) -> py::object {
            int m = f.part->methodId();
            // An id with no name gives None.
            const char* name = PelxaMesh::methodName(m);
            return name ? py::object(py::str(name)) : py::object(py::none());
        })
        .def_property_readonly("arrays", [](const FieldRef& f) {
            DocumentLock lock(documentOf(f.owner));
            py::list arrays;
            for (int i = 0; i < f.part->nData(); ++i) {
                Data* d = f.part->data(i);
                // A missing array of the field gives None in its slot, so positions match the
                // field's array indices.
                arrays.append(d ? py::cast(ArrayRef{f.owner, d}) : py::none());
            }
            return py::tuple(arrays);
        })
        .def("__repr__", [](const FieldRef& f) {
            return "<pelxamesh.Field " + std::string(f.part->name() ? f.part->name() : "(unnamed)") + ">";
        });

    py::class_<Document>(m, "Document",
                         "A PelxaMesh document: locations, data arrays, fields and a parameter tree.")
        .def(py::init<>(), "An empty document.")
        .def_property_readonly("format", [](const Document& d) { return formatName(d.format); },
            "Format of the file read: 'ascii', 'little', 'big' or 'fortran' (framed big-endian); "
            "None for a document built in memory.")
        .def_property_readonly("version", [](const Document& d) -> py::object {
            // Format 0 marks a document not read from a file, so it has no version.
            if (d.format == 0) return py::none();
            return py::make_tuple(d.versionMajor, d.versionMinor);
        }, "(major, minor) from the file's first line; None for a document built in memory.")
        .def_property_readonly("locations", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            // The lists are walked under the lock, so no thread adds a part meanwhile.
            return partsOf(self, d.mesh().locationList);
        })
        .def_property_readonly("arrays", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return partsOf(self, d.mesh().dataList);
        })
        .def_property_readonly("fields", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return partsOf(self, d.mesh().fieldList);
        })
        .def_property_readonly("source_counters", [](const Document& d) -> py::object {
            if (!d.fromSource) return py::none();
            // While the source is kept for lazy reads, its live counters are shown. Otherwise the
            // counters saved when the read ended are shown.
            return countersDict(d.source ? d.source->counters() : d.countersAtRead);
        }, "What reading the document's file has cost: {'requests': n, 'bytes': n}, the requests "
           "made (read calls of a local file) and the bytes received; for a lazy read, up to now, "
           "its later loads and partial reads included. None for a document built in memory or "
           "read from a string.")
        .def_property_readonly("source_identity", [](const Document& d) -> py::object {
            if (!d.fromSource) return py::none();
            return py::str(d.sourceIdentity);
        }, "The version of the bytes the document was read from (a file's device, inode, size and "
           "time; a URL's ETag or Last-Modified and size), as the library names it; '' when the "
           "source has none, None for a document not read from a file.")
        .def_property_readonly("source_name", [](const Document& d) -> py::object {
            if (!d.fromSource) return py::none();
            return py::str(d.sourceName);
        }, "The name of what the document was read from: the path, or the URL without its user "
           "and password.")
        .def_property("parameters", &parametersOf, &setParameters,
            "The parameter tree as a mutable mapping; assign a dict to replace it.")
        .def("location", [](const py::object& self, const std::string& name) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            return LocationRef{self, locationNamed(d, name)};
        }, py::arg("name"))
        .def("array", [](const py::object& self, const std::string& key) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            // arrayNamed raises KeyError both for a missing key and for a name that several arrays
            // bear.
            return ArrayRef{self, arrayNamed(d, key)};
        }, py::arg("key"), "The array with this block reference ('@2') or name; KeyError when there is "
                           "none or several bear the name.")
        .def("field", [](const py::object& self, const std::string& name) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            // Unlike arrays, fields are matched by name only, and the first match wins.
            for (Field* f : d.mesh().fieldList)
                if (f && f->name() && name == f->name()) return FieldRef{self, f};
            throw py::key_error("no field named '" + name + "'");
        }, py::arg("name"))
        .def("add_location", &addLocation, py::arg("name"), py::arg("dims"),
             "Adds a location of one to four dimensions (an int or a sequence).")
        .def("add_array", &addArray, py::arg("name"), py::arg("location"), py::arg("values"),
             py::arg("codec") = py::none(),
             "Adds an array on a location (a Location or its name); name None adds an unnamed one. "
             "values has the location's shape, "
             "with an optional last axis of components per node, and a dtype uint8, int16, uint16, "
             "int32, float32, float64 or complex64 (other integer arrays whose values fit become int32). "
             "Values already laid out as the library keeps them (as .values shows them) and writable "
             "are used in place, not copied: the document then shares their memory.")
        .def("add_field", &addField, py::arg("name"), py::arg("array"), py::arg("method") = "Linear",
             py::arg("dtype") = py::none(), py::arg("components") = py::none(),
             "Adds a field over an array (an Array, its reference or its name); dtype and components "
             "default to the array's.")
        .def("write", &writeDocument, py::arg("path"), py::arg("format") = "binary", py::arg("codec") = py::none(),
             py::arg("version") = py::none(), py::arg("level") = py::none(), py::arg("exact") = false,
             "Writes the document to path. format: 'ascii', 'binary' (the library's default binary "
             "format, little-endian), 'little' or 'big'. codec packs every array with values by that "
             "codec in this write, instead of each array's own. version: (major, minor) for the first "
             "line; by default the version of the file read when it has one, else (3, 0). level: zlib "
             "level of VoZip and VoRLEZ, 1 (fastest) to 9 (smallest); by default zlib's own, whose "
             "streams are those of zlib's compress. Arrays are packed on pelxamesh.get_threads() "
             "threads. exact: ASCII values as the shortest text that reads back to the same value; "
             "without it they have the format's usual 6 significant digits, and a write that changes "
             "values by that warns with their count.\n\n"
             "While a big-endian file with packed arrays is written, those arrays' memory holds their "
             "values byte-swapped.")
        .def("__repr__", [](const py::object& self) {
            Document& d = documentOf(self);
            DocumentLock lock(d);
            std::string text = "<pelxamesh.Document: " + std::to_string(d.mesh().locationList.size()) +
                               " locations, " + std::to_string(d.mesh().dataList.size()) + " arrays, " +
                               std::to_string(d.mesh().fieldList.size()) + " fields";
            // The format is added only for a document read from a file.
            if (d.format) text += ", " + py::str(formatName(d.format)).cast<std::string>();
            return text + ">";
        });
}

}  // namespace pelxapy
