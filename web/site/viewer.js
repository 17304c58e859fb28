// The viewer page: it lays out what the library (in worker.js) reads, draws
// slices and keeps the view in the link. All text from files, URLs and
// messages goes into the page as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const AXES = ['x', 'y', 'z'];
const ZOOMS = [0.125, 0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64];
// Arrays up to this size get their statistics at once; larger ones on request.
const AUTO_STATS_BYTES = 64 * 1024 * 1024;
// A request that takes longer than this shows its progress.
const PROGRESS_DELAY_MS = 250;
// The axes across (u) and up (v) a slice across x, y and z.
const PLANE_AXES = [[1, 2], [0, 2], [0, 1]];
// The side views' box, in CSS pixels.
const SIDE_PIXELS = 280;
// Arrays up to this size open in the three-view layout: a side view across
// x of a larger one reads much of the file.
const THREE_VIEW_BYTES = 64 * 1024 * 1024;

const view = {
  source: null,     // {url} or {file}
  info: null,       // the document's description
  array: -1,        // index in the document's list of arrays
  arrays: new Map(),  // index -> the arrays' entries the page got
  axis: 2,
  index: -1,        // -1: the middle slice
  component: 0,
  step: 0,          // along a series' fourth dimension
  colormap: '',     // '' automatic
  low: '',          // range ends as typed; '' automatic
  high: '',
  zoom: 1,
  layout: 3,        // 1: the main view alone; 3: with the two across the other axes
  cursor: null,     // the crosshair's node [i, j, k]; cursor[axis] is the main view's index
  pan: null,        // a link's pan to apply at the next slice drawn
  slice: null,      // the slice drawn
  sliceKey: null,
  sides: [{}, {}],  // the side views: {key, slice}
  stats: null,
};

// ------------------------------------------------------------------ state

function setState(state) {
  document.body.dataset.state = state;
}

function showMessage(title, lines) {
  $('message-title').textContent = title;
  $('message-text').textContent = lines.filter((l) => l).join('\n');
  $('message').hidden = false;
}

function clearMessage() {
  $('message').hidden = true;
  $('message-title').textContent = '';
  $('message-text').textContent = '';
}

function fail(title, result) {
  const lines = [];
  // The library's own messages first: they name the file and the line.
  for (const m of (result && result.messages) || []) if (!lines.includes(m)) lines.push(m);
  if (result && result.error && !lines.includes(result.error)) lines.push(result.error);
  showMessage(title, lines);
  setState('error');
}

// ----------------------------------------------------------------- worker

let worker = null;
let nextId = 1;
const pending = new Map();   // id -> {resolve, request}
let progressTimer = null;

function startWorker() {
  worker = new Worker('worker.js');
  worker.onmessage = (event) => {
    const m = event.data;
    if (m.type === 'progress') {
      showProgress(m.done, m.expected);
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (pending.size === 0) hideProgress();
    p.resolve(m);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    for (const [, p] of pending)
      p.resolve({ok: false, error: `the viewer's worker failed: ${event.message || 'unknown error'}`, messages: []});
    pending.clear();
    hideProgress();
  };
}

function ask(request) {
  const id = nextId++;
  request.id = id;
  return new Promise((resolve) => {
    pending.set(id, {resolve, request});
    worker.postMessage(request);
    if (!progressTimer)
      progressTimer = setTimeout(() => {
        if (pending.size) $('progress').hidden = false;
      }, PROGRESS_DELAY_MS);
  });
}

function showProgress(done, expected) {
  const bar = $('progress-bar');
  if (expected > 0) {
    bar.max = expected;
    bar.value = Math.min(done, expected);
    $('progress-text').textContent = `Reading: ${formatBytes(done)} of ${formatBytes(expected)}`;
  } else {
    bar.removeAttribute('value');
    $('progress-text').textContent = `Reading: ${formatBytes(done)}`;
  }
}

function hideProgress() {
  clearTimeout(progressTimer);
  progressTimer = null;
  $('progress').hidden = true;
  $('progress-text').textContent = 'Reading…';
  $('progress-bar').value = 0;
}

// Stops the work under way: the worker is ended (its synchronous reads
// cannot be interrupted otherwise) and a new one opens the file again.
async function cancel() {
  worker.terminate();
  for (const [, p] of pending) p.resolve({ok: false, cancelled: true, messages: []});
  pending.clear();
  hideProgress();
  startWorker();
  if (!view.source) return;
  const r = await ask({type: 'open', ...view.source});
  if (!r.ok) {
    fail('The file could not be opened again', r);
    return;
  }
  showMessage('Cancelled', ['The work was stopped. Change the view to read again.']);
  setState('ready');
}

// ---------------------------------------------------------------- numbers

// Text of v with digits significant digits, as printf's "%.*g" writes it.
function formatG(v, digits) {
  if (v === null || v === undefined) return '-';
  if (Number.isNaN(v)) return 'nan';
  if (!Number.isFinite(v)) return v > 0 ? 'inf' : '-inf';
  if (v === 0) return Object.is(v, -0) ? '-0' : '0';
  const exp = v.toExponential(digits - 1);
  const x = Number(exp.slice(exp.indexOf('e') + 1));
  const trim = (s) => (s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s);
  if (x < -4 || x >= digits) {
    const mantissa = trim(exp.slice(0, exp.indexOf('e')));
    return `${mantissa}e${x < 0 ? '-' : '+'}${String(Math.abs(x)).padStart(2, '0')}`;
  }
  return trim(v.toFixed(Math.max(0, digits - 1 - x)));
}

function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let u = -1;
  do {
    n /= 1024;
    ++u;
  } while (n >= 1024 && u < units.length - 1);
  return `${n.toFixed(n < 10 ? 1 : 0)} ${units[u]}`;
}

// A range end as typed: '' is automatic (NaN for the library).
function rangeEnd(text) {
  const t = text.trim();
  if (t === '') return {ok: true, value: NaN};
  const v = Number(t);
  return Number.isFinite(v) ? {ok: true, value: v} : {ok: false};
}

// ------------------------------------------------------------------- info

function cell(row, text, number) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (number) td.className = 'number';
  row.appendChild(td);
}

// The words for the items of a list that are not shown. The worker sends
// the first items of a long list and its length (worker.js, LIST_LIMIT).
function notShown(count, noun) {
  return `${count} more ${noun} not shown`;
}

// Rows of a table, then a row saying how many of total are not shown.
function fillTable(id, rows, fill, total, noun) {
  const body = $(id).querySelector('tbody');
  body.replaceChildren();
  rows.forEach((r, i) => {
    const tr = document.createElement('tr');
    fill(tr, r, i);
    body.appendChild(tr);
  });
  if (total > rows.length) {
    const tr = document.createElement('tr');
    tr.className = 'not-shown';
    const td = document.createElement('td');
    td.colSpan = $(id).querySelector('thead tr').cells.length;
    td.textContent = notShown(total - rows.length, noun);
    tr.appendChild(td);
    body.appendChild(tr);
  }
}

// Options of a menu, then a disabled one saying how many of total are not
// shown.
function fillMenu(select, items, option, total, noun) {
  for (const item of items) select.appendChild(option(item));
  if (total > items.length) {
    const o = document.createElement('option');
    o.disabled = true;
    o.textContent = `(${notShown(total - items.length, noun)}: name one in the link)`;
    select.appendChild(o);
  }
}

// The entries of a parameter group ({entries, count}, path: its indices
// from the top); a group's own entries are asked for when it is opened.
function parameterList(group, path) {
  const ul = document.createElement('ul');
  ul.className = 'tree';
  group.entries.forEach((e, i) => {
    const li = document.createElement('li');
    if (e.group) {
      const d = document.createElement('details');
      const s = document.createElement('summary');
      s.textContent = e.name === null ? '(unnamed)' : e.name;
      d.appendChild(s);
      d.addEventListener('toggle', async () => {
        if (!d.open || d.dataset.asked) return;
        d.dataset.asked = 'yes';
        const r = await ask({type: 'parameters', path: [...path, i]});
        if (r.ok) d.appendChild(parameterList(r, [...path, i]));
        else delete d.dataset.asked;
      });
      li.appendChild(d);
    } else {
      const value = e.value !== undefined ? JSON.stringify(e.value)
                                          : e.values.map((v) => (v === null ? 'nan' : String(v))).join(' ');
      li.textContent = `${e.type} ${e.name === null ? '(unnamed)' : e.name} ${value}`;
    }
    ul.appendChild(li);
  });
  if (group.count > group.entries.length) {
    const li = document.createElement('li');
    li.className = 'not-shown';
    li.textContent = notShown(group.count - group.entries.length, 'entries');
    ul.appendChild(li);
  }
  return ul;
}

function arrayLabel(a) {
  return `${a.name === null ? '(unnamed)' : a.name}${a.reference ? ' (' + a.reference + ')' : ''}`;
}

function showInfo(info) {
  $('info-file').textContent = info.file;
  $('info-format').textContent = `${info.format}, version ${info.version}`;
  fillTable('info-locations', info.locations, (tr, l) => {
    cell(tr, l.name === null ? '(unnamed)' : l.name);
    cell(tr, l.dims.join(' × '), true);
    cell(tr, l.nodes, true);
  }, info.locationCount, 'locations');
  fillTable('info-arrays', info.arrays, (tr, a) => {
    cell(tr, a.reference);
    cell(tr, a.name === null ? '(unnamed)' : a.name);
    cell(tr, `${a.type}${a.dim > 1 ? '[' + a.dim + ']' : ''}`);
    cell(tr, a.location === null ? '(detached)' : a.location);
    cell(tr, a.codec || '');
    cell(tr, a.packedBytes === null ? '' : a.packedBytes, true);
    cell(tr, a.bytes, true);
  }, info.arrayCount, 'arrays');
  fillTable('info-fields', info.fields, (tr, f) => {
    cell(tr, f.name === null ? '(unnamed)' : f.name);
    cell(tr, `${f.type}${f.dim > 1 ? '[' + f.dim + ']' : ''}`);
    cell(tr, f.method);
    cell(tr, f.arrays.map((r) => r || '(removed)').join(' '));
  }, info.fieldCount, 'fields');
  $('info-fields').previousElementSibling.hidden = info.fields.length === 0;
  $('info-fields').hidden = info.fields.length === 0;
  $('parameter-tree').replaceChildren(parameterList(info.parameters, []));
  $('info-parameters').open = false;

  $('content').hidden = false;
}

function arrayOption(a, text) {
  const o = document.createElement('option');
  o.value = String(a.index);
  o.textContent = text;
  return o;
}

// The menu of the arrays with slices.
function showArrayMenu(info) {
  const select = $('array');
  select.replaceChildren();
  fillMenu(select, info.latticeArrays, (a) => arrayOption(a, arrayLabel(a)), info.latticeCount, 'arrays');
}

// ------------------------------------------------------------------- mesh

let meshView = null;

function showMeshControls(info) {
  const select = $('mesh-array');
  select.replaceChildren();
  const none = document.createElement('option');
  none.value = '-1';
  none.textContent = '(one colour)';
  select.appendChild(none);
  fillMenu(select, info.meshArrays, (a) => arrayOption(a, `${arrayLabel(a)} on ${a.location}`),
           info.meshArrayCount, 'arrays');
  const first = info.meshArrays[0];
  select.value = first ? String(first.index) : '-1';
  $('mesh-colormap').value = '';
  $('mesh-view').hidden = false;
}

async function requestMesh(keepView) {
  if (!meshView) meshView = new MeshView($('mesh'));
  if (!meshView.available) {
    $('mesh-summary').textContent = '(this browser gives the page no WebGL: the mesh cannot be drawn)';
    return true;
  }
  setState('loading');
  const r = await ask({type: 'mesh', array: Number($('mesh-array').value), component: 0,
                       colormap: $('mesh-colormap').value, low: NaN, high: NaN});
  if (r.cancelled) return false;
  if (!r.ok) {
    fail('The mesh could not be drawn', r);
    return false;
  }
  meshView.show(r, keepView);
  $('mesh-summary').textContent = `${r.triangles} surface triangles` + (r.lines ? `, ${r.lines} line segment${r.lines === 1 ? '' : 's'}` : '') +
    (r.points ? `, ${r.points} point${r.points === 1 ? '' : 's'}` : '') + ` of ${r.locations.join(', ')}, ${r.nodes} nodes`;
  const legend = $('mesh-legend');
  legend.replaceChildren();
  if (Number($('mesh-array').value) >= 0) {
    if (r.colormap === 'labels') {
      if (r.manyLabels) legend.textContent = 'labels (more than 64 values)';
      for (const l of r.labels) {
        const item = document.createElement('span');
        const sw = document.createElement('span');
        sw.className = 'swatch';
        sw.style.background = `rgb(${l.rgb[0]}, ${l.rgb[1]}, ${l.rgb[2]})`;
        item.appendChild(sw);
        item.appendChild(document.createTextNode(formatG(l.value, r.digits) + (l.name ? ` ${l.name}` : '')));
        legend.appendChild(item);
      }
    } else {
      const low = document.createElement('span');
      low.textContent = formatG(r.low, r.digits);
      const high = document.createElement('span');
      high.textContent = formatG(r.high, r.digits);
      legend.append(low, rampCanvas(r.colormap), high);
    }
  }
  document.body.dataset.mesh = 'drawn';
  setState('ready');
  return true;
}

// ------------------------------------------------------------------ slice

function applySliceControls(s) {
  const a = view.arrays.get(view.array);
  const n = s.dims[s.axis];
  $('index').max = String(n - 1);
  $('index').value = String(s.index);
  $('index-number').max = String(n - 1);
  $('index-number').value = String(s.index);
  $('index-count').textContent = `of 0…${n - 1}`;
  const comp = $('component');
  if (comp.options.length !== s.components) {
    comp.replaceChildren();
    for (let c = 0; c < s.components; ++c) {
      const o = document.createElement('option');
      o.value = String(c);
      o.textContent = String(c);
      comp.appendChild(o);
    }
  }
  comp.value = String(s.component);
  comp.disabled = s.components < 2;
  $('axis').value = AXES[s.axis];
  // A 2-dimensional lattice has one slice across z.
  for (const o of $('axis').options) o.disabled = s.nDim < 3 && o.value !== 'z';
  $('array').value = String(view.array);
  $('colormap').value = view.colormap;
  $('range-low').value = view.low;
  $('range-high').value = view.high;
  const labels = s.colormap === 'labels';
  $('range-low').disabled = labels && view.colormap === 'labels';
  $('range-high').disabled = labels && view.colormap === 'labels';
  if (!labels) {
    $('range-low').placeholder = formatG(s.low, s.digits);
    $('range-high').placeholder = formatG(s.high, s.digits);
  }
  $('no-slice').hidden = true;
  // A series (an fMRI run, say) keeps its time steps along a fourth
  // dimension, or as components: a slider steps through them as the index
  // slider steps through slices.
  const steps = s.steps > 1;
  $('time').hidden = !steps && s.components < 2;
  $('time-label').textContent = steps ? 'Time' : 'Component';
  $('time-slider').max = String(steps ? s.steps - 1 : s.components - 1);
  $('time-slider').value = String(steps ? s.step : s.component);
  $('time-value').textContent = $('time-slider').value;
  $('layout').disabled = s.nDim < 3;
  void a;
}

function drawSlice(s) {
  const canvas = $('slice');
  canvas.width = s.width;
  canvas.height = s.height;
  const ctx = canvas.getContext('2d');
  ctx.putImageData(new ImageData(s.rgba, s.width, s.height), 0, 0);
  const fit = view.zoom === null;
  if (fit) view.zoom = fittingZoom(s);
  applyZoom();
  if (fit || view.pan) {
    // The pan of a link, in nodes of the finer axis from the top left.
    const vp = $('viewport');
    vp.scrollLeft = view.pan ? view.pan[0] * view.zoom : 0;
    vp.scrollTop = view.pan ? view.pan[1] * view.zoom : 0;
    view.pan = null;
  }
  showGeometryNote();
  drawLegend(s);
  // For measurements: when each slice was drawn, and the library's memory.
  performance.mark('slice-drawn', {detail: {index: s.index, heapBytes: s.heapBytes}});
}

// A side view: slice s fitted into a square of SIDE_PIXELS.
function drawSide(k, s) {
  const figure = document.querySelectorAll('#side-views figure')[k];
  const canvas = figure.querySelector('canvas');
  canvas.width = s.width;
  canvas.height = s.height;
  canvas.getContext('2d').putImageData(new ImageData(s.rgba, s.width, s.height), 0, 0);
  const [pu, pv] = pixelsPerNode(s.axis, 1);
  const z = Math.min(SIDE_PIXELS / (s.width * pu), SIDE_PIXELS / (s.height * pv));
  canvas.style.width = `${s.width * pu * z}px`;
  canvas.style.height = `${s.height * pv * z}px`;
  const [a, b] = PLANE_AXES[s.axis];
  figure.querySelector('figcaption').textContent =
    `${AXES[s.axis]} = ${s.index} (${AXES[a]} across, ${AXES[b]} up)`;
  figure.dataset.axis = AXES[s.axis];
  figure.dataset.index = String(s.index);
}

function drawLegend(s) {
  const legend = $('legend');
  legend.replaceChildren();
  if (s.colormap === 'labels') {
    if (s.manyLabels) {
      legend.textContent = 'labels (more than 64 values in this slice)';
      return;
    }
    for (const l of s.labels) {
      const item = document.createElement('span');
      const sw = document.createElement('span');
      sw.className = 'swatch';
      sw.style.background = `rgb(${l.rgb[0]}, ${l.rgb[1]}, ${l.rgb[2]})`;
      item.appendChild(sw);
      item.appendChild(document.createTextNode(formatG(l.value, s.digits)));
      legend.appendChild(item);
    }
  } else {
    const low = document.createElement('span');
    low.textContent = formatG(s.low, s.digits);
    const high = document.createElement('span');
    high.textContent = formatG(s.high, s.digits);
    legend.append(low, rampCanvas(s.colormap), high);
  }
  if (s.nan > 0) {
    const n = document.createElement('span');
    n.textContent = `${s.nan} NaN (magenta)`;
    legend.appendChild(n);
  }
}

// The colours of the ramps, as the library gives them (asked for at start).
let rampColours = null;
function rampCanvas(map) {
  const c = document.createElement('canvas');
  c.width = 256;
  c.height = 12;
  const ctx = c.getContext('2d');
  const colours = rampColours && rampColours[map];
  for (let i = 0; i < 256; ++i) {
    const rgb = colours ? colours.subarray(3 * i, 3 * i + 3) : [i, i, i];
    ctx.fillStyle = `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`;
    ctx.fillRect(i, 0, 1, 12);
  }
  return c;
}

// The node of slice s under the point (x, y) of its canvas's box, whose
// size is width x height CSS pixels.
function nodeAt(s, x, y, width, height) {
  const u = Math.floor(x * s.width / width);
  const row = Math.floor(y * s.height / height);
  if (u < 0 || row < 0 || u >= s.width || row >= s.height) return null;
  const v = s.height - 1 - row;  // the top row shows the plane's last line
  let ijk;
  if (s.axis === 2) ijk = [u, v, s.index];
  else if (s.axis === 1) ijk = [u, s.index, v];
  else ijk = [s.index, u, v];
  return {u, v, ijk: s.nDim < 3 ? ijk.slice(0, 2) : ijk, value: s.values[v * s.width + u]};
}

function showPointer(event, s, canvas) {
  if (!s) return;
  const rect = canvas.getBoundingClientRect();
  const n = nodeAt(s, event.clientX - rect.left, event.clientY - rect.top, rect.width, rect.height);
  if (!n) {
    $('pointer').textContent = '\u00a0';
    return;
  }
  const g = geometry();
  // The node's place in the file's units: origin plus index times spacing.
  const at = g.indexSpace ? '' : ` at (${n.ijk.map((i, a) => formatG(g.origin[a] + i * g.spacing[a], 6)).join(', ')})`;
  $('pointer').textContent = `node (${n.ijk.join(', ')}) = ${formatG(n.value, s.digits)}` +
                             (s.components > 1 ? ` (component ${s.component})` : '') +
                             (s.steps > 1 ? ` (time ${s.step})` : '') + at;
}

// ------------------------------------------------------------- geometry

// The lattice's origin and spacing; indexSpace when the page draws one
// square per node (a curvilinear lattice, or a box that cannot be used).
function geometry() {
  const a = view.arrays.get(view.array);
  const g = a && a.geometry;
  if (g && !g.curvilinear && !g.error) return {origin: g.origin, spacing: g.spacing, indexSpace: false};
  return {origin: [0, 0, 0], spacing: [1, 1, 1], indexSpace: true};
}

// CSS pixels per node across (u) and up (v) a slice across axis at zoom z:
// the lattice's finest spacing gets z pixels per node, the others as many
// more as they are wider.
function pixelsPerNode(axis, z) {
  const sp = geometry().spacing;
  const a = view.arrays.get(view.array);
  const nDim = a && a.dims ? Math.min(3, a.dims.length) : 3;
  const unit = Math.min(...sp.slice(0, nDim));
  const [u, v] = PLANE_AXES[axis];
  return [z * sp[u] / unit, z * sp[v] / unit];
}

function showGeometryNote() {
  const a = view.arrays.get(view.array);
  const g = a && a.geometry;
  const note = $('geometry-note');
  note.hidden = !g || (!g.curvilinear && !g.error);
  if (g && g.curvilinear)
    note.textContent = 'This lattice is curvilinear (its Coordinates array places each node): the slices are ' +
                       'drawn in index space, one square per node.';
  else if (g && g.error)
    note.textContent = `The lattice's geometry cannot be used (${g.error}): the slices are drawn one square per node.`;
}

// A bar of a round length in the file's units under the main view.
function drawScaleBar() {
  const bar = $('scale-bar');
  const s = view.slice;
  bar.hidden = !s;
  if (!s) return;
  const g = geometry();
  const u = PLANE_AXES[s.axis][0];
  const perUnit = pixelsPerNode(s.axis, view.zoom)[0] / g.spacing[u];
  // The longest of 1, 2 or 5 times a power of ten that fits in 120 pixels.
  const base = Math.pow(10, Math.floor(Math.log10(120 / perUnit)));
  const length = [5, 2, 1].map((m) => m * base).find((l) => l * perUnit <= 120) || base;
  bar.querySelector('.bar').style.width = `${length * perUnit}px`;
  bar.querySelector('.length').textContent = g.indexSpace ? `${formatG(length, 6)} nodes`
                                                          : `${formatG(length, 6)} (the file's units)`;
  bar.dataset.length = String(length);
  bar.dataset.pixels = String(length * perUnit);
}

// The crosshair of each view at the node view.cursor.
function drawCrosshairs() {
  const place = (box, s) => {
    if (!s || !view.cursor) return;
    const canvas = box.querySelector('canvas');
    const w = parseFloat(canvas.style.width) || s.width;
    const h = parseFloat(canvas.style.height) || s.height;
    const [a, b] = PLANE_AXES[s.axis];
    box.querySelector('.cross-u').style.left = `${(view.cursor[a] + 0.5) * w / s.width}px`;
    box.querySelector('.cross-v').style.top = `${(s.height - 0.5 - view.cursor[b]) * h / s.height}px`;
  };
  place($('slice-box'), view.slice);
  document.querySelectorAll('#side-views .slice-box').forEach((box, k) => place(box, view.sides[k].slice));
}

// Whether the three views are shown: a 3-dimensional lattice in layout 3.
function threeViews() {
  const a = view.arrays.get(view.array);
  return view.layout === 3 && !!a && !!a.dims && a.dims.length >= 3;
}

// ------------------------------------------------------------------- zoom

function applyZoom() {
  const canvas = $('slice');
  const [pu, pv] = pixelsPerNode(view.slice ? view.slice.axis : view.axis, view.zoom);
  canvas.style.width = `${canvas.width * pu}px`;
  canvas.style.height = `${canvas.height * pv}px`;
  $('zoom-level').textContent = String(view.zoom);
  drawScaleBar();
  drawCrosshairs();
}

function setZoom(z, anchor) {
  const vp = $('viewport');
  const old = view.zoom;
  view.zoom = z;
  // Keep the node under the anchor (or the viewport's middle) where it is.
  const ax = anchor ? anchor.x : vp.clientWidth / 2;
  const ay = anchor ? anchor.y : vp.clientHeight / 2;
  const cx = (vp.scrollLeft + ax) / old;
  const cy = (vp.scrollTop + ay) / old;
  applyZoom();
  vp.scrollLeft = cx * z - ax;
  vp.scrollTop = cy * z - ay;
  updateLink();
}

function stepZoom(direction, anchor) {
  let i = ZOOMS.findIndex((z) => z >= view.zoom);
  if (i < 0) i = ZOOMS.length - 1;
  if (direction > 0 && ZOOMS[i] === view.zoom) ++i;
  if (direction < 0) --i;
  i = Math.max(0, Math.min(ZOOMS.length - 1, i));
  setZoom(ZOOMS[i], anchor);
}

// The largest zoom at which slice s fits the room beside the info panel
// (and beside the side views when they are shown).
function fittingZoom(s) {
  const [pu, pv] = pixelsPerNode(s.axis, 1);
  const side = threeViews() ? SIDE_PIXELS + 24 : 0;
  const room = Math.min(($('views').clientWidth - side - 4) / (s.width * pu),
                        (window.innerHeight * 0.7 - 4) / (s.height * pv));
  const fit = ZOOMS.filter((z) => z <= room);
  return fit.length ? fit[fit.length - 1] : ZOOMS[0];
}

function fitZoom() {
  if (view.slice) setZoom(fittingZoom(view.slice));
}

// ------------------------------------------------------------------- link

function updateLink() {
  const q = new URLSearchParams();
  if (view.source && view.source.url) q.set('url', view.linkUrl);
  if (view.info && view.array >= 0) {
    const a = view.arrays.get(view.array);
    q.set('array', a.name !== null ? a.name : a.reference);
    q.set('axis', AXES[view.axis]);
    if (view.slice) q.set('index', String(view.slice.index));
    if (view.component) q.set('component', String(view.component));
    if (view.step) q.set('time', String(view.step));
    if (view.colormap) q.set('colormap', view.colormap);
    if (view.low !== '' || view.high !== '') q.set('range', `${view.low.trim()}:${view.high.trim()}`);
    if (view.zoom !== 1) q.set('zoom', String(view.zoom));
    q.set('layout', String(view.layout));
    // The crosshair's node: the indices of the other two views.
    if (view.cursor && view.slice && view.slice.nDim === 3) q.set('cursor', view.cursor.join(','));
    const vp = $('viewport');
    const pan = [vp.scrollLeft, vp.scrollTop].map((p) => Math.round(p / view.zoom * 10) / 10);
    if (view.slice && (pan[0] || pan[1])) q.set('pan', pan.join(','));
  }
  const link = `${location.pathname}?${q.toString()}`;
  $('view-link').href = link;
  if (view.source && view.source.url) history.replaceState(null, '', link);
}

// --------------------------------------------------------------- requests

let sliceBusy = false;
let sliceAgain = false;

// What a view shows, to tell whether it must be asked for again.
function viewKey(axis, index, colormap) {
  return JSON.stringify([view.array, axis, index, view.component, view.step, colormap, view.low, view.high]);
}

// The controls show the view asked for while it loads.
function showAsked() {
  $('axis').value = AXES[view.axis];
  if (view.index >= 0) {
    $('index').value = String(view.index);
    $('index-number').value = String(view.index);
  }
  $('views').dataset.layout = threeViews() ? '3' : '1';
  $('layout').value = String(view.layout);
}

// Asks for the slices of the current view: the main one, then in the
// three-view layout the two across the other axes through the crosshair.
// While one is under way the last change waits and is asked for after it
// (a slider dragged fast skips).
async function requestSlice() {
  if (sliceBusy) {
    sliceAgain = true;
    setState('loading');
    return;
  }
  sliceBusy = true;
  do {
    sliceAgain = false;
    const low = rangeEnd(view.low);
    const high = rangeEnd(view.high);
    if (!low.ok || !high.ok) {
      fail('The range is not valid', {error: 'each end of the range is a finite number, or empty for automatic'});
      break;
    }
    if (!Number.isNaN(low.value) && !Number.isNaN(high.value) && !(low.value < high.value)) {
      fail('The range is not valid', {error: 'the lower end must be less than the upper end'});
      break;
    }
    setState('loading');
    showAsked();
    if (!view.slice || view.sliceKey !== viewKey(view.axis, view.index, view.colormap)) {
      // Stepping through the slices, the worker reads the next one ahead.
      const ahead = view.stepping || 0;
      view.stepping = 0;
      const r = await ask({type: 'slice', array: view.array, axis: view.axis, index: view.index,
                           component: view.component, colormap: view.colormap, low: low.value, high: high.value,
                           step: view.step, ahead});
      if (r.cancelled) break;
      if (!r.ok) {
        fail('The slice could not be shown', r);
        break;
      }
      if (sliceAgain) continue;
      clearMessage();
      view.slice = r;
      view.index = r.index;
      view.sliceKey = viewKey(view.axis, r.index, view.colormap);
      if (!view.cursor || view.cursor.length !== 3)
        view.cursor = r.dims.map((n) => Math.floor(n / 2));
      view.cursor = view.cursor.map((c, a) => Math.max(0, Math.min(r.dims[a] - 1, c)));
      view.cursor[r.axis] = r.index;
      applySliceControls(r);
      drawSlice(r);
    }
    if (threeViews()) {
      // The side views take the main view's colours (its automatic choice
      // too), so that one label or one value looks the same in all three.
      const colormap = view.colormap || view.slice.colormap;
      const others = PLANE_AXES[view.axis];
      for (let k = 0; k < 2 && !sliceAgain; ++k) {
        const axis = others[k];
        const key = viewKey(axis, view.cursor[axis], colormap);
        if (view.sides[k].key === key) continue;
        const r = await ask({type: 'slice', array: view.array, axis, index: view.cursor[axis],
                             component: view.component, colormap, low: low.value, high: high.value,
                             step: view.step, ahead: 0});
        if (r.cancelled) break;
        if (!r.ok) {
          fail('The slice could not be shown', r);
          break;
        }
        if (sliceAgain) break;
        view.sides[k] = {key, slice: r};
        drawSide(k, r);
      }
      if (sliceAgain) continue;
    }
    drawCrosshairs();
    updateLink();
    if (document.body.dataset.state !== 'error') setState('ready');
  } while (sliceAgain);
  sliceBusy = false;
}

async function requestStats(force) {
  const a = view.arrays.get(view.array);
  $('stats-array').textContent = arrayLabel(a);
  $('stats-table').querySelector('tbody').replaceChildren();
  $('histogram').getContext('2d').clearRect(0, 0, 512, 120);
  $('histogram').hidden = true;
  $('histogram-range').textContent = '';
  if (!force && a.bytes > AUTO_STATS_BYTES) {
    $('stats-run').hidden = false;
    $('histogram-range').textContent =
      `The array holds ${formatBytes(a.bytes)}: its statistics read all of it.`;
    return;
  }
  $('stats-run').hidden = true;
  const wanted = view.array;
  const r = await ask({type: 'stats', array: view.array, component: view.component});
  if (r.cancelled || wanted !== view.array) return;
  if (!r.ok) {
    fail('The statistics could not be computed', r);
    return;
  }
  view.stats = r;
  $('histogram').hidden = false;
  fillTable('stats-table', r.components, (tr, c, i) => {
    cell(tr, i, true);
    cell(tr, formatG(c.min, r.digits), true);
    cell(tr, formatG(c.max, r.digits), true);
    cell(tr, formatG(c.mean, r.digits), true);
    cell(tr, c.nan, true);
    cell(tr, c.infinite, true);
  }, r.components.length, 'components');
  drawHistogram(r);
}

function drawHistogram(r) {
  const h = r.histogram;
  const canvas = $('histogram');
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!h.counts.length) {
    $('histogram-range').textContent = 'No finite values.';
    return;
  }
  const peak = Math.max(...h.counts);
  const w = canvas.width / h.counts.length;
  ctx.fillStyle = '#455a64';
  h.counts.forEach((n, i) => {
    // Square root heights keep small counts visible beside a large one.
    const height = peak > 0 ? Math.sqrt(n / peak) * (canvas.height - 2) : 0;
    ctx.fillRect(i * w, canvas.height - height, Math.max(1, w - (w > 3 ? 1 : 0)), height);
  });
  const top = h.integers ? h.low + h.counts.length - 1 : h.low + h.width * h.counts.length;
  $('histogram-range').textContent = `component ${r.component}: ${formatG(h.low, r.digits)} to ` +
    `${formatG(top, r.digits)}, ${h.counts.length} bins, heights by square root of the count`;
}

// ------------------------------------------------------------------- open

async function openSource(source, query) {
  clearMessage();
  setState('loading');
  view.source = source;
  view.slice = null;
  view.stats = null;
  view.linkUrl = source.url ? query.get('url') : null;
  // The controls show the view asked for while the file opens.
  if (AXES.includes(query.get('axis'))) $('axis').value = query.get('axis');
  if (/^\d+$/.test(query.get('index') || '')) $('index-number').value = query.get('index');
  const wanted = query.get('array');
  const r = await ask({type: 'open', ...source, wanted});
  if (r.cancelled) return;
  if (!r.ok) {
    $('content').hidden = true;
    view.info = null;
    view.arrays = new Map();
    fail('The file could not be opened', r);
    return;
  }
  view.info = r.info;
  view.arrays = new Map();
  for (const list of [r.info.arrays, r.info.latticeArrays, r.info.meshArrays])
    for (const a of list) view.arrays.set(a.index, a);
  if (r.info.named && r.info.named !== -2) view.arrays.set(r.info.named.index, r.info.named);
  showInfo(r.info);
  $('mesh-view').hidden = true;
  delete document.body.dataset.mesh;
  if (r.info.hasMesh) {
    showMeshControls(r.info);
    if (!await requestMesh(false)) return;
  }
  view.array = r.info.named === null ? r.info.firstLattice : r.info.named === -2 ? -2 : r.info.named.index;
  if (view.array === -2) {
    fail('No such array', {error: `${r.info.file}: no array named ${wanted}`});
    view.array = r.info.firstLattice;
  }
  if (view.array < 0) {
    $('slice-view').hidden = true;
    $('stats').hidden = true;
    $('no-slice').hidden = false;
    $('no-slice').textContent = 'No array of this file lies on a 2- or 3-dimensional lattice: there is no slice to show.';
    if (document.body.dataset.state !== 'error') setState('ready');
    return;
  }
  showArrayMenu(r.info);
  $('slice-view').hidden = false;
  $('no-slice').hidden = true;
  $('stats').hidden = false;
  const axis = AXES.indexOf(query.get('axis') || 'z');
  view.axis = axis < 0 ? 2 : axis;
  const index = query.get('index');
  view.index = index !== null && /^\d+$/.test(index) ? Number(index) : -1;
  const component = query.get('component');
  view.component = component !== null && /^\d+$/.test(component) ? Number(component) : 0;
  const time = query.get('time');
  view.step = time !== null && /^\d+$/.test(time) ? Number(time) : 0;
  const map = query.get('colormap') || '';
  view.colormap = ['gray', 'viridis', 'labels'].includes(map) ? map : '';
  const range = query.get('range');
  view.low = '';
  view.high = '';
  if (range !== null) {
    const colon = range.indexOf(':');
    view.low = colon < 0 ? range : range.slice(0, colon);
    view.high = colon < 0 ? '' : range.slice(colon + 1);
  }
  // Without a zoom in the link, a small slice is enlarged to fill the view.
  const zoom = Number(query.get('zoom'));
  view.zoom = query.has('zoom') && Number.isFinite(zoom) && zoom >= ZOOMS[0] && zoom <= ZOOMS[ZOOMS.length - 1]
    ? zoom : null;
  const layout = query.get('layout');
  const arrayEntry = view.arrays.get(view.array);
  view.layout = layout === '1' || layout === '3' ? Number(layout)
    : arrayEntry.bytes <= THREE_VIEW_BYTES ? 3 : 1;
  const cursor = (query.get('cursor') || '').split(',').map(Number);
  view.cursor = cursor.length === 3 && cursor.every((c) => Number.isInteger(c) && c >= 0) ? cursor : null;
  const pan = (query.get('pan') || '').split(',').map(Number);
  view.pan = pan.length === 2 && pan.every((p) => Number.isFinite(p) && p >= 0) ? pan : null;
  view.sides = [{}, {}];
  view.sliceKey = null;
  const hadError = document.body.dataset.state === 'error';
  await requestSlice();
  if (hadError && document.body.dataset.state === 'ready') setState('error');
  if (view.slice) requestStats(false);
}

function openFile(file) {
  openSource({file}, new URLSearchParams(location.search));
}

function openUrl(text, query) {
  let url;
  try {
    url = new URL(text, location.href);
  } catch (e) {
    fail('The URL is not valid', {error: `${text}: not a URL`});
    return;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    fail('The URL is not valid', {error: `${text}: only http:// and https:// URLs can be read`});
    return;
  }
  const q = new URLSearchParams(query);
  q.set('url', text);
  openSource({url: url.href, name: text}, q);
}

// ----------------------------------------------------------------- events

function onViewChange(change) {
  change();
  if (!view.info || view.array < 0) return;
  requestSlice();
}

function wire() {
  $('file-input').addEventListener('change', (e) => {
    const f = e.target.files[0];
    if (f) openSource({file: f}, new URLSearchParams());
    e.target.value = '';
  });
  $('url-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('url-input').value.trim();
    if (text) openUrl(text, '');
  });
  $('cancel').addEventListener('click', cancel);

  $('array').addEventListener('change', () => onViewChange(() => {
    view.array = Number($('array').value);
    view.index = -1;
    view.cursor = null;
    view.step = 0;
    view.component = 0;
    requestStats(false);
  }));
  $('axis').addEventListener('change', () => onViewChange(() => {
    view.axis = AXES.indexOf($('axis').value);
    // The new main view goes through the crosshair.
    view.index = view.cursor ? view.cursor[view.axis] : -1;
  }));
  $('index').addEventListener('input', () => onViewChange(() => {
    const next = Number($('index').value);
    view.stepping = Math.sign(next - view.index);
    view.index = next;
  }));
  $('index-number').addEventListener('change', () => onViewChange(() => {
    const n = Number($('index-number').value);
    const max = Number($('index').max);
    view.index = Number.isFinite(n) ? Math.max(0, Math.min(max, Math.round(n))) : 0;
  }));
  $('component').addEventListener('change', () => onViewChange(() => {
    view.component = Number($('component').value);
    requestStats(false);
  }));
  $('time-slider').addEventListener('input', () => onViewChange(() => {
    const a = view.arrays.get(view.array);
    if (a && a.steps > 1) view.step = Number($('time-slider').value);
    else view.component = Number($('time-slider').value);
    $('time-value').textContent = $('time-slider').value;
  }));
  $('layout').addEventListener('change', () => onViewChange(() => {
    view.layout = Number($('layout').value);
  }));
  $('colormap').addEventListener('change', () => onViewChange(() => {
    view.colormap = $('colormap').value;
  }));
  for (const id of ['range-low', 'range-high'])
    $(id).addEventListener('change', () => onViewChange(() => {
      view.low = $('range-low').value;
      view.high = $('range-high').value;
    }));
  $('zoom-in').addEventListener('click', () => stepZoom(1));
  $('zoom-out').addEventListener('click', () => stepZoom(-1));
  $('zoom-fit').addEventListener('click', fitZoom);
  $('stats-run').addEventListener('click', () => requestStats(true));
  $('mesh-array').addEventListener('change', () => requestMesh(true));
  $('mesh-colormap').addEventListener('change', () => requestMesh(true));

  // Keyboard stepping through the slices, unless a field has the keys.
  document.addEventListener('keydown', (e) => {
    if (!view.slice || e.altKey || e.ctrlKey || e.metaKey) return;
    const t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
    const steps = {ArrowUp: 1, ArrowRight: 1, PageUp: 10, ArrowDown: -1, ArrowLeft: -1, PageDown: -10};
    if (e.key === '+' || e.key === '=') return stepZoom(1);
    if (e.key === '-') return stepZoom(-1);
    if (!(e.key in steps)) return;
    e.preventDefault();
    const n = view.slice.dims[view.slice.axis];
    const next = Math.max(0, Math.min(n - 1, view.slice.index + steps[e.key]));
    if (next !== view.index || next !== view.slice.index) {
      onViewChange(() => {
        view.index = next;
        view.stepping = Math.sign(steps[e.key]);
      });
    }
  });

  // Dragging with the left button pans the main view; a click (no drag)
  // moves the crosshair to the node under it; the right button, or the
  // left with Shift, drags the window (across) and the level (up and down).
  const vp = $('viewport');
  let drag = null;
  const pressed = (e, s) => {
    if (!s) return null;
    const level = e.button === 2 || (e.button === 0 && e.shiftKey);
    if (level && (view.colormap === 'labels' || s.colormap === 'labels')) return null;
    const low = rangeEnd(view.low), high = rangeEnd(view.high);
    return {x: e.clientX, y: e.clientY, level, moved: false, left: vp.scrollLeft, top: vp.scrollTop,
            low: Number.isNaN(low.value) ? s.low : low.value, high: Number.isNaN(high.value) ? s.high : high.value};
  };
  const dragged = (e) => {
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    drag.moved = drag.moved || Math.abs(dx) + Math.abs(dy) > 3;
    if (!drag.level) return false;
    // 200 pixels of drag change the window, or move the level, by the
    // window's width at the start.
    const width0 = drag.high - drag.low;
    const step = (Math.abs(width0) || Math.abs(drag.low) || 1) / 200;
    const width = Math.max(step / 2, width0 + dx * step);
    const level = (drag.high + drag.low) / 2 - dy * step;
    view.low = formatG(level - width / 2, 6);
    view.high = formatG(level + width / 2, 6);
    $('range-low').value = view.low;
    $('range-high').value = view.high;
    requestSlice();
    return true;
  };
  // The crosshair to the node under a click in a view of slice s.
  const clicked = (e, s, canvas) => {
    const rect = canvas.getBoundingClientRect();
    const n = nodeAt(s, e.clientX - rect.left, e.clientY - rect.top, rect.width, rect.height);
    if (!n || !view.cursor || s.nDim < 3) return;
    const [a, b] = PLANE_AXES[s.axis];
    view.cursor[a] = n.u;
    view.cursor[b] = n.v;
    onViewChange(() => { view.index = view.cursor[view.axis]; });
  };
  for (const el of [vp, ...document.querySelectorAll('#side-views .slice-box')])
    el.addEventListener('contextmenu', (e) => e.preventDefault());
  vp.addEventListener('pointerdown', (e) => {
    drag = pressed(e, view.slice);
    if (!drag) return;
    vp.setPointerCapture(e.pointerId);
    if (!drag.level) vp.classList.add('panning');
  });
  vp.addEventListener('pointermove', (e) => {
    if (drag && !dragged(e)) {
      vp.scrollLeft = drag.left - (e.clientX - drag.x);
      vp.scrollTop = drag.top - (e.clientY - drag.y);
    }
    showPointer(e, view.slice, $('slice'));
  });
  const endDrag = (e) => {
    if (drag && !drag.moved && !drag.level && e.type === 'pointerup') clicked(e, view.slice, $('slice'));
    drag = null;
    vp.classList.remove('panning');
  };
  vp.addEventListener('pointerup', endDrag);
  vp.addEventListener('pointercancel', endDrag);
  vp.addEventListener('pointerleave', () => { $('pointer').textContent = '\u00a0'; });
  vp.addEventListener('wheel', (e) => {
    if (!view.slice) return;
    e.preventDefault();
    const rect = vp.getBoundingClientRect();
    stepZoom(e.deltaY < 0 ? 1 : -1, {x: e.clientX - rect.left, y: e.clientY - rect.top});
  }, {passive: false});
  // The pan goes into the link once the scrolling stops.
  let panTimer = null;
  vp.addEventListener('scroll', () => {
    clearTimeout(panTimer);
    panTimer = setTimeout(() => { if (view.slice && !sliceBusy) updateLink(); }, 200);
  });
  document.querySelectorAll('#side-views .slice-box').forEach((box, k) => {
    const canvas = box.querySelector('canvas');
    let side = null;
    box.addEventListener('pointerdown', (e) => {
      side = pressed(e, view.sides[k].slice);
      if (side) box.setPointerCapture(e.pointerId);
    });
    box.addEventListener('pointermove', (e) => {
      if (side) {
        drag = side;
        dragged(e);
        drag = null;
      }
      showPointer(e, view.sides[k].slice, canvas);
    });
    box.addEventListener('pointerup', (e) => {
      if (side && !side.moved && !side.level) clicked(e, view.sides[k].slice, canvas);
      side = null;
    });
    box.addEventListener('pointercancel', () => { side = null; });
    box.addEventListener('pointerleave', () => { $('pointer').textContent = '\u00a0'; });
  });

  // Drag and drop of a file anywhere on the page.
  let depth = 0;
  document.addEventListener('dragenter', (e) => {
    e.preventDefault();
    ++depth;
    $('drop-target').hidden = false;
  });
  document.addEventListener('dragleave', () => {
    if (--depth <= 0) {
      depth = 0;
      $('drop-target').hidden = true;
    }
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    $('drop-target').hidden = true;
    const f = e.dataTransfer && e.dataTransfer.files[0];
    if (f) openSource({file: f}, new URLSearchParams());
  });
}

function main() {
  wire();
  startWorker();
  // The first answer of the worker says whether the library loaded.
  const started = ask({type: 'ramps'}).then((r) => {
    if (r.ok) rampColours = {gray: r.gray, viridis: r.viridis};
    else fail('The viewer could not start', r);
    return r.ok;
  });
  const query = new URLSearchParams(location.search);
  const url = query.get('url');
  if (url) {
    $('url-input').value = url;
    openUrl(url, query);
  } else {
    started.then((ok) => {
      if (ok) setState('ready');
    });
  }
}

main();
