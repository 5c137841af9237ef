// Synchronous sends from worker threads to the UI thread.
//
// Producers: any worker thread calls WindowHandle::Send and blocks until the UI
// thread has run the function or refused it. Consumer: the UI thread, in its
// dispatch and in every wait of the dialog manager (so a worker that sends
// while the UI thread waits for it is still served). Once a window's
// destruction has begun, every pending and later send to it is refused at
// once: a worker and the UI thread can never wait for each other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ui {

class SendQueue;

// What a send is addressed to: one dialog window while it exists.
struct SendTarget {
    // Shared, so that a handle kept by a worker past its host never dangles:
    // the host closes the queue when it goes, and later sends are refused.
    std::shared_ptr<SendQueue> queue;
    std::atomic<bool> accepting{false};
};

class SendQueue {
public:
    SendQueue();
    ~SendQueue();

    // The thread that serves sends; the constructing thread until rebound.
    void BindToCurrentThread();
    bool OnUiThread() const;
    // Called (from the sending thread) after a send was queued, so that a host
    // with its own event loop can wake up and serve it.
    void SetWake(std::function<void()> wake);

    // Worker side: true when the UI thread ran fn, false when refused.
    // On the UI thread itself fn runs at once (if the target accepts).
    bool Send(const std::shared_ptr<SendTarget>& target, std::function<void()> fn);

    // UI side: runs every queued send; returns how many ran.
    size_t ServeAll();
    // UI side: serves sends until done() is true or the real-time timeout
    // passes; true when done() became true. Besides after sends and
    // notifications, done() is looked at every `lookEvery` (workers rarely
    // notify when they finish); a caller that only needs it at the timeout
    // passes the timeout, and sleeps between sends.
    static constexpr std::chrono::milliseconds LOOK_EVERY{5};
    bool WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds lookEvery = LOOK_EVERY);
    // Wakes a WaitServing so that it re-evaluates its condition.
    void Notify();
    // UI side: refuses every queued send to target (its destruction began).
    void Refuse(SendTarget* target);
    // Refuses everything, now and later (the host is going away).
    void Close();
    // Sends waiting to be served (tests use it to know a worker is blocked).
    size_t Pending() const;

private:
    struct Item {
        SendTarget* target;
        std::function<void()> fn;
        bool finished = false;
        bool served = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable itemDone_;   // senders wait on this
    std::condition_variable uiWake_;     // WaitServing waits on this
    std::deque<Item*> pending_;
    bool closed_ = false;
    uint64_t notifications_ = 0;
    std::atomic<std::thread::id> uiThread_;
    std::function<void()> wake_;
};

// A copyable reference to a dialog window for worker threads. It stays valid
// after the window is gone: sends are refused then.
class WindowHandle {
public:
    WindowHandle() = default;
    explicit WindowHandle(std::shared_ptr<SendTarget> target) : target_(std::move(target)) {}
    // Runs fn on the UI thread and waits for it; false when refused (no window,
    // window being destroyed, host closed).
    bool Send(std::function<void()> fn) const;

private:
    std::shared_ptr<SendTarget> target_;
};

}  // namespace ui
