// The viewer's views in the browser: the lattice's geometry (aspect, scale
// bar, the pointer's position), the three orthogonal views and their
// crosshair, the link that restores all of it, window and level by
// dragging, fitting a wide slice at open, a second-order mesh with its
// legend. Called by browser_test.mjs with its helpers (ctx); pictures are
// compared with `pelxamesh slice`, resampled with the lattice's spacing.
import path from 'node:path';

// A lattice whose spacing differs along its axes: BoundingBox 1 11 -2 6 0 12
// over 6 x 5 x 4 nodes gives the spacing (2, 2, 4) and the origin (1, -2, 0).
const ANISO = {nx: 6, ny: 5, nz: 4, origin: [1, -2, 0], spacing: [2, 2, 4]};
const anisoValue = (i, j, k) => i + 10 * j + 100 * k;
const VIEW = {colormap: 'viridis', range: '0:400'};

function fixtures({binaryFile}) {
  const {nx, ny, nz} = ANISO;
  const values = Buffer.alloc(nx * ny * nz * 4);
  const coords = Buffer.alloc(nx * ny * nz * 12);
  for (let k = 0; k < nz; ++k)
    for (let j = 0; j < ny; ++j)
      for (let i = 0; i < nx; ++i) {
        const at = i + nx * (j + ny * k);
        values.writeFloatLE(anisoValue(i, j, k), at * 4);
        // A bent lattice: its nodes placed by Coordinates, not by a box.
        [i + 0.1 * j * j, j, k].forEach((c, e) => coords.writeFloatLE(c, at * 12 + 4 * e));
      }
  const header = (box) => [`define Lattice ${nx} ${ny} ${nz}`, 'Parameters {', `    BoundingBox ${box},`, '}',
                           'Lattice { float Value } @1'];
  binaryFile('aniso.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1', header('1 11 -2 6 0 12'), [values]);
  // A box whose y range is empty cannot place five nodes.
  binaryFile('flat-box.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1', header('1 11 3 3 0 12'), [values]);
  binaryFile('curvilinear.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             [`define Lattice ${nx} ${ny} ${nz}`, 'Lattice { float Value } @1', 'Lattice { float[3] Coordinates } @2'],
             [values, coords]);
  // A series of three steps of a 4 x 3 x 2 lattice, and its step 1 alone.
  const step = (t) => {
    const b = Buffer.alloc(4 * 3 * 2 * 4);
    for (let p = 0; p < 24; ++p) b.writeFloatLE((p % 4) + 10 * ((p >> 2) % 3) + 100 * Math.floor(p / 12) + 1000 * t, 4 * p);
    return b;
  };
  binaryFile('series.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             ['define Lattice 4 3 2 3', 'Lattice { float Value } @1'], [Buffer.concat([0, 1, 2].map(step))]);
  binaryFile('step1.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             ['define Lattice 4 3 2', 'Lattice { float Value } @1'], [step(1)]);
  // A slice wider than the window.
  const wide = Buffer.alloc(1024 * 8 * 2);
  for (let p = 0; p < wide.length; ++p) wide[p] = (p % 1024) >> 2;
  binaryFile('wide1024.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             ['define Lattice 1024 8 2', 'Lattice { byte Wide } @1'], [wide]);
  // Two second-order tetrahedra sharing a face (corners 1 2 3), and apart
  // a second-order triangle, an edge and a vertex cell; the tetrahedra's
  // materials named as Gmsh's physical groups come through meshio.
  const points = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, -1], [2, 2, 0], [3, 2, 0], [2, 3, 0]];
  const nodes = [...points];
  const middle = (a, b) => {
    nodes.push(points[a].map((c, e) => (c + points[b][e]) / 2));
    return nodes.length;
  };
  // Corners, then the middles of the edges 01 12 20 03 13 23, one-based.
  const tetra = (c) => [...c.map((n) => n + 1), middle(c[0], c[1]), middle(c[1], c[2]), middle(c[2], c[0]),
                        middle(c[0], c[3]), middle(c[1], c[3]), middle(c[2], c[3])];
  const cells = [...tetra([0, 1, 2, 3]), ...tetra([0, 2, 1, 4])];
  const triangle = [6, 7, 8, middle(5, 6), middle(6, 7), middle(7, 5)];
  const floats = Buffer.alloc(nodes.length * 12);
  nodes.flat().forEach((c, i) => floats.writeFloatLE(c, 4 * i));
  const ints = (list) => {
    const b = Buffer.alloc(list.length * 4);
    list.forEach((v, i) => b.writeInt32LE(v, 4 * i));
    return b;
  };
  binaryFile('quadratic.pxm', '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1',
             [`nNodes ${nodes.length}`, 'define QuadraticTetrahedra 2', 'define QuadraticTriangles 1',
              'define Edges 1', 'define VertexCells 1',
              'Parameters {', '    FieldData {', '        solid {', '            Values 1 3', '        }',
              '        fluid {', '            Values 2 3,', '            Name "<b>fluid</b>"', '        }', '    }', '}',
              'Nodes { float[3] Coordinates } @1', 'QuadraticTetrahedra { int[10] Nodes } @2',
              'QuadraticTetrahedra { byte Materials } @3', 'QuadraticTriangles { int[6] Nodes } @4',
              'Edges { int[2] FromTo } @5', 'VertexCells { int Nodes } @6'],
             [floats, ints(cells), Buffer.from([1, 2]), ints(triangle), ints([6, 8]), ints([7])]);
}

function query(file, v) {
  const q = new URLSearchParams({url: `../data/${file}`});
  for (const [key, value] of Object.entries(v)) q.set(key, String(value));
  return q.toString();
}

// What the page shows: the main view and the side views, each with its
// canvas's own pixels, its axis and index, and its box on the screen.
async function views(page) {
  return page.evaluate(() => {
    const one = (canvas, axis, index) => {
      const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      const rgb = [];
      for (let p = 0; p < d.length; p += 4) rgb.push(d[p], d[p + 1], d[p + 2]);
      const r = canvas.getBoundingClientRect();
      return {axis, index, width: canvas.width, height: canvas.height, rgb,
              box: {x: r.left, y: r.top, width: r.width, height: r.height}};
    };
    const list = [one(document.getElementById('slice'), document.getElementById('axis').value,
                      Number(document.getElementById('index-number').value))];
    for (const f of document.querySelectorAll('#side-views figure'))
      if (f.offsetParent !== null) list.push(one(f.querySelector('canvas'), f.dataset.axis, Number(f.dataset.index)));
    return list;
  });
}

// The view on the screen against the tool's image of the same slice
// scaled to the view's box: one node drawn as spacing-sized rectangles.
// Pixels near a node's edge are left out (the browser rounds them).
async function sameOnScreen(ctx, page, file, view, what) {
  const {check, toolSlice, decodePng} = ctx;
  const want = toolSlice(file, {axis: view.axis, index: view.index, ...VIEW});
  check(view.width === want.width && view.height === want.height && view.rgb.every((c, i) => c === want.rgb[i]),
        `${what}: the canvas's pixels differ from the tool's slice`);
  await page.evaluate(() => document.querySelectorAll('.cross-u, .cross-v').forEach((e) => { e.hidden = true; }));
  const shot = decodePng(await page.screenshot({clip: view.box}));
  await page.evaluate(() => document.querySelectorAll('.cross-u, .cross-v').forEach((e) => { e.hidden = false; }));
  const sx = shot.width / want.width, sy = shot.height / want.height;
  let differ = 0, compared = 0;
  for (let y = 0; y < shot.height; ++y)
    for (let x = 0; x < shot.width; ++x) {
      const fx = (x + 0.5) / sx, fy = (y + 0.5) / sy;
      if (Math.abs(fx - Math.round(fx)) * sx < 1.5 || Math.abs(fy - Math.round(fy)) * sy < 1.5) continue;
      const p = 3 * (Math.floor(fy) * want.width + Math.floor(fx));
      const q = 3 * (y * shot.width + x);
      ++compared;
      if ([0, 1, 2].some((c) => Math.abs(shot.rgb[q + c] - want.rgb[p + c]) > 2)) ++differ;
    }
  check(compared > 0 && differ === 0, `${what}: ${differ} of ${compared} screen pixels differ from the tool's slice`);
  return {sx, sy};
}

// Each view drawn with the lattice's spacing, the same as the tool's slice.
async function testThreeViews(ctx, base) {
  const {check, section, newPage, settled, out} = ctx;
  section('three views with the lattice\'s spacing');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?${query('aniso.pxm', {...VIEW, axis: 'z', index: 1, zoom: 8,
                                                                  layout: 3, cursor: '2,3,1'})}`);
  check(await settled(page) === 'ready', 'aniso.pxm did not open');
  const shown = await views(page);
  check(shown.map((v) => `${v.axis}${v.index}`).join(' ') === 'z1 x2 y3',
        `the views show ${shown.map((v) => `${v.axis} = ${v.index}`).join(', ')}, not z = 1, x = 2, y = 3`);
  for (const v of shown) {
    const {sx, sy} = await sameOnScreen(ctx, page, 'aniso.pxm', v, `the view across ${v.axis}`);
    // Across z the plane is x by y (spacing 2 by 2); across y and x it is
    // 2 across by 4 up: a node twice as tall as wide.
    const ratio = sy / sx, want = v.axis === 'z' ? 1 : 2;
    check(Math.abs(ratio - want) < 0.05, `the view across ${v.axis}: a node is ${ratio} times as tall as wide, not ${want}`);
  }
  // The main view at zoom 8: the finest spacing (2) gets 8 pixels a node,
  // so the scale bar is 4 pixels a unit.
  const bar = await page.$eval('#scale-bar', (b) => ({length: Number(b.dataset.length), pixels: Number(b.dataset.pixels),
                                                      text: b.textContent}));
  check(Math.abs(bar.pixels / bar.length - 4) < 1e-9 && bar.pixels <= 120 && bar.pixels > 40,
        `the scale bar is ${bar.pixels} pixels for ${bar.length} units`);
  await page.screenshot({path: path.join(out, 'three-views.png'), fullPage: true});

  // A click on the main view moves the crosshair and the two side views.
  const main = shown[0];
  const nodeCentre = (v, u, row) => ({x: v.box.x + (u + 0.5) * v.box.width / v.width,
                                      y: v.box.y + (row + 0.5) * v.box.height / v.height});
  let at = nodeCentre(main, 4, main.height - 1 - 1);
  await ctx.afterAction(page, () => page.mouse.click(at.x, at.y));
  let now = await views(page);
  check(now.map((v) => `${v.axis}${v.index}`).join(' ') === 'z1 x4 y1',
        `after a click on node (4, 1): ${now.map((v) => `${v.axis} = ${v.index}`).join(', ')}`);
  for (const v of now.slice(1)) await sameOnScreen(ctx, page, 'aniso.pxm', v, `after the click, across ${v.axis}`);
  // A click on the view across x (y across, z up) moves the main view to z = 3.
  const side = now.find((v) => v.axis === 'x');
  at = nodeCentre(side, 2, side.height - 1 - 3);
  await ctx.afterAction(page, () => page.mouse.click(at.x, at.y));
  now = await views(page);
  check(now.map((v) => `${v.axis}${v.index}`).join(' ') === 'z3 x4 y2',
        `after a click on the x view's node (y 2, z 3): ${now.map((v) => `${v.axis} = ${v.index}`).join(', ')}`);
  await sameOnScreen(ctx, page, 'aniso.pxm', now[0], 'the main view after a click on a side view');
  await page.close();
}

// The pointer's node, value and position in the file's units, by a table
// of geometries: a box, a box that cannot place the nodes, a curvilinear
// lattice. The last two are drawn one square per node, with a note.
async function testGeometry(ctx, base) {
  const {check, section, newPage, settled} = ctx;
  section('geometry: the pointer\'s position, index space with a note');
  const page = await newPage();
  const cases = [
    ['aniso.pxm', null, (i) => ANISO.origin.map((o, a) => o + i[a] * ANISO.spacing[a])],
    ['flat-box.pxm', /geometry cannot be used \(BoundingBox gives axis y the range 3 to 3.*5 nodes\)/, null],
    ['curvilinear.pxm', /curvilinear.*index space/, null],
  ];
  for (const [file, note, position] of cases) {
    await page.goto(`${base}/site/index.html?${query(file, {axis: 'y', index: 2, zoom: 6, layout: 1})}`);
    check(await settled(page) === 'ready', `${file} did not open`);
    const noteText = await page.$eval('#geometry-note', (n) => (n.hidden ? null : n.textContent));
    check(note ? note.test(noteText || '') : noteText === null, `${file}: the note says ${JSON.stringify(noteText)}`);
    const [v] = await views(page);
    const ratio = (v.box.height / v.height) / (v.box.width / v.width);
    const tall = position ? 2 : 1;
    check(Math.abs(ratio - tall) < 0.01, `${file}: a node is drawn ${ratio} times as tall as wide, not ${tall}`);
    for (const [u, vv] of [[0, 0], [5, 3], [2, 1]]) {
      await page.mouse.move(v.box.x + (u + 0.5) * v.box.width / v.width,
                            v.box.y + (v.height - 1 - vv + 0.5) * v.box.height / v.height);
      const text = await page.textContent('#pointer');
      const ijk = [u, 2, vv];
      const want = `node (${ijk.join(', ')}) = ${anisoValue(...ijk)}` +
                   (position ? ` at (${position(ijk).join(', ')})` : '');
      check(text === want, `${file}: the pointer says "${text}", not "${want}"`);
    }
  }
  await page.close();
}

// The link restores every part of the view: the three indices, zoom, pan,
// layout, range; a layout of one view too. The controls show the view
// asked for from the start.
async function testLink(ctx, base) {
  const {check, section, newPage, settled} = ctx;
  section('the link restores the views');
  // A small window, so that the main view (320 x 512 pixels) scrolls.
  const small = {width: 800, height: 500};
  const page = await newPage();
  await page.setViewportSize(small);
  await page.goto(`${base}/site/index.html?${query('aniso.pxm', {...VIEW, axis: 'x', index: 4, zoom: 64,
                                                                  layout: 3, cursor: '4,1,2'})}`);
  check(await settled(page) === 'ready', 'aniso.pxm did not open');
  await page.$eval('#viewport', (vp) => { vp.scrollTop = 128; });
  await page.waitForFunction(() => new URLSearchParams(location.search).get('pan') === '0,2', null, {timeout: 10000})
    .catch(() => {});
  const link = new URL(page.url());
  const q = link.searchParams;
  check(q.get('axis') === 'x' && q.get('index') === '4' && q.get('cursor') === '4,1,2' && q.get('zoom') === '64' &&
          q.get('layout') === '3' && q.get('pan') === '0,2' && q.get('range') === '0:400' &&
          q.get('colormap') === 'viridis', `the link holds ${q.toString()}`);
  const before = await views(page);
  const again = await newPage();
  await again.setViewportSize(small);
  // The controls show the asked view while the slices load.
  await again.route('**/data/aniso.pxm', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 300));
    await route.continue();
  });
  await again.goto(link.href);
  const asked = await again.evaluate(() => [document.getElementById('axis').value,
                                            document.getElementById('index-number').value]);
  check(asked.join(' ') === 'x 4', `while loading, the controls show axis ${asked[0]}, index ${asked[1]}`);
  check(await settled(again) === 'ready', 'the link did not open');
  const after = await views(again);
  check(JSON.stringify(after.map((v) => [v.axis, v.index, v.rgb])) ===
          JSON.stringify(before.map((v) => [v.axis, v.index, v.rgb])), 'the link shows other views');
  const scroll = await again.$eval('#viewport', (vp) => [vp.scrollLeft, vp.scrollTop]);
  check(scroll.join(',') === '0,128', `the link scrolls the view to ${scroll}, not 0,128`);
  await again.selectOption('#layout', '1');
  await settled(again);
  const one = new URL(again.url());
  check(one.searchParams.get('layout') === '1', `layout 1 is not in the link ${one.search}`);
  await again.goto(one.href);
  await settled(again);
  check((await views(again)).length === 1, 'the one-view link shows side views');
  await again.close();
  await page.close();
}

// Window and level by dragging, with the right button or Shift: the range
// fields follow, and the picture is the tool's with that range.
async function testWindowLevel(ctx, base) {
  const {check, section, newPage, settled, toolSlice} = ctx;
  section('window and level by dragging');
  const page = await newPage();
  for (const [how, press, release] of [
    ['the right button', () => page.mouse.down({button: 'right'}), () => page.mouse.up({button: 'right'})],
    ['Shift and the left button', async () => { await page.keyboard.down('Shift'); await page.mouse.down(); },
     async () => { await page.mouse.up(); await page.keyboard.up('Shift'); }],
  ]) {
    await page.goto(`${base}/site/index.html?${query('aniso.pxm', {axis: 'z', index: 2, zoom: 8, layout: 1})}`);
    check(await settled(page) === 'ready', 'aniso.pxm did not open');
    const [v] = await views(page);
    const x = v.box.x + v.box.width / 2, y = v.box.y + v.box.height / 2;
    await page.mouse.move(x, y);
    await press();
    await page.mouse.move(x + 60, y - 40, {steps: 3});
    await release();
    await settled(page);
    const range = await page.evaluate(() => [document.getElementById('range-low').value,
                                             document.getElementById('range-high').value]);
    const [low, high] = range.map(Number);
    // The slice spans 200 to 245: a wider window (60 px across) around a
    // higher level (40 px up).
    check(range.every((r) => r !== '') && high - low > 45 && (low + high) / 2 > 222.5,
          `${how}: the range fields say ${range}`);
    check(new URL(page.url()).searchParams.get('range') === `${range[0]}:${range[1]}`, `${how}: the link's range`);
    const [now] = await views(page);
    const want = toolSlice('aniso.pxm', {axis: 'z', index: 2, range: `${range[0]}:${range[1]}`});
    check(now.rgb.every((c, i) => c === want.rgb[i]), `${how}: the picture differs from the tool's with the range ${range}`);
  }
  await page.close();
}

// A slice wider than the window is fitted at open, not cut off.
async function testFit(ctx, base) {
  const {check, section, newPage, settled} = ctx;
  section('fit to the window at open');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/wide1024.pxm`);
  check(await settled(page) === 'ready', 'wide1024.pxm did not open');
  const fit = await page.evaluate(() => {
    const c = document.getElementById('slice').getBoundingClientRect();
    const vp = document.getElementById('viewport');
    return {width: c.width, room: vp.clientWidth, zoom: Number(document.getElementById('zoom-level').textContent)};
  });
  check(fit.zoom < 1 && fit.width <= fit.room, `the 1024-wide slice is ${fit.width} pixels wide at zoom ${fit.zoom} ` +
                                               `in a view of ${fit.room}`);
  await page.close();
}

// A series by a slider: the steps of a 4-dimensional lattice, or the
// components of an array. Each step shown is the tool's slice of a file
// holding that step alone (the tool slices no series); a component, the
// tool's slice of that component. The link keeps the step.
async function testSeries(ctx, base) {
  const {check, section, newPage, settled, afterAction, toolSlice} = ctx;
  section('a slider through a series');
  const page = await newPage();
  const cases = [
    ['components', 'ramp.pxm', {array: 'Pair', axis: 'y', index: 2}, 'component',
     () => toolSlice('ramp.pxm', {array: 'Pair', axis: 'y', index: 2, component: 1})],
    ['a fourth dimension', 'series.pxm', {axis: 'z', index: 1, range: '0:3000'}, 'time',
     () => toolSlice('step1.pxm', {axis: 'z', index: 1, range: '0:3000'})],
  ];
  for (const [what, file, v, key, reference] of cases) {
    await page.goto(`${base}/site/index.html?${query(file, {...v, layout: 1})}`);
    check(await settled(page) === 'ready', `${file} did not open`);
    check(await page.isVisible('#time-slider'), `${what}: no slider`);
    await afterAction(page, () => page.$eval('#time-slider', (el) => {
      el.value = '1';
      el.dispatchEvent(new Event('input'));
    }));
    const [now] = await views(page);
    const want = reference();
    check(now.rgb.length === want.rgb.length && now.rgb.every((c, i) => c === want.rgb[i]),
          `${what}: step 1 by the slider differs from the tool's slice`);
    check(new URL(page.url()).searchParams.get(key) === '1', `${what}: the link has no ${key} 1`);
    if (key === 'time') {
      await page.mouse.move(now.box.x + 1.5 * now.box.width / now.width, now.box.y + 0.5 * now.box.height / now.height);
      const text = await page.textContent('#pointer');
      check(text.startsWith('node (1, 2, 1) = 1121 (time 1)'), `${what}: the pointer says "${text}"`);
      await page.goto(page.url());
      check(await settled(page) === 'ready', `${what}: the link does not open`);
      const [again] = await views(page);
      check(again.rgb.every((c, i) => c === want.rgb[i]), `${what}: the link shows another step`);
    }
  }
  await page.close();
}

// Second-order cells drawn by their corners; the legend's labels named by
// the physical groups.
async function testQuadraticMesh(ctx, base) {
  const {check, section, newPage, settled, out} = ctx;
  section('second-order mesh');
  const page = await newPage();
  await page.goto(`${base}/site/index.html?url=../data/quadratic.pxm`);
  check(await settled(page) === 'ready', 'quadratic.pxm did not open');
  check(await page.evaluate(() => document.body.dataset.mesh) === 'drawn', 'no mesh drawn');
  // Two tetrahedra's 8 faces less the 2 they share, and one triangle.
  const summary = await page.textContent('#mesh-summary');
  check(summary === '7 surface triangles, 1 line segment, 1 point of QuadraticTetrahedra, QuadraticTriangles, ' +
                    'Edges, VertexCells, 23 nodes',
        `the summary says "${summary}"`);
  const covered = await page.evaluate(() => {
    const c = document.getElementById('mesh');
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext('2d');
    g.drawImage(c, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let p = 0; p < d.length; p += 4) n += Math.abs(d[p] - 55) + Math.abs(d[p + 1] - 71) + Math.abs(d[p + 2] - 79) > 6;
    return n;
  });
  check(covered > 1000, `the mesh covers ${covered} pixels`);
  const legend = await page.$$eval('#mesh-legend > span', (s) => s.map((e) => e.textContent));
  // A name from the file is text, never markup.
  check(JSON.stringify(legend) === JSON.stringify(['1 solid', '2 <b>fluid</b>']),
        `the legend says ${JSON.stringify(legend)}`);
  check(await page.$('#mesh-legend b') === null, 'a name in the legend became markup');
  await page.screenshot({path: path.join(out, 'quadratic-mesh.png'), fullPage: true});
  await page.close();
}

export async function testViews(ctx, base) {
  fixtures(ctx);
  for (const t of [testThreeViews, testGeometry, testLink, testWindowLevel, testFit, testSeries, testQuadraticMesh])
    await t(ctx, base);
}
