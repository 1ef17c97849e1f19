// Key-to-screen time in a browser tab and the bytes a tab receives while the main menu waits,
// through qxapp-web and Debian's chromium (playwright-core), side by side with the same figures
// on a local pty (build-bench/keyscreen_bench, when built). Prints figures; asserts nothing.
//   QXAPP=build-bench/qxapp node web/bench/web_bench.mjs [KEYS]
// Key-to-screen in the tab: from the key's keydown event to the first frame xterm.js draws with
// the changed cell (both in the page's clock), through the gateway and the program and back.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startGateway } from '../tests/gateway.mjs';

const KEYS = Math.min(Number(process.argv[2] ?? 200), 4 * 68);
const ROOT = fileURLToPath(new URL('../..', import.meta.url));
process.env.QXAPP ??= `${ROOT}build-bench/qxapp`;

function percentiles(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (p) => s[Math.floor(p * (s.length - 1))];
  return { p50: at(0.5), p95: at(0.95), p99: at(0.99), max: at(1) };
}

async function waitText(page, text) {
  await page.waitForFunction((t) => {
    const b = window.qxapp?.term.buffer.active;
    if (!b) return false;
    for (let y = 0; y < 25; y++) if (b.getLine(y).translateToString().includes(t)) return true;
    return false;
  }, text, { timeout: 30000 });
}

async function inBrowser() {
  const gw = await startGateway();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
    let wire = 0;  // WebSocket payload bytes received by the tab
    page.on('websocket', (ws) => ws.on('framereceived', (f) => {
      wire += Buffer.byteLength(f.payload);
    }));
    await page.goto(gw.url);
    await waitText(page, 'Site Application');
    await page.waitForTimeout(1500);  // the menu's fade in
    const wire0 = wire;
    const t0 = Date.now();
    await page.waitForTimeout(10000);
    const menuBytes = ((wire - wire0) * 1000) / (Date.now() - t0);

    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await waitText(page, 'Please Read Before You Apply');
    await page.keyboard.press('Space');
    await waitText(page, '[Page 1/2]');
    await page.keyboard.press('PageDown');
    await waitText(page, '[Page 2/2]');
    await page.waitForTimeout(500);
    // In the page: the time of each keydown of 'x', and of the first frame drawn after it in
    // which the cell that key fills shows it. 'x' goes along the comment lines (68 cells from
    // column 7, rows 13 to 16), with a Tab, not timed, at the end of each, as keyscreen_bench.
    await page.evaluate(() => {
      const { term } = window.qxapp;
      const bench = window.bench = { samples: [], parsed: [], since: 0 };
      document.addEventListener('keydown', (e) => {
        if (e.key === 'x') bench.since = e.timeStamp;
      }, true);
      const filled = () => {
        const n = bench.samples.length;
        const line = term.buffer.active.getLine(12 + Math.floor(n / 68));
        return bench.since && line.getCell(6 + (n % 68)).getChars() === 'x';
      };
      // Also when the change reaches the terminal's buffer, before the browser draws it.
      term.onWriteParsed(() => {
        if (filled() && bench.parsed.length === bench.samples.length) {
          bench.parsed.push(performance.now() - bench.since);
        }
      });
      term.onRender(() => {
        if (filled()) {
          bench.samples.push(performance.now() - bench.since);
          bench.since = 0;
        }
      });
    });
    for (let i = 0; i < KEYS; i++) {
      if (i > 0 && i % 68 === 0) {
        await page.keyboard.press('Tab');
        await page.waitForTimeout(100);
      }
      await page.keyboard.press('x');
      await page.waitForFunction((n) => window.bench.samples.length === n, i + 1,
        { timeout: 10000, polling: 5 });
    }
    const { samples, parsed } = await page.evaluate(() => window.bench);
    return { keys: percentiles(samples), parsed: percentiles(parsed), menuBytes };
  } finally {
    await browser.close();
    await gw.stop();
  }
}

// The local figures from keyscreen_bench's two lines.
function onLocalPty() {
  const bench = `${ROOT}build-bench/keyscreen_bench`;
  if (!fs.existsSync(bench)) return null;
  const out = execFileSync(bench, [String(KEYS)], { encoding: 'utf8' });
  const keys = /p50 ([\d.]+) p95 ([\d.]+) p99 ([\d.]+) max ([\d.]+)/.exec(out);
  const menu = /menu bytes\/s: (\d+)/.exec(out);
  return {
    keys: { p50: +keys[1], p95: +keys[2], p99: +keys[3], max: +keys[4] },
    menuBytes: +menu[1],
  };
}

const web = await inBrowser();
const local = onLocalPty();
const row = (label, r) => console.log(`${label.padEnd(28)} ${['p50', 'p95', 'p99', 'max']
  .map((k) => r.keys[k].toFixed(2).padStart(8)).join('')} ${(r.menuBytes?.toFixed(0) ?? '').padStart(14)}`);
console.log(`qxapp --station, ${KEYS} keys typed in the comment lines (${process.env.QXAPP})`);
console.log(`${''.padEnd(28)} key-to-screen ms${''.padEnd(16)} menu bytes/s`);
console.log(`${''.padEnd(28)}      p50     p95     p99     max`);
row('browser tab (qxapp-web)', web);
row('  in its buffer, not drawn', { keys: web.parsed });
if (local) row('local pty (libvterm)', local);
else console.log('local pty: build build-bench/keyscreen_bench for the figures beside these');
