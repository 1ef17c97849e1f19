// Works from the page, and the page on a phone, in a real browser: Debian's chromium driven by
// playwright-core against qxapp-web running the built qxapp.
//   QXAPP=build-test/qxapp CHROMIUM=/usr/bin/chromium node --test web/tests/works_test.mjs
// (ctest runs it so, as the test web_works)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  applyAsArtist, jsonl, launchBrowser, press, startGateway, waitFor, waitText,
} from './gateway.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SHOTS = process.env.QX_SHOTS;  // a folder for the screenshots, when they are to be looked at

// The bytes of a work: `n` of them, none like the next.
function bytes(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7919 + seed + (i >> 8)) & 255;
  return b;
}

// The answers the page shows for its files, once there are `n`.
async function results(page, n) {
  await page.waitForFunction((k) => {
    const all = [...document.querySelectorAll('#sent .result')];
    return all.length >= k && all.every((r) => /kept|refused/.test(r.className));
  }, n, { timeout: 60000 });
  return page.$$eval('#sent .result', (all) => all.map((r) => r.textContent));
}

// Drops `files` ({name, data}) on the works panel as a browser's drag and drop does.
async function drop(page, files) {
  await page.evaluate((list) => {
    const data = new DataTransfer();
    for (const f of list) data.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
    const target = document.getElementById('works');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    }
  }, files.map((f) => ({ name: f.name, b64: f.data.toString('base64') })));
}

// A POST to /works, as another page or program would send it.
function post(gw, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(gw.url + 'works', { method: 'POST', headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('an artist drops two works on the page: kept byte for byte, logged and listed on the screen', async () => {
  const gw = await startGateway();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(() => {
      const Real = XMLHttpRequest.prototype.setRequestHeader;
      XMLHttpRequest.prototype.setRequestHeader = function set(name, value) {
        if (name === 'X-Works-Token') window.tokenSeen = value;
        return Real.call(this, name, value);
      };
    });
    await page.goto(gw.url);
    await applyAsArtist(page);
    const one = bytes(300000, 1);
    const two = Buffer.from('\x1B[1;36mQuoRVaX\x1B[0m\r\n\x1ASAUCE00', 'latin1');
    // One picked with the file chooser, one dropped.
    await page.setInputFiles('#files', { name: 'My Piece.bin', mimeType: 'application/octet-stream', buffer: one });
    await drop(page, [{ name: 'logo.ans', data: two }]);
    const answers = await results(page, 2);
    assert.match(answers[0], /^Kept My_Piece\.bin: 300000 bytes/);
    assert.match(answers[1], /^Kept logo\.ans/);
    await waitText(page, '2 of 8 My_Piece.bin, logo.ans', 25);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'works-desktop.png') });

    const lines = jsonl(gw.station);
    assert.equal(lines.length, 3);
    assert.equal(lines[0].kind, 'artist');
    assert.equal(lines[0].via, 'web');
    const folder = path.join(gw.station, lines[0].session, 'works');
    for (const [i, name, data] of [[1, 'My_Piece.bin', one], [2, 'logo.ans', two]]) {
      assert.equal(lines[i].kind, 'work');
      assert.equal(lines[i].via, 'web');
      assert.equal(lines[i].name, name);
      assert.equal(lines[i].sha256, crypto.createHash('sha256').update(data).digest('hex'));
      assert.ok(fs.readFileSync(path.join(folder, name)).equals(data), name);
    }
    assert.deepEqual(fs.readdirSync(folder).sort(), ['My_Piece.bin', 'logo.ans']);
    // Names kept as the SSH way keeps them: each byte not printable ASCII, a tab too, as "_",
    // and a long name cut to 64 characters with its extension.
    const names = [['Caf\u00e9.ans', 'Caf__.ans'], ['a\tb.ans', 'a_b.ans'], ['a'.repeat(600) + '.ans', 'a'.repeat(60) + '.ans']];
    await drop(page, names.map(([name]) => ({ name, data: two })));
    const named = (await results(page, 2 + names.length)).slice(2);
    names.forEach(([, kept], i) => assert.ok(named[i].startsWith(`Kept ${kept}:`), named[i]));
    assert.deepEqual(jsonl(gw.station).slice(3).map((l) => l.name), names.map(([, kept]) => kept));
    // A request's own bytes, not UTF-8 (a Latin-1 é): each byte as SSH takes it.
    const headers = { Origin: gw.url.replace(/\/$/, ''), 'X-Works-Token': await page.evaluate(() => window.tokenSeen) };
    const latin = await post(gw, { ...headers, 'X-Works-Name': 'Caf%E9.ans' }, 'x');
    assert.equal(latin.status, 200, latin.text);
    assert.match(JSON.parse(latin.text).answer, /^Kept Caf_\.ans:/);

    // Past the instructions, the panel takes no more; the list stays to be read.
    await press(page, 'Space');
    await waitText(page, 'Site Application');
    await page.waitForFunction(() => document.getElementById('works').classList.contains('closed'));
    await page.close();
  } finally {
    await gw.stop();
  }
});

test('works without the tab\'s token, from another origin, over the bound or cut off are refused and keep nothing', async () => {
  const gw = await startGateway(['--upload-seconds', '3']);
  try {
    // Two tabs at the instructions, each with a work sent, and each tab's token as it learns it.
    const tab = async () => {
      const t = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await t.addInitScript(() => {
        const Real = XMLHttpRequest.prototype.setRequestHeader;
        XMLHttpRequest.prototype.setRequestHeader = function set(name, value) {
          if (name === 'X-Works-Token') window.tokenSeen = value;
          return Real.call(this, name, value);
        };
      });
      await t.goto(gw.url);
      await applyAsArtist(t);
      await t.setInputFiles('#files', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
      assert.match((await results(t, 1))[0], /^Kept a\.txt/);
      return t;
    };
    const page = await tab();
    const other = await tab();
    const token = await page.evaluate(() => window.tokenSeen);
    const otherToken = await other.evaluate(() => window.tokenSeen);
    assert.notEqual(token, otherToken);
    const [mine, theirs] = jsonl(gw.station).filter((l) => l.kind === 'work').map((l) => l.session);
    assert.notEqual(mine, theirs);
    // The other tab's token once its session is over takes no works.
    await other.close({ runBeforeUnload: false });
    await waitFor(() => /hang-up/.test(gw.log()), 10000, 'the closed tab was not hung up');
    const origin = gw.url.replace(/\/$/, '');
    const cases = [
      ['another tab\'s token', { Origin: origin, 'X-Works-Token': otherToken, 'X-Works-Name': 'x' }, 403],
      ['no token', { Origin: origin, 'X-Works-Name': 'x' }, 403],
      ['a made-up token', { Origin: origin, 'X-Works-Token': 'x'.repeat(32), 'X-Works-Name': 'x' }, 403],
      ['another origin', { Origin: 'http://evil.example', 'X-Works-Token': token, 'X-Works-Name': 'x' }, 403],
      ['no origin', { 'X-Works-Token': token, 'X-Works-Name': 'x' }, 403],
      ['no name', { Origin: origin, 'X-Works-Token': token }, 400],
      ['a NUL in its name', { Origin: origin, 'X-Works-Token': token, 'X-Works-Name': '%00' }, 400],
      // U+00B2, which Python's isdigit() takes for a digit
      ['a length of \u00b2', { Origin: origin, 'X-Works-Token': token, 'X-Works-Name': 'x', 'Content-Length': '\u00b2' }, 400],
    ];
    for (const [what, headers, status] of cases) {
      const r = await post(gw, headers, 'hostile').catch((e) => assert.fail(`${what}: ${e}\n${gw.log()}`));
      assert.equal(r.status, status, `${what}: ${r.text}`);
      assert.equal(JSON.parse(r.text).kept, false, what);
    }
    // From another origin's page in the browser: the browser sends its own Origin.
    const evil = await browser.newPage();
    await evil.route('http://evil.example/', (route) => route.fulfill({ body: '<p>x</p>', contentType: 'text/html' }));
    await evil.goto('http://evil.example/');
    const fromEvil = await evil.evaluate(async ([url, t]) => {
      try {
        const r = await fetch(url, { method: 'POST', body: 'x', mode: 'no-cors', headers: { 'X-Works-Token': t } });
        return r.type;
      } catch (e) {
        return 'failed';
      }
    }, [gw.url + 'works', token]);
    assert.ok(['opaque', 'failed'].includes(fromEvil), fromEvil);
    // One byte over the bound, from the page: refused with the bound.
    await page.setInputFiles('#files', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc((16 << 20) + 1) });
    const answers = await results(page, 2);
    assert.match(answers[1], /16 MiB/);
    assert.deepEqual(jsonl(gw.station).filter((l) => l.kind === 'work').map((l) => l.name), ['a.txt', 'a.txt']);

    // A tab closed mid-upload: the gateway sees its connection go, the program is ended before
    // its input does, and nothing that looks whole is left.
    // A request that announces 8 MiB and sends 1 MiB, then goes.
    await new Promise((resolve) => {
      const req = http.request(gw.url + 'works', {
        method: 'POST',
        headers: { Origin: origin, 'X-Works-Token': token, 'X-Works-Name': 'half.bin', 'Content-Length': 8 << 20 },
      });
      req.on('error', () => resolve());
      req.write(Buffer.alloc(1 << 20, 7), () => setTimeout(() => { req.destroy(); resolve(); }, 500));
    });
    await waitFor(() => /cut off mid-upload/.test(gw.log()), 10000, `no cut-off: ${gw.log()}`);
    // One that stalls after its first bytes is cut off at the time bound (--upload-seconds 3).
    const stalled = http.request(gw.url + 'works', {
      method: 'POST', agent: false,
      headers: { Origin: origin, 'X-Works-Token': token, 'X-Works-Name': 'slow.bin', 'Content-Length': 4096 },
    });
    const cut = new Promise((resolve) => { stalled.on('error', resolve); stalled.on('response', resolve); });
    stalled.write(Buffer.alloc(1024, 1));
    // While that work arrives, its session's code is on no command line, which every account
    // on the machine may read: the program has it from the environment.
    const code = mine.split('-').pop();
    const cmdline = (p) => {
      try { return fs.readFileSync(`/proc/${p}/cmdline`, 'latin1').replaceAll('\0', ' '); } catch { return ''; }
    };
    await waitFor(() => gw.children().some((p) => cmdline(p).includes('--send')), 3000, 'no send is running');
    const all = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(cmdline);
    assert.deepEqual(all.filter((c) => c.toLowerCase().includes(code)), []);
    await cut;
    await waitFor(() => (gw.log().match(/cut off mid-upload/g) ?? []).length === 2, 10000,
      `the stalled upload was not cut off: ${gw.log()}`);
    await page.close();
    await evil.close();
    await waitFor(() => gw.children().length === 0, 15000, 'the programs did not end');
    for (const session of [mine, theirs]) {
      assert.deepEqual(fs.readdirSync(path.join(gw.station, session, 'works')).filter((f) => !f.startsWith('.')), ['a.txt']);
    }
    assert.deepEqual(jsonl(gw.station).filter((l) => l.kind === 'work').map((l) => l.name), ['a.txt', 'a.txt']);
  } finally {
    await gw.stop();
  }
});

// A phone, held upright and sideways: the on-screen keys alone apply for a site.
for (const [how, viewport] of [['upright', { width: 390, height: 844 }], ['sideways', { width: 844, height: 390 }]]) {
  test(`on a phone held ${how}, a whole site application is made with the on-screen keys`, async () => {
    const gw = await startGateway();
    try {
      const context = await browser.newContext({ viewport, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
      const page = await context.newPage();
      await page.goto(gw.url);
      await waitText(page, 'Site Application');
      await page.waitForSelector('#touchkeys:not([hidden])');
      // Sideways the screen fits the width; upright it is shown at a readable size, about a CSS
      // pixel a font pixel, in a view as wide as the window. The key row is on screen under it.
      const box = await page.locator(how === 'upright' ? '#pan' : '#pc').boundingBox();
      const keys = await page.locator('#touchkeys').boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= viewport.width + 0.5, JSON.stringify(box));
      assert.ok(keys.y + keys.height <= viewport.height, JSON.stringify(keys));
      if (how === 'upright') {
        assert.ok(box.width >= viewport.width * 0.9, JSON.stringify(box));
        assert.equal((await page.locator('#pc').boundingBox()).width, 720);
      }
      const tap = (label) => page.locator('#touchkeys button', { hasText: label }).first().tap();
      const downKey = page.locator('#touchkeys button[aria-label="Down"]');
      for (let i = 0; i < 4; i++) await downKey.tap();
      await tap('Enter');
      await waitText(page, 'Please Read Before You Apply');
      await tap('Enter');
      await waitText(page, '[Page 1/2]');
      // The device's keyboard types into the form once the screen is tapped.
      await page.locator('#pc').tap();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'typing');
      await page.keyboard.insertText('Mr. X-1');
      await waitText(page, 'Mr. X-1', 8);
      await tap('Tab');
      await waitText(page, 'QS-MRX1', 1);
      await page.keyboard.insertText('Xavier');
      await waitText(page, 'Xavier', 8);
      await tap('\u21e7Tab');
      await page.locator('#touchkeys button[aria-label="Backspace"]').tap();
      await waitText(page, 'Mr. X-', 8);
      await page.keyboard.insertText('2');
      await waitText(page, 'Mr. X-2', 8);
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `phone-${how}.png`) });
      await tap('PgDn');
      await waitText(page, '[Page 2/2]');
      await tap('PgUp');
      await waitText(page, '[Page 1/2]');
      await tap('PgDn');
      await waitText(page, '[Page 2/2]');
      for (let i = 0; i < 4; i++) await tap('Tab');
      await waitText(page, 'has been received as QS-MRX2.APP');
      await tap('Esc');
      await waitText(page, 'Site Application');
      await tap('Esc');
      await waitText(page, 'Ravenfire');
      await tap('Enter');
      // The end: the message and the way to start again over the screen, the keys gone.
      await page.waitForSelector('#ended:not([hidden])');
      assert.ok(!(await page.locator('#touchkeys').isVisible()));
      const ended = await page.locator('#ended').boundingBox();
      assert.ok(ended.y >= 0 && ended.y + ended.height <= viewport.height, JSON.stringify(ended));
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `phone-${how}-ended.png`) });
      await page.locator('#again').tap();
      await waitText(page, 'Site Application');
      const files = fs.readdirSync(gw.station, { recursive: true }).filter((f) => f.endsWith('.APP'));
      assert.deepEqual(files.map((f) => path.basename(f)), ['QS-MRX2.APP']);
      assert.match(fs.readFileSync(path.join(gw.station, files[0]), 'latin1'), /^Mr\. X-2\xdeXavier\xde/);
      await context.close();
    } finally {
      await gw.stop();
    }
  });
}
