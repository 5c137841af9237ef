// Benchmark of tsdeck --web on loopback, in Debian's Chromium through
// Playwright (installed by tests/web_e2e):
//   - latency from a click in the page to the changed control in the page
//     (Record Size toggles whether Record Times is enabled): median and p95;
//   - bytes per second of status traffic while recording, with 1 page and
//     with 10 pages (each page counts what its socket receives);
//   - CPU of tsdeck (whole process and its UI thread, which runs the web
//     host) at idle with one page, and recording with 1 and with 10 pages.
//
//   node bench/web/web_bench.mjs build/default/bin/tsdeck [clicks] [seconds]
import path from "node:path";
import fs from "node:fs";
import * as lib from "./lib.mjs";

const tsdeck = path.resolve(process.argv[2] || "build/default/bin/tsdeck");
const CLICKS = Number(process.argv[3] || 200);
const SECONDS = Number(process.argv[4] || 5);

const where = lib.scratch("tsdeck-web-bench", 38);
const deck = await lib.startTsdeck(tsdeck, where);
const child = deck.child;
const url = deck.url;

async function cpu(seconds) {
  const proc = `/proc/${child.pid}/stat`, ui = `/proc/${child.pid}/task/${child.pid}/stat`;
  const p0 = lib.cpuSeconds(proc), u0 = lib.cpuSeconds(ui), t0 = Date.now();
  await lib.delay(seconds * 1000);
  const wall = (Date.now() - t0) / 1000;
  return { process: (lib.cpuSeconds(proc) - p0) / wall * 100, ui: (lib.cpuSeconds(ui) - u0) / wall * 100 };
}

const browser = await lib.launchChromium();
const context = await browser.newContext({ bypassCSP: true });
// Each page counts the bytes its WebSocket receives.
await context.addInitScript(() => {
  window.__bytes = 0;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => (window.__bytes += e.data.length));
    }
  };
});
async function openPage() {
  const page = await context.newPage();
  await page.goto(url);
  await page.locator("section.dialog").first().waitFor();
  return page;
}
async function bytesPerSecond(pages, seconds) {
  const before = await Promise.all(pages.map((p) => p.evaluate(() => window.__bytes)));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = await Promise.all(pages.map((p) => p.evaluate(() => window.__bytes)));
  return after.map((a, i) => (a - before[i]) / seconds);
}
const fmt = (x) => x.toFixed(1);

const page = await lib.openRecorder(context, url);

// ---- Latency: click Record Size, wait until Record Times changes its enabled state.
const latencies = await lib.clickLatencies(page, CLICKS);
const pct = (q) => lib.quantile(latencies, q);
console.log(`click -> changed control: median ${pct(0.5).toFixed(2)} ms, p95 ${pct(0.95).toFixed(2)} ms (${CLICKS} clicks)`);
// Leave Record Size as the dialog started (checked).
if (!(await page.getByRole("checkbox", { name: "Record Size" }).isChecked()))
  await page.getByRole("checkbox", { name: "Record Size" }).click();

const idle = await cpu(SECONDS);
console.log(`idle, 1 page: tsdeck ${fmt(idle.process)} % CPU, UI thread ${fmt(idle.ui)} %`);

// ---- Recording: 1 page, then 10.
await page.getByRole("textbox", { name: "File:" }).fill(path.join(where.work, "rec.ts"));
await page.getByRole("button", { name: "Record", exact: true }).click();
await new Promise((r) => setTimeout(r, 1500));
const [one, oneCpu] = await Promise.all([bytesPerSecond([page], SECONDS), cpu(SECONDS)]);
console.log(`recording, 1 page: ${fmt(one[0])} B/s to the page; tsdeck ${fmt(oneCpu.process)} % CPU, UI thread ${fmt(oneCpu.ui)} %`);
const pages = [page];
for (let i = 1; i < 10; ++i) pages.push(await openPage());
const [ten, tenCpu] = await Promise.all([bytesPerSecond(pages, SECONDS), cpu(SECONDS)]);
const total = ten.reduce((a, b) => a + b, 0);
console.log(`recording, 10 pages: ${fmt(total)} B/s in all (${fmt(total / 10)} per page); tsdeck ${fmt(tenCpu.process)} % CPU, UI thread ${fmt(tenCpu.ui)} %`);
for (const p of pages.slice(1)) await p.close();
await page.getByRole("button", { name: "Stop" }).click();
const idleTen = await (async () => {
  for (let i = 1; i < 10; ++i) pages[i] = await openPage();
  await new Promise((r) => setTimeout(r, 1000));
  return cpu(SECONDS);
})();
console.log(`idle, 10 pages: tsdeck ${fmt(idleTen.process)} % CPU, UI thread ${fmt(idleTen.ui)} %`);

await page.getByRole("button", { name: "Exit" }).click();
await new Promise((resolve) => child.on("exit", resolve));
await browser.close();
fs.rmSync(where.work, { recursive: true, force: true });
