#!/usr/bin/env python3
"""Writes a constant-bit-rate transport stream whose PCRs give exactly that
rate: every 188-byte slot is a packet, PID 0x100 carries a PCR every
PCR_MS milliseconds, PID 0x101 fills the rest, each PID with its own
continuity counter.

    make_cbr_ts.py --rate MBIT --seconds S [--pcr-ms MS] OUT
"""
import argparse

PACKET = 188
PCR_PID = 0x100
DATA_PID = 0x101


def pcr_field(pcr27):
    base, ext = pcr27 // 300, pcr27 % 300
    return bytes([(base >> 25) & 0xFF, (base >> 17) & 0xFF, (base >> 9) & 0xFF, (base >> 1) & 0xFF,
                  ((base & 1) << 7) | 0x7E | (ext >> 8), ext & 0xFF])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=float, required=True, help="Mbit/s")
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--pcr-ms", type=float, default=10.0)
    ap.add_argument("out")
    a = ap.parse_args()
    bits_per_s = a.rate * 1e6
    packets = int(a.seconds * bits_per_s / 8 / PACKET)
    pcr_every = max(1, round(a.pcr_ms / 1000 * bits_per_s / 8 / PACKET))
    # Every packet after its header carries its own index, so a receiver can
    # tell the file's packets from stuffing and spot loss.
    data_fill = bytes(PACKET - 4 - 8)
    pcr_fill = bytes(PACKET - 12 - 8)
    cc_pcr = cc_data = 0
    with open(a.out, "wb") as f:
        out = []
        for i in range(packets):
            index = i.to_bytes(8, "big")
            if i % pcr_every == 0:
                # The PCR tells when this packet's first byte is due.
                pcr27 = i * PACKET * 8 * 27_000_000 // int(bits_per_s)
                out.append(bytes([0x47, PCR_PID >> 8, PCR_PID & 0xFF, 0x30 | cc_pcr, 7, 0x10]) +
                           pcr_field(pcr27) + index + pcr_fill)
                cc_pcr = (cc_pcr + 1) & 0x0F
            else:
                out.append(bytes([0x47, DATA_PID >> 8, DATA_PID & 0xFF, 0x10 | cc_data]) + index + data_fill)
                cc_data = (cc_data + 1) & 0x0F
            if len(out) >= 65536:
                f.write(b"".join(out))
                out.clear()
        f.write(b"".join(out))
    print(f"{a.out}: {packets} packets, {packets * PACKET} bytes, PCR every {pcr_every} packets")


if __name__ == "__main__":
    main()
