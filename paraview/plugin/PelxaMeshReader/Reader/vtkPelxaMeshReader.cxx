/*
 * Reads PelxaMesh documents into VTK, touching only the header until data is asked for.
 * Internals::Load reads the header, reusing it while the file name and stamp are unchanged. It
 * sorts the arrays into lattices and a mesh, names them in a selection and picks the output type.
 * RequestDataObject, RequestInformation and RequestData each call Load, so whichever runs first
 * does the read. RequestData builds a Pass that reads only the chosen arrays: by extent for
 * lattices, by an even share of cells for the mesh. A failed pass clears the cached file name, so
 * the next request reads the header again.
 */
#include "vtkPelxaMeshReader.h"

#include "vtkPelxaMeshLayout.h"

#include "vtkCallbackCommand.h"
#include "vtkCellArray.h"
#include "vtkCellData.h"
#include "vtkCompositeDataSet.h"
#include "vtkDataArraySelection.h"
#include "vtkDoubleArray.h"
#include "vtkExtentTranslator.h"
#include "vtkFieldData.h"
#include "vtkFloatArray.h"
#include "vtkIdList.h"
#include "vtkIdTypeArray.h"
#include "vtkImageData.h"
#include "vtkInformation.h"
#include "vtkInformationVector.h"
#include "vtkIntArray.h"
#include "vtkMultiBlockDataSet.h"
#include "vtkNew.h"
#include "vtkObjectFactory.h"
#include "vtkPointData.h"
#include "vtkPoints.h"
#include "vtkShortArray.h"
#include "vtkSmartPointer.h"
#include "vtkStreamingDemandDrivenPipeline.h"
#include "vtkStringArray.h"
#include "vtkStructuredGrid.h"
#include "vtkUnsignedCharArray.h"
#include "vtkUnsignedShortArray.h"
#include "vtkUnstructuredGrid.h"

#include <pelxamesh/pelxamesh.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using pelxamesh_vtk::ElementBlock;
using pelxamesh_vtk::Lattice;
using pelxamesh_vtk::Layout;

namespace
{
// The library's reports during a read, collected for the read that the
// calling thread makes while it holds the library's lock (the handler is
// process-wide).
thread_local std::vector<std::string>* collected = nullptr;

// Routes one library report. With no read collecting on this thread it goes to stderr. Otherwise
// trailing CR and LF characters are stripped and the line is kept, so "bad offset\r\n" is stored
// as "bad offset".
void CollectReport(const char* text)
{
  if (!collected)
  {
    fputs(text, stderr);
    return;
  }
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
  {
    line.pop_back();
  }
  collected->push_back(line);
}

// The header of name (a path or URL), its arrays only located: values are
// read later, by parts. Null with the reason in why.
std::unique_ptr<PelxaMesh> ReadHeader(const char* name, std::string& why)
{
  // opened receives the library's reason when the source cannot be opened.
  ZnString opened;
  std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::open(name, &opened);
  if (!source)
  {
    // The library's reason is used when it gave one; the name is prefixed only if the reason does
    // not already contain it.
    why = opened.length() ? opened.getString() : "cannot be opened";
    if (why.find(name) == std::string::npos)
    {
      why = std::string(name) + ": " + why;
    }
    return nullptr;
  }
  std::vector<std::string> messages;
  std::unique_ptr<PelxaMesh> doc;
  std::string failure;
  // The lock is held across the swap, the read and the restore. The handler and recordFilePosition
  // are process-wide, so no other thread can swap them in between.
  PelxaMesh::lock();
  void (*previousHandler)(const char*) = PelxaMesh::errorHandler;
  // Saved so the setting that was in force before this read comes back afterwards.
  const int64_t previousRecording = PelxaMesh::recordFilePosition;
  PelxaMesh::setErrorHandler(CollectReport);
  PelxaMesh::recordFilePosition = 1;
  collected = &messages;
  // Every exception is caught, so the lock is always released and the previous handler restored
  // before returning.
  try
  {
    doc.reset(PelxaMesh::read(source));
  }
  catch (const std::exception& e)
  {
    failure = e.what();
  }
  catch (...)
  {
    failure = "an unexpected failure inside the reader";
  }
  // Collection stops before the old handler returns, so later reports on this thread go to stderr
  // again.
  collected = nullptr;
  PelxaMesh::setErrorHandler(previousHandler);
  PelxaMesh::recordFilePosition = previousRecording;
  PelxaMesh::unlock();
  if (doc)
  {
    return doc;
  }
  // A foreign file is said to be one: its parse errors would only confuse.
  if (source->randomAccess())
  {
    char first[4096];
    int64_t got = source->readAt(0, first, sizeof first, nullptr);
    if (got > 0)
    {
      // A non-empty reason replaces all parse messages, which are then dropped.
      std::string foreign = PelxaMesh::notPelxaMeshReason(first, (size_t)got);
      if (!foreign.empty())
      {
        why = std::string(source->name()) + ": " + foreign;
        return nullptr;
      }
    }
  }
  if (!failure.empty())
  {
    // An exception's text comes after the library's own messages; all of them are joined by
    // newlines.
    messages.push_back(std::string(source->name()) + ": " + failure);
  }
  for (const std::string& m : messages)
  {
    why += (why.empty() ? "" : "\n") + m;
  }
  // A fallback so a failed read always gives a reason.
  if (why.empty())
  {
    why = std::string(source->name()) + ": not a readable PelxaMesh file";
  }
  return nullptr;
}

// A local file's size and modification time, so that a file written again
// is read again; empty for a URL.
std::string Stamp(const char* name)
{
  // Gives "size:seconds.nanoseconds", e.g. 4096 bytes and 12 s 500 ns gives "4096:12.500". A URL
  // or a failed stat gives an empty stamp, so only the name decides reuse there.
  struct stat st;
  if (PelxaMeshSource::isUrl(name) || stat(name, &st) != 0)
  {
    return std::string();
  }
  return std::to_string((long long)st.st_size) + ":" + std::to_string((long long)st.st_mtim.tv_sec) +
    "." + std::to_string((long long)st.st_mtim.tv_nsec);
}

// A VTK array of the element type of a, with its values per node.
vtkSmartPointer<vtkDataArray> NewArrayFor(const PelxaMesh::Data* a)
{
  // Components come from the array's dim.
  vtkSmartPointer<vtkDataArray> out;
  int components = a->dim();
  switch ((int)a->primType())
  {
    case ZnPrimType::UINT8: out = vtkSmartPointer<vtkUnsignedCharArray>::New(); break;
    case ZnPrimType::INT16: out = vtkSmartPointer<vtkShortArray>::New(); break;
    case ZnPrimType::INT32: out = vtkSmartPointer<vtkIntArray>::New(); break;
    case ZnPrimType::FLOAT32: out = vtkSmartPointer<vtkFloatArray>::New(); break;
    case ZnPrimType::FLOAT64: out = vtkSmartPointer<vtkDoubleArray>::New(); break;
    case ZnPrimType::UINT16: out = vtkSmartPointer<vtkUnsignedShortArray>::New(); break;
    // e.g. a complex array of dim 3 becomes a float array of 6 components.
    case ZnPrimType::COMPLEX: // a pair of floats per value
      out = vtkSmartPointer<vtkFloatArray>::New();
      components *= 2;
      break;
    // Any other element type gives null; callers report it as "cannot hold".
    default: return nullptr;
  }
  // A dim of 0 still gives one component.
  out->SetNumberOfComponents(std::max(components, 1));
  out->SetName(pelxamesh_vtk::ArrayName(a).c_str());
  return out;
}

// Gives array room for tuples tuples, in memory that the library's reads
// fill fastest: large blocks 2 MiB-aligned with transparent huge pages,
// as the library allocates its own (touching fresh 4 KiB pages costs more
// than reading the bytes). False when the memory cannot be had.
bool Allocate(vtkDataArray* array, int64_t tuples)
{
  // Example: 1,000,000 tuples of 3 doubles is 24,000,000 bytes. That is over 2 MiB (2,097,152), so
  // it is rounded up to 12 blocks, 25,165,824 bytes.
  const int64_t values = tuples * array->GetNumberOfComponents();
  const int64_t bytes = values * array->GetDataTypeSize();
  const int64_t huge = int64_t(2) << 20;
  void* block = nullptr;
  if (bytes >= huge)
  {
    const int64_t rounded = (bytes + huge - 1) / huge * huge;
    if (posix_memalign(&block, (size_t)huge, (size_t)rounded) != 0)
    {
      return false;
    }
#ifdef MADV_HUGEPAGE
    madvise(block, (size_t)rounded, MADV_HUGEPAGE);
#endif
  }
  else
  {
    // At least one byte, so zero tuples still yield a valid block.
    block = malloc((size_t)std::max<int64_t>(bytes, 1));
    if (!block)
    {
      return false;
    }
  }
  // VTK_DATA_ARRAY_FREE makes the array release the block with free(), which suits both
  // posix_memalign and malloc. The size is the value count, not the rounded byte count.
  array->SetVoidArray(block, (vtkIdType)values, 0, vtkAbstractArray::VTK_DATA_ARRAY_FREE);
  return true;
}

// The values of nodes [first, first + count) of a (any number of
// dimensions), read from the file by their byte runs.
vtkSmartPointer<vtkDataArray> ReadNodes(PelxaMesh::Data* a, int64_t first, int64_t count, std::string& why)
{
  vtkSmartPointer<vtkDataArray> out = NewArrayFor(a);
  if (!out || !Allocate(out, count))
  {
    why = "cannot hold " + std::to_string(count) + " values of " + pelxamesh_vtk::ArrayName(a);
    return nullptr;
  }
  ZnString reason;
  // Exactly the allocated byte count, so the library cannot write past the block.
  const int64_t bytes = count * out->GetNumberOfComponents() * out->GetDataTypeSize();
  // A count of 0 skips the library call and returns an empty array.
  if (count > 0 && !a->readNodes(first, count, out->GetVoidPointer(0), bytes, &reason))
  {
    why = reason.getString();
    return nullptr;
  }
  return out;
}

// The values of a lattice array on the nodes of extent.
vtkSmartPointer<vtkDataArray> ReadExtent(PelxaMesh::Data* a, const int extent[6], std::string& why)
{
  vtkSmartPointer<vtkDataArray> out = NewArrayFor(a);
  PelxaMesh::Data::Box box;
  int64_t tuples = 1;
  // The three VTK axes come from the extent; the fourth axis is a single slice at 0. Example:
  // extent [0,9,0,4,0,0] gives counts 10, 5, 1, 1, so 50 tuples.
  for (int d = 0; d < 4; ++d)
  {
    box.first[d] = d < 3 ? extent[2 * d] : 0;
    box.count[d] = d < 3 ? extent[2 * d + 1] - extent[2 * d] + 1 : 1;
    box.step[d] = 1;
    tuples *= box.count[d];
  }
  ZnString reason;
  // The box is checked by the library before any memory is taken; a negative size means it was
  // refused.
  const int64_t bytes = a->boxBytes(box, PelxaMesh::Data::AllComponents, &reason);
  if (bytes < 0)
  {
    why = reason.getString();
    return nullptr;
  }
  if (!out || !Allocate(out, tuples))
  {
    why = "cannot hold " + std::to_string(tuples) + " nodes of " + pelxamesh_vtk::ArrayName(a);
    return nullptr;
  }
  if (tuples > 0 && !a->readBox(box, PelxaMesh::Data::AllComponents, out->GetVoidPointer(0), bytes, &reason))
  {
    why = reason.getString();
    return nullptr;
  }
  return out;
}

// Parameter values as one VTK array (strings as a string array).
vtkSmartPointer<vtkAbstractArray> ParameterArray(const VoParameter& p, const std::string& name)
{
  // A string parameter becomes a one-value string array; a null string is stored as empty.
  if (p.primType() == ZnPrimType::STRING)
  {
    vtkNew<vtkStringArray> text;
    text->SetName(name.c_str());
    text->InsertNextValue(p.getString() ? p.getString() : "");
    return text.Get();
  }
  vtkSmartPointer<vtkDataArray> out;
  int components = 1;
  switch ((int)p.primType())
  {
    case ZnPrimType::UINT8: out = vtkSmartPointer<vtkUnsignedCharArray>::New(); break;
    case ZnPrimType::INT16: out = vtkSmartPointer<vtkShortArray>::New(); break;
    case ZnPrimType::INT32: out = vtkSmartPointer<vtkIntArray>::New(); break;
    case ZnPrimType::FLOAT32: out = vtkSmartPointer<vtkFloatArray>::New(); break;
    case ZnPrimType::FLOAT64: out = vtkSmartPointer<vtkDoubleArray>::New(); break;
    case ZnPrimType::UINT16: out = vtkSmartPointer<vtkUnsignedShortArray>::New(); break;
    case ZnPrimType::COMPLEX:
      out = vtkSmartPointer<vtkFloatArray>::New();
      components = 2;
      break;
    // Unsupported element types give null, and AddParameters then skips the entry.
    default: return nullptr;
  }
  out->SetName(name.c_str());
  out->SetNumberOfComponents(components);
  // One tuple per parameter value, copied as dim times the element size in bytes.
  out->SetNumberOfTuples(p.dim());
  if (p.dim() > 0 && p.data())
  {
    std::memcpy(out->GetVoidPointer(0), p.data(), (size_t)p.dim() * ZnPrimType::sizeOf(p.primType()));
  }
  return out;
}

// The parameter tree as field data, entries of nested bundles named by their path ("Group/Name").
void AddParameters(const VoParamBundle& bundle, const std::string& prefix, vtkFieldData* fields)
{
  // Recurses into bundles, so a bundle "Scan" holding "Rate" gives an array named "Scan/Rate". A
  // null name counts as empty.
  for (int i = 0; i < bundle.size(); ++i)
  {
    VoParamBase* entry = bundle.entry(i);
    std::string name = prefix + (entry->name() ? entry->name() : "");
    if (entry->isBundle())
    {
      AddParameters(*static_cast<VoParamBundle*>(entry), name + "/", fields);
    }
    else if (vtkSmartPointer<vtkAbstractArray> a = ParameterArray(*static_cast<VoParameter*>(entry), name))
    {
      fields->AddArray(a);
    }
  }
}

// The location a dataset came from, as the Python bridge records it (so its
// from_vtk gives the names and shapes back).
void Tag(vtkDataObject* out, const PelxaMesh::Location* location)
{
  // One value per dimension of the location; an unnamed location is tagged "Lattice".
  vtkNew<vtkIntArray> tag;
  tag->SetName((std::string("PelxaMeshLocation:") + (location->name() ? location->name() : "Lattice")).c_str());
  for (int d = 0; d < location->nDim(); ++d)
  {
    tag->InsertNextValue(location->dims()[d]);
  }
  out->GetFieldData()->AddArray(tag);
}

// Turns a location's dims into a zero-based VTK extent, with 0 for axes it lacks. Dims {10, 5}
// give [0,9,0,4,0,0]; a dim of 0 gives an upper bound of -1, which Empty then reports.
void Dimensions(const PelxaMesh::Location* location, int extent[6])
{
  for (int d = 0; d < 3; ++d)
  {
    extent[2 * d] = 0;
    extent[2 * d + 1] = d < location->nDim() ? location->dims()[d] - 1 : 0;
  }
}

// True when any axis has its upper bound below its lower, i.e. no nodes at all.
bool Empty(const int extent[6])
{
  return extent[1] < extent[0] || extent[3] < extent[2] || extent[5] < extent[4];
}

// A node index of a file (one-based) as VTK's (zero-based), all of the
// index array's integer types.
bool ZeroBased(const PelxaMesh::Data* conn, const void* values, int64_t count, int64_t nodes,
  std::vector<vtkIdType>& out, std::string& why)
{
  // Checks and converts all count indices. It fails on the first index outside 1..nodes and names
  // the offending value.
  out.resize((size_t)count);
  for (int64_t i = 0; i < count; ++i)
  {
    int64_t v;
    switch ((int)conn->primType())
    {
      case ZnPrimType::UINT8: v = ((const uint8_t*)values)[i]; break;
      case ZnPrimType::INT16: v = ((const int16_t*)values)[i]; break;
      case ZnPrimType::UINT16: v = ((const uint16_t*)values)[i]; break;
      // INT32 and any other type are read as 32-bit signed.
      default: v = ((const int32_t*)values)[i]; break;
    }
    if (v < 1 || v > nodes)
    {
      why = std::string(conn->location()->name()) + " " + conn->name() + " refers to node " + std::to_string(v) +
        ", but Nodes numbers its " + std::to_string(nodes) + " nodes from 1 to " + std::to_string(nodes);
      return false;
    }
    // File index 1 becomes VTK id 0.
    out[(size_t)i] = (vtkIdType)(v - 1);
  }
  return true;
}
}

struct vtkPelxaMeshReader::Internals
{
  // The order must match the class names in RequestDataObject, which are indexed by Kind.
  enum Kind
  {
    Image,
    Structured,
    Unstructured,
    Multiblock
  };

  std::string file;  // the FileName doc was read from
  std::string stamp; // its size and time then
  std::unique_ptr<PelxaMesh> doc;
  Layout layout;
  Kind kind = Multiblock;
  std::string error; // why doc could not be read
  // Every listed array by the name shown in the selection.
  std::vector<std::pair<std::string, PelxaMesh::Data*>> listed;
  vtkNew<vtkDataArraySelection> selection;
  vtkNew<vtkCallbackCommand> selectionObserver;
  // While set, changes to the selection do not mark the reader modified.
  bool listing = false; // the reader itself is changing the selection

  bool Load(const char* name);
  bool Chosen(const PelxaMesh::Data* a) const;
};

bool vtkPelxaMeshReader::Internals::Load(const char* name)
{
  // An empty name also drops any document read before.
  if (!name || !*name)
  {
    error = "no file name";
    doc.reset();
    return false;
  }
  std::string nowStamp = Stamp(name);
  // Same name and same stamp reuse the last outcome, whether a document or an error. The initial
  // state has neither, so the first call always reads.
  if (file == name && stamp == nowStamp && (doc || !error.empty()))
  {
    return doc != nullptr;
  }
  file = name;
  stamp = nowStamp;
  error.clear();
  doc = ReadHeader(name, error);
  // Cleared even on failure, so Chosen finds nothing for a stale document.
  listed.clear();
  if (!doc)
  {
    return false;
  }
  layout = pelxamesh_vtk::LayoutOf(*doc);
  if (layout.lattices.empty() && !layout.hasMesh)
  {
    error = std::string(name) + ": the document holds no lattice and no mesh that VTK can show";
    doc.reset();
    return false;
  }
  // One lattice and no mesh gives a single dataset: a structured grid when the lattice has
  // coordinates, else image data. A mesh alone gives an unstructured grid. Anything else gives a
  // multiblock.
  if (layout.lattices.size() == 1 && !layout.hasMesh)
  {
    kind = layout.lattices[0].coordinates ? Structured : Image;
  }
  else if (layout.lattices.empty())
  {
    kind = Unstructured;
  }
  else
  {
    kind = Multiblock;
  }
  std::vector<std::pair<const PelxaMesh::Location*, PelxaMesh::Data*>> arrays;
  for (const Lattice& l : layout.lattices)
  {
    for (PelxaMesh::Data* a : l.arrays)
    {
      arrays.emplace_back(l.location, a);
    }
  }
  if (layout.hasMesh)
  {
    for (PelxaMesh::Data* a : layout.mesh.arrays)
    {
      arrays.emplace_back(layout.mesh.nodes, a);
    }
    for (const ElementBlock& b : layout.mesh.blocks)
    {
      for (PelxaMesh::Data* a : b.arrays)
      {
        arrays.emplace_back(b.location, a);
      }
    }
  }
  // Names used more than once get their location appended. For example, "Temperature" on locations
  // "Cells" and "Faces" is listed as "Temperature (Cells)" and "Temperature (Faces)".
  std::map<std::string, int> uses;
  for (auto& la : arrays)
  {
    ++uses[pelxamesh_vtk::ArrayName(la.second)];
  }
  for (auto& la : arrays)
  {
    std::string shown = pelxamesh_vtk::ArrayName(la.second);
    if (uses[shown] > 1)
    {
      shown += std::string(" (") + la.first->name() + ")";
    }
    listed.emplace_back(shown, la.second);
  }
  // New arrays are read unless the user says otherwise; the choices made
  // for arrays of the same name in a file read before stay.
  listing = true;
  // Only missing names are added, so names already present keep their enabled state.
  for (auto& s : listed)
  {
    if (!selection->ArrayExists(s.first.c_str()))
    {
      selection->AddArray(s.first.c_str());
    }
  }
  // Walks backwards so removing an entry does not shift the ones still to visit.
  for (int i = selection->GetNumberOfArrays() - 1; i >= 0; --i)
  {
    const char* have = selection->GetArrayName(i);
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& s) { return s.first == have; }))
    {
      selection->RemoveArrayByIndex(i);
    }
  }
  listing = false;
  return true;
}

// Looks the array up by pointer; arrays not listed, such as coordinates, count as not chosen.
bool vtkPelxaMeshReader::Internals::Chosen(const PelxaMesh::Data* a) const
{
  for (const auto& s : listed)
  {
    if (s.second == a)
    {
      return selection->ArrayIsEnabled(s.first.c_str()) != 0;
    }
  }
  return false;
}

vtkStandardNewMacro(vtkPelxaMeshReader);

vtkPelxaMeshReader::vtkPelxaMeshReader()
  : Internal(new Internals)
{
  // A source: no inputs, one output.
  this->SetNumberOfInputPorts(0);
  this->SetNumberOfOutputPorts(1);
  Internals* internal = this->Internal.get();
  internal->selectionObserver->SetClientData(this);
  // User changes to the selection mark the reader modified so the pipeline runs again; the
  // reader's own changes during Load do not.
  internal->selectionObserver->SetCallback([](vtkObject*, unsigned long, void* self, void*) {
    auto* reader = static_cast<vtkPelxaMeshReader*>(self);
    if (!reader->Internal->listing)
    {
      reader->Modified();
    }
  });
  internal->selection->AddObserver(vtkCommand::ModifiedEvent, internal->selectionObserver);
}

vtkPelxaMeshReader::~vtkPelxaMeshReader()
{
  // The observer is detached before the selection and observer are destroyed with Internal.
  this->Internal->selection->RemoveObserver(this->Internal->selectionObserver);
  this->SetFileName(nullptr);
}

vtkDataArraySelection* vtkPelxaMeshReader::GetArraySelection()
{
  return this->Internal->selection;
}

void vtkPelxaMeshReader::PrintSelf(ostream& os, vtkIndent indent)
{
  this->Superclass::PrintSelf(os, indent);
  os << indent << "FileName: " << (this->FileName ? this->FileName : "(none)") << "\n";
}

int vtkPelxaMeshReader::RequestDataObject(vtkInformation*, vtkInformationVector**, vtkInformationVector* outputs)
{
  Internals& in = *this->Internal;
  // A file that cannot be read still gets an output; RequestInformation,
  // which runs next, says why and fails.
  const char* wanted = "vtkUnstructuredGrid";
  if (in.Load(this->FileName))
  {
    static const char* const classes[] = { "vtkImageData", "vtkStructuredGrid", "vtkUnstructuredGrid",
      "vtkMultiBlockDataSet" };
    wanted = classes[in.kind];
  }
  vtkInformation* info = outputs->GetInformationObject(0);
  vtkDataObject* out = info->Get(vtkDataObject::DATA_OBJECT());
  // The class name must match exactly, so a subclass of the wanted type is also replaced.
  if (!out || !out->IsA(wanted) || std::strcmp(out->GetClassName(), wanted) != 0)
  {
    vtkSmartPointer<vtkDataObject> made;
    if (!std::strcmp(wanted, "vtkImageData"))
      made = vtkSmartPointer<vtkImageData>::New();
    else if (!std::strcmp(wanted, "vtkStructuredGrid"))
      made = vtkSmartPointer<vtkStructuredGrid>::New();
    else if (!std::strcmp(wanted, "vtkUnstructuredGrid"))
      made = vtkSmartPointer<vtkUnstructuredGrid>::New();
    else
      made = vtkSmartPointer<vtkMultiBlockDataSet>::New();
    info->Set(vtkDataObject::DATA_OBJECT(), made);
  }
  return 1;
}

int vtkPelxaMeshReader::RequestInformation(vtkInformation*, vtkInformationVector**, vtkInformationVector* outputs)
{
  Internals& in = *this->Internal;
  if (!in.Load(this->FileName))
  {
    vtkErrorMacro(<< in.error);
    return 0;
  }
  vtkInformation* info = outputs->GetInformationObject(0);
  // Keys from a previous file are dropped before the new ones are set.
  info->Remove(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT());
  info->Remove(vtkAlgorithm::CAN_PRODUCE_SUB_EXTENT());
  info->Remove(vtkAlgorithm::CAN_HANDLE_PIECE_REQUEST());
  if (in.kind == Internals::Image || in.kind == Internals::Structured)
  {
    const Lattice& lattice = in.layout.lattices[0];
    int extent[6];
    Dimensions(lattice.location, extent);
    info->Set(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT(), extent, 6);
    if (in.kind == Internals::Image)
    {
      double origin[3], spacing[3];
      std::string why;
      // Image data also needs origin and spacing here, so a lattice without usable geometry fails
      // at this stage.
      if (!pelxamesh_vtk::LatticeGeometry(*in.doc, *lattice.location, origin, spacing, why))
      {
        vtkErrorMacro(<< this->FileName << ": " << why);
        return 0;
      }
      info->Set(vtkDataObject::ORIGIN(), origin, 3);
      info->Set(vtkDataObject::SPACING(), spacing, 3);
    }
    // Any sub-extent is read by itself, so each process of a parallel
    // pipeline asks for its own part of the lattice only.
    info->Set(vtkAlgorithm::CAN_PRODUCE_SUB_EXTENT(), 1);
  }
  else
  {
    // Meshes and multiblocks are split by piece number instead of by extent.
    info->Set(vtkAlgorithm::CAN_HANDLE_PIECE_REQUEST(), 1);
  }
  return 1;
}

namespace
{
// What one RequestData reads for the document of a reader.
struct Pass
{
  // Holds the document, the selection test, the first failure reason and the warnings gathered
  // during one RequestData.
  const PelxaMesh& doc;
  const std::function<bool(const PelxaMesh::Data*)> chosen;
  std::string why;
  std::vector<std::string> warnings;

  bool FillLattice(const Lattice& lattice, const int extent[6], vtkDataSet* out);
  bool FillMesh(const pelxamesh_vtk::Mesh& mesh, int piece, int pieces, vtkUnstructuredGrid* out);
};

bool Pass::FillLattice(const Lattice& lattice, const int extent[6], vtkDataSet* out)
{
  // Image data takes its geometry from the document; a structured grid takes its points from the
  // lattice's coordinate array.
  if (auto* image = vtkImageData::SafeDownCast(out))
  {
    double origin[3], spacing[3];
    if (!pelxamesh_vtk::LatticeGeometry(doc, *lattice.location, origin, spacing, why))
    {
      return false;
    }
    image->SetOrigin(origin);
    image->SetSpacing(spacing);
    image->SetExtent(const_cast<int*>(extent));
  }
  else if (auto* grid = vtkStructuredGrid::SafeDownCast(out))
  {
    grid->SetExtent(const_cast<int*>(extent));
    // An empty extent gets no points and no arrays but is still tagged.
    if (!Empty(extent))
    {
      vtkSmartPointer<vtkDataArray> xyz = ReadExtent(lattice.coordinates, extent, why);
      if (!xyz)
      {
        return false;
      }
      vtkNew<vtkPoints> points;
      points->SetData(xyz);
      grid->SetPoints(points);
    }
  }
  if (!Empty(extent))
  {
    for (PelxaMesh::Data* a : lattice.arrays)
    {
      if (!chosen(a))
      {
        continue;
      }
      vtkSmartPointer<vtkDataArray> values = ReadExtent(a, extent, why);
      if (!values)
      {
        return false;
      }
      // Stops at the first array that fails, leaving why set.
      out->GetPointData()->AddArray(values);
    }
  }
  Tag(out, lattice.location);
  return true;
}

bool Pass::FillMesh(const pelxamesh_vtk::Mesh& mesh, int piece, int pieces, vtkUnstructuredGrid* out)
{
  const int64_t nodeCount = mesh.nodes->nNodes();
  // The piece's cells: an even share of all the element locations' cells, in order.
  int64_t total = 0;
  for (const ElementBlock& b : mesh.blocks)
  {
    total += b.location->nNodes();
  }
  // Example: 10 cells in 3 pieces gives [0,3), [3,6) and [6,10).
  const int64_t lo = total * piece / pieces, hi = total * (piece + 1) / pieces;
  struct Part
  {
    const ElementBlock* block;
    int64_t first, count; // cells of the block in this piece
  };
  std::vector<Part> parts;
  int64_t start = 0;
  for (const ElementBlock& b : mesh.blocks)
  {
    const int64_t n = b.location->nNodes();
    // Intersects the piece's range with the block's. With blocks of 4 and 6 cells, piece [3,6)
    // takes cell 3 of the first block and cells 0 to 1 of the second.
    const int64_t first = std::max(lo, start), last = std::min(hi, start + n);
    if (last > first)
    {
      parts.push_back({ &b, first - start, last - first });
    }
    start += n;
  }
  std::vector<vtkIdType> conn, offsets{ 0 };
  std::vector<unsigned char> types;
  for (const Part& p : parts)
  {
    PelxaMesh::Data* c = p.block->connectivity;
    const int corners = p.block->kind->corners;
    // Each cell has corners indices, read as one run of the block's cells.
    std::vector<char> raw((size_t)(p.count * corners * ZnPrimType::sizeOf(c->primType())));
    ZnString reason;
    if (!c->readNodes(p.first, p.count, raw.data(), (int64_t)raw.size(), &reason))
    {
      why = reason.getString();
      return false;
    }
    std::vector<vtkIdType> ids;
    if (!ZeroBased(c, raw.data(), p.count * corners, nodeCount, ids, why))
    {
      return false;
    }
    conn.insert(conn.end(), ids.begin(), ids.end());
    for (int64_t i = 0; i < p.count; ++i)
    {
      // Every cell in a block has the same number of corners, so two triangles give offsets 0, 3,
      // 6.
      offsets.push_back(offsets.back() + corners);
      types.push_back((unsigned char)p.block->kind->vtkType);
    }
  }

  // The nodes: all of them for a whole mesh (as the file has them, the
  // ones no cell uses too); for one piece of several, those its cells use,
  // read as the one run of nodes between the lowest and highest.
  std::vector<vtkIdType> used;
  // One piece reads every node, unused ones included, in file order.
  int64_t firstNode = 0, nodeRun = nodeCount;
  vtkNew<vtkIdList> pick;
  if (pieces > 1)
  {
    used = conn;
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // With no cells at all, piece 0 alone takes every node, so each node appears in one piece
    // only.
    if (mesh.blocks.empty() && piece == 0)
    {
      used.resize((size_t)nodeCount);
      for (int64_t i = 0; i < nodeCount; ++i)
        used[(size_t)i] = (vtkIdType)i;
    }
    // Reads one run from the lowest used node to the highest. pick holds each used node's place in
    // that run, and the connectivity is renumbered to positions in used. Example: used {4,7,9}
    // gives firstNode 4, run 6, pick {0,3,5}, and node 7 becomes id 1.
    firstNode = used.empty() ? 0 : used.front();
    nodeRun = used.empty() ? 0 : used.back() - used.front() + 1;
    pick->SetNumberOfIds((vtkIdType)used.size());
    for (size_t i = 0; i < used.size(); ++i)
    {
      pick->SetId((vtkIdType)i, used[i] - firstNode);
    }
    for (vtkIdType& id : conn)
    {
      id = (vtkIdType)(std::lower_bound(used.begin(), used.end(), id) - used.begin());
    }
  }
  // Reads the run, then for several pieces keeps only the picked tuples, in the order of used.
  auto nodeValues = [&](PelxaMesh::Data* a) -> vtkSmartPointer<vtkDataArray> {
    vtkSmartPointer<vtkDataArray> run = ReadNodes(a, firstNode, nodeRun, why);
    if (!run || pieces <= 1)
    {
      return run;
    }
    vtkSmartPointer<vtkDataArray> kept = NewArrayFor(a);
    kept->SetNumberOfTuples(pick->GetNumberOfIds());
    run->GetTuples(pick, kept);
    return kept;
  };
  // Coordinates are always read, whatever the selection says.
  vtkSmartPointer<vtkDataArray> xyz = nodeValues(mesh.coordinates);
  if (!xyz)
  {
    return false;
  }
  vtkNew<vtkPoints> points;
  points->SetData(xyz);
  out->SetPoints(points);
  for (PelxaMesh::Data* a : mesh.arrays)
  {
    if (!chosen(a))
    {
      continue;
    }
    vtkSmartPointer<vtkDataArray> values = nodeValues(a);
    if (!values)
    {
      return false;
    }
    out->GetPointData()->AddArray(values);
  }

  // Offsets and connectivity are copied into id arrays that form the cell array.
  vtkNew<vtkIdTypeArray> offsetArray, connArray;
  offsetArray->SetNumberOfValues((vtkIdType)offsets.size());
  std::copy(offsets.begin(), offsets.end(), offsetArray->GetPointer(0));
  connArray->SetNumberOfValues((vtkIdType)conn.size());
  std::copy(conn.begin(), conn.end(), connArray->GetPointer(0));
  vtkNew<vtkCellArray> cells;
  cells->SetData(offsetArray, connArray);
  vtkNew<vtkUnsignedCharArray> typeArray;
  typeArray->SetNumberOfValues((vtkIdType)types.size());
  std::copy(types.begin(), types.end(), typeArray->GetPointer(0));
  out->SetCells(typeArray, cells);

  // Cell arrays over every element location of one grid: an array that
  // some locations lack is blank there (NaN, or 0 for integers); one whose
  // type differs between locations cannot be one VTK array.
  std::vector<std::string> names;
  // Names of chosen cell arrays, in the order first met across the blocks.
  for (const ElementBlock& b : mesh.blocks)
  {
    for (PelxaMesh::Data* a : b.arrays)
    {
      std::string n = pelxamesh_vtk::ArrayName(a);
      if (chosen(a) && std::find(names.begin(), names.end(), n) == names.end())
      {
        names.push_back(n);
      }
    }
  }
  const int64_t pieceCells = (int64_t)types.size();
  for (const std::string& name : names)
  {
    // of[i] is the array that part i's block holds under this name, or null when the block lacks
    // it. Only the first match per block is taken.
    std::vector<PelxaMesh::Data*> of(parts.size(), nullptr);
    PelxaMesh::Data* model = nullptr;
    bool same = true;
    for (const ElementBlock& b : mesh.blocks)
    {
      for (PelxaMesh::Data* a : b.arrays)
      {
        if (pelxamesh_vtk::ArrayName(a) != name || !chosen(a))
          continue;
        if (!model)
          model = a;
        else if (a->primType() != model->primType() || a->dim() != model->dim())
          same = false;
        for (size_t i = 0; i < parts.size(); ++i)
        {
          if (parts[i].block == &b)
            of[i] = a;
        }
        break;
      }
    }
    if (!same)
    {
      warnings.push_back("cell array " + name +
        " is left out: its element locations hold it with different types or components");
      continue;
    }
    // Sized for the piece's cells; the parts fill it in order, each after the one before.
    vtkSmartPointer<vtkDataArray> joined = NewArrayFor(model);
    if (!Allocate(joined, pieceCells))
    {
      why = "cannot hold the cell array " + name;
      return false;
    }
    const int components = joined->GetNumberOfComponents();
    const int64_t tupleBytes = (int64_t)components * joined->GetDataTypeSize();
    char* at = static_cast<char*>(joined->GetVoidPointer(0));
    for (size_t i = 0; i < parts.size(); ++i)
    {
      const int64_t bytes = parts[i].count * tupleBytes;
      ZnString reason;
      if (of[i])
      {
        if (!of[i]->readNodes(parts[i].first, parts[i].count, at, bytes, &reason))
        {
          why = reason.getString();
          return false;
        }
      }
      else if (joined->IsA("vtkFloatArray") || joined->IsA("vtkDoubleArray"))
      {
        // The tuple index comes from the byte offset reached so far.
        const vtkIdType firstTuple = (vtkIdType)((at - static_cast<char*>(joined->GetVoidPointer(0))) / tupleBytes);
        for (int64_t t = 0; t < parts[i].count; ++t)
          for (int k = 0; k < components; ++k)
            joined->SetComponent(firstTuple + t, k, std::numeric_limits<double>::quiet_NaN());
      }
      else
      {
        // Integer arrays are blank as zero bytes.
        std::memset(at, 0, (size_t)bytes);
      }
      at += bytes;
    }
    out->GetCellData()->AddArray(joined);
  }
  Tag(out, mesh.nodes);
  return true;
}
}

int vtkPelxaMeshReader::RequestData(vtkInformation*, vtkInformationVector**, vtkInformationVector* outputs)
{
  Internals& in = *this->Internal;
  vtkInformation* info = outputs->GetInformationObject(0);
  vtkDataObject* out = info->Get(vtkDataObject::DATA_OBJECT());
  if (!in.Load(this->FileName))
  {
    vtkErrorMacro(<< in.error);
    return 0;
  }
  // Without piece keys the whole mesh is read as one piece.
  int piece = 0, pieces = 1;
  if (info->Has(vtkStreamingDemandDrivenPipeline::UPDATE_PIECE_NUMBER()))
  {
    piece = info->Get(vtkStreamingDemandDrivenPipeline::UPDATE_PIECE_NUMBER());
  }
  if (info->Has(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_PIECES()))
  {
    pieces = std::max(1, info->Get(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_PIECES()));
  }
  // Clamped, so piece 5 of 4 becomes 3 and a non-positive count becomes 1.
  piece = std::min(std::max(piece, 0), pieces - 1);

  const Layout& layout = in.layout;
  Pass pass{ *in.doc, [&in](const PelxaMesh::Data* a) { return in.Chosen(a); }, std::string(), {} };
  // Arrays the layout could not map are reported as warnings, but only if the read succeeds.
  for (const auto& skipped : layout.skipped)
  {
    pass.warnings.push_back(
      "array " + pelxamesh_vtk::ArrayName(skipped.first) + " is left out: " + skipped.second);
  }
  bool done = true;
  vtkFieldData* fields = nullptr;
  if (in.kind == Internals::Image || in.kind == Internals::Structured)
  {
    int extent[6];
    Dimensions(layout.lattices[0].location, extent);
    // The pipeline's requested sub-extent replaces the whole extent when there is one.
    if (info->Has(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT()))
    {
      info->Get(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT(), extent);
    }
    auto* data = vtkDataSet::SafeDownCast(out);
    // Clears whatever the previous request left in the output.
    data->Initialize();
    done = pass.FillLattice(layout.lattices[0], extent, data);
    fields = data->GetFieldData();
  }
  else if (in.kind == Internals::Unstructured)
  {
    auto* grid = vtkUnstructuredGrid::SafeDownCast(out);
    grid->Initialize();
    done = pass.FillMesh(layout.mesh, piece, pieces, grid);
    fields = grid->GetFieldData();
  }
  else
  {
    auto* blocks = vtkMultiBlockDataSet::SafeDownCast(out);
    blocks->Initialize();
    unsigned int n = 0;
    for (const Lattice& lattice : layout.lattices)
    {
      // Each process its slab of every lattice, as the pipeline would cut it.
      int whole[6], extent[6];
      Dimensions(lattice.location, whole);
      vtkNew<vtkExtentTranslator> translator;
      // Each lattice is cut into pieces in block mode. A piece with no share gets the empty extent
      // [0,-1,0,-1,0,-1].
      if (!translator->PieceToExtentThreadSafe(piece, pieces, 0, whole, extent, vtkExtentTranslator::BLOCK_MODE, 0))
      {
        extent[0] = extent[2] = extent[4] = 0;
        extent[1] = extent[3] = extent[5] = -1;
      }
      vtkSmartPointer<vtkDataSet> part;
      if (lattice.coordinates)
        part = vtkSmartPointer<vtkStructuredGrid>::New();
      else
        part = vtkSmartPointer<vtkImageData>::New();
      // Stops at the first lattice that fails; blocks already set are cleared below.
      if (!(done = pass.FillLattice(lattice, extent, part)))
        break;
      blocks->SetBlock(n, part);
      blocks->GetMetaData(n)->Set(vtkCompositeDataSet::NAME(), lattice.location->name());
      ++n;
    }
    if (done && layout.hasMesh)
    {
      vtkNew<vtkUnstructuredGrid> grid;
      done = pass.FillMesh(layout.mesh, piece, pieces, grid);
      // The mesh is always the last block, named "Nodes".
      blocks->SetBlock(n, grid);
      blocks->GetMetaData(n)->Set(vtkCompositeDataSet::NAME(), "Nodes");
    }
    fields = blocks->GetFieldData();
  }
  if (!done)
  {
    // A failed request leaves an empty output.
    out->Initialize();
    // The header is read again next time: the file may have been replaced
    // (a URL's new version is refused by its partial reads, never mixed in).
    in.file.clear();
    // The library's reasons mostly name the file already.
    if (pass.why.find(this->FileName) == std::string::npos)
    {
      pass.why = std::string(this->FileName) + ": " + pass.why;
    }
    vtkErrorMacro(<< pass.why);
    return 0;
  }
  // Warnings are reported only after a successful read.
  for (const std::string& w : pass.warnings)
  {
    vtkWarningMacro(<< this->FileName << ": " << w);
  }
  // Parameters go on the output's field data, which for a multiblock is the composite's own.
  AddParameters(in.doc->parameters, std::string(), fields);
  return 1;
}
