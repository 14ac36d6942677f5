#pragma once

#include "core/types/tqstring.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tq::httpserver {

// A log line that clients can cause over and over: the first goes out, then at most one a second,
// carrying how many were left out in between. One static instance per kind of line, shared by the
// sessions and servers of every thread.
class LogThrottle {
public:
    // Whether to write the line now; `skipped` is how many were left out since the last one.
    bool admit(std::uint64_t& skipped) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (written_ && now - last_ < std::chrono::seconds(1)) {
            ++skipped_;
            return false;
        }
        written_ = true;
        last_ = now;
        skipped = skipped_;
        skipped_ = 0;
        return true;
    }

    // The tail of an admitted line that says how many were left out; empty when none were.
    static TqString skippedSuffix(std::uint64_t skipped) {
        if (skipped == 0)
            return TqString();
        return TqString(" (") + TqString::number(static_cast<unsigned long long>(skipped)) +
               " more since the last report)";
    }

private:
    std::mutex mutex_;
    bool written_ = false;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t skipped_ = 0;
};

} // namespace tq::httpserver
