// The station's page: an 80x25 xterm.js terminal joined to one station program over a WebSocket.
// Keys go to the program as JSON text messages ["stdin", text]; its output comes back as binary
// messages (its UTF-8 bytes), and ["disconnect", 1] when it has ended.
import { Terminal } from './xterm.mjs';
import { WebglAddon } from './addon-webgl.mjs';

const COLUMNS = 80;
const ROWS = 25;
const FONT = '"QX Mono", "DejaVu Sans Mono", monospace';
const CLOSE_BUSY = 4001;  // the gateway has no place free for this session

// The PC's 16 text colours, for anything the program sends as ANSI colours.
const VGA = {
  black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
  blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
  brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
  brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
};

const status = document.getElementById('status');
const screen = document.getElementById('screen');

// The largest font with which the screen and the lines under it fit the window.
function fontSize() {
  const cellWidth = 0.602;   // DejaVu Sans Mono: advance per point of font size
  const cellHeight = 1.164;  // ascent + descent per point
  const below = 110;         // the key line, the note, the margins
  const byWidth = (window.innerWidth - 40) / (COLUMNS * cellWidth);
  const byHeight = (window.innerHeight - below) / (ROWS * cellHeight);
  return Math.max(8, Math.min(32, Math.floor(Math.min(byWidth, byHeight))));
}

function say(text, ended = false) {
  status.textContent = text;
  status.classList.toggle('ended', ended);
}

async function start() {
  await document.fonts.load(`16px ${FONT}`).catch(() => {});
  const term = new Terminal({
    cols: COLUMNS,
    rows: ROWS,
    fontFamily: FONT,
    fontSize: fontSize(),
    lineHeight: 1,
    letterSpacing: 0,
    customGlyphs: true,        // box drawing and shade blocks drawn to join, cell to cell
    scrollback: 0,
    cursorStyle: 'underline',
    cursorBlink: true,
    drawBoldTextInBrightColors: false,
    theme: { background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa', ...VGA },
  });
  term.open(screen);
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
  } catch (e) {
    // No WebGL: the DOM renderer draws every glyph from the font instead.
  }
  window.qxapp = { term };  // the terminal, for the browser tests
  window.addEventListener('resize', () => { term.options.fontSize = fontSize(); });
  document.addEventListener('mousedown', () => setTimeout(() => term.focus()));
  term.focus();

  const url = new URL('session', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  let live = false;
  ws.onopen = () => { live = true; say(''); };
  ws.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) {
      term.write(new Uint8Array(event.data));
    } else if (JSON.parse(event.data)[0] === 'disconnect') {
      live = false;
    }
  };
  ws.onclose = (event) => {
    if (event.code === CLOSE_BUSY) {
      location.replace('busy');
      return;
    }
    live = false;
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
    say('The session has ended. Reload the page to start a new one.', true);
  };
  term.onData((data) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(['stdin', data]));
  });
  // Leaving the page mid-session asks first: the answers would stay unfinished.
  window.addEventListener('beforeunload', (event) => {
    if (live) event.preventDefault();
  });
}

start();
