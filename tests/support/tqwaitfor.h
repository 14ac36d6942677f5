#pragma once

// Waiting on a condition with a deadline instead of sleeping for a guessed time.

#include <chrono>
#include <thread>

namespace tqtest {

// Polls `condition` until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace tqtest
