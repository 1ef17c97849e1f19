// The station in a web page, in a real browser: Debian's chromium driven by playwright-core opens
// the page served by qxapp-web, which runs the built qxapp on a packet socket per connection; the
// page draws the PC screen from the program's messages.
//   QXAPP=build-test/qxapp CHROMIUM=/usr/bin/chromium node --test web/tests/page_test.mjs
// (ctest runs it so, as the test web_page)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  applyAsArtist, jsonl, launchBrowser, press, startGateway, waitFor, waitText,
} from './gateway.mjs';

const WEB = fileURLToPath(new URL('..', import.meta.url));
const GATEWAY = path.join(WEB, 'qxapp-web');
const SEP = '\xde';
const SHOTS = process.env.QX_SHOTS;  // a folder for the screenshots, when they are to be looked at

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The 25 rows of the page's screen, as text.
function rows(page) {
  return page.evaluate(() => window.qxapp.rows());
}

// Types `text` into the current field and waits for it to show on `row`.
async function type(page, row, text) {
  await page.keyboard.type(text);
  await waitText(page, text, row);
}

// The foreground of the cell at 1-based column and row as the palette shows it now, "#rrggbb".
function fg(page, col, row) {
  return page.evaluate(([x, y]) => {
    const at = window.qxapp.cells()[((y - 1) * 80 + x - 1) * 2 + 1];
    return '#' + window.qxapp.palette()[at & 15]
      .map((v) => Math.round((v * 255) / 63).toString(16).padStart(2, '0')).join('');
  }, [col, row]);
}

// Pastes `text` as the browser's own paste does, from the clipboard into the focused page.
async function paste(page, text) {
  await page.evaluate((t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    document.activeElement.dispatchEvent(
      new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

// The page drawn through WebGL even in software (the browser here has no GPU), as on a GPU.
// `received`: the WebSocket messages the page has received from the gateway, as they came.
async function openPage(gw, size = { width: 1024, height: 640 }) {
  const page = await browser.newPage({ viewport: size });
  await page.addInitScript(() => { window.qxappSoftwareGl = true; });
  const received = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => received.push(f.payload)));
  const response = await page.goto(gw.url);
  return { page, response, received };
}

// Records, on every animation frame, the palette when it differs from the last one recorded.
function recordPalettes(page) {
  return page.evaluate(() => {
    window.seen = [];
    const step = () => {
      const p = JSON.stringify(window.qxapp.palette());
      if (window.seen.at(-1)?.p !== p) window.seen.push({ p, cells: window.qxapp.cells().join() });
      window.recording = requestAnimationFrame(step);
    };
    step();
  });
}

function recorded(page) {
  return page.evaluate(() => {
    cancelAnimationFrame(window.recording);
    return window.seen.map((s) => ({ palette: JSON.parse(s.p), cells: s.cells }));
  });
}

// From the main menu through the notice to page 1 of the site application. Returns the
// palettes the page showed on the way (the fades pass through them).
async function openSiteForm(page) {
  await waitText(page, 'Site Application');
  await recordPalettes(page);
  await press(page, 'ArrowDown', 4);
  await press(page, 'Enter');
  await waitText(page, 'Please Read Before You Apply');
  await press(page, 'Space');
  await waitText(page, '[Page 1/2]');
  return recorded(page);
}

// The VGA's text colours as the DAC holds them at rest, 6-bit.
const VGA = [[0, 0, 0], [0, 0, 42], [0, 42, 0], [0, 42, 42], [42, 0, 0], [42, 0, 42],
  [42, 21, 0], [42, 42, 42], [21, 21, 21], [21, 21, 63], [21, 63, 21], [21, 63, 63],
  [63, 21, 21], [63, 21, 63], [63, 63, 21], [63, 63, 63]];

// The page's picture of its screen against ansilove's picture of the same 2000 cells (as a
// binary screen, in the same VGA font and 9-dot cells), both in the VGA's colours at rest, pixel
// for pixel at 1:1. Returns null when they are equal, else where they first differ.
async function differsFromAnsilove(page) {
  const cells = await page.evaluate(() => window.qxapp.cells());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qxshot-'));
  try {
    fs.writeFileSync(path.join(dir, 's.bin'), Buffer.from(cells));
    execFileSync('ansilove', ['-q', '-t', 'bin', '-c', '80', '-b', '9', '-f', '80x25', '-o',
      path.join(dir, 's.png'), path.join(dir, 's.bin')], { stdio: 'ignore' });
    const url = 'data:image/png;base64,' + fs.readFileSync(path.join(dir, 's.png')).toString('base64');
    return await page.evaluate(async ([u, vga, cells]) => {
      const image = new Image();
      image.src = u;
      await image.decode();
      if (image.width !== 720 || image.height !== 400) return `ansilove drew ${image.width}x${image.height}`;
      const c = document.createElement('canvas');
      c.width = 720;
      c.height = 400;
      const g = c.getContext('2d');
      g.drawImage(image, 0, 0);
      const theirs = g.getImageData(0, 0, 720, 400).data;
      const ours = await window.qxapp.pixels(vga, cells);
      for (let i = 0; i < theirs.length; i += 4) {
        if (theirs[i] !== ours[i] || theirs[i + 1] !== ours[i + 1] || theirs[i + 2] !== ours[i + 2]) {
          const p = i / 4;
          return `pixel ${p % 720},${Math.floor(p / 720)} (cell ${Math.floor(p % 720 / 9) + 1},` +
            `${Math.floor(p / 720 / 16) + 1}): ours ${ours.slice(i, i + 3)}, ansilove's ${theirs.slice(i, i + 3)}`;
        }
      }
      return null;
    }, [url, VGA, cells]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function assertLikeAnsilove(page, screen) {
  assert.equal(await differsFromAnsilove(page), null, `the ${screen} differs from ansilove's`);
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
    await waitText(page, 'Site Application');
    assert.equal(await page.evaluate(() => window.qxapp.renderer), 'webgl');
    await assertLikeAnsilove(page, 'main menu');
    // The fades reach the page as palette entries: black goes through shades of blue and back.
    const palettes = await openSiteForm(page);
    const blues = palettes.filter(({ palette: [[r, g, b]] }) => r === 0 && g === 0 && b > 0);
    assert.ok(blues.length >= 3, `no steps of a fade in ${JSON.stringify(palettes.map((p) => p.palette[0]))}`);
    await assertLikeAnsilove(page, 'site application');
    // The keys go to the page, on it or on the field it shows a screen reader.
    const focused = () => page.evaluate(() => [document.body, document.getElementById('field')]
      .includes(document.activeElement));

    await type(page, 8, 'Mr. X-1');
    await press(page, 'Tab');
    await waitText(page, 'QS-MRX1', 1);  // the notice on row 1 names the file, in light green
    const notice = (await rows(page))[0].indexOf('QS-MRX1') + 1;
    assert.equal(await fg(page, notice, 1), '#55ff55');
    assert.ok(await focused(), 'Tab moved the focus away from the screen');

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
    assert.ok(await focused(), 'Shift+Tab moved the focus away from the screen');
    await press(page, 'End');
    await page.keyboard.type('on');
    await waitText(page, 'Boston', 10);
    await press(page, 'Tab', 4);
    await type(page, 17, 'The Dark Tower');

    await press(page, 'PageDown');
    await waitText(page, '[Page 2/2]');
    await assertLikeAnsilove(page, 'comments page');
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
    await assertLikeAnsilove(page, 'instruction screen');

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
    await assertLikeAnsilove(page, 'greetings');
    await press(page, 'Space');
    await page.waitForFunction(() => !document.getElementById('ended').hidden);
    assert.match(await page.textContent('#ended'), /has ended/);
    assert.match((await rows(page))[0], /^QuoRVaX Application Generator/);
    await assertLikeAnsilove(page, 'sign-off screen');
    await page.close();
  } finally {
    await gw.stop();
  }
});

test('the other screens are drawn as ansilove draws their cells; the pulse is in the palette', async () => {
  const gw = await startGateway();
  try {
    const { page, received } = await openPage(gw);
    await waitText(page, 'Site Application');
    await page.waitForTimeout(1500);  // the fade in
    // At the menu the pulse steps one palette entry many times a second, and no cell changes.
    await recordPalettes(page);
    const before = received.length;
    await page.waitForTimeout(1500);
    const pulse = await recorded(page);
    // Each step is one WebSocket message: the entry and the frame's end.
    const steps = received.slice(before).map((m) => [...Buffer.from(m)]);
    assert.ok(steps.length >= 10, `only ${steps.length} messages in 1.5 s at the menu`);
    for (const m of steps) {
      assert.deepEqual([m.length, m[0], m[1], m[5]], [6, 0x02, 57, 0x04], `a step sent as ${m}`);
    }
    assert.ok(pulse.length >= 10, `only ${pulse.length} palettes in 1.5 s at the menu`);
    assert.equal(new Set(pulse.map((p) => p.cells)).size, 1, 'cells changed with the pulse');
    const stepped = new Set();
    for (const { palette } of pulse) {
      palette.forEach((rgb, c) => {
        if (rgb.join() !== pulse[0].palette[c].join()) stepped.add(c);
      });
    }
    assert.equal(stepped.size, 1, `the pulse stepped colours ${[...stepped]}`);

    await press(page, 'Enter');  // the introduction, and any key back to the menu
    await waitText(page, 'Site Application');
    await page.waitForFunction(() => !window.qxapp.rows().join('').includes('Site Application'));
    await page.waitForTimeout(1200);
    await assertLikeAnsilove(page, 'introduction');
    await page.close();

    // Each kind's notice and first page, each in a session of its own (a form cannot be left).
    for (const [down, name] of [[1, 'artist'], [2, 'MOD artist'], [3, 'programmer']]) {
      const { page: p } = await openPage(gw);
      await waitText(p, 'Site Application');
      await press(p, 'ArrowDown', down);
      await press(p, 'Enter');
      await waitText(p, 'Please Read Before You Apply');
      if (down === 1) await assertLikeAnsilove(p, 'notice before a form');
      await press(p, 'Space');
      await waitText(p, '[Page 1/2]');
      await assertLikeAnsilove(p, `${name} application`);
      await p.close();
    }
  } finally {
    await gw.stop();
  }
});

test('without WebGL, or with WebGL only in software, the 2D canvas draws the same pictures', async () => {
  const gw = await startGateway();
  const flat = await launchBrowser(['--disable-webgl']);
  try {
    const soft = await browser.newPage();
    await soft.goto(gw.url);
    await waitText(soft, 'Site Application');
    assert.deepEqual(await soft.evaluate(() => [window.qxapp.renderer, window.qxapp.drawer]),
      ['2d', 'worker']);
    await soft.close();
    // A browser that cannot hand a canvas over to a worker: the page draws on its own thread,
    // the same picture, and the pulse goes on.
    const here = await browser.newPage();
    await here.addInitScript(() => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; });
    await here.goto(gw.url);
    await waitText(here, 'Site Application');
    assert.deepEqual(await here.evaluate(() => [window.qxapp.renderer, window.qxapp.drawer]),
      ['2d', 'page']);
    await assertLikeAnsilove(here, 'main menu drawn on the page\'s thread');
    await here.evaluate(() => {
      window.draws = 0;
      window.qxapp.onDraw = () => { window.draws += 1; };
    });
    await here.waitForFunction(() => window.draws >= 5, null, { timeout: 3000 });
    await here.close();
    const page = await flat.newPage({ viewport: { width: 1024, height: 640 } });
    await page.goto(gw.url);
    await waitText(page, 'Site Application');
    assert.equal(await page.evaluate(() => window.qxapp.renderer), '2d');
    await assertLikeAnsilove(page, 'main menu');
    await press(page, 'ArrowDown', 4);
    await press(page, 'Enter');
    await waitText(page, 'Please Read Before You Apply');
    await press(page, 'Space');
    await waitText(page, '[Page 1/2]');
    await assertLikeAnsilove(page, 'site application');
  } finally {
    await flat.close();
    await gw.stop();
  }
});

test('on a touch screen a tap takes the keyboard, and what it types arrives as keys', async () => {
  const gw = await startGateway();
  const phone = await browser.newContext({ viewport: { width: 412, height: 915 }, hasTouch: true,
    isMobile: true, deviceScaleFactor: 2.6 });
  try {
    const page = await phone.newPage();
    await page.goto(gw.url);
    await openSiteForm(page);
    await page.tap('#pc');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'typing');
    await page.keyboard.insertText('Thumb');  // text alone, with no keydown, as such keyboards type
    await waitText(page, 'Handle:[Thumb', 8);
  } finally {
    await phone.close();
    await gw.stop();
  }
});

// Under nohup the gateway has SIGHUP ignored; its programs must still get the hang-up.
for (const nohup of [false, true]) {
  const how = nohup ? ', under nohup' : '';
  test(`a closed tab ends its program and keeps the answers as unfinished${how}`, async () => {
    const gw = await startGateway([], null, { nohup });
    try {
      // A page longer than the window, so that a key the page let through would scroll it.
      const { page } = await openPage(gw, { width: 900, height: 300 });
      await openSiteForm(page);
      // (Longer below the screen: a screen moved out of view would get no frames.)
      await page.evaluate(() => {
        const tall = document.createElement('div');
        tall.style.height = '3000px';
        document.body.append(tall);
      });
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
      // It ended on the hang-up itself, not on the SIGTERM that follows a hang-up left unheeded,
      // and the log says so.
      assert.doesNotMatch(gw.log(), /did not end after the hang-up/);
      await waitFor(() => /session ended/.test(gw.log()), 5000, 'no end of the session logged');
      assert.match(gw.log(), /session ended: pid \d+ \(127\.0\.0\.1\), (hung up \(SIGHUP\)|exit status \d+)\n/);
    } finally {
      await gw.stop();
    }
  });
}

// The tab shown or hidden as the browser tells it (a headless browser never hides a tab itself).
function setTabHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true,
      get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// What arrives over `ms` from a moment after `hide` until `show` (each a step that hides or
// shows the screen): nothing, and once seen again the pulse's steps, in a screen drawn whole.
async function assertNothingWhileUnseen(page, received, hide, show, how) {
  await hide();
  await page.waitForTimeout(300);  // what was on its way before the program was told
  const before = received.length;
  await page.waitForTimeout(1500);
  assert.equal(received.length, before, `${how}: messages came while unseen`);
  assert.equal(await page.evaluate(() => window.qxapp.seen), false);
  await page.evaluate(() => {
    window.draws = 0;
    window.qxapp.onDraw = () => { window.draws += 1; };
  });
  await show();
  await waitFor(() => received.length >= before + 3, 3000, `${how}: no pulse once seen again`);
  assert.ok(await page.evaluate(() => window.draws > 0), `${how}: not drawn once seen again`);
  await page.evaluate(() => { window.qxapp.onDraw = null; });
}

test('a tab nobody sees gets nothing, and its screen is whole once seen; reduced motion means no fades', async () => {
  const gw = await startGateway();
  try {
    const { page, received } = await openPage(gw, { width: 1024, height: 640 });
    await waitText(page, 'Site Application');
    await page.waitForTimeout(1500);  // the fade in
    await assertNothingWhileUnseen(page, received, () => setTabHidden(page, true),
      () => setTabHidden(page, false), 'a hidden tab');
    // Scrolled out of view (the browser's own intersection of the screen with the window).
    await page.evaluate(() => {
      const tall = document.createElement('div');
      tall.id = 'tall';
      tall.style.height = '3000px';
      document.body.append(tall);
    });
    await assertNothingWhileUnseen(page, received,
      () => page.evaluate(() => window.scrollTo(0, 2500)),
      () => page.evaluate(() => window.scrollTo(0, 0)), 'the screen scrolled away');
    // What changed while hidden shows once seen: the key's new screen, in its colours.
    await setTabHidden(page, true);
    await page.waitForTimeout(300);
    await press(page, 'Enter');  // the introduction
    await page.waitForTimeout(1000);
    assert.ok((await rows(page)).join('').includes('Site Application'), 'drawn while hidden');
    await setTabHidden(page, false);
    await page.waitForFunction(() => !window.qxapp.rows().join('').includes('Site Application'));
    await page.waitForTimeout(1500);
    await assertLikeAnsilove(page, 'introduction, after the tab was hidden');
    await page.close();

    // Reduced motion: no fades and no pulse; the page says so, and a new session with them on
    // is a click away.
    const calm = await browser.newPage({ viewport: { width: 1024, height: 640 },
      reducedMotion: 'reduce' });
    const calmReceived = [];
    calm.on('websocket', (ws) => ws.on('framereceived', (f) => calmReceived.push(f.payload)));
    await calm.goto(gw.url);
    await waitText(calm, 'Site Application');
    assert.match(await calm.textContent('#motion'), /off, as your browser asks for reduced motion/);
    await calm.waitForTimeout(1000);
    // The first frame alone, beside the message with the session's credential.
    assert.equal(calmReceived.filter((m) => m[0] !== 0x07).length, 1,
      'more than the first frame at a menu without pulse');
    await assertLikeAnsilove(calm, 'main menu without fades');
    const palettes = await openSiteForm(calm);
    assert.equal(palettes.length, 1, `the palette moved: ${JSON.stringify(palettes)}`);
    calm.once('dialog', (d) => d.accept());
    await calm.click('#motion button');
    await calm.waitForFunction(() => document.querySelector('#motion span')?.textContent
      .includes('are on'));
    await waitText(calm, 'Site Application');
    const before = calmReceived.length;
    await calm.waitForTimeout(1500);
    assert.ok(calmReceived.length - before >= 10, 'no pulse once the fades were turned on');
    await calm.close();
  } finally {
    await gw.stop();
  }
});

// What chromium's accessibility tree holds: the focused node (beside the page itself) and the
// text of the live region.
async function heard(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const prop = (n, k) => n.properties?.find((q) => q.name === k)?.value.value;
  const text = (n) => (n.role?.value === 'StaticText' ? n.name?.value ?? ''
    : (n.childIds ?? []).map((c) => byId.get(c)).filter(Boolean).map(text).join('\n'));
  const focused = nodes.filter((n) => prop(n, 'focused') && n.role?.value !== 'RootWebArea');
  const live = nodes.find((n) => prop(n, 'live') === 'polite' && n.role?.value === 'generic');
  return {
    focused: focused.map((n) => ({ role: n.role.value, name: n.name?.value,
      value: n.value?.value ?? '' })),
    said: live ? text(live) : null,
  };
}

test('on a phone held upright the field being edited is in view, and a screen reader hears it', async () => {
  const gw = await startGateway();
  try {
    const viewport = { width: 390, height: 844 };
    const context = await browser.newContext({ viewport, deviceScaleFactor: 3, isMobile: true,
      hasTouch: true });
    const page = await context.newPage();
    await page.goto(gw.url);
    await waitText(page, 'Site Application');
    await page.waitForFunction(() => document.getElementById('said').textContent.includes('1 of 5'));
    let ax = await heard(page);
    assert.match(ax.said, /Where Art And Literature Collide[^]*QuoRVaX Introduction, 1 of 5/);
    await press(page, 'ArrowDown');
    await page.waitForFunction(() => document.getElementById('said').textContent.includes('2 of 5'));
    assert.equal((await heard(page)).said, 'QuoRVaX Artist Application, 2 of 5');
    await press(page, 'Enter');
    await waitText(page, 'Please Read Before You Apply');
    await press(page, 'Space');
    await waitText(page, '[Page 1/2]');
    await page.keyboard.type('ab');
    await waitText(page, 'ab', 8);

    // Where the cursor's cell is in the window, whether it is inside it, and whether the first
    // letter of its field's label is (the label on its row: what follows the box's side or the
    // field before it; none for a comment line).
    const cursorInView = () => page.evaluate(() => {
      const box = document.getElementById('pc').getBoundingClientRect();
      const { col, row } = window.qxapp.cursor();
      const scale = box.width / 720;
      const left = (c) => box.left + (c - 1) * 9 * scale;
      const x = left(col);
      const y = box.top + (row - 1) * 16 * scale;
      const line = window.qxapp.rows()[row - 1];
      const open = line.lastIndexOf('[', col - 1);
      const before = Math.max(line.lastIndexOf(']', open), line.lastIndexOf('\u2502', open));
      const label = before + 1 + line.slice(before + 1).search(/\S/) + 1;
      return { col, row, x, inView: x >= 0 && x + 9 * scale <= window.innerWidth
        && y >= 0 && y + 16 * scale <= window.innerHeight, scale,
      labelInView: left(label) >= 0 && left(label) + 9 * scale <= window.innerWidth,
      // the label, the cursor and two cells each side fit the window
      labelFits: (col - label + 5) * 9 * scale <= window.innerWidth };
    });
    const seenFields = [];
    for (let i = 0; i < 40 && !(await rows(page)).join('').includes('[Page 2/2]'); i++) {
      const at = await cursorInView();
      assert.ok(at.inView, `the cursor at ${at.col},${at.row} is off the screen, at x ${at.x}`);
      assert.ok(at.labelInView || !at.labelFits, `the label of the field at ${at.col},${at.row} is off the screen`);
      assert.equal(at.scale, 1);
      seenFields.push(`${at.col},${at.row}`);
      await press(page, 'Tab');
      await page.waitForFunction(([c, r]) => {
        const now = window.qxapp.cursor();
        return now.col !== c || now.row !== r;
      }, [at.col, at.row]);
      await page.waitForTimeout(50);  // panned on the draw after the move
    }
    assert.ok(new Set(seenFields).size >= 15, `Tab went through ${seenFields}`);
    assert.ok(seenFields.some((f) => Number(f.split(',')[0]) > 50), 'no field on the right');
    // The first comment line: in view, and heard as the box's line, focused as a text field.
    await page.waitForTimeout(400);
    assert.ok((await cursorInView()).inView);
    ax = await heard(page);
    assert.deepEqual(ax.focused, [{ role: 'textbox', name: 'Comments line 1', value: '' }]);
    assert.match(ax.said, /Please Tell The Senior Staff[^]*Comments line 1: empty, place 1 of 68$/);
    await page.keyboard.type('hello');
    await press(page, 'Tab');
    await page.waitForFunction(() => document.getElementById('said').textContent.includes('line 2'));
    ax = await heard(page);
    assert.deepEqual(ax.focused, [{ role: 'textbox', name: 'Comments line 2', value: '' }]);
    assert.equal(ax.said, 'Comments line 2: empty, place 1 of 68');
    await press(page, 'Shift+Tab');
    await page.waitForFunction(() => document.getElementById('said').textContent.includes('line 1'));
    ax = await heard(page);
    assert.deepEqual(ax.focused, [{ role: 'textbox', name: 'Comments line 1', value: 'hello' }]);
    assert.equal(ax.said, 'Comments line 1: hello, place 6 of 68');
    // Back on page 1, at its last field: its label as the screen shows it, without the dots.
    await press(page, 'PageUp');
    await waitText(page, '[Page 1/2]');
    await page.waitForFunction(() => document.getElementById('said').textContent
      .includes('Weak Points: empty'));
    assert.ok((await cursorInView()).inView);
    ax = await heard(page);
    assert.deepEqual(ax.focused, [{ role: 'textbox', name: 'Weak Points', value: '' }]);
    // A refusal is heard: the roster's message for an abbreviation a member holds.
    await press(page, 'Shift+Tab', 6);
    await page.waitForFunction(() => document.getElementById('said').textContent
      .includes('For Artwork: empty'));
    await page.keyboard.type('MC');
    await press(page, 'Tab');
    await page.waitForFunction(() => document.getElementById('said').textContent.includes('MC'));
    assert.deepEqual(await heard(page), {
      focused: [{ role: 'textbox', name: 'Preffered Two Letter Abbreviations For Artwork', value: '' }],
      said: 'The abbreviation, MC, is alredy being used by Mercurion.' });
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'phone-upright-page1.png') });

    // The whole screen a tap away, and back.
    await page.locator('#zoom').tap();
    const whole = await page.locator('#pc').boundingBox();
    assert.ok(whole.x >= 0 && whole.x + whole.width <= viewport.width + 0.5, JSON.stringify(whole));
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'phone-upright-whole.png') });
    await page.locator('#zoom').tap();
    assert.equal((await page.locator('#pc').boundingBox()).width, 720);
    assert.ok((await cursorInView()).inView);
    await context.close();
  } finally {
    await gw.stop();
  }
});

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
    await page.click('#fresh');  // the page offers to continue; a new one is asked for
    await waitText(page, 'Site Application');
    await waitFor(() => filesUnder(gw.station).some((f) => f.endsWith('QS-RELOA-UNFINISHED.APP')),
      10000, 'the reloaded session kept no unfinished answers');
    await waitFor(() => gw.children().length === 1 && gw.children()[0] !== first[0], 8000,
      'the reloaded session did not end');
  } finally {
    await gw.stop();
  }
});

// Reloads `page` mid-session (accepting the question) and continues the session.
async function reloadAndContinue(page) {
  page.once('dialog', (d) => d.accept());
  await page.reload();
  await page.waitForSelector('#continue:not([hidden])');
  assert.match(await page.textContent('#note'), /keeps the answers typed so far/);
  await page.click('#resume');
}

test('a tab reloaded mid-form continues where it stopped, to the file an unbroken run writes', async () => {
  const gw = await startGateway();
  try {
    const { page } = await openPage(gw, { width: 390, height: 844 });  // a phone held upright
    await openSiteForm(page);
    await type(page, 8, 'Mr. X-1');
    await press(page, 'Tab');
    await type(page, 8, 'Jo');
    await reloadAndContinue(page);
    // The form again, not the menu: the answers, the notice row, the field it stopped in.
    await waitText(page, 'QS-MRX1', 1);
    await waitText(page, '[Jo', 8);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'continued-phone.png') });
    await page.keyboard.type('e');  // after "Jo": the cursor behind the text
    await waitText(page, '[Joe', 8);
    await press(page, 'PageDown');
    await waitText(page, '[Page 2/2]');
    await page.keyboard.type('Hi');
    await waitText(page, '[Hi', 13);
    await reloadAndContinue(page);  // again, on page 2
    await waitText(page, '[Page 2/2]');
    await waitText(page, '[Hi', 13);
    await page.keyboard.type('!');
    await press(page, 'Tab', 4);
    await waitText(page, 'has been received as QS-MRX1.APP');
    const fields = ['Mr. X-1', 'Joe', ...Array(20).fill(''), 'Hi!', '', '', ''];
    const files = filesUnder(gw.station).filter((f) => f.endsWith('.APP')).sort();
    assert.deepEqual(files.map((f) => path.basename(f)), ['QS-MRX1-UNFINISHED.APP', 'QS-MRX1.APP']);
    assert.equal(path.dirname(files[0]), path.dirname(files[1]), 'one session folder');
    assert.equal(fs.readFileSync(path.join(gw.station, files[1]), 'latin1'),
      fields.map((f) => f + SEP).join(''));
    const lines = jsonl(gw.station);
    assert.equal(lines.at(-1).continues, 'QS-MRX1-UNFINISHED.APP');
    assert.equal(lines.at(-1).via, 'web');
    // The browser keeps a credential of the gateway's, never the code the screens show.
    const kept = await page.evaluate(() => localStorage.getItem('qxapp-continue'));
    assert.ok(kept && kept.length >= 32, `kept: ${kept}`);
    assert.ok(!lines[0].session.toUpperCase().endsWith(kept.toUpperCase()));
    assert.ok(!kept.toLowerCase().includes(lines[0].session.slice(-8)));
    // Received: opened again, the page says when, and forgets the credential.
    await reloadAndContinue(page);
    await page.waitForFunction(() => !document.getElementById('ended').hidden);
    assert.match(await page.textContent('#ended'),
      /was received already, as QS-MRX1\.APP on \d{4}-\d\d-\d\d at \d\d:\d\d UTC/);
    assert.equal(await page.evaluate(() => localStorage.getItem('qxapp-continue')), null);
  } finally {
    await gw.stop();
  }
});

test('works sent before a reload are listed after it; a second tab cannot continue the same session', async () => {
  const gw = await startGateway();
  const context = await browser.newContext();  // its tabs share the page's storage
  try {
    const page = await context.newPage();
    await page.addInitScript(() => { window.qxappSoftwareGl = true; });
    await page.goto(gw.url);
    await applyAsArtist(page);
    await page.setInputFiles('#files', { name: 'one.ans', mimeType: 'text/plain', buffer: Buffer.from('one\n') });
    await waitText(page, '1 of 8 one.ans', 25);
    await press(page, 'Space');
    await waitText(page, 'Site Application');
    await press(page, 'ArrowDown', 2);
    await press(page, 'Enter');
    await waitText(page, 'Please Read Before You Apply');
    await press(page, 'Space');
    await page.keyboard.type('cd');
    await press(page, 'Tab');
    await waitText(page, 'QM-CD', 1);
    await reloadAndContinue(page);
    await waitText(page, 'QM-CD', 1);
    // A second tab of the same browser has the credential too: it is refused while this runs.
    const second = await context.newPage();
    await second.goto(gw.url);
    await second.waitForSelector('#continue:not([hidden])');
    await second.click('#resume');
    await second.waitForFunction(() => !document.getElementById('ended').hidden);
    assert.match(await second.textContent('#ended'), /is open now/);
    await second.close();
    // The first goes on, and its instructions list the work sent before.
    await press(page, 'PageDown');
    await waitText(page, 'Comments');
    await press(page, 'Tab', 4);
    await waitText(page, 'has been received as QM-CD.APP');
    await waitText(page, '1 of 8 one.ans', 25);
    // A credential the gateway never gave: nothing to continue, and it is forgotten.
    const third = await context.newPage();
    await third.addInitScript(() => localStorage.setItem('qxapp-continue', 'made-up'));
    await third.goto(gw.url);
    await third.click('#resume');
    await third.waitForFunction(() => !document.getElementById('ended').hidden);
    assert.match(await third.textContent('#ended'), /nothing to continue/);
    assert.equal(await third.evaluate(() => localStorage.getItem('qxapp-continue')), null);
    await third.close();
  } finally {
    await context.close();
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
    const handshake = (origin, host = `127.0.0.1:${gw.port}`) => new Promise((resolve, reject) => {
      const req = http.get(gw.url + 'session', {
        headers: {
          Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin, Host: host,
        },
      });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
      req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
    });
    assert.equal(await handshake('https://evil.example'), 403);
    assert.equal(await handshake(`http://127.0.0.1:${gw.port}.evil.example`), 403);
    // A name of another's that its DNS points here (DNS rebinding): the origin matches the Host,
    // but the gateway serves no such name, for the page either.
    assert.equal(await handshake('http://evil.example', 'evil.example'), 421);
    assert.equal(await handshake(`http://evil.example:${gw.port}`, `evil.example:${gw.port}`), 421);
    const pageFor = (host) => new Promise((resolve, reject) => {
      http.get(gw.url, { headers: { Host: host } }, (res) => { res.resume(); resolve(res.statusCode); })
        .on('error', reject);
    });
    assert.equal(await pageFor('evil.example'), 421);
    assert.equal(await pageFor(`localhost:${gw.port}`), 200);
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
      ws.binaryType = 'arraybuffer';
      ws.onopen = () => {
        if (how === 'large') {
          ws.send(new Uint8Array(5000).fill(0x41));
        } else if (how === 'flood') {
          for (let i = 0; i < 5000; i++) ws.send(new Uint8Array([0x10]));
        } else {
          // An empty message (an empty packet would read as the end), text, and a key: the
          // session goes on and answers the Ctrl-L with a whole frame.
          ws.send(new Uint8Array(0));
          ws.send('["stdin", "x"]');
          let bytes = 0;
          ws.onmessage = (e) => {
            bytes += e.data.byteLength;
            if (bytes > 8000) { ws.close(); resolve('answered'); }
          };
          setTimeout(() => ws.send(new Uint8Array([0x10, 12])), 500);
        }
      };
      ws.onclose = (e) => resolve(e.code);
    }), [gw.url.replace('http', 'ws') + 'session', how]);
    assert.equal(await closeCode('odd'), 'answered');
    // Too big: tornado says 1009 and drops the connection at once, so the browser sees 1006.
    assert.ok([1006, 1009].includes(await closeCode('large')));
    assert.equal(await closeCode('flood'), 1008);  // policy: too many messages
    await waitFor(() => gw.children().length === 0, 8000, 'a cut-off program is still running');
  } finally {
    await gw.stop();
  }
});

// A WebSocket client that does the handshake and then only sends: it never reads.
function deafClient(gw) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(gw.port, '127.0.0.1', () => {
      sock.write('GET /session HTTP/1.1\r\nHost: 127.0.0.1:' + gw.port + '\r\n' +
        'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1:' + gw.port +
        '\r\n\r\n');
      sock.once('data', (d) => {
        if (!/^HTTP\/1.1 101/.test(d.toString('latin1'))) reject(new Error(`${d}`));
        sock.pause();
        resolve(sock);
      });
    });
    sock.on('error', () => {});
  });
}

// One masked binary frame of `payload`, as a client sends it.
function clientFrame(payload) {
  const mask = [1, 2, 3, 4];
  return Buffer.from([0x82, 0x80 | payload.length, ...mask,
    ...payload.map((b, i) => b ^ mask[i % 4])]);
}

function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

test('a tab that takes nothing holds no more than a bound, and is hung up', async () => {
  const gw = await startGateway();
  try {
    const sock = await deafClient(gw);
    await waitFor(() => gw.children().length === 1, 8000, 'no session started');
    const before = rssKiB(gw.pid);
    // Ctrl-L 300 times a second, within the input bounds: each asks for a whole frame.
    const timer = setInterval(() => {
      for (let i = 0; i < 30; i++) sock.write(clientFrame([0x10, 12]));
    }, 100);
    try {
      await waitFor(() => /took nothing/.test(gw.log()), 90000, 'the deaf tab was not hung up');
    } finally {
      clearInterval(timer);
    }
    const grown = rssKiB(gw.pid) - before;
    assert.ok(grown < 16 * 1024, `the gateway grew by ${grown} KiB for a tab that reads nothing`);
    await waitFor(() => gw.children().length === 0, 8000, 'its program was not hung up');
    sock.destroy();
  } finally {
    await gw.stop();
  }
});

test('out of descriptors the gateway pauses and logs once, then serves again', async () => {
  const gw = await startGateway([], null, { wrap: ['prlimit', '--nofile=40'] });
  const idle = [];
  try {
    // Connections that never send a request, more than the descriptors allow.
    for (let i = 0; i < 60; i++) {
      idle.push(net.connect(gw.port, '127.0.0.1').on('error', () => {}));
    }
    await new Promise((r) => setTimeout(r, 3000));
    const lines = gw.log().split('\n').filter((l) => /cannot accept/.test(l));
    assert.equal(lines.length, 1, gw.log().slice(-2000));
    assert.match(lines[0], /Too many open files/);
    assert.doesNotMatch(gw.log(), /Traceback/);
    for (const s of idle) s.destroy();
    idle.length = 0;
    await waitFor(async () => (await httpStatus(gw.url)) === 200, 15000, 'no page after the flood');
  } finally {
    for (const s of idle) s.destroy();
    await gw.stop();
  }
});

function httpStatus(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => { res.resume(); resolve(res.statusCode); })
      .on('error', () => resolve(0)).setTimeout(2000, function () { this.destroy(); });
  });
}

test('a program that cannot start gives the applicant one line and the operator the reason', async () => {
  const gw = await startGateway();
  const moved = gw.station + '-moved';
  try {
    fs.renameSync(gw.station, moved);  // the station folder cannot be entered any more
    const { page } = await openPage(gw);
    await page.waitForFunction(() => !document.getElementById('ended').hidden);
    const shown = await page.textContent('#ended');
    assert.match(shown, /could not start a session just now/);
    assert.doesNotMatch(shown + (await rows(page)).join(''), /Traceback|Errno|\//);
    assert.match(gw.log(), new RegExp(`could not start the station program .*${gw.station}: No such file`));
    assert.doesNotMatch(gw.log(), /Traceback/);
  } finally {
    fs.renameSync(moved, gw.station);
    await gw.stop();
  }
});

// The gateway's log tells how a program ended the same way whether it caught the signal and
// exited with 128 plus its number or was ended by it.
test('the log says a hang-up the same way whether the program caught it or not', () => {
  const cases = [[0, 'exit status 0'], [1, 'exit status 1'], [128, 'exit status 128'],
    [255, 'exit status 255'], [129, 'hung up (SIGHUP)'], [-1, 'hung up (SIGHUP)'],
    [143, 'ended by SIGTERM'], [-15, 'ended by SIGTERM'], [-9, 'ended by SIGKILL']];
  const python = fs.readFileSync(GATEWAY, 'utf8').split('\n')[0].slice(2);  // its own #!
  const told = JSON.parse(execFileSync(python, ['-c', `
import importlib.machinery, importlib.util, json, sys
loader = importlib.machinery.SourceFileLoader("gateway", sys.argv[1])
gateway = importlib.util.module_from_spec(importlib.util.spec_from_loader("gateway", loader))
loader.exec_module(gateway)
print(json.dumps([gateway.how_ended(int(c)) for c in sys.argv[2:]]))`, GATEWAY,
  ...cases.map(([code]) => String(code))], { encoding: 'utf8' }));
  assert.deepEqual(told, cases.map(([, text]) => text));
});

test('the gateway refuses to start without the page\'s files, and says how to make them', () => {
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'qxweb-copy-'));
  try {
    fs.copyFileSync(path.join(WEB, 'qxapp-web'), path.join(copy, 'qxapp-web'));
    fs.mkdirSync(path.join(copy, 'static'));
    for (const f of fs.readdirSync(path.join(WEB, 'static')).filter((f) => f !== 'glyphs.png')) {
      fs.copyFileSync(path.join(WEB, 'static', f), path.join(copy, 'static', f));
    }
    const done = spawnSync(path.join(copy, 'qxapp-web'), ['--station', copy, '--listen',
      '127.0.0.1:0', '--qxapp', process.env.QXAPP], { encoding: 'utf8', timeout: 20000 });
    assert.equal(done.status, 1, done.stderr);
    const lines = done.stderr.trim().split('\n');
    assert.equal(lines.length, 1, done.stderr);
    assert.match(lines[0], /glyphs\.png is missing: install the whole of web\/ .*web\/make-glyphs/);
  } finally {
    fs.rmSync(copy, { recursive: true, force: true });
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
    // The hints follow the screen: the menu's keys at the menu, the form's in a form, none of
    // the form's after it.
    const hints = async () => [await page.textContent('#keys'), await page.textContent('#note')];
    const formHints = /Tab next field.*PgDn comments page/s;
    await page.waitForFunction(() => document.getElementById('keys').textContent.includes('move'));
    let [keys, note] = await hints();
    assert.match(keys, /move.*Enter.*choose.*Esc/s);
    assert.doesNotMatch(keys, formHints);
    assert.doesNotMatch(note, /unfinished|comment/);
    await applyAsArtist(page);
    await page.waitForTimeout(500);
    [keys, note] = await hints();
    assert.doesNotMatch(keys, formHints);
    assert.doesNotMatch(note, /unfinished|comment line/);
    assert.match(note, /application is kept/);
    await press(page, 'Space');
    await waitText(page, 'Site Application');
    await page.waitForTimeout(1500);
    await press(page, 'ArrowDown');
    await press(page, 'Enter');
    await waitText(page, 'Please Read Before You Apply');
    await page.waitForFunction(() => document.getElementById('keys').textContent.includes('Any key'));
    await press(page, 'Space');
    await waitText(page, '[Page 1/2]');
    await page.waitForFunction(() => document.getElementById('keys').textContent.includes('PgDn'));
    [keys, note] = await hints();
    for (const k of ['Tab', 'Shift', 'PgDn', 'PgUp', 'Enter']) assert.match(keys, new RegExp(k));
    assert.match(note, /keeps the answers typed so far/);
    for (const p of ['static/../qxapp-web', 'static/package.json', 'static/qxapp-web']) {
      const status = await new Promise((resolve) => http.get(gw.url + p, (res) => {
        res.resume(); resolve(res.statusCode);
      }));
      assert.equal(status, 404, p);
    }
    assert.equal(await httpStatus(gw.url + 'static/glyphs.png'), 200);
    // HEAD, as a monitor checks, answers as GET does, without the body.
    for (const p of ['', 'static/qxapp.js']) {
      const [get, head] = await Promise.all(['GET', 'HEAD'].map((method) => new Promise(
        (resolve, reject) => http.request(gw.url + p, { method }, (res) => {
          let bytes = 0;
          res.on('data', (d) => { bytes += d.length; });
          res.on('end', () => resolve({ status: res.statusCode, bytes, length: res.headers['content-length'] }));
        }).on('error', reject).end())));
      assert.deepEqual([head.status, head.bytes, head.length], [200, 0, get.length], p);
      assert.equal(get.bytes, Number(get.length), p);
    }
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
