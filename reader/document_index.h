// Lookups of the document under construction by name and by block
// reference, in constant time: a header of many thousands of declarations
// and blocks must still be read in time linear in its size. Agrees with
// findLocation (the first location of a name) and findData (the last array
// of a reference) as long as elements are only added, which is all a parse
// does.
#ifndef PELXAMESH_READER_DOCUMENT_INDEX_H
#define PELXAMESH_READER_DOCUMENT_INDEX_H

#include <pelxamesh/mesh.h>

#include <string>
#include <unordered_map>

namespace pelxamesh {

class DocumentIndex {
public:
    PelxaMesh::Location* findLocation(const char* name) const
    {
        auto it = locations_.find(name);
        return it == locations_.end() ? nullptr : it->second;
    }
    PelxaMesh::Data* findData(const char* reference) const
    {
        auto it = references_.find(reference);
        return it == references_.end() ? nullptr : it->second;
    }
    void added(PelxaMesh::Location* location)
    {
        if (location->name()) locations_.emplace(location->name(), location);
    }
    void added(PelxaMesh::Data* data)
    {
        if (data->reference()) references_[data->reference()] = data;
    }
    void clear()
    {
        locations_.clear();
        references_.clear();
    }

private:
    std::unordered_map<std::string, PelxaMesh::Location*> locations_;
    std::unordered_map<std::string, PelxaMesh::Data*> references_;
};

}  // namespace pelxamesh

#endif
