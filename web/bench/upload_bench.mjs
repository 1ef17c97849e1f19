// Works from the page: a 16 MiB work dropped on the page in Debian's chromium, sent over
// loopback to qxapp-web and into the station's works (best of 3, from the drop to the answer),
// beside the same size sent the SSH way by build-bench/works_bench in the same run; then the
// gateway's memory while 10 tabs each send a 16 MiB work at once.
//   QXAPP=build-bench/qxapp node web/bench/upload_bench.mjs [WORKS_BENCH]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { applyAsArtist, launchBrowser, startGateway } from '../tests/gateway.mjs';

const MIB = 1 << 20;
const SIZE = 16 * MIB;

// Drops a work of `size` bytes made in the page; resolves to its seconds from the drop to the
// answer, and the answer.
function dropWork(page, name, size) {
  return page.evaluate(async ([n, s]) => {
    const data = new DataTransfer();
    const bytes = new Uint8Array(s);
    for (let i = 0; i < s; i += 4096) bytes[i] = (i >> 12) & 255;
    data.items.add(new File([bytes], n));
    const before = document.querySelectorAll('#sent .result').length;
    const start = performance.now();
    document.getElementById('works').dispatchEvent(
      new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    await new Promise((resolve) => {
      const check = () => {
        const all = document.querySelectorAll('#sent .result');
        if (all.length > before && /kept|refused/.test(all[before].className)) resolve();
        else setTimeout(check, 2);
      };
      check();
    });
    return { s: (performance.now() - start) / 1000,
      answer: document.querySelectorAll('#sent .result')[before].textContent };
  }, [name, size]);
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const browser = await launchBrowser();
const gw = await startGateway(['--max-per-address', '20', '--max-sessions', '20']);
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(gw.url);
  await applyAsArtist(page);
  let best = Infinity;
  for (let i = 0; i < 3; i++) {
    const { s, answer } = await dropWork(page, `w${i}.bin`, SIZE);
    if (!answer.startsWith('Kept')) throw new Error(answer);
    best = Math.min(best, s);
  }
  console.log(`page, 16 MiB work over loopback: ${best.toFixed(3)} s, ${(16 / best).toFixed(1)} MiB/s (best of 3)`);
  await page.close();

  // Ten tabs at the instructions, then a 16 MiB work from each at once.
  const tabs = [];
  for (let i = 0; i < 10; i++) {
    const tab = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await tab.goto(gw.url);
    await applyAsArtist(tab);
    tabs.push(tab);
  }
  const idle = rssKiB(gw.pid);
  let peak = idle;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(gw.pid)); }, 20);
  const start = Date.now();
  const results = await Promise.all(tabs.map((tab, i) => dropWork(tab, `c${i}.bin`, SIZE)));
  clearInterval(sampler);
  const kept = results.filter((r) => r.answer.startsWith('Kept')).length;
  console.log(`10 tabs, a 16 MiB work each at once: ${kept} kept in ${((Date.now() - start) / 1000).toFixed(2)} s; ` +
    `gateway RSS ${(idle / 1024).toFixed(1)} MiB before, ${(peak / 1024).toFixed(1)} MiB at most`);
} finally {
  await browser.close();
  await gw.stop();
}

// The SSH way, in the same run.
const worksBench = process.argv[2] ?? new URL('../../build-bench/works_bench', import.meta.url).pathname;
if (fs.existsSync(worksBench)) {
  const r = spawnSync(worksBench, { encoding: 'utf8' });
  process.stdout.write(`${worksBench}:\n${r.stdout}${r.stderr}`);
} else {
  console.log(`(no ${worksBench}: build the bench preset for the SSH way's figures)`);
}
