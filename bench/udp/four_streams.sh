#!/usr/bin/env bash
# Four streams on one box: four tsdeckctl processes on the four cards of one
# machine file, at RATE Mbit/s each, two recording from UDP and two playing
# to UDP; then multicat doing the same four jobs; then one tsdeckctl
# recorder alone and one player alone, for "one stream x 4". Each phase has
# the machine to itself; all run in one call, each with its load average.
#
#   bench/udp/four_streams.sh
#
# Per phase: each process's CPU (user + system, /usr/bin/time), each
# recording checked (ts_check.py: packets missing between the first and the
# last, continuity errors; `tsdeckctl check`: its verdict) and the kernel's
# drops at each recorder's socket (udp_drops.py), and for each play stream
# the PCR timing at its receiver (pcr_receiver.cpp, pcr_receiver.py's
# measurement at a fraction of its CPU: median, p95 and maximum of the
# arrival's deviation from the PCRs, continuity errors, the datagrams the
# receiver's own socket dropped).
#
# Environment: TSDECKCTL (default build/default/bin/tsdeckctl), RATE (213),
# DURATION (s, 20: recording time and play file length), PORT (first of 16
# ports, 47300), WORK (/tmp/tsdeck-four-streams), KEEP=1 keeps the files,
# OUT_OPTION (appended to the players' asi_out, e.g. "?batch=0").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATE=${RATE:-213}
DURATION=${DURATION:-20}
PORT=${PORT:-47300}
WORK=${WORK:-/tmp/tsdeck-four-streams}
TSDECKCTL=${TSDECKCTL:-$root/build/default/bin/tsdeckctl}
[[ -x "$TSDECKCTL" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
command -v multicat >/dev/null && command -v ingests >/dev/null \
    || { echo "multicat is not installed (scripts/setup.sh)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK/run"
chmod 700 "$WORK/run"
g++ -O2 -std=c++20 -Wall -o "$WORK/ts_udp_sender" "$here/ts_udp_sender.cpp"
g++ -O2 -std=c++20 -Wall -o "$WORK/pcr_receiver" "$here/pcr_receiver.cpp"
python3 "$here/make_cbr_ts.py" --rate "$RATE" --seconds "$DURATION" "$WORK/cbr.ts" > "$WORK/make.out"
(cd "$WORK" && ingests -p 256 cbr.ts > ingests.out 2>&1)

# Cards 1 and 2 record, 3 and 4 play; multicat's jobs use the next ports.
P_REC1=$PORT P_REC2=$((PORT + 1)) P_PLAY1=$((PORT + 2)) P_PLAY2=$((PORT + 3))
M_REC1=$((PORT + 4)) M_REC2=$((PORT + 5)) M_PLAY1=$((PORT + 6)) M_PLAY2=$((PORT + 7))
cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_in = "udp://127.0.0.1:$P_REC1"
[[card]]
asi_in = "udp://127.0.0.1:$P_REC2"
[[card]]
asi_out = "udp://127.0.0.1:$P_PLAY1${OUT_OPTION:-}"
[[card]]
asi_out = "udp://127.0.0.1:$P_PLAY2${OUT_OPTION:-}"
TOML
hms=$(printf '%02d:%02d:%02d' $((DURATION / 3600)) $((DURATION % 3600 / 60)) $((DURATION % 60)))

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
rt=()
if chrt -f 10 true 2>/dev/null; then rt=(chrt -f 10); fi

# A job: NAME, then the command; its CPU, wall and peak RSS go to NAME.time.
job() {
    local name=$1
    shift
    /usr/bin/time -f "%U %S %e %M" -o "$WORK/$name.time" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" &
    pids+=($!)
}

# One phase: PHASE, the ports its sender feeds (may be empty), the ports its
# receivers listen on (may be empty), then "kind:name:command..." jobs.
phase() {
    local phase=$1 send=$2 receive=$3
    shift 3
    pids=()
    local p
    for p in $receive; do
        rm -f "$WORK/$phase.$p.ready"
        "$WORK/pcr_receiver" --port "$p" --rate "$RATE" --ready "$WORK/$phase.$p.ready" \
            --timeout $((DURATION + 60)) > "$WORK/$phase.$p.pcr" &
        pids+=($!)
        while [[ ! -e "$WORK/$phase.$p.ready" ]]; do sleep 0.05; done
    done
    local sender=
    if [[ -n "$send" ]]; then
        local dests=()
        for p in $send; do dests+=(--dest "127.0.0.1:$p"); done
        "${rt[@]}" "$WORK/ts_udp_sender" --rate "$RATE" --seconds $((DURATION + 10)) "${dests[@]}" \
            > "$WORK/$phase.sender" &
        sender=$!
        pids+=("$sender")
        python3 "$here/udp_drops.py" "$sender" $send > "$WORK/$phase.drops" &
        sleep 2
    fi
    echo "$phase load_start $(cut -d' ' -f1-3 /proc/loadavg)" >> "$WORK/loads"
    local job_text
    local started=()
    for job_text in "$@"; do
        local name=${job_text%%=*} cmd=${job_text#*=}
        # shellcheck disable=SC2086
        job "$phase.$name" $cmd
        started+=("${pids[-1]}")
    done
    for p in "${started[@]}"; do wait "$p" || true; done
    echo "$phase load_end $(cut -d' ' -f1-3 /proc/loadavg)" >> "$WORK/loads"
    [[ -n "$sender" ]] && { wait "$sender" || true; }
    wait
    pids=()
}

TS="$WORK/cbr.ts"
RECORD() { echo "env TSDECK_MACHINE=$WORK/machine.toml XDG_RUNTIME_DIR=$WORK/run $TSDECKCTL record $WORK/$1 --device $2 --time $hms"; }
PLAY() { echo "env TSDECK_MACHINE=$WORK/machine.toml XDG_RUNTIME_DIR=$WORK/run $TSDECKCTL play --output pci --device $1 --mode normal $TS"; }

phase tsdeck4 "$P_REC1 $P_REC2" "$P_PLAY1 $P_PLAY2" \
    "rec1=$(RECORD tsdeck4.rec1.ts 1)" "rec2=$(RECORD tsdeck4.rec2.ts 2)" \
    "play1=$(PLAY 3)" "play2=$(PLAY 4)"
phase multicat4 "$M_REC1 $M_REC2" "$M_PLAY1 $M_PLAY2" \
    "rec1=multicat -u -d $((DURATION * 27000000)) @127.0.0.1:$M_REC1 $WORK/multicat4.rec1.ts" \
    "rec2=multicat -u -d $((DURATION * 27000000)) @127.0.0.1:$M_REC2 $WORK/multicat4.rec2.ts" \
    "play1=multicat -U $TS 127.0.0.1:$M_PLAY1" "play2=multicat -U $TS 127.0.0.1:$M_PLAY2"
phase tsdeck1rec "$P_REC1" "" "rec1=$(RECORD tsdeck1rec.rec1.ts 1)"
phase tsdeck1play "" "$P_PLAY1" "play1=$(PLAY 3)"

for f in "$WORK"/*.rec?.ts; do
    python3 "$here/ts_check.py" "$f" > "$f.check"
    "$TSDECKCTL" check "$f" > "$f.tsdeck-check" 2>&1 || true
done

python3 - "$WORK" "$RATE" "$DURATION" "$P_REC1 $P_REC2 $M_REC1 $M_REC2" "$P_PLAY1 $P_PLAY2 $M_PLAY1 $M_PLAY2" <<'PY'
import glob, json, os, sys
work, rate, duration = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rec_ports = sys.argv[4].split()
play_ports = sys.argv[5].split()
port_of = {("tsdeck4", "rec1"): rec_ports[0], ("tsdeck4", "rec2"): rec_ports[1],
           ("multicat4", "rec1"): rec_ports[2], ("multicat4", "rec2"): rec_ports[3],
           ("tsdeck1rec", "rec1"): rec_ports[0],
           ("tsdeck4", "play1"): play_ports[0], ("tsdeck4", "play2"): play_ports[1],
           ("multicat4", "play1"): play_ports[2], ("multicat4", "play2"): play_ports[3],
           ("tsdeck1play", "play1"): play_ports[0]}
print(open(f"{work}/make.out").read().strip())
loads = {}
for line in open(f"{work}/loads"):
    ph, what, rest = line.split(" ", 2)
    loads.setdefault(ph, {})[what] = rest.strip()
total = {}
print(f"{'phase':<12} {'job':<6} {'exit':>4} {'cpu s':>6} {'user':>6} {'sys':>6} {'wall':>6} {'RSS MB':>6}  result")
for ph in ("tsdeck4", "multicat4", "tsdeck1rec", "tsdeck1play"):
    print(f"{ph}: load average {loads.get(ph, {}).get('load_start', '?')} at start, "
          f"{loads.get(ph, {}).get('load_end', '?')} at end")
    drops = {}
    if os.path.exists(f"{work}/{ph}.drops"):
        try:
            drops = json.load(open(f"{work}/{ph}.drops"))
        except ValueError:
            pass
    for tf in sorted(glob.glob(f"{work}/{ph}.*.time")):
        name = tf.split("/")[-1][len(ph) + 1:-len(".time")]
        fields = open(tf).read().split()
        rc = "?"
        for l in open(tf):
            if l.startswith("Command exited with non-zero status"):
                rc = l.split()[-1]
        try:
            u, s, wall, rss = float(fields[-4]), float(fields[-3]), float(fields[-2]), int(fields[-1])
        except (ValueError, IndexError):
            u = s = wall = 0.0
            rss = 0
        if rc == "?":
            rc = "0"
        total[ph] = total.get(ph, 0.0) + u + s
        port = port_of.get((ph, name))
        if name.startswith("rec"):
            c = json.loads(open(f"{work}/{ph}.{name}.ts.check").read())
            verdict = open(f"{work}/{ph}.{name}.ts.tsdeck-check").read().strip().splitlines()
            d = drops.get(port, {}).get("drops", "?") if port else "?"
            result = (f"{c['bytes'] * 8 / rate / 1e6:6.2f} s recorded, packets missing {c['seq_missing']}, "
                      f"cc errors {c['cc_errors']}, socket drops {d}; tsdeckctl check: "
                      f"{verdict[-1] if verdict else '?'}")
        else:
            r = json.loads(open(f"{work}/{ph}.{port}.pcr").read())
            result = (f"PCR timing median {r.get('median_us', float('nan')):.1f} us, p95 "
                      f"{r.get('p95_us', float('nan')):.1f} us, max {r.get('max_us', float('nan')):.1f} us "
                      f"over {r['pcrs']} PCRs, cc errors {r['cc_errors']}, receiver socket drops "
                      f"{r.get('receiver_drops', '?')}")
        print(f"{'':<12} {name:<6} {rc:>4} {u + s:>6.2f} {u:>6.2f} {s:>6.2f} {wall:>6.1f} {rss / 1024:>6.1f}  {result}")
one = total.get("tsdeck1rec", 0.0) + total.get("tsdeck1play", 0.0)
print()
print(f"CPU s of the four jobs: tsdeck {total.get('tsdeck4', 0):.2f}, multicat {total.get('multicat4', 0):.2f} "
      f"(tsdeck / multicat {total.get('tsdeck4', 0) / max(total.get('multicat4', 0), 1e-9):.2f}x); "
      f"tsdeck one recorder alone + one player alone, x 2: {2 * one:.2f}")
PY

if [[ "${KEEP:-0}" != 1 ]]; then rm -f "$WORK"/*.ts "$WORK"/*.aux; fi
