// The viewer page in a real browser: Debian's Chromium, headless, driven by
// playwright-core, the page and the files served by Debian's nginx on
// 127.0.0.1. What the page draws is compared with what the command-line
// tool makes of the same file (`pelxamesh slice`, `extract`, `info --json`,
// `stats`), so the two stay one library.
//
//   node browser_test.mjs SITE TOOL EXAMPLES OUT   (run where npm ci installed playwright-core)
//     SITE      the built site (build/web)
//     TOOL      the pelxamesh command-line tool
//     EXAMPLES  the sample files (examples/)
//     OUT       where screenshots and failures go
import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {createRequire} from 'node:module';
import {fileURLToPath} from 'node:url';
import {startNginx} from './nginx.mjs';
import {testOnePassStats} from './stats_test.mjs';
import {testViews} from './views_test.mjs';

// playwright-core is installed (npm ci) in the folder the tests run in.
const require = createRequire(path.join(process.cwd(), 'package.json'));
const {chromium} = require('playwright-core');

const [site, tool, examples, out] = process.argv.slice(2).map((p) => path.resolve(p));
if (!out) {
  console.error('usage: node browser_test.mjs SITE TOOL EXAMPLES OUT');
  process.exit(2);
}
fs.mkdirSync(out, {recursive: true});
// Generous bounds against hangs only; a slow machine passes.
const WAIT_MS = 120000;

// ------------------------------------------------------------ reporting

const failures = [];
let current = '';
function check(condition, what) {
  if (!condition) {
    failures.push(`${current}: ${what}`);
    console.log(`  FAILED: ${what}`);
  }
}
function section(name) {
  current = name;
  console.log(name);
}

// ------------------------------------------------------------- fixtures

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pxm-web-'));
const root = path.join(scratch, 'root');
const data = path.join(root, 'data');
fs.mkdirSync(data, {recursive: true});
fs.symlinkSync(site, path.join(root, 'site'));
for (const f of fs.readdirSync(examples)) if (f.endsWith('.pxm')) fs.copyFileSync(path.join(examples, f), path.join(data, f));

// A binary lattice file: header lines, then one block per array.
function binaryFile(name, firstLine, headerLines, blocks) {
  const parts = [Buffer.from(`${firstLine}\n${headerLines.join('\n')}\n\n# Data section follows\n`)];
  blocks.forEach((b, i) => parts.push(Buffer.from(`@${i + 1}\n`), b, Buffer.from('\n')));
  fs.writeFileSync(path.join(data, name), Buffer.concat(parts));
}

// Values known without the library: f(i, j, k) = i + 10 j + 100 k + 0.25,
// with a NaN at (1, 1, 1); a second array of two components per node.
const R = {nx: 7, ny: 5, nz: 4};
const rampValue = (i, j, k) => (i === 1 && j === 1 && k === 1 ? NaN : i + 10 * j + 100 * k + 0.25);
{
  const n = R.nx * R.ny * R.nz;
  const ramp = Buffer.alloc(n * 4);
  const pair = Buffer.alloc(n * 8);
  for (let k = 0; k < R.nz; ++k)
    for (let j = 0; j < R.ny; ++j)
      for (let i = 0; i < R.nx; ++i) {
        const at = i + R.nx * (j + R.ny * k);
        ramp.writeFloatLE(rampValue(i, j, k), at * 4);
        pair.writeFloatLE(-i, at * 8);
        pair.writeFloatLE(j * k, at * 8 + 4);
      }
  binaryFile('ramp.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             [`define Lattice ${R.nx} ${R.ny} ${R.nz}`, 'Parameters {', '    Content "ramp <b>test</b>"', '}',
              'Lattice { float Ramp } @1', 'Lattice { float[2] Pair } @2'], [ramp, pair]);
  // The same file cut inside its second block.
  const whole = fs.readFileSync(path.join(data, 'ramp.pxm'));
  fs.writeFileSync(path.join(data, 'cut.pxm'), whole.subarray(0, whole.length - 100));
}
// A 2-dimensional lattice of big-endian ushort labels.
{
  const nx = 9, ny = 6;
  const labels = Buffer.alloc(nx * ny * 2);
  for (let j = 0; j < ny; ++j)
    for (let i = 0; i < nx; ++i) labels.writeUInt16BE((i >> 1) + 3 * (j >> 1), 2 * (i + nx * j));
  binaryFile('plane.pxm', '# PelxaMesh 3D BINARY 3.0', [`define Lattice ${nx} ${ny}`,
             'Lattice { ushort Regions } @1'], [labels]);
}
// A packed block whose bytes are no zlib stream.
binaryFile('badzip.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
           ['define Lattice 4 4 4', 'Lattice { float Broken } @1(VoZip,40)'], [Buffer.alloc(40, 'x')]);
fs.writeFileSync(path.join(data, 'notours.pxm'), 'P3\n# a picture, not a mesh\n2 2\n255\n0 0 0 255 255 255\n');
fs.writeFileSync(path.join(data, 'syntax.pxm'), '# PelxaMesh 3D ASCII 3.0\ndefine Lattice 2 2 {\n');

// A lattice of 1 GiB (512 x 512 x 1024 floats) whose only written bytes are
// its header and its middle slice: the rest of the file is a hole.
const BIG = {nx: 512, ny: 512, nz: 1024};
const bigHeader = Buffer.from(`# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice ${BIG.nx} ${BIG.ny} ${BIG.nz}\n` +
                              'Lattice { float Density } @1\n\n# Data section follows\n@1\n');
const bigSliceBytes = BIG.nx * BIG.ny * 4;
const bigMiddle = BIG.nz / 2;
const bigSliceStart = bigHeader.length + bigMiddle * bigSliceBytes;
const bigBlockEnd = bigHeader.length + BIG.nx * BIG.ny * BIG.nz * 4;
const bigFileSize = bigBlockEnd + 1;
{
  const fd = fs.openSync(path.join(data, 'big.pxm'), 'w');
  fs.writeSync(fd, bigHeader, 0, bigHeader.length, 0);
  const slice = Buffer.alloc(bigSliceBytes);
  for (let j = 0; j < BIG.ny; ++j)
    for (let i = 0; i < BIG.nx; ++i) slice.writeFloatLE(Math.hypot(i - 256, j - 256), 4 * (i + BIG.nx * j));
  fs.writeSync(fd, slice, 0, slice.length, bigSliceStart);
  fs.ftruncateSync(fd, bigFileSize);
  fs.closeSync(fd);
}

// A packed array of 24 MiB of values that do not pack (zlib, as VoZip),
// which the first slice must load whole.
{
  const n = 256 * 256 * 96;
  const values = crypto.randomBytes(n * 4);
  const packed = zlib.deflateSync(values, {level: 1});
  binaryFile('packed.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             ['define Lattice 256 256 96', `Lattice { float Noise } @1(VoZip,${packed.length})`], [packed]);
}

// A lattice of 1 MiB, larger than the first piece a URL's reader asks for
// and than what a misbehaving server adds to its answers.
{
  const nx = 128, ny = 128, nz = 16;
  const values = Buffer.alloc(nx * ny * nz * 4);
  for (let p = 0; p < nx * ny * nz; ++p) values.writeFloatLE(Math.sin(p / 97) * 100, 4 * p);
  binaryFile('wide.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1', [`define Lattice ${nx} ${ny} ${nz}`,
             'Lattice { float Wave } @1'], [values]);
}

// Files of very long lists: 20,000 arrays of 2 x 2 x 2 bytes (0.8 MB), and
// 100,000 parameter groups beside one array.
const MANY_ARRAYS = 20000;
const MANY_GROUPS = 100000;
binaryFile('many-arrays.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
           ['define Lattice 2 2 2', ...Array.from({length: MANY_ARRAYS}, (_, i) => `Lattice { byte A${i} } @${i + 1}`)],
           Array.from({length: MANY_ARRAYS}, (_, i) => Buffer.from([0, 1, 2, 3, 4, 5, 6, i % 256])));
binaryFile('many-groups.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
           ['define Lattice 3 3 3', 'Parameters {',
            ...Array.from({length: MANY_GROUPS}, (_, i) => `    G${i} { Id ${i} }`), '}',
            'Lattice { byte Labels } @1'], [Buffer.from(Array.from({length: 27}, (_, i) => i % 4))]);

// The items of a long list the page shows (worker.js, LIST_LIMIT).
const SHOWN = 200;

// A header of 20 MB: 20,000 parameters of 1,000 characters each.
const LONG_PARAMETERS = 20000;
binaryFile('big-header.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
           ['define Lattice 4 4 4', 'Parameters {',
            ...Array.from({length: LONG_PARAMETERS}, (_, i) => `    P${i} "${String(i).padStart(1000, '.')}",`), '}',
            'Lattice { float Ramp } @1'], [Buffer.from(new Float32Array(64).map((_, i) => i).buffer)]);

// ------------------------------------------------------ fault server

// The library's misbehaving test server (tests/http/fault_server.py),
// serving the data folder; nginx passes its answers on under /fault/.
const faultServerScript = fileURLToPath(new URL('../../tests/http/fault_server.py', import.meta.url));
let faultServer = null;

function startFaultServer() {
  faultServer = spawn('python3', [faultServerScript, data, '--lifetime', '1300'],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    let text = '';
    faultServer.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(Number(text.trim()));
    });
    faultServer.on('exit', (code) => reject(new Error(`the fault server ended (${code})`)));
  });
}

// --------------------------------------------------------------- nginx

const nginxDir = path.join(scratch, 'nginx');
const accessLog = path.join(nginxDir, 'access.log');
let nginx = null;

// ------------------------------------------------------------ the tool

function runTool(args, binary = false) {
  return execFileSync(tool, args, {encoding: binary ? null : 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
}

function toolFailure(args) {
  try {
    execFileSync(tool, args, {stdio: ['ignore', 'pipe', 'pipe']});
    return null;
  } catch (e) {
    return String(e.stderr);
  }
}

// RGB pixels of an 8-bit RGB or RGBA PNG without interlacing.
function decodePng(bytes) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error('unexpected PNG form');
      channels = body[9] === 2 ? 3 : 4;
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(width * height * channels);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? px[y * stride + x - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? px[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + x] = v & 255;
    }
  }
  const rgb = Buffer.alloc(width * height * 3);
  for (let p = 0; p < width * height; ++p) px.copy(rgb, p * 3, p * channels, p * channels + 3);
  return {width, height, rgb};
}

// The tool's picture of a view: {array, axis, index, colormap, range}.
function toolSlice(file, v) {
  const png = path.join(scratch, 'tool.png');
  const args = ['slice', path.join(data, file), '-o', png];
  for (const key of ['array', 'axis', 'index', 'component', 'colormap', 'range'])
    if (v[key] !== undefined) args.push(`--${key}=${v[key]}`);
  runTool(args);
  return decodePng(fs.readFileSync(png));
}

// ------------------------------------------------------------- the page

async function canvasPixels(page) {
  return page.evaluate(() => {
    const c = document.getElementById('slice');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const rgb = [];
    let opaque = true;
    for (let p = 0; p < d.length; p += 4) {
      rgb.push(d[p], d[p + 1], d[p + 2]);
      opaque = opaque && d[p + 3] === 255;
    }
    return {width: c.width, height: c.height, rgb, opaque};
  });
}

function samePicture(got, want, what) {
  check(got.width === want.width && got.height === want.height,
        `${what}: canvas ${got.width} x ${got.height}, the tool's image ${want.width} x ${want.height}`);
  if (got.width !== want.width || got.height !== want.height) return;
  check(got.opaque, `${what}: the canvas has transparent pixels`);
  let differ = 0, first = -1;
  for (let i = 0; i < want.rgb.length; ++i)
    if (got.rgb[i] !== want.rgb[i]) {
      ++differ;
      if (first < 0) first = i;
    }
  check(differ === 0, `${what}: ${differ} colour values differ from the tool's image (first at pixel ${Math.floor(first / 3)})`);
}

async function settled(page) {
  await page.waitForFunction(() => ['ready', 'error'].includes(document.body.dataset.state), null,
                             {timeout: WAIT_MS});
  return page.evaluate(() => document.body.dataset.state);
}

// Waits for the state after an action that starts work: the page first
// leaves the state it was in, or keeps it when the work was instant.
async function afterAction(page, action) {
  await page.evaluate(() => { document.body.dataset.state = 'acting'; });
  await action();
  return settled(page);
}

let browser;
const consoleErrors = [];
async function newPage() {
  const page = await browser.newPage({viewport: {width: 1400, height: 900}});
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(`${current}: ${m.text()}`);
  });
  page.on('pageerror', (e) => consoleErrors.push(`${current}: ${e.message}`));
  return page;
}

function viewQuery(file, v) {
  const q = new URLSearchParams({url: `../data/${file}`});
  for (const key of ['array', 'axis', 'index', 'component', 'colormap', 'range', 'zoom'])
    if (v[key] !== undefined) q.set(key, String(v[key]));
  return q.toString();
}

// ---------------------------------------------------------------- tests

// Each sample with views named like the tool's options; the first view of
// each is also opened by the file picker.
const SAMPLES = [
  ['lattice.pxm', [{}, {axis: 'x', index: 3, colormap: 'viridis'}, {axis: 'y', index: 0, range: '0.5:'}]],
  ['labels.pxm', [{}, {axis: 'y', index: 40, colormap: 'labels'}, {axis: 'x', index: 10, colormap: 'gray', range: '0:3'}]],
  ['ramp.pxm', [{}, {axis: 'x', index: 1, colormap: 'viridis', range: '50:300'}, {array: 'Pair', component: 1, axis: 'y', index: 2}]],
  ['plane.pxm', [{}, {colormap: 'viridis'}]],
];

async function testSamples(base) {
  for (const [file, views] of SAMPLES) {
    section(`sample ${file} by ?url=`);
    const page = await newPage();
    const info = JSON.parse(runTool(['info', '--json', path.join(data, file)]));
    for (const v of views) {
      await page.goto(`${base}/site/index.html?${viewQuery(file, v)}`);
      const state = await settled(page);
      check(state === 'ready', `view ${JSON.stringify(v)}: state ${state}`);
      if (state !== 'ready') {
        console.log(await page.textContent('#message'));
        continue;
      }
      samePicture(await canvasPixels(page), toolSlice(file, v), `view ${JSON.stringify(v)}`);
    }
    const rows = await page.$$eval('#info-arrays tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    check(rows.length === info.arrays.length, `the info panel lists ${rows.length} arrays, the file has ${info.arrays.length}`);
    info.arrays.forEach((a, i) => {
      const r = rows[i] || [];
      check(r[0] === a.reference && r[1] === a.name && r[3] === a.location && Number(r[6]) === a.bytes &&
              (r[4] || null) === a.codec,
            `array ${a.name}: the panel shows ${JSON.stringify(r)}`);
    });
    check((await page.textContent('#info-format')).startsWith(info.format), 'the format shown differs from the tool\'s');
    if (file === 'lattice.pxm') {
      await page.goto(`${base}/site/index.html?${viewQuery(file, {axis: 'x', index: 3, colormap: 'viridis', zoom: 16})}`);
      await settled(page);
      await page.click('#info-parameters summary');
      await page.screenshot({path: path.join(out, 'lattice-viridis.png'), fullPage: true});
    }
    if (file === 'labels.pxm') await page.screenshot({path: path.join(out, 'labels.png'), fullPage: true});
    await page.close();

    section(`sample ${file} by the file picker`);
    const picker = await newPage();
    await picker.goto(`${base}/site/index.html`);
    await settled(picker);
    const state = await afterAction(picker, () => picker.setInputFiles('#file-input', path.join(data, file)));
    check(state === 'ready', `state ${state}`);
    if (state === 'ready') samePicture(await canvasPixels(picker), toolSlice(file, views[0]), 'the first view');
    await picker.close();
  }
}

// The node and value under the pointer, against the values the tool's
// extract reads for that node and those the fixture was made with.
async function testPointer(base) {
  section('value under the pointer');
  const page = await newPage();
  for (const [file, v, array, type] of [['ramp.pxm', {axis: 'y', index: 1, zoom: 12}, 'Ramp', 'float'],
                                        ['labels.pxm', {axis: 'z', index: 20, zoom: 6}, 'Labels', 'byte'],
                                        ['lattice.pxm', {axis: 'x', index: 5, zoom: 16}, null, 'float'],
                                        ['plane.pxm', {zoom: 8}, 'Regions', 'ushort']]) {
    await page.goto(`${base}/site/index.html?${viewQuery(file, v)}`);
    check(await settled(page) === 'ready', `${file} did not open`);
    const s = await page.evaluate(() => {
      const c = document.getElementById('slice');
      const r = c.getBoundingClientRect();
      return {left: r.left, top: r.top, width: c.width, height: c.height, scale: r.width / c.width};
    });
    const info = JSON.parse(runTool(['info', '--json', path.join(data, file)]));
    const a = array ? info.arrays.find((x) => x.name === array) : info.arrays[0];
    const dims = info.locations.find((l) => l.name === a.location).dims;
    for (const [u, row] of [[0, 0], [1, s.height - 2], [s.width - 1, s.height - 1], [Math.floor(s.width / 2), 1]]) {
      await page.mouse.move(s.left + (u + 0.5) * s.scale, s.top + (row + 0.5) * s.scale);
      const text = await page.textContent('#pointer');
      const vv = s.height - 1 - row;
      const index = dims.length === 2 ? [u, vv]
                  : v.axis === 'z' ? [u, vv, v.index] : v.axis === 'y' ? [u, v.index, vv] : [v.index, u, vv];
      const m = /^node \((\d+(?:, \d+)*)\) = (\S+)/.exec(text);
      check(m && m[1] === index.join(', '), `${file} at (${u}, ${row}): shows "${text}", node (${index})`);
      if (!m) continue;
      const box = index.map((n) => `${n}:${n + 1}`).join(',');
      const bytes = runTool(['extract', path.join(data, file), a.reference, '-', `--box=${box}`], true);
      const want = {float: () => bytes.readFloatLE(0), byte: () => bytes.readUInt8(0),
                    ushort: () => bytes.readUInt16LE(0)}[type]();
      const shown = m[2] === 'nan' ? NaN : Number(m[2]);
      const same = Number.isNaN(want) ? Number.isNaN(shown) : Math.abs(shown - want) <= 1e-6 * Math.abs(want);
      check(same, `${file} node (${index}): shows ${m[2]}, the tool's extract reads ${want}`);
      if (file === 'ramp.pxm') {
        const f = Math.fround(rampValue(...index));
        check(Number.isNaN(f) ? Number.isNaN(shown) : shown === f, `ramp node (${index}): shows ${m[2]}, made as ${f}`);
      }
    }
  }
  await page.close();
}

// The figures and histogram of an array beside the tool's stats.
async function testStats(base) {
  section('statistics');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?${viewQuery('ramp.pxm', {array: 'Pair'})}`);
  await settled(page);
  await page.waitForFunction(() => document.querySelectorAll('#stats-table tbody tr').length > 0, null, {timeout: WAIT_MS});
  const rows = await page.$$eval('#stats-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const text = runTool(['stats', path.join(data, 'ramp.pxm'), '--array=Pair']);
  const toolRows = text.split('\n').filter((l) => /^\s+\d+\s/.test(l)).map((l) => l.trim().split(/\s+/));
  check(rows.length === toolRows.length && rows.length === 2, `${rows.length} rows, the tool prints ${toolRows.length}`);
  rows.forEach((r, i) => {
    const t = toolRows[i] || [];
    check(r.slice(1, 4).every((x, k) => Number(x) === Number(t[k + 1])) && r[4] === t[4] && r[5] === t[5],
          `component ${i}: page ${JSON.stringify(r)}, tool ${JSON.stringify(t)}`);
  });
  const bars = await page.evaluate(() => {
    const c = document.getElementById('histogram');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let inked = 0;
    for (let p = 3; p < d.length; p += 4) inked += d[p] ? 1 : 0;
    return inked;
  });
  check(bars > 0, 'the histogram is empty');
  await page.screenshot({path: path.join(out, 'ramp-stats.png'), fullPage: true});
  await page.close();
}

// Damaged files, files that are not ours, missing ones and a query that
// tries to put markup into the page: each says what is wrong, in the page.
async function testErrors(base) {
  const cases = [
    ['cut.pxm', 'a file cut short'],
    ['notours.pxm', 'a file that is not ours'],
    ['syntax.pxm', 'a header with a syntax error'],
  ];
  for (const [file, what] of cases) {
    section(`error: ${what}`);
    const page = await newPage();
    await page.goto(`${base}/site/index.html?url=../data/${file}`);
    const state = await settled(page);
    check(state === 'error', `state ${state}`);
    const shown = await page.textContent('#message-text');
    const toolSays = toolFailure(['info', path.join(data, file)]) || toolFailure(['stats', path.join(data, file)]) || '';
    // The library's own message, as the tool shows it, minus the file's path.
    const libraryLines = toolSays.split('\n').filter((l) => l.startsWith('PelxaMesh: '))
      .map((l) => l.replace(path.join(data, file), '').replace(/\(\S*, line/, '(, line'));
    // A file that is not ours the tool names as such instead.
    if (file === 'notours.pxm') {
      const toolLine = toolSays.split('\n').find((l) => l.includes('not a PelxaMesh file')) || '';
      check(toolLine !== '' && shown.includes(toolLine.replace(/^pelxamesh: \S*\//, '')),
            `the page does not say what the tool says: "${toolLine}"; it shows "${shown}"`);
    } else {
      check(libraryLines.length > 0, `the tool reports no library message: ${toolSays}`);
    }
    const pageLines = shown.split('\n').map((l) => l.replace(/\(\S*, line/, '(, line').replace(/\S*data\/\S+\.pxm/, ''));
    for (const l of libraryLines) check(pageLines.includes(l), `the page does not show "${l}"; it shows "${shown}"`);
    check(await page.isVisible('#message'), 'the message is not visible');
    if (file === 'notours.pxm') check(shown.includes('notours.pxm: not a PelxaMesh file'), 'the page does not say the file is not ours');
    if (file === 'cut.pxm') await page.screenshot({path: path.join(out, 'error-cut.png'), fullPage: true});
    await page.close();
  }

  section('error: a packed block that does not unpack');
  {
    const page = await newPage();
    await page.goto(`${base}/site/index.html?url=../data/badzip.pxm`);
    const state = await settled(page);
    check(state === 'error', `state ${state}`);
    const shown = await page.textContent('#message-text');
    // The library's reason for the array (the tool, which loads the array
    // whole instead of reading a slice, words it its own way).
    check(/array Broken \(@1\) cannot be read: .*corrupt/.test(shown), `the page shows "${shown}"`);
    check(await page.isVisible('#info-arrays'), 'the info panel is gone');
    await page.close();
  }

  section('error: the library does not load');
  {
    // Its console reports the failed request, as it should: not counted.
    const page = await browser.newPage();
    await page.route('**/pelxamesh.wasm', (route) => route.fulfill({status: 404, body: 'gone'}));
    await page.goto(`${base}/site/index.html`);
    check(await settled(page) === 'error', 'state is not error');
    const shown = await page.textContent('#message');
    check(shown.includes('The viewer could not start') && shown.includes('library could not be loaded'),
          `the page shows "${shown}"`);
    await page.close();
  }

  section('error: a missing file');
  let page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/missing.pxm`);
  check(await settled(page) === 'error', 'state is not error');
  check(/404/.test(await page.textContent('#message-text')), 'the message does not give the server\'s answer');
  await page.close();

  section('error: markup in the query');
  page = await newPage();
  const evil = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>.pxm';
  await page.goto(`${base}/site/index.html?url=${encodeURIComponent(evil)}&array=${encodeURIComponent('<b>x</b>')}`);
  check(await settled(page) === 'error', 'state is not error');
  check(await page.evaluate(() => window.pwned === undefined), 'script from the query ran');
  check(await page.evaluate(() => document.querySelectorAll('#message img, #message script, #message b').length === 0),
        'markup from the query became elements');
  check((await page.textContent('#message-text')).includes('<img src=x'), 'the message does not show the URL as text');
  await page.close();

  section('error: markup in a file');
  page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/ramp.pxm`);
  await settled(page);
  check(await page.evaluate(() => document.querySelectorAll('#parameter-tree b').length === 0),
        'markup in a parameter became an element');
  check((await page.textContent('#parameter-tree')).includes('<b>test</b>'), 'the parameter text is not shown');
  await page.close();
}

// The view is a link: changed by the controls and the keyboard, it is
// kept in the address, and opening that address shows the same picture.
async function testLink(base) {
  section('the view as a link, keyboard stepping, zoom');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/labels.pxm&zoom=1`);
  await settled(page);
  await afterAction(page, () => page.selectOption('#axis', 'x'));
  await afterAction(page, () => page.selectOption('#colormap', 'viridis'));
  await page.click('#viewport');
  for (let i = 0; i < 3; ++i) await afterAction(page, () => page.keyboard.press('ArrowUp'));
  await page.click('#zoom-in');
  await page.click('#zoom-in');
  const query = new URLSearchParams(new URL(page.url()).search);
  check(query.get('axis') === 'x' && query.get('index') === '35' && query.get('colormap') === 'viridis' &&
          query.get('array') === 'Labels' && query.get('zoom') === '3',
        `the address holds ${query.toString()}`);
  const first = await canvasPixels(page);
  samePicture(first, toolSlice('labels.pxm', {axis: 'x', index: 35, colormap: 'viridis'}), 'after the keyboard steps');
  const again = await newPage();
  await again.goto(page.url());
  check(await settled(again) === 'ready', 'the link does not open');
  samePicture(await canvasPixels(again), first, 'the link opened again');
  const width = await again.evaluate(() => document.getElementById('slice').getBoundingClientRect().width);
  check(Math.abs(width - 3 * first.width) < 1, `zoom 3 shows the canvas ${width} pixels wide`);
  await again.close();
  await page.close();
}

// Drag and drop of a file onto the page.
async function testDrop(base) {
  section('drag and drop');
  const page = await newPage();
  await page.goto(`${base}/site/index.html`);
  await settled(page);
  const bytes = [...fs.readFileSync(path.join(data, 'plane.pxm'))];
  const state = await afterAction(page, () => page.evaluate((b) => {
    const t = new DataTransfer();
    t.items.add(new File([new Uint8Array(b)], 'plane.pxm'));
    document.dispatchEvent(new DragEvent('drop', {dataTransfer: t, bubbles: true, cancelable: true}));
  }, bytes));
  check(state === 'ready', `state ${state}`);
  if (state === 'ready') samePicture(await canvasPixels(page), toolSlice('plane.pxm', {}), 'the dropped file');
  await page.close();
}

// A lattice of 1 GiB: its middle slice is shown, and nginx served only the
// header's bytes and that slice's.
async function testBig(base) {
  section('1 GiB lattice by ?url=');
  fs.writeFileSync(accessLog, '');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/big.pxm`);
  const state = await settled(page);
  check(state === 'ready', `state ${state}`);
  if (state === 'ready') samePicture(await canvasPixels(page), toolSlice('big.pxm', {}), 'the middle slice');
  await page.screenshot({path: path.join(out, 'big-middle-slice.png')});
  await page.close();
  await new Promise((r) => setTimeout(r, 200));
  const lines = fs.readFileSync(accessLog, 'utf8').split('\n').filter((l) => l.includes('/data/big.pxm'));
  let bytes = 0;
  for (const l of lines) {
    const m = /^GET \S+ (\d+) "(?:bytes=(\d+)-(\d+))?" "[^"]*" (\d+)$/.exec(l);
    check(m && m[1] === '206', `not a range request: ${l}`);
    if (!m) continue;
    bytes += Number(m[4]);
    const a = Number(m[2]), b = Number(m[3]);
    const inHeader = a === 0 && b < 64 * 1024;
    const inSlice = a >= bigSliceStart && b < bigSliceStart + bigSliceBytes;
    // The reader looks at what follows the block (the next marker, or the
    // end), from a little before its last byte.
    const afterBlock = a >= bigBlockEnd - 1024;
    check(inHeader || inSlice || afterBlock, `a request outside the header and the slice: ${l}`);
  }
  check(bytes <= 64 * 1024 + bigSliceBytes + 1024 + (bigFileSize - bigBlockEnd), `${bytes} bytes fetched`);
  console.log(`  ${lines.length} requests, ${bytes} bytes for a file of ${fs.statSync(path.join(data, 'big.pxm')).size}`);
}

// A long load shows its progress, leaves the page responsive and can be
// cancelled; the file is then open again, ready for another view.
async function testCancel(base) {
  section('progress and cancel');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../slow/packed.pxm`);
  // Part of the array read: the slice waits for the rest.
  await page.waitForFunction(() => {
    const bar = document.getElementById('progress-bar');
    return !document.getElementById('progress').hidden && bar.value > 0 && bar.value < bar.max &&
           document.getElementById('viewport').offsetParent !== null;
  }, null, {timeout: WAIT_MS});
  const started = Date.now();
  const state = await page.evaluate(() => document.body.dataset.state);
  check(Date.now() - started < 5000, 'the page did not answer while the worker read');
  check(state === 'loading', `state ${state} while the array loads`);
  const progress = await page.textContent('#progress-text');
  check(/^Reading: [0-9.]+ MiB of 24 MiB$/.test(progress), `the progress says "${progress}"`);
  await page.screenshot({path: path.join(out, 'progress.png')});
  await page.click('#cancel');
  check(await settled(page) === 'ready', 'not ready after cancelling');
  check((await page.textContent('#message-title')) === 'Cancelled', 'no word of the cancel');
  check(await page.isHidden('#progress'), 'the progress is still shown');
  // The worker that was reading is gone: nothing more is fetched.
  await new Promise((r) => setTimeout(r, 2000));
  const before = fs.readFileSync(accessLog, 'utf8').length;
  await new Promise((r) => setTimeout(r, 2000));
  check(fs.readFileSync(accessLog, 'utf8').length === before, 'requests go on after the cancel');
  await page.close();
}

// The mesh's surface in WebGL: the outer faces of the tetrahedra only,
// coloured by node data, turned by dragging.
async function testMesh(base) {
  section('mesh 3-D view');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/tetra_mesh.pxm`);
  check(await settled(page) === 'ready', 'the mesh file did not open');
  check(await page.evaluate(() => document.body.dataset.mesh) === 'drawn', 'no mesh drawn');
  // 6 x 6 x 6 nodes, 5 x 5 x 5 cubes of 6 tetrahedra: the cube's 6 sides of
  // 25 squares, each 2 triangles.
  const summary = await page.textContent('#mesh-summary');
  check(summary === '300 surface triangles of Tetrahedra, 216 nodes', `the summary says "${summary}"`);
  const picture = () => page.evaluate(() => {
    const c = document.getElementById('mesh');
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const ctx = copy.getContext('2d');
    ctx.drawImage(c, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    // Colourful: channels far apart, unlike grey, the background and
    // the blend of the two at the edges.
    let covered = 0, colourful = 0, hash = 0;
    for (let p = 0; p < d.length; p += 4) {
      if (Math.abs(d[p] - 55) + Math.abs(d[p + 1] - 71) + Math.abs(d[p + 2] - 79) > 6) {
        ++covered;
        if (Math.max(d[p], d[p + 1], d[p + 2]) - Math.min(d[p], d[p + 1], d[p + 2]) > 30) ++colourful;
      }
      hash = (hash * 31 + d[p] + 7 * d[p + 1] + 13 * d[p + 2]) % 1000000007;
    }
    return {covered, colourful, hash, pixels: c.width * c.height};
  });
  const first = await picture();
  check(first.covered > first.pixels / 10, `the mesh covers ${first.covered} of ${first.pixels} pixels`);
  check(first.colourful > first.covered / 2, 'the mesh coloured by Pressure is mostly grey');
  await page.screenshot({path: path.join(out, 'mesh.png'), fullPage: true});
  const box = await page.$eval('#mesh', (c) => {
    const r = c.getBoundingClientRect();
    return {x: r.left + r.width / 2, y: r.top + r.height / 2};
  });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x + 80, box.y + 30, {steps: 4});
  await page.mouse.up();
  const turned = await picture();
  check(turned.hash !== first.hash && turned.covered > turned.pixels / 10, 'dragging did not turn the mesh');
  await afterAction(page, () => page.selectOption('#mesh-array', '-1'));
  const plain = await picture();
  check(plain.covered > plain.pixels / 10 && plain.colourful === 0,
        `${plain.colourful} coloured pixels in a mesh of one colour`);
  await page.close();
}

// Range answers that are not the bytes asked for: a longer range and body
// with the right start and total, in the first answer or a later one. Each
// is refused with the reason in the page; nothing of them is read as the
// file's, nor written past the library's buffer. The same file through the
// same proxy, answered as asked, shows the tool's picture.
async function testRangeFaults(base) {
  const cases = [
    ['plain', 'answered as asked'],
    ['longrange', 'the first answer 16 bytes too long'],
    ['hugerange', 'the first answer 100 KiB too long'],
    ['longrange.1', 'a later answer 16 bytes too long'],
    ['hugerange.1', 'a later answer 100 KiB too long'],
  ];
  for (const [mode, what] of cases) {
    section(`range answers: ${what}`);
    const page = await newPage();
    await page.goto(`${base}/site/index.html?url=../fault/${mode}/wide.pxm`);
    const state = await settled(page);
    if (mode === 'plain') {
      check(state === 'ready', `state ${state}: ${await page.textContent('#message')}`);
      if (state === 'ready') samePicture(await canvasPixels(page), toolSlice('wide.pxm', {}), 'the middle slice');
    } else {
      check(state === 'error', `state ${state}`);
      const shown = await page.textContent('#message-text');
      check(await page.isVisible('#message') && /other bytes than those asked for/.test(shown) &&
              !/out of bounds|viewer failed/.test(shown),
            `the page shows "${shown}"`);
      if (mode === 'hugerange.1') await page.screenshot({path: path.join(out, 'error-long-range.png'), fullPage: true});
    }
    await page.close();
  }
}

// A header of 20 MB, which the library reads a few KiB at a time, comes in
// growing pieces: a few requests, not thousands.
async function testLargeHeader(base) {
  section('a header of 20 MB by ?url=');
  fs.writeFileSync(accessLog, '');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/big-header.pxm`);
  const state = await settled(page);
  check(state === 'ready', `state ${state}`);
  if (state === 'ready') samePicture(await canvasPixels(page), toolSlice('big-header.pxm', {}), 'the middle slice');
  await page.click('#info-parameters summary');
  const shown = await page.$$eval('#parameter-tree > ul > li', (lis) => lis.map((li) => li.textContent));
  const lastName = `P${SHOWN - 1}`;
  check(shown.length === SHOWN + 1 && shown[SHOWN - 1].includes(` ${lastName} "`) &&
          shown[SHOWN - 1].endsWith(`${SHOWN - 1}"`) && shown[SHOWN] === `${LONG_PARAMETERS - SHOWN} more entries not shown`,
        `${shown.length} parameters shown, the last two "${(shown[SHOWN - 1] || '').slice(0, 40)}…", "${shown[SHOWN]}"`);
  await page.close();
  await new Promise((r) => setTimeout(r, 200));
  const lines = fs.readFileSync(accessLog, 'utf8').split('\n').filter((l) => l.includes('/data/big-header.pxm'));
  const size = fs.statSync(path.join(data, 'big-header.pxm')).size;
  check(lines.length > 0 && lines.length <= 20, `${lines.length} requests for a header of ${size} bytes`);
  console.log(`  ${lines.length} requests for a file of ${size} bytes`);
}

// Files of 20,000 arrays and of 100,000 parameter groups: the page answers
// throughout (a heartbeat in the page never waits long), shows the first
// of each list and says how many more there are; an array past those shown
// is still reached by the link.
async function testLongLists(base) {
  const cases = [
    ['many-arrays.pxm', '#info-arrays', `${MANY_ARRAYS - SHOWN} more arrays not shown`],
    ['many-groups.pxm', '#parameter-tree', `${MANY_GROUPS - SHOWN} more entries not shown`],
  ];
  for (const [file, where, words] of cases) {
    section(`long lists: ${file}`);
    const page = await newPage();
    await page.goto(`${base}/site/index.html`);
    await settled(page);
    await page.evaluate(() => {
      const beat = window.heartbeat = {last: performance.now(), longest: 0};
      const tick = () => {
        const now = performance.now();
        beat.longest = Math.max(beat.longest, now - beat.last);
        beat.last = now;
        setTimeout(tick, 10);
      };
      tick();
    });
    await page.fill('#url-input', `${base}/data/${file}`);
    const state = await afterAction(page, () => page.click('#url-form button'));
    check(state === 'ready', `state ${state}: ${await page.textContent('#message')}`);
    await page.waitForFunction(() => document.querySelectorAll('#stats-table tbody tr').length > 0, null,
                               {timeout: WAIT_MS});
    await new Promise((r) => setTimeout(r, 500));
    const longest = await page.evaluate(() => window.heartbeat.longest);
    // Loose: a loaded machine passes; a page that builds the whole list
    // at once waits seconds.
    check(longest < 500, `the page did not answer for ${Math.round(longest)} ms`);
    console.log(`  the longest wait of the page: ${Math.round(longest)} ms`);
    const note = await page.textContent(`${where} .not-shown`).catch(() => '');
    check(note === words, `the list says "${note}", not "${words}"`);
    if (file === 'many-arrays.pxm') {
      const options = await page.$$eval('#array option', (os) => os.map((o) => o.textContent));
      check(options.length === SHOWN + 1 && options[SHOWN] === `(${words}: name one in the link)`,
            `the menu of arrays has ${options.length} options, the last "${options[options.length - 1]}"`);
      await page.screenshot({path: path.join(out, 'many-arrays.png')});
      const wanted = `A${MANY_ARRAYS - 1}`;
      await page.goto(`${base}/site/index.html?${viewQuery(file, {array: wanted})}`);
      check(await settled(page) === 'ready', `array ${wanted} by the link does not open`);
      const selected = await page.$eval('#array', (s) => s.options[s.selectedIndex].textContent);
      check(selected.startsWith(wanted), `the menu shows "${selected}", not ${wanted}`);
      samePicture(await canvasPixels(page), toolSlice(file, {array: wanted}), `array ${wanted}`);
    } else {
      await page.click('#info-parameters summary');
      // A group's entries are there once it is opened.
      const g7 = '#parameter-tree > ul > li:nth-child(8) > details';
      await page.click(`${g7} > summary`);
      // The worker sends them on request: wait for its answer.
      await page.waitForSelector(`${g7} li`, {timeout: 30000}).catch(() => {});
      const entries = await page.$$eval(`${g7} li`, (lis) => lis.map((li) => li.textContent));
      check(entries.length === 1 && / Id 7$/.test(entries[0]), `the group G7 shows ${JSON.stringify(entries)}`);
      await page.screenshot({path: path.join(out, 'many-groups.png')});
    }
    await page.close();
  }
}

async function main() {
  const faultPort = await startFaultServer();
  nginx = await startNginx(nginxDir, root, {slow: data, fault: faultPort});
  const base = nginx.base;
  browser = await chromium.launch({executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                   args: ['--no-sandbox', '--enable-unsafe-swiftshader'], timeout: WAIT_MS});
  try {
    const only = process.env.WEB_TESTS ? process.env.WEB_TESTS.split(',') : null;
    const tests = {samples: testSamples, pointer: testPointer, stats: testStats, errors: testErrors, link: testLink,
                   drop: testDrop, big: testBig, cancel: testCancel, mesh: testMesh, faults: testRangeFaults,
                   header: testLargeHeader, lists: testLongLists,
                   onepass: () => testOnePassStats({base, data, accessLog, newPage, settled, check, section}),
                   views: (b) => testViews({check, section, newPage, settled, afterAction, runTool, toolSlice, decodePng,
                                            binaryFile, out}, b)};
    for (const [name, t] of Object.entries(tests)) if (!only || only.includes(name)) await t(base);
    section('console');
    // The error pages log nothing either: their messages are in the page.
    check(consoleErrors.length === 0, `console errors:\n    ${consoleErrors.join('\n    ')}`);
  } finally {
    await browser.close();
    nginx.stop();
    faultServer.kill();
  }
  fs.rmSync(scratch, {recursive: true, force: true});
  console.log(failures.length ? `${failures.length} failed` : 'All browser tests passed');
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  if (nginx) nginx.stop();
  if (faultServer) faultServer.kill();
  process.exit(1);
});
