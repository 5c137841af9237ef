// tsdeck --web in a real browser: Debian's Chromium, headless, driven by
// Playwright. Records the generator through the recorder's page and checks
// the file, then plays it through the player's page (playlist filled through
// the server-side file dialog) to the card's file: output and compares.
// A wrong token and a wrong Origin are refused. A status line above the
// dialog and the tab's title say what is recorded or played, live; a second
// page hears that it is not alone, and Exit asks first while a recording or
// a play runs. At a phone's 400 px the dialogs flow at full text size with
// controls large enough to touch; at 1,600 px they are centred. A page
// refused at the page limit, or after a restart with a new token, says why
// in plain words.
//
//   node e2e.mjs /path/to/tsdeck [screenshot-dir]
// Exit 77 (skipped) when Chromium or the installed Playwright is missing.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tsdeck = process.argv[2] && path.resolve(process.argv[2]);
const shots = process.argv[3];
const CHROMIUM = "/usr/bin/chromium";

function skip(why) {
  console.log("SKIPPED: " + why);
  process.exit(77);
}
if (!tsdeck || !fs.existsSync(tsdeck)) skip("no tsdeck binary given");
if (!fs.existsSync(CHROMIUM)) skip("Chromium is not installed (apt package chromium; scripts/setup.sh)");
// Playwright comes from the npm registry, pinned by package-lock.json; it is
// installed here on first use.
if (!fs.existsSync(path.join(here, "node_modules", "playwright-core"))) {
  try {
    execFileSync("npm", ["ci", "--no-audit", "--no-fund", "--ignore-scripts"], { cwd: here, stdio: "inherit", timeout: 180000 });
  } catch (e) {
    skip("cannot install playwright-core with npm ci in tests/web_e2e: " + e.message);
  }
}
let chromium;
try {
  chromium = createRequire(path.join(here, "package.json"))("playwright-core").chromium;
} catch {
  skip("playwright-core is not installed (npm ci in tests/web_e2e; scripts/setup.sh)");
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tsdeck-web-e2e-"));
let failures = 0;
let passes = 0;
function check(ok, what) {
  if (ok) ++passes;
  else ++failures;
  console.log((ok ? "ok   " : "FAIL ") + what);
}

function machine(name, pace, cardOut) {
  const file = path.join(work, name);
  fs.writeFileSync(file, `pace = ${pace}\n[[card]]\nasi_in = "generator:8"\nasi_out = "file:${cardOut}"\n[usb]\npresent = true\nout = "null"\n`);
  return file;
}

// Starts tsdeck on the web host and waits for the line with its URL.
function start(machineFile, tokenFile, address = "127.0.0.1:0", extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(tsdeck, ["--web", address, "--web-token-file", tokenFile, ...extra], {
      cwd: work,
      env: { ...process.env, TSDECK_MACHINE: machineFile, QT_QPA_PLATFORM: "offscreen" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error("tsdeck printed no URL: " + err)), 30000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/(https?:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], stderr: () => err });
      }
    });
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => reject(new Error("tsdeck ended early with " + code + ": " + err)));
  });
}

function ended(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      resolve("killed");
    }, ms);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

function request(url, headers = {}) {
  return new Promise((resolve) => {
    const get = url.startsWith("https:") ? https.get : http.get;
    const req = get(url, { headers, agent: false, rejectUnauthorized: false }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body, location: res.headers.location,
        headers: (res.headers["set-cookie"] || []).join("\n") }));
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: "" });
    });
    req.on("error", (e) => resolve({ status: 0, body: String(e) }));
  });
}

const wsHeaders = (origin) => ({
  Connection: "Upgrade",
  Upgrade: "websocket",
  "Sec-WebSocket-Version": "13",
  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
  Origin: origin,
});

// The dialogs as drawn at a viewport's size: the smallest text in them (a
// scaled dialog's computed size times its scale), the lowest of their
// controls, how far the main dialog's centre is from the viewport's, and
// whether the page scrolls sideways. A screenshot goes with it.
async function layoutAt(page, width, height, shot) {
  await page.setViewportSize({ width, height });
  await page.waitForFunction((w) => document.documentElement.clientWidth === w &&
    document.documentElement.scrollWidth <= innerWidth, width, { timeout: 5000 }).catch(() => {});
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  if (shots) await page.screenshot({ path: path.join(shots, shot), fullPage: true });
  return page.evaluate(() => {
    const shown = (e) => e.getClientRects().length > 0 && !e.closest("[hidden]");
    const dialogs = [...document.querySelectorAll("section.window.dialog")].filter(shown);
    let text = Infinity;
    let control = Infinity;
    for (const d of dialogs) {
      const scale = d.getBoundingClientRect().width / d.offsetWidth;
      for (const e of d.querySelectorAll(".caption h2, .static, button, label, input.edit, input.time, input.ip, select, th, td, legend"))
        if (shown(e) && e.textContent + (e.value || "") !== "") text = Math.min(text, parseFloat(getComputedStyle(e).fontSize) * scale);
      for (const e of d.querySelectorAll(".body button, .body input.edit, .body input.time, .body input.ip, .body select, .body label.choice"))
        if (shown(e)) control = Math.min(control, e.getBoundingClientRect().height);
    }
    const state = document.getElementById("state");
    if (shown(state)) text = Math.min(text, parseFloat(getComputedStyle(state).fontSize));
    const main = dialogs[0].getBoundingClientRect();
    return { text, control, offCentre: Math.abs(main.left + main.width / 2 - innerWidth / 2),
      sideways: document.documentElement.scrollWidth > innerWidth };
  });
}

// What the status line above the dialogs says, the tab's title, and what it says of other pages.
const stateOf = (page) => page.evaluate(() => ({ text: document.getElementById("state-text").textContent,
  title: document.title, pages: document.getElementById("state-pages").textContent }));
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// Decimal megabytes to two places, as the status line writes them.
const megabytes = (bytes) => Math.floor((bytes + 5000) / 10000) / 100;

// Whether the element's whole box is inside the page's viewport.
async function inViewport(page, locator) {
  const box = await locator.boundingBox();
  const view = page.viewportSize();
  return !!box && box.x >= 0 && box.y >= 0 && box.x + box.width <= view.width && box.y + box.height <= view.height;
}

// The recorder writes the card's blocks from the first whole packet to the
// last; the generator's payload packets carry a running sequence number,
// which must never skip.
function checkRecording(buf) {
  if (buf.length === 0 || buf.length % 188 !== 0) return "size " + buf.length + " is not whole packets";
  const first = 0;
  let last = null;
  for (let at = first; at + 188 <= buf.length; at += 188) {
    if (buf[at] !== 0x47) return "no sync byte at " + at;
    const pid = ((buf[at + 1] & 0x1f) << 8) | buf[at + 2];
    const afc = (buf[at + 3] >> 4) & 3;
    if (pid !== 0x101 || !(afc & 1)) continue;
    const payload = at + 4 + (afc & 2 ? 1 + buf[at + 4] : 0);
    const seq = buf.readBigUInt64BE(payload);
    if (last !== null && seq !== last + 1n) return "sequence jumps from " + last + " to " + seq + " at " + at;
    last = seq;
  }
  return last === null ? "no payload packets" : "";
}

// The card's own stuffing: a null packet of 0xFF bytes, where the
// generator's null packets in the file are not.
const STUFFING = Buffer.concat([Buffer.from([0x47, 0x5f, 0xff, 0x10]), Buffer.alloc(184, 0xff)]);
function withoutStuffing(buf) {
  const parts = [];
  for (let at = 0; at + 188 <= buf.length; at += 188) {
    const packet = buf.subarray(at, at + 188);
    if (!packet.equals(STUFFING)) parts.push(packet);
  }
  return Buffer.concat(parts);
}

const browser = await chromium.launchPersistentContext(path.join(work, "profile"), {
  executablePath: CHROMIUM,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  viewport: { width: 760, height: 560 },
  // The TLS run's certificate is the tests' own.
  ignoreHTTPSErrors: true,
  // The page forbids eval; the test's own waits need it.
  bypassCSP: true,
});

// The player keeps its playlist in the store next to the program: the test
// starts from none and puts back what was there.
const store = path.join(path.dirname(tsdeck), "pciconfig.db");
const storeBefore = fs.existsSync(store) ? fs.readFileSync(store) : null;
fs.rmSync(store, { force: true });

let current = null;
try {
  const recorded = path.join(work, "rec.ts");
  const played = path.join(work, "played.ts");
  const tokenFile = path.join(work, "token");

  // ---- The recorder.
  current = await start(machine("rec.toml", "true", path.join(work, "unused.ts")), tokenFile);
  const url = current.url;
  const origin = new URL(url).origin;
  const base = origin + new URL(url).pathname;
  const token = fs.readFileSync(tokenFile, "utf8").trim();
  check(/\/tsdeck-\d+\/\?code=[0-9a-f]{32}$/.test(url) && !url.includes(token),
    "the URL carries a one-time code under the instance's own path, not the token");

  const noToken = await request(base);
  check(noToken.status === 401 && noToken.body.trim().split("\n").length === 1, "no token: 401 and one line");
  const wrongToken = await request(base + "?token=" + "0".repeat(32));
  check(wrongToken.status === 401, "a wrong token: 401");
  const withToken = await request(origin + "/?token=" + token);
  check(withToken.status === 303 && withToken.location === new URL(url).pathname + "?token=" + token,
    "the token still opens the page, moved to the instance's path");
  const wsNoToken = await request(base + "ws", wsHeaders(origin));
  check(wsNoToken.status === 401, "a WebSocket without the token is refused");
  const wsWrongOrigin = await request(base + "ws?token=" + token, wsHeaders("http://evil.example"));
  check(wsWrongOrigin.status === 403, "a WebSocket from another origin is refused");

  const page = await browser.newPage();
  // What the pages' console says in error (a script refused by the page's
  // Content-Security-Policy, the chart library's included).
  const consoleErrors = [];
  // (The browser's own ask for /favicon.ico, which tsdeck has none of, aside.)
  const listen = (p) => p.on("console", (m) => { if (m.type() === "error" && !/\/favicon\.ico$/.test(m.location().url || "")) consoleErrors.push(m.text() + " " + (m.location().url || "")); });
  listen(page);
  await page.goto(url);
  await page.getByRole("radio", { name: "Record" }).click();
  await page.getByRole("button", { name: "OK" }).click();
  const recorder = page.getByRole("dialog", { name: /ZE Direvazo/ });
  await recorder.waitFor();
  check(!page.url().includes("token=") && !page.url().includes("code="), "the page drops the code from its address");
  // The link in the browser's history is used up; the session cookie is
  // this instance's own, by name and path.
  const reused = await request(url);
  check(reused.status === 401 && /used already/.test(reused.body), "the printed link lets no second browser in");
  const port = new URL(url).port;
  const cookies = await browser.cookies();
  check(cookies.length === 1 && cookies[0].name === "tsdeck-" + port && cookies[0].path === "/tsdeck-" + port + "/" &&
    cookies[0].httpOnly && !cookies[0].value.includes(token),
    "the session cookie is named and scoped for this instance (" + cookies.map((c) => c.name + " " + c.path).join(", ") + ")");
  // SIGUSR1: a fresh link for another browser.
  const fresh = new Promise((resolve) => current.child.stdout.on("data", (d) => {
    const m = String(d).match(/(http:\/\/\S+code=\S+)/);
    if (m) resolve(m[1]);
  }));
  current.child.kill("SIGUSR1");
  const freshUrl = await fresh;
  const freshPage = await request(freshUrl);
  check(freshUrl !== url && freshPage.status === 303 && /tsdeck-\d+=/.test(freshPage.headers || ""),
    "SIGUSR1 prints a fresh link that lets one browser in");

  // A malformed message (Exit's click with a field too many) and an
  // oversized one each close their own connection and change nothing.
  const closes = await page.evaluate(async () => {
    const w = Number(document.querySelector("section.dialog").dataset.window);
    const attempt = (text) => new Promise((resolve) => {
      const ws = new WebSocket("ws://" + location.host + location.pathname + "ws");
      ws.onmessage = (e) => {
        if (JSON.parse(e.data).t === "hello") ws.send(text);
      };
      ws.onclose = (e) => resolve(e.code);
    });
    return [await attempt(JSON.stringify({ t: "click", w, id: 2, extra: 1 })),
      await attempt(JSON.stringify({ t: "type", w, id: 1007, text: "x".repeat(20000) })),
      await attempt("not json")];
  });
  check(closes[0] === 1008 && closes[2] === 1008 && (closes[1] === 1009 || closes[1] === 1008),
    "malformed and oversized messages close their connection (" + closes.join(", ") + ")");
  check(await recorder.getByRole("button", { name: "Exit" }).isVisible(), "and the dialog is still open");
  // Browse: the server's directories in a save dialog, the default extension added.
  await recorder.getByRole("button", { name: "Browse" }).click();
  const save = page.getByRole("dialog", { name: "Save As" });
  await save.getByRole("textbox", { name: "File name:" }).fill("browsed");
  await save.getByRole("button", { name: "Save" }).click();
  await save.waitFor({ state: "detached" });
  check(await recorder.getByRole("textbox", { name: "File:" }).inputValue() === path.join(work, "browsed.ts"),
    "Browse names a file in tsdeck's directory, with the default extension");
  await recorder.getByRole("textbox", { name: "File:" }).fill(recorded);
  await recorder.getByRole("button", { name: "Record", exact: true }).click();
  // The status line counts the recording: wait until it has grown.
  await page.waitForFunction(() => {
    const s = [...document.querySelectorAll(".static")].map((e) => e.textContent).join(" ");
    return /[1-9]\.\d{3}\s*MBytes/.test(s) || /0\.[1-9]\d\d\s*MBytes/.test(s);
  }, null, { timeout: 20000 });
  await page.waitForTimeout(1000);
  // Clicking Record may have scrolled the page; the picture starts at its top.
  await page.evaluate(() => scrollTo(0, 0));
  if (shots) await page.screenshot({ path: path.join(shots, "web_recorder.png") });
  // The status line above it, and the tab's title, say what runs with its figures.
  const recordingState = await stateOf(page);
  check(new RegExp("^Recording " + escaped(recorded) + " · \\d\\d:\\d\\d:\\d\\d · \\d+\\.\\d\\d MB · input \\d+\\.\\d{3} Mbps · ASI Lock$")
    .test(recordingState.text) && recordingState.title === recordingState.text + " — tsdeck" && recordingState.pages === "",
  "while recording, the status line and the title say the file, time, size, input rate and lock (" + recordingState.text + ")");
  // Under it, the chart of the input's rate and its errors, drawn by the
  // library on a canvas, named for assistive technology, and said in words.
  const chartOf = (p) => p.evaluate(() => {
    const box = document.getElementById("chart");
    const canvas = box.querySelector("canvas");
    const plot = document.getElementById("chart-plot");
    const state = document.getElementById("state").getBoundingClientRect();
    const r = canvas ? canvas.getBoundingClientRect() : null;
    return { shown: !box.hidden && !!r && r.width > 0 && r.height > 0, inside: !!r && r.left >= state.left - 1 && r.right <= state.right + 1,
      right: r ? r.right : 0, role: plot.getAttribute("role"), label: plot.getAttribute("aria-label") || "",
      text: document.getElementById("chart-text").textContent };
  });
  // Its points reach back 4 s or more (the page below, opened later, must
  // get them all).
  await page.waitForFunction(() => Number((/^Last (\d+) s/.exec(document.getElementById("chart-text").textContent) || [])[1] || 0) >= 4,
    null, { timeout: 10000 }).catch(() => {});
  const chart = await chartOf(page);
  check(chart.shown && chart.inside && chart.role === "img" && /input rate and the errors/.test(chart.label) &&
    /^Last \d+ s: input \d+\.\d+ Mbit\/s now, \d+\.\d+ to \d+\.\d+; no errors$/.test(chart.text),
  "while recording, a chart of the input rate and errors under the status line, with its figures in words (" + JSON.stringify(chart) + ")");

  // Closing the last page changes nothing: the recording goes on.
  await page.close();
  const sizeAtClose = fs.statSync(recorded).size;
  let grown = false;
  for (let waited = 0; waited < 10000 && !grown; waited += 100) {
    await new Promise((r) => setTimeout(r, 100));
    grown = fs.statSync(recorded).size > sizeAtClose;
  }
  check(grown, "with no page open the recording goes on");

  // Two pages come back to the same live dialog; either may operate.
  const again = await browser.newPage();
  listen(again);
  await again.goto(url);
  const watcher = await browser.newPage();
  await watcher.goto(url);
  const back = again.getByRole("dialog", { name: /ZE Direvazo/ });
  await watcher.getByRole("dialog", { name: /ZE Direvazo/ }).waitFor();
  check(await back.getByRole("button", { name: "Record", exact: true }).isDisabled(), "a page opened later shows the recording running");
  // It is greeted with the chart's last minutes, not only what comes after it.
  const lateChart = await chartOf(again);
  const lateSpan = Number((/^Last (\d+) s/.exec(lateChart.text) || [])[1] || 0);
  check(lateChart.shown && lateSpan >= 4, "a page opened later gets the chart's points from before it (" + lateChart.text + ")");
  const heard = await watcher.waitForFunction(() => document.getElementById("state-pages").textContent === "Another page is connected",
    null, { timeout: 10000 }).then(() => true, () => false);
  check(heard, "a second page hears that another page is connected");

  // On a phone's 400 px the dialog flows at its text's own size as the page
  // is resized: Browse and Exit lie inside the viewport, nothing scrolls
  // sideways, and clicks still land on them.
  const phone = await layoutAt(again, 400, 740, "web_recorder_400.png");
  check(phone.text >= 12 && phone.control >= 32 && !phone.sideways,
    "at 400 px the recorder's text is 12 px or more and its controls 32 px or more (" + JSON.stringify(phone) + ")");
  const browse = back.getByRole("button", { name: "Browse" });
  const exit = back.getByRole("button", { name: "Exit" });
  const narrow = () => again.waitForFunction(() => document.documentElement.scrollWidth <= innerWidth &&
    [...document.querySelectorAll("button")].every((b) => b.getBoundingClientRect().right <= innerWidth),
    null, { timeout: 5000 }).then(() => true, () => false);
  check(await narrow() && await inViewport(again, browse) && await inViewport(again, exit),
    "at 400 px the recorder fits: Browse and Exit inside the viewport, no sideways scroll");
  const phoneChart = await chartOf(again);
  check(phoneChart.shown && phoneChart.inside && phoneChart.right <= 400, "at 400 px the chart fits across (" + JSON.stringify(phoneChart) + ")");
  check(consoleErrors.length === 0, "the pages' consoles show no error (" + consoleErrors.join("; ") + ")");
  // Exit while recording asks first; Cancel leaves the recording running.
  await exit.click();
  const askExit = again.getByRole("dialog", { name: "Exit" });
  await askExit.waitFor();
  const askText = await askExit.textContent();
  await askExit.getByRole("button", { name: "Cancel" }).click();
  await askExit.waitFor({ state: "detached" });
  check(/Recording to .*rec\.ts is running/.test(askText) && await back.getByRole("button", { name: "Record", exact: true }).isDisabled(),
    "Exit while recording asks first, and Cancel leaves the recording running (" + askText + ")");
  await back.getByRole("button", { name: "Stop" }).click();
  await watcher.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Record" && !b.disabled),
    null, { timeout: 10000 });
  await watcher.close();
  await browse.click();
  const narrowSave = again.getByRole("dialog", { name: "Save As" });
  await narrowSave.waitFor();
  check(await inViewport(again, narrowSave.getByRole("button", { name: "Cancel" })), "at 400 px Browse opens the file dialog, inside the viewport");
  await narrowSave.getByRole("button", { name: "Cancel" }).click();
  await narrowSave.waitFor({ state: "detached" });

  await back.getByRole("button", { name: "Exit" }).click();
  const recCode = await ended(current.child, 20000);
  check(recCode === 0, "Exit in the page ends tsdeck (exit code " + recCode + ")");
  const recording = fs.readFileSync(recorded);
  const why = checkRecording(recording);
  check(why === "", "the recording holds the generator's stream whole (" + recording.length + " bytes) " + why);
  await again.close();

  // ---- The player: the recording, added through the file dialog, played to the card's file.
  current = await start(machine("play.toml", "false", played), tokenFile);
  const player = await browser.newPage();
  await player.goto(current.url);
  await player.getByRole("button", { name: "OK" }).click();  // Play is the default mode
  const dialog = player.getByRole("dialog").filter({ has: player.getByRole("button", { name: "Single Play" }) });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Add" }).click();
  const files = player.getByRole("dialog", { name: "Open" });
  await files.waitFor();
  await files.getByRole("textbox", { name: "File name:" }).fill(recorded);
  await files.getByRole("button", { name: "Open" }).click();
  await files.waitFor({ state: "detached" });
  await player.waitForFunction(() => [...document.querySelectorAll(".list tbody tr")].length === 1);
  await dialog.getByRole("button", { name: "Normal Play" }).click();
  // The card pads with stuffing when it has nothing to play: what it played
  // without it must start with the whole file, byte for byte.
  let real = Buffer.alloc(0);
  for (let waited = 0; waited < 60000 && real.length < recording.length; waited += 200) {
    await new Promise((r) => setTimeout(r, 200));
    real = fs.existsSync(played) ? withoutStuffing(fs.readFileSync(played)) : real;
  }
  await player.waitForFunction(() => [...document.querySelectorAll(".static")].some((e) => e.textContent.trim() === "Stop"),
    null, { timeout: 60000 });
  if (shots) await player.screenshot({ path: path.join(shots, "web_player.png") });
  const playedOnce = withoutStuffing(fs.readFileSync(played));
  // The end: "Played" as ever, the status line in decimal megabytes.
  const afterEnd = await player.waitForFunction((mb) => document.getElementById("state-text").textContent ===
    "Played to the end · " + mb.toFixed(2) + " MB played", megabytes(recording.length), { timeout: 10000 }).then(() => true, () => false);
  const playedText = await dialog.locator(".static").filter({ hasText: /^Played:/ }).textContent();
  check(afterEnd && /^Played:\d+\.\d+M$/.test(playedText),
    "after the play the status line says it played to the end, in decimal MB, beside " + playedText +
    " (" + (await stateOf(player)).text + ")");

  // A loop running: at 1,600 px the dialog is centred and reads large; its
  // Exit is disabled while it plays, and closing the window asks first.
  await dialog.getByRole("button", { name: "Loop Play" }).click();
  await player.waitForFunction(() => /Loop Play$/.test(document.getElementById("state-text").textContent), null, { timeout: 20000 });
  // While it plays, the status line names the file on air and how far it is.
  const onAir = await stateOf(player);
  check(new RegExp("^Playing " + escaped(recorded) + " \\(row 1 of 1\\) · \\d\\d:\\d\\d:\\d\\d / \\d\\d:\\d\\d:\\d\\d left · " +
    "\\d+\\.\\d{3} Mbps · loop \\d+ · \\d+\\.\\d\\d MB played · Loop Play$").test(onAir.text) && onAir.title === onAir.text + " — tsdeck",
  "while playing, the status line and the title say the file, its row, elapsed and left, rate, loops and MB played (" + onAir.text + ")");
  const wide = await layoutAt(player, 1600, 900, "web_player_1600.png");
  check(wide.text >= 12 && wide.offCentre <= 1, "at 1,600 px the player is centred and its text 12 px or more (" + JSON.stringify(wide) + ")");
  await dialog.getByRole("button", { name: "Close" }).first().click();
  const askClose = player.getByRole("dialog").nth(1);
  await askClose.waitFor();
  const closeText = await askClose.textContent();
  await askClose.getByRole("button", { name: "Cancel" }).click();
  await askClose.waitFor({ state: "detached" });
  check(/A play is running/.test(closeText) && /^Playing /.test((await stateOf(player)).text),
    "closing the player while it plays asks first, and Cancel leaves it playing (" + closeText + ")");
  await dialog.getByRole("button", { name: "Stop Play" }).click();
  await player.waitForFunction(() => /^Stopped/.test(document.getElementById("state-text").textContent), null, { timeout: 10000 });
  await player.setViewportSize({ width: 760, height: 560 });

  // Clear asks first, in a confirmation run over the player: Cancel keeps
  // the list, OK empties it.
  const rows = () => player.evaluate(() => document.querySelectorAll(".list tbody tr").length);
  await dialog.getByRole("button", { name: "Clear" }).click();
  await player.getByRole("dialog").nth(1).waitFor();
  await player.getByRole("dialog").nth(1).getByRole("button", { name: "Cancel" }).click();
  await player.getByRole("dialog").nth(1).waitFor({ state: "detached" });
  check(await rows() === 1, "Cancel in the confirmation keeps the playlist");
  await dialog.getByRole("button", { name: "Clear" }).click();
  await player.getByRole("dialog").nth(1).getByRole("button", { name: "OK" }).click();
  await player.getByRole("dialog").nth(1).waitFor({ state: "detached" });
  await player.waitForFunction(() => document.querySelectorAll(".list tbody tr").length === 0, null, { timeout: 10000 }).catch(() => {});
  check(await rows() === 0, "OK in the confirmation clears the playlist");

  // At the page limit a further page says so in plain words and tries
  // again, and gets in once a page goes.
  const LIMIT = 32;
  await player.evaluate((n) => Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const ws = new WebSocket("ws://" + location.host + location.pathname + "ws");
    (window.__extra = window.__extra || []).push(ws);
    ws.onopen = resolve;
  }))), LIMIT - 1);
  const late = await browser.newPage();
  await late.goto(new URL(current.url).origin + new URL(current.url).pathname);
  const lateStatus = late.locator("#status");
  await late.waitForFunction(() => document.getElementById("status").textContent.includes("as many pages"), null, { timeout: 10000 })
    .catch(() => {});
  const limitText = await lateStatus.textContent();
  check(/as many pages as it may \(32\)\. Close a tsdeck page/.test(limitText) && !/connection .* lost/.test(limitText),
    "a page over the limit is told so and what to do (" + limitText + ")");
  await player.evaluate(() => window.__extra.pop().close());
  await late.getByRole("dialog").first().waitFor({ timeout: 10000 }).then(() => {}, () => {});
  check(await late.getByRole("dialog").count() > 0 && (await lateStatus.textContent()) === "",
    "and gets in by itself once a page goes");
  await player.evaluate(() => window.__extra.forEach((ws) => ws.close()));
  await late.close();

  const playerPhone = await layoutAt(player, 400, 740, "web_player_400.png");
  check(playerPhone.text >= 12 && playerPhone.control >= 32 && !playerPhone.sideways,
    "at 400 px the player's text is 12 px or more and its controls 32 px or more (" + JSON.stringify(playerPhone) + ")");
  check(await inViewport(player, dialog.getByRole("button", { name: "Exit" })), "at 400 px the player's Exit is inside the viewport");
  await dialog.getByRole("button", { name: "Exit" }).click();
  const playCode = await ended(current.child, 20000);
  check(playCode === 0, "Exit ends the player's tsdeck (exit code " + playCode + ")");
  // As the card's file stood after the whole play (a loop played after it).
  real = playedOnce;
  check(real.length >= recording.length && real.subarray(0, recording.length).equals(recording),
    "the card played the file whole (" + real.length + " bytes played, " + recording.length + " in the file)");
  await player.close();

  // ---- A restart with a new token on the same port: the page that was
  // open says so in plain words and stops trying.
  const port2 = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  current = await start(machine("rec.toml", "true", path.join(work, "unused.ts")), tokenFile, "127.0.0.1:" + port2);
  const kept = await browser.newPage();
  // Each next try to connect that the page sets records what the page said then.
  await kept.addInitScript(() => {
    const setTimer = window.setTimeout;
    window.__tries = [];
    window.setTimeout = (f, ...rest) => {
      if (f && f.name === "connect") window.__tries.push(document.getElementById("status").textContent);
      return setTimer(f, ...rest);
    };
  });
  await kept.goto(current.url);
  await kept.getByRole("dialog").first().waitFor();
  current.child.kill("SIGKILL");
  await ended(current.child, 20000);
  await kept.waitForFunction(() => /trying again/.test(document.getElementById("status").textContent), null, { timeout: 10000 });
  current = await start(machine("rec.toml", "true", path.join(work, "unused.ts")), path.join(work, "token2"), "127.0.0.1:" + port2);
  const restarted = await kept.waitForFunction(() => /restarted with a new access token/.test(document.getElementById("status").textContent),
    null, { timeout: 20000 }).then(() => true, () => false);
  // The text and the decision to try again are made together: by now a
  // try would have been set.
  const tries = await kept.evaluate(() => window.__tries);
  const restartText = await kept.locator("#status").textContent();
  check(restarted && /Open the URL tsdeck printed/.test(restartText) && tries.length > 0 &&
    !tries.some((t) => /restarted/.test(t)),
    "after a restart with a new token the page says so and stops trying (" + restartText + "; tried again after: " +
    tries.map((t) => t.slice(0, 30)).join(" | ") + ")");
  current.child.kill("SIGTERM");
  const restartCode = await ended(current.child, 20000);
  check(restartCode === 0, "SIGTERM ends the restarted tsdeck (exit code " + restartCode + ")");

  // ---- Under --web-root, over TLS with the certificate and key named
  // relative to where tsdeck starts; a page opened during a flood of 8 idle
  // sockets from its own address, each reopened as soon as it drops.
  const root = path.join(work, "root");
  fs.mkdirSync(root);
  fs.mkdirSync(path.join(work, "outside"));
  fs.symlinkSync(path.join(work, "outside", "esc.ts"), path.join(root, "esc.ts"));
  const fixtures = path.join(here, "..", "ui", "web", "tls");
  fs.copyFileSync(path.join(fixtures, "a.crt"), path.join(work, "cert.pem"));
  fs.copyFileSync(path.join(fixtures, "a.key"), path.join(work, "key.pem"));
  current = await start(machine("rec.toml", "true", path.join(work, "unused.ts")), path.join(work, "token3"), "127.0.0.1:0",
    ["--web-root", "root", "--web-cert", "cert.pem", "--web-key", "key.pem"]);
  check(current.url.startsWith("https://"), "relative --web-cert and --web-key beside --web-root: tsdeck serves TLS");
  const tlsPort = Number(new URL(current.url).port);
  let flooding = true;
  let gaveWay = 0;
  const idleUp = [];
  const openIdle = () => new Promise((resolve) => {
    const s = net.connect(tlsPort, "127.0.0.1", resolve);
    s.on("error", () => {});
    s.on("close", () => {
      ++gaveWay;
      if (flooding) openIdle();
    });
  });
  for (let i = 0; i < 8; ++i) idleUp.push(openIdle());
  await Promise.all(idleUp);
  const guarded = await browser.newPage();
  const before = Date.now();
  const gotIn = await guarded.goto(current.url).then(() => guarded.getByRole("dialog").first().waitFor({ timeout: 20000 }))
    .then(() => true, () => false);
  // The flood's sockets are younger than their grace here: the page's
  // connections wait beside them rather than displacing them.
  check(gotIn, "during a flood of 8 reopened idle sockets from its own address a new page gets in (" +
    (Date.now() - before) + " ms; " + gaveWay + " idle sockets gave way)");
  flooding = false;

  // Basic credentials a reverse proxy forwards beside the session cookie.
  const tlsBase = new URL(current.url).origin + new URL(current.url).pathname;
  const session = (await browser.cookies(tlsBase)).map((c) => c.name + "=" + c.value).join("; ");
  const basic = { Cookie: session, Authorization: "Basic " + Buffer.from("admin:pw").toString("base64") };
  const basicPage = await request(tlsBase + "web.js", basic);
  const basicSocket = await request(tlsBase + "ws", { ...wsHeaders(new URL(current.url).origin), ...basic });
  check(basicPage.status === 200 && basicSocket.status === 101,
    "Basic auth beside the cookie: the page (" + basicPage.status + ") and its WebSocket (" + basicSocket.status + ") pass");

  await guarded.getByRole("radio", { name: "Record" }).click();
  await guarded.getByRole("button", { name: "OK" }).click();
  const rooted = guarded.getByRole("dialog", { name: /ZE Direvazo/ });
  await rooted.waitFor();
  const fileField = rooted.getByRole("textbox", { name: "File:" });
  await fileField.fill("esc.ts");
  await rooted.getByRole("button", { name: "Record", exact: true }).click();
  const refusal = guarded.getByRole("alertdialog");
  await refusal.waitFor();
  const refusalText = await refusal.textContent();
  check(/File path or name error!/.test(refusalText) && /leads outside/.test(refusalText) &&
    !fs.existsSync(path.join(work, "outside", "esc.ts")),
    "Record to a dangling link in the root is refused with its reason, and nothing is made at its target (" + refusalText + ")");
  await refusal.getByRole("button", { name: "OK" }).click();
  await refusal.waitFor({ state: "detached" });
  await fileField.fill("kept.ts");
  await rooted.getByRole("button", { name: "Record", exact: true }).click();
  const recordEnabled = (enabled) => guarded.waitForFunction((on) =>
    [...document.querySelectorAll("button")].some((b) => b.textContent === "Record" && b.disabled === !on), enabled);
  await recordEnabled(false);
  check(await fileField.evaluate((e) => e.readOnly), "while recording, the File field is read-only");
  // A page that still lets the field be typed in (an old page, a script):
  // the changed field neither reaches the recording nor stops Stop.
  await fileField.evaluate((e) => { e.readOnly = false; });
  await fileField.fill("../elsewhere.ts");
  await rooted.getByRole("button", { name: "Stop" }).click();
  await recordEnabled(true);
  check(await guarded.getByRole("alertdialog").count() === 0 && fs.statSync(path.join(root, "kept.ts")).size > 0 &&
    !fs.existsSync(path.join(work, "elsewhere.ts")),
    "Stop with a changed File field stops the recording, with no message");
  await rooted.getByRole("button", { name: "Exit" }).click();
  const rootedCode = await ended(current.child, 20000);
  check(rootedCode === 0, "Exit ends the rooted tsdeck (exit code " + rootedCode + ")");
  await guarded.close();
} catch (e) {
  ++failures;
  for (const [i, p] of browser.pages().entries()) await p.screenshot({ path: path.join(work, "failure" + i + ".png") }).catch(() => {});
  console.log("FAIL " + (e && e.stack ? e.stack : e));
  if (current) console.log("tsdeck said: " + current.stderr());
} finally {
  await browser.close();
  if (current && current.child.exitCode === null) current.child.kill("SIGKILL");
  if (storeBefore) fs.writeFileSync(store, storeBefore);
  else fs.rmSync(store, { force: true });
  if (!failures) fs.rmSync(work, { recursive: true, force: true });
  else console.log("left for inspection: " + work);
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
