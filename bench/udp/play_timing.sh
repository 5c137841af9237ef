#!/usr/bin/env bash
# Plays one CBR transport stream per rate with `tsdeckctl play` to a card
# whose asi_out is udp://127.0.0.1, and with multicat to another port, in
# alternating runs, and measures what each costs (CPU, wake-ups, memory)
# and how closely each datagram's kernel receive time follows its due time:
# the PCRs' (pcr_receiver.cpp), and every datagram's against the constant
# rate (drift and the constant offset removed).
#
#   bench/udp/play_timing.sh
#
# Environment: TSDECKCTL (default build/hudp/bin/tsdeckctl, else
# build/default/bin/tsdeckctl), RATES (Mbit/s of the files, "1 8 38 213"),
# SECONDS_OF_TS (length of each file, 10), RUNS (runs of each player per
# rate, 3), PLAYERS (in the order each round runs them, "tsdeck multicat
# floor"; also tsdeck-each: the card with ?batch=0, every datagram on its own
# time), BATCH (the card's ?batch= in microseconds for tsdeck; its default
# when empty), PORT (the card's port; multicat gets PORT+1, the floor
# PORT+2, tsdeck-each PORT+3; 47020), WORK (/tmp/tsdeck-udp-play).
#
# floor is pace_floor.cpp: a loop that only sleeps to each datagram's time
# and sends it, the CPU under any player that sends every datagram when its
# first packet is due.
#
# CPU is user + system of the whole process; wake-ups its voluntary and
# involuntary context switches; RSS its maximum resident size (all from
# /usr/bin/time). The load average is the machine's at each run's start.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATES=${RATES:-1 8 38 213}
SECONDS_OF_TS=${SECONDS_OF_TS:-10}
RUNS=${RUNS:-3}
PLAYERS=${PLAYERS:-tsdeck multicat floor}
BATCH=${BATCH:-}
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
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK"
g++ -O2 -std=c++20 -Wall -o "$WORK/pace_floor" "$here/pace_floor.cpp"
g++ -O2 -std=c++20 -Wall -o "$WORK/pcr_receiver" "$here/pcr_receiver.cpp"

batch=${BATCH:+?batch=$BATCH}
cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_out = "udp://127.0.0.1:$PORT$batch"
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
TIMEFMT="%U %S %e %w %c %M"

# One run: start the receiver, wait until it is bound, play, collect.
run() {
    local who=$1 rate=$2 n=$3 port=$4 out="$WORK/$1.$2.$3"
    local ts="$WORK/cbr$rate.ts"
    rm -f "$out.ready"
    "$WORK/pcr_receiver" --port "$port" --rate "$rate" --ready "$out.ready" \
        --timeout $((SECONDS_OF_TS + 40)) > "$out.json" &
    receiver=$!
    while [[ ! -e "$out.ready" ]]; do sleep 0.05; done
    local load rc=0
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    if [[ $who == tsdeck* ]]; then
        local machine="$WORK/machine.toml"
        [[ $who == tsdeck-each ]] && machine="$WORK/machine_each.toml"
        TSDECK_MACHINE="$machine" /usr/bin/time -f "$TIMEFMT" -o "$out.time" \
            "$TSDECKCTL" play --output pci --device 1 --mode normal "$ts" > "$out.out" 2> "$out.err" || rc=$?
    else
        (cd "$WORK" && /usr/bin/time -f "$TIMEFMT" -o "$out.time" \
            multicat -U "cbr$rate.ts" "127.0.0.1:$port" > "$out.out" 2> "$out.err") || rc=$?
    fi
    wait "$receiver" || true
    receiver=
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$who" "$rate" "$n" "$rc" "$load" "$(tail -n1 "$out.time")" >> "$WORK/runs.tsv"
}

# The floor: its receiver only drains the socket.
floor() {
    local rate=$1 n=$2 port=$((PORT + 2)) out="$WORK/floor.$1.$2"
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
    /usr/bin/time -f "$TIMEFMT" -o "$out.time" \
        "$WORK/pace_floor" --rate "$rate" --seconds "$SECONDS_OF_TS" --dest "127.0.0.1:$port" > "$out.out"
    wait "$receiver" || true
    receiver=
    printf 'floor\t%s\t%s\t%s\t%s\t%s\n' "$rate" "$n" "$load" "$(tail -n1 "$out.time")" "$(cat "$out.out")" >> "$WORK/floor.tsv"
}

for rate in $RATES; do
    python3 "$here/make_cbr_ts.py" --rate "$rate" --seconds "$SECONDS_OF_TS" "$WORK/cbr$rate.ts" >> "$WORK/make.out"
    # multicat plays a file by the timestamps of its .aux file; ingests
    # writes them from the PCRs.
    (cd "$WORK" && ingests -p 256 "cbr$rate.ts" > "ingests$rate.out" 2>&1)
    for n in $(seq "$RUNS"); do
        for who in $PLAYERS; do
            case $who in
                tsdeck) run tsdeck "$rate" "$n" "$PORT" ;;
                tsdeck-each) run tsdeck-each "$rate" "$n" $((PORT + 3)) ;;
                multicat) run multicat "$rate" "$n" $((PORT + 1)) ;;
                floor) floor "$rate" "$n" ;;
                *) echo "unknown player $who" >&2; exit 2 ;;
            esac
        done
    done
    rm -f "$WORK/cbr$rate.ts" "$WORK/cbr$rate.aux"
done

python3 - "$WORK" <<'PY'
import json, math, statistics, sys
work = sys.argv[1]
print(open(f"{work}/make.out").read().strip())
nan = float("nan")
hdr = (f"{'player':<11} {'Mbit/s':>6} {'run':>3} {'exit':>4} {'load avg':>15} {'cpu s':>6} {'wall s':>6} {'wakes':>7} "
       f"{'RSS MB':>6} {'PCRs':>5} {'PCR p50':>7} {'PCR p95':>7} {'dg p50':>7} {'dg p95':>7} {'dg max':>8} {'cc err':>6} {'drops':>5}")
print(hdr)
rows = []
for line in open(f"{work}/runs.tsv"):
    who, rate, n, rc, load, times = line.rstrip("\n").split("\t")
    u, s, wall, w, c, rss = (float(x) for x in times.split())
    r = json.loads(open(f"{work}/{who}.{rate}.{n}.json").read())
    row = dict(who=who, rate=float(rate), cpu=u + s, wakes=w + c, rss=rss / 1024, pcr50=r.get("median_us", nan),
               pcr95=r.get("p95_us", nan), dg50=r.get("datagram_median_us", nan), dg95=r.get("datagram_p95_us", nan),
               dgmax=r.get("datagram_max_us", nan),
               cc=r["cc_errors"], drops=r.get("receiver_drops", 0), rc=int(rc))
    rows.append(row)
    print(f"{who:<11} {rate:>6} {n:>3} {rc:>4} {load:>15} {row['cpu']:>6.2f} {wall:>6.1f} {int(row['wakes']):>7} "
          f"{row['rss']:>6.1f} {r['pcrs']:>5} {row['pcr50']:>7.1f} {row['pcr95']:>7.1f} {row['dg50']:>7.1f} "
          f"{row['dg95']:>7.1f} {row['dgmax']:>8.0f} {row['cc']:>6} {row['drops']:>5}")
floors = {}
import os
for line in (open(f"{work}/floor.tsv") if os.path.exists(f"{work}/floor.tsv") else []):
    _, rate, n, load, times, result = line.rstrip("\n").split("\t")
    u, s, wall, w, c, rss = (float(x) for x in times.split())
    f = dict(zip(*[iter(result.split())] * 2))
    floors.setdefault(float(rate), []).append(u + s)
    print(f"{'floor':<11} {rate:>6} {n:>3} {'':>4} {load:>15} {u + s:>6.2f} {wall:>6.1f} {int(w + c):>7} {rss / 1024:>6.1f}"
          f"  ({f['datagrams']} datagrams, woken {int(f['late_median_ns']) / 1000:.1f} us after the time in the median, "
          f"{int(f['late_p95_ns']) / 1000:.1f} at p95)")

def med(rs, k):
    v = [r[k] for r in rs if not math.isnan(r[k])]
    return statistics.median(v) if v else nan

print()
print("medians per rate (dg max: the largest over the runs; lost: continuity errors at the receiver, all runs)")
print(f"{'Mbit/s':>6} {'player':<11} {'cpu s':>6} {'x multicat':>10} {'wakes':>7} {'RSS MB':>6} {'PCR p50':>7} {'PCR p95':>7} "
      f"{'dg p50':>7} {'dg p95':>7} {'dg max':>8} {'lost':>5}")
for rate in sorted({r["rate"] for r in rows}):
    at = [r for r in rows if r["rate"] == rate]
    mc = med([r for r in at if r["who"] == "multicat"], "cpu")
    for who in dict.fromkeys(r["who"] for r in at):
        rs = [r for r in at if r["who"] == who]
        cpu = med(rs, "cpu")
        print(f"{rate:>6g} {who:<11} {cpu:>6.2f} {cpu / mc if mc else nan:>10.2f} {int(med(rs, 'wakes')):>7} "
              f"{med(rs, 'rss'):>6.1f} {med(rs, 'pcr50'):>7.1f} {med(rs, 'pcr95'):>7.1f} {med(rs, 'dg50'):>7.1f} "
              f"{med(rs, 'dg95'):>7.1f} {max(r['dgmax'] for r in rs):>8.0f} {sum(r['cc'] for r in rs):>5}")
    if rate in floors:
        fl = statistics.median(floors[rate])
        print(f"{rate:>6g} {'floor':<11} {fl:>6.2f} {fl / mc if mc else nan:>10.2f}")
PY
for f in "$WORK"/tsdeck*.err; do
    if [[ -s "$f" ]]; then echo "--- $f"; head -c 2000 "$f"; echo; fi
done
