// The station's page: the PC's 80x25 text screen, drawn here from what the station program sends
// over the WebSocket (binary messages: a frame of cells, palette entries and the cursor, a
// notice, the works token), and the keys and pastes sent back as the PC keyboard gives them.
// While the program's screen asks for works, a panel beside the screen takes files (dropped or
// picked) and sends each to the gateway with the session's token. On a touch device (or when
// asked) a row of keys under the screen gives the keys a touch keyboard lacks.
// The screen is 720x400 pixels (9x16 cells), drawn by draw.js's Painter in a worker of its own
// (the canvas handed over to it), so the page's own thread only reads the messages and the keys.

import { CELL_W, COLS, HEIGHT, Painter, ROWS, WIDTH } from './draw.js';

const CLOSE_BUSY = 4001;  // the gateway has no place free for this session
const MAX_MESSAGE = 4096;  // the largest message the program takes

// Message types.
const CELLS = 0x01;
const PALETTE = 0x02;
const CURSOR = 0x03;
const FRAME = 0x04;
const NOTICE = 0x05;
const WORKS = 0x06;
const SESSION = 0x07;
const KEYS = 0x10;
const PASTE = 0x11;
const VIEW = 0x12;

// The DAC entry each text colour shows through.
const COLOUR_DAC = [0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63];
// The character each code shows as, for the screen's text rows.
const CP437 = (
  ' ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼' +
  ' !"#$%&\'()*+,-./0123456789:;<=>?' +
  '@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_' +
  '`abcdefghijklmnopqrstuvwxyz{|}~⌂' +
  'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ' +
  'áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐' +
  '└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
  'αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■ ');

// The keys that are not characters, as PC codes: a plain key its code, an extended key 0 and
// its scan code.
const KEY_CODES = {
  Backspace: [8], Tab: [9], Enter: [13], Escape: [27],
  ArrowUp: [0, 72], ArrowDown: [0, 80], ArrowLeft: [0, 75], ArrowRight: [0, 77],
  Home: [0, 71], End: [0, 79], PageUp: [0, 73], PageDown: [0, 81],
  Insert: [0, 82], Delete: [0, 83],
  F1: [0, 59], F2: [0, 60], F3: [0, 61], F4: [0, 62], F5: [0, 63],
  F6: [0, 64], F7: [0, 65], F8: [0, 66], F9: [0, 67], F10: [0, 68],
};

// The PC codes of a keydown, or null for one the page leaves to the browser.
function keyCodes(e) {
  if (e.isComposing || e.metaKey) return null;
  if (e.key === 'Tab' && e.shiftKey && !e.ctrlKey && !e.altKey) return [0, 15];
  if (e.altKey) return null;
  if (e.ctrlKey) {
    // Ctrl with a letter is its control code (1-26), as a terminal sends it; Ctrl-V is left
    // to the browser, whose paste comes as a paste.
    const m = /^Key([A-Z])$/.exec(e.code);
    if (!m || m[1] === 'V' || e.shiftKey) return null;
    return [m[1].charCodeAt(0) - 64];
  }
  if (KEY_CODES[e.key]) return KEY_CODES[e.key];
  if ([...e.key].length !== 1) return null;  // Shift, Dead, and the like
  const c = e.key.codePointAt(0);
  if (c >= 0x20 && c < 0x7f) return [c];
  // A character beyond ASCII is its code page 437 code, where it has one above 127.
  const code = CP437.indexOf(e.key, 128);
  return code >= 128 ? [code] : null;
}

// The pieces of a paste, each within the largest message, cut between characters.
function pasteMessages(text) {
  const out = [];
  const enc = new TextEncoder();
  let piece = '';
  let size = 0;
  for (const ch of text) {
    const n = enc.encode(ch).length;
    if (size + n > MAX_MESSAGE - 1) {
      out.push(piece);
      piece = '';
      size = 0;
    }
    piece += ch;
    size += n;
  }
  if (piece) out.push(piece);
  return out.map((p) => {
    const bytes = enc.encode(p);
    const m = new Uint8Array(bytes.length + 1);
    m[0] = PASTE;
    m.set(bytes, 1);
    return m;
  });
}

// What the VGA card holds, as the program last sent it.
const cells = new Uint8Array(COLS * ROWS * 2);
const dac = new Uint8Array(256 * 3);
const cursor = { col: 1, row: 1, shape: 0, on: false };
const palette = new Uint8Array(16 * 4).fill(255);  // RGBA of the 16 text colours

const main = document.querySelector('main');
const overlay = document.getElementById('ended');
const textRows = document.getElementById('text');
const status = document.getElementById('status');
let canvas = document.getElementById('pc');
let painter = null;       // {post(message, transfer)}: to the worker that draws, or to a Painter here
let renderer = '';        // what draws: 'webgl' or '2d'
let drawer = '';          // where it draws: 'worker', or 'page' (its own thread)
let onDraw = null;        // for the tests and the benchmark: called after each draw
let posted = 0;           // frames given to the painter
const pictures = new Map();  // the answers awaited to pixels(), by their number
let framed = false;       // a complete frame came: there is something to show
let cellsChanged = false;  // since the last draw
let paletteChanged = false;
let textChanged = false;
let textVersion = 0;       // counts the changes of the screen's text
let describeDue = false;   // the text or the cursor changed since the last description
let worksToken = '';  // the session's credential for its works, while it takes works
let live = false;     // the session is on
let sendKeys = () => {};  // sends PC key codes to the program, once connected
let tellSeen = () => {};  // tells the program whether the screen is seen, once connected

// The works panel: shown while the screen asks for works (and while a file is still on its way
// or its answer is to be read).
const worksPanel = document.getElementById('works');
const sentList = document.getElementById('sent');
const uploads = [];  // files waiting to go, one at a time
let uploading = false;

function showWorks() {
  const wanted = live && worksToken !== '';
  worksPanel.hidden = !wanted && sentList.children.length === 0;
  worksPanel.classList.toggle('closed', !wanted);
  fit();
}

function addWorks(files) {
  if (!worksToken) return;
  for (const file of files) {
    const item = document.createElement('li');
    const name = document.createElement('div');
    name.textContent = file.name;
    const bar = document.createElement('progress');
    bar.max = file.size || 1;
    bar.value = 0;
    const result = document.createElement('div');
    result.className = 'result';
    result.textContent = 'Waiting\u2026';
    item.append(name, bar, result);
    sentList.append(item);
    uploads.push({ file, bar, result, token: worksToken });
  }
  showWorks();
  nextUpload();
}

function nextUpload() {
  if (uploading || uploads.length === 0) return;
  uploading = true;
  const { file, bar, result, token } = uploads.shift();
  const done = (kept, text) => {
    result.textContent = text;
    result.className = `result ${kept ? 'kept' : 'refused'}`;
    bar.value = kept ? bar.max : bar.value;
    uploading = false;
    nextUpload();
  };
  result.textContent = 'Sending\u2026';
  const xhr = new XMLHttpRequest();
  xhr.open('POST', 'works');
  xhr.setRequestHeader('X-Works-Token', token);
  xhr.setRequestHeader('X-Works-Name', encodeURIComponent(file.name));
  xhr.upload.onprogress = (e) => { bar.value = e.loaded; };
  xhr.onload = () => {
    let reply = null;
    try {
      reply = JSON.parse(xhr.responseText);
    } catch (e) {
      reply = null;
    }
    done(Boolean(reply?.kept), reply?.answer ?? `Not kept: the station answered ${xhr.status}.`);
  };
  xhr.onerror = () => done(false, 'Not kept: the connection to the station failed.');
  xhr.send(file);
}

// The credential of the session this page runs, kept by the browser for this origin, so that
// the page opened again (reloaded, or its tab closed) can continue it. Never the code itself.
const CREDENTIAL = 'qxapp-continue';

function keptCredential() {
  try {
    return window.localStorage.getItem(CREDENTIAL) ?? '';
  } catch {
    return '';  // storage off: every page starts a new session
  }
}

function keepCredential(token) {
  try {
    if (token) window.localStorage.setItem(CREDENTIAL, token);
    else window.localStorage.removeItem(CREDENTIAL);
  } catch {
    // storage off: nothing kept
  }
}

// A credential kept from an earlier session: the page asks whether to continue that
// application or to start a new one. Resolves to the credential to continue with, or ''.
function askToContinue() {
  const kept = keptCredential();
  if (!kept) return Promise.resolve('');
  const ask = document.getElementById('continue');
  ask.hidden = false;
  say('');
  return new Promise((resolve) => {
    const choose = (token) => {
      ask.hidden = true;
      if (!token) keepCredential('');
      resolve(token);
    };
    document.getElementById('resume').addEventListener('click', () => choose(kept), { once: true });
    document.getElementById('fresh').addEventListener('click', () => choose(''), { once: true });
    document.getElementById('resume').focus();
  });
}

function say(text) {
  status.textContent = text;
}

// One WebSocket message from the program: a frame (its messages one after another, FRAME last),
// or a NOTICE or WORKS alone.
function takePacket(m) {
  switch (m[0]) {
    case SESSION:  // the credential that continues this session after a reload, or none
      keepCredential(new TextDecoder().decode(m.subarray(1)));
      return;
    case WORKS:
      worksToken = new TextDecoder().decode(m.subarray(1));
      showWorks();
      return;
    case NOTICE: {  // one line each; a notice of several lines comes as several
      const line = document.createElement('p');
      line.textContent = new TextDecoder().decode(m.subarray(1));
      overlay.querySelector('.notice').append(line);
      return;
    }
    default:
      for (let at = 0; at < m.length;) {
        const size = takeMessage(m.subarray(at));
        if (!size) return;  // a message this page does not know, or cut short: the rest goes
        at += size;
      }
  }
}

// One message of a frame at the start of `m`; returns its size, or 0 for one not understood.
function takeMessage(m) {
  switch (m[0]) {
    case CELLS: {
      if (m.length < 5) return 0;
      const first = m[1] | (m[2] << 8);
      const count = m[3] | (m[4] << 8);
      const size = 5 + count * 2;
      if (size > m.length) return 0;
      const n = Math.min(count, COLS * ROWS - first);
      if (n > 0) {
        cells.set(m.subarray(5, 5 + n * 2), first * 2);
        cellsChanged = textChanged = describeDue = true;
      }
      return size;
    }
    case PALETTE: {
      if (m.length < 5) return 0;
      dac.set([m[2] & 63, m[3] & 63, m[4] & 63], m[1] * 3);
      const c = COLOUR_DAC.indexOf(m[1]);
      if (c >= 0) {
        for (let k = 0; k < 3; k++) palette[c * 4 + k] = Math.round((dac[m[1] * 3 + k] * 255) / 63);
        paletteChanged = true;
      }
      return 5;
    }
    case CURSOR:
      if (m.length < 4) return 0;
      cursor.col = Math.min(Math.max(m[1], 1), COLS);
      cursor.row = Math.min(Math.max(m[2], 1), ROWS);
      cursor.shape = m[3];
      describeDue = true;
      return 4;
    case FRAME:
      framed = true;
      present();
      return 1;
    default:
      return 0;  // a type this page does not know
  }
}

// Whether anybody can see the screen: the tab is shown (not in the background, the phone not
// locked) and the screen is in view. While nobody can, nothing is drawn and the program sends no
// frames; once seen again the page draws what it holds at once and the program sends what changed.
let seen = !document.hidden;
let inView = true;

function sightChanged() {
  const now = !document.hidden && inView;
  if (now === seen) return;
  seen = now;
  tellSeen();
  if (seen) cellsChanged = paletteChanged = textChanged = true;
  present();
}

function watchSight() {
  document.addEventListener('visibilitychange', sightChanged);
  new IntersectionObserver((entries) => {
    inView = entries[entries.length - 1].isIntersecting;
    sightChanged();
  }).observe(document.getElementById('screen'));
}

// Fades and the menu's pulsing colour, unless the browser asks for reduced motion; the
// applicant's own choice on the page, once made, stands instead.
const FADES_CHOICE = 'qxapp-fades';
const lessMotion = window.matchMedia('(prefers-reduced-motion: reduce)').matches;

function fadesChosen() {
  try {
    return window.localStorage.getItem(FADES_CHOICE);
  } catch (e) {
    return null;  // storage refused (a private window's settings)
  }
}

function fadesOn() {
  const chosen = fadesChosen();
  return chosen ? chosen === 'on' : !lessMotion;
}

// Under reduced motion, a line that says whether the fades are on and turns them on or off: a
// new session, since the program takes it as it starts.
function motionLine() {
  const line = document.getElementById('motion');
  if (!lessMotion && fadesChosen() === null) return;
  const on = fadesOn();
  line.querySelector('span').textContent = on
    ? 'Fades and the pulsing menu colour are on.'
    : 'Fades and the pulsing menu colour are off, as your browser asks for reduced motion.';
  const button = line.querySelector('button');
  button.textContent = on ? 'Turn them off (starts again)' : 'Turn them on (starts again)';
  button.addEventListener('click', () => {
    try {
      window.localStorage.setItem(FADES_CHOICE, on ? 'off' : 'on');
    } catch (e) {
      return;
    }
    keepCredential('');  // a new session, as the button says
    location.reload();
  });
  line.hidden = false;
}

// A frame is whole: the text rows follow it, and the painter gets what changed (while anybody
// sees the screen; else only that nobody does).
function present() {
  if (!framed) return;
  if (textChanged) {
    textChanged = false;
    textVersion += 1;
    textRows.textContent = screenRows().join('\n');
  }
  if (describeDue) {
    describeDue = false;
    clearTimeout(describeTimer);
    describeTimer = setTimeout(describe, DESCRIBE_MS);
  }
  follow();
  if (!painter) return;
  const m = { type: 'frame', seq: ++posted, seen,
    cursor: { col: cursor.col, row: cursor.row, shape: cursor.shape } };
  if (seen && cellsChanged) m.cells = cells.slice();
  if (seen && paletteChanged) m.palette = palette.slice();
  if (seen) cellsChanged = paletteChanged = false;
  painter.post(m);
}

// The screen as text, each row its 80 characters.
function screenRows() {
  const lines = [];
  for (let r = 0; r < ROWS; r++) {
    let line = '';
    for (let c = 0; c < COLS; c++) line += CP437[cells[(r * COLS + c) * 2]];
    lines.push(line);
  }
  return lines;
}

const EMPTY_PLACE = '\u00b7';  // the dot a field shows in each empty place

// The field that holds column `col` of row `row` (from 1) in `lines`, the screen's rows: the
// columns inside its brackets (first and last, from 1), its label as the screen shows it
// ("Handle" of "Handle:[", "Comments line 2" for the second of the comment lines under the box
// titled "Comments") and its text; null where no field is.
function fieldAt(lines, col, row) {
  const line = lines[row - 1];
  const i = col - 1;
  const open = line.lastIndexOf('[', i);
  const close = line.indexOf(']', i);
  if (open < 0 || close < 0 || line.lastIndexOf(']', i - 1) > open) return null;
  const nextOpen = line.indexOf('[', i + 1);
  if (nextOpen >= 0 && nextOpen < close) return null;
  let label = line.slice(0, open);
  label = label.slice(Math.max(label.lastIndexOf(']'), label.lastIndexOf('\u2502'),
    label.lastIndexOf('\u2551')) + 1).replace(/[\s.:]+$/, '').trim();
  if (!label) {
    // No label of its own on its row: the title of the box it is in, and which of the fields
    // under one another at this column it is.
    let top = row;
    while (top > 1 && lines[top - 2][open] === '[') top--;
    let title = '';
    for (let r = top - 1; r >= 1 && !title; r--) {
      title = /\u2524\s*([^\u2524\u251c]*?)\s*\u251c/.exec(lines[r - 1])?.[1] ?? '';
    }
    label = `${title || 'Field'} line ${row - top + 1}`;
  }
  let text = line.slice(open + 1, close).replaceAll(EMPTY_PLACE, ' ').trimEnd();
  if (!/[^\s()-]/.test(text)) text = '';  // a phone number's brackets with nothing in them
  return { row, first: open + 2, last: close, label, text, place: col - open - 1 };
}

// The kind of screen shown, for the key hints and what is said: a form, the menu, a screen
// that waits for any key, or another.
function screenKind(lines) {
  const all = lines.join('\n');
  if (/\[Page [12]\/2\]/.test(all)) return 'form';
  if (all.includes('Use Up And Down To Move')) return 'menu';
  if (all.includes('Press Any Key To Continue')) return 'key';
  return 'other';
}

// The menu's highlighted entry: of the entries between two squares, the one drawn in colours
// of its own. Its text and place, or null.
function menuChoice(lines) {
  const entries = [];
  lines.forEach((line, r) => {
    const m = /\u25a0(\s+)(\S.*?)\s+\u25a0/.exec(line);
    if (m) entries.push({ text: m[2], attr: cells[(r * COLS + m.index + 1 + m[1].length) * 2 + 1] });
  });
  const lit = entries.filter((e) => entries.filter((o) => o.attr === e.attr).length === 1);
  if (entries.length < 2 || lit.length !== 1) return null;
  return { text: lit[0].text, n: entries.indexOf(lit[0]) + 1, of: entries.length };
}

// What a row says, without its frame and drawing characters.
function readable(line) {
  const inner = /^\u2551.*\u2551$/.test(line) ? line.slice(2, -2) : line;
  return inner.replace(/[\u2500-\u259f\u25a0\u00b7\u2219]/g, ' ').replace(/\s+/g, ' ').trim();
}

// The key hints and the note under the screen follow the screen shown.
const HINTS = {
  form: document.getElementById('keys').innerHTML,
  menu: '<kbd>&uarr;</kbd> <kbd>&darr;</kbd> move &middot; <kbd>Enter</kbd> choose &middot; '
    + '<kbd>Esc</kbd> leave',
  key: 'Any key goes on',
  other: '',
};
const NOTES = {
  form: document.getElementById('note').textContent,
  received: 'Your application is kept.',
  other: 'Closing this tab or reloading it keeps your answers: open this page again to '
    + 'continue.',
};
let hinted = 'form';

function hint(lines, kind) {
  const note = kind === 'form' ? 'form'
    : lines.some((l) => l.includes('has been received as')) ? 'received' : 'other';
  if (hinted === `${kind} ${note}`) return;
  hinted = `${kind} ${note}`;
  const keys = document.getElementById('keys');
  keys.innerHTML = HINTS[kind];
  keys.hidden = !HINTS[kind];
  document.getElementById('note').textContent = NOTES[note];
}

// What a screen reader is told, once the screen has been still for DESCRIBE_MS after a change:
// a new screen's text; else the rows a key changed beside the field being edited (a refusal, a
// message); the field being edited when it is another (its label, text and the cursor's place,
// also as the focused text field #field); the menu's highlighted entry when it moves.
const DESCRIBE_MS = 150;
const NEW_SCREEN_ROWS = 8;  // rows changed at once that make a new screen
const fieldBox = document.getElementById('field');
const saidBox = document.getElementById('said');
let describeTimer = 0;
let heard = null;       // the rows when last described
let heardField = null;  // the field being edited then
let heardChoice = '';   // the menu's highlighted entry then

function describe() {
  const lines = screenRows();
  const kind = screenKind(lines);
  hint(lines, kind);
  const field = kind === 'form' && cursor.shape !== 0 ? fieldAt(lines, cursor.col, cursor.row) : null;
  const said = [];
  const changed = heard ? lines.filter((l, r) => l !== heard[r]).length : ROWS;
  if (changed >= NEW_SCREEN_ROWS) {
    said.push(...lines.map(readable).filter(Boolean));
  } else {
    // Rows beside those of the field edited now and before, whose changes are the typing's.
    const typed = [field?.row, heardField?.row];
    lines.forEach((l, r) => {
      if (l !== heard[r] && !typed.includes(r + 1)) said.push(readable(l));
    });
  }
  if (field) {
    fieldBox.setAttribute('aria-label', field.label);
    fieldBox.value = field.text;
    const at = Math.min(field.place - 1, field.text.length);
    fieldBox.setSelectionRange(at, at);
    if (field.label !== heardField?.label) {
      said.push(`${field.label}: ${field.text || 'empty'}, place ${field.place} of `
        + `${field.last - field.first + 1}`);
    }
  }
  fieldBox.hidden = !field;
  if (field && document.activeElement === document.body && live) fieldBox.focus({ preventScroll: true });
  heardField = field;
  const choice = kind === 'menu' ? menuChoice(lines) : null;
  if (choice && choice.text !== heardChoice) said.push(`${choice.text}, ${choice.n} of ${choice.of}`);
  heardChoice = choice?.text ?? '';
  heard = lines;
  const text = said.filter(Boolean).join('\n');
  if (text) saidBox.textContent = text;
}

// On a narrow portrait screen (a phone held upright) the screen is shown at a readable size,
// about a CSS pixel a font pixel, wider than the window, and panned across: as the cursor moves
// the field it is in, with its label, is brought into view (the cursor always), and a screen
// without a cursor is shown from its middle. "Whole screen" shows it all at once instead.
const pan = document.getElementById('pan');
let wholeScreen = false;  // asked for the whole screen at once
let narrow = false;       // the screen is panned
let followed = '';        // the cursor (and screen) last brought into view

function follow(force = false) {
  if (!narrow) return;
  const scale = canvas.offsetWidth / WIDTH;
  const view = pan.clientWidth;
  const cell = CELL_W * scale;
  const where = cursor.shape !== 0 ? `${cursor.col},${cursor.row}` : `none ${textVersion}`;
  if (!force && where === followed) return;
  followed = where;
  const lines = cursor.shape !== 0 ? screenRows() : null;
  if (!lines) {
    pan.scrollLeft = (canvas.offsetWidth - view) / 2;
    return;
  }
  const field = fieldAt(lines, cursor.col, cursor.row);
  let from = (cursor.col - 1) * cell;
  let to = cursor.col * cell;
  if (field) {
    const line = lines[cursor.row - 1];
    const labelAt = line.lastIndexOf(field.label.split(' line ')[0], field.first - 1);
    from = Math.min(from, (labelAt >= 0 ? labelAt : field.first - 2) * cell);
    to = Math.max(to, (field.last + 1) * cell);
  }
  const margin = 2 * cell;
  let left = pan.scrollLeft;
  if (to - from + 2 * margin <= view) {
    if (from - margin < left) left = from - margin;
    if (to + margin > left + view) left = to + margin - view;
  } else if (field) {
    // Too wide for the view: from its label on, as far as the cursor allows.
    left = from - margin;
  }
  // The cursor itself, whatever the field's width.
  const x = (cursor.col - 1) * cell;
  if (x - margin < left) left = x - margin;
  if (x + cell + margin > left + view) left = x + cell + margin - view;
  pan.scrollLeft = left;
}

// The largest whole number of screen pixels per font pixel with which the screen and the
// lines under it fit the window (in device pixels, so the pixels stay crisp on any display);
// a window too small for one is fitted smoothly instead.
function fit() {
  const dpr = window.devicePixelRatio || 1;
  const below = document.getElementById('below').offsetHeight +
    document.getElementById('touchkeys').offsetHeight + 40;
  // The works panel beside the screen takes its width, where the window is wide enough for both.
  // The layout's own width: a phone's window grows with what overflows it.
  const width = Math.min(window.innerWidth, document.documentElement.clientWidth);
  const beside = !worksPanel.hidden && width > 700 ? worksPanel.offsetWidth + 24 : 0;
  const availW = Math.max(1, width - (width > 700 ? 24 : 8) - beside);
  const availH = Math.max(1, window.innerHeight - below);
  const k = Math.floor(Math.min((availW * dpr) / WIDTH, (availH * dpr) / HEIGHT));
  let w;
  // Whole pixels, unless they would leave much of a small window (a phone's) unused.
  const fill = Math.min(availW, (availH * WIDTH) / HEIGHT);
  if (k >= 1 && (width > 900 || (WIDTH * k) / dpr >= 0.8 * fill)) {
    w = (WIDTH * k) / dpr;
    canvas.classList.remove('smooth');
  } else {
    w = Math.min(availW, (availH * WIDTH) / HEIGHT);
    canvas.classList.add('smooth');
  }
  // Upright and so narrow that a column would be under 6.75 CSS pixels: panned at a readable
  // size, whole device pixels about one CSS pixel a font pixel.
  const upright = window.innerHeight > width && w < 0.75 * WIDTH;
  document.getElementById('zoomrow').hidden = !upright;
  narrow = upright && !wholeScreen;
  main.classList.toggle('narrow', narrow);
  if (narrow) {
    w = (WIDTH * Math.max(1, Math.round(dpr))) / dpr;
    canvas.classList.remove('smooth');
    pan.style.width = `${Math.min(availW, w)}px`;
  } else {
    pan.style.width = '';
  }
  canvas.style.width = `${w}px`;
  canvas.style.height = `${(w * HEIGHT) / WIDTH}px`;
  if (narrow) follow(true);
}

// A fresh canvas in place of one that holds a WebGL context (which takes no 2D one).
function freshCanvas() {
  const fresh = canvas.cloneNode();
  canvas.replaceWith(fresh);
  canvas = fresh;
  fit();
}

// The canvas as the painter takes it: handed over to the worker, or itself.
function handOver() {
  if (!canvas.transferControlToOffscreen) return [canvas, []];
  const off = canvas.transferControlToOffscreen();
  return [off, [off]];
}

// The painter's answers.
function fromPainter(m) {
  switch (m.type) {
    case 'ready':
      renderer = m.kind;
      break;
    case 'lost': {  // WebGL went: the 2D canvas draws from now on, on a fresh canvas
      freshCanvas();
      const [c, transfer] = handOver();
      painter.post({ type: 'canvas', canvas: c }, transfer);
      renderer = '2d';
      cellsChanged = paletteChanged = true;
      present();
      break;
    }
    case 'pixels':
      pictures.get(m.id)?.(m.pixels);
      pictures.delete(m.id);
      break;
    case 'drawn':  // told for a draw that shows every frame given so far
      if (m.seq === posted) onDraw?.();
      break;
    case 'failed':
      say(`The page could not draw the screen: ${m.message}`);
      break;
    default:
      break;
  }
}

// The painter: a worker with the canvas handed over, where the browser can hand it over; else a
// Painter on this thread. Resolves once it has the glyphs and a screen to draw on.
function startPainter() {
  return new Promise((resolve, reject) => {
    const take = (m) => {
      fromPainter(m);
      if (m.type === 'ready') resolve();
      if (m.type === 'failed') reject(new Error(m.message));
    };
    const [c, transfer] = handOver();
    drawer = transfer.length ? 'worker' : 'page';
    if (transfer.length) {
      const worker = new Worker(new URL('draw.js', import.meta.url), { type: 'module' });
      worker.onmessage = (e) => take(e.data);
      worker.onerror = (e) => reject(new Error(e.message || 'the drawing did not start'));
      painter = { post: (m, t = []) => worker.postMessage(m, t) };
    } else {
      const here = new Painter(take);
      painter = {
        post: (m) => here.take(m).catch((e) => take({ type: 'failed', message: e.message })),
      };
    }
    painter.post({ type: 'start', canvas: c, glyphs: new URL('glyphs.png', import.meta.url).href,
      softwareGl: Boolean(window.qxappSoftwareGl) }, transfer);
    if (onDraw) painter.post({ type: 'draws', on: true });
  });
}

async function start() {
  await startPainter();
  fit();
  window.addEventListener('resize', fit);
  cellsChanged = paletteChanged = true;

  const url = new URL(fadesOn() ? 'session' : 'session?fades=off', location.href);
  const resume = await askToContinue();
  if (resume) url.searchParams.set('resume', resume);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  const send = (m) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(m);
  };
  sendKeys = (codes) => {
    if (live) send(new Uint8Array([KEYS, ...codes]));
  };
  tellSeen = () => send(new Uint8Array([VIEW, seen ? 1 : 0]));
  ws.onopen = () => {
    live = true;
    say('');
    if (!seen) tellSeen();
  };
  ws.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) takePacket(new Uint8Array(event.data));
  };
  ws.onclose = (event) => {
    if (event.code === CLOSE_BUSY) {
      location.replace('busy');
      return;
    }
    live = false;
    worksToken = '';
    say('');
    overlay.hidden = false;
    main.classList.add('over');
    document.getElementById('typing').blur();
    showWorks();
  };
  window.addEventListener('keydown', (e) => {
    if (!live) return;
    const codes = keyCodes(e);
    if (!codes) return;
    e.preventDefault();
    sendKeys(codes);
  });
  // A touch screen shows its keyboard for a text field only: a tap on the screen focuses a
  // hidden one, and what is typed into it goes as keys (such keyboards often give no keydown
  // for a character, only the text).
  const typing = document.getElementById('typing');
  canvas.parentElement.addEventListener('click', (e) => {
    if (e.pointerType !== 'mouse') typing.focus();
  });
  typing.addEventListener('input', () => {
    const codes = [];
    for (const ch of typing.value) {
      const c = ch === '\n' ? 13 : ch.codePointAt(0);
      if (c === 13 || (c >= 0x20 && c < 0x7f)) codes.push(c);
      else if (CP437.indexOf(ch, 128) >= 128) codes.push(CP437.indexOf(ch, 128));
    }
    typing.value = '';
    if (live && codes.length) send(new Uint8Array([KEYS, ...codes]));
  });
  window.addEventListener('paste', (e) => {
    if (!live) return;
    e.preventDefault();
    const text = e.clipboardData?.getData('text/plain') ?? '';
    for (const m of pasteMessages(text)) send(m);
  });
  // Leaving the page mid-session asks first: the answers would stay unfinished.
  window.addEventListener('beforeunload', (event) => {
    if (live) event.preventDefault();
  });
}

// Files dropped anywhere on the page go to the works while they are taken; a drop never makes
// the browser leave the page for the file.
function takeDrops() {
  window.addEventListener('dragover', (e) => {
    e.preventDefault();
    e.dataTransfer.dropEffect = worksToken ? 'copy' : 'none';
    worksPanel.classList.toggle('over', Boolean(worksToken));
  });
  window.addEventListener('dragleave', () => worksPanel.classList.remove('over'));
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    worksPanel.classList.remove('over');
    addWorks(e.dataTransfer?.files ?? []);
  });
  const picker = document.getElementById('files');
  picker.addEventListener('change', () => {
    addWorks(picker.files);
    picker.value = '';
  });
}

// The row of keys a touch keyboard lacks; its keyboard key opens the device's keyboard, as a tap
// on the screen does.
function touchKeys() {
  const row = document.getElementById('touchkeys');
  const typing = document.getElementById('typing');
  const show = (on) => {
    row.hidden = !on;
    main.classList.toggle('touch', on);
    fit();
  };
  const asked = new URLSearchParams(location.search).has('keys');
  show(asked || window.matchMedia('(pointer: coarse)').matches);
  document.getElementById('showkeys').addEventListener('click', () => show(true));
  for (const button of row.querySelectorAll('button')) {
    // The keys do not take the focus, so the device's keyboard stays open while they are used.
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => {
      if (button.dataset.key) sendKeys(button.dataset.key.split(',').map(Number));
      else typing.focus();
    });
  }
  document.getElementById('again').addEventListener('click', () => location.reload());
  const zoom = document.getElementById('zoom');
  zoom.addEventListener('mousedown', (e) => e.preventDefault());
  zoom.addEventListener('click', () => {
    wholeScreen = !wholeScreen;
    zoom.textContent = wholeScreen ? 'Readable size' : 'Whole screen';
    fit();
  });
}

// For the browser tests and the benchmark: the screen as the program sent it, and as drawn;
// onDraw, when set, is called after each draw that shows every frame so far.
window.qxapp = {
  get onDraw() { return onDraw; },
  set onDraw(f) {
    onDraw = f;
    painter?.post({ type: 'draws', on: Boolean(f) });
  },
  get renderer() { return renderer; },
  get drawer() { return drawer; },
  get framed() { return framed; },
  get seen() { return seen; },
  rows: () => textRows.textContent.split('\n'),
  get narrow() { return narrow; },
  cells: () => Array.from(cells),
  palette: () => Array.from({ length: 16 }, (_, c) => Array.from(dac.subarray(COLOUR_DAC[c] * 3, COLOUR_DAC[c] * 3 + 3))),
  cursor: () => ({ ...cursor }),
  // The picture of `someCells` (default: the screen's) in the 16 colours `dac16` (6-bit; default:
  // the palette's), with blinking text lit and the cursor off: a promise of RGBA from the top row.
  pixels(dac16 = null, someCells = null) {
    const colours = new Uint8Array(palette);
    dac16?.forEach((rgb, c) => rgb.forEach((v, k) => { colours[c * 4 + k] = Math.round((v * 255) / 63); }));
    const id = pictures.size + posted * 1000 + Math.random();
    return new Promise((resolve) => {
      pictures.set(id, resolve);
      painter.post({ type: 'pixels', id, palette: colours,
        cells: someCells ? new Uint8Array(someCells) : cells.slice() });
    });
  },
};

takeDrops();
touchKeys();
watchSight();
motionLine();
start().catch((e) => say(`The page could not start: ${e.message}`));
