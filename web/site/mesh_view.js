// The 3-D view of an unstructured mesh: its surface triangles (made by the
// library in the worker) drawn with WebGL, turned by dragging and zoomed by
// the wheel. Orthographic, lit from the viewer's side.
'use strict';

class MeshView {
  constructor(canvas) {
    this.canvas = canvas;
    const gl = canvas.getContext('webgl', {preserveDrawingBuffer: true, antialias: true});
    this.gl = gl;
    if (!gl) return;
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
      return s;
    };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, `
      attribute vec3 position;
      attribute vec3 normal;
      attribute vec3 colour;
      uniform mat3 turn;
      uniform vec3 centre;
      uniform vec3 scale;
      uniform float lit;
      varying vec3 shade;
      void main() {
        vec3 q = turn * (position - centre);
        gl_Position = vec4(q.x * scale.x, q.y * scale.y, -q.z * scale.z, 1.0);
        gl_PointSize = 6.0;
        // Faces are lit by their normals; lines and points are not.
        float light = lit > 0.5 ? 0.35 + 0.65 * abs((turn * normal).z) : 1.0;
        shade = colour * light;
      }`));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, `
      precision mediump float;
      varying vec3 shade;
      void main() { gl_FragColor = vec4(shade, 1.0); }`));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program));
    this.program = program;
    this.buffers = {position: gl.createBuffer(), normal: gl.createBuffer(), colour: gl.createBuffer(),
                    linePosition: gl.createBuffer(), lineColour: gl.createBuffer(),
                    pointPosition: gl.createBuffer(), pointColour: gl.createBuffer()};
    this.turn = [1, 0, 0, 0, 1, 0, 0, 0, 1];
    this.zoom = 1;
    this.count = 0;
    this.wire();
  }

  get available() {
    return !!this.gl;
  }

  // Surface from the library: position, normal (Float32Array), colour
  // (Uint8Array RGB), bounds [xmin, xmax, ymin, ymax, zmin, zmax].
  show(surface, keepView) {
    const gl = this.gl;
    const put = (buffer, data) => {
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
    };
    put(this.buffers.position, surface.position);
    put(this.buffers.normal, surface.normal);
    put(this.buffers.colour, surface.colour);
    put(this.buffers.linePosition, surface.linePosition);
    put(this.buffers.lineColour, surface.lineColour);
    put(this.buffers.pointPosition, surface.pointPosition);
    put(this.buffers.pointColour, surface.pointColour);
    this.count = surface.position.length / 3;
    this.lineCount = surface.linePosition.length / 3;
    this.pointCount = surface.pointPosition.length / 3;
    const b = surface.bounds;
    this.centre = [(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2];
    this.radius = Math.max(1e-30, Math.hypot(b[1] - b[0], b[3] - b[2], b[5] - b[4]) / 2);
    if (!keepView) {
      // A view from above one corner, as a person first looks at a solid.
      this.turn = [1, 0, 0, 0, 1, 0, 0, 0, 1];
      this.rotate(0.6, 0.45);
      this.zoom = 1;
    }
    this.draw();
  }

  // Turns by angle a about the screen's vertical and b about its horizontal.
  rotate(a, b) {
    const ca = Math.cos(a), sa = Math.sin(a), cb = Math.cos(b), sb = Math.sin(b);
    const ry = [ca, 0, -sa, 0, 1, 0, sa, 0, ca];  // column-major
    const rx = [1, 0, 0, 0, cb, sb, 0, -sb, cb];
    this.turn = multiply(rx, multiply(ry, this.turn));
  }

  draw() {
    const gl = this.gl;
    if (!gl) return;
    const w = this.canvas.width, h = this.canvas.height;
    gl.viewport(0, 0, w, h);
    gl.clearColor(0.216, 0.278, 0.31, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (!this.count && !this.lineCount && !this.pointCount) return;
    gl.enable(gl.DEPTH_TEST);
    gl.useProgram(this.program);
    const bind = (name, buffer, size, type, normalised) => {
      const at = gl.getAttribLocation(this.program, name);
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.enableVertexAttribArray(at);
      gl.vertexAttribPointer(at, size, type, normalised, 0, 0);
    };
    bind('normal', this.buffers.normal, 3, gl.FLOAT, false);
    const s = 0.9 * this.zoom / this.radius;
    const aspect = w / h;
    gl.uniformMatrix3fv(gl.getUniformLocation(this.program, 'turn'), false, this.turn);
    gl.uniform3fv(gl.getUniformLocation(this.program, 'centre'), this.centre);
    gl.uniform3f(gl.getUniformLocation(this.program, 'scale'), s / Math.max(aspect, 1), s * Math.min(aspect, 1),
                 0.9 / this.radius);
    const lit = gl.getUniformLocation(this.program, 'lit');
    for (const [mode, count, position, colour, shaded] of [
      [gl.TRIANGLES, this.count, this.buffers.position, this.buffers.colour, 1],
      [gl.LINES, this.lineCount, this.buffers.linePosition, this.buffers.lineColour, 0],
      [gl.POINTS, this.pointCount, this.buffers.pointPosition, this.buffers.pointColour, 0]]) {
      if (!count) continue;
      bind('position', position, 3, gl.FLOAT, false);
      bind('colour', colour, 3, gl.UNSIGNED_BYTE, true);
      // Lines and points have no normals, and are not lit.
      const at = gl.getAttribLocation(this.program, 'normal');
      if (shaded) {
        gl.enableVertexAttribArray(at);
      } else {
        gl.disableVertexAttribArray(at);
        gl.vertexAttrib3f(at, 0, 0, 1);
      }
      gl.uniform1f(lit, shaded);
      gl.drawArrays(mode, 0, count);
    }
  }

  wire() {
    const c = this.canvas;
    let last = null;
    c.addEventListener('pointerdown', (e) => {
      last = {x: e.clientX, y: e.clientY};
      c.setPointerCapture(e.pointerId);
    });
    c.addEventListener('pointermove', (e) => {
      if (!last) return;
      this.rotate((e.clientX - last.x) * 0.01, (e.clientY - last.y) * 0.01);
      last = {x: e.clientX, y: e.clientY};
      this.draw();
    });
    const end = () => { last = null; };
    c.addEventListener('pointerup', end);
    c.addEventListener('pointercancel', end);
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoom = Math.min(64, Math.max(0.1, this.zoom * (e.deltaY < 0 ? 1.25 : 0.8)));
      this.draw();
    }, {passive: false});
  }
}

// a x b for column-major 3 x 3 matrices.
function multiply(a, b) {
  const r = new Array(9).fill(0);
  for (let col = 0; col < 3; ++col)
    for (let row = 0; row < 3; ++row)
      for (let k = 0; k < 3; ++k) r[col * 3 + row] += a[k * 3 + row] * b[col * 3 + k];
  return r;
}
