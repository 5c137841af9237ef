#!/usr/bin/env python3
"""Checks a recording of the machine's generator input: is it one unbroken
run of the generator's stream?

    check_recording.py FILE      one JSON line

The generator's data PID (0x101) starts each payload with a big-endian 64-bit
sequence number, one more per data packet; its continuity counter is that
number's low four bits. PAT (0) and PMT (0x100) carry their own counters; null
packets (0x1FFF) carry none. The recording starts and ends wherever the card's
blocks fall, so the first packet is found by its sync bytes (five at a 188-byte
spacing) and a cut last packet is only counted.

Reports: bytes, leading/trailing bytes outside whole packets, packets per PID,
cc_errors (first few with their byte offsets), seq_first/seq_last, seq_gaps
and seq_missing (numbers absent between consecutive data packets),
seq_backwards, sync_losses.

Where the stream breaks off mid-packet (a sync byte missing 188 bytes after a
packet's start), that packet is cut: its tail belongs to whatever follows, so
it is counted in cut_packets and not read for counters or sequence numbers.
breaks_at_blocks counts the breaks that fall on a 512 KiB boundary of the file,
where the card's blocks meet: the mark of the card's input FIFO running over
while the host did not take its blocks (it drops what arrives while full, so
the next block it delivers starts later in the stream).
"""
import json
import os
import struct
import sys

PACKET = 188
DATA_PID = 0x101
NULL_PID = 0x1FFF
CHUNK_PACKETS = 1 << 16
BLOCK = 512 * 1024  # the card's DMA block
# Header word, then the 8 bytes after a plain header and the 8 bytes after a
# 7-byte adaptation field (a PCR packet): the sequence number is in one of them.
LAYOUT = struct.Struct(">IQQ168x")


def find_sync(data, start):
    for off in range(start, max(start, len(data) - 4 * PACKET)):
        if all(data[off + k * PACKET] == 0x47 for k in range(5)):
            return off
    return -1


def check(path):
    r = dict(file=path, bytes=os.path.getsize(path), leading=0, trailing=0, packets=0, pids={},
             cc_errors=0, seq_first=None, seq_last=None, seq_gaps=0, seq_missing=0, seq_backwards=0,
             sync_losses=0, cut_packets=0, breaks_at_blocks=0, first_errors=[])
    cc = {}
    last_seq = None

    def note(what, offset):
        if len(r["first_errors"]) < 10:
            r["first_errors"].append(f"{what} at byte {offset}")

    with open(path, "rb") as f:
        head = f.read(PACKET * 64)
        off = find_sync(head, 0)
        if off < 0:
            r["error"] = "no sync in the first 64 packets"
            return r
        r["leading"] = off
        f.seek(off)
        pos = off  # file offset of buf[0]
        pids = {}
        while True:
            buf = f.read(PACKET * CHUNK_PACKETS)
            if len(buf) < PACKET:
                r["trailing"] = len(buf)
                break
            whole = len(buf) - len(buf) % PACKET
            if buf[0:whole:PACKET].count(0x47) != whole // PACKET:
                # Keep the packets up to the first bad one, resynchronise there.
                bad = next(i for i in range(0, whole, PACKET) if buf[i] != 0x47)
                r["sync_losses"] += 1
                # The break lies inside the packet before `bad` (or before
                # this chunk, when `bad` is 0).
                cut = max(bad - PACKET, 0)
                first_block = (pos + cut + BLOCK - 1) // BLOCK * BLOCK
                at_block = first_block < pos + bad + 1
                r["breaks_at_blocks"] += at_block
                note("sync lost" + (" (the stream breaks at a block boundary)" if at_block else ""), pos + bad)
                again = find_sync(buf, bad)
                if bad >= PACKET:
                    r["cut_packets"] += 1
                    whole = bad - PACKET
                else:
                    whole = 0
                skip = (again if again >= 0 else len(buf))
            else:
                skip = whole
            for i, (hdr, a, b) in enumerate(LAYOUT.iter_unpack(memoryview(buf)[:whole])):
                pid = (hdr >> 8) & 0x1FFF
                pids[pid] = pids.get(pid, 0) + 1
                if pid == NULL_PID:
                    continue
                counter = hdr & 0x0F
                prev = cc.get(pid)
                if prev is not None and counter != (prev + 1) & 0x0F:
                    r["cc_errors"] += 1
                    note(f"PID 0x{pid:04x} counter {prev} -> {counter}", pos + i * PACKET)
                cc[pid] = counter
                if pid == DATA_PID:
                    seq = b if (hdr >> 4) & 3 == 3 else a
                    if seq & 0x0F != counter:
                        r["cc_errors"] += 1
                        note(f"sequence {seq} with counter {counter}", pos + i * PACKET)
                    if last_seq is None:
                        r["seq_first"] = seq
                    elif seq != last_seq + 1:
                        if seq > last_seq:
                            r["seq_gaps"] += 1
                            r["seq_missing"] += seq - last_seq - 1
                            note(f"sequence {last_seq} -> {seq}", pos + i * PACKET)
                        else:
                            r["seq_backwards"] += 1
                            note(f"sequence {last_seq} -> {seq} (backwards)", pos + i * PACKET)
                    last_seq = seq
            r["packets"] = sum(pids.values())
            pos += skip
            if skip < len(buf):
                f.seek(pos)
    r["seq_last"] = last_seq
    r["pids"] = {f"0x{p:04x}": n for p, n in sorted(pids.items())}
    r["ok"] = (r["cc_errors"] == 0 and r["seq_gaps"] == 0 and r["seq_backwards"] == 0 and r["sync_losses"] == 0
               and r["seq_first"] is not None)
    return r


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        print(json.dumps(check(sys.argv[1])))
    except OSError as e:
        print(json.dumps(dict(file=sys.argv[1], error=str(e), ok=False)))
