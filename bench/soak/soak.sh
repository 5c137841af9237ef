#!/usr/bin/env bash
# A soak: two tsdeckctl processes side by side for DURATION, each on its own
# machine file.
#  - the recorder captures the generator at the ASI maximum (213 Mbit/s,
#    paced) with `tsdeckctl record --time`; the recording is then checked
#    for one unbroken run of the generator's stream (sequence numbers and
#    continuity counters) and deleted;
#  - the player plays a playlist of two files in Loop Play at 100 Mbit/s to a
#    card whose `file:` output is a named pipe that a counter drains (no disk
#    used; bytes and rate per 10 s window are counted).
# Each process is sampled every 10 s (resident memory, descriptors, threads,
# CPU) and runs under /usr/bin/time -v. The recorder's event log (--log: lock,
# rate, continuity breaks, write-behind high-water marks and stalls, the end)
# is kept with the results.
#
#   bench/soak/soak.sh [DURATION]     DURATION in minutes (default 30) or HH:MM:SS
#
# Environment: TSDECKCTL (default build/default/bin/tsdeckctl), WORK (scratch
# directory for the recording, /tmp/tsdeck-soak; it needs about 1.6 GB per
# minute), KEEP=1 to keep the recording. LOAD=N puts load beside the two for
# the whole run: N processes that keep a core busy (sha1sum of /dev/zero) and
# one that writes and syncs 256 MB files in WORK over and over, as a build
# beside the recorder would hold up its disk.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
arg=${1:-30}
if [[ $arg =~ ^[0-9]+$ ]]; then
    seconds=$((arg * 60))
elif [[ $arg =~ ^([0-9]{1,2}):([0-5][0-9]):([0-5][0-9])$ ]]; then
    seconds=$((10#${BASH_REMATCH[1]} * 3600 + 10#${BASH_REMATCH[2]} * 60 + 10#${BASH_REMATCH[3]}))
else
    echo "usage: $0 [MINUTES | HH:MM:SS]" >&2; exit 2
fi
if ((seconds < 10 || seconds > 86399)); then
    echo "soak: the duration must be between 10 s and 23:59:59 (the recorder's limit)" >&2; exit 2
fi
hms=$(printf '%02d:%02d:%02d' $((seconds / 3600)) $((seconds % 3600 / 60)) $((seconds % 60)))
TSDECKCTL=${TSDECKCTL:-$root/build/default/bin/tsdeckctl}
WORK=${WORK:-/tmp/tsdeck-soak}
REC_MBIT=213
PLAY_MBIT=100
[[ -x $TSDECKCTL ]] || { echo "soak: no tsdeckctl at $TSDECKCTL: build it or set TSDECKCTL" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "soak: /usr/bin/time is not installed" >&2; exit 2; }

mkdir -p "$WORK"
# The recording: the generator's rate for the whole time, plus the playlist
# (2 x 125 MB) and 2 GB to spare for everything else on the disk.
need=$(( REC_MBIT * 1000000 / 8 * seconds + 250000000 + 2000000000 ))
avail=$(( $(df -P -k "$WORK" | awk 'NR == 2 {print $4}') * 1024 ))
if ((avail < need)); then
    awk -v w="$WORK" -v t="$hms" -v r=$REC_MBIT -v s=$seconds -v n=$need -v a=$avail 'BEGIN {
        printf "soak: not enough room in %s: %s at %d Mbit/s records %.1f GB; %.1f GB must be free, %.1f GB are\n",
               w, t, r, r * s / 8 / 1000, n / 1e9, a / 1e9 }' >&2
    echo "soak: choose a shorter duration or set WORK to a directory with room" >&2
    exit 1
fi

rm -f "$WORK/record.ts" "$WORK/out.fifo"
out="$WORK/results"
rm -rf "$out"; mkdir -p "$out"
# Two playlist files of 10 s each at the play rate, with PCRs.
for n in 1 2; do
    [[ -s $WORK/play$n.ts ]] || python3 "$root/bench/udp/make_cbr_ts.py" --rate $PLAY_MBIT --seconds 10 "$WORK/play$n.ts" >/dev/null
done
mkfifo "$WORK/out.fifo"

cat > "$WORK/record.toml" <<TOML
pace = true
[[card]]
asi_in = "generator:$REC_MBIT"
asi_out = "null"
TOML
cat > "$WORK/play.toml" <<TOML
pace = true
[[card]]
asi_in = "null"
asi_out = "file:$WORK/out.fifo"
TOML

pids=()
hogs=()
stop_hogs() { for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done; hogs=(); }
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; stop_hogs; rm -f "$WORK/hog.bin"; }
trap cleanup EXIT

LOAD=${LOAD:-0}
[[ $LOAD =~ ^[0-9]+$ ]] || { echo "soak: LOAD must be a number of busy processes" >&2; exit 2; }
if ((LOAD > 0)); then
    for _ in $(seq "$LOAD"); do sha1sum /dev/zero & hogs+=("$!"); done
    ( trap 'exit 0' TERM; while :; do dd if=/dev/zero of="$WORK/hog.bin" bs=1M count=256 conv=fsync status=none; done ) &
    hogs+=("$!")
fi

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
date -u +%FT%TZ > "$out/started"
python3 "$here/fifo_counter.py" "$WORK/out.fifo" > "$out/output.json" &
counter=$!; pids+=("$counter")

TSDECK_MACHINE="$WORK/record.toml" /usr/bin/time -v -o "$out/record.time" \
    "$TSDECKCTL" record "$WORK/record.ts" --time "$hms" --log "$out/record.log" > "$out/record.out" 2> "$out/record.err" &
rec_time=$!; pids+=("$rec_time")
TSDECK_MACHINE="$WORK/play.toml" /usr/bin/time -v -o "$out/play.time" \
    "$TSDECKCTL" play --mode loop --rate $PLAY_MBIT --duration "$hms" "$WORK/play1.ts" "$WORK/play2.ts" \
    > "$out/play.out" 2> "$out/play.err" &
play_time=$!; pids+=("$play_time")

child_of() { local p; for _ in $(seq 50); do p=$(pgrep -P "$1" | head -n1) && [[ -n $p ]] && { echo "$p"; return; }; sleep 0.1; done; }
rec_pid=$(child_of "$rec_time"); play_pid=$(child_of "$play_time")
# Interrupted, stop the tsdeckctl processes themselves (/usr/bin/time does not
# pass a TERM on).
pids=("$rec_pid" "$play_pid" "${pids[@]}")
python3 "$here/proc_sampler.py" "$rec_pid" 10 > "$out/record.samples" &
python3 "$here/proc_sampler.py" "$play_pid" 10 > "$out/play.samples" &
# The load average once a minute while both run.
( while kill -0 "$rec_time" 2>/dev/null || kill -0 "$play_time" 2>/dev/null; do
      cut -d' ' -f1-3 /proc/loadavg; sleep 60; done ) > "$out/load" &

rec_rc=0; wait "$rec_time" || rec_rc=$?
play_rc=0; wait "$play_time" || play_rc=$?
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
stop_hogs
# A player that stopped before its card opened the pipe leaves the counter
# waiting in open: a read-write open of the pipe (which never blocks) lets it
# go with nothing counted.
exec 3<>"$WORK/out.fifo"; exec 3>&-
wait "$counter" || true
pids=()
wait
rm -f "$WORK/out.fifo"

python3 "$here/check_recording.py" "$WORK/record.ts" > "$out/record.check"
[[ ${KEEP:-0} == 1 ]] || rm -f "$WORK/record.ts"

python3 "$here/report.py" "$out" "$seconds" "$REC_MBIT" "$PLAY_MBIT" "$rec_rc" "$play_rc" "$load_start" "$load_end"
# Exit 1 when either process failed or the recording is not whole.
((rec_rc == 0 && play_rc == 0)) && grep -q '"ok": true' "$out/record.check"
