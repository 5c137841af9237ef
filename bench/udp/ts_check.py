#!/usr/bin/env python3
"""Checks recorded transport streams: continuity counters per PID, and for the
synthetic stream of ts_udp_sender (a 64-bit sequence number after each
packet's header) whether the packets form one contiguous run.

    ts_check.py FILE...      one JSON line per file

Counts: packets, bytes, cc_errors (a counter that is not the next one, on a
packet with payload, unless the packet repeats the last one of its PID byte
for byte: a lost run of 16n packets on one PID goes unseen by counters alone,
and a loss that leaves the counter one short would pass for a repeat), seq_first/seq_last,
seq_missing (sequence numbers absent between the first and the last),
seq_backwards, leading/trailing bytes outside whole packets.
"""
import json
import sys

PACKET = 188


def find_sync(data, start=0):
    """First offset where five packets in a row start with 0x47."""
    for off in range(start, min(len(data), start + PACKET * 64)):
        if all(off + k * PACKET < len(data) and data[off + k * PACKET] == 0x47 for k in range(5)):
            return off
    return -1


def check(path, chunk=PACKET * 65536):
    cc = {}
    last_packet = {}
    result = dict(file=path, packets=0, bytes=0, cc_errors=0, pids={}, seq_first=None, seq_last=None,
                  seq_missing=0, seq_backwards=0, lost_sync=0, leading=0, trailing=0, null_packets=0)
    first_errors = []
    last_seq = None
    with open(path, "rb") as f:
        data = f.read(chunk)
        off = find_sync(data)
        if off < 0:
            result["error"] = "no sync"
            return result
        result["leading"] = off
        buf = data[off:]
        total = off
        while True:
            n = len(buf) - len(buf) % PACKET
            mv = memoryview(buf)
            pos = 0
            while pos < n:
                if buf[pos] != 0x47:
                    result["lost_sync"] += 1
                    resync = find_sync(buf, pos)
                    if resync < 0:
                        pos = n
                        break
                    pos = resync
                    n = pos + (len(buf) - pos) // PACKET * PACKET
                    continue
                b1, b2, b3 = buf[pos + 1], buf[pos + 2], buf[pos + 3]
                pid = ((b1 & 0x1F) << 8) | b2
                result["packets"] += 1
                if pid == 0x1FFF:
                    result["null_packets"] += 1
                    pos += PACKET
                    continue
                afc = (b3 >> 4) & 3
                counter = b3 & 0x0F
                result["pids"][pid] = result["pids"].get(pid, 0) + 1
                if afc & 1:
                    body = pos + 4
                    discontinuity = False
                    if afc == 3:
                        alen = buf[body]
                        discontinuity = alen > 0 and bool(buf[body + 1] & 0x80)
                        body += 1 + alen
                    prev = cc.get(pid)
                    # Keep only the packet a repeat would have to equal: the
                    # one before it on its PID, taken lazily as a view.
                    repeat = counter == prev and last_packet.get(pid) == mv[pos:pos + PACKET]
                    last_packet[pid] = mv[pos:pos + PACKET]
                    if prev is not None and not discontinuity and counter != (prev + 1) & 0x0F and not repeat:
                        result["cc_errors"] += 1
                        if len(first_errors) < 5:
                            first_errors.append(dict(offset=total + pos, pid=pid, expected=(prev + 1) & 0x0F, got=counter))
                    cc[pid] = counter
                    if 0x100 <= pid <= 0x103 and body + 8 <= pos + PACKET:
                        seq = int.from_bytes(mv[body:body + 8], "big")
                        if last_seq is None:
                            result["seq_first"] = seq
                        elif seq > last_seq + 1:
                            result["seq_missing"] += seq - last_seq - 1
                        elif seq <= last_seq:
                            result["seq_backwards"] += 1
                        last_seq = seq
                pos += PACKET
            total += n
            rest = buf[n:]
            more = f.read(chunk)
            if not more:
                result["trailing"] = len(rest)
                total += len(rest)
                break
            buf = rest + more
    result["seq_last"] = last_seq
    result["bytes"] = total
    result["pids"] = {hex(k): v for k, v in sorted(result["pids"].items())}
    result["first_cc_errors"] = first_errors
    return result


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for p in sys.argv[1:]:
        print(json.dumps(check(p)), flush=True)
