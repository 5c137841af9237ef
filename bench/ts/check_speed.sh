#!/bin/sh
# Speed of `tsdeckctl check` beside `cat FILE > /dev/null` on the same file,
# page cache warm: the check should take at most twice as long; and beside
# tstools' `tsreport FILE` where it is installed (it reads every packet of a
# clean file: its counts, no TR 101 290 indicators).
#
#   bench/ts/check_speed.sh [BUILD_DIR] [MIB]
#
# Builds a stream of MIB mebibytes (default 1024) in a temporary directory: a
# PAT, a PMT, video with PCRs and two audio PIDs at about 15 Mbit/s, repeated
# (each repeat jumps back in PCR and counters: the verdict lists those).
set -eu
build=${1:-build/default}
mib=${2:-1024}
ctl=$build/bin/tsdeckctl
[ -x "$ctl" ] || { echo "no $ctl: build the tsdeckctl target" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT INT TERM

python3 - "$dir/segment.ts" <<'PY'
import struct, sys, zlib
def crc(data):
    c = 0xFFFFFFFF
    for b in data:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c
def section(body):
    return body + struct.pack(">I", crc(body))
pat = section(bytes([0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00]))
pmt = section(bytes([0x02, 0xB0, 28, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0,
                     0x1B, 0xE1, 0x00, 0xF0, 0, 0x03, 0xE1, 0x01, 0xF0, 0, 0x03, 0xE1, 0x02, 0xF0, 0]))
cc = {}
def packet(pid, payload=b"", pusi=False, pcr=None):
    c = cc.get(pid, 0); cc[pid] = (c + 1) & 15
    head = bytes([0x47, (0x40 if pusi else 0) | pid >> 8, pid & 0xFF])
    if pcr is None:
        body = payload[:184].ljust(184, b"\xff")
        return head + bytes([0x10 | c]) + body
    base, ext = pcr // 300, pcr % 300
    af = bytes([7, 0x10, (base >> 25) & 0xFF, (base >> 17) & 0xFF, (base >> 9) & 0xFF, (base >> 1) & 0xFF,
                ((base & 1) << 7) | 0x7E | (ext >> 8), ext & 0xFF])
    return head + bytes([0x30 | c]) + af + payload[:176].ljust(176, b"\xff")
out = bytearray()
count = 100000  # 18.8 MB, 10 s at 15.04 Mbit/s
for i in range(count):
    if i % 1000 == 0: out += packet(0, b"\0" + pat, True)
    elif i % 1000 == 1: out += packet(0x1000, b"\0" + pmt, True)
    elif i % 100 == 2: out += packet(0x100, pcr=i * 2700)
    elif i % 10 == 3: out += packet(0x101)
    elif i % 10 == 4: out += packet(0x102)
    else: out += packet(0x100)
open(sys.argv[1], "wb").write(out)
PY
seg=$(stat -c %s "$dir/segment.ts")
n=$(( (mib * 1048576 + seg - 1) / seg ))
i=0
while [ $i -lt $n ]; do cat "$dir/segment.ts"; i=$((i + 1)); done > "$dir/big.ts"
size=$(stat -c %s "$dir/big.ts")

best() {  # best wall time of three runs, in seconds
    b=""
    for _ in 1 2 3; do
        t0=$(date +%s.%N); "$@" > /dev/null || true; t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
cat "$dir/big.ts" > /dev/null  # warm the page cache
tcat=$(best cat "$dir/big.ts")
tchk=$(best "$ctl" check "$dir/big.ts")
trep=""
if command -v tsreport > /dev/null; then trep=$(best tsreport "$dir/big.ts"); fi
("$ctl" check "$dir/big.ts" || true) | sed -n 's/^ *verdict */verdict: /p'
echo "file $size bytes"
printf 'cat    %.3f s  %.0f MB/s\n' "$tcat" "$(echo "$size / $tcat / 1000000" | bc -l)"
printf 'check  %.3f s  %.0f MB/s\n' "$tchk" "$(echo "$size / $tchk / 1000000" | bc -l)"
printf 'ratio  %.2f (check / cat; at most 2)\n' "$(echo "$tchk / $tcat" | bc -l)"
if [ -n "$trep" ]; then
    printf 'tsreport  %.3f s  %.0f MB/s, check / tsreport %.2f\n' "$trep" "$(echo "$size / $trep / 1000000" | bc -l)" \
        "$(echo "$tchk / $trep" | bc -l)"
fi
