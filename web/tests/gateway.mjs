// qxapp-web started for a test or a benchmark: on a free port of 127.0.0.1, with a fresh station
// directory, running the qxapp named by $QXAPP; and Debian's chromium ($CHROMIUM, else chromium
// on PATH) to open its page.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const GATEWAY = fileURLToPath(new URL('../qxapp-web', import.meta.url));

// The lines of the station's log `station`/applications.jsonl, as objects; none before it is made.
export function jsonl(station) {
  const file = path.join(station, 'applications.jsonl');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').map(JSON.parse) : [];
}

// A headless chromium of its own: launch() gives it a fresh user-data-dir, removed at close.
export function launchBrowser(extraArgs = []) {
  const onPath = (process.env.PATH ?? '').split(':').map((d) => path.join(d, 'chromium'))
    .find((f) => fs.existsSync(f));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid() === 0) args.push('--no-sandbox');  // chromium's sandbox refuses root
  args.push(...extraArgs);
  return chromium.launch({ executablePath: process.env.CHROMIUM || onPath, args });
}

export async function waitFor(check, ms, message) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(message);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return fields[0] !== 'Z' && Number(fields[1]) === pid;  // state, then the parent's pid
    } catch {
      return false;  // ended meanwhile
    }
  }).map(Number);
}

// `nohup`: started as an operator may start it, with SIGHUP ignored. `wrap`: a command that
// runs the gateway (e.g. prlimit with its options). `gateway`: another copy of qxapp-web.
export async function startGateway(args = [], station = null,
  { nohup = false, wrap = [], gateway = GATEWAY } = {}) {
  const dir = station ?? fs.mkdtempSync(path.join(os.tmpdir(), 'qxweb-'));
  const qxapp = process.env.QXAPP;
  if (!qxapp) throw new Error('QXAPP names no program');
  const argv = [...wrap, ...(nohup ? ['nohup'] : []), gateway, '--station', dir, '--listen',
    '127.0.0.1:0', '--qxapp', qxapp, ...args];
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    proc.stderr.on('data', (d) => {
      log += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(log);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`qxapp-web ended with ${code}: ${log}`)));
    setTimeout(() => reject(new Error(`qxapp-web did not start: ${log}`)), 30000).unref();
  });
  return {
    port,
    pid: proc.pid,
    station: dir,
    url: `http://127.0.0.1:${port}/`,
    log: () => log,
    // The station programs: the gateway's children (under prlimit or nohup, it is their exec).
    children: () => childrenOf(proc.pid),
    async stop() {
      const ended = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await ended;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Waits until `text` is on the page's screen (on 1-based `row`, when given).
export async function waitText(page, text, row = 0) {
  try {
    await page.waitForFunction(([t, r]) => {
      const all = window.qxapp?.rows() ?? [];
      return (r ? [all[r - 1] ?? ''] : all).some((line) => line.includes(t));
    }, [text, row], { timeout: 30000, polling: 50 });
  } catch {
    const shown = page.isClosed() ? '(closed)' : (await page.evaluate(() => window.qxapp.rows())
      .catch(() => [])).join('\n');
    assert.fail(`"${text}" did not appear${row ? ` on row ${row}` : ''}; the screen:\n${shown}`);
  }
}

export async function press(page, key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

// From the main menu through an artist's form (handle "ab") to the instruction screen, which
// asks for works: the works panel shows.
export async function applyAsArtist(page) {
  await waitText(page, 'Site Application');
  await press(page, 'ArrowDown');
  await press(page, 'Enter');
  await waitText(page, 'Please Read Before You Apply');
  await press(page, 'Space');
  await waitText(page, 'Artist Application');
  await page.keyboard.type('ab');
  await waitText(page, 'ab');
  await press(page, 'PageDown');
  await waitText(page, 'Comments');
  await press(page, 'Tab', 4);
  await waitText(page, 'has been received as QA-AB.APP');
  await waitText(page, 'none yet', 25);
  await page.waitForSelector('#works:not([hidden])');
}
