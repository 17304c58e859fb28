// The viewer's document: opening it through the worker's source, and its
// description for the page; the reports the library makes meanwhile.
#include "web/viewer.h"

#include "render/slice.h"
#include "render/summary.h"
#include "render/values.h"

#include <emscripten.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

// Tells the page how far a long read has come.
EM_JS(void, pxm_progress, (double done, double expected), { self.pxmProgress(done, expected); });

namespace web {

using render::itemAsDouble;

// Shared by all of the viewer's calls: the library's error handler and log sink append to it. Each
// call clears it first and returns it through messageList().
std::vector<std::string> messages;

namespace {

void keepError(const char* text)
{
    // A null text is kept as an empty message. Trailing newlines and carriage returns are dropped
    // so that each report is a single entry.
    std::string m = text ? text : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    messages.push_back(m);
}

// The log sink passes only the text on; the level and the second string are ignored.
void keepLog(int, const char*, const char* text, void*)
{
    keepError(text);
}

}  // namespace

// One key entry: the value and its label colour as a three-item rgb array.
val labelEntry(double value)
{
    const slice::Rgb c = slice::labelColourOf(value);
    val entry = val::object();
    entry.set("value", value);
    val rgb = val::array();
    rgb.set(0, c.r);
    rgb.set(1, c.g);
    rgb.set(2, c.b);
    entry.set("rgb", rgb);
    return entry;
}

void reportProgress(double done, double expected)
{
    pxm_progress(done, expected);
}

// The library's progress callback passes its counts on to the page as doubles. It returns true on
// every call.
bool onProgress(int64_t done, int64_t expected, void*)
{
    reportProgress((double)done, (double)expected);
    return true;
}

val messageList()
{
    val list = val::array();
    for (size_t i = 0; i < messages.size(); ++i) list.set(i, messages[i]);
    return list;
}

// Every failed call answers in this shape: ok false, the error text, and the messages gathered so
// far.
val failure(const std::string& text)
{
    val r = val::object();
    r.set("ok", false);
    r.set("error", text);
    r.set("messages", messageList());
    return r;
}

// NaN and infinities become null, so the page is never handed a non-finite number.
val number(double v)
{
    return isfinite(v) ? val(v) : val::null();
}

val text(const char* s)
{
    return s ? val(std::string(s)) : val::null();
}

namespace {

// Walks the parameters recursively. A bundle becomes a named entry with its own entries, a string
// becomes a value, and a number list becomes values. A complex list has 2 × dim items, and a
// parameter with no data gives an empty list.
val parameterTree(const VoParamBundle& bundle)
{
    val list = val::array();
    for (int i = 0; i < bundle.size(); ++i) {
        const VoParamBase* entry = bundle.entry(i);
        val e = val::object();
        e.set("name", text(entry->name()));
        if (entry->isBundle()) {
            e.set("entries", parameterTree(*static_cast<const VoParamBundle*>(entry)));
        } else {
            const VoParameter* p = static_cast<const VoParameter*>(entry);
            e.set("type", text(ZnPrimType::nameOf(p->primType())));
            if (p->primType() == ZnPrimType::STRING) {
                e.set("value", text(p->getString()));
            } else {
                val values = val::array();
                const int items = p->primType() == ZnPrimType::COMPLEX ? 2 * p->dim() : p->dim();
                for (int k = 0; k < items && p->data(); ++k)
                    values.set(k, number(itemAsDouble(p->data(), p->primType(), k)));
                e.set("values", values);
            }
        }
        list.set(i, e);
    }
    return list;
}

// Why source is not a file of the format at all, as the tool says it, or
// empty when it may be one.
std::string notOurs(PelxaMeshSource& source)
{
    // Only the first 4096 bytes are examined. A failed or empty read gives an empty string, which
    // counts as no verdict.
    char head[4096];
    const int64_t n = source.readAt(0, head, sizeof head, nullptr);
    return n > 0 ? PelxaMesh::notPelxaMeshReason(head, (size_t)n) : std::string();
}


// Origin and spacing of a uniform lattice as docs/conventions.md derives
// them from BoundingBox (node-centred); a lattice with a three-component
// Coordinates array is curvilinear and drawn in index space. A box that
// would place the nodes wrongly is reported, and the page then draws one
// unit per node rather than a wrong shape.
val latticeGeometry(const PelxaMesh& m, const PelxaMesh::Location& l)
{
    // These defaults, one unit per node from 0, are what the page gets when the lattice is
    // curvilinear, has no BoundingBox, or has a rejected one.
    double origin[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};
    std::string why;
    bool curvilinear = false;
    // Any three-component float Coordinates array on this location makes the lattice curvilinear.
    // BoundingBox is then not even looked up.
    for (int i = 0; i < m.dataList.size(); ++i) {
        const Data* d = m.dataList[i];
        if (d && d->location() == &l && d->name() && strcmp(d->name(), "Coordinates") == 0 && d->dim() == 3 &&
            (d->primType() == ZnPrimType::FLOAT32 || d->primType() == ZnPrimType::FLOAT64))
            curvilinear = true;
    }
    const VoParamBase* entry = curvilinear ? nullptr : m.parameters.find("BoundingBox");
    const VoParameter* box = entry && !entry->isBundle() ? static_cast<const VoParameter*>(entry) : nullptr;
    // A series (4 dimensions) is placed by its first three.
    const int ndim = l.nDim() < 3 ? l.nDim() : 3;
    // A BoundingBox that is a bundle, a string, complex or has no data is reported rather than
    // read.
    if (entry && (!box || box->primType() == ZnPrimType::STRING || box->primType() == ZnPrimType::COMPLEX ||
                  !box->data())) {
        why = "BoundingBox is not a list of numbers";
    } else if (box && box->dim() < 2 * ndim) {
        why = "BoundingBox has " + std::to_string(box->dim()) + " numbers; a lattice of " + std::to_string(ndim) +
              " dimensions needs " + std::to_string(2 * ndim);
    } else if (box) {
        // The loop stops at the first error. An axis beyond the lattice's dimensions counts as one
        // node, so its box range may be empty and its spacing stays 1.
        for (int axis = 0; axis < 3 && axis < box->dim() / 2 && why.empty(); ++axis) {
            const double lo = itemAsDouble(box->data(), box->primType(), 2 * axis);
            const double hi = itemAsDouble(box->data(), box->primType(), 2 * axis + 1);
            const int64_t n = axis < ndim ? l.dims()[axis] : 1;
            if (!isfinite(lo) || !isfinite(hi)) {
                why = "BoundingBox holds a number that is not finite";
            } else if (hi < lo || (hi == lo && n > 1)) {
                char text[160];
                snprintf(text, sizeof text, "BoundingBox gives axis %c the range %g to %g, which cannot hold %lld nodes",
                         "xyz"[axis], lo, hi, (long long)n);
                why = text;
            } else {
                origin[axis] = lo;
                // Nodes sit on both ends: 0 to 10 over 11 nodes gives spacing 1. A single node
                // gets spacing 1.
                spacing[axis] = n > 1 ? (hi - lo) / (double)(n - 1) : 1;
            }
        }
        // Any error resets every axis, so a partly valid box never places some axes and not
        // others.
        if (!why.empty())
            for (int axis = 0; axis < 3; ++axis) origin[axis] = 0, spacing[axis] = 1;
    }
    val g = val::object();
    val o = val::array(), s = val::array();
    for (int axis = 0; axis < 3; ++axis) {
        o.set(axis, origin[axis]);
        s.set(axis, spacing[axis]);
    }
    g.set("origin", o);
    g.set("spacing", s);
    g.set("curvilinear", curvilinear);
    g.set("error", why.empty() ? val::null() : val(why));
    return g;
}

}  // namespace

int digitsOf(const Data& d)
{
    return render::significantDigits(d.primType());
}

Viewer::Viewer()
{
    // Sets up the library for the viewer: one thread, file positions recorded, errors and log
    // lines collected into messages, and progress sent to the page.
    PelxaMesh::setThreads(1);
    PelxaMesh::recordFilePosition = 1;
    PelxaMesh::setErrorHandler(keepError);
    ZnLogFile::theLogInstance().setSink(keepLog, nullptr);
    PelxaMesh::setProgressHandler(onProgress, nullptr);
}

val Viewer::open(int handle, const std::string& name, double size, bool remote, const std::string& identity)
{
    messages.clear();
    // The previous document and its source are dropped before reading, so a failed open leaves no
    // document, and no array counts as shown.
    mesh_.reset();
    source_.reset();
    shownArray_ = -1;
    auto source = std::make_shared<BrowserSource>(handle, name, (int64_t)size, remote, identity);
    PelxaMesh* mesh = nullptr;
    try {
        mesh = PelxaMesh::read(source);
    } catch (const std::exception& e) {
        return failure(name + ": " + e.what());
    }
    // A null mesh means the read failed without throwing; its reasons are then expected in
    // messages.
    if (!mesh) {
        // The library says what it could not read; a file that is not of
        // this format at all is also told as such, since its first error
        // (a syntax error somewhere) would not say it.
        const std::string foreign = notOurs(*source);
        if (!foreign.empty()) return failure(name + ": " + foreign);
        // When the library left messages, the error text is empty and the messages explain the
        // failure. Only with no messages at all is the generic text used.
        return failure(messages.empty() ? name + ": the file could not be read" : std::string());
    }
    mesh_.reset(mesh);
    // The source is kept alongside the mesh, and only after a successful read.
    source_ = source;
    name_ = name;
    val r = val::object();
    r.set("ok", true);
    r.set("info", describe());
    r.set("messages", messageList());
    return r;
}

val Viewer::describe()
{
    // Needs mesh_ to be set; open() calls it only after a successful read.
    const PelxaMesh& m = *mesh_;
    val info = val::object();
    info.set("file", name_);
    info.set("format", std::string(render::formatName(PelxaMesh::format)));
    info.set("version", std::to_string(PelxaMesh::versionMajor) + "." + std::to_string(PelxaMesh::versionMinor));
    val locations = val::array();
    for (int i = 0; i < m.locationList.size(); ++i) {
        const PelxaMesh::Location* l = m.locationList[i];
        val e = val::object();
        e.set("name", text(l->name()));
        val dims = val::array();
        for (int k = 0; k < l->nDim(); ++k) dims.set(k, l->dims()[k]);
        e.set("dims", dims);
        e.set("nodes", (double)l->nNodes());
        // Geometry is given only for locations of 1 to 4 dimensions, the ones latticeGeometry can
        // place.
        if (l->nDim() >= 1 && l->nDim() <= 4) e.set("geometry", latticeGeometry(m, *l));
        locations.set(i, e);
    }
    info.set("locations", locations);
    val arrays = val::array();
    for (int i = 0; i < m.dataList.size(); ++i) {
        const Data* d = m.dataList[i];
        val e = val::object();
        e.set("index", i);
        e.set("name", text(d->name()));
        e.set("reference", text(d->reference()));
        e.set("location", d->location() ? text(d->location()->name()) : val::null());
        e.set("type", text(ZnPrimType::nameOf(d->primType())));
        e.set("dim", d->dim());
        e.set("codec", text(d->getCodec()));
        // packedBytes is the coded size taken as an unsigned 32-bit count, and is null when the
        // array has no codec.
        e.set("packedBytes", d->getCodec() ? val((double)(uint32_t)d->getCodedSize()) : val::null());
        e.set("bytes", (double)d->byteCount());
        int64_t dims[3], steps = 1;
        std::string why;
        // Strings and types without a size are never lattices and are not passed to latticeDims,
        // so their steps stays 1.
        const bool lattice = d->primType() != ZnPrimType::STRING && ZnPrimType::sizeOf(d->primType()) > 0 &&
                             slice::latticeDims(*d, dims, why, &steps);
        e.set("lattice", lattice);
        e.set("steps", (double)steps);
        e.set("components", slice::componentCount(*d));
        arrays.set(i, e);
    }
    info.set("arrays", arrays);
    val fields = val::array();
    for (int i = 0; i < m.fieldList.size(); ++i) {
        const PelxaMesh::Field* f = m.fieldList[i];
        val e = val::object();
        e.set("name", text(f->name()));
        e.set("type", text(ZnPrimType::nameOf(f->primType())));
        e.set("dim", f->dim());
        e.set("method", std::string(render::methodName(f->methodId())));
        val refs = val::array();
        // An entry with no data gives a null reference, so positions in the list still match the
        // field's data indices.
        for (int k = 0; k < f->nData(); ++k) refs.set(k, f->data(k) ? text(f->data(k)->reference()) : val::null());
        e.set("arrays", refs);
        fields.set(i, e);
    }
    info.set("fields", fields);
    info.set("parameters", parameterTree(m.parameters));
    return info;
}

}  // namespace web
