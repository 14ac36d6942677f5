#pragma once

// Running a piece of code on a loop thread (tq::atomic::Thread) and waiting for it, so that objects
// created there belong to that thread. No deadline: a benchmark that hangs here is broken anyway.

#include "core/loop/tqatomicthread.h"

#include <functional>
#include <future>
#include <memory>

namespace tqbench {

inline void runOn(tq::atomic::Thread& thread, std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    thread.postTask([done, fn = std::move(fn)] {
        fn();
        done->set_value();
    });
    finished.wait();
}

} // namespace tqbench
