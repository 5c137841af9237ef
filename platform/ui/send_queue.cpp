#include "platform/ui/send_queue.h"

namespace ui {

SendQueue::SendQueue() : uiThread_(std::this_thread::get_id()) {}

SendQueue::~SendQueue() { Close(); }

void SendQueue::BindToCurrentThread() { uiThread_.store(std::this_thread::get_id()); }

bool SendQueue::OnUiThread() const { return uiThread_.load() == std::this_thread::get_id(); }

void SendQueue::SetWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

bool SendQueue::Send(const std::shared_ptr<SendTarget>& target, std::function<void()> fn) {
    if (!target) return false;
    if (OnUiThread()) {
        // A send to one's own thread is a plain call, as long as the window is there.
        if (!target->accepting.load(std::memory_order_acquire)) return false;
        fn();
        return true;
    }
    Item item{target.get(), std::move(fn)};
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock: Refuse takes the lock after clearing
        // accepting, so an item is either refused by it or never queued.
        if (closed_ || !target->accepting.load(std::memory_order_acquire)) return false;
        pending_.push_back(&item);
        ++notifications_;
        // Under the lock, so that a host that clears its wake on the way out
        // is never called after it has gone.
        if (wake_) wake_();
    }
    uiWake_.notify_all();
    std::unique_lock lock(mutex_);
    itemDone_.wait(lock, [&] { return item.finished; });
    return item.served;
}

size_t SendQueue::ServeAll() {
    size_t count = 0;
    for (;;) {
        Item* item;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return count;
            item = pending_.front();
            pending_.pop_front();
        }
        // Run outside the lock: the function may send, post or wait itself.
        bool accepting = item->target->accepting.load(std::memory_order_acquire);
        if (accepting) item->fn();
        {
            std::lock_guard lock(mutex_);
            item->served = accepting;
            item->finished = true;
        }
        itemDone_.notify_all();
        ++count;
    }
}

bool SendQueue::WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds lookEvery) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ServeAll();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        uint64_t seen = notifications_;
        if (!pending_.empty()) continue;
        // Workers rarely notify when they finish, so the condition is also
        // looked at every lookEvery; sends wake the wait at once.
        auto slice = std::min(deadline, std::chrono::steady_clock::now() + lookEvery);
        uiWake_.wait_until(lock, slice, [&] { return notifications_ != seen || !pending_.empty(); });
        lock.unlock();
        if (std::chrono::steady_clock::now() >= deadline) {
            ServeAll();
            return done();
        }
    }
}

size_t SendQueue::Pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void SendQueue::Notify() {
    {
        std::lock_guard lock(mutex_);
        ++notifications_;
    }
    uiWake_.notify_all();
}

void SendQueue::Refuse(SendTarget* target) {
    target->accepting.store(false, std::memory_order_release);
    {
        std::lock_guard lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if ((*it)->target == target) {
                (*it)->finished = true;
                (*it)->served = false;
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    itemDone_.notify_all();
}

void SendQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (Item* item : pending_) {
            item->finished = true;
            item->served = false;
        }
        pending_.clear();
    }
    itemDone_.notify_all();
}

bool WindowHandle::Send(std::function<void()> fn) const {
    if (!target_ || !target_->queue) return false;
    return target_->queue->Send(target_, std::move(fn));
}

}  // namespace ui
