// The attackers of web_load_bench.mjs, in a process of their own so that
// they neither slow the benchmark's browser driver nor are slowed by it.
//
//   node attackers.mjs hold PORT COUNT
//     COUNT TCP connections that never send a byte (so never show the
//     token), from 127.0.0.2 on, at most 8 per address; any the server
//     closes is opened again a second later, so the attacker always tries
//     to hold COUNT.
//   node attackers.mjs flood PORT TOKEN
//     One page holding the token that types into the dialog's first text
//     field as fast as the connection takes it and never reads past the
//     greeting; when tsdeck closes it, it connects again at once.
//
// Every second, and once more at SIGTERM (after which it exits), a line of
// JSON with its counts on stdout.
import net from "node:net";
import crypto from "node:crypto";

const [mode, portText, arg] = process.argv.slice(2);
const port = Number(portText);
const counts = { connections: 0, closed: 0, open: 0, messages: 0, bytes: 0 };
const report = () => process.stdout.write(JSON.stringify(counts) + "\n");
setInterval(report, 1000);
const sockets = new Set();
let stopping = false;
process.on("SIGTERM", () => {
  stopping = true;
  for (const s of sockets) s.destroy();
  report();
  process.exit(0);
});

function track(socket, onClose) {
  sockets.add(socket);
  ++counts.connections;
  ++counts.open;
  socket.on("error", () => {});
  socket.on("close", () => {
    sockets.delete(socket);
    --counts.open;
    ++counts.closed;
    if (!stopping) onClose();
  });
}

function hold(count) {
  const open = (i) => {
    const socket = net.connect({ port, host: "127.0.0.1", localAddress: "127.0.0." + (2 + Math.floor(i / 8)) });
    track(socket, () => setTimeout(() => open(i), 1000));
  };
  for (let i = 0; i < count; ++i) open(i);
}

// A client's text frame: masked, as the protocol wants from clients.
function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n]) : Buffer.from([0x81, 0x80 | 126, n >> 8, n & 0xff]);
  const mask = crypto.randomBytes(4);
  for (let i = 0; i < n; ++i) payload[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, payload]);
}

// The server's frames in data (unmasked, whole messages), and what is left over.
function unframe(data) {
  const texts = [];
  let at = 0;
  for (;;) {
    if (data.length - at < 2) break;
    let n = data[at + 1] & 0x7f;
    let start = at + 2;
    if (n === 126) {
      if (data.length - at < 4) break;
      n = data.readUInt16BE(at + 2);
      start = at + 4;
    } else if (n === 127) {
      if (data.length - at < 10) break;
      n = Number(data.readBigUInt64BE(at + 2));
      start = at + 10;
    }
    if (data.length < start + n) break;
    if ((data[at] & 0x0f) === 1) texts.push(data.subarray(start, start + n).toString());
    at = start + n;
  }
  return { texts, rest: data.subarray(at) };
}

function flood(token) {
  const site = "127.0.0.1:" + port;
  const socket = net.connect({ port, host: "127.0.0.1" });
  track(socket, () => setImmediate(() => flood(token)));
  socket.on("connect", () => socket.write(
    `GET /ws?token=${token} HTTP/1.1\r\nHost: ${site}\r\nOrigin: http://${site}\r\nUpgrade: websocket\r\n` +
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  let data = Buffer.alloc(0);
  let upgraded = false;
  const onData = (d) => {
    data = Buffer.concat([data, d]);
    if (!upgraded) {
      const end = data.indexOf("\r\n\r\n");
      if (end < 0) return;
      upgraded = true;
      data = data.subarray(end + 4);
    }
    const { texts, rest } = unframe(data);
    data = rest;
    for (const text of texts) {
      const m = JSON.parse(text);
      const field = m.t === "open" && m.kind === "dialog" && m.controls.find((c) => c.kind === "edit" && c.on && c.vis);
      if (!field) continue;
      // From here on it reads nothing more.
      socket.off("data", onData);
      socket.pause();
      send(socket, m.w, field.id);
      return;
    }
  };
  socket.on("data", onData);
}

async function send(socket, w, id) {
  for (let seq = 1; !socket.destroyed; ++seq) {
    const bytes = frame(JSON.stringify({ t: "type", w, id, text: "flood " + seq, seq }));
    ++counts.messages;
    counts.bytes += bytes.length;
    // Now and then a turn of the loop, for the counts and the close.
    if (seq % 256 === 0) await new Promise(setImmediate);
    if (!socket.write(bytes)) {
      await new Promise((resolve) => {
        socket.once("drain", resolve);
        socket.once("close", resolve);
      });
    }
  }
}

if (mode === "hold") hold(Number(arg));
else if (mode === "flood") flood(arg);
else {
  console.error("usage: node attackers.mjs hold PORT COUNT | flood PORT TOKEN");
  process.exit(2);
}
