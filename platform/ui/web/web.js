// tsdeck's dialogs in a browser. The program keeps the state; this page draws
// what it is told over the WebSocket and sends back what the operator does.
"use strict";

(function () {
  const desk = document.getElementById("desk");
  const statusLine = document.getElementById("status");
  // What the program is doing, as its main dialog says it, above that dialog.
  const stateLine = document.getElementById("state");
  const stateText = document.getElementById("state-text");
  const statePages = document.getElementById("state-pages");
  let pages = 1;
  const windows = new Map();  // window number -> {el, kind, data, controls: Map(k -> {el, state})}
  let socket = null;
  let seq = 0;
  let ended = false;
  let programName = "tsdeck";
  const pendingTyping = new Map();  // "w:id" -> seq of the last text sent for it

  // A token or code came in the address; the page's session cookie stands
  // for it from now on, so it need not stay on the screen.
  if (location.search) history.replaceState(null, "", location.pathname);

  // ---- Talking to the program.

  function send(message) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return 0;
    message.seq = ++seq;
    socket.send(JSON.stringify(message));
    return seq;
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    // The socket lives under the page's own path, where its cookie goes.
    socket = new WebSocket(scheme + "//" + location.host + location.pathname.replace(/[^/]*$/, "") + "ws");
    socket.onmessage = (e) => receive(JSON.parse(e.data));
    socket.onclose = async (e) => {
      if (ended) return;
      clearAll();
      const why = await explain(e);
      statusLine.textContent = why.text;
      if (why.retry) setTimeout(connect, 2000);
    };
  }

  // Why the socket closed, in plain words with what to do, and whether to
  // try again. A refused upgrade tells the browser nothing: the page asks.
  async function explain(e) {
    if (e.code === 1008 || e.code === 1009) return { text: "Refused by tsdeck: " + e.reason + ". Trying again…", retry: true };
    try {
      const r = await fetch("check", { cache: "no-store", credentials: "same-origin" });
      if (r.status === 401) {
        return { text: "tsdeck no longer accepts this page: it was restarted with a new access token. " +
          "Open the URL tsdeck printed at its start (kill -USR1 the tsdeck process and it prints a fresh one).", retry: false };
      }
      if (r.status === 503) {
        return { text: "tsdeck already serves as many pages as it may (32). Close a tsdeck page in another tab " +
          "or browser; this page tries again every few seconds.", retry: true };
      }
    } catch {
      // tsdeck is not reachable: it may be restarting.
    }
    return { text: "The connection to tsdeck was lost; trying again…", retry: true };
  }

  function receive(m) {
    switch (m.t) {
      case "hello":
        clearAll();
        clearChart();
        programName = m.program || programName;
        statusLine.textContent = "";
        break;
      case "open":
        openWindow(m);
        break;
      case "update":
        updateDialog(m);
        break;
      case "close":
        closeWindow(m.w);
        break;
      case "ack":
        for (const [key, s] of pendingTyping) {
          if (s <= m.seq) {
            pendingTyping.delete(key);
            const [w, id] = key.split(":").map(Number);
            refreshEdit(w, id);
          }
        }
        break;
      case "pages":
        pages = m.n;
        showState();
        break;
      case "chart":
        addChartPoints(m.points);
        break;
      case "bye":
        ended = true;
        pages = 1;
        clearAll();
        desk.innerHTML = "";
        const p = document.createElement("p");
        p.className = "ended";
        p.textContent = programName + " has ended.";
        desk.append(p);
        statusLine.textContent = "";
        clearChart();
        showState();
        break;
    }
  }

  // The first dialog that has something to say (the program's main one;
  // those it runs say nothing), and whether other pages work it too, since
  // one Exit ends the program for all of them.
  function showState() {
    const dialogs = [...windows.values()].filter((win) => win.kind === "dialog");
    const main = dialogs.find((win) => win.state.status);
    const text = main ? main.state.status : "";
    const others = pages - 1;
    stateText.textContent = text;
    statePages.textContent = others > 0 ? (others === 1 ? "Another page is connected" : others + " other pages are connected") : "";
    stateLine.hidden = ended || (!text && !others);
    document.title = text ? text + " \u2014 " + programName : programName;
    fit();
  }

  // ---- The chart of the input's rate and its errors over the last minutes.
  // The program sends a point a second (and the last minutes' to a page that
  // comes); uPlot, embedded by the build from npm, draws them. The caption
  // says the same figures in words, for those who do not see the chart.

  const CHART_POINTS = 300;  // five minutes, as the program keeps them
  const CHART_HEIGHT = 96;
  const chartBox = document.getElementById("chart");
  const chartPlot = document.getElementById("chart-plot");
  const chartText = document.getElementById("chart-text");
  const chartPoints = [];  // [time in ms, input bit/s, errors counted so far]
  let plot = null;

  function clearChart() {
    chartPoints.length = 0;
    if (plot) plot.destroy();
    plot = null;
    chartBox.hidden = true;
  }

  function addChartPoints(points) {
    for (const p of points) {
      // The program started again (its counts and clock with it): start afresh.
      const last = chartPoints[chartPoints.length - 1];
      if (last && (p[0] <= last[0] || p[2] < last[2])) chartPoints.length = 0;
      chartPoints.push(p);
    }
    if (chartPoints.length > CHART_POINTS) chartPoints.splice(0, chartPoints.length - CHART_POINTS);
    const wasHidden = chartBox.hidden;
    chartBox.hidden = chartPoints.length === 0;
    drawChart();
    if (wasHidden !== chartBox.hidden) fit();
  }

  // uPlot's columns: times, Mbit/s, errors in each second. Where no point
  // came for a while (no input watched) the lines break.
  function chartColumns() {
    const t = [], rate = [], errors = [];
    let prev = null;
    for (const p of chartPoints) {
      if (prev && p[0] - prev[0] > 2000) {
        t.push((prev[0] + 1000) / 1000);
        rate.push(null);
        errors.push(null);
      }
      t.push(p[0] / 1000);
      rate.push(p[1] / 1e6);
      errors.push(prev ? p[2] - prev[2] : 0);
      prev = p;
    }
    return [t, rate, errors];
  }

  // The caption's words, each figure in its line's colour: [time span, input, errors].
  function chartSummary() {
    const first = chartPoints[0], last = chartPoints[chartPoints.length - 1];
    const span = Math.round((last[0] - first[0]) / 1000);
    const rates = chartPoints.map((p) => p[1] / 1e6);
    const mbit = (x) => x.toFixed(x < 10 ? 2 : 1);
    const errors = last[2] - first[2];
    return ["Last " + (span < 90 ? Math.max(span, 1) + " s" : Math.round(span / 60) + " min") + ": ",
      "input " + mbit(rates[rates.length - 1]) + " Mbit/s now, " + mbit(Math.min(...rates)) + " to " + mbit(Math.max(...rates)),
      errors === 0 ? "no errors" : errors === 1 ? "1 error" : errors + " errors"];
  }

  function drawChart() {
    if (chartBox.hidden) return;
    const [span, input, errors] = chartSummary();
    const rate = document.createElement("span");
    rate.className = "rate";
    rate.textContent = input;
    const err = document.createElement("span");
    err.className = "errors";
    err.textContent = errors;
    chartText.replaceChildren(span, rate, "; ", err);
    // Without the library (it failed to load) the words stand alone.
    if (typeof uPlot !== "function") return;
    const data = chartColumns();
    if (plot) {
      plot.setData(data);
      return;
    }
    const axis = { stroke: "#dfe8f5", font: "12px sans-serif", grid: { stroke: "rgba(255,255,255,.12)", width: 1 },
                   ticks: { stroke: "rgba(255,255,255,.25)", width: 1, size: 4 } };
    plot = new uPlot({
      width: Math.max(chartBox.clientWidth, 100),
      height: CHART_HEIGHT,
      legend: { show: false },
      cursor: { show: false },
      scales: {
        // A minute across at least, so a young chart's seconds are not spread as milliseconds.
        x: { time: true, range: (u, min, max) => [Math.min(min, max - 60), max] },
        rate: { range: (u, min, max) => [0, Math.max(1, (max || 0) * 1.15)] },
        err: { range: (u, min, max) => [0, Math.max(1, max || 0)] },
      },
      axes: [
        { ...axis, size: 26 },
        { ...axis, scale: "rate", space: 18, size: 40, stroke: "#9fd0ff" },
        // Errors come whole: no tick between 0 and 1.
        { ...axis, scale: "err", space: 18, side: 1, size: 32, stroke: "#ff9d9d", grid: { show: false },
          incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 1e5, 1e6] },
      ],
      series: [
        {},
        { label: "Input (Mbit/s)", scale: "rate", stroke: "#9fd0ff", width: 1.5, fill: "rgba(159,208,255,.15)", points: { show: false } },
        { label: "Errors per second", scale: "err", stroke: "#ff7b7b", width: 1.5, points: { show: false } },
      ],
    }, data, chartPlot);
    // The library sizes its box once it has drawn: the dialogs move down for it then.
    requestAnimationFrame(fit);
  }

  // The chart as wide as the line it sits in.
  function fitChart() {
    if (!plot || chartBox.hidden) return;
    const width = Math.max(chartBox.clientWidth, 100);
    if (width !== plot.width) plot.setSize({ width, height: CHART_HEIGHT });
  }

  function clearAll() {
    for (const w of [...windows.keys()]) closeWindow(w);
  }

  // ---- Windows.

  // A control's text as it is read out: without mnemonic marks ("&&" is "&").
  function plain(text) {
    return (text || "").replace(/&(.)/g, "$1");
  }

  // A push button that is not a dialog's control: its text, what a click
  // does, and its attributes (an aria-label where the text is a symbol).
  function makeButton(text, onclick, attributes) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    for (const [name, value] of Object.entries(attributes || {})) b.setAttribute(name, value);
    b.onclick = onclick;
    return b;
  }

  function makeLabel(text, forId) {
    const label = document.createElement("label");
    label.textContent = text;
    label.htmlFor = forId;
    return label;
  }

  // The frame of a window of the given kind, labelled by its caption.
  function makeWindow(w, kind, role) {
    const el = document.createElement("section");
    el.className = "window " + kind;
    el.setAttribute("role", role);
    el.setAttribute("aria-modal", "true");
    el.setAttribute("aria-labelledby", "w" + w + "-title");
    return el;
  }

  // Runs action, in place of the browser's own handling, when key is pressed in el.
  function onKey(el, key, action) {
    el.addEventListener("keydown", (e) => {
      if (e.key === key) {
        e.preventDefault();
        action();
      }
    });
  }

  function fontFamilies(font) {
    return font.cjk ? '"SimSun", "Noto Sans CJK SC", "DejaVu Sans", sans-serif'
      : '"' + font.name + '", "DejaVu Sans", "Noto Sans CJK SC", sans-serif';
  }

  // Dialog units from the template's font, as the desktop measures them.
  function baseUnits(font) {
    const probe = document.createElement("span");
    probe.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap;font-family:" +
      fontFamilies(font) + ";font-size:" + font.points + "pt";
    probe.textContent = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    document.body.append(probe);
    const r = probe.getBoundingClientRect();
    probe.remove();
    return { x: r.width / 52, y: r.height };
  }

  function makeCaption(win, title, options) {
    const bar = document.createElement("div");
    bar.className = "caption";
    const icon = document.createElement("span");
    icon.className = "appicon";
    icon.setAttribute("aria-hidden", "true");
    icon.textContent = "TS";
    const h = document.createElement("h2");
    h.id = "w" + win + "-title";
    h.textContent = title;
    bar.append(icon, h);
    const buttons = [
      [options.menu, "☰", { "aria-label": "System menu", "aria-haspopup": "menu" }],
      [options.minimize, "–", { "aria-label": "Minimize" }],
      [options.close, "✕", { "aria-label": "Close" }],
    ];
    for (const [onclick, text, attributes] of buttons) if (onclick) bar.append(makeButton(text, onclick, attributes));
    return bar;
  }

  function openWindow(m) {
    const old = windows.get(m.w);
    if (old) {
      // A file dialog that moved to another directory is drawn again.
      old.el.remove();
      if (old.overlay) old.overlay.remove();
      windows.delete(m.w);
    }
    if (m.kind === "dialog") openDialog(m);
    else if (m.kind === "message") openMessage(m);
    else if (m.kind === "file") openFile(m, old);
    restack();
    showState();
  }

  function closeWindow(w) {
    const win = windows.get(w);
    if (!win) return;
    win.el.remove();
    if (win.overlay) win.overlay.remove();
    windows.delete(w);
    restack();
    showState();
  }

  // Only the innermost window takes input: the others are inert, as a modal
  // run blocks its owners.
  function restack() {
    const numbers = [...windows.keys()];
    const top = numbers.length ? Math.max(...numbers) : 0;
    for (const [w, win] of windows) {
      const active = w === top;
      win.el.inert = !active;
      win.el.classList.toggle("blocked", !active);
      if (active && !win.el.contains(document.activeElement)) focusFirst(win);
    }
  }

  function focusFirst(win) {
    const target = win.el.querySelector(".default:not([disabled]), .body button:not([disabled]), " +
      ".buttons button, input:not([disabled]), select:not([disabled])");
    if (target) target.focus({ preventScroll: true });
  }

  // Centred across the whole width (a box at left: 50% could only be half
  // the screen wide, and would wrap its text on a phone) and a little above
  // the middle; its width comes from web.css.
  function placeCentred(el) {
    el.style.left = "0";
    el.style.right = "0";
    el.style.margin = "0 auto";
    el.style.top = "40%";
    el.style.transform = "translateY(-50%)";
    el.style.position = "fixed";
  }

  function addOverlay(win) {
    win.overlay = document.createElement("div");
    win.overlay.className = "overlay";
    desk.append(win.overlay);
  }

  // ---- Fitting the dialogs to the screen.

  // The dialogs keep their layout in dialog units; one factor scales all of
  // them whole (frame, controls, text and their steps from the corner) to
  // the viewport's width, up to MAX_SCALE on large screens, centred. Where
  // even the template's own size does not fit across (a phone), shrinking
  // would leave text too small to read and controls too small to touch:
  // the dialogs flow instead, row by row of their layout, at full text size
  // and touch-sized controls, and the page scrolls. A transform leaves
  // clicks, focus and the layout inside a dialog as they are.
  const STEP = 24;  // px around a dialog, and on to one run from it
  const MAX_SCALE = 1.5;

  function fit() {
    const dialogs = [...windows.values()].filter((win) => win.kind === "dialog");
    const view = { w: document.documentElement.clientWidth, h: window.innerHeight };
    let scale = MAX_SCALE;
    for (const win of dialogs) {
      // Its unscaled size, once it has shown whole in its own layout (a
      // transform leaves the offset sizes alone; a minimised dialog keeps
      // the size it had).
      if (!win.size && win.el.isConnected && !win.el.hidden && !win.body.hidden && !win.el.classList.contains("flow"))
        win.size = { w: win.el.offsetWidth, h: win.el.offsetHeight };
      if (!win.size || win.el.hidden) continue;
      scale = Math.min(scale, (view.w - 2 * STEP) / win.size.w);
    }
    const flow = scale < 1;
    document.documentElement.classList.toggle("narrow", flow);
    document.documentElement.style.setProperty("--ui-scale", flow ? "1" : String(scale));
    const lineHeight = stateLine.hidden ? 0 : stateLine.offsetHeight;
    let bottom = 0;
    let first = null;
    for (const win of dialogs) {
      win.el.classList.toggle("flow", flow);
      const depth = STEP * win.depth;
      if (flow) {
        win.el.style.left = STEP / 3 + depth + "px";
        win.el.style.top = lineHeight + STEP / 3 + depth + "px";
        win.el.style.transform = "none";
      } else if (win.size) {
        const w = win.size.w * scale;
        const h = win.size.h * scale;
        // Centred, its status line above it, a run from it a step further on.
        const top = Math.max(lineHeight + STEP, (view.h - h + lineHeight) / 2) + depth;
        win.el.style.left = Math.max(STEP, (view.w - w) / 2) + depth + "px";
        win.el.style.top = top + "px";
        win.el.style.transform = "scale(" + scale + ")";
      }
      if (!first && win.size && !win.el.hidden) first = win;
      bottom = Math.max(bottom, win.el.offsetTop + (flow ? win.el.offsetHeight : (win.size ? win.size.h * scale : 0)));
    }
    // The dialogs are placed, not laid out: the page is as tall as they reach.
    desk.style.minHeight = bottom + STEP + "px";
    if (first) {
      stateLine.style.left = first.el.style.left;
      stateLine.style.width = flow ? "calc(100% - " + 2 * STEP / 3 + "px)" : first.size.w * scale + "px";
      stateLine.style.top = Math.max(0, first.el.offsetTop - lineHeight - (flow ? STEP / 6 : STEP / 4)) + "px";
    }
    fitChart();
  }

  // The rows of a dialog's layout, each in the order of its controls from
  // the left, for the flowing layout: a control joins a row it overlaps.
  // Group boxes only frame others, and are left out there.
  function flowOrder(win, m) {
    const items = m.controls
      .map((c, k) => ({ k, x: c.rect[0], y: c.rect[1], h: c.kind === "combo" ? Math.min(c.rect[3], 14) : c.rect[3], kind: c.kind }))
      .filter((i) => i.kind !== "group")
      .sort((a, b) => a.y - b.y || a.x - b.x);
    const rows = [];
    for (const i of items) {
      const row = rows[rows.length - 1];
      if (row && i.y < row.bottom - 2) {
        row.items.push(i);
        row.bottom = Math.max(row.bottom, i.y + i.h);
      } else {
        rows.push({ items: [i], bottom: i.y + i.h });
      }
    }
    let order = 0;
    for (const row of rows) {
      row.items.sort((a, b) => a.x - b.x);
      for (const i of row.items) win.controls.get(i.k).el.style.order = order++;
      const end = document.createElement("span");
      end.className = "rowend";
      end.setAttribute("aria-hidden", "true");
      end.style.order = order++;
      win.body.append(end);
    }
  }

  window.addEventListener("resize", fit);
  if (screen.orientation) screen.orientation.addEventListener("change", fit);

  // ---- Dialogs.

  function openDialog(m) {
    const w = m.w;
    const el = makeWindow(w, "dialog", "dialog");
    el.dataset.template = m.template;
    el.dataset.window = w;
    el.style.fontFamily = fontFamilies(m.font);
    el.style.fontSize = m.font.points + "pt";
    // A dialog run from another sits a step further from the corner; fit() places it.
    const depth = [...windows.values()].filter((x) => x.kind === "dialog").length;
    const unit = baseUnits(m.font);
    const px = (du, horizontal) => Math.round(du * (horizontal ? unit.x / 4 : unit.y / 8));
    const win = { el, kind: "dialog", data: m, controls: new Map(), state: m.win, px, depth };
    // A dialog run from another (a confirmation) covers its owner.
    if (windows.size) addOverlay(win);
    windows.set(w, win);
    const caption = makeCaption(w, m.win.title, {
      close: m.closebox ? () => send({ t: "close", w }) : null,
      minimize: m.minbox ? () => send({ t: "minimize", w }) : null,
      menu: (e) => showSystemMenu(win, e.currentTarget),
    });
    const body = document.createElement("div");
    body.className = "body";
    body.style.width = px(m.width, true) + "px";
    body.style.height = px(m.height, false) + "px";
    el.append(caption, body);
    win.caption = caption;
    win.body = body;

    // Which controls name which: a field is read out with its label's text.
    const labelOf = new Map();
    for (const c of m.controls) if (c.label >= 0) labelOf.set(c.k, c.label);
    for (const c of m.controls) {
      const ctl = buildControl(win, c, labelOf);
      ctl.el.style.left = px(c.rect[0], true) + "px";
      ctl.el.style.top = px(c.rect[1], false) + "px";
      ctl.el.style.width = px(c.rect[2], true) + "px";
      // A combo box's rectangle includes its open list.
      ctl.el.style.height = px(c.kind === "combo" ? Math.min(c.rect[3], 14) : c.rect[3], false) + "px";
      if (c.kind === "group") ctl.el.style.zIndex = 0;
      else ctl.el.style.zIndex = 1;
      body.append(ctl.el);
      win.controls.set(c.k, ctl);
    }
    flowOrder(win, m);
    for (const ctl of win.controls.values()) applyControl(win, ctl);
    applyWindow(win);

    body.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        send({ t: "key", w, key: "Escape" });
      } else if (e.key === "Enter" && !(e.target instanceof HTMLButtonElement) && !e.target.closest(".list")) {
        // A focused push button takes Enter itself (a click); elsewhere the
        // dialog decides, as it does on the desktop.
        e.preventDefault();
        if (e.target instanceof HTMLInputElement && e.target.classList.contains("time")) timeChanged(win, e.target);
        send({ t: "key", w, key: "Enter" });
      }
    });
    body.addEventListener("focusin", (e) => {
      const ctl = controlOf(win, e.target);
      if (ctl && ctl.state.id >= 0) send({ t: "focus", w, id: ctl.state.id });
    });
    desk.append(el);
  }

  function controlOf(win, node) {
    for (const ctl of win.controls.values()) if (ctl.el === node || ctl.el.contains(node)) return ctl;
    return null;
  }

  function showSystemMenu(win, anchor) {
    const items = (win.state.sysmenu || []).filter((i) => i.command);
    let menu = win.el.querySelector(".sysmenu");
    if (menu) {
      menu.remove();
      return;
    }
    if (!items.length) return;
    menu = document.createElement("div");
    menu.className = "sysmenu";
    menu.setAttribute("role", "menu");
    menu.style.cssText = "position:absolute;right:4px;top:26px;z-index:10;background:#fff;border:1px solid #888;display:grid";
    for (const item of items) {
      menu.append(makeButton(plain(item.text), () => {
        menu.remove();
        send({ t: "sysmenu", w: win.data.w, command: item.command });
      }, { role: "menuitem" }));
    }
    win.el.append(menu);
    menu.firstChild.focus();
  }

  function labelledBy(win, c, labelOf, el) {
    const source = labelOf.get(c.k);
    if (source !== undefined) el.setAttribute("aria-labelledby", "w" + win.data.w + "-k" + source + "-name");
  }

  function buildControl(win, c, labelOf) {
    const w = win.data.w;
    const domId = "w" + w + "-k" + c.k;
    const ctl = { state: c, el: null, input: null, name: null };
    const click = () => send({ t: "click", w, id: c.id });
    switch (c.kind) {
      case "static": {
        // A static that names a field is that field's label.
        const names = [...labelOf.entries()].find(([, source]) => source === c.k);
        const el = document.createElement(names ? "label" : "span");
        if (names) el.htmlFor = "w" + w + "-k" + names[0] + "-input";
        el.className = "static";
        el.style.textAlign = c.align;
        ctl.el = el;
        ctl.name = el;
        break;
      }
      case "group": {
        const el = document.createElement("fieldset");
        el.className = "group";
        const legend = document.createElement("legend");
        el.append(legend);
        ctl.el = el;
        ctl.name = legend;
        break;
      }
      case "button": {
        const el = document.createElement("button");
        el.type = "button";
        el.className = "push" + (c.default ? " default" : "");
        el.onclick = click;
        ctl.el = el;
        ctl.name = el;
        ctl.input = el;
        break;
      }
      case "check":
      case "radio": {
        const el = document.createElement("label");
        el.className = "choice";
        const input = document.createElement("input");
        input.type = c.kind === "check" ? "checkbox" : "radio";
        if (c.kind === "radio") input.name = "w" + w + "-radio-" + radioGroupOf(win, c);
        input.id = domId + "-input";
        input.addEventListener("click", () => click());
        const span = document.createElement("span");
        el.append(input, span);
        ctl.el = el;
        ctl.name = span;
        ctl.input = input;
        break;
      }
      case "edit":
      case "ip": {
        const el = document.createElement("input");
        el.type = "text";
        el.className = c.kind;
        el.spellcheck = false;
        el.autocomplete = "off";
        if (c.number) el.inputMode = "numeric";
        if (c.kind === "ip") {
          el.inputMode = "decimal";
          el.addEventListener("input", () => ipChanged(win, ctl));
        } else {
          el.addEventListener("input", () => {
            pendingTyping.set(w + ":" + c.id, send({ t: "type", w, id: c.id, text: el.value }));
          });
        }
        ctl.el = ctl.input = el;
        break;
      }
      case "combo": {
        const el = document.createElement("select");
        el.className = "combo";
        el.addEventListener("change", () => send({ t: "select", w, id: c.id, index: el.selectedIndex }));
        ctl.el = ctl.input = el;
        break;
      }
      case "list": {
        const el = document.createElement("div");
        el.className = "list";
        const table = document.createElement("table");
        table.tabIndex = 0;
        table.append(document.createElement("thead"), document.createElement("tbody"));
        el.append(table);
        el.addEventListener("click", (e) => {
          const tr = e.target.closest("tbody tr");
          if (tr || e.target === el || e.target === table)
            send({ t: "row", w, id: c.id, row: tr ? tr.sectionRowIndex : -1 });
        });
        el.addEventListener("dblclick", (e) => {
          const tr = e.target.closest("tbody tr");
          if (tr) send({ t: "row", w, id: c.id, row: tr.sectionRowIndex, double: true });
        });
        table.addEventListener("keydown", (e) => {
          const rows = ctl.state.rows.length;
          let row = ctl.state.sel;
          if (e.key === "ArrowDown") row = Math.min(rows - 1, row + 1);
          else if (e.key === "ArrowUp") row = Math.max(0, row - 1);
          else if (e.key === "Home") row = 0;
          else if (e.key === "End") row = rows - 1;
          else if (e.key === "Enter" && row >= 0) {
            e.preventDefault();
            send({ t: "row", w, id: c.id, row, double: true });
            return;
          } else return;
          e.preventDefault();
          if (row >= 0 && row !== ctl.state.sel) send({ t: "row", w, id: c.id, row });
        });
        ctl.el = el;
        ctl.input = table;
        break;
      }
      case "progress": {
        const el = document.createElement("progress");
        ctl.el = ctl.input = el;
        break;
      }
      case "time": {
        // A duration, not a time of day: HH:MM:SS in 24-hour form whatever
        // the browser's locale (a time input would show AM/PM in some).
        const el = document.createElement("input");
        el.type = "text";
        el.className = "time";
        el.inputMode = "numeric";
        el.placeholder = "HH:MM:SS";
        el.maxLength = 8;
        el.pattern = "([01]?[0-9]|2[0-3]):[0-5]?[0-9](:[0-5]?[0-9])?";
        el.spellcheck = false;
        el.addEventListener("change", () => timeChanged(win, el));
        ctl.el = ctl.input = el;
        ctl.timeInput = el;
        ctl.timeControl = c.id;
        break;
      }
      case "icon": {
        const el = document.createElement("div");
        el.className = "icon";
        el.setAttribute("role", "img");
        el.setAttribute("aria-label", programName);
        el.textContent = "TS";
        ctl.el = el;
        break;
      }
      default:
        ctl.el = document.createElement("span");
    }
    ctl.el.id = domId;
    if (ctl.input && ctl.input !== ctl.el) ctl.input.id = domId + "-input";
    else if (ctl.input) ctl.input.id = domId + "-input";
    if (ctl.name) ctl.name.id = domId + "-name";
    if (ctl.input && !ctl.name) labelledBy(win, c, labelOf, ctl.input);
    return ctl;
  }

  function radioGroupOf(win, c) {
    // A radio group runs from a control with the group style (or the first
    // after something that is not a radio button) to the next such start.
    let start = c.k;
    const controls = win.data.controls;
    for (let k = c.k; k >= 0; --k) {
      const o = controls[k];
      if (o.kind !== "radio") break;
      start = k;
      if (o.group) break;
    }
    return start;
  }

  function timeChanged(win, el) {
    const ctl = controlOf(win, el);
    if (!ctl) return;
    const m = /^\s*(\d{1,2}):(\d{1,2})(?::(\d{1,2}))?\s*$/.exec(el.value || "");
    const [h, min, s] = m ? [Number(m[1]), Number(m[2]), Number(m[3] || 0)] : [NaN, NaN, NaN];
    if (!m || h > 23 || min > 59 || s > 59) {
      // Not a duration: the program's value comes back.
      el.setAttribute("aria-invalid", "true");
      const pad = (n) => String(n).padStart(2, "0");
      const t = ctl.state.time;
      if (t) el.value = pad(t[0]) + ":" + pad(t[1]) + ":" + pad(t[2]);
      return;
    }
    el.removeAttribute("aria-invalid");
    send({ t: "time", w: win.data.w, id: ctl.state.id, h, m: min, s });
  }

  function ipChanged(win, ctl) {
    const parts = ctl.input.value.split(".");
    for (let f = 0; f < 4; ++f) {
      const text = (parts[f] || "").trim();
      const value = text === "" || isNaN(Number(text)) ? -1 : Math.min(255, Number(text));
      if (ctl.state.ip[f] !== value) send({ t: "ip", w: win.data.w, id: ctl.state.id, field: f, value });
    }
  }

  function updateDialog(m) {
    const win = windows.get(m.w);
    if (!win) return;
    if (m.win) {
      Object.assign(win.state, m.win);
      applyWindow(win);
      if ("status" in m.win) showState();
      else fit();
    }
    for (const d of m.controls || []) {
      const ctl = win.controls.get(d.k);
      if (!ctl) continue;
      Object.assign(ctl.state, d);
      applyControl(win, ctl, d);
    }
  }

  function applyWindow(win) {
    const s = win.state;
    win.caption.querySelector("h2").textContent = s.title;
    win.el.hidden = !s.vis;
    win.body.hidden = !!s.min;
    win.el.classList.toggle("minimized", !!s.min);
    let restore = win.caption.querySelector(".restore");
    if (s.min && !restore) {
      restore = makeButton("□", () => send({ t: "sysmenu", w: win.data.w, command: 0xF120 }), { "aria-label": "Restore" });
      restore.className = "restore";
      win.caption.append(restore);
    } else if (!s.min && restore) {
      restore.remove();
    }
  }

  function refreshEdit(w, id) {
    const win = windows.get(w);
    if (!win) return;
    for (const ctl of win.controls.values()) if (ctl.state.id === id) applyControl(win, ctl);
  }

  function applyControl(win, ctl, changed) {
    const c = ctl.state;
    const el = ctl.el;
    el.hidden = !c.vis;
    if (ctl.input && "disabled" in ctl.input && ctl.input.tagName !== "TABLE") ctl.input.disabled = !c.on;
    if (!c.on) el.setAttribute("aria-disabled", "true");
    else el.removeAttribute("aria-disabled");
    const text = plain(c.text);
    switch (c.kind) {
      case "static":
      case "button":
      case "check":
      case "radio":
      case "group":
        if (ctl.name.textContent !== text) ctl.name.textContent = text;
        if (c.kind === "check" || c.kind === "radio") ctl.input.checked = c.checked;
        break;
      case "edit": {
        const busy = pendingTyping.has(win.data.w + ":" + c.id) && document.activeElement === el;
        if (!busy && el.value !== c.text) el.value = c.text;
        el.readOnly = c.ro;
        if (c.limit > 0) el.maxLength = c.limit;
        else el.removeAttribute("maxlength");
        break;
      }
      case "ip": {
        const text = c.ip.every((v) => v < 0) ? "" : c.ip.map((v) => (v < 0 ? "" : String(v))).join(".");
        if (document.activeElement !== el && el.value !== text) el.value = text;
        break;
      }
      case "combo": {
        const same = el.options.length === c.items.length && c.items.every((t, i) => el.options[i].text === t);
        if (!same) {
          el.replaceChildren(...c.items.map((t) => new Option(t)));
        }
        el.selectedIndex = c.sel;
        break;
      }
      case "list":
        applyList(win, ctl, changed);
        break;
      case "progress":
        el.max = Math.max(1, c.max - c.min);
        el.value = Math.min(Math.max(c.pos - c.min, 0), el.max);
        break;
      case "time": {
        const pad = (n) => String(n).padStart(2, "0");
        const text = pad(c.time[0]) + ":" + pad(c.time[1]) + ":" + pad(c.time[2]);
        if (document.activeElement !== el && el.value !== text) el.value = text;
        break;
      }
    }
  }

  function applyList(win, ctl, changed) {
    const c = ctl.state;
    const table = ctl.input;
    const [thead, tbody] = table.children;
    ctl.el.classList.toggle("grid", !!c.grid);
    if (!changed || changed.cols) {
      const tr = document.createElement("tr");
      for (const col of c.cols) {
        const th = document.createElement("th");
        th.scope = "col";
        th.textContent = col.text;
        th.style.width = col.width + "px";
        th.style.textAlign = col.align;
        tr.append(th);
      }
      thead.replaceChildren(tr);
      if (!table.hasAttribute("aria-labelledby") && !labelOfList(win, ctl))
        table.setAttribute("aria-label", c.cols.map((col) => col.text).join(", "));
    }
    if (!changed || changed.rows || changed.colors || changed.cols) {
      const rows = c.rows.map((texts, r) => {
        const tr = document.createElement("tr");
        texts.forEach((t, i) => {
          const td = document.createElement("td");
          td.textContent = t;
          if (c.cols[i]) td.style.textAlign = c.cols[i].align;
          const color = c.colors[r] && c.colors[r][i];
          if (color) td.style.color = color;
          tr.append(td);
        });
        return tr;
      });
      tbody.replaceChildren(...rows);
    }
    [...tbody.rows].forEach((tr, r) => {
      tr.setAttribute("aria-selected", r === c.sel ? "true" : "false");
      tr.classList.toggle("hot", r === c.hot);
    });
  }

  function labelOfList(win, ctl) {
    const source = win.data.controls[ctl.state.k].label;
    if (source >= 0) {
      ctl.input.setAttribute("aria-labelledby", "w" + win.data.w + "-k" + source + "-name");
      return true;
    }
    return false;
  }

  // ---- Message boxes.

  function openMessage(m) {
    const w = m.w;
    const el = makeWindow(w, "message", "alertdialog");
    el.setAttribute("aria-describedby", "w" + w + "-text");
    const win = { el, kind: "message", data: m };
    addOverlay(win);
    const caption = makeCaption(w, m.title, { close: () => send({ t: "close", w }) });
    const text = document.createElement("p");
    text.className = "text";
    text.id = "w" + w + "-text";
    text.textContent = m.text;
    const buttons = document.createElement("div");
    buttons.className = "buttons";
    for (const b of m.buttons) buttons.append(makeButton(b.text, () => send({ t: "answer", w, button: b.id })));
    onKey(el, "Escape", () => send({ t: "key", w, key: "Escape" }));
    el.append(caption, text, buttons);
    placeCentred(el);
    desk.append(el);
    windows.set(w, win);
  }

  // ---- File dialogs: the program's directories, listed by the program.

  function openFile(m, old) {
    const w = m.w;
    const el = makeWindow(w, "file", "dialog");
    const win = { el, kind: "file", data: m };
    addOverlay(win);
    const join = (dir, name) => (dir.endsWith("/") ? dir : dir + "/") + name;
    const caption = makeCaption(w, m.title, { close: () => send({ t: "pick", w, cancel: true }) });
    const pane = document.createElement("div");
    pane.className = "pane";

    const where = document.createElement("div");
    where.className = "where";
    const dir = document.createElement("input");
    dir.id = "w" + w + "-dir";
    dir.value = m.dir;
    onKey(dir, "Enter", () => send({ t: "dir", w, path: dir.value }));
    const up = makeButton("Up", () => send({ t: "dir", w, path: m.parent }), { "aria-label": "Parent directory" });
    up.disabled = !m.parent;
    where.append(makeLabel("Look in:", dir.id), dir, up);

    const box = document.createElement("div");
    box.className = "entries";
    const table = document.createElement("table");
    table.setAttribute("aria-label", "Files in " + m.dir);
    const tbody = document.createElement("tbody");
    const name = document.createElement("input");
    for (const entry of m.entries) {
      const tr = document.createElement("tr");
      tr.tabIndex = 0;
      tr.setAttribute("aria-selected", "false");
      const td = document.createElement("td");
      td.textContent = entry.dir ? entry.name + "/" : entry.name;
      const size = document.createElement("td");
      size.className = "size";
      size.textContent = entry.dir ? "" : entry.size.toLocaleString();
      tr.append(td, size);
      const choose = () => {
        for (const other of tbody.rows) other.setAttribute("aria-selected", "false");
        tr.setAttribute("aria-selected", "true");
        if (!entry.dir) name.value = entry.name;
      };
      const enter = () => send(entry.dir ? { t: "dir", w, path: join(m.dir, entry.name) } : { t: "pick", w, path: join(m.dir, entry.name) });
      tr.addEventListener("click", () => (entry.dir ? enter() : choose()));
      tr.addEventListener("dblclick", enter);
      onKey(tr, "Enter", enter);
      tbody.append(tr);
    }
    table.append(tbody);
    box.append(table);

    const nameRow = document.createElement("div");
    nameRow.className = "row";
    name.id = "w" + w + "-name";
    name.value = old && old.nameInput ? old.nameInput.value : m.name;
    onKey(name, "Enter", () => accept());
    nameRow.append(makeLabel("File name:", name.id), name);

    const filterRow = document.createElement("div");
    filterRow.className = "row";
    const filter = document.createElement("select");
    filter.id = "w" + w + "-filter";
    for (const f of m.filters) filter.append(new Option(f.text + " (" + f.pattern.replaceAll(";", " ") + ")"));
    filter.selectedIndex = m.filter;
    filter.addEventListener("change", () => send({ t: "filter", w, index: filter.selectedIndex }));
    filterRow.append(makeLabel("Files of type:", filter.id), filter);
    filterRow.hidden = !m.filters.length;

    const error = document.createElement("p");
    error.className = "error";
    error.setAttribute("role", "alert");
    error.textContent = m.error;

    pane.append(where, box, nameRow, filterRow, error);
    const buttons = document.createElement("div");
    buttons.className = "buttons";
    const accept = () => {
      if (name.value.trim()) send({ t: "pick", w, path: name.value.startsWith("/") ? name.value : join(m.dir, name.value) });
    };
    const cancel = () => send({ t: "pick", w, cancel: true });
    buttons.append(makeButton(m.save ? "Save" : "Open", accept), makeButton("Cancel", cancel));
    onKey(el, "Escape", cancel);
    el.append(caption, pane, buttons);
    placeCentred(el);
    desk.append(el);
    win.nameInput = name;
    windows.set(w, win);
    name.focus();
  }

  connect();
})();
