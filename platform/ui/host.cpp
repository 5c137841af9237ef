#include "platform/ui/host.h"

#include "platform/ui/dialog.h"
#include "platform/user/clock.h"
#include "platform/user/module_path.h"

namespace ui {

Host::Host() : sends_(std::make_shared<SendQueue>()), programName_(platform::ModuleStem()) {}

Host::~Host() { sends_->Close(); }

void Host::Quit() {
    quitting_ = true;
    CancelModalRuns();
}

void Host::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(postMutex_);
        posted_.push_back(std::move(fn));
    }
    sends_->Notify();
    Wake();
}

size_t Host::RunPosted() {
    size_t count = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(postMutex_);
            if (posted_.empty()) return count;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
        ++count;
    }
}

void Host::FireDueTimers(bool coalesce) {
    const uint64_t now = platform::TickMs();
    // One at a time: a handler may kill, set or end anything, the queue is
    // consulted afresh for each firing.
    while (auto fired = timers_.TakeDue(now, coalesce)) {
        TimersChanged();
        fired->owner->Timer(fired->id);
        sends_->ServeAll();
    }
}

void Host::Dispatch() {
    RunPosted();
    sends_->ServeAll();
    FireDueTimers(true);
}

bool Host::WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds lookEvery) {
    // Only sends are served here: posted work and timers wait for the loop,
    // so no handler runs in the middle of the one that waits.
    return sends_->WaitServing(done, timeout, lookEvery);
}

void Host::RunModalHook(Dialog& dialog) {
    if (modalHook_) modalHook_(dialog);
}

}  // namespace ui
