// The station in a web page, in a real browser: Debian's chromium driven by playwright-core opens
// the page served by qxapp-web, which runs the built qxapp on a pty per connection.
//   QXAPP=build-test/qxapp CHROMIUM=/usr/bin/chromium node --test web/tests/page_test.mjs
// (ctest runs it so, as the test web_page)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startGateway, waitFor } from './gateway.mjs';

const WEB = fileURLToPath(new URL('..', import.meta.url));
const SEP = '\xde';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The 25 rows of the page's terminal, as text.
function rows(page) {
  return page.evaluate(() => {
    const b = window.qxapp.term.buffer.active;
    return Array.from({ length: 25 }, (_, y) => b.getLine(y).translateToString());
  });
}

// Waits until `text` is on the screen (on 1-based `row`, when given).
async function waitText(page, text, row = 0) {
  try {
    await page.waitForFunction(([t, r]) => {
      const b = window.qxapp?.term.buffer.active;
      if (!b) return false;
      for (let y = r ? r - 1 : 0; y < (r || 25); y++) {
        if (b.getLine(y).translateToString().includes(t)) return true;
      }
      return false;
    }, [text, row], { timeout: 30000, polling: 50 });
  } catch {
    const shown = page.isClosed() ? '(closed)' : (await rows(page).catch(() => [])).join('\n');
    assert.fail(`"${text}" did not appear${row ? ` on row ${row}` : ''}; the screen:\n${shown}`);
  }
}

// Types `text` into the current field and waits for it to show on `row`.
async function type(page, row, text) {
  await page.keyboard.type(text);
  await waitText(page, text, row);
}

// The foreground of the cell at 1-based column and row, as "#rrggbb" (RGB cells only).
function fg(page, col, row) {
  return page.evaluate(([x, y]) => {
    const cell = window.qxapp.term.buffer.active.getLine(y - 1).getCell(x - 1);
    return cell.isFgRGB() ? '#' + cell.getFgColor().toString(16).padStart(6, '0') : 'palette';
  }, [col, row]);
}

// Pastes `text` as the browser's own paste does, from the clipboard into the focused terminal.
async function paste(page, text) {
  await page.evaluate((t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    document.activeElement.dispatchEvent(
      new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

async function press(page, key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

async function openPage(gw, size = { width: 1024, height: 640 }) {
  const page = await browser.newPage({ viewport: size });
  const response = await page.goto(gw.url);
  return { page, response };
}

// From the main menu through the notice to page 1 of the site application. Returns the
// background colours the top left cell took on the way (the fades pass through them).
async function openSiteForm(page) {
  await waitText(page, 'Site Application');
  await page.evaluate(() => {
    const { term } = window.qxapp;
    window.seen = new Set();
    term.onWriteParsed(() => {
      const cell = term.buffer.active.getLine(0).getCell(0);
      window.seen.add(cell.isBgRGB() ? cell.getBgColor() : 'palette');
    });
  });
  await press(page, 'ArrowDown', 4);
  await press(page, 'Enter');
  await waitText(page, 'Please Read Before You Apply');
  await press(page, 'Space');
  await waitText(page, '[Page 1/2]');
  return page.evaluate(() => [...window.seen]);
}

// Every file under `dir`, by its path below it.
function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true })
    .filter((f) => fs.statSync(path.join(dir, f)).isFile());
}

test('a whole site application typed in the page arrives byte for byte', async () => {
  const gw = await startGateway();
  try {
    const { page } = await openPage(gw);
    // The fades reach the page as 24-bit colour: black goes through shades of blue and back.
    const backgrounds = await openSiteForm(page);
    assert.ok(backgrounds.filter((c) => c > 0 && c <= 0xff).length >= 3,
      `no steps of a fade in ${backgrounds}`);
    const focused = () => page.evaluate(
      () => document.activeElement?.classList.contains('xterm-helper-textarea'));

    await type(page, 8, 'Mr. X-1');
    await press(page, 'Tab');
    await waitText(page, 'QS-MRX1', 1);  // the notice on row 1 names the file, in light green
    const notice = (await rows(page))[0].indexOf('QS-MRX1') + 1;
    assert.equal(await fg(page, notice, 1), '#55ff55');
    assert.ok(await focused(), 'Tab moved the focus away from the terminal');

    await type(page, 8, 'Xavier');
    await press(page, 'Tab');
    await type(page, 8, '17');
    await press(page, 'Enter');
    await paste(page, '555-012-3456');  // a pasted phone number: the field keeps the digits
    await waitText(page, 'Voice Phone:[(555) 012-3456]', 9);
    await press(page, 'Tab', 2);
    await type(page, 10, 'Bost');
    await press(page, 'Tab');
    await page.keyboard.type('ma');
    await press(page, 'Tab');
    await waitText(page, 'State:[MA]', 10);
    await press(page, 'Shift+Tab', 2);  // back to the city, to finish it
    assert.ok(await focused(), 'Shift+Tab moved the focus away from the terminal');
    await press(page, 'End');
    await page.keyboard.type('on');
    await waitText(page, 'Boston', 10);
    await press(page, 'Tab', 4);
    await type(page, 17, 'The Dark Tower');

    await press(page, 'PageDown');
    await waitText(page, '[Page 2/2]');
    // A pasted comment of two lines fills two comment lines, and nothing else: its line break
    // neither finishes the form nor leaves the page.
    await paste(page, 'Long time caller,\nfirst time sysop.');
    await waitText(page, '[first time sysop.', 14);
    await waitText(page, '[Long time caller,', 13);
    await press(page, 'PageUp');
    await waitText(page, '[Page 1/2]');
    await waitText(page, 'Voice Phone:[(555) 012-3456]', 9);  // page 1 drawn again, answers kept
    await page.keyboard.type('5550170000');
    await waitText(page, 'Node 6 Number..:[(555) 017-0000]', 22);
    await press(page, 'Tab');  // from the last field of page 1 to the first comment line
    await waitText(page, '[Page 2/2]');
    await press(page, 'End');
    await page.keyboard.type('!');
    await press(page, 'Tab', 4);
    await waitText(page, 'has been received as QS-MRX1.APP');

    const fields = ['Mr. X-1', 'Xavier', '17', '5550123456', '', 'Boston', 'MA', '', '',
      'The Dark Tower', '', '', '', '', '', '', '', '', '', '', '', '5550170000',
      'Long time caller,!', 'first time sysop.', '', ''];
    const files = filesUnder(gw.station).filter((f) => f.endsWith('.APP'));
    assert.deepEqual(files.map((f) => path.basename(f)), ['QS-MRX1.APP']);
    assert.notEqual(path.dirname(files[0]), '.', 'the file is not in a session folder');
    assert.equal(fs.readFileSync(path.join(gw.station, files[0]), 'latin1'),
      fields.map((f) => f + SEP).join(''));

    // Out through the greetings: the sign-off lines stay, with nothing echoed before them, and
    // the page says the session is over.
    await press(page, 'Space');
    await waitText(page, 'Site Application');
    await press(page, 'Escape');
    await waitText(page, 'Ravenfire');  // the greetings
    await press(page, 'Space');
    await page.waitForFunction(() => /has ended/.test(document.getElementById('status').textContent));
    assert.match((await rows(page))[0], /^QuoRVaX Application Generator/);
    await page.close();
  } finally {
    await gw.stop();
  }
});

// Under nohup the gateway has SIGHUP ignored; its programs must still get the hang-up.
for (const nohup of [false, true]) {
  const how = nohup ? ', under nohup' : '';
  test(`a closed tab ends its program and keeps the answers as unfinished${how}`, async () => {
    const gw = await startGateway([], null, { nohup });
    try {
      // A window lower than the page, so that a key the page let through would scroll it.
      const { page } = await openPage(gw, { width: 900, height: 300 });
      await openSiteForm(page);
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight));
      await type(page, 8, 'Closer');
      await press(page, 'Tab');
      await type(page, 8, 'Carla');
      await press(page, 'PageDown');
      await waitText(page, '[Page 2/2]');
      await press(page, 'PageUp');
      await waitText(page, '[Page 1/2]');
      assert.equal(await page.evaluate(() => scrollY), 0, 'PgDn or PgUp scrolled the page');

      assert.equal(gw.children().length, 1);
      await page.close();
      const name = 'QS-CLOSE-UNFINISHED.APP';
      await waitFor(() => filesUnder(gw.station).some((f) => path.basename(f) === name), 10000,
        `no ${name} under the station directory: ${filesUnder(gw.station)}`);
      const file = filesUnder(gw.station).find((f) => path.basename(f) === name);
      assert.equal(fs.readFileSync(path.join(gw.station, file), 'latin1'),
        'Closer' + SEP + 'Carla' + SEP.repeat(25));
      await waitFor(() => gw.children().length === 0, 8000, 'the program outlived its tab');
      // It ended on the hang-up itself, not on the SIGTERM that follows a hang-up left unheeded.
      assert.doesNotMatch(gw.log(), /did not end after the hang-up/);
    } finally {
      await gw.stop();
    }
  });
}

test('a reload asks first, then hangs its program up and starts a new one', async () => {
  const gw = await startGateway();
  try {
    const { page } = await openPage(gw);
    await openSiteForm(page);
    await type(page, 8, 'Reloader');
    const first = gw.children();
    const asked = new Promise((resolve) => page.once('dialog', (d) => {
      resolve(d.type());
      d.accept();
    }));
    await page.reload();
    assert.equal(await asked, 'beforeunload');
    await waitText(page, 'Site Application');
    await waitFor(() => filesUnder(gw.station).some((f) => f.endsWith('QS-RELOA-UNFINISHED.APP')),
      10000, 'the reloaded session kept no unfinished answers');
    await waitFor(() => gw.children().length === 1 && gw.children()[0] !== first[0], 8000,
      'the reloaded session did not end');
  } finally {
    await gw.stop();
  }
});

test('more tabs than the bound get the refusal page', async () => {
  const gw = await startGateway(['--max-sessions', '2']);
  try {
    const open = [];
    for (let i = 0; i < 2; i++) {
      const { page, response } = await openPage(gw);
      assert.equal(response.status(), 200);
      await waitText(page, 'Site Application');
      open.push(page);
    }
    const { page, response } = await openPage(gw);
    assert.equal(response.status(), 503);
    assert.match(await page.textContent('h1'), /No free place/);
    assert.equal(gw.children().length, 2);
    await page.close();

    // Once a tab is closed its place is free again.
    await open.pop().close();
    await waitFor(() => gw.children().length === 1, 8000, 'the closed tab kept its place');
    const again = await openPage(gw);
    assert.equal(again.response.status(), 200);
    await waitText(again.page, 'Site Application');
  } finally {
    await gw.stop();
  }
});

test('sessions from one address are bounded, and the proxy names the address', async () => {
  const gw = await startGateway(['--max-per-address', '1', '--trust-proxy']);
  try {
    const from = (ip) => browser.newContext({ extraHTTPHeaders: { 'X-Real-IP': ip } });
    const first = await (await from('203.0.113.7')).newPage();
    await first.goto(gw.url);
    await waitText(first, 'Site Application');
    const other = await (await from('198.51.100.20')).newPage();
    await other.goto(gw.url);
    await waitText(other, 'Site Application');
    const second = await (await from('203.0.113.7')).newPage();
    assert.equal((await second.goto(gw.url)).status(), 503);
    assert.match(await second.textContent('main'), /other tabs/);
    const peers = gw.children().map((pid) => {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      return argv[argv.indexOf('--peer') + 1];
    });
    assert.deepEqual(peers.sort(), ['198.51.100.20', '203.0.113.7']);
  } finally {
    await gw.stop();
  }
});

test('a WebSocket from another origin is refused', async () => {
  const gw = await startGateway();
  try {
    // From a page of another site, which tries to use the applicant's browser to connect.
    const site = http.createServer((req, res) => res.end('<!DOCTYPE html><title>elsewhere</title>'));
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const outcome = await page.evaluate((target) => new Promise((resolve) => {
      const ws = new WebSocket(target);
      ws.onopen = () => resolve('open');
      ws.onclose = () => resolve('refused');
    }), gw.url.replace('http', 'ws') + 'session');
    assert.equal(outcome, 'refused');
    await page.close();
    site.close();

    // The handshake itself, as a hijacking page would send it, and as the page's own.
    const handshake = (origin) => new Promise((resolve, reject) => {
      const req = http.get(gw.url + 'session', {
        headers: {
          Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin,
        },
      });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
      req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
    });
    assert.equal(await handshake('https://evil.example'), 403);
    assert.equal(await handshake(`http://127.0.0.1:${gw.port}.evil.example`), 403);
    assert.equal(gw.children().length, 0);
    assert.equal(await handshake(`http://127.0.0.1:${gw.port}`), 101);
  } finally {
    await gw.stop();
  }
});

test('a connection that sends too much is cut off, and its program hung up', async () => {
  const gw = await startGateway();
  try {
    const page = await browser.newPage();
    await page.goto(gw.url + 'busy');  // a page of the gateway's own origin, with no session
    const closeCode = (how) => page.evaluate(([target, how]) => new Promise((resolve) => {
      const ws = new WebSocket(target);
      ws.onopen = () => {
        if (how === 'large') {
          ws.send(JSON.stringify(['stdin', 'x'.repeat(70000)]));
        } else {
          for (let i = 0; i < 5000; i++) ws.send(JSON.stringify(['stdin', '']));
        }
      };
      ws.onclose = (e) => resolve(e.code);
    }), [gw.url.replace('http', 'ws') + 'session', how]);
    // Too big: tornado says 1009 and drops the connection at once, so the browser sees 1006.
    assert.ok([1006, 1009].includes(await closeCode('large')));
    assert.equal(await closeCode('flood'), 1008);  // policy: too many messages
    await waitFor(() => gw.children().length === 0, 8000, 'a cut-off program is still running');
  } finally {
    await gw.stop();
  }
});

test('the page comes with its own files only, and says what the keys do', async () => {
  const gw = await startGateway();
  try {
    const { page } = await openPage(gw);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.reload();
    await waitText(page, 'Site Application');
    assert.deepEqual(requests.filter((u) => !u.startsWith(gw.url.replace(/\/$/, ''))
      && !u.startsWith('ws://127.0.0.1') && !u.startsWith('data:')), []);
    const keys = await page.textContent('#keys');
    for (const k of ['Tab', 'Shift', 'PgDn', 'PgUp', 'Enter']) assert.match(keys, new RegExp(k));
    assert.match(await page.textContent('#note'), /unfinished/);
    for (const p of ['static/../qxapp-web', 'static/package.json', 'static/qxapp-web']) {
      const status = await new Promise((resolve) => http.get(gw.url + p, (res) => {
        res.resume(); resolve(res.statusCode);
      }));
      assert.equal(status, 404, p);
    }
    assert.ok(fs.existsSync(path.join(WEB, 'node_modules', '@xterm', 'xterm')));
  } finally {
    await gw.stop();
  }
});

test('the gateway refuses a station directory that does not exist', async () => {
  const missing = path.join(os.tmpdir(), 'qxweb-missing-' + process.pid);
  await assert.rejects(startGateway([], missing), /not a directory/);
});

test('the gateway refuses settings the station program would refuse in every session', async () => {
  await assert.rejects(startGateway(['--idle', 'bogus']), /--idle takes minutes/);
  await assert.rejects(startGateway(['--on-submit', './no-such-command']),
    new RegExp(`--on-submit ${process.cwd()}/no-such-command: No such file`));
});
