#pragma once

// A one-way gate: threads wait at it until the test opens it (or a deadline passes, so that a
// broken test fails instead of hanging).

#include "support/tqwaitfor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tqtest {

class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // True when the gate was opened before the deadline.
    bool wait(std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return open_; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

} // namespace tqtest
