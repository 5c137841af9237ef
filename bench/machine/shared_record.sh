#!/usr/bin/env bash
# Four tsdeckctl processes side by side on one machine file, each recording
# its own card's generator at RATE Mbit/s for DURATION seconds, against one
# process recording one card of the same machine file, in the same run:
# whole commands timed by farm-bench --vs (A: the four, B: the one), and for
# every recorder its bytes against the bytes its generator made in that
# time, and its CPU.
#
#   bench/machine/shared_record.sh
#
# Environment: TSDECKCTL (default build/default/bin/tsdeckctl), RATE (213),
# DURATION (s, 10), RUNS (3), WORK (scratch, /tmp/tsdeck-shared-record).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATE=${RATE:-213}
DURATION=${DURATION:-10}
RUNS=${RUNS:-3}
WORK=${WORK:-/tmp/tsdeck-shared-record}
TSDECKCTL=${TSDECKCTL:-$root/build/default/bin/tsdeckctl}
[[ -x "$TSDECKCTL" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
command -v farm-bench >/dev/null || { echo "farm-bench is not installed" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 2; }

rm -rf "$WORK"
mkdir -p "$WORK/run"
chmod 700 "$WORK/run"
{
    echo "pace = true"
    for _ in 1 2 3 4; do printf '[[card]]\nasi_in = "generator:%s"\nasi_out = "null"\n' "$RATE"; done
} > "$WORK/machine.toml"
hms=$(printf '00:%02d:%02d' $((DURATION / 60)) $((DURATION % 60)))

# One recorder: its summary line and its CPU (user, system, %) appended to
# LOG; the recording itself is removed once its size is taken.
cat > "$WORK/record_one.sh" <<EOF
#!/usr/bin/env bash
set -u
card=\$1 log=\$2
out="$WORK/rec\$card.ts"
/usr/bin/time -f "cpu %U %S %P" -o "$WORK/time\$card" \\
    env TSDECK_MACHINE="$WORK/machine.toml" XDG_RUNTIME_DIR="$WORK/run" \\
    "$TSDECKCTL" record "\$out" --device "\$card" --time $hms > "$WORK/out\$card" 2>&1
rc=\$?
echo "card \$card rc \$rc bytes \$(stat -c %s "\$out" 2>/dev/null || echo 0) \$(tail -1 "$WORK/time\$card") \$(grep -o 'cc [0-9]*  sync [0-9]*.*lost [0-9]* blocks' "$WORK/out\$card" | tail -1)" >> "\$log"
rm -f "\$out"
EOF
chmod +x "$WORK/record_one.sh"
cat > "$WORK/four.sh" <<EOF
#!/usr/bin/env bash
for c in 1 2 3 4; do "$WORK/record_one.sh" \$c "$WORK/four.log" & done
wait
EOF
cat > "$WORK/one.sh" <<EOF
#!/usr/bin/env bash
"$WORK/record_one.sh" 1 "$WORK/one.log"
EOF
chmod +x "$WORK/four.sh" "$WORK/one.sh"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
farm-bench -n "$RUNS" --warmup 0 --timeout $(((DURATION + 15) * 5 * RUNS + 60)) \
    --vs "$WORK/one.sh" -- "$WORK/four.sh"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Bytes the generator made while the recorder recorded: DURATION seconds at RATE.
python3 - "$WORK" "$RATE" "$DURATION" <<'PY'
import sys
work, rate, duration = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
generated = rate * 1e6 / 8 * duration
for name in ("one", "four"):
    print(f"{name} process{'es' if name == 'four' else ''} (per recorder, every run):")
    for line in open(f"{work}/{name}.log"):
        f = line.split()
        card, rc, size = f[1], f[3], int(f[5])
        user, system, pct = float(f[7]), float(f[8]), f[9]
        losses = " ".join(f[10:])  # the recorder's own counts: continuity, sync, lost blocks
        print(f"  card {card}  exit {rc}  recorded {size / 1e6:8.1f} MB of {generated / 1e6:.1f} MB generated"
              f" ({100 * size / generated:5.1f} %)  cpu {user + system:5.2f} s ({pct})  {losses}")
PY
