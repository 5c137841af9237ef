#!/usr/bin/env python3
"""Samples a process's threads in /proc every half second until it exits and
prints, as JSON, each thread's name, id and CPU seconds (user + system) at its
last sample. A thread that ended between samples shows what it had used at
the sample before; the process total comes from /usr/bin/time.

    thread_cpu.py PID
"""
import json
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        threads[tid] = (name, (int(fields[11]) + int(fields[12])) / TICK)
    return threads


def main():
    pid = int(sys.argv[1])
    seen = {}
    while True:
        try:
            seen.update(sample(pid))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.5)
    # Threads are keyed "name/tid" so that unnamed threads, which carry the
    # program's name, stay apart.
    threads = {f"{name}/{tid}": round(cpu, 2) for tid, (name, cpu) in seen.items()}
    print(json.dumps(dict(sorted(threads.items(), key=lambda kv: -kv[1]))))


if __name__ == "__main__":
    main()
