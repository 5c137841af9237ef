#include "machine/ts_generator.h"

#include <algorithm>
#include <cstring>

namespace machine {
namespace {

constexpr size_t PKT = 188;

void Header(uint8_t* p, uint16_t pid, bool unitStart, uint8_t afc, uint8_t cc) {
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>((afc << 4) | (cc & 0x0F));
}

// A one-section PSI packet: pointer field, section, CRC, 0xFF stuffing.
void Section(uint8_t* pkt, uint16_t pid, const uint8_t* body, size_t bodyLen) {
    std::memset(pkt, 0xFF, PKT);
    Header(pkt, pid, true, 1, 0);
    pkt[4] = 0;  // pointer field
    std::memcpy(pkt + 5, body, bodyLen);
    uint32_t crc = Crc32Mpeg(body, bodyLen);
    pkt[5 + bodyLen] = static_cast<uint8_t>(crc >> 24);
    pkt[6 + bodyLen] = static_cast<uint8_t>(crc >> 16);
    pkt[7 + bodyLen] = static_cast<uint8_t>(crc >> 8);
    pkt[8 + bodyLen] = static_cast<uint8_t>(crc);
}

}  // namespace

uint32_t Crc32Mpeg(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TsGenerator::TsGenerator(uint64_t rate) : m_rate(rate == 0 ? 1 : rate) {
    uint64_t packetsPerSecond = std::max<uint64_t>(1, m_rate / (PKT * 8));
    // A PCR goes on the first payload packet at or after its slot (a null
    // slot gives way to it); the PAT and PMT can delay it by two packets, so
    // aim at 35 ms minus those to stay within 40.
    uint64_t per35ms = packetsPerSecond * 35 / 1000;
    m_pcrInterval = per35ms > 3 ? per35ms - 2 : 1;
    m_psiInterval = std::max<uint64_t>(10, packetsPerSecond / 10);

    // PAT: program GEN_PROGRAM -> PMT PID.
    const uint8_t pat[] = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           uint8_t(GEN_PROGRAM >> 8), uint8_t(GEN_PROGRAM), uint8_t(0xE0 | (GEN_PMT_PID >> 8)),
                           uint8_t(GEN_PMT_PID & 0xFF)};
    Section(m_pat, 0, pat, sizeof pat);
    // PMT: PCR on the data PID, one private-data stream (type 0x06).
    const uint8_t pmt[] = {0x02, 0xB0, 18, uint8_t(GEN_PROGRAM >> 8), uint8_t(GEN_PROGRAM), 0xC1, 0x00, 0x00,
                           uint8_t(0xE0 | (GEN_DATA_PID >> 8)), uint8_t(GEN_DATA_PID & 0xFF), 0xF0, 0x00,
                           0x06, uint8_t(0xE0 | (GEN_DATA_PID >> 8)), uint8_t(GEN_DATA_PID & 0xFF), 0xF0, 0x00};
    Section(m_pmt, GEN_PMT_PID, pmt, sizeof pmt);
    std::memset(m_null, 0xFF, PKT);
    Header(m_null, 0x1FFF, false, 1, 0);
}

void TsGenerator::BuildPacket(uint64_t index, uint8_t* pkt) {
    uint64_t inCycle = index % m_psiInterval;
    if (inCycle == 1) {
        std::memcpy(pkt, m_pat, PKT);
        pkt[3] = static_cast<uint8_t>(0x10 | (m_ccPat++ & 0x0F));
        return;
    }
    if (inCycle == 2) {
        std::memcpy(pkt, m_pmt, PKT);
        pkt[3] = static_cast<uint8_t>(0x10 | (m_ccPmt++ & 0x0F));
        return;
    }
    bool pcrDue = index >= m_nextPcrPacket;
    if (!pcrDue && index % 10 == 9) {
        std::memcpy(pkt, m_null, PKT);
        return;
    }
    size_t payload = 4;
    if (pcrDue) {
        Header(pkt, GEN_DATA_PID, false, 3, m_ccData++);
        pkt[4] = 7;     // adaptation field length: flags + 6 PCR bytes
        pkt[5] = 0x10;  // PCR flag
        // The PCR stamps the arrival of its own last byte (offset 11).
        unsigned __int128 bytePos = static_cast<unsigned __int128>(index) * PKT + 11;
        unsigned __int128 full = bytePos * 8 * GEN_PCR_CLOCK / m_rate;
        full %= (static_cast<unsigned __int128>(1) << 33) * 300;  // the PCR wraps at 2^33 x 300
        uint64_t ticks = static_cast<uint64_t>(full);
        uint64_t base = ticks / 300, ext = ticks % 300;
        pkt[6] = static_cast<uint8_t>(base >> 25);
        pkt[7] = static_cast<uint8_t>(base >> 17);
        pkt[8] = static_cast<uint8_t>(base >> 9);
        pkt[9] = static_cast<uint8_t>(base >> 1);
        pkt[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
        pkt[11] = static_cast<uint8_t>(ext);
        payload = 12;
        m_nextPcrPacket = index + m_pcrInterval;
    } else {
        Header(pkt, GEN_DATA_PID, false, 1, m_ccData++);
    }
    uint64_t seq = m_sequence++;
    for (int i = 0; i < 8; ++i) pkt[payload + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    std::memset(pkt + payload + 8, static_cast<uint8_t>(seq), PKT - payload - 8);
}

void TsGenerator::Read(uint8_t* dst, size_t n) {
    while (n > 0) {
        if (m_offset == PKT) {
            BuildPacket(m_nextPacket++, m_current);
            m_offset = 0;
        }
        size_t take = std::min(n, PKT - m_offset);
        std::memcpy(dst, m_current + m_offset, take);
        dst += take;
        n -= take;
        m_offset += take;
    }
}

void TsGenerator::Skip(uint64_t n) {
    if (n == 0) return;
    const size_t tail = std::min<uint64_t>(n, PKT - m_offset);
    m_offset += tail;
    n -= tail;
    if (n == 0) return;
    SkipPackets(m_nextPacket + n / PKT);
    if (const size_t rest = static_cast<size_t>(n % PKT); rest > 0) {
        BuildPacket(m_nextPacket++, m_current);
        m_offset = rest;
    }
}

void TsGenerator::SkipPackets(uint64_t end) {
    const uint64_t begin = m_nextPacket;
    if (end <= begin) return;
    const uint64_t p = m_psiInterval;
    // Indices below x with index % p == r (r < p), and with index % 10 == 9.
    auto below = [p](uint64_t x, uint64_t r) { return (x + p - 1 - r) / p; };
    auto ninesBelow = [](uint64_t x) { return x / 10; };
    const uint64_t pats = below(end, 1) - below(begin, 1);
    const uint64_t pmts = below(end, 2) - below(begin, 2);
    // The PCR slots, as BuildPacket places them: the first non-PSI packet at
    // or after the slot due.
    uint64_t pcrsOnNullSlots = 0;
    for (uint64_t i = std::max(m_nextPcrPacket, begin);;) {
        while (i < end && IsPsi(i)) ++i;
        if (i >= end) break;
        if (i % 10 == 9) ++pcrsOnNullSlots;
        m_nextPcrPacket = i + m_pcrInterval;
        i = m_nextPcrPacket;
    }
    // Null slots are every tenth packet, less those a PSI packet or a PCR took.
    uint64_t psiOnNullSlots = 0;
    for (uint64_t base = begin / p * p; base < end; base += p)
        for (uint64_t i : {base + 1, base + 2})
            if (i >= begin && i < end && i % 10 == 9) ++psiOnNullSlots;
    const uint64_t nulls = ninesBelow(end) - ninesBelow(begin) - psiOnNullSlots - pcrsOnNullSlots;
    const uint64_t data = (end - begin) - pats - pmts - nulls;
    m_sequence += data;
    m_ccData = static_cast<uint8_t>(m_ccData + data);
    m_ccPat = static_cast<uint8_t>(m_ccPat + pats);
    m_ccPmt = static_cast<uint8_t>(m_ccPmt + pmts);
    m_nextPacket = end;
}

}  // namespace machine
