#!/usr/bin/env python3
"""Prints the soak's figures from the files soak.sh leaves in its results
directory.

    report.py DIR SECONDS REC_MBIT PLAY_MBIT REC_RC PLAY_RC LOAD_START LOAD_END
"""
import json
import re
import sys


def time_v(path):
    text = open(path).read()
    def num(label):
        m = re.search(label + r": ([\d.]+)", text)
        return float(m.group(1)) if m else None
    wall = re.search(r"Elapsed \(wall clock\) time.*: ([\d:.]+)", text)
    secs = 0.0
    for part in (wall.group(1).split(":") if wall else []):
        secs = secs * 60 + float(part)
    return dict(user=num(r"User time \(seconds\)"), sys=num(r"System time \(seconds\)"), wall=secs,
                max_rss_kb=num(r"Maximum resident set size \(kbytes\)"))


def samples(path):
    try:
        return json.loads(open(path).read())
    except (OSError, ValueError):
        return {}


def mem_line(name, s, t):
    if not s or "samples" not in s:
        return f"{name}: no samples"
    after_1min = [x["rss_kb"] for x in s["samples"] if x["t"] >= 60]
    steady = (f", from the first minute on {min(after_1min) / 1024:.1f}..{max(after_1min) / 1024:.1f} MiB"
              if after_1min else "")
    return (f"{name}: RSS start {s['rss_start_kb'] / 1024:.1f} MiB, end {s['rss_end_kb'] / 1024:.1f} MiB, "
            f"max {s['rss_max_kb'] / 1024:.1f} MiB (time -v: {t['max_rss_kb'] / 1024:.1f} MiB){steady}; "
            f"anonymous {s['samples'][0].get('anon_kb', 0) / 1024:.1f} -> {s['samples'][-1].get('anon_kb', 0) / 1024:.1f} MiB; "
            f"descriptors {s['fds_start']} -> {s['fds_end']} (max {s['fds_max']}); "
            f"threads {s['threads_start']} -> {s['threads_end']}; "
            f"CPU {t['user']:.1f} s user + {t['sys']:.1f} s sys in {t['wall']:.1f} s "
            f"({(t['user'] + t['sys']) / t['wall'] * 100 if t['wall'] else 0:.0f} % of a core)")


def main():
    d, seconds, rec_mbit, play_mbit, rec_rc, play_rc, load0, load1 = sys.argv[1:]
    seconds, rec_mbit, play_mbit = int(seconds), float(rec_mbit), float(play_mbit)
    chk = json.loads(open(f"{d}/record.check").read())
    rt, pt = time_v(f"{d}/record.time"), time_v(f"{d}/play.time")
    rs, ps = samples(f"{d}/record.samples"), samples(f"{d}/play.samples")
    out = json.loads(open(f"{d}/output.json").read().strip() or "{}")
    loads = open(f"{d}/load").read().split("\n")
    print(f"duration {seconds} s; load average {load0} at start, {load1} at end; "
          f"1-min load each minute: {' '.join(l.split()[0] for l in loads if l.strip())}")
    print(f"record: exit {rec_rc}; summary: {open(f'{d}/record.out').read().strip()}")
    err = open(f"{d}/record.err").read().strip().splitlines()
    print(f"record stderr: {len(err)} lines" + (f", last: {err[-1][-200:]!r}" if err else ""))
    try:
        events = [json.loads(line) for line in open(f"{d}/record.log") if line.strip()]
    except (OSError, ValueError):
        events = []
    if events:
        kinds = {}
        for e in events:
            kinds[e["event"]] = kinds.get(e["event"], 0) + 1
        stalls = [e["ms"] for e in events if e["event"] == "writer_stall"]
        highs = [e["blocks"] for e in events if e["event"] == "queue_high"]
        print(f"record log: events {kinds}; writer stalls (ms) {stalls[:20]}; queue high-water marks (blocks) {highs}")
        print(f"record log end: {json.dumps(events[-1])}")
    nominal = rec_mbit * 1e6 / 8 * seconds
    if "error" in chk:
        print(f"recording: not checked: {chk['error']}")
        chk = None
    data = chk["pids"].get("0x0101", 0) if chk else 0
    span = (chk["seq_last"] - chk["seq_first"] + 1) if chk and chk.get("seq_first") is not None else 0
    if chk:
        print(f"recording: {chk['bytes']} bytes ({chk['bytes'] / nominal * 100:.3f} % of {rec_mbit:g} Mbit/s x {seconds} s "
              f"= {nominal:.0f}); {chk['packets']} whole packets, {chk['leading']} bytes before the first, "
              f"{chk['trailing']} after the last")
        print(f"generator run: sequence {chk['seq_first']}..{chk['seq_last']} = {span} data packets, "
              f"{data} recorded; gaps {chk['seq_gaps']} ({chk['seq_missing']} missing), backwards {chk['seq_backwards']}, "
              f"CC errors {chk['cc_errors']}, sync losses {chk['sync_losses']} ({chk.get('breaks_at_blocks', 0)} at a "
              f"block boundary: the card's input FIFO ran over), cut packets {chk.get('cut_packets', 0)}; PIDs {chk['pids']}"
              + (f"; first errors {chk['first_errors']}" if chk["first_errors"] else "") + f"; verdict {'ok' if chk.get('ok') else 'NOT OK'}")
    print(f"play: exit {play_rc}; summary: {open(f'{d}/play.out').read().strip()}")
    err = open(f"{d}/play.err").read().strip().splitlines()
    print(f"play stderr: {len(err)} lines" + (f", last: {err[-1][-200:]!r}" if err else ""))
    if out:
        w = out.get("window_mbit_s", [])
        inner = w[:-1] if len(w) > 1 else w  # the last window is partial
        print(f"card output: {out['bytes']} bytes in {out['seconds']} s from its first byte to its last = "
              f"{out['mbit_s']} Mbit/s; 10 s windows (the last, partial, left out) "
              f"{min(inner) if inner else '-'}..{max(inner) if inner else '-'} Mbit/s; "
              f"misplaced sync bytes {out['bad_sync']}; behind the play rate over that span by "
              f"{play_mbit * 1e6 / 8 * out['seconds'] - out['bytes']:.0f} bytes")
        print("output underflows: not observable from outside the process (the card's counter is internal); "
              "an underflow restarts the card's schedule without the missed bytes, so it would show here as "
              "bytes behind the play rate (beyond a read's worth, ~1 MiB) and as a 10 s window below it")
    print(mem_line("recorder", rs, rt))
    print(mem_line("player", ps, pt))


if __name__ == "__main__":
    main()
