// What a running tsdeck tells a monitoring system: per card the ASI input,
// the recording's and the play's figures, and whatever else registers a
// source (the web host's pages and refusals), rendered as GET /metrics in
// Prometheus' text exposition format, version 0.0.4.
//
// Threads: the dialogs publish on the UI thread from their status ticks
// (RecorderMetrics, PlayerMetrics); a scrape renders on any thread, at the
// same time as the publishing. Every figure is one atomic word, so a dialog
// never waits on a scrape, nor a scrape on a dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "card/card_client.h"
#include "ts/tr101290.h"

// Collects metric families for the text format; prometheus-cpp writes the
// text (its HELP and TYPE lines, escaped label values, the figures).
class MetricsWriter {
public:
    enum class Type { Counter, Gauge };
    MetricsWriter();
    ~MetricsWriter();
    // Begins a family. A counter's name ends in "_total".
    void Family(std::string_view name, Type type, std::string_view help);
    // A sample of the family last begun, without a label or with one.
    void Sample(uint64_t value);
    void Sample(std::string_view labelName, std::string_view labelValue, uint64_t value);
    // A sample with two labels.
    void Sample(std::string_view label1, std::string_view value1, std::string_view label2, std::string_view value2,
                uint64_t value);
    // Prometheus' text exposition format, version 0.0.4.
    std::string Text() const;

private:
    std::vector<prometheus::MetricFamily> m_families;
};

// The outputs figures are kept for: the cards 0 to 3 (labelled "1" to "4",
// as the dialogs' "Device-N") and the USB box (labelled "usb").
constexpr int METRICS_USB_OUTPUT = CARD_MAX_DEVICES;
constexpr int METRICS_OUTPUTS = CARD_MAX_DEVICES + 1;

// The process's figures. Publishers write the words; Render reads them.
class Metrics {
public:
    struct Output {
        // Rendered from the first publication on: the recorder's figures
        // (input and recording) and the player's (play) apart, so that
        // neither program shows zeros for what it does not watch.
        std::atomic<bool> recorderShown{false}, playerShown{false};
        std::atomic<uint32_t> locked{0};
        std::atomic<uint64_t> inputBitsPerSecond{0};
        std::atomic<uint32_t> recording{0};
        std::atomic<uint64_t> recordedBytes{0};
        std::atomic<uint64_t> continuityErrors{0};
        std::atomic<uint64_t> discardedBytes{0};
        std::atomic<uint64_t> lostBytes{0};
        std::atomic<uint64_t> queueBytes{0}, queueCapacityBytes{0};
        std::atomic<uint32_t> playing{0};
        std::atomic<uint64_t> playedBytes{0};
        std::atomic<uint64_t> playRow{0};  // 1-based; 0: none
        std::atomic<uint64_t> playFileBytes{0};
        std::atomic<uint64_t> loops{0};
        std::atomic<uint64_t> underrunBytes{0};
        // The recorded stream's TR 101 290 indicators (by TrIndex), and the
        // first-priority ones in error now (bit TrIndex).
        std::atomic<uint64_t> indicators[TR_INDICATORS] = {};
        std::atomic<uint32_t> inError{0};
    };
    // Renders more families after the program's own.
    using Source = std::function<void(MetricsWriter&)>;

    // The one registry of the process.
    static Metrics& Process();

    // output: 0 to METRICS_OUTPUTS - 1; nullptr for anything else.
    Output* At(int output);
    // The recorder's figures of cards 0 to count - 1 are rendered from now
    // on, with zeros until something is published.
    void ShowCards(int count);

    // The text a scrape gets. Any thread.
    std::string Render();

    // A source's registration: render calls it until the registration is
    // destroyed, which waits for a render in progress. Whatever the source
    // reads must outlive the registration.
    class Registration {
    public:
        Registration(Metrics& metrics, Source source);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        Metrics& m_metrics;
        std::list<Source>::iterator m_it;
    };

    // Tests: every figure back to zero and nothing shown.
    void Reset();

private:
    Output m_outputs[METRICS_OUTPUTS];
    std::shared_mutex m_sourcesMutex;  // renders share it; registering takes it alone
    std::list<Source> m_sources;
};

// Turns a figure that starts again at 0 with each run into increments of a
// counter that only grows. The publisher's thread only.
class RunDelta {
public:
    // What has been added to value since the last call (0 when it went down).
    uint64_t Take(uint64_t value) {
        const uint64_t delta = value > m_last ? value - m_last : 0;
        m_last = value;
        return delta;
    }
    void Restart() { m_last = 0; }

private:
    uint64_t m_last = 0;
};

// What the recorder publishes. UI thread only.
class RecorderMetrics {
public:
    // The input its status shows: card (0 to 3) open, or -1 for none, when
    // every card reads unlocked at 0 bit/s.
    void Input(int card, bool locked, uint64_t bitsPerSecond);
    // A recording from card starts; the figures of the one before it were
    // published to the last (Progress) beforehand.
    void Started(int card);
    // The current recording as it stands: bytes written to its file,
    // continuity errors counted and captured bytes left out of the file
    // (outside whole packets) since it started, whether it runs, and the
    // captured bytes lost on the way to the file.
    void Progress(uint64_t fileBytes, uint64_t continuityErrors, uint64_t discardedBytes, bool running,
                  uint64_t lostBytes = 0);
    // The write-behind queue now: bytes of its blocks waiting for the disk,
    // and what it holds at most.
    void Queue(uint64_t queuedBytes, uint64_t capacityBytes);

    // The recording's stream indicators since it started (by TrIndex), the
    // first-priority ones overdue now (bit TrIndex: a table or PID missing),
    // whether it runs, and the time now (the application's clock, seconds).
    // A first-priority indicator is in error while it is overdue and for
    // TR_IN_ERROR_SECONDS after its count last rose, while the recording runs.
    void Indicators(const TrCounts& counts, uint32_t overdue, bool running, int64_t nowSeconds);

private:
    int m_card = -1;
    RunDelta m_bytes, m_errors, m_discarded, m_lost;
    RunDelta m_indicators[TR_INDICATORS];
    int64_t m_lastRise[TR_FIRST_PRIORITY_INDICATORS] = {};
    bool m_risen[TR_FIRST_PRIORITY_INDICATORS] = {};
};
constexpr int64_t TR_IN_ERROR_SECONDS = 5;

// What the player publishes. UI thread only.
class PlayerMetrics {
public:
    // A play to output (a card 0 to 3, or METRICS_USB_OUTPUT) starts; the
    // figures of the one before it were published to the last beforehand.
    void Started(int output);
    // The current play as it stands: bytes of the files the output has
    // played and loops since it started; the row being played (0-based, -1
    // for none) and the position the output has played to in the file on
    // air; whether it runs.
    void Progress(uint64_t playedBytes, uint64_t loops, uint64_t underrunBytes, int row, int64_t filePosition,
                  bool playing);

private:
    int m_output = -1;
    RunDelta m_bytes, m_loops, m_underrun;
};
