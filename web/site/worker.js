// The viewer's worker: it holds the library (the WebAssembly module) and the
// open document, and serves the library's reads synchronously, as the
// library asks for them: a local file with FileReaderSync, a URL with
// synchronous range requests. The page never waits on it.
'use strict';

importScripts('pelxamesh.js');

// Bytes of a URL fetched by the first request: the header of most files,
// which the library then reads without another round trip.
const FIRST_PIECE = 64 * 1024;
// Bytes of a URL kept after they were read (slices read ahead among them).
const CACHE_BYTES = 32 * 1024 * 1024;

let library = null;
let viewer = null;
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

class UrlSource {
  // url: the absolute URL fetched; name: the URL as the person gave it.
  constructor(url, name) {
    this.url = url;
    this.name = name || url;
    this.remote = true;
    this.whole = null;  // the body of a server that ignores ranges
    this.first = null;  // the bytes of the first request
    this.validator = null;  // [header, value] asking for the version first read
    this.open();
  }

  // Bytes read ahead (for the next slice while stepping) or lately, kept
  // up to CACHE_BYTES: [{offset, bytes}], the newest last.
  cached(offset, end) {
    for (const c of this.cache || [])
      if (c.offset <= offset && end <= c.offset + c.bytes.length)
        return c.bytes.subarray(offset - c.offset, end - c.offset);
    return null;
  }

  keep(offset, bytes) {
    this.cache = this.cache || [];
    this.cache.push({offset, bytes});
    let total = this.cache.reduce((n, c) => n + c.bytes.length, 0);
    while (total > CACHE_BYTES && this.cache.length > 1) total -= this.cache.shift().bytes.length;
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
      const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(xhr.getResponseHeader('Content-Range') || '');
      if (!range || Number(range[1]) !== 0)
        throw new Error('cannot be read: the server answered a range request without a usable Content-Range');
      this.size = Number(range[3]);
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

  read(offset, length) {
    const end = Math.min(offset + length, this.size);
    if (offset >= end) return new Uint8Array(0);
    if (this.whole) return this.whole.subarray(offset, end);
    if (this.first && end <= this.first.length) return this.first.subarray(offset, end);
    const hit = this.cached(offset, end);
    if (hit) return hit;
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
    const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(xhr.getResponseHeader('Content-Range') || '');
    if (!range || Number(range[1]) !== offset || Number(range[3]) !== this.size)
      throw new Error('the server answered with other bytes than those asked for');
    const bytes = new Uint8Array(xhr.response);
    this.keep(offset, bytes);
    return bytes;
  }
}

self.pxmRead = (handle, offset, length) => {
  const source = sources.get(handle);
  try {
    return source.read(offset, length);
  } catch (e) {
    source.error = String(e.message || e);
    return null;
  }
};

self.pxmReadError = (handle) => {
  const source = sources.get(handle);
  return (source && source.error) || 'the read failed';
};

self.pxmProgress = (done, expected) => {
  self.postMessage({type: 'progress', done, expected});
};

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
    return withMessages(viewer.open(handle, source.name, source.size, source.remote, source.identity));
  }
  if (request.type === 'slice') {
    const r = viewer.slice(request.array, request.axis, request.index, request.component, request.colormap,
                           request.low, request.high);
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
