#pragma once

// Waiting on a condition with a deadline instead of sleeping for a guessed time.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tqtest {

// How long the shared helpers wait by default for something that should happen before they call it
// a failure. Generous on purpose: the suite also runs under ThreadSanitizer on two loaded cores,
// where the same work takes twenty times as long or more. A wait whose condition comes true returns
// at once, so only a failing test waits this long.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Polls `condition` until it holds or `timeout` passes; returns its last value. A condition that
// costs work of the code under test (a task on its loop, a request to a stand-in server) takes a
// longer `interval`, so the polling does not crowd out what it waits for. Without one, the looks
// start 200 µs apart and spread out to 2 ms: a short wait ends soon after its condition comes true,
// and a long one (seconds in a sanitizer build on two cores, with several tests at once) does not
// spend the processor the tests share on thousands of looks a second.
template <typename Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds timeout = kPatience,
             std::chrono::microseconds interval = std::chrono::microseconds(0)) {
    const bool spreading = interval.count() == 0;
    if (spreading)
        interval = std::chrono::microseconds(200);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(interval);
        if (spreading && interval < std::chrono::milliseconds(2))
            interval = std::min<std::chrono::microseconds>(interval * 2, std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tqtest
