#!/usr/bin/env bash
# What the stream indicators cost, in one run, with the machine's load before
# and after (the machine may be shared: say so beside the figures):
#  1. `tsdeckctl record` at the ASI maximum (the generator, 213 Mbit/s,
#     paced) for SECONDS, with the live monitor (the default) and with
#     --no-check, in turn, RUNS times each (A B A B ...), each under
#     /usr/bin/time: user and system CPU seconds and the wall time (the
#     monitor is user time on the capture thread);
#  2. bench/ts/check_speed.sh: `tsdeckctl check` of a 1 GiB stream beside
#     `cat FILE > /dev/null` and tstools' `tsreport FILE`, page cache warm.
#
#   bench/ts/indicator_cost.sh [BUILD_DIR] [SECONDS] [RUNS]    default build/default 10 3
#
# Environment: WORK (scratch, /tmp/tsdeck-indicator-cost; about 270 MB per
# recording second).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
seconds=${2:-10}
runs=${3:-3}
ctl=$build/bin/tsdeckctl
[ -x "$ctl" ] || { echo "no $ctl: build the tsdeckctl target" >&2; exit 2; }
WORK=${WORK:-/tmp/tsdeck-indicator-cost}
mkdir -p "$WORK"
trap 'rm -f "$WORK"/*.ts' EXIT
cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_in = "generator:213"
asi_out = "null"
TOML
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
for ((i = 1; i <= runs; i++)); do
    for mode in check nocheck; do
        args=(record "$WORK/$mode.ts" --time "$seconds" --force)
        [[ $mode == nocheck ]] && args+=(--no-check)
        TSDECK_MACHINE="$WORK/machine.toml" /usr/bin/time -f "$mode user %U sys %S wall %e" -a -o "$WORK/times" \
            "$ctl" "${args[@]}" > "$WORK/$mode.out"
    done
done
python3 - "$WORK/times" "$seconds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(f[0], []).append((float(f[2]), float(f[4]), float(f[6])))
med = statistics.median
for mode in ("check", "nocheck"):
    r = rows.get(mode, [])
    print(f"record {mode:8} user s median {med([u for u, s, w in r]):.3f} (min {min(u for u, s, w in r):.3f}, "
          f"max {max(u for u, s, w in r):.3f})  sys s median {med([s for u, s, w in r]):.3f}  "
          f"wall median {med([w for u, s, w in r]):.2f}")
# The monitor runs on the capture thread in user mode; the system time is the
# writes' and the card's, which the check does not change.
c = med([u for u, s, w in rows["check"]]); n = med([u for u, s, w in rows["nocheck"]])
print(f"the monitor: {c - n:.3f} user CPU s more over {sys.argv[2]} s of 213 Mbit/s, "
      f"{100 * (c - n) / float(sys.argv[2]):.2f} % of one processor")
PY
rm -f "$WORK/times"
"$here/check_speed.sh" "$build"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
