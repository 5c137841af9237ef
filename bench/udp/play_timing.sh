#!/usr/bin/env bash
# Plays one CBR transport stream with `tsdeckctl play` to a card whose
# asi_out is udp://127.0.0.1, and with multicat to another port, in
# alternating runs, and measures how closely each datagram's kernel receive
# time follows the PCRs it carries (pcr_receiver.cpp), and how far every
# datagram's lies from the constant rate.
#
#   bench/udp/play_timing.sh
#
# Environment: TSDECKCTL (default build/hudp/bin/tsdeckctl, else
# build/default/bin/tsdeckctl), RATE (Mbit/s of the file, 38), SECONDS_OF_TS
# (length of the file, 20), RUNS (runs of each player, 3), PORT (the card's
# port; multicat gets PORT+1, pace_floor PORT+2, the card with ?batch=0
# (tsdeck-each) PORT+3; 47020), WORK
# (/tmp/tsdeck-udp-play).
#
# Each round also runs pace_floor.cpp: a loop that only sleeps to each
# datagram's time and sends it, the CPU floor under any player that sends
# every datagram when its first packet is due.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATE=${RATE:-38}
SECONDS_OF_TS=${SECONDS_OF_TS:-20}
RUNS=${RUNS:-3}
PORT=${PORT:-47020}
WORK=${WORK:-/tmp/tsdeck-udp-play}
if [[ -z "${TSDECKCTL:-}" ]]; then
    for c in "$root/build/hudp/bin/tsdeckctl" "$root/build/default/bin/tsdeckctl"; do
        [[ -x "$c" ]] && { TSDECKCTL=$c; break; }
    done
fi
[[ -x "${TSDECKCTL:-}" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
command -v multicat >/dev/null && command -v ingests >/dev/null \
    || { echo "multicat is not installed (scripts/setup.sh)" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK"
ts="$WORK/cbr.ts"
python3 "$here/make_cbr_ts.py" --rate "$RATE" --seconds "$SECONDS_OF_TS" "$ts" > "$WORK/make.out"
# multicat plays a file by the timestamps of its .aux file; ingests writes
# them from the PCRs.
(cd "$WORK" && ingests -p 256 cbr.ts > ingests.out 2>&1)
g++ -O2 -std=c++20 -Wall -o "$WORK/pace_floor" "$here/pace_floor.cpp"
g++ -O2 -std=c++20 -Wall -o "$WORK/pcr_receiver" "$here/pcr_receiver.cpp"

cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_out = "udp://127.0.0.1:$PORT"
TOML
# The same card sending each datagram when its first packet is due.
cat > "$WORK/machine_each.toml" <<TOML
pace = true
[[card]]
asi_out = "udp://127.0.0.1:$((PORT + 3))?batch=0"
TOML

receiver=
cleanup() { [[ -n "$receiver" ]] && kill "$receiver" 2>/dev/null || true; }
trap cleanup EXIT

# One run: start the receiver, wait until it is bound, play, collect.
run() {
    local who=$1 n=$2 port=$3 out="$WORK/$1.$2"
    rm -f "$out.ready"
    "$WORK/pcr_receiver" --port "$port" --rate "$RATE" --ready "$out.ready" \
        --timeout $((SECONDS_OF_TS + 40)) > "$out.json" &
    receiver=$!
    while [[ ! -e "$out.ready" ]]; do sleep 0.05; done
    local load rc=0
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    if [[ $who == tsdeck* ]]; then
        local machine="$WORK/machine.toml"
        [[ $who == tsdeck-each ]] && machine="$WORK/machine_each.toml"
        TSDECK_MACHINE="$machine" /usr/bin/time -f "%U %S %e %w" -o "$out.time" \
            "$TSDECKCTL" play --output pci --device 1 --mode normal "$ts" > "$out.out" 2> "$out.err" || rc=$?
    else
        /usr/bin/time -f "%U %S %e %w" -o "$out.time" \
            multicat -U "$ts" "127.0.0.1:$port" > "$out.out" 2> "$out.err" || rc=$?
    fi
    wait "$receiver" || true
    receiver=
    printf '%s\t%s\t%s\t%s\t%s\n' "$who" "$n" "$rc" "$load" "$(cat "$out.time" | tail -n1)" >> "$WORK/runs.tsv"
}

# The floor: its receiver only drains the socket.
floor() {
    local n=$1 port=$((PORT + 2)) out="$WORK/floor.$1"
    python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
s.settimeout(2)
try:
    while True: s.recv(65536)
except OSError: pass' "$port" "$out.ready" &
    receiver=$!
    while [[ ! -e "$out.ready" ]]; do sleep 0.05; done
    local load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    /usr/bin/time -f "%U %S %e" -o "$out.time" \
        "$WORK/pace_floor" --rate "$RATE" --seconds "$SECONDS_OF_TS" --dest "127.0.0.1:$port" > "$out.out"
    wait "$receiver" || true
    receiver=
    printf 'floor\t%s\t%s\t%s\t%s\n' "$n" "$load" "$(tail -n1 "$out.time")" "$(cat "$out.out")" >> "$WORK/floor.tsv"
}

for n in $(seq "$RUNS"); do
    run tsdeck "$n" "$PORT"
    run tsdeck-each "$n" $((PORT + 3))
    run multicat "$n" $((PORT + 1))
    floor "$n"
done

python3 - "$WORK" <<'PY'
import json, statistics, sys
work = sys.argv[1]
print(open(f"{work}/make.out").read().strip())
print(f"{'player':<11} {'run':>3} {'exit':>4} {'load avg':>16} {'cpu s':>6} {'wall s':>6} {'PCRs':>5} "
      f"{'wakes':>7} {'median us':>9} {'p95 us':>8} {'max us':>8} {'slope ppm':>9} {'cc err':>6} {'stuffing dg':>11} "
      f"{'dg median':>9} {'dg p95':>8}")
per = {}
for line in open(f"{work}/runs.tsv"):
    who, n, rc, load, times = line.rstrip("\n").split("\t")
    u, s, wall, wakes = (float(x) for x in times.split())
    r = json.loads(open(f"{work}/{who}.{n}.json").read())
    per.setdefault(who, []).append(r)
    print(f"{who:<11} {n:>3} {rc:>4} {load:>16} {u + s:>6.2f} {wall:>6.1f} {r['pcrs']:>5} "
          f"{int(wakes):>7} {r.get('median_us', float('nan')):>9.1f} {r.get('p95_us', float('nan')):>8.1f} "
          f"{r.get('max_us', float('nan')):>8.1f} {r.get('slope_ppm', float('nan')):>9.2f} "
          f"{r['cc_errors']:>6} {r['stuffing_datagrams']:>11} "
          f"{r.get('datagram_median_us', float('nan')):>9.1f} {r.get('datagram_p95_us', float('nan')):>8.1f}")
for who, rs in per.items():
    med = statistics.median(r["median_us"] for r in rs if "median_us" in r)
    p95 = statistics.median(r["p95_us"] for r in rs if "p95_us" in r)
    print(f"{who}: median over runs of the median {med:.1f} us, of the p95 {p95:.1f} us")
for line in open(f"{work}/floor.tsv"):
    _, n, load, times, result = line.rstrip("\n").split("\t")
    u, s, wall = (float(x) for x in times.split())
    f = dict(zip(*[iter(result.split())] * 2))
    print(f"floor {n:>3}      {load:>16} {u + s:>6.2f} {wall:>6.1f}  ({f['datagrams']} datagrams, woken "
          f"{int(f['late_median_ns']) / 1000:.1f} us after the time in the median, {int(f['late_p95_ns']) / 1000:.1f} at p95)")
PY
for f in "$WORK"/tsdeck*.err; do
    if [[ -s "$f" ]]; then echo "--- $f"; head -c 2000 "$f"; echo; fi
done
rm -f "$ts" "$ts".aux "$WORK/cbr.aux"
