// SRT's own figures of the cards' srt:// inputs as the programs show them:
// a compact status field, and the tsdeck_srt_* families of /metrics.
#pragma once

#include <string>

#include "app/metrics.h"
#include "machine/machine.h"

// "srt lost L retx R drop D rtt 0.4ms", and " (no link)" while no
// connection is up.
std::string SrtStatusText(const machine::SrtCounts& srt);

// The families of every card whose input is srt://, a sample per card
// (label card="N", from 1); nothing when no card has one. Any thread.
void WriteSrtFigures(MetricsWriter& writer, machine::Machine& machine);
