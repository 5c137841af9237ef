// The recording: the recorder's process-wide words, the size limit as the
// operator types it, and RecordThread, the capture thread that reads the
// card block after block into the record file.
//
// Threads: the UI thread starts and joins a RecordThread; the capture thread
// writes RecordedKiB and RecordWriteFailed and may raise StopFlag; the UI
// thread reads them on its status tick and raises StopFlag on Stop or at the
// time limit. Every word is atomic; nothing else is shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/user/file.h"

// 1 after Status: Stop then leaves the card open. Never cleared.
extern std::atomic<uint32_t> KeepDeviceOpen;
// KiB recorded in the current recording, 512 per block written (held at its
// top rather than wrapping).
extern std::atomic<uint32_t> RecordedKiB;
// The size limit in KiB and whether it is in force.
extern std::atomic<uint32_t> SpaceLimitKiB;
extern std::atomic<uint32_t> SpaceLimitOn;
// 1 when a write to the record file failed and the capture thread ended the
// recording; the dialog's status tick takes it (exchange with 0) and tells
// the operator once.
extern std::atomic<uint32_t> RecordWriteFailed;

// The size limit typed in megabytes with up to three decimals, in KiB:
// "100" 102,400; "1.5" 1,536; "0.977" 1,000; ".5", "" and "0.0005" 0. A
// negative size counts as 0; one too large for 32 bits of KiB is held at
// 0xFFFFFFFF.
uint32_t SpaceLimitFromText(const std::string& text);

// One capture thread at a time. UI thread only, except where said.
class RecordThread {
public:
    RecordThread() = default;
    // Ends a thread still running (as Shutdown) and joins it.
    ~RecordThread();
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    // Starts the capture into recordFile (open for writing; the thread closes
    // it when it ends). The caller has set StopFlag to 0. False when the
    // thread could not be started or the previous one has not ended.
    bool Start(File& recordFile);
    // True from Start until the thread has closed the file and raised
    // StopFlag for the last time.
    bool Running() const { return running_.load(std::memory_order_acquire); }
    // Joins a thread that has ended; a no-op while it still runs or when none.
    void Reap();
    // Waits (real time, at most timeoutMs) until the thread has ended; true when it has.
    bool WaitEnded(uint32_t timeoutMs);
    // Raises StopFlag, cuts the thread's closing pause short and joins it.
    // The caller has closed the card first, so no read holds the thread.
    void Shutdown();

    // Tests: called on the capture thread once the file is closed, just
    // before StopFlag is raised for the last time, to hold a thread in its
    // ending. Set it before Start.
    static void SetEndHook(std::function<void()> hook);
    // Tests: while set, Start fails as when the system has no thread to give.
    static void SetRefuseStart(bool refuse);

private:
    void Run(File* recordFile);
    // Waits up to ms (real time) unless Shutdown cuts it short.
    void Pause(uint32_t ms);

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool shuttingDown_ = false;
};
