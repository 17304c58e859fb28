/**
 * @class vtkPelxaMeshReader
 * @brief Reads a PelxaMesh file (.pxm), from the disk or a web server, by pieces.
 *
 * A file of one lattice gives vtkImageData (a curvilinear lattice, one with
 * three-component Coordinates, vtkStructuredGrid); a file of one mesh a
 * vtkUnstructuredGrid holding the cells of every element location on one set
 * of points; a file of several a vtkMultiBlockDataSet, one block per lattice
 * and one for the mesh. Origin, spacing and cell kinds follow the project's
 * conventions (docs/conventions.md), as the Python bridge does.
 *
 * The reader produces sub-extents: it reads only the nodes of the update
 * extent through the library's partial reads (unpacked blocks by their byte
 * runs, packed blocks from their checkpoints), so each process of a parallel
 * ParaView reads its own part. A mesh is split by cells: each piece reads
 * its cells' node indices and the nodes they use. Arrays disabled in the
 * array selection are not read at all. The parameter tree becomes field
 * data. Failures (a damaged or foreign file, a file changed on disk) are
 * reported with the library's message and fail the pipeline.
 */
#ifndef vtkPelxaMeshReader_h
#define vtkPelxaMeshReader_h

#include "vtkDataObjectAlgorithm.h"
#include "vtkPelxaMeshReaderModule.h" // for the export macro

#include <memory> // for std::unique_ptr

class vtkDataArraySelection;

class VTKPELXAMESHREADER_EXPORT vtkPelxaMeshReader : public vtkDataObjectAlgorithm
{
public:
  static vtkPelxaMeshReader* New();
  vtkTypeMacro(vtkPelxaMeshReader, vtkDataObjectAlgorithm);
  void PrintSelf(ostream& os, vtkIndent indent) override;

  ///@{
  /**
   * The file: a path, or an http:// or https:// URL (read by byte ranges).
   */
  vtkSetStringMacro(FileName);
  vtkGetStringMacro(FileName);
  ///@}

  /**
   * The data arrays the file holds, by the names VTK gives them; only the
   * enabled ones are read. A mesh's coordinates and node indices are not in
   * it: they are always read.
   */
  vtkDataArraySelection* GetArraySelection();

protected:
  vtkPelxaMeshReader();
  ~vtkPelxaMeshReader() override;

  int RequestDataObject(vtkInformation*, vtkInformationVector**, vtkInformationVector*) override;
  int RequestInformation(vtkInformation*, vtkInformationVector**, vtkInformationVector*) override;
  int RequestData(vtkInformation*, vtkInformationVector**, vtkInformationVector*) override;

  char* FileName = nullptr;

private:
  vtkPelxaMeshReader(const vtkPelxaMeshReader&) = delete;
  void operator=(const vtkPelxaMeshReader&) = delete;

  struct Internals;
  std::unique_ptr<Internals> Internal;
};

#endif
