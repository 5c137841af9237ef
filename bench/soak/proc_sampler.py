#!/usr/bin/env python3
"""Samples a process from /proc until it ends: resident memory (VmRSS, and
of it RssAnon and RssFile),
open descriptors (/proc/PID/fd), threads, and CPU (utime + stime).

    proc_sampler.py PID [INTERVAL_S]     one JSON line when the process ends

The first sample is taken at once, then every INTERVAL_S seconds (10); the
last one as late as possible before the process goes (CPU from it is the
process's own figure up to that moment; /usr/bin/time has the final one).
"""
import json
import os
import sys
import time


def sample(pid, tick):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return dict(t=round(time.monotonic(), 3),
                rss_kb=int(status["VmRSS"].split()[0]),
                anon_kb=int(status["RssAnon"].split()[0]),
                file_kb=int(status["RssFile"].split()[0]),
                threads=int(status["Threads"]),
                fds=fds,
                cpu_s=(int(fields[11]) + int(fields[12])) / tick)


def main():
    pid = int(sys.argv[1])
    interval = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    tick = os.sysconf("SC_CLK_TCK")
    samples = []
    t0 = time.monotonic()
    next_at = t0
    while True:
        try:
            s = sample(pid, tick)
        except (FileNotFoundError, ProcessLookupError, KeyError, IndexError):
            break  # gone (or a zombie without status lines)
        s["t"] = round(s["t"] - t0, 1)
        # Between the periodic samples keep only the latest as "last".
        if time.monotonic() >= next_at:
            samples.append(s)
            next_at += interval
        last = s
        time.sleep(0.5)
    if not samples:
        print(json.dumps(dict(pid=pid, error="process not found")))
        return
    if last is not samples[-1]:
        samples.append(last)
    rss = [s["rss_kb"] for s in samples]
    print(json.dumps(dict(pid=pid, samples=samples, rss_start_kb=rss[0], rss_end_kb=rss[-1],
                          rss_max_kb=max(rss), fds_start=samples[0]["fds"], fds_end=samples[-1]["fds"],
                          fds_max=max(s["fds"] for s in samples),
                          threads_start=samples[0]["threads"], threads_end=samples[-1]["threads"],
                          cpu_s_last=samples[-1]["cpu_s"])))


if __name__ == "__main__":
    main()
