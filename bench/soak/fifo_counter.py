#!/usr/bin/env python3
"""Reads a card's output from a named pipe (the card's `file:` output bound to
it) and counts it, so that a long play costs no disk.

    fifo_counter.py FIFO      one JSON line when the writer closes

Reports bytes, the time from the first byte to the last, the average rate over
that time, the rate of each 10 s window, and whether every 188th byte from the
first sync byte is a sync byte (misaligned bytes would show there). Reads in
1 MiB pieces with a 1 MiB pipe, so the reader never holds the card up.
"""
import fcntl
import json
import os
import sys
import time

PACKET = 188


def main():
    path = sys.argv[1]
    fd = os.open(path, os.O_RDONLY)  # blocks until the card's output opens it
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    total = 0
    first = last = None
    windows = []  # bytes per 10 s window from the first byte
    phase = None  # offset of the packet grid in the stream
    carry = b""
    bad_sync = 0
    while True:
        data = os.read(fd, 1 << 20)
        if not data:
            break
        now = time.monotonic()
        if first is None:
            first = now
        last = now
        w = int((now - first) // 10)
        while len(windows) <= w:
            windows.append(0)
        windows[w] += len(data)
        total += len(data)
        buf = carry + data
        if phase is None:
            phase = buf.find(b"\x47")
            if phase < 0:
                carry = b""
                continue
            buf = buf[phase:]
        whole = len(buf) - len(buf) % PACKET
        bad_sync += whole // PACKET - buf[0:whole:PACKET].count(0x47)
        carry = buf[whole:]
    os.close(fd)
    span = (last - first) if first is not None else 0.0
    print(json.dumps(dict(bytes=total, seconds=round(span, 3),
                          mbit_s=round(total * 8 / span / 1e6, 3) if span > 0 else None,
                          window_mbit_s=[round(b * 8 / 10 / 1e6, 3) for b in windows],
                          leading=phase, bad_sync=bad_sync)))


if __name__ == "__main__":
    main()
