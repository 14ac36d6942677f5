// The build agent that buildagent_bench measures, as a program of its own so that it can be pinned
// to a core: a BuildAgentApp on one loop thread, listening on 127.0.0.1 without a token.
//
//     buildagent_bench_server FILES_DIR
//
// Prints "PORT <port>" once listening; ends on SIGTERM or SIGINT.

#include "agent/buildagent/buildagentapp.h"

#include "tqbenchserverprogram.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    BuildAgentApp* agent = nullptr;
    return tqbench::serveUntilStopped(
        "buildAgentBench",
        [&] {
            agent = new BuildAgentApp();
            agent->setFilesDir(TqString(argv[1]));
            const bool ok = agent->start(TqString("127.0.0.1"), 0, TqString(), TqString());
            return ok ? agent->boundPort() : 0;
        },
        [&] { delete agent; });
}
