// The viewer's worker: it holds the library (the WebAssembly module) and the
// open document, and serves the library's reads synchronously, as the
// library asks for them: a local file with FileReaderSync, a URL with
// synchronous range requests. The page never waits on it.
'use strict';

importScripts('pelxamesh.js');

// Bytes of a URL fetched by the first request: the header of most files,
// which the library takes over (web/browser_source.cpp) and then reads
// without another round trip. Which bytes every later request asks for
// (growing header pieces, ranges joined, bytes kept) the library plans: a
// source here only carries out the requests it is given.
const FIRST_PIECE = 64 * 1024;

// Items of a list sent to the page at most (arrays, menus, locations,
// fields, the entries of a parameter group): the page makes and lays out
// each one, and reads the message itself on its own thread, so tens of
// thousands would hold it for seconds. The page says how many are left out.
const LIST_LIMIT = 200;
// Element locations whose cells are drawn by their Nodes array (docs/conventions.md;
// Edges name theirs FromTo).
const FACE_KINDS = ['Triangles', 'BoundaryTriangles', 'Quadrilaterals', 'Tetrahedra', 'Pyramids', 'Prisms',
                    'Hexahedra', 'QuadraticTriangles', 'QuadraticQuadrilaterals', 'BiquadraticQuadrilaterals',
                    'QuadraticTetrahedra', 'QuadraticPyramids', 'QuadraticPrisms', 'BiquadraticPrisms',
                    'QuadraticHexahedra', 'TriquadraticHexahedra', 'VertexCells', 'QuadraticEdges'];

let library = null;
let viewer = null;
let described = null;  // the whole description of the open document
let stderrLines = [];
const sources = new Map();
let nextHandle = 1;

class FileSource {
  constructor(file) {
    this.file = file;
    this.name = file.name;
    this.size = file.size;
    this.remote = false;
    this.identity = `${file.name} ${file.size} ${file.lastModified}`;
    this.reader = new FileReaderSync();
  }

  read(offset, length) {
    const end = Math.min(offset + length, this.size);
    if (offset >= end) return new Uint8Array(0);
    return new Uint8Array(this.reader.readAsArrayBuffer(this.file.slice(offset, end)));
  }
}

// The status line of a failed request, as a person reads it.
function statusText(xhr) {
  return `the server answered ${xhr.status}${xhr.statusText ? ' ' + xhr.statusText : ''}`;
}

// Why a range answer cannot be taken as the bytes asked for (offset,
// length of a file of size bytes), or null when it can: a server or a proxy
// that answers with more, fewer or other bytes would otherwise have them
// read as the file's.
function wrongRange(xhr, offset, length, size) {
  const text = xhr.getResponseHeader('Content-Range') || '';
  const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(text);
  const asked = `bytes ${offset}-${offset + length - 1}`;
  if (!range) return `the server answered the range request for ${asked} without a usable Content-Range`;
  const body = xhr.response ? xhr.response.byteLength : 0;
  if (Number(range[1]) !== offset || Number(range[2]) !== offset + length - 1 ||
      Number(range[3]) !== size || body !== length)
    return `the server answered with other bytes than those asked for (${asked}/${size}; ` +
           `it sent ${body} bytes as "${text}")`;
  return null;
}

class UrlSource {
  // url: the absolute URL fetched; name: the URL as the person gave it.
  constructor(url, name) {
    this.url = url;
    this.name = name || url;
    this.remote = true;
    this.whole = null;  // the body of a server that ignores ranges
    this.first = null;  // the first answer's bytes, until the library takes them
    this.validator = null;  // [header, value] asking for the version first read
    this.open();
  }

  request(offset, length) {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', this.url, false);
    xhr.responseType = 'arraybuffer';
    xhr.setRequestHeader('Range', `bytes=${offset}-${offset + length - 1}`);
    if (this.validator) xhr.setRequestHeader(this.validator[0], this.validator[1]);
    try {
      xhr.send();
    } catch (e) {
      throw new Error(`cannot be fetched: ${e.message || e}`);
    }
    if (xhr.status === 0)
      throw new Error('cannot be fetched (no answer, or the server does not let this page read it)');
    return xhr;
  }

  open() {
    const xhr = this.request(0, FIRST_PIECE);
    if (xhr.status === 200) {
      // The whole file came: the server does not serve ranges.
      this.whole = new Uint8Array(xhr.response);
      this.size = this.whole.length;
    } else if (xhr.status === 206) {
      const total = /\/(\d+)$/.exec(xhr.getResponseHeader('Content-Range') || '');
      if (!total) throw new Error('cannot be read: the server answered a range request without a usable Content-Range');
      this.size = Number(total[1]);
      const wrong = wrongRange(xhr, 0, Math.min(FIRST_PIECE, this.size), this.size);
      if (wrong) throw new Error(`cannot be read: ${wrong}`);
      this.first = new Uint8Array(xhr.response);
    } else if (xhr.status === 416) {
      this.size = 0;  // nothing to read: an empty file
    } else {
      throw new Error(`cannot be read: ${statusText(xhr)}`);
    }
    const etag = xhr.getResponseHeader('ETag');
    const modified = xhr.getResponseHeader('Last-Modified');
    if (etag && !etag.startsWith('W/')) this.validator = ['If-Match', etag];
    else if (modified) this.validator = ['If-Unmodified-Since', modified];
    this.identity = `${etag || modified || ''} ${this.size}`;
  }

  // One request: the length bytes at offset, fewer only at the file's end.
  read(offset, length) {
    const end = Math.min(offset + length, this.size);
    if (offset >= end) return new Uint8Array(0);
    if (this.whole) return this.whole.subarray(offset, end);
    const xhr = this.request(offset, end - offset);
    if (xhr.status === 412)
      throw new Error('the file changed on the server since it was opened; open it again');
    if (xhr.status === 200) {
      // A server that stopped serving ranges: its whole body, cut here.
      const body = new Uint8Array(xhr.response);
      if (body.length !== this.size)
        throw new Error('the file changed on the server since it was opened; open it again');
      return body.subarray(offset, end);
    }
    if (xhr.status !== 206) throw new Error(`cannot be read: ${statusText(xhr)}`);
    const wrong = wrongRange(xhr, offset, end - offset, this.size);
    if (wrong) throw new Error(wrong);
    return new Uint8Array(xhr.response);
  }
}

self.pxmRead = (handle, offset, length) => {
  const source = sources.get(handle);
  try {
    const bytes = source.read(offset, length);
    // The module's memory past the length asked for is not the read's.
    if (bytes.length > length) throw new Error(`${bytes.length} bytes came for a read of ${length}`);
    return bytes;
  } catch (e) {
    source.error = String(e.message || e);
    return null;
  }
};

// The first answer's bytes of a URL, handed over once.
self.pxmFirstBytes = (handle) => {
  const source = sources.get(handle);
  const bytes = source && source.first;
  if (source) source.first = null;
  return bytes;
};

self.pxmReadError = (handle) => {
  const source = sources.get(handle);
  return (source && source.error) || 'the read failed';
};

self.pxmProgress = (done, expected) => {
  self.postMessage({type: 'progress', done, expected});
};

// A group's entries as the page gets them: the first LIST_LIMIT and their
// count; a group among them comes without its own entries, which the page
// asks for when it is opened.
function groupEntries(entries) {
  return {entries: entries.slice(0, LIST_LIMIT).map((e) => (e.entries ? {name: e.name, group: true} : e)),
          count: entries.length};
}

// What the page gets of a description: each list cut to its first items,
// with its length; the arrays of the menus (with slices; to colour a mesh
// by) chosen here, and the array the link names (wanted: a name or block
// reference) found here.
function pageInfo(info, wanted) {
  const arrays = info.arrays;
  const lattice = arrays.filter((a) => a.lattice);
  const colours = arrays.filter((a) => a.type !== 'char*' &&
    ((a.location === 'Nodes' && a.name !== 'Coordinates') || (FACE_KINDS.includes(a.location) && a.name !== 'Nodes') ||
     (a.location === 'Edges' && a.name !== 'FromTo')));
  const named = wanted === null || wanted === undefined || wanted === '' ? null
    : arrays.find((a) => a.name === wanted || a.reference === wanted || (a.reference && a.reference === '@' + wanted));
  const latticeShown = lattice.slice(0, LIST_LIMIT);
  if (named && named.lattice && !latticeShown.includes(named)) latticeShown.push(named);
  // Each lattice array carries its location's shape and geometry, so that
  // the page need not find a location that its shortened list may leave out.
  const locations = new Map(info.locations.map((l) => [l.name, l]));
  for (const a of latticeShown) {
    const l = locations.get(a.location);
    a.dims = l ? l.dims : null;
    a.geometry = l ? l.geometry || null : null;
  }
  return {
    file: info.file, format: info.format, version: info.version,
    locations: info.locations.slice(0, LIST_LIMIT), locationCount: info.locations.length,
    fields: info.fields.slice(0, LIST_LIMIT), fieldCount: info.fields.length,
    arrays: arrays.slice(0, LIST_LIMIT), arrayCount: arrays.length,
    latticeArrays: latticeShown, latticeCount: lattice.length,
    meshArrays: colours.slice(0, LIST_LIMIT), meshArrayCount: colours.length,
    hasMesh: arrays.some((a) => a.location === 'Nodes' && a.name === 'Coordinates' && a.dim === 3) &&
             arrays.some((a) => (FACE_KINDS.includes(a.location) && a.name === 'Nodes') ||
                                (a.location === 'Edges' && a.name === 'FromTo')),
    // The array to show: the one named, null when none is named, -2 when
    // there is no such array; firstLattice: the first with slices, or -1.
    named: named ? named : wanted === null || wanted === undefined || wanted === '' ? null : -2,
    firstLattice: lattice.length ? lattice[0].index : -1,
    parameters: groupEntries(info.parameters),
  };
}

// The library's messages of one operation, the lines it wrote to standard
// error among them.
function withMessages(result) {
  const messages = [...(result.messages || []), ...stderrLines];
  return {...result, messages};
}

// The source of an open request, or the reason it cannot be read. Made as
// the request arrives: a URL's first request then overlaps the loading of
// the library.
function sourceOf(request) {
  try {
    return {source: request.file ? new FileSource(request.file) : new UrlSource(request.url, request.name)};
  } catch (e) {
    const name = request.file ? request.file.name : request.name || request.url;
    return {error: `${name}: ${e.message || e}`};
  }
}

function run(request, opened) {
  stderrLines = [];
  if (request.type === 'open') {
    const {source, error} = opened;
    if (!source) return {ok: false, error, messages: []};
    const handle = nextHandle++;
    sources.clear();
    sources.set(handle, source);
    described = null;
    const r = withMessages(viewer.open(handle, source.name, source.size, source.remote, source.identity));
    if (!r.ok) return r;
    described = r.info;
    return {...r, info: pageInfo(r.info, request.wanted)};
  }
  if (request.type === 'parameters') {
    // The entries of the group at path (indices from the top).
    let entries = described ? described.parameters : null;
    for (const i of request.path) entries = entries && entries[i] && entries[i].entries;
    if (!entries) return {ok: false, error: 'no such parameter group', messages: []};
    return {ok: true, ...groupEntries(entries)};
  }
  if (request.type === 'slice') {
    const r = viewer.slice(request.array, request.axis, request.index, request.component, request.colormap,
                           request.low, request.high, request.step || 0);
    r.heapBytes = library.HEAPU8.length;
    return withMessages(r);
  }
  if (request.type === 'ramps')
    return {ok: true, gray: library.rampColours('gray'), viridis: library.rampColours('viridis')};
  if (request.type === 'mesh')
    return withMessages(viewer.mesh(request.array, request.component, request.colormap, request.low, request.high));
  if (request.type === 'stats') return withMessages(viewer.stats(request.array, request.component));
  return {ok: false, error: `unknown request ${request.type}`, messages: []};
}

// While a person steps through the slices of a file on a server, the next
// slice's bytes are fetched once the one asked for is on its way to the
// page: the step after it then costs no round trip. A request that comes
// in meanwhile waits for that one read at most.
let aheadTimer = null;
function readAhead(request, shown) {
  clearTimeout(aheadTimer);
  const next = shown.index + request.ahead;
  const source = [...sources.values()][0];
  if (!source || !source.remote || next < 0 || next >= shown.dims[shown.axis]) return;
  aheadTimer = setTimeout(() => {
    stderrLines = [];
    viewer.readAhead(request.array, request.axis, next, request.component);
  }, 0);
}

const ready = createPelxaMeshModule({
  print: (line) => stderrLines.push(line),
  printErr: (line) => stderrLines.push(line),
}).then((module) => {
  library = module;
  viewer = new module.Viewer();
});

self.onmessage = (event) => {
  const request = event.data;
  clearTimeout(aheadTimer);
  const opened = request.type === 'open' ? sourceOf(request) : null;
  ready.then(() => {
    let result;
    try {
      result = run(request, opened);
    } catch (e) {
      result = {ok: false, error: `the viewer failed: ${e.message || e}`, messages: stderrLines};
    }
    result.type = request.type;
    result.id = request.id;
    if (request.type === 'slice' && result.ok && request.ahead) readAhead(request, result);
    const transfer = result.rgba ? [result.rgba.buffer, result.values.buffer]
                   : result.position ? [result.position.buffer, result.normal.buffer, result.colour.buffer] : [];
    self.postMessage(result, transfer);
  }, (e) => {
    self.postMessage({type: request.type, id: request.id, ok: false,
                      error: `the library could not be loaded: ${e.message || e}`, messages: []});
  });
};
