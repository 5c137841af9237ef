#!/usr/bin/env python3
"""Watches /proc/net/udp for sockets bound to the given local ports and
prints, when PROCESS exits, the most datagrams the kernel dropped at each
(a full receive buffer), with the buffer's largest fill seen.

    udp_drops.py PID PORT...
"""
import json
import os
import sys
import time


def sample(ports):
    seen = {}
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            if port in ports:
                rx_queue = int(fields[4].split(":")[1], 16)
                drops = int(fields[12])
                old = seen.get(port, (0, 0))
                seen[port] = (old[0] + drops, max(old[1], rx_queue))
    return seen


def main():
    pid = int(sys.argv[1])
    ports = {int(p) for p in sys.argv[2:]}
    result = {p: dict(drops=0, max_queue_bytes=0) for p in ports}
    while os.path.exists(f"/proc/{pid}"):
        for port, (drops, queue) in sample(ports).items():
            r = result[port]
            r["drops"] = max(r["drops"], drops)
            r["max_queue_bytes"] = max(r["max_queue_bytes"], queue)
        time.sleep(0.2)
    print(json.dumps({str(k): v for k, v in sorted(result.items())}))


if __name__ == "__main__":
    main()
