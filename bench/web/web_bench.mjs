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
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tsdeck = path.resolve(process.argv[2] || "build/default/bin/tsdeck");
const CLICKS = Number(process.argv[3] || 200);
const SECONDS = Number(process.argv[4] || 5);
const { chromium } = createRequire(path.join(here, "../../tests/web_e2e/package.json"))("playwright-core");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tsdeck-web-bench-"));
const machineFile = path.join(work, "machine.toml");
fs.writeFileSync(machineFile, 'pace = true\n[[card]]\nasi_in = "generator:38"\nasi_out = "null"\n');

const child = spawn(tsdeck, ["--web", "127.0.0.1:0", "--web-token-file", path.join(work, "token")], {
  cwd: work, env: { ...process.env, TSDECK_MACHINE: machineFile }, stdio: ["ignore", "pipe", "inherit"],
});
const url = await new Promise((resolve, reject) => {
  let out = "";
  child.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/(http:\/\/\S+)/);
    if (m) resolve(m[1]);
  });
  child.on("exit", (code) => reject(new Error("tsdeck ended with " + code)));
});

const TICK = 100;  // clock ticks per second of /proc
function cpuTicks(statPath) {
  const fields = fs.readFileSync(statPath, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}
async function cpu(seconds) {
  const proc = `/proc/${child.pid}/stat`, ui = `/proc/${child.pid}/task/${child.pid}/stat`;
  const p0 = cpuTicks(proc), u0 = cpuTicks(ui), t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const wall = (Date.now() - t0) / 1000;
  return { process: (cpuTicks(proc) - p0) / TICK / wall * 100, ui: (cpuTicks(ui) - u0) / TICK / wall * 100 };
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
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

const page = await openPage();
await page.getByRole("radio", { name: "Record" }).click();
await page.getByRole("button", { name: "OK" }).click();
await page.getByRole("button", { name: "Stop" }).waitFor();

// ---- Latency: click Record Size, wait until Record Times changes its enabled state.
const latencies = await page.evaluate(async (n) => {
  const check = [...document.querySelectorAll("label.choice")].find((l) => l.textContent === "Record Size").querySelector("input");
  const radio = [...document.querySelectorAll("label.choice")].find((l) => l.textContent === "Record Times").querySelector("input");
  const out = [];
  for (let i = 0; i < n; ++i) {
    const was = radio.disabled;
    const t0 = performance.now();
    await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (radio.disabled !== was) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(radio, { attributes: true });
      check.click();
    });
    out.push(performance.now() - t0);
  }
  return out;
}, CLICKS);
latencies.sort((a, b) => a - b);
const pct = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(`click -> changed control: median ${pct(0.5).toFixed(2)} ms, p95 ${pct(0.95).toFixed(2)} ms (${CLICKS} clicks)`);
// Leave Record Size as the dialog started (checked).
if (!(await page.getByRole("checkbox", { name: "Record Size" }).isChecked()))
  await page.getByRole("checkbox", { name: "Record Size" }).click();

const idle = await cpu(SECONDS);
console.log(`idle, 1 page: tsdeck ${fmt(idle.process)} % CPU, UI thread ${fmt(idle.ui)} %`);

// ---- Recording: 1 page, then 10.
await page.getByRole("textbox", { name: "File:" }).fill(path.join(work, "rec.ts"));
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
fs.rmSync(work, { recursive: true, force: true });
