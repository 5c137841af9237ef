#!/usr/bin/env bash
# PCR timing at the receiver for streams made by ffmpeg, CBR and VBR at 8, 20
# and 200 Mbit/s: tsdeckctl play to a card whose asi_out is udp://127.0.0.1
# (plain: one rate per file; --pcr-paced for VBR), beside multicat playing
# the same file by its PCRs (ingests' .aux), one after the other in one run.
# Each datagram's kernel receive time is compared with the PCR it carries
# (pcr_receiver.cpp, which keeps up at 500 Mbit/s and counts what its socket
# dropped); CPU seconds are the player's whole process.
#
#   bench/udp/vbr_timing.sh
#
# Environment: TSDECKCTL (default build/default/bin/tsdeckctl), RATES
# ("8 20 200"), SECONDS_OF_TS (length of each file, 8), PORT (47040; the USB
# box PORT+1, multicat PORT+2), WORK (/tmp/tsdeck-vbr-timing).
# A VBR file whose peak between PCRs is above the card's 213.7 Mbit/s is
# refused --pcr-paced on the card; it is then paced to the USB box, whose
# out is udp:// too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
RATES=${RATES:-"8 20 200"}
SECONDS_OF_TS=${SECONDS_OF_TS:-8}
PORT=${PORT:-47040}
WORK=${WORK:-/tmp/tsdeck-vbr-timing}
TSDECKCTL=${TSDECKCTL:-$root/build/default/bin/tsdeckctl}
[[ -x "$TSDECKCTL" ]] || { echo "no tsdeckctl: build it or set TSDECKCTL" >&2; exit 2; }
for tool in ffmpeg multicat ingests; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup.sh)" >&2; exit 2; }
done

rm -rf "$WORK"
mkdir -p "$WORK"
g++ -O2 -std=c++20 -Wall -o "$WORK/pcr_receiver" "$here/pcr_receiver.cpp"
cat > "$WORK/machine.toml" <<TOML
pace = true
[[card]]
asi_out = "udp://127.0.0.1:$PORT"
[usb]
out = "udp://127.0.0.1:$((PORT + 1))"
TOML

# ffmpeg's MPEG-2 video: CBR with -muxrate (null packets fill to the rate),
# VBR without (its default). The picture grows with the rate; at 200 Mbit/s
# noise keeps the encoder from coming in under it.
make_ts() {
    local kind=$1 rate=$2 out=$3 size vf=()
    case $rate in
        8) size=720x576 ;;
        20) size=1280x720 ;;
        *) size=1920x1080; vf=(-vf noise=alls=60:allf=t) ;;
    esac
    local video=$((rate * 9 / 10))
    if [[ $kind == cbr ]]; then
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" -t "$SECONDS_OF_TS" \
            "${vf[@]}" -c:v mpeg2video -b:v "${video}M" -minrate "${video}M" -maxrate "${video}M" \
            -bufsize "$((rate / 4 + 1))M" -muxrate "${rate}M" -f mpegts "$out"
    else
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i "mandelbrot=size=$size:rate=25" -t "$SECONDS_OF_TS" \
            "${vf[@]}" -c:v mpeg2video -b:v "${rate}M" -maxrate "$((rate * 2))M" -bufsize "$((rate / 2 + 1))M" \
            -f mpegts "$out"
    fi
}

receiver=
cleanup() { [[ -n "$receiver" ]] && kill "$receiver" 2>/dev/null || true; }
trap cleanup EXIT

# run NAME PORT RECEIVER_RATE COMMAND...: the receiver, bound first, then the player.
run() {
    local name=$1 port=$2 rrate=$3 out="$WORK/$1"
    shift 3
    rm -f "$out.ready"
    "$WORK/pcr_receiver" --port "$port" --rate "$rrate" --ready "$out.ready" \
        --timeout $((SECONDS_OF_TS * 3 + 40)) > "$out.json" &
    receiver=$!
    while [[ ! -e "$out.ready" ]]; do sleep 0.05; done
    local load rc=0
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    TSDECK_MACHINE="$WORK/machine.toml" /usr/bin/time -f "%U %S %e" -o "$out.time" "$@" > "$out.out" 2> "$out.err" \
        || rc=$?
    wait "$receiver" || true
    receiver=
    printf '%s\t%s\t%s\t%s\n' "$name" "$rc" "$load" "$(tail -n1 "$out.time")" >> "$WORK/runs.tsv"
}

for rate in $RATES; do
    for kind in cbr vbr; do
        ts="$WORK/$kind$rate.ts"
        make_ts "$kind" "$rate" "$ts"
        (cd "$WORK" && ingests -p 256 "$(basename "$ts")" > "$kind$rate.ingests" 2>&1)
        mean=$("$TSDECKCTL" measure --tsv "$ts" | awk -F'\t' 'NR == 2 { printf "%.3f", $5 / 1000 }')
        echo "$kind$rate: $(stat -c %s "$ts") bytes, measured $mean Mbit/s" >> "$WORK/files.txt"
        run "$kind$rate.tsdeck" "$PORT" "$mean" "$TSDECKCTL" play --output pci --mode single "$ts"
        if [[ $kind == vbr ]]; then
            # The paced rate as tsdeckctl prints it before it plays (a
            # refusal prints none): asked with a play stopped at once.
            out=pci port=$PORT
            line=$(TSDECK_MACHINE="$WORK/machine.toml" "$TSDECKCTL" play --pcr-paced --output pci --mode single \
                --duration 00:00:00 "$ts" 2> "$WORK/$kind$rate.plan.err" | head -n1 || true)
            if [[ $line != *"PCR-paced at"* ]]; then
                out=usb port=$((PORT + 1))
                line=$(TSDECK_MACHINE="$WORK/machine.toml" "$TSDECKCTL" play --pcr-paced --output usb --mode single \
                    --duration 00:00:00 "$ts" 2>> "$WORK/$kind$rate.plan.err" | head -n1 || true)
            fi
            prate=$(sed -n 's/.*PCR-paced at \([0-9.]*\) Mbit\/s.*/\1/p' <<< "$line")
            echo "$kind$rate --pcr-paced to $out: $line" >> "$WORK/files.txt"
            [[ -n $prate ]] && run "$kind$rate.paced-$out" "$port" "$prate" \
                "$TSDECKCTL" play --pcr-paced --output "$out" --mode single "$ts"
        fi
        run "$kind$rate.multicat" $((PORT + 2)) "$mean" multicat -U "$ts" "127.0.0.1:$((PORT + 2))"
        rm -f "$ts" "${ts%.ts}.aux"
    done
done

python3 - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
print(open(f"{work}/files.txt").read().strip())
print(f"{'run':<22} {'exit':>4} {'load avg':>16} {'cpu s':>6} {'wall s':>6} {'PCRs':>5} "
      f"{'median us':>10} {'p95 us':>10} {'max us':>10} {'cc err':>6} {'rx drops':>8}")
for line in open(f"{work}/runs.tsv"):
    name, rc, load, times = line.rstrip("\n").split("\t")
    u, s, wall = (float(x) for x in times.split())
    r = json.loads(open(f"{work}/{name}.json").read())
    print(f"{name:<22} {rc:>4} {load:>16} {u + s:>6.2f} {wall:>6.1f} {r['pcrs']:>5} "
          f"{r.get('median_us', float('nan')):>10.1f} {r.get('p95_us', float('nan')):>10.1f} "
          f"{r.get('max_us', float('nan')):>10.1f} {r['cc_errors']:>6} {r.get('receiver_drops', 0):>8}")
PY
