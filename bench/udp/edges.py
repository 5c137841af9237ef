#!/usr/bin/env python3
"""The edges of a play, beside multicat: start latency (the command started
-> the file's first byte at the receiver) and end latency (the last byte's
due time -> the program's exit), for one CBR file at each rate, played by
`tsdeckctl play --mode single` to the card's udp:// output and to the USB
box's udp:// output, and by `multicat -U` to UDP. All in one call, with the
machine's load beside each figure.

    bench/udp/edges.py [--rates 1,4,38,213] [--seconds 5] [--runs 3]

The receiver (a thread of this script, on the loopback) stamps each
datagram as it arrives (time.monotonic, the clock the launch is stamped
on). The file's packets carry their index (make_cbr_ts.py): the first byte
is the first datagram with a packet of the file, and the null packets
before it are the stuffing that stood ahead of it. The last byte's due time
is the first byte's arrival plus the file's length at its rate. The
receiver also checks that every packet of the file arrived, in order.

Environment: TSDECKCTL (default build/default/bin/tsdeckctl), PORT (47400),
WORK (/tmp/tsdeck-edges).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PACKET = 188


class Receiver(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.stop = False
        self.first = None      # arrival of the first datagram with a file packet
        self.last = None       # arrival of the last datagram with a file packet
        self.stuffing = 0      # null packets' bytes before the first file packet
        self.packets = 0       # file packets received
        self.out_of_order = 0
        self.next_index = 0
        self.start()

    def run(self):
        while not self.stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            now = time.monotonic()
            real = False
            for at in range(0, len(data) - PACKET + 1, PACKET):
                pid = (data[at + 1] & 0x1F) << 8 | data[at + 2]
                if pid == 0x1FFF:
                    if self.first is None:
                        self.stuffing += PACKET
                    continue
                real = True
                # make_cbr_ts.py: the index follows the header, and the
                # adaptation field of a PCR packet (PID 0x100).
                off = at + (12 if pid == 0x100 else 4)
                index = int.from_bytes(data[off:off + 8], "big")
                if index != self.next_index:
                    self.out_of_order += 1
                self.next_index = index + 1
                self.packets += 1
            if real:
                if self.first is None:
                    self.first = now
                self.last = now

    def close(self):
        self.stop = True
        self.join()
        self.sock.close()


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_one(kind, cmd, env, port, file_bytes, rate_mbit):
    rx = Receiver(port)
    load = loadavg()
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    t_exit = time.monotonic()
    time.sleep(0.3)  # datagrams still in the socket's queue
    rx.close()
    packets = file_bytes // PACKET
    r = {"kind": kind, "rc": proc.returncode, "load": load, "packets": rx.packets, "expected": packets,
         "out_of_order": rx.out_of_order, "stuffing": rx.stuffing}
    if rx.first is None:
        r.update(start=None, end=None)
    else:
        due_last = rx.first + file_bytes * 8 / (rate_mbit * 1e6)
        r.update(start=rx.first - t0, end=t_exit - due_last, last_late=rx.last - due_last)
    if proc.returncode != 0:
        r["err"] = proc.stderr.strip().splitlines()[-1:] if proc.stderr else []
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rates", default="1,4,38,213")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    tsdeckctl = os.environ.get("TSDECKCTL", os.path.join(ROOT, "build/default/bin/tsdeckctl"))
    port = int(os.environ.get("PORT", "47400"))
    work = os.environ.get("WORK", "/tmp/tsdeck-edges")
    if not os.access(tsdeckctl, os.X_OK):
        sys.exit("no tsdeckctl: build it or set TSDECKCTL")
    for tool in ("multicat", "ingests"):
        if subprocess.run(["sh", "-c", "command -v " + tool], stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit(tool + " is not installed (scripts/setup.sh)")
    os.makedirs(os.path.join(work, "run"), exist_ok=True)
    os.chmod(os.path.join(work, "run"), 0o700)
    machine = os.path.join(work, "machine.toml")
    with open(machine, "w") as f:
        f.write('pace = true\n[[card]]\nasi_in = "null"\nasi_out = "udp://127.0.0.1:%d"\n'
                '[usb]\npresent = true\nout = "udp://127.0.0.1:%d"\n' % (port, port))
    env = dict(os.environ, TSDECK_MACHINE=machine, XDG_RUNTIME_DIR=os.path.join(work, "run"))

    print(f"{'rate':>5} {'output':8} {'start ms (median, runs)':>28} {'end ms (median, runs)':>28} "
          f"{'stuffing first':>15} {'packets':>9} load")
    for rate in [float(x) for x in a.rates.split(",")]:
        ts = os.path.join(work, f"cbr{rate:g}.ts")
        subprocess.run([sys.executable, os.path.join(HERE, "make_cbr_ts.py"), "--rate", str(rate), "--seconds",
                        str(a.seconds), ts], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ingests", "-p", "256", ts], cwd=work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        size = os.path.getsize(ts)
        jobs = [
            ("card", [tsdeckctl, "play", "--output", "pci", "--mode", "single", ts]),
            ("box", [tsdeckctl, "play", "--output", "usb", "--mode", "single", ts]),
            ("multicat", ["multicat", "-U", ts, "127.0.0.1:%d" % port]),
        ]
        results = {kind: [] for kind, _ in jobs}
        for _ in range(a.runs):
            for kind, cmd in jobs:  # interleaved: each pair sees the same load
                results[kind].append(run_one(kind, cmd, env, port, size, rate))
        for kind, _ in jobs:
            rs = results[kind]
            ok = [r for r in rs if r["start"] is not None]
            starts = [r["start"] * 1000 for r in ok]
            ends = [r["end"] * 1000 for r in ok]
            fmt = lambda xs: (f"{statistics.median(xs):7.1f} ({', '.join(f'{x:.0f}' for x in xs)})" if xs else "-")
            stuffing = max((r["stuffing"] for r in rs), default=0)
            packets = min((r["packets"] for r in rs), default=0)
            bad = [r for r in rs if r["rc"] != 0 or r["packets"] != r["expected"] or r["out_of_order"]]
            print(f"{rate:5g} {kind:8} {fmt(starts):>28} {fmt(ends):>28} {stuffing:>15} "
                  f"{packets:>9}/{rs[0]['expected']} {rs[0]['load']}" + (f"  FAULTS {bad}" if bad else ""))


if __name__ == "__main__":
    main()
