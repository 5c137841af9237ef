/*
 * Turns the SRT counters of the machine's cards into a one-line status text and into metric
 * families. WriteSrtFigures first collects the cards whose counters carry SRT figures. It then
 * writes each family once, with one sample per such card, so a scrape groups the samples by family
 * rather than by card.
 */
#include "app/srt_figures.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

std::string SrtStatusText(const machine::SrtCounts& srt) {
    // snprintf truncates a longer line rather than overrunning this buffer.
    char text[160];
    std::snprintf(text, sizeof text, "srt lost %llu retx %llu drop %llu rtt %.1fms%s",
                  static_cast<unsigned long long>(srt.lost), static_cast<unsigned long long>(srt.retransmitted),
                  static_cast<unsigned long long>(srt.dropped), srt.rttMs, srt.connected ? "" : " (no link)");
    return text;
}

void WriteSrtFigures(MetricsWriter& writer, machine::Machine& machine) {
    std::vector<std::pair<size_t, machine::SrtCounts>> inputs;
    for (size_t i = 0; i < machine.CardCount(); ++i)
        if (std::optional<machine::SrtCounts> srt = machine.Card(i).Counters().srt) inputs.emplace_back(i, *srt);
    // When no card has SRT figures, not even the family headers are written.
    if (inputs.empty()) return;
    using Type = MetricsWriter::Type;
    const struct {
        const char* name;
        Type type;
        const char* help;
        // Each family reads its value through a captureless lambda that converts to this plain
        // function pointer. The rtt one rounds milliseconds to whole microseconds: 0.4 ms gives
        // 400.
        uint64_t (*read)(const machine::SrtCounts&);
    } families[] = {
        {"tsdeck_srt_connected", Type::Gauge, "Whether the card's srt:// input has a connection up (1) or not (0).",
         [](const machine::SrtCounts& s) -> uint64_t { return s.connected; }},
        {"tsdeck_srt_packets_total", Type::Counter, "SRT data packets the card's input received, retransmissions too.",
         [](const machine::SrtCounts& s) { return s.packets; }},
        {"tsdeck_srt_lost_packets_total", Type::Counter,
         "SRT packets the card's input found missing, recovered later or not.",
         [](const machine::SrtCounts& s) { return s.lost; }},
        {"tsdeck_srt_retransmitted_packets_total", Type::Counter, "SRT packets the card's input received again.",
         [](const machine::SrtCounts& s) { return s.retransmitted; }},
        {"tsdeck_srt_dropped_packets_total", Type::Counter,
         "SRT packets the card's input gave up on (too late): what the stream lost.",
         [](const machine::SrtCounts& s) { return s.dropped; }},
        {"tsdeck_srt_rtt_microseconds", Type::Gauge, "The SRT connection's round-trip time, last measured.",
         [](const machine::SrtCounts& s) { return static_cast<uint64_t>(std::llround(s.rttMs * 1000)); }},
    };
    for (const auto& family : families) {
        writer.Family(family.name, family.type, family.help);
        // Cards are labelled from 1, so the card at index 0 is card="1".
        for (const auto& [card, srt] : inputs) writer.Sample("card", std::to_string(card + 1), family.read(srt));
    }
}
