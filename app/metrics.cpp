/*
 * Keeps the process's per-output figures as atomic words that the recorder's and player's
 * publishers write and Render turns into Prometheus text through MetricsWriter. Render writes the
 * OUTPUT_FAMILIES, then the two TR 101 290 families, then each registered source under a shared
 * lock; each family's samples follow its Family call. RecorderMetrics and PlayerMetrics turn each
 * run's cumulative figures into increments with RunDelta, so the exposed counters keep growing
 * across runs. Started must precede a run's Progress so the deltas restart from zero.
 */
#include "app/metrics.h"

#include <prometheus/text_serializer.h>

#include <mutex>

namespace {

// Cards are labelled from 1, so output 0 reads "1". METRICS_USB_OUTPUT, equal to CARD_MAX_DEVICES,
// reads "usb".
std::string OutputLabel(int output) {
    return output == METRICS_USB_OUTPUT ? "usb" : std::to_string(output + 1);
}

// Each figure is a word of its own, so relaxed order suffices; a scrape may see one figure fresher
// than another.
constexpr auto RELAXED = std::memory_order_relaxed;

// One family per figure of an output, a sample per output shown.
struct OutputFamily {
    const char* name;
    MetricsWriter::Type type;
    bool player;  // a figure of the player's, else of the recorder's
    const char* help;
    // Reads the family's figure from an output. The lambdas over uint32_t words name uint64_t as
    // their return type so every entry has the same function type.
    uint64_t (*read)(const Metrics::Output&);
};

// Render writes the families in this order, each with one sample per output whose player or
// recorder figures are shown, as the player flag picks.
const OutputFamily OUTPUT_FAMILIES[] = {
    {"tsdeck_asi_locked", MetricsWriter::Type::Gauge, false, "Whether the card's ASI input is locked (1) or not (0).",
     [](const Metrics::Output& o) -> uint64_t { return o.locked.load(RELAXED); }},
    {"tsdeck_input_bits_per_second", MetricsWriter::Type::Gauge, false, "The card's ASI input rate in bit/s.",
     [](const Metrics::Output& o) { return o.inputBitsPerSecond.load(RELAXED); }},
    {"tsdeck_recording", MetricsWriter::Type::Gauge, false, "Whether a recording from the card runs (1) or not (0).",
     [](const Metrics::Output& o) -> uint64_t { return o.recording.load(RELAXED); }},
    {"tsdeck_recorded_bytes_total", MetricsWriter::Type::Counter, false, "Bytes written to record files from the card.",
     [](const Metrics::Output& o) { return o.recordedBytes.load(RELAXED); }},
    {"tsdeck_continuity_errors_total", MetricsWriter::Type::Counter, false,
     "Continuity counter breaks in the recorded stream, over all PIDs: what the stream lost.",
     [](const Metrics::Output& o) { return o.continuityErrors.load(RELAXED); }},
    {"tsdeck_record_discarded_bytes_total", MetricsWriter::Type::Counter, false,
     "Captured bytes left out of record files: outside whole packets, at the ends or around a break.",
     [](const Metrics::Output& o) { return o.discardedBytes.load(RELAXED); }},
    {"tsdeck_record_lost_bytes_total", MetricsWriter::Type::Counter, false,
     "Captured bytes that never reached record files: the queue was full, the disk did not take them in time, a "
     "write failed.",
     [](const Metrics::Output& o) { return o.lostBytes.load(RELAXED); }},
    {"tsdeck_record_queue_bytes", MetricsWriter::Type::Gauge, false,
     "Captured bytes waiting in memory for the disk now, in whole blocks.",
     [](const Metrics::Output& o) { return o.queueBytes.load(RELAXED); }},
    {"tsdeck_record_queue_capacity_bytes", MetricsWriter::Type::Gauge, false,
     "What the queue to the disk holds at most; a block that finds it full is lost.",
     [](const Metrics::Output& o) { return o.queueCapacityBytes.load(RELAXED); }},
    {"tsdeck_playing", MetricsWriter::Type::Gauge, true, "Whether a play to the output runs (1) or not (0).",
     [](const Metrics::Output& o) -> uint64_t { return o.playing.load(RELAXED); }},
    {"tsdeck_played_bytes_total", MetricsWriter::Type::Counter, true, "Bytes of the playlist's files the output has played.",
     [](const Metrics::Output& o) { return o.playedBytes.load(RELAXED); }},
    {"tsdeck_play_row", MetricsWriter::Type::Gauge, true,
     "The playlist row being played (its ID, from 1); 0 when none.",
     [](const Metrics::Output& o) { return o.playRow.load(RELAXED); }},
    {"tsdeck_play_file_position_bytes", MetricsWriter::Type::Gauge, true, "Bytes of the file on air the output has played.",
     [](const Metrics::Output& o) { return o.playFileBytes.load(RELAXED); }},
    {"tsdeck_play_loops_total", MetricsWriter::Type::Counter, true,
     "Restarts of Single Loop and wraps of Loop Play to the output.",
     [](const Metrics::Output& o) { return o.loops.load(RELAXED); }},
    {"tsdeck_play_underrun_bytes_total", MetricsWriter::Type::Counter, true,
     "Bytes the output's line lacked because the play fell behind (stuffing between its bytes, or the box's FIFO empty).",
     [](const Metrics::Output& o) { return o.underrunBytes.load(RELAXED); }},
};

}  // namespace

MetricsWriter::MetricsWriter() = default;
MetricsWriter::~MetricsWriter() = default;

// Every later Sample goes into this family until the next Family call, so a family must be begun
// before any sample.
void MetricsWriter::Family(std::string_view name, Type type, std::string_view help) {
    prometheus::MetricFamily& family = m_families.emplace_back();
    family.name = name;
    family.help = help;
    family.type = type == Type::Counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
}

void MetricsWriter::Sample(uint64_t value) { Sample({}, {}, value); }

void MetricsWriter::Sample(std::string_view labelName, std::string_view labelValue, uint64_t value) {
    prometheus::MetricFamily& family = m_families.back();
    prometheus::ClientMetric& sample = family.metric.emplace_back();
    // An empty labelName adds no label, whatever labelValue holds; the unlabelled Sample relies on
    // this.
    if (!labelName.empty()) sample.label.push_back({std::string(labelName), std::string(labelValue)});
    // The library's figures are doubles: whole numbers are exact up to 2^53
    // (9 PB of bytes), and written without a fraction.
    (family.type == prometheus::MetricType::Counter ? sample.counter.value : sample.gauge.value) =
        static_cast<double>(value);
}

// The one-label Sample creates the sample, and the second label is appended to it, so the labels
// come out in the order label1, label2.
void MetricsWriter::Sample(std::string_view label1, std::string_view value1, std::string_view label2,
                           std::string_view value2, uint64_t value) {
    Sample(label1, value1, value);
    m_families.back().metric.back().label.push_back({std::string(label2), std::string(value2)});
}

// The families are kept, so calling Text again gives the same text.
std::string MetricsWriter::Text() const { return prometheus::TextSerializer().Serialize(m_families); }

// A function-local static: built once on first use, with thread-safe initialisation, and shared by
// every caller.
Metrics& Metrics::Process() {
    static Metrics metrics;
    return metrics;
}

Metrics::Output* Metrics::At(int output) {
    // A negative index such as the -1 of "no card" or "no output" gives nullptr, which every
    // publisher takes as nothing to write.
    return output >= 0 && output < METRICS_OUTPUTS ? &m_outputs[output] : nullptr;
}

// Marks only the cards' recorder figures. The USB output and the player's flags are untouched, and
// a count above CARD_MAX_DEVICES stops there.
void Metrics::ShowCards(int count) {
    for (int i = 0; i < count && i < CARD_MAX_DEVICES; ++i) m_outputs[i].recorderShown.store(true, RELAXED);
}

std::string Metrics::Render() {
    MetricsWriter writer;
    for (const OutputFamily& family : OUTPUT_FAMILIES) {
        writer.Family(family.name, family.type, family.help);
        // The family is begun even when no output is shown, so its place in the order never
        // changes.
        for (int i = 0; i < METRICS_OUTPUTS; ++i)
            if ((family.player ? m_outputs[i].playerShown : m_outputs[i].recorderShown).load(RELAXED))
                writer.Sample("card", OutputLabel(i), family.read(m_outputs[i]));
    }
    // The recorded stream's indicators, named as TR 101 290 names them.
    writer.Family("tsdeck_tr101290_errors_total", MetricsWriter::Type::Counter,
                  "TR 101 290 indicator errors in the stream recorded from the card, by indicator.");
    // The indicators are kept for cards only: the loop stops before the USB output.
    for (int i = 0; i < CARD_MAX_DEVICES; ++i) {
        if (!m_outputs[i].recorderShown.load(RELAXED)) continue;
        // One sample per indicator, labelled by card and by the indicator's name, e.g. card "1"
        // with each name from TrIndicatorName.
        for (int k = 0; k < TR_INDICATORS; ++k)
            writer.Sample("card", OutputLabel(i), "indicator", TrIndicatorName(TrIndicatorAt(k)),
                          m_outputs[i].indicators[k].load(RELAXED));
    }
    writer.Family("tsdeck_tr101290_in_error", MetricsWriter::Type::Gauge,
                  "Whether a first-priority TR 101 290 indicator is in error now (1) or not (0): a table or PID "
                  "missing now, or an error in the last 5 s, while the card records.");
    for (int i = 0; i < CARD_MAX_DEVICES; ++i) {
        if (!m_outputs[i].recorderShown.load(RELAXED)) continue;
        // Read once so that every bit shown comes from the same published value, even if
        // Indicators stores a new one meanwhile.
        const uint32_t inError = m_outputs[i].inError.load(RELAXED);
        // Bit k is indicator k. Only the first-priority bits are shown, each as 0 or 1.
        for (int k = 0; k < TR_FIRST_PRIORITY_INDICATORS; ++k)
            writer.Sample("card", OutputLabel(i), "indicator", TrIndicatorName(TrIndicatorAt(k)), (inError >> k) & 1);
    }
    // Renders share the lock and may run at the same time; a Registration's constructor or
    // destructor takes it alone and so waits for them.
    std::shared_lock lock(m_sourcesMutex);
    for (const Source& source : m_sources) source(writer);
    return writer.Text();
}

// Both shown flags are cleared as well, so nothing renders until it is published or shown again.
void Metrics::Reset() {
    for (Output& o : m_outputs) {
        o.recorderShown = false;
        o.playerShown = false;
        // The 32-bit and 64-bit words are listed apart because a braced list of pointers deduces
        // one element type.
        for (auto* word : {&o.locked, &o.recording, &o.playing}) word->store(0);
        for (auto* word : {&o.inputBitsPerSecond, &o.recordedBytes, &o.continuityErrors, &o.discardedBytes, &o.lostBytes,
                           &o.queueBytes, &o.queueCapacityBytes,
                           &o.playedBytes, &o.playRow, &o.playFileBytes, &o.loops, &o.underrunBytes})
            word->store(0);
        for (auto& word : o.indicators) word.store(0);
        o.inError.store(0);
    }
}

// Inserting at the end makes sources render in registration order. A list iterator stays valid
// while other sources are added and removed, which the destructor's erase relies on.
Metrics::Registration::Registration(Metrics& metrics, Source source) : m_metrics(metrics) {
    std::unique_lock lock(m_metrics.m_sourcesMutex);
    m_it = m_metrics.m_sources.insert(m_metrics.m_sources.end(), std::move(source));
}

// Taking the lock alone waits out any render holding it shared, so the source is not called once
// this returns.
Metrics::Registration::~Registration() {
    std::unique_lock lock(m_metrics.m_sourcesMutex);
    m_metrics.m_sources.erase(m_it);
}

// Every card is written on each call. The open one gets its lock state and rate, every other reads
// unlocked at 0, and with card -1 all do. Only the open card is marked shown.
void RecorderMetrics::Input(int card, bool locked, uint64_t bitsPerSecond) {
    Metrics& metrics = Metrics::Process();
    // One card is open at a time: the others read unlocked.
    for (int i = 0; i < CARD_MAX_DEVICES; ++i) {
        Metrics::Output& o = *metrics.At(i);
        const bool open = i == card;
        if (open) o.recorderShown.store(true, RELAXED);
        o.locked.store(open && locked ? 1 : 0, RELAXED);
        // The rate is 0 while the input is unlocked, even when bitsPerSecond is not.
        o.inputBitsPerSecond.store(open && locked ? bitsPerSecond : 0, RELAXED);
    }
}

// Without these restarts, a new run that starts below the last one's figures would add nothing.
// For example, a run ending at 1000 bytes followed by one reporting 300 gives Take 0 until the new
// run passes 1000.
void RecorderMetrics::Started(int card) {
    m_card = card;
    m_bytes.Restart();
    m_errors.Restart();
    m_discarded.Restart();
    m_lost.Restart();
    for (RunDelta& d : m_indicators) d.Restart();
    // Earlier rises are forgotten, so an error of the previous run does not keep the new one in
    // error.
    for (bool& risen : m_risen) risen = false;
    // A card of -1 or out of range is still kept in m_card, but nothing is published for it.
    if (Metrics::Output* o = Metrics::Process().At(card)) {
        o->recorderShown.store(true, RELAXED);
        o->recording.store(1, RELAXED);
    }
}

void RecorderMetrics::Progress(uint64_t fileBytes, uint64_t continuityErrors, uint64_t discardedBytes, bool running,
                               uint64_t lostBytes) {
    // Before any Started, m_card is -1 and At gives nullptr, so Progress publishes nothing.
    Metrics::Output* o = Metrics::Process().At(m_card);
    if (!o) return;
    // Only growth is added: fileBytes of 4096 and then 6144 add 4096 and then 2048; a figure that
    // went down adds 0.
    o->recordedBytes.fetch_add(m_bytes.Take(fileBytes), RELAXED);
    o->continuityErrors.fetch_add(m_errors.Take(continuityErrors), RELAXED);
    o->discardedBytes.fetch_add(m_discarded.Take(discardedBytes), RELAXED);
    o->lostBytes.fetch_add(m_lost.Take(lostBytes), RELAXED);
    o->recording.store(running ? 1 : 0, RELAXED);
}

void RecorderMetrics::Queue(uint64_t queuedBytes, uint64_t capacityBytes) {
    Metrics::Output* o = Metrics::Process().At(m_card);
    if (!o) return;
    o->queueBytes.store(queuedBytes, RELAXED);
    o->queueCapacityBytes.store(capacityBytes, RELAXED);
}

void RecorderMetrics::Indicators(const TrCounts& counts, uint32_t overdue, bool running, int64_t nowSeconds) {
    Metrics::Output* o = Metrics::Process().At(m_card);
    if (!o) return;
    uint32_t inError = 0;
    for (int k = 0; k < TR_INDICATORS; ++k) {
        // Every indicator's growth goes into its counter; only the first-priority ones, below,
        // feed inError.
        const uint64_t delta = m_indicators[k].Take(counts[static_cast<size_t>(k)]);
        o->indicators[k].fetch_add(delta, RELAXED);
        if (k >= TR_FIRST_PRIORITY_INDICATORS) continue;
        if (delta > 0) {
            m_risen[k] = true;
            m_lastRise[k] = nowSeconds;
        }
        // With TR_IN_ERROR_SECONDS at 5, a rise at t=100 keeps the bit set for nowSeconds 100 to
        // 104 and clears it at 105, unless it rises again.
        const bool recent = m_risen[k] && nowSeconds - m_lastRise[k] < TR_IN_ERROR_SECONDS;
        // A stopped recording shows no indicator in error, whatever is overdue or recent.
        if (running && (recent || ((overdue >> k) & 1))) inError |= 1u << k;
    }
    o->inError.store(inError, RELAXED);
}

void PlayerMetrics::Started(int output) {
    // Moving to another output zeroes the old one's play state but leaves its counters. A restart
    // on the same output, or a first start with m_output at -1, skips this.
    if (Metrics::Output* o = Metrics::Process().At(m_output); o && m_output != output) {
        o->playing.store(0, RELAXED);
        o->playRow.store(0, RELAXED);
        o->playFileBytes.store(0, RELAXED);
    }
    m_output = output;
    m_bytes.Restart();
    m_loops.Restart();
    m_underrun.Restart();
    if (Metrics::Output* o = Metrics::Process().At(output)) {
        o->playerShown.store(true, RELAXED);
        o->playing.store(1, RELAXED);
    }
}

void PlayerMetrics::Progress(uint64_t playedBytes, uint64_t loops, uint64_t underrunBytes, int row,
                             int64_t filePosition, bool playing) {
    Metrics::Output* o = Metrics::Process().At(m_output);
    if (!o) return;
    o->playedBytes.fetch_add(m_bytes.Take(playedBytes), RELAXED);
    o->loops.fetch_add(m_loops.Take(loops), RELAXED);
    o->underrunBytes.fetch_add(m_underrun.Take(underrunBytes), RELAXED);
    o->playing.store(playing ? 1 : 0, RELAXED);
    // The row is 0-based coming in and 1-based going out: row 0 publishes 1, and -1 or a stopped
    // play publishes 0.
    o->playRow.store(playing && row >= 0 ? static_cast<uint64_t>(row) + 1 : 0, RELAXED);
    // A position of 0 or less, or a stopped play, publishes 0.
    o->playFileBytes.store(playing && filePosition > 0 ? static_cast<uint64_t>(filePosition) : 0, RELAXED);
}
