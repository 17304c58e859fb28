// The viewer page's speed in headless Chromium (Debian's, driven by
// playwright-core), on a lattice of 1 GiB of unpacked floats served by
// nginx on 127.0.0.1: the time from navigation to the first slice drawn,
// the time to step to the next slice, the memory beyond the slice (the
// library's heap in the worker and the page's JavaScript heap), and the size of the compressed .wasm; each against its
// target. Then a header of 20 MB opened by URL against the same file
// opened from the disk by the file picker in the same run: the requests a
// header read makes are what sets them apart. Exit status 1 when one is
// missed.
//
//   node web_bench.mjs SITE    (run where npm ci installed playwright-core)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {createRequire} from 'node:module';
import {startNginx} from '../web/tests/nginx.mjs';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const {chromium} = require('playwright-core');

const site = path.resolve(process.argv[2] || 'build/web');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pxm-web-bench-'));
const root = path.join(scratch, 'root');
fs.mkdirSync(path.join(root, 'data'), {recursive: true});
fs.symlinkSync(site, path.join(root, 'site'));

// 512 x 512 x 1024 floats: every slice written (the benchmark steps through
// them), so the file is real data on disk, not a hole.
const nx = 512, ny = 512, nz = 1024;
const header = Buffer.from(`# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice ${nx} ${ny} ${nz}\n` +
                           'Lattice { float Density } @1\n\n# Data section follows\n@1\n');
{
  const fd = fs.openSync(path.join(root, 'data', 'big.pxm'), 'w');
  fs.writeSync(fd, header);
  const slice = Buffer.alloc(nx * ny * 4);
  for (let k = 0; k < nz; ++k) {
    for (let p = 0; p < nx * ny; p += 97) slice.writeFloatLE(Math.sin(p + k), 4 * p);
    fs.writeSync(fd, slice);
  }
  fs.writeSync(fd, Buffer.from('\n'));
  fs.closeSync(fd);
}

// A header of 20 MB: 20,000 parameters of 1,000 characters, one small array.
const headerFile = path.join(root, 'data', 'big-header.pxm');
fs.writeFileSync(headerFile, ['# PelxaMesh BINARY-LITTLE-ENDIAN 2.1', 'define Lattice 4 4 4', 'Parameters {',
  ...Array.from({length: 20000}, (_, i) => `    P${i} "${String(i).padStart(1000, '.')}",`), '}',
  'Lattice { byte Labels } @1', '', '# Data section follows', '@1', 'x'.repeat(64), ''].join('\n'));

const results = [];
function figure(name, value, unit, limit) {
  const ok = value <= limit;
  results.push(ok);
  console.log(`  ${name}: ${value.toFixed(unit === 'MiB' ? 2 : 1)} ${unit} (target ${limit} ${unit}, ratio ` +
              `${(value / limit).toFixed(2)})${ok ? '' : '  MISSED'}`);
}

const nginx = await startNginx(path.join(scratch, 'nginx'), root);
const browser = await chromium.launch({executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                       args: ['--no-sandbox', '--enable-precise-memory-info'], timeout: 120000});
try {
  console.log('viewer page, 1 GiB float lattice over HTTP from nginx on 127.0.0.1:');
  const wasm = fs.readFileSync(path.join(site, 'pelxamesh.wasm'));
  figure('.wasm compressed (gzip -9)', zlib.gzipSync(wasm, {level: 9}).length / 1048576, 'MiB', 1);

  // The first run fills the disk cache of the file and the browser's of
  // the page; the figures are the median of the runs after it.
  const first = [], steps = [], extra = [];
  for (let run = 0; run < 6; ++run) {
    const page = await browser.newPage();
    await page.goto(`${nginx.base}/site/index.html?url=../data/big.pxm`);
    await page.waitForFunction(() => performance.getEntriesByName('slice-drawn').length > 0, null, {timeout: 120000});
    const drawn = await page.evaluate(() => performance.getEntriesByName('slice-drawn')[0].startTime);
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    for (let s = 0; s < 10; ++s) {
      const t = await page.evaluate(() => new Promise((resolve) => {
        const before = performance.getEntriesByName('slice-drawn').length;
        const start = performance.now();
        const observer = new PerformanceObserver(() => {
          const marks = performance.getEntriesByName('slice-drawn');
          if (marks.length > before) {
            observer.disconnect();
            resolve(marks[marks.length - 1].startTime - start);
          }
        });
        observer.observe({type: 'mark'});
        document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowUp', bubbles: true}));
      }));
      if (run > 0) steps.push(t);
    }
    // The library's memory (the worker's WebAssembly heap, which only
    // grows) and the page's JavaScript heap, less the slice itself.
    const memory = await page.evaluate(() => {
      const marks = performance.getEntriesByName('slice-drawn');
      return {wasm: marks[marks.length - 1].detail.heapBytes, js: performance.memory.usedJSHeapSize};
    });
    if (run > 0) {
      first.push(drawn);
      extra.push((memory.wasm + memory.js - nx * ny * 4) / 1048576);
    }
    await page.close();
  }
  const median = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
  figure('navigation to the first slice drawn', median(first), 'ms', 500);
  figure('step to the next slice', median(steps), 'ms', 50);
  figure('memory beyond the slice (library heap + page heap)', Math.max(...extra), 'MiB', 64);

  // The time from Open to the page ready, in the page's own clock.
  const openTime = async (page, open) => {
    await page.goto(`${nginx.base}/site/index.html`);
    await page.waitForFunction(() => document.body.dataset.state === 'ready', null, {timeout: 120000});
    const start = await page.evaluate(() => {
      document.body.dataset.state = 'opening';
      return performance.now();
    });
    await open();
    await page.waitForFunction(() => document.body.dataset.state === 'ready', null, {timeout: 300000});
    return (await page.evaluate(() => performance.now())) - start;
  };
  const byUrl = [], byFile = [];
  for (let run = 0; run < 4; ++run) {
    const page = await browser.newPage();
    const url = await openTime(page, async () => {
      await page.fill('#url-input', `${nginx.base}/data/big-header.pxm`);
      await page.click('#url-form button');
    });
    const file = await openTime(page, () => page.setInputFiles('#file-input', headerFile));
    if (run > 0) {
      byUrl.push(url);
      byFile.push(file);
    }
    await page.close();
  }
  const url = median(byUrl), file = median(byFile);
  console.log(`header of ${(fs.statSync(headerFile).size / 1e6).toFixed(1)} MB: opened by URL in ${url.toFixed(0)} ms, ` +
              `from the disk in ${file.toFixed(0)} ms`);
  figure('opening by URL against from the disk', url / file, 'times', 2);
} finally {
  await browser.close();
  nginx.stop();
  fs.rmSync(scratch, {recursive: true, force: true});
}
process.exit(results.every((r) => r) ? 0 : 1);
