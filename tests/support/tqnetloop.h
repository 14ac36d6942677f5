#pragma once

// A loop thread for network device tests and a thread-safe record of the signals the devices emit
// there.

#include "core/loop/tqatomicthread.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tqtest {

// Signal names (or any text) in the order they were noted, from any thread.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::size_t(std::count(events_.begin(), events_.end(), event));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    bool waitFor(const std::string& event, std::size_t times = 1,
                 std::chrono::milliseconds timeout = kPatience) {
        return tqtest::waitFor([&] { return count(event) >= times; }, timeout);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Fixture base: one running loop thread; on() runs code there and waits for it.
class NetLoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop_.start()); }
    void on(const std::function<void()>& fn) { ASSERT_TRUE(runOn(loop_, fn)); }

    tq::atomic::Thread loop_{"netLoop"};
};

} // namespace tqtest
