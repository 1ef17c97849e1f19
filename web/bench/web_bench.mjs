// The page in Debian's chromium (playwright-core, headless, software GL), one tab alone: the
// bytes a tab receives and the CPU the browser, the gateway and the program each use while the
// main menu waits, and key-to-screen time at the menu and in a form; with WebGL and without
// (--disable-webgl); without a GPU the page takes the 2D canvas unless told to draw WebGL in
// software. Beside it, the same figures for an older page (an xterm.js gateway, given
// as QX_OLD_WEB=DIR holding its qxapp-web and node_modules), for Debian's shellinabox running
// the station on a pty (when shellinaboxd is installed; bytes and CPU only), and the browser's
// floor: a bare canvas stepping as often as the pulse, drawn by the page and by a worker, and
// its idle floor (a blank page). For this page also the same idle figures with the tab hidden
// (as the browser tells a page it is: visibilitychange, document.hidden). Then the goals, side
// by side with the floors of the same run. Prints figures; asserts nothing.
//   QXAPP=build-bench/qxapp [QX_OLD_WEB=DIR] node web/bench/web_bench.mjs [KEYS]
// Key-to-screen: from the keydown event to the end of the first draw that shows the key's
// change (both in the page's clock), through the gateway and the program and back.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startGateway } from '../tests/gateway.mjs';

const KEYS = Math.min(Number(process.argv[2] ?? 100), 68);
const IDLE_MS = 10000;
const ROOT = fileURLToPath(new URL('../..', import.meta.url));
process.env.QXAPP ??= `${ROOT}build-bench/qxapp`;
const TICKS = 100;  // clock ticks a second in /proc/PID/stat

function percentiles(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (p) => s[Math.floor(p * (s.length - 1))];
  return { p50: at(0.5), p99: at(0.99) };
}

// CPU ticks used so far by `pid` and every process below it (`below`: only those below it).
function treeTicks(pid, below = false) {
  const parent = new Map();
  const ticks = new Map();
  for (const p of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(p), Number(f[1]));
      ticks.set(Number(p), Number(f[11]) + Number(f[12]));  // utime, stime
    } catch {
      // ended meanwhile
    }
  }
  const inTree = (p) => {
    for (let q = p; q > 1; q = parent.get(q)) if (q === pid) return true;
    return false;
  };
  let sum = 0;
  for (const [p, t] of ticks) if (inTree(p) && !(below && p === pid)) sum += t;
  return sum;
}

// How a page shows its screen, for the probes below: the rows as text, and a fingerprint of
// the cells that changes with a character or a colour.
const PROBES = {
  ours: {
    rows: () => window.qxapp?.rows() ?? [],
    print: () => window.qxapp.cells().join(),
    onDraw: (f) => { window.qxapp.onDraw = f; },
  },
  xterm: {
    rows: () => {
      const b = window.qxapp?.term.buffer.active;
      return b ? Array.from({ length: 25 }, (_, y) => b.getLine(y).translateToString()) : [];
    },
    print: () => {
      const b = window.qxapp.term.buffer.active;
      let s = '';
      for (let y = 0; y < 25; y++) {
        const line = b.getLine(y);
        for (let x = 0; x < 80; x++) {
          const c = line.getCell(x);
          s += c.getChars() + c.getBgColor() + ',';
        }
      }
      return s;
    },
    onDraw: (f) => { window.qxapp.term.onRender(f); },
  },
  shellinabox: {
    rows: () => (document.getElementById('vt100')?.innerText ?? '').split('\n'),
  },
};

// The CPU ticks of the browsers this process started, and of every process below them.
function browserTicks() {
  let sum = 0;
  for (const p of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid && /^chrom/.test(fs.readFileSync(`/proc/${p}/comm`, 'utf8'))) {
        sum += treeTicks(Number(p));
      }
    } catch {
      // ended meanwhile
    }
  }
  return sum;
}

async function install(page, kind) {
  const p = PROBES[kind];
  await page.evaluate(({ rows, print, onDraw }) => {
    window.probe = {
      rows: eval(`(${rows})`),
      print: print && eval(`(${print})`),
      onDraw: onDraw && eval(`(${onDraw})`),
    };
  }, { rows: p.rows.toString(), print: p.print?.toString(), onDraw: p.onDraw?.toString() });
}

async function waitText(page, text) {
  await page.waitForFunction((t) => window.probe.rows().some((l) => l.includes(t)), text,
    { timeout: 30000, polling: 50 });
}

// Times `n` presses of the keys `keys()` gives: each from its keydown to the first draw after
// which the screen's cells differ from what they were at the keydown.
async function keyTimes(page, n, keys) {
  await page.evaluate(() => {
    const bench = window.bench = { samples: [], since: 0, before: '' };
    document.addEventListener('keydown', () => {
      bench.since = performance.now();
      bench.before = window.probe.print();
    }, true);
    window.probe.onDraw(() => {
      if (bench.since && window.probe.print() !== bench.before) {
        bench.samples.push(performance.now() - bench.since);
        bench.since = 0;
      }
    });
  });
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(keys(i));
    await page.waitForFunction((k) => window.bench.samples.length === k, i + 1,
      { timeout: 10000, polling: 5 });
    await page.waitForTimeout(20);
  }
  return percentiles(await page.evaluate(() => window.bench.samples));
}

// One tab at `url`: idle figures at the menu, then key times at the menu and in the comments.
// `how`: 'webgl' (as the browser gives it), 'software webgl' (this page told to take WebGL
// in software too), or 'no webgl'.
async function measure(url, kind, serverPid, how) {
  const browser = await launchBrowser(how === 'no webgl' ? ['--disable-webgl'] : []);
  try {
    const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
    if (how === 'software webgl') await page.addInitScript(() => { window.qxappSoftwareGl = true; });
    let wire = 0;  // payload bytes the tab received, WebSocket messages and HTTP bodies
    page.on('websocket', (ws) => ws.on('framereceived', (f) => {
      wire += Buffer.byteLength(f.payload);
    }));
    page.on('requestfinished', async (r) => {
      const sizes = await r.sizes().catch(() => null);
      if (sizes) wire += sizes.responseBodySize + sizes.responseHeadersSize;
    });
    await page.goto(url);
    if (kind === 'idle floor') {
      await page.waitForTimeout(1000);
      const [b0, t0] = [browserTicks(), Date.now()];
      await page.waitForTimeout(IDLE_MS);
      return { browserCpu: ((browserTicks() - b0) / TICKS / ((Date.now() - t0) / 1000)) * 100 };
    }
    if (kind.startsWith('floor')) return await floor(page, kind === 'floor in a worker');
    await install(page, kind);
    await waitText(page, 'Site Application');
    await page.waitForTimeout(2000);  // the menu's fade in
    const [w0, b0, s0, p0, t0] = [wire, browserTicks(), treeTicks(serverPid),
      treeTicks(serverPid, true), Date.now()];
    await page.waitForTimeout(IDLE_MS);
    const s = (Date.now() - t0) / 1000;
    const programs = treeTicks(serverPid, true) - p0;
    const r = {
      bytes: (wire - w0) / s,
      browserCpu: ((browserTicks() - b0) / TICKS / s) * 100,
      gatewayCpu: ((treeTicks(serverPid) - s0 - programs) / TICKS / s) * 100,
      programCpu: (programs / TICKS / s) * 100,
    };
    r.renderer = await page.evaluate(() => window.qxapp?.renderer);
    if (kind === 'ours') {
      // Hidden: what the tab takes from a second after it was hidden.
      const hide = (h) => page.evaluate((hidden) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
        Object.defineProperty(document, 'visibilityState', { configurable: true,
          get: () => (hidden ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, h);
      await hide(true);
      await page.waitForTimeout(1000);
      const [hw, hb, ht] = [wire, browserTicks(), Date.now()];
      await page.waitForTimeout(IDLE_MS);
      const hs = (Date.now() - ht) / 1000;
      r.hidden = { bytes: (wire - hw) / hs, browserCpu: ((browserTicks() - hb) / TICKS / hs) * 100 };
      await hide(false);
      await page.waitForTimeout(1000);
    }
    if (!PROBES[kind].onDraw) return r;
    r.menu = await keyTimes(page, KEYS, (i) => (i % 2 ? 'ArrowUp' : 'ArrowDown'));
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(300);
    await page.keyboard.press('Enter');
    await waitText(page, 'Please Read Before You Apply');
    await page.keyboard.press('Space');
    await waitText(page, '[Page 1/2]');
    await page.keyboard.press('PageDown');
    await waitText(page, '[Page 2/2]');
    await page.waitForTimeout(500);
    r.form = await keyTimes(page, KEYS, () => 'x');
    return r;
  } finally {
    await browser.close();
  }
}

// What any page that changes a few pixels of a canvas as often as the pulse steps costs this
// browser: its floor for a screen that shows the pulse. `inWorker`: the canvas drawn by a worker
// (an OffscreenCanvas), which leaves the page's own thread out of each step.
async function floor(page, inWorker) {
  await page.setContent('<canvas id="c" width="720" height="400"></canvas>');
  await page.evaluate((worker) => {
    const steps = (g) => {
      let n = 0;
      setInterval(() => requestAnimationFrame(() => {
        g.fillStyle = n++ % 2 ? '#000' : '#111';
        g.fillRect(0, 0, 10, 10);
      }), 1000 / 35);
    };
    const canvas = document.getElementById('c');
    if (!worker) {
      steps(canvas.getContext('2d'));
      return;
    }
    const off = canvas.transferControlToOffscreen();
    const code = `const steps = ${steps}; onmessage = (e) => steps(e.data.getContext('2d'));`;
    new Worker(URL.createObjectURL(new Blob([code]))).postMessage(off, [off]);
  }, inWorker);
  await page.waitForTimeout(1000);
  const [b0, t0] = [browserTicks(), Date.now()];
  await page.waitForTimeout(IDLE_MS);
  return { browserCpu: ((browserTicks() - b0) / TICKS / ((Date.now() - t0) / 1000)) * 100 };
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Debian's shellinabox serving the station program on a pty, one program per tab, in 256
// colours (it has no way to set a palette entry).
async function shellinabox() {
  const bin = (process.env.PATH ?? '').split(':').map((d) => path.join(d, 'shellinaboxd'))
    .find((f) => fs.existsSync(f));
  if (!bin) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qxsib-'));
  const port = await freePort();
  const user = os.userInfo().username;
  const proc = spawn(bin, ['-t', '--localhost-only', '-p', String(port), '--no-beep',
    '-s', `/:${user}:${user}:${dir}:/usr/bin/env QX_COLOR=256 ${process.env.QXAPP} --station ${dir}`],
  { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 1000));
  return {
    url: `http://127.0.0.1:${port}/`,
    pid: proc.pid,
    stop() {
      proc.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const results = [];
for (const how of ['webgl', 'software webgl', 'no webgl']) {
  const gw = await startGateway();
  try {
    results.push([`this page, ${how}`, await measure(gw.url, 'ours', gw.pid, how)]);
  } finally {
    await gw.stop();
  }
}
if (process.env.QX_OLD_WEB) {
  for (const how of ['webgl', 'no webgl']) {
    const old = await startGateway([], null,
      { gateway: path.join(process.env.QX_OLD_WEB, 'qxapp-web') });
    try {
      results.push([`older xterm.js page, ${how}`, await measure(old.url, 'xterm', old.pid, how)]);
    } finally {
      await old.stop();
    }
  }
}
const sib = await shellinabox();
if (sib) {
  try {
    results.push(['shellinabox, 256 colours', await measure(sib.url, 'shellinabox', sib.pid, 'webgl')]);
  } finally {
    sib.stop();
  }
}

results.push(['floor: 10x10 px, 35 times/s', await measure('about:blank', 'floor', 0, 'webgl')]);
results.push(['the same drawn by a worker', await measure('about:blank', 'floor in a worker', 0, 'webgl')]);
results.push(['idle floor: a blank page', await measure('about:blank', 'idle floor', 0, 'webgl')]);

const f = (v, d = 0) => (v === undefined ? '-' : v.toFixed(d));
console.log(`qxapp --station behind a web page, one tab alone, ${KEYS} keys each (${process.env.QXAPP})`);
console.log(`${''.padEnd(34)}  menu idle: bytes/s  browser %  gateway %  program %   key ms at the menu  in a form`);
console.log(`${''.padEnd(34)}                                                          p50     p99   p50     p99`);
for (const [name, r] of results) {
  const label = typeof r.renderer === 'string' ? `${name} (${r.renderer})` : name;
  console.log(`${label.padEnd(34)} ${f(r.bytes).padStart(18)} ${f(r.browserCpu, 1).padStart(10)}`
    + ` ${f(r.gatewayCpu, 1).padStart(10)} ${f(r.programCpu, 1).padStart(10)} ${f(r.menu?.p50, 1).padStart(8)} ${f(r.menu?.p99, 1).padStart(7)}`
    + ` ${f(r.form?.p50, 1).padStart(5)} ${f(r.form?.p99, 1).padStart(7)}`);
}
for (const [name, r] of results) {
  if (r.hidden) {
    console.log(`${`${name}, hidden`.padEnd(34)} ${f(r.hidden.bytes).padStart(18)} ${f(r.hidden.browserCpu, 1).padStart(10)}`);
  }
}

// The goals, against the floors measured in this run.
const get = (name) => results.find(([n]) => n === name)?.[1];
const ours = get('this page, webgl');
const canvasFloor = get('floor: 10x10 px, 35 times/s').browserCpu;
const idleFloor = get('idle floor: a blank page').browserCpu;
const row = (goal, got, met) => console.log(`  ${goal.padEnd(44)} ${got.padEnd(30)} ${met ? 'met' : 'NOT met'}`);
console.log(`\nGoals (this page as the browser gives it: ${ours.renderer}; floors of this run)`);
row('visible idle tab <= 1.3x the canvas floor', `${f(ours.browserCpu, 1)}% / ${f(canvasFloor, 1)}% = ${f(ours.browserCpu / canvasFloor, 2)}x`,
  ours.browserCpu <= 1.3 * canvasFloor);
row('hidden tab 0 bytes/s', `${f(ours.hidden.bytes, 1)} bytes/s`, ours.hidden.bytes === 0);
row('hidden tab browser at its idle floor', `${f(ours.hidden.browserCpu, 1)}% (idle floor ${f(idleFloor, 1)}%)`,
  ours.hidden.browserCpu <= idleFloor + 0.5);
row('key at the menu p50 <= 10 ms', `${f(ours.menu.p50, 1)} ms`, ours.menu.p50 <= 10);
row('key at the menu p99 < 20 ms', `${f(ours.menu.p99, 1)} ms`, ours.menu.p99 < 20);
