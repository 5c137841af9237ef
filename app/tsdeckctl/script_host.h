// What tsdeckctl play and record share: the dialogs' host for a script
// (headless, on the real clock, every message written to standard error as
// it appears), the signals that stop a run as the operator's Stop would, and
// the platform's boot.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "app/platform_boot.h"
#include "platform/ui/headless_host.h"
#include "platform/user/clock.h"

namespace ui {
class Dialog;
}

using Clock = std::chrono::steady_clock;

// How often a run looks at signals and the clock between sends it serves.
constexpr std::chrono::milliseconds LOOP_SLICE{50};
// How often the status line on a terminal is written again.
constexpr std::chrono::milliseconds STATUS_EVERY{1000};

// INT and TERM stop the run as the operator's Stop would; restored when done.
// One at a time in the process.
class SignalCatcher {
public:
    SignalCatcher();
    ~SignalCatcher();
    bool Caught() const;

private:
    struct sigaction m_oldInt {}, m_oldTerm {};
};

// The dialogs' host for a script. UI thread (the caller's) only.
class ScriptHost {
public:
    // verb: what each line on standard error starts with ("tsdeckctl play").
    explicit ScriptHost(const char* verb);
    ~ScriptHost();

    ui::HeadlessHost& Host() { return m_host; }
    // Writes the message boxes shown since the last call; returns how many.
    size_t FlushMessages();
    // The notices (confirm dialogs) shown so far.
    size_t Notices() const { return m_notices; }
    // Serves the dialog for up to one slice: sends, posted work, due timers.
    // done() is looked at every `lookEvery` meanwhile (LOOP_SLICE: only at
    // the slice's end, a run that sleeps between sends).
    void Pump(ui::Dialog& dialog, const std::function<bool()>& done,
              std::chrono::milliseconds lookEvery = ui::SendQueue::LOOK_EVERY);
    // The status line, on a terminal only, written over the last one.
    void Status(const std::string& line);
    void EndStatus();
    void Say(const std::string& text);

private:
    const char* m_verb;
    ui::HeadlessHost m_host;
    platform::RealClock m_clock;
    std::unique_ptr<platform::ScopedClock> m_realClock;
    size_t m_seen = 0;
    size_t m_notices = 0;
    bool m_statusShown = false;
};

// A whole number of up to nine digits; false for anything else.
bool ParseCount(const std::string& text, int& value);
// "HH:MM:SS" (hours 0..99, minutes and seconds 0..59) in seconds; -1 when
// the text is not such a time.
int ParseDurationText(const std::string& text);
// path made absolute and normal, as the dialogs' file fields want it.
std::string Absolute(const std::string& path);
// The platform, or nullptr after one line on standard error naming verb.
std::unique_ptr<PlatformBoot> BootFor(const char* verb);
