#!/usr/bin/env bash
# What the recorder's stream check costs: two `tsdeckctl record` processes
# side by side for DURATION, each on its own card fed by the generator at the
# ASI maximum (213 Mbit/s, paced), one checking the stream as it passes (the
# default), the other with --no-check. bench/udp/thread_cpu.py samples each
# process's threads; the capture thread (ts-record, which runs the check) and the
# writer thread (ts-rec-write) are compared. The peer, in the same run: `cat`
# copying the checked recording to a new file (the same bytes to the same
# disk), under /usr/bin/time -v. Both recordings are then checked with
# check_recording.py (and the checked one with tstools' tsreport, where it is
# installed) and deleted.
#
#   bench/soak/check_cost.sh [SECONDS]      default 60
#
# Environment: TSDECKCTL (default build/default/bin/tsdeckctl), WORK (scratch,
# /tmp/tsdeck-check-cost; it needs about 3.2 GB per minute).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 5 && seconds < 3600)) || { echo "usage: $0 [SECONDS 5..3599]" >&2; exit 2; }
hms=$(printf '%02d:%02d:%02d' $((seconds / 3600)) $((seconds % 3600 / 60)) $((seconds % 60)))
TSDECKCTL=${TSDECKCTL:-$root/build/default/bin/tsdeckctl}
WORK=${WORK:-/tmp/tsdeck-check-cost}
[[ -x $TSDECKCTL ]] || { echo "check_cost: no tsdeckctl at $TSDECKCTL" >&2; exit 2; }
mkdir -p "$WORK"
out="$WORK/results"; rm -rf "$out"; mkdir -p "$out"
cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_in = "generator:213"
asi_out = "null"
TOML

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for mode in check nocheck; do
    args=(record "$WORK/$mode.ts" --time "$hms")
    [[ $mode == nocheck ]] && args+=(--no-check)
    TSDECK_MACHINE="$WORK/machine.toml" "$TSDECKCTL" "${args[@]}" > "$out/$mode.out" 2> "$out/$mode.err" &
    pid=$!; pids+=("$pid")
    python3 "$root/bench/udp/thread_cpu.py" "$pid" > "$out/$mode.threads" &
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=$?; done
pids=()
wait
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/time -v -o "$out/cat.time" cat "$WORK/check.ts" > "$WORK/copy.ts"
# tstools, where installed, reads the recording as any TS file.
if command -v tsreport > /dev/null; then tsreport "$WORK/check.ts" > "$out/tsreport" 2>&1 || true; fi
for mode in check nocheck; do python3 "$here/check_recording.py" "$WORK/$mode.ts" > "$out/$mode.check"; done
rm -f "$WORK/check.ts" "$WORK/nocheck.ts" "$WORK/copy.ts"

python3 - "$out" "$seconds" "$load_start" "$load_end" <<'PY'
import json, re, sys
out, seconds, load0, load1 = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
print(f"{seconds} s at 213 Mbit/s, two recorders side by side; load average {load0} at start, {load1} at end")
for mode in ("check", "nocheck"):
    t = json.loads(open(f"{out}/{mode}.threads").read())  # "name/tid": CPU seconds
    c = json.loads(open(f"{out}/{mode}.check").read())
    line = []
    for name in ("ts-record", "ts-rec-write"):
        cpu = sum(v for k, v in t.items() if k.rsplit("/", 1)[0] == name)
        line.append(f"{name} {cpu:.2f} s = {cpu / seconds * 100:.2f} % of a core")
    total = sum(t.values())
    print(f"{mode:8s} {'; '.join(line)}; whole process {total:.1f} s; "
          f"file {c['bytes']} bytes, leading {c['leading']}, trailing {c['trailing']}, "
          f"seq gaps {c['seq_gaps']}, CC errors {c['cc_errors']}, sync losses {c['sync_losses']}")
    print(f"         summary: {open(f'{out}/{mode}.out').read().strip()}")
text = open(f"{out}/cat.time").read()
num = lambda label: float(re.search(label + r" time \(seconds\): ([\d.]+)", text).group(1))
try:
    print("tstools  tsreport of the checked recording: " + " / ".join(open(f"{out}/tsreport").read().split("\n")[-3:]).strip(" /"))
except OSError:
    pass
user, system = num("User"), num("System")
print(f"peer     cat of the checked recording to a new file: {user:.2f} user + {system:.2f} sys")
PY
exit $rc
