// The test process itself: how many threads it runs, a bounded wait for a
// condition, and environment variables set for the length of a scope.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

// The threads of this process now.
inline int ThreadCount() {
    // The first thread a process starts may bring a helper of the runtime's
    // own (a sanitizer's); it stays, so it belongs to every count.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Waits until the process is back to `count` threads. Threads that end as
// they are joined, and the pool threads Qt ends detached as its host goes,
// may still be leaving the kernel for a moment after the join or the
// destructor returned; false when `within` ran out first.
inline bool ThreadsBackTo(int count, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (ThreadCount() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return ThreadCount() == count;
}

// Waits until cond holds, polling it; false when `within` ran out first.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Sets (or, given nullptr, removes) an environment variable and puts back
// what it was when the scope ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace testsupport
