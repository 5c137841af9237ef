#!/usr/bin/env bash
# Records one UDP transport stream with `tsdeckctl record` (a card whose
# asi_in is udp://) and with multicat at the same time, then checks both
# files and compares what each recorder cost: CPU, wake-ups, memory.
#
# One sender on 127.0.0.1 sends every datagram to two ports, one per
# recorder, so both get the same bytes on the same clock. The sender starts
# first and outlasts both recorders; each recorder keeps DURATION seconds of
# the stream, and the checker tells whether that slice is whole (sequence
# numbers contiguous, continuity counters per PID unbroken). This pair runs
# RUNS times at each of RATES; each run prints a line per recorder, each
# rate a line of medians.
#
#   bench/udp/record_vs_multicat.sh
#
# Environment: TSDECKCTL (default build/hudp/bin/tsdeckctl, else
# build/default/bin/tsdeckctl), RATES (Mbit/s, "1 8 38 213"), RUNS (pairs
# per rate, 3), DURATION (s, 10), PORT (the card's port; multicat gets
# PORT+1; 47010), WORK (scratch directory, /tmp/tsdeck-udp-record), KEEP=1 to
# keep the last run's recordings, THREADS=1 to show each run's per-thread
# CPU, RT_RECORDERS=1 to run both recorders at a real-time priority (below
# the sender's): on a machine busy with other work this shows whether each
# recorder keeps up when it gets the processor, rather than how the
# scheduler shares it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATES=${RATES:-1 8 38 213}
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
PORT=${PORT:-47010}
WORK=${WORK:-/tmp/tsdeck-udp-record}
if [[ -z "${TSDECKCTL:-}" ]]; then
    for c in "$root/build/hudp/bin/tsdeckctl" "$root/build/default/bin/tsdeckctl"; do
        [[ -x "$c" ]] && { TSDECKCTL=$c; break; }
    done
fi
[[ -x "${TSDECKCTL:-}" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
command -v multicat >/dev/null || { echo "multicat is not installed (scripts/setup.sh)" >&2; exit 2; }
(( RUNS >= 1 )) || { echo "RUNS must be 1 or more" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK"
g++ -O2 -std=c++20 -Wall -o "$WORK/ts_udp_sender" "$here/ts_udp_sender.cpp"
g++ -O2 -std=c++20 -Wall -o "$WORK/rusage_run" "$here/rusage_run.cpp"

cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_in = "udp://127.0.0.1:$PORT"
TOML

hms=$(printf '%02d:%02d:%02d' $((DURATION / 3600)) $((DURATION % 3600 / 60)) $((DURATION % 60)))
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The sender runs long enough to cover the recorders' start-up and their
# whole DURATION. On a busy machine a late sender sends what is due in one
# burst, which the recorders' socket buffers must absorb: a real-time
# priority keeps it on time where it can be had (root), for both alike.
rt=()
if chrt -f 10 true 2>/dev/null; then rt=(chrt -f 10); fi
rec_rt=()
if [[ "${RT_RECORDERS:-0}" == 1 ]]; then
    chrt -f 5 true 2>/dev/null || { echo "RT_RECORDERS=1 needs chrt -f (root)" >&2; exit 2; }
    rec_rt=(chrt -f 5)
fi
child_of() { local p; for _ in $(seq 50); do p=$(pgrep -P "$1" | head -n1) && [[ -n "$p" ]] && { echo "$p"; return; }; sleep 0.1; done; }

# One pair at RATE into directory $1: both recordings checked, the figures
# left beside them for the summary.
pair() {
    local dir=$1 rate=$2
    mkdir -p "$dir"
    cut -d' ' -f1-3 /proc/loadavg > "$dir/load_start"
    "${rt[@]}" "$WORK/ts_udp_sender" --rate "$rate" --seconds $((DURATION + 8)) \
        --dest "127.0.0.1:$PORT" --dest "127.0.0.1:$((PORT + 1))" > "$dir/sender.out" &
    local sender=$!
    pids+=("$sender")
    python3 "$here/udp_drops.py" "$sender" "$PORT" $((PORT + 1)) > "$dir/drops.json" &
    sleep 2

    TSDECK_MACHINE="$WORK/machine.toml" "${rec_rt[@]}" "$WORK/rusage_run" "$dir/tsdeck.usage" \
        "$TSDECKCTL" record "$dir/tsdeck.ts" --time "$hms" > "$dir/tsdeck.out" 2> "$dir/tsdeck.err" &
    local tsdeck_time=$!
    pids+=("$tsdeck_time")
    "${rec_rt[@]}" "$WORK/rusage_run" "$dir/multicat.usage" \
        multicat -u -d $((DURATION * 27000000)) "@127.0.0.1:$((PORT + 1))" "$dir/multicat.ts" \
        > "$dir/multicat.out" 2> "$dir/multicat.err" &
    local multicat_time=$!
    pids+=("$multicat_time")
    # Per-thread CPU of each recorder, sampled from /proc while it runs.
    python3 "$here/thread_cpu.py" "$(child_of "$tsdeck_time")" > "$dir/tsdeck.threads" &
    python3 "$here/thread_cpu.py" "$(child_of "$multicat_time")" > "$dir/multicat.threads" &

    local rc=0
    wait "$tsdeck_time" || rc=$?
    echo "$rc" > "$dir/tsdeck.rc"
    rc=0
    wait "$multicat_time" || rc=$?
    echo "$rc" > "$dir/multicat.rc"
    cut -d' ' -f1-3 /proc/loadavg > "$dir/load_end"
    wait "$sender" || true
    pids=()
    wait
    python3 "$here/ts_check.py" "$dir/tsdeck.ts" "$dir/multicat.ts" > "$dir/check.jsonl"
    if [[ "${KEEP:-0}" != 1 ]]; then rm -f "$dir/tsdeck.ts" "$dir/multicat.ts" "$dir/multicat.aux"; fi
}

echo "tsdeckctl: $TSDECKCTL; $DURATION s a recording, $RUNS pairs a rate; sender priority: ${rt[*]:-none}," \
     "recorders': ${rec_rt[*]:-none}"
for rate in $RATES; do
    for run in $(seq "$RUNS"); do
        pair "$WORK/$rate/$run" "$rate"
        python3 - "$WORK/$rate/$run" "$rate" "$run" "$PORT" "${THREADS:-0}" <<'PY'
import json, sys
d, rate, run, port, threads = sys.argv[1:]

def timed(path):
    u = json.load(open(path))
    return dict(cpu=u["user"] + u["sys"], vol=u["voluntary"], invol=u["involuntary"], rss=u["max_rss_kb"])

drops = json.load(open(f"{d}/drops.json"))
checks = [json.loads(l) for l in open(f"{d}/check.jsonl")]
result = {"load": open(f"{d}/load_start").read().split()[0]}
for name, c, p in zip(("tsdeck", "multicat"), checks, (port, str(int(port) + 1))):
    t = timed(f"{d}/{name}.usage")
    t["loss"] = c["seq_missing"] + c["cc_errors"]
    t["sock_drops"] = drops[p]["drops"]
    t["bytes"] = c["bytes"]
    t["rc"] = int(open(f"{d}/{name}.rc").read())
    result[name] = t
    print(f"{rate:>4} Mbit/s run {run}  {name:<8} cpu {t['cpu']:7.3f} s  wake-ups {t['vol'] + t['invol']:7d} "
          f"({t['vol']} + {t['invol']})  max RSS {t['rss'] / 1024:6.1f} MB  lost {t['loss']} "
          f"(missing packets {c['seq_missing']}, cc errors {c['cc_errors']}, socket drops {t['sock_drops']})  "
          f"{c['bytes']} bytes  exit {t['rc']}  load {open(f'{d}/load_start').read().strip()}")
    if threads == "1":
        print(f"      threads (cpu s): {open(f'{d}/{name}.threads').read().strip()}")
json.dump(result, open(f"{d}/result.json", "w"))
PY
    done
    python3 - "$WORK/$rate" "$rate" "$RUNS" <<'PY'
import json, statistics, sys
d, rate, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
results = [json.load(open(f"{d}/{r}/result.json")) for r in range(1, runs + 1)]
med = lambda name, key: statistics.median(r[name][key] for r in results)
line = f"{rate:>4} Mbit/s median of {runs}:"
for name in ("tsdeck", "multicat"):
    line += (f"  {name} cpu {med(name, 'cpu'):.3f} s, wake-ups {statistics.median(r[name]['vol'] + r[name]['invol'] for r in results):.0f},"
             f" max RSS {med(name, 'rss') / 1024:.1f} MB, lost {sum(r[name]['loss'] for r in results)}"
             f" (socket drops {sum(r[name]['sock_drops'] for r in results)});")
cpu_t, cpu_m = med("tsdeck", "cpu"), med("multicat", "cpu")
line += f"  CPU tsdeck / multicat {cpu_t / cpu_m:.2f}x" if cpu_m > 0 else "  CPU tsdeck / multicat: multicat used none"
line += f"; load {', '.join(r['load'] for r in results)}"
print(line, flush=True)
PY
done
echo "lost: packets missing between the first and last kept (by the sender's sequence numbers) plus"
echo "continuity errors, as the checker finds them in each file; socket drops: datagrams the kernel"
echo "dropped at the recorder's full socket buffer. CPU: user + system of the whole process (for tsdeck"
echo "that includes booting the emulated machine). load: the 1-minute load average at each run's start."
