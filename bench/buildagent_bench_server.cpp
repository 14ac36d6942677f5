// The build agent that buildagent_bench measures, as a program of its own so that it can be pinned
// to a core: a BuildAgentApp on one loop thread, listening on 127.0.0.1 without a token.
//
//     buildagent_bench_server FILES_DIR
//
// Prints "PORT <port>" once listening; ends on SIGTERM or SIGINT.

#include "agent/buildagent/buildagentapp.h"
#include "core/loop/tqatomicthread.h"

#include <signal.h>

#include <cstdio>
#include <future>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tq::atomic::Thread loop("buildAgentBench");
    if (!loop.start())
        return 1;
    BuildAgentApp* agent = nullptr;
    std::promise<int> listening;
    loop.postTask([&] {
        agent = new BuildAgentApp();
        agent->setFilesDir(TqString(argv[1]));
        const bool ok = agent->start(TqString("127.0.0.1"), 0, TqString(), TqString());
        listening.set_value(ok ? agent->boundPort() : 0);
    });
    const int port = listening.get_future().get();
    if (port == 0)
        return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    std::promise<void> stopped;
    loop.postTask([&] {
        delete agent;
        stopped.set_value();
    });
    stopped.get_future().wait();
    loop.quit();
    loop.join();
    return 0;
}
