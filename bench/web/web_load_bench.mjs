// tsdeck --web under attack, from the operator's side: the click-to-change
// latency of the operator's page (median and p95), quiet and while
//   (b) 1,000 connections that never show the token are held open
//       (attackers.mjs hold), and
//   (c) one page holding the token floods messages without reading
//       (attackers.mjs flood),
// with tsdeck's resident memory and CPU before, during and 10 s after each.
// The quiet phase is the yardstick, measured in the same run on the same
// page; the machine's load average is printed at start and end, and the
// descriptor limit tsdeck runs with (what (b) would use up without the caps).
//
//   node bench/web/web_load_bench.mjs build/default/bin/tsdeck [clicks] [attack-seconds]
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as lib from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const tsdeck = path.resolve(process.argv[2] || "build/default/bin/tsdeck");
const CLICKS = Number(process.argv[3] || 200);
const ATTACK_S = Number(process.argv[4] || 15);
const WARMUP_MS = 2000;  // the attack runs this long before the clicks start
const AFTER_S = 10;

const where = lib.scratch("tsdeck-web-load", 38);
const loadAtStart = lib.loadAverage();
const deck = await lib.startTsdeck(tsdeck, where);
const pid = deck.child.pid;
const port = new URL(deck.url).port;
const token = fs.readFileSync(where.token, "utf8").trim();
const browser = await lib.launchChromium();
const context = await browser.newContext({ bypassCSP: true });
const page = await lib.openRecorder(context, deck.url);
await lib.clickLatencies(page, 20);  // warm-up, not counted

function cpu() {
  return { process: lib.cpuSeconds(`/proc/${pid}/stat`), ui: lib.cpuSeconds(`/proc/${pid}/task/${pid}/stat`), at: Date.now() };
}
function cpuSince(c0) {
  const c1 = cpu();
  const wall = (c1.at - c0.at) / 1000;
  return { process: (c1.process - c0.process) / wall * 100, ui: (c1.ui - c0.ui) / wall * 100 };
}

function startAttacker(args) {
  const child = spawn(process.execPath, [path.join(here, "attackers.mjs"), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const state = { child, last: {}, started: Date.now() };
  let out = "";
  child.stdout.on("data", (d) => {
    out += d;
    const lines = out.split("\n");
    out = lines.pop();
    for (const line of lines) if (line) state.last = JSON.parse(line);
  });
  return state;
}
function stopAttacker(state) {
  return new Promise((resolve) => {
    // Its own CPU, which it takes from the same cores.
    const cpu = lib.cpuSeconds(`/proc/${state.child.pid}/stat`) / ((Date.now() - state.started) / 1000) * 100;
    state.child.on("exit", () => resolve({ ...state.last, cpu }));
    state.child.kill("SIGTERM");
  });
}

async function phase(name, attackerArgs) {
  const memBefore = lib.rssMB(pid);
  const t0 = Date.now();
  const attacker = attackerArgs ? startAttacker(attackerArgs) : null;
  const peak = { rss: memBefore, fds: lib.openDescriptors(pid) };
  const sampler = setInterval(() => {
    peak.rss = Math.max(peak.rss, lib.rssMB(pid));
    peak.fds = Math.max(peak.fds, lib.openDescriptors(pid));
  }, 250);
  await lib.delay(WARMUP_MS);
  const c0 = cpu();
  const lat = await lib.clickLatencies(page, CLICKS);
  await lib.delay(Math.max(0, t0 + ATTACK_S * 1000 - Date.now()));
  const cpuDuring = cpuSince(c0);
  const memDuring = lib.rssMB(pid);
  const counts = attacker ? await stopAttacker(attacker) : {};
  clearInterval(sampler);
  const c1 = cpu();
  await lib.delay(AFTER_S * 1000);
  const cpuAfter = cpuSince(c1);
  return { name, median: lib.quantile(lat, 0.5), p95: lib.quantile(lat, 0.95), memBefore, memDuring, peak,
    memAfter: lib.rssMB(pid), cpuDuring, cpuAfter, counts };
}

const quiet = await phase("(a) quiet");
const held = await phase("(b) 1,000 connections without the token", ["hold", port, "1000"]);
const flood = await phase("(c) one page with the token flooding", ["flood", port, token]);
const floodCloses = (deck.said().match(/faster than an operator/g) || []).length;

const f = (x, d = 2) => x.toFixed(d);
console.log(`tsdeck --web, ${CLICKS} clicks per phase, attacks ${ATTACK_S} s (clicks from ${WARMUP_MS / 1000} s in), ` +
  `memory again ${AFTER_S} s after; tsdeck's descriptor limit (soft/hard) ${lib.descriptorLimit(pid)}`);
console.log(`load average at start ${loadAtStart}, at end ${lib.loadAverage()}`);
console.log("| phase | click → change median | p95 | × quiet (median/p95) | RSS before / during (peak) / 10 s after | descriptors peak | CPU during (UI thread) | CPU 10 s after |");
console.log("|---|---|---|---|---|---|---|---|");
for (const r of [quiet, held, flood]) {
  console.log(`| ${r.name} | ${f(r.median)} ms | ${f(r.p95)} ms | ${f(r.median / quiet.median, 1)} / ${f(r.p95 / quiet.p95, 1)} | ` +
    `${f(r.memBefore, 1)} / ${f(r.memDuring, 1)} (${f(r.peak.rss, 1)}) / ${f(r.memAfter, 1)} MB | ${r.peak.fds} | ` +
    `${f(r.cpuDuring.process, 1)} % (${f(r.cpuDuring.ui, 1)} %) | ${f(r.cpuAfter.process, 1)} % |`);
}
console.log(`(b) the attacker: ${held.counts.connections} connections made, ${held.counts.open} open at its end, ` +
  `${held.counts.closed} closed by tsdeck; its CPU ${f(held.counts.cpu, 1)} %`);
console.log(`(c) the flooder: ${flood.counts.messages} messages (${f(flood.counts.bytes / 1e6, 1)} MB) written over ` +
  `${flood.counts.connections} connections, its CPU ${f(flood.counts.cpu, 1)} %; tsdeck closed a page for flooding ${floodCloses} times`);

await page.getByRole("button", { name: "Exit" }).click();
await new Promise((resolve) => (deck.child.exitCode !== null ? resolve() : deck.child.on("exit", resolve)));
await browser.close();
fs.rmSync(where.work, { recursive: true, force: true });
