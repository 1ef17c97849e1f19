// An applicant in Debian's chromium: opens the page at URL and sends a site application with the
// handle HANDLE and nothing else, by the keys alone (the test reads the application back from the
// station folder, whatever the page draws it with).
//   node tests/package/web_apply.mjs URL HANDLE
import { launchBrowser } from '../../web/tests/gateway.mjs';

const [url, handle] = process.argv.slice(2);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
  // Keys count from the session's first output on: until then they have nowhere to go.
  const output = new Promise((resolve) => page.on('websocket', (ws) => ws.once('framereceived', resolve)));
  await page.goto(url);
  await Promise.race([output, pause(30000).then(() => { throw new Error('no session output'); })]);
  await pause(1000);
  const press = async (key, times = 1) => {
    for (let i = 0; i < times; i++) await page.keyboard.press(key);
  };
  await press('ArrowDown', 4);  // the site application, last on the menu
  await press('Enter');
  await press('Space');          // past the notice
  await pause(1500);
  await page.keyboard.type(handle);
  await press('PageDown');
  await press('Tab', 4);         // the last comment line's Tab sends the application
  await pause(1500);
} finally {
  await browser.close();
}
