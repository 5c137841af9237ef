// What the web benchmarks share: tsdeck started on the web host with a
// machine of its own, Debian's Chromium through Playwright (installed by
// tests/web_e2e), the operator's click-to-change latency and the figures
// read from /proc.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const { chromium } = createRequire(path.join(here, "../../tests/web_e2e/package.json"))("playwright-core");

// A scratch directory with a machine file: one card, its input a paced
// generator at the given Mbit/s.
export function scratch(name, mbits) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), name + "-"));
  const machine = path.join(work, "machine.toml");
  fs.writeFileSync(machine, `pace = true\n[[card]]\nasi_in = "generator:${mbits}"\nasi_out = "null"\n`);
  return { work, machine, token: path.join(work, "token") };
}

// Starts tsdeck --web on a free loopback port; resolves with the child and
// the URL it printed once it has printed one. NOFILE=N in the environment:
// tsdeck gets N as its soft and hard limit of descriptors (prlimit execs it,
// so the child's pid is tsdeck's).
export function startTsdeck(tsdeck, where) {
  const args = ["--web", "127.0.0.1:0", "--web-token-file", where.token];
  const nofile = process.env.NOFILE;
  const child = spawn(nofile ? "prlimit" : tsdeck, nofile ? [`--nofile=${nofile}:${nofile}`, tsdeck, ...args] : args, {
    cwd: where.work, env: { ...process.env, TSDECK_MACHINE: where.machine }, stdio: ["ignore", "pipe", "pipe"],
  });
  let said = "";
  child.stderr.on("data", (d) => (said += d));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/(http:\/\/\S+)/);
      if (m) resolve({ child, url: m[1], said: () => said });
    });
    child.on("exit", (code) => reject(new Error("tsdeck ended with " + code + ": " + said)));
  });
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// Opens the page and the recorder's dialog through the mode dialog.
export async function openRecorder(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.getByRole("radio", { name: "Record" }).click();
  await page.getByRole("button", { name: "OK" }).click();
  await page.getByRole("button", { name: "Stop" }).waitFor();
  return page;
}

// n clicks on Record Size, each timed in the page until Record Times has
// changed its enabled state (the click's message went to tsdeck, the dialog
// changed, the update came back and was drawn); sorted, in ms. Leaves
// Record Size as it found it when n is even.
export function clickLatencies(page, n) {
  return page.evaluate(async (n) => {
    const choice = (text) => [...document.querySelectorAll("label.choice")].find((l) => l.textContent === text).querySelector("input");
    const check = choice("Record Size");
    const radio = choice("Record Times");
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
    return out.sort((a, b) => a - b);
  }, n);
}

// The q-quantile of sorted figures.
export function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// Resident memory of a process, MB.
export function rssMB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : NaN;
}

// The process's limit of open descriptors (soft/hard), as /proc says.
export function descriptorLimit(pid) {
  const m = fs.readFileSync(`/proc/${pid}/limits`, "utf8").match(/Max open files\s+(\S+)\s+(\S+)/);
  return m ? m[1] + "/" + m[2] : "?";
}

export function openDescriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

export function loadAverage() {
  return fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
}

// CPU seconds (user + system) of a process, or of one of its threads.
const TICK = 100;  // clock ticks per second of /proc
export function cpuSeconds(statPath) {
  const fields = fs.readFileSync(statPath, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}

export const delay = (ms) => new Promise((r) => setTimeout(r, ms));
