#!/usr/bin/env python3
"""Receives TS datagrams on one UDP port and compares each datagram's kernel
receive time (SO_TIMESTAMPNS) with the PCR it carries.

    pcr_receiver.py --port PORT [--pcr-pid 0x100] [--rate MBIT] [--idle S] [--timeout S]

For each datagram holding a PCR on the PCR PID, the PCR is moved to the end
of the datagram (plus the packets after the PCR packet, at the stream's rate),
because a datagram can only leave once its last packet is due. Measuring starts
at the first PCR (a card plays stuffing before the file's data); then
    d = (arrival - first arrival) - (PCR time - first PCR time)
and, after removing the median of d (a constant offset), the median, p95 and
maximum of |d| are reported in microseconds, with the slope of a least-squares
line through d (a rate that is off shows as ppm). Ends IDLE seconds after the
last PCR datagram, or at TIMEOUT. Prints one JSON line.
"""
import argparse
import json
import select
import socket
import statistics
import struct
import time

PACKET = 188
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SCM_TIMESTAMPNS = SO_TIMESTAMPNS


def percentile(values, p):
    s = sorted(values)
    if not s:
        return None
    k = (len(s) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pcr-pid", type=lambda s: int(s, 0), default=0x100)
    ap.add_argument("--rate", type=float, required=True, help="the stream's rate in Mbit/s")
    ap.add_argument("--idle", type=float, default=1.5)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--ready", help="file created once the socket is bound")
    a = ap.parse_args()
    packet_ns = PACKET * 8 / (a.rate * 1e6) * 1e9

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind(("127.0.0.1", a.port))
    if a.ready:
        open(a.ready, "w").close()

    datagrams = nulls_only = cc_errors = 0
    sizes = {}
    cc = {}
    samples = []  # (arrival ns, PCR-derived due time ns)
    start = time.monotonic()
    last_pcr_at = None
    while True:
        now = time.monotonic()
        if now - start > a.timeout:
            break
        if last_pcr_at is not None and now - last_pcr_at > a.idle:
            break
        r, _, _ = select.select([sock], [], [], 0.2)
        if not r:
            continue
        data, anc, _, _ = sock.recvmsg(65536, 64)
        arrival = None
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", payload[:16])
                arrival = sec * 1_000_000_000 + nsec
        datagrams += 1
        sizes[len(data)] = sizes.get(len(data), 0) + 1
        n = len(data) // PACKET
        only_null = True
        for k in range(n):
            p = k * PACKET
            if data[p] != 0x47:
                continue
            pid = ((data[p + 1] & 0x1F) << 8) | data[p + 2]
            if pid == 0x1FFF:
                continue
            only_null = False
            afc = (data[p + 3] >> 4) & 3
            if afc & 1:
                prev = cc.get(pid)
                counter = data[p + 3] & 0x0F
                if prev is not None and counter != (prev + 1) & 0x0F:
                    cc_errors += 1
                cc[pid] = counter
            if pid == a.pcr_pid and afc & 2 and data[p + 4] >= 7 and data[p + 5] & 0x10:
                b = data[p + 6:p + 12]
                base = (b[0] << 25) | (b[1] << 17) | (b[2] << 9) | (b[3] << 1) | (b[4] >> 7)
                ext = ((b[4] & 1) << 8) | b[5]
                pcr_ns = (base * 300 + ext) * 1000 / 27
                due = pcr_ns + (n - k) * packet_ns
                samples.append((arrival, due))
                last_pcr_at = time.monotonic()
        if only_null:
            nulls_only += 1

    result = dict(datagrams=datagrams, stuffing_datagrams=nulls_only, sizes=sizes, cc_errors=cc_errors,
                  pcrs=len(samples))
    if len(samples) >= 3 and all(s[0] is not None for s in samples):
        a0, p0 = samples[0]
        d = [(arr - a0) - (due - p0) for arr, due in samples]
        offset = statistics.median(d)
        dev = [abs(x - offset) / 1000 for x in d]
        xs = [(due - p0) / 1e9 for _, due in samples]
        mx, my = statistics.fmean(xs), statistics.fmean(d)
        sxx = sum((x - mx) ** 2 for x in xs)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, d)) / sxx if sxx else 0.0
        result.update(median_us=round(statistics.median(dev), 1), p95_us=round(percentile(dev, 0.95), 1),
                      max_us=round(max(dev), 1), slope_ppm=round(slope / 1e3, 2),
                      span_s=round(xs[-1], 3), arrival_span_s=round((samples[-1][0] - a0) / 1e9, 3))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
