// The station page's drawing: the PC's 80x25 text screen drawn from its cells, palette and
// cursor, with the VGA font's glyph sheet; each pixel's colour is looked up in the 16-entry
// palette as it is drawn (WebGL where there is a GPU, else a 2D canvas), so a palette change is
// one upload, not a redraw of the cells. The cursor and blinking text turn as the VGA's did.
// Run as a worker on the page's canvas handed over as an OffscreenCanvas, so that drawing (the
// menu's pulse redraws the whole picture many times a second) stays off the page's own thread,
// where keys are read; where the browser cannot hand a canvas over, the page runs the same
// Painter itself.
//
// The page's messages to the Painter:
//   {type: 'start', canvas, glyphs, softwareGl}   the canvas to draw on, the glyph sheet's URL
//   {type: 'frame', seq, cells, palette, cursor, seen}  frame number `seq`: what changed (cells: 4000 bytes of character
//                  and attribute; palette: the 16 colours as RGBA; each absent when unchanged),
//                  the cursor {col, row, shape}, and whether anybody sees the screen (while not,
//                  nothing is drawn)
//   {type: 'canvas', canvas}                       a fresh canvas for the 2D screen after the
//                  WebGL context was lost
//   {type: 'pixels', id, palette, cells}           the picture of those cells in those colours
//   {type: 'draws', on}                            whether to tell each draw
// and its answers: {type: 'ready', kind} ('webgl' or '2d'), {type: 'lost'} (the WebGL context
// went: a fresh canvas is wanted), {type: 'pixels', id, pixels}, {type: 'drawn', seq} (the last
// frame the draw shows), {type: 'failed', message}.

export const COLS = 80;
export const ROWS = 25;
export const CELL_W = 9;
export const CELL_H = 16;
export const WIDTH = COLS * CELL_W;   // 720
export const HEIGHT = ROWS * CELL_H;  // 400

// The VGA's blink rates at 70 frames a second: the cursor turns every 8 frames, blinking text
// every 16.
const CURSOR_TURN_MS = 8000 / 70;
const BLINK_TURN_MS = 16000 / 70;
// The cursor's scan lines in a 16-line cell: the normal underline, and the solid block.
const CURSOR_LINES = { 1: [0, 15], 2: [13, 14] };

// A canvas of its own, off the page.
function scratch(width, height) {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(width, height);
  return Object.assign(document.createElement('canvas'), { width, height });
}

// The glyph sheet as 256 glyphs of 9x16 bits (1 = the foreground), from the image's pixels.
function glyphBits(image) {
  const c = scratch(image.width, image.height);
  const g = c.getContext('2d');
  g.drawImage(image, 0, 0);
  const px = g.getImageData(0, 0, c.width, c.height).data;
  const bits = new Uint8Array(256 * CELL_W * CELL_H);
  for (let code = 0; code < 256; code++) {
    const x0 = (code % 32) * CELL_W;
    const y0 = Math.floor(code / 32) * CELL_H;
    for (let y = 0; y < CELL_H; y++) {
      for (let x = 0; x < CELL_W; x++) {
        bits[(code * CELL_H + y) * CELL_W + x] = px[((y0 + y) * c.width + x0 + x) * 4] > 127;
      }
    }
  }
  return bits;
}

const VERTEX = `
attribute vec2 corner;
void main() { gl_Position = vec4(corner, 0.0, 1.0); }`;

// Each pixel: its cell, the cell's character and attribute, the glyph's bit, then the colour
// from the palette. Blinking text shows its background while the blink is off; the cursor's scan
// lines show the cell's foreground while the cursor is on.
const FRAGMENT = `
precision highp float;
uniform sampler2D cells;    // 80x25, luminance = character, alpha = attribute
uniform sampler2D glyphs;   // 288x128, the glyph sheet
uniform sampler2D palette;  // 16x1, the text colours
uniform vec4 cursor;        // column and row from 0, first and last scan line (last < first: none)
uniform float blinkOn;
void main() {
  vec2 p = vec2(floor(gl_FragCoord.x), ${HEIGHT - 1}.0 - floor(gl_FragCoord.y));
  vec2 cell = floor(p / vec2(${CELL_W}.0, ${CELL_H}.0));
  vec2 g = p - cell * vec2(${CELL_W}.0, ${CELL_H}.0);
  vec4 c = texture2D(cells, (cell + 0.5) / vec2(${COLS}.0, ${ROWS}.0));
  float ch = floor(c.r * 255.0 + 0.5);
  float at = floor(c.a * 255.0 + 0.5);
  vec2 at_g = vec2(mod(ch, 32.0) * ${CELL_W}.0, floor(ch / 32.0) * ${CELL_H}.0) + g;
  bool lit = texture2D(glyphs, (at_g + 0.5) / vec2(288.0, 128.0)).r > 0.5;
  if (at >= 128.0 && blinkOn < 0.5) lit = false;
  if (cell == cursor.xy && g.y >= cursor.z && g.y <= cursor.w) lit = true;
  float colour = lit ? mod(at, 16.0) : mod(floor(at / 16.0), 8.0);
  gl_FragColor = texture2D(palette, vec2((colour + 0.5) / 16.0, 0.5));
}`;

// The screen drawn by WebGL: the cells, the glyphs and the palette are textures, and one quad
// draws them all.
export class GlScreen {
  // WebGL drawn in software costs several times what the 2D canvas costs, so it is taken only
  // on a GPU, unless the page is told otherwise (the tests, to draw through WebGL in a browser
  // without a GPU: `softwareGl`). Null when it is not taken.
  static create(canvas, image, softwareGl) {
    const options = { antialias: false, alpha: false, depth: false, preserveDrawingBuffer: false,
      failIfMajorPerformanceCaveat: !softwareGl };
    if (!softwareGl && GlScreen.inSoftware(options)) return null;
    const gl = canvas.getContext('webgl', options);
    return gl ? new GlScreen(gl, image) : null;
  }

  // Whether this browser's WebGL is a software rasteriser, asked of a canvas of its own.
  static inSoftware(options) {
    const gl = scratch(1, 1).getContext('webgl', options);
    if (!gl) return false;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : '';
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return /SwiftShader|llvmpipe|softpipe|software/i.test(renderer);
  }

  constructor(gl, image) {
    this.kind = 'webgl';
    this.gl = gl;
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
      return s;
    };
    const prog = gl.createProgram();
    gl.attachShader(prog, shader(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(prog);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(prog));
    gl.useProgram(prog);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const corner = gl.getAttribLocation(prog, 'corner');
    gl.enableVertexAttribArray(corner);
    gl.vertexAttribPointer(corner, 2, gl.FLOAT, false, 0, 0);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const texture = (unit, name) => {
      const t = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, t);
      for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) {
        gl.texParameteri(gl.TEXTURE_2D, p, gl.NEAREST);
      }
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(prog, name), unit);
    };
    texture(0, 'cells');
    texture(1, 'glyphs');
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    texture(2, 'palette');
    this.cursorAt = gl.getUniformLocation(prog, 'cursor');
    this.blinkAt = gl.getUniformLocation(prog, 'blinkOn');
    gl.viewport(0, 0, WIDTH, HEIGHT);
  }

  setCells(cells) {
    const { gl } = this;
    gl.activeTexture(gl.TEXTURE0);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE_ALPHA, COLS, ROWS, 0, gl.LUMINANCE_ALPHA,
      gl.UNSIGNED_BYTE, cells);
  }

  setPalette(rgba) {
    const { gl } = this;
    gl.activeTexture(gl.TEXTURE2);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 16, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
  }

  draw(cursor, blinkOn) {
    const { gl } = this;
    const lines = cursor.on ? CURSOR_LINES[cursor.shape] ?? [1, 0] : [1, 0];
    gl.uniform4f(this.cursorAt, cursor.col - 1, cursor.row - 1, lines[0], lines[1]);
    gl.uniform1f(this.blinkAt, blinkOn ? 1 : 0);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  // The picture's pixels, RGBA from the top row, as drawn last (called right after draw()).
  pixels() {
    const { gl } = this;
    const px = new Uint8Array(WIDTH * HEIGHT * 4);
    gl.readPixels(0, 0, WIDTH, HEIGHT, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const out = new Uint8Array(px.length);
    const row = WIDTH * 4;
    for (let y = 0; y < HEIGHT; y++) out.set(px.subarray((HEIGHT - 1 - y) * row, (HEIGHT - y) * row), y * row);
    return out;
  }
}

// The screen drawn on a 2D canvas: each pixel keeps its colour number, and a draw looks every
// pixel up in the palette. Only the cells that changed are drawn into the colour numbers.
export class FlatScreen {
  constructor(canvas, image) {
    this.kind = '2d';
    this.g = canvas.getContext('2d', { alpha: false });
    this.bits = glyphBits(image);
    this.image = this.g.createImageData(WIDTH, HEIGHT);
    this.out = new Uint32Array(this.image.data.buffer);
    this.colours = new Uint8Array(WIDTH * HEIGHT);  // with blinking text lit
    this.unlit = new Uint8Array(WIDTH * HEIGHT);    // blinking text as its background
    this.drawn = new Uint8Array(COLS * ROWS * 2).fill(0xff);
    this.palette = new Uint32Array(16);
  }

  setCells(cells) {
    for (let i = 0; i < COLS * ROWS; i++) {
      const ch = cells[i * 2];
      const at = cells[i * 2 + 1];
      if (this.drawn[i * 2] === ch && this.drawn[i * 2 + 1] === at) continue;
      this.drawn[i * 2] = ch;
      this.drawn[i * 2 + 1] = at;
      const fg = at & 15;
      const bg = (at >> 4) & 7;
      const x0 = (i % COLS) * CELL_W;
      const y0 = Math.floor(i / COLS) * CELL_H;
      for (let y = 0; y < CELL_H; y++) {
        const p = (y0 + y) * WIDTH + x0;
        const b = (ch * CELL_H + y) * CELL_W;
        for (let x = 0; x < CELL_W; x++) {
          this.colours[p + x] = this.bits[b + x] ? fg : bg;
          this.unlit[p + x] = at & 0x80 ? bg : this.colours[p + x];
        }
      }
    }
  }

  setPalette(rgba) {
    // Little-endian: the bytes R, G, B, A of each pixel are one 32-bit word.
    const words = new Uint32Array(rgba.buffer.slice(0));
    this.palette.set(words);
  }

  draw(cursor, blinkOn) {
    const from = blinkOn ? this.colours : this.unlit;
    const { out, palette } = this;
    for (let p = 0; p < out.length; p++) out[p] = palette[from[p]];
    const lines = cursor.on && CURSOR_LINES[cursor.shape];
    if (lines) {
      const i = (cursor.row - 1) * COLS + cursor.col - 1;
      const colour = palette[this.drawn[i * 2 + 1] & 15];
      for (let y = lines[0]; y <= lines[1]; y++) {
        const p = ((cursor.row - 1) * CELL_H + y) * WIDTH + (cursor.col - 1) * CELL_W;
        out.fill(colour, p, p + CELL_W);
      }
    }
    this.g.putImageData(this.image, 0, 0);
  }

  pixels() {
    return new Uint8Array(this.image.data);
  }
}

// Whether the cursor and blinking text are on at time `t`.
function phases(t) {
  return {
    cursorOn: Math.floor(t / CURSOR_TURN_MS) % 2 === 0,
    blinkOn: Math.floor(t / BLINK_TURN_MS) % 2 === 0,
  };
}

async function glyphSheet(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url} did not load`);
  return createImageBitmap(await response.blob());
}

// Draws what the page sends on its canvas, at most once an animation frame, and turns the
// cursor and blinking text on time. `reply` takes its answers to the page.
export class Painter {
  constructor(reply) {
    this.reply = reply;
    this.screen = null;
    this.cells = new Uint8Array(COLS * ROWS * 2);
    this.palette = new Uint8Array(16 * 4).fill(255);
    this.cursor = { col: 1, row: 1, shape: 0, on: false };
    this.seen = true;
    this.cellsChanged = true;
    this.paletteChanged = true;
    this.queued = false;
    this.turnTimer = 0;
    this.tellDraws = false;
    this.image = null;
    this.seq = 0;  // the last frame taken
  }

  async take(m) {
    switch (m.type) {
      case 'start':
        this.image = await glyphSheet(m.glyphs);
        this.softwareGl = m.softwareGl;
        this.use(m.canvas, true);
        this.reply({ type: 'ready', kind: this.screen.kind });
        break;
      case 'canvas':
        this.use(m.canvas, false);
        this.queue();
        break;
      case 'frame':
        if (m.cells) {
          this.cells.set(m.cells);
          this.cellsChanged = true;
        }
        if (m.palette) {
          this.palette.set(m.palette);
          this.paletteChanged = true;
        }
        Object.assign(this.cursor, m.cursor);
        this.seen = m.seen;
        this.seq = m.seq;
        if (this.seen) this.queue();
        else clearTimeout(this.turnTimer);
        break;
      case 'pixels': {
        const { screen } = this;
        screen.setCells(new Uint8Array(m.cells));
        screen.setPalette(new Uint8Array(m.palette));
        screen.draw({ ...this.cursor, on: false }, true);
        const pixels = screen.pixels();
        this.cellsChanged = this.paletteChanged = true;
        this.queue();
        this.reply({ type: 'pixels', id: m.id, pixels }, [pixels.buffer]);
        break;
      }
      case 'draws':
        this.tellDraws = m.on;
        break;
      default:
        break;
    }
  }

  // Draws on `canvas`: through WebGL when `gl` allows and WebGL is taken, else in 2D.
  use(canvas, gl) {
    let screen = null;
    try {
      screen = gl ? GlScreen.create(canvas, this.image, this.softwareGl) : null;
    } catch (e) {
      // A WebGL that does not compile the program: the 2D canvas draws, on a fresh canvas.
      this.reply({ type: 'lost' });
      return;
    }
    if (screen) {
      canvas.addEventListener('webglcontextlost', (e) => {
        // The GPU went away: draw on a 2D canvas from now on.
        e.preventDefault();
        this.screen = null;
        this.reply({ type: 'lost' });
      });
    }
    this.screen = screen ?? new FlatScreen(canvas, this.image);
    this.cellsChanged = this.paletteChanged = true;
  }

  queue() {
    if (this.queued || !this.screen || !this.seen) return;
    this.queued = true;
    // A worker without animation frames (some browsers give them to the page only) draws on a
    // timer of about a frame.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => this.draw());
    else setTimeout(() => this.draw(), 16);
  }

  anyBlink() {
    for (let i = 1; i < this.cells.length; i += 2) if (this.cells[i] & 0x80) return true;
    return false;
  }

  draw() {
    this.queued = false;
    if (!this.screen || !this.seen) return;
    const t = performance.now();
    const { cursorOn, blinkOn } = phases(t);
    if (this.cellsChanged) this.screen.setCells(this.cells);
    if (this.paletteChanged) this.screen.setPalette(this.palette);
    this.cursor.on = cursorOn && this.cursor.shape !== 0;
    this.screen.draw(this.cursor, blinkOn);
    this.cellsChanged = this.paletteChanged = false;
    if (this.tellDraws) this.reply({ type: 'drawn', seq: this.seq });
    // The next turn of the cursor or the blink, when either shows.
    clearTimeout(this.turnTimer);
    const turns = [];
    if (this.cursor.shape !== 0) turns.push(CURSOR_TURN_MS);
    if (this.anyBlink()) turns.push(BLINK_TURN_MS);
    if (turns.length) {
      const next = Math.min(...turns.map((p) => p - (t % p)));
      this.turnTimer = setTimeout(() => this.queue(), next + 1);
    }
  }
}

// As a worker: the page's messages, one at a time in order.
if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  const painter = new Painter((m, transfer = []) => globalThis.postMessage(m, transfer));
  let last = Promise.resolve();
  globalThis.onmessage = (e) => {
    last = last.then(() => painter.take(e.data)).catch((err) => {
      globalThis.postMessage({ type: 'failed', message: err.message });
    });
  };
}
