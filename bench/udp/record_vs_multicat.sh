#!/usr/bin/env bash
# Records one UDP transport stream with `tsdeckctl record` (a card whose
# asi_in is udp://) and with multicat at the same time, then checks both
# files and compares the CPU each recorder used.
#
# One sender on 127.0.0.1 sends every datagram to two ports, one per
# recorder, so both get the same bytes on the same clock. The sender starts
# first and outlasts both recorders; each recorder keeps DURATION seconds of
# the stream, and the checker tells whether that slice is whole (sequence
# numbers contiguous, continuity counters per PID unbroken).
#
#   bench/udp/record_vs_multicat.sh
#
# Environment: TSDECKCTL (default build/hudp/bin/tsdeckctl, else
# build/default/bin/tsdeckctl), RATE (Mbit/s, 200), DURATION (s, 60),
# PORT (the card's port; multicat gets PORT+1; 47010), WORK (scratch
# directory, /tmp/tsdeck-udp-record), KEEP=1 to keep the recordings,
# RT_RECORDERS=1 to run both recorders at a real-time priority (below the
# sender's): on a machine busy with other work this shows whether each
# recorder keeps up when it gets the processor, rather than how the
# scheduler shares it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATE=${RATE:-200}
DURATION=${DURATION:-60}
PORT=${PORT:-47010}
WORK=${WORK:-/tmp/tsdeck-udp-record}
if [[ -z "${TSDECKCTL:-}" ]]; then
    for c in "$root/build/hudp/bin/tsdeckctl" "$root/build/default/bin/tsdeckctl"; do
        [[ -x "$c" ]] && { TSDECKCTL=$c; break; }
    done
fi
[[ -x "${TSDECKCTL:-}" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
command -v multicat >/dev/null || { echo "multicat is not installed (scripts/setup.sh)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK"
g++ -O2 -std=c++20 -Wall -o "$WORK/ts_udp_sender" "$here/ts_udp_sender.cpp"

cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_in = "udp://127.0.0.1:$PORT"
TOML

hms=$(printf '%02d:%02d:%02d' $((DURATION / 3600)) $((DURATION % 3600 / 60)) $((DURATION % 60)))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The sender runs long enough to cover the recorders' start-up and their
# whole DURATION. On a busy machine a late sender sends what is due in one
# burst, which the recorders' socket buffers must absorb: a real-time
# priority keeps it on time where it can be had (root), for both alike.
rt=()
if chrt -f 10 true 2>/dev/null; then rt=(chrt -f 10); fi
"${rt[@]}" "$WORK/ts_udp_sender" --rate "$RATE" --seconds $((DURATION + 12)) \
    --dest "127.0.0.1:$PORT" --dest "127.0.0.1:$((PORT + 1))" > "$WORK/sender.out" &
sender=$!
pids+=("$sender")
python3 "$here/udp_drops.py" "$sender" "$PORT" $((PORT + 1)) > "$WORK/drops.json" &
sleep 2

rec_rt=()
if [[ "${RT_RECORDERS:-0}" == 1 ]]; then
    chrt -f 5 true 2>/dev/null || { echo "RT_RECORDERS=1 needs chrt -f (root)" >&2; exit 2; }
    rec_rt=(chrt -f 5)
fi
TSDECK_MACHINE="$WORK/machine.toml" "${rec_rt[@]}" /usr/bin/time -v -o "$WORK/tsdeck.time" \
    "$TSDECKCTL" record "$WORK/tsdeck.ts" --time "$hms" > "$WORK/tsdeck.out" 2> "$WORK/tsdeck.err" &
tsdeck_time=$!
pids+=("$tsdeck_time")
"${rec_rt[@]}" /usr/bin/time -v -o "$WORK/multicat.time" \
    multicat -u -d $((DURATION * 27000000)) "@127.0.0.1:$((PORT + 1))" "$WORK/multicat.ts" \
    > "$WORK/multicat.out" 2> "$WORK/multicat.err" &
multicat_time=$!
pids+=("$multicat_time")

# Per-thread CPU of each recorder, sampled from /proc while it runs.
child_of() { local p; for _ in $(seq 50); do p=$(pgrep -P "$1" | head -n1) && [[ -n "$p" ]] && { echo "$p"; return; }; sleep 0.1; done; }
python3 "$here/thread_cpu.py" "$(child_of "$tsdeck_time")" > "$WORK/tsdeck.threads" &
python3 "$here/thread_cpu.py" "$(child_of "$multicat_time")" > "$WORK/multicat.threads" &

tsdeck_rc=0; wait "$tsdeck_time" || tsdeck_rc=$?
multicat_rc=0; wait "$multicat_time" || multicat_rc=$?
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
wait "$sender" || true
pids=()
wait

python3 "$here/ts_check.py" "$WORK/tsdeck.ts" "$WORK/multicat.ts" > "$WORK/check.jsonl"

python3 - "$WORK" "$RATE" "$DURATION" "$tsdeck_rc" "$multicat_rc" "$load_before" "$load_end" "$PORT" "${rt[*]:-none}" "${rec_rt[*]:-none}" <<'PY'
import json, re, sys
work, rate, duration, trc, mrc, load0, load1, port, rt, rec_rt = sys.argv[1:]
drops = json.load(open(f"{work}/drops.json"))
socket_drops = {"tsdeck": drops[port], "multicat": drops[str(int(port) + 1)]}
rate, duration = float(rate), float(duration)

def cpu(path):
    text = open(path).read()
    u = float(re.search(r"User time \(seconds\): ([\d.]+)", text).group(1))
    s = float(re.search(r"System time \(seconds\): ([\d.]+)", text).group(1))
    wall = re.search(r"Elapsed \(wall clock\) time.*: ([\d:.]+)", text).group(1)
    secs = 0.0
    for part in wall.split(":"):
        secs = secs * 60 + float(part)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return u, s, secs, rss

sender = dict(zip(*[iter(open(f"{work}/sender.out").read().split())] * 2))
checks = [json.loads(l) for l in open(f"{work}/check.jsonl")]
print(f"sender: {sender['bytes']} bytes in {sender['seconds']} s to each port "
      f"({rate:g} Mbit/s, latest batch {sender['late_max_us']} us after its time, priority: {rt}), "
      f"refused {sender['refused']}")
print(f"load average: {load0} at start, {load1} at end; recorders' priority: {rec_rt}")
print(f"tsdeckctl summary: {open(f'{work}/tsdeck.out').read().strip()}  (exit {trc})")
print(f"multicat exit {mrc}")
print()
head = f"{'recorder':<10} {'bytes':>13} {'window bytes':>13} {'missing pkts':>12} {'cc errors':>9} {'sync lost':>9} " \
       f"{'sock drops':>10} {'seconds':>8} {'user s':>7} {'sys s':>7} {'cpu s':>7} {'cpu %':>6} {'max RSS':>9}"
print(head)
rows = {}
for name, c in zip(("tsdeck", "multicat"), checks):
    u, s, wall, rss = cpu(f"{work}/{name}.time")
    window = (c["seq_last"] - c["seq_first"] + 1) * 188 if c.get("seq_last") is not None else 0
    seconds = c["bytes"] * 8 / (rate * 1e6)
    rows[name] = u + s
    print(f"{name:<10} {c['bytes']:>13} {window:>13} {c['seq_missing']:>12} {c['cc_errors']:>9} {c['lost_sync']:>9} "
          f"{socket_drops[name]['drops']:>10} {seconds:>8.2f} {u:>7.2f} {s:>7.2f} {u + s:>7.2f} {100 * (u + s) / wall:>6.1f} {rss:>7} kB")
print()
print("window bytes: the stream between the first and the last packet the recorder kept, as sent;")
print("sock drops: datagrams the kernel dropped at the recorder's full socket buffer (7 packets each);")
print("seconds: recorded bytes at the sent rate. Recordings may begin and end inside a packet")
for name in ("tsdeck", "multicat"):
    print(f"  {name}: socket receive queue at most {socket_drops[name]['max_queue_bytes']} bytes")
for name, c in zip(("tsdeck", "multicat"), checks):
    print(f"  {name}: {c['leading']} bytes before the first whole packet, {c['trailing']} after the last; "
          f"null packets {c['null_packets']}; first CC errors {c['first_cc_errors']}")
if rows["multicat"] > 0:
    print(f"CPU tsdeck / multicat: {rows['tsdeck'] / rows['multicat']:.2f}x")
for name in ("tsdeck", "multicat"):
    print(f"{name} threads (cpu s): {open(f'{work}/{name}.threads').read().strip()}")
PY

if [[ "${KEEP:-0}" != 1 ]]; then rm -f "$WORK/tsdeck.ts" "$WORK/multicat.ts" "$WORK/multicat.aux"; fi
