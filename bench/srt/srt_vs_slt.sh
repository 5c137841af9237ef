#!/usr/bin/env bash
# The CPU of tsdeck's SRT input beside srt-live-transmit's, each receiving
# the same stream over SRT on loopback at RATE Mbit/s for DURATION seconds.
#
# One sender (ts_udp_sender, from bench/udp) sends every datagram to two
# ports; on each, an srt-live-transmit caller carries the stream over SRT:
# one to `tsdeckctl record` (a card whose asi_in is srt:// in listener
# mode), the other to an srt-live-transmit listener that writes it to its
# standard output. The callers reconnect after each run, so the receivers
# are measured pair by pair, tsdeck then srt-live-transmit, PAIRS times,
# each with /usr/bin/time; the medians and the load average are printed.
#
#   bench/srt/srt_vs_slt.sh
#
# Environment: TSDECKCTL (default build/default/bin/tsdeckctl), RATE (Mbit/s,
# 38), DURATION (s, 10), PAIRS (3), PORT (47100; the script uses PORT to
# PORT+3), LATENCY (ms, 120), WORK (/tmp/tsdeck-srt-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATE=${RATE:-38}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
PORT=${PORT:-47100}
LATENCY=${LATENCY:-120}
WORK=${WORK:-/tmp/tsdeck-srt-bench}
TSDECKCTL=${TSDECKCTL:-$root/build/default/bin/tsdeckctl}
[[ -x "$TSDECKCTL" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
command -v srt-live-transmit >/dev/null || { echo "srt-live-transmit is not installed (scripts/setup.sh)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK"
g++ -O2 -std=c++20 -Wall -o "$WORK/ts_udp_sender" "$root/bench/udp/ts_udp_sender.cpp"

udp_a=$PORT udp_b=$((PORT + 1)) srt_a=$((PORT + 2)) srt_b=$((PORT + 3))
cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_in = "srt://127.0.0.1:$srt_a?mode=listener&latency=$LATENCY"
asi_out = "null"
TOML

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

total=$(( (DURATION + 6) * PAIRS * 2 + 10 ))
"$WORK/ts_udp_sender" --rate "$RATE" --seconds "$total" \
    --dest "127.0.0.1:$udp_a" --dest "127.0.0.1:$udp_b" > "$WORK/sender.out" &
pids+=($!)
for pair in "$udp_a $srt_a" "$udp_b $srt_b"; do
    set -- $pair
    srt-live-transmit -q -a:yes "udp://127.0.0.1:$1?rcvbuf=16777216" \
        "srt://127.0.0.1:$2?mode=caller&latency=$LATENCY" > "$WORK/caller-$2.log" 2>&1 &
    pids+=($!)
done

hms=$(printf '%02d:%02d:%02d' $((DURATION / 3600)) $((DURATION % 3600 / 60)) $((DURATION % 60)))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpu() { awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$1"; }
: > "$WORK/runs.txt"
for i in $(seq 1 "$PAIRS"); do
    TSDECK_MACHINE="$WORK/machine.toml" /usr/bin/time -v -o "$WORK/tsdeck-$i.time" \
        "$TSDECKCTL" record "$WORK/tsdeck.ts" --force --time "$hms" > "$WORK/tsdeck-$i.out" 2> "$WORK/tsdeck-$i.err"
    /usr/bin/time -v -o "$WORK/slt-$i.time" \
        srt-live-transmit -q -t:$((DURATION + 1)) "srt://127.0.0.1:$srt_b?mode=listener&latency=$LATENCY" file://con \
        > "$WORK/slt.ts" 2> "$WORK/slt-$i.err" || true
    tb=$(stat -c %s "$WORK/tsdeck.ts") sb=$(stat -c %s "$WORK/slt.ts")
    echo "pair $i tsdeck_cpu_s $(cpu "$WORK/tsdeck-$i.time") tsdeck_bytes $tb slt_cpu_s $(cpu "$WORK/slt-$i.time") slt_bytes $sb" \
        | tee -a "$WORK/runs.txt"
    tail -1 "$WORK/tsdeck-$i.out" | sed 's/^/  tsdeck: /'
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# CPU per second of stream moved (bytes / rate), so that runs of slightly
# different lengths compare.
python3 - "$WORK/runs.txt" "$RATE" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.startswith("pair")]
rate = float(sys.argv[2]) * 1e6 / 8
def per_s(cpu, size): return float(cpu) / (int(size) / rate) if int(size) else float("nan")
t = [per_s(r[3], r[5]) for r in rows]
s = [per_s(r[7], r[9]) for r in rows]
print(f"tsdeck  CPU s per stream s: median {statistics.median(t):.3f} ({', '.join(f'{x:.3f}' for x in t)})")
print(f"slt     CPU s per stream s: median {statistics.median(s):.3f} ({', '.join(f'{x:.3f}' for x in s)})")
print(f"ratio tsdeck/slt pair by pair: median {statistics.median([a / b for a, b in zip(t, s)]):.2f}")
PY
echo "rate $RATE Mbit/s, $DURATION s a run, $PAIRS pairs; load average before: $load_before, after: $load_after"
