#pragma once

// Running a piece of code on a loop thread (tq::atomic::Thread) and waiting for it with a deadline,
// so that objects created there belong to that thread.

#include "core/loop/tqatomicthread.h"
#include "support/tqwaitfor.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace tqtest {

// Posts `fn` to the thread's loop and waits until it has run; false when it did not run before the
// deadline (the thread is not running, or its loop is blocked). A plain post: a kept post from a
// thread without a loop of its own broke the waiting thread's stack under AddressSanitizer. A loop
// whose fibers are all taken refuses plain posts, so a refused post is tried again until it is
// taken or the deadline passes.
inline bool runOn(tq::atomic::Thread& thread, std::function<void()> fn,
                  std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const std::function<void()> task = [done, fn = std::move(fn)] {
        fn();
        done->set_value();
    };
    if (!waitFor([&] { return thread.postTask(task); }, timeout))
        return false;
    return finished.wait_until(deadline) == std::future_status::ready;
}

// Returns once every task posted to the thread before the call has run (or the deadline passed).
inline bool drain(tq::atomic::Thread& thread, std::chrono::milliseconds timeout = kPatience) {
    std::function<void()> nothing = [] {};
    return runOn(thread, nothing, timeout);
}

// Holds a loop thread inside one task until opened (or destroyed), so that work posted meanwhile
// piles up behind it.
class LoopGate {
public:
    explicit LoopGate(tq::atomic::Thread& thread) : release_(std::make_shared<std::promise<void>>()) {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        std::shared_future<void> released = release_->get_future().share();
        thread.postTask([entered, released] {
            entered->set_value();
            released.wait();
        });
        inside.wait();
    }
    ~LoopGate() { open(); }
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    void open() {
        if (!opened_) {
            opened_ = true;
            release_->set_value();
        }
    }

private:
    std::shared_ptr<std::promise<void>> release_;
    bool opened_ = false;
};

} // namespace tqtest
