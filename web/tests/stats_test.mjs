// Statistics in one pass: the array's bytes fetched once, the progress
// counting them once, and a histogram whose counts are the values'. Called
// by browser_test.mjs, whose helpers it gets: t = {base, data, accessLog,
// newPage, settled, check, section}.
import fs from 'node:fs';
import path from 'node:path';

import {parseAccessLog} from './nginx.mjs';

// A lattice of 8 MiB whose values grow in range along the file, so that a
// histogram counted in one pass must widen its range on the way.
const L = {nx: 256, ny: 512, nz: 16};
const latticeValue = (p) => Math.fround(Math.sin(p / 97) * 100 * (1 + (5 * p) / (L.nx * L.ny * L.nz)) - 20);

function writeFixture(data) {
  const header = Buffer.from(`# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice ${L.nx} ${L.ny} ${L.nz}\n` +
                             'Lattice { float Wave } @1\n\n# Data section follows\n@1\n');
  const n = L.nx * L.ny * L.nz;
  const values = Buffer.alloc(n * 4);
  for (let p = 0; p < n; ++p) values.writeFloatLE(latticeValue(p), 4 * p);
  fs.writeFileSync(path.join(data, 'wave.pxm'), Buffer.concat([header, values, Buffer.from('\n')]));
}

// A worker of the viewer's own, driven by its messages from the page.
async function workerPage(t) {
  const page = await t.newPage();
  await page.goto(`${t.base}/site/index.html`);
  await t.settled(page);
  await page.evaluate(() => {
    window.own = {worker: new Worker('worker.js'), waiters: new Map(), progress: [], id: 100};
    own.worker.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'progress') {
        own.progress.push([m.done, m.expected]);
        return;
      }
      const waiter = own.waiters.get(m.id);
      if (waiter) waiter({...m, rgba: undefined, values: undefined});
    };
  });
  const ask = (request) => page.evaluate((r) => new Promise((resolve) => {
    r.id = ++own.id;
    own.waiters.set(r.id, resolve);
    own.worker.postMessage(r);
  }), request);
  return {page, ask};
}

export async function testOnePassStats(t) {
  t.section('statistics in one pass');
  writeFixture(t.data);
  const {page, ask} = await workerPage(t);
  const opened = await ask({type: 'open', url: `${t.base}/data/wave.pxm`, name: 'wave.pxm'});
  t.check(opened.ok, `not opened: ${opened.error}`);
  const from = fs.readFileSync(t.accessLog, 'utf8').length;
  await page.evaluate(() => { own.progress = []; });
  const r = await ask({type: 'stats', array: 0, component: 0});
  await new Promise((resolve) => setTimeout(resolve, 200));  // nginx logs an answer a moment after it is sent
  const fetched = parseAccessLog(fs.readFileSync(t.accessLog, 'utf8').slice(from))
    .filter((a) => a.uri === '/data/wave.pxm').reduce((sum, a) => sum + a.sent, 0);
  const n = L.nx * L.ny * L.nz;
  const arrayBytes = n * 4;
  t.check(r.ok, `no statistics: ${r.error}`);
  t.check(fetched <= arrayBytes, `${fetched} bytes fetched for an array of ${arrayBytes}`);
  const progress = await page.evaluate(() => own.progress);
  t.check(progress.length > 0 && progress.every(([, expected]) => expected === arrayBytes),
          `progress totals ${[...new Set(progress.map((p) => p[1]))].join(', ')}, the array has ${arrayBytes} bytes`);
  t.check(progress.length > 0 && progress[progress.length - 1][0] === arrayBytes,
          `the progress ends at ${progress.length ? progress[progress.length - 1][0] : 'nothing'}`);
  if (r.ok) {
    const h = r.histogram;
    const counts = new Array(h.counts.length).fill(0);
    let min = Infinity, max = -Infinity;
    for (let p = 0; p < n; ++p) {
      const v = latticeValue(p);
      min = Math.min(min, v);
      max = Math.max(max, v);
      counts[Math.min(counts.length - 1, Math.max(0, Math.floor((v - h.low) / h.width)))] += 1;
    }
    t.check(r.components[0].min === min && r.components[0].max === max,
            `min ${r.components[0].min}, max ${r.components[0].max}; the values' ${min}, ${max}`);
    t.check(h.counts.length > 64 && h.counts.length <= 128, `${h.counts.length} bins`);
    t.check(h.low <= min && h.low + h.width * h.counts.length >= max,
            `bins from ${h.low}, ${h.width} wide, do not span ${min}..${max}`);
    const total = h.counts.reduce((a, b) => a + b, 0);
    t.check(total === n, `the bins count ${total} of ${n} values`);
    // Values on a bin's edge may fall either side of it, no others.
    const moved = h.counts.reduce((a, c, i) => a + Math.abs(c - counts[i]), 0);
    t.check(moved <= n / 1000, `${moved} values in other bins than their own`);
  }
  // Small integers keep a bin each, also when the first value read is not
  // the smallest (the range then grows below it).
  const steps = [1, 0, 2, 3];
  const m = 4096;
  fs.writeFileSync(path.join(t.data, 'steps.pxm'), Buffer.concat([
    Buffer.from(`# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 16 16 16\nLattice { byte Steps } @1\n\n@1\n`),
    Buffer.from(Array.from({length: m}, (_, p) => steps[p % 4])), Buffer.from('\n')]));
  const stepsOpened = await ask({type: 'open', url: `${t.base}/data/steps.pxm`, name: 'steps.pxm'});
  t.check(stepsOpened.ok, `not opened: ${stepsOpened.error}`);
  const s = await ask({type: 'stats', array: 0, component: 0});
  t.check(s.ok && s.histogram.integers && s.histogram.low === 0 && s.histogram.width === 1 &&
          JSON.stringify(s.histogram.counts) === JSON.stringify([m / 4, m / 4, m / 4, m / 4]),
          `integer histogram: ${s.ok ? JSON.stringify(s.histogram) : s.error}`);
  await page.close();
}
