// One document open in the viewer's worker, and what the files of the
// bindings share: the library's reports kept for the page, and plain
// values as JavaScript takes them.
#ifndef PELXAMESH_WEB_VIEWER_H
#define PELXAMESH_WEB_VIEWER_H

#include <pelxamesh/pelxamesh.h>

#include "web/browser_source.h"

#include <emscripten/val.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace web {

using emscripten::val;
using Data = PelxaMesh::Data;

// What the library reported during the current call (its error handler, its
// log and, through the worker's printErr, what it writes to standard error).
extern std::vector<std::string> messages;
// The reports as a JavaScript list.
val messageList();
// {ok: false, error: text, messages}.
val failure(const std::string& text);
// A number, or null for NaN and the infinities (which JSON cannot carry).
val number(double v);
// A text, or null.
val text(const char* s);
// A label value and its colour, {value, rgb: [r, g, b]}, for a legend.
val labelEntry(double value);
// Significant digits of a value shown, as the tool prints them.
int digitsOf(const Data& d);
// Tells the page how far a long read has come.
void reportProgress(double done, double expected);
// The library's progress handler that reports to the page.
bool onProgress(int64_t done, int64_t expected, void*);

class Viewer {
public:
    Viewer();

    // Reads the document of the worker's source handle; {ok, info, messages}.
    val open(int handle, const std::string& name, double size, bool remote, const std::string& identity);

    // slices.cpp: a slice of array (its index in the document's list):
    // component at index along axis (0 x, 1 y, 2 z; an index < 0 is the
    // middle one), coloured by colormap ("gray", "viridis", "labels", or ""
    // for the tool's automatic choice) between low and high (each NaN: the
    // slice's own smallest and largest finite values); of a series (a
    // 4-dimensional lattice), at step along its fourth dimension.
    val sliceOf(int array, int axis, double index, int component, const std::string& colormap, double low,
                double high, double step = 0);
    // Reads the plane of a slice that will likely be asked for next, so that
    // its bytes are at hand (the worker keeps what its source read); nothing
    // is reported, since nobody waits for it.
    void readAhead(int array, int axis, double index, int component);
    // The figures of `pelxamesh stats` for every component of array, and a
    // histogram of component: read a piece at a time, so that an array
    // larger than the page's memory is summed without being held.
    val stats(int array, int component);

    // mesh.cpp: the surface of the document's unstructured mesh
    // (docs/conventions.md), coloured by array (an index in the list; -1 for
    // none) as slices are: node data per corner, cell data per cell.
    val meshSurface(int array, int component, const std::string& colormap, double low, double high);

private:
    Data* arrayAt(int i) const
    {
        return mesh_ && i >= 0 && i < mesh_->dataList.size() ? mesh_->dataList[i] : nullptr;
    }

    // An array as the viewer's messages name it.
    std::string label(const Data& d) const { return name_ + ": array " + PelxaMesh::arrayLabel(d); }

    PelxaMeshSource::Counters sourceCounters() const
    {
        return source_ ? source_->counters() : PelxaMeshSource::Counters{0, 0};
    }

    // The document's locations, arrays, fields and parameters for the page.
    val describe();

    std::unique_ptr<PelxaMesh> mesh_;
    std::shared_ptr<BrowserSource> source_;
    std::string name_;
    std::vector<uint8_t> rgba_;
    int shownArray_ = -1;
};

}  // namespace web

#endif
