#pragma once

// The life of a benchmark's server program (a server on one loop thread, measured from another
// process): it announces its port on standard output and runs until SIGTERM or SIGINT.

#include "core/loop/tqatomicthread.h"

#include <signal.h>

#include <cstdio>
#include <functional>
#include <future>

namespace tqbench {

// Starts a loop thread named `name`, runs `start` there (it builds the server and returns the port it
// listens on, 0 when it could not listen), prints "PORT <port>" and waits for SIGTERM or SIGINT; then
// runs `stop` on the loop thread (it destroys what `start` built) and ends the thread. The program's
// exit code: 0, or 1 when the thread or the server did not start. Call first thing in main: the
// signals are blocked in every thread started afterwards, so that only the wait here receives them.
inline int serveUntilStopped(const char* name, const std::function<int()>& start, const std::function<void()>& stop) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tq::atomic::Thread loop(name);
    if (!loop.start())
        return 1;
    std::promise<int> listening;
    loop.postTask([&] { listening.set_value(start()); });
    const int port = listening.get_future().get();
    if (port == 0)
        return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    std::promise<void> stopped;
    loop.postTask([&] {
        stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
    loop.quit();
    loop.join();
    return 0;
}

} // namespace tqbench
