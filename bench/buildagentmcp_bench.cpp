// The build agent's MCP endpoint measured through the official MCP SDK's client (bench/mcp/
// round_trips.mjs, one request at a time): ping, tools/list and topic_list over 1000 topics, p50
// and p99 in microseconds; file_read of a 16 MiB file in Base64, its p50 latency and the server's
// peak resident memory. The baseline, in the same run: the SDK's own server (bench/mcp/
// sdk_server.mjs, JSON-response mode) answering ping, tools/list, a trivial tool and the same
// file_read. Both servers are programs of their own pinned to one core (TQ_BENCH_SERVER_CPU,
// default 2), the client to others (TQ_BENCH_CLIENT_CPUS, default "4,5").

#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "tqbenchchild.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace {

using tqbench::Child;
using tqbench::env;

// VmHWM of a process, in MiB.
double peakRssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.substr(6).c_str()) / 1024.0;
    }
    return 0;
}

// A directory holding "big.bin", 16 MiB of random bytes, removed at the end.
class Files {
public:
    Files() {
        char pattern[] = "/tmp/tqmcpbench-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
        std::mt19937_64 random(7);
        std::string bytes(16u << 20, '\0');
        for (char& c : bytes)
            c = char(random());
        std::ofstream(path_ + "/big.bin", std::ios::binary) << bytes;
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs the SDK client against `url` and turns its figures into the benchmark's counters.
void measure(benchmark::State& state, const std::string& url, const std::string& mode, pid_t server) {
    const std::string client = std::string(TQ_MCP_BENCH_SCRIPTS) + "/round_trips.mjs";
    Child run({"node", client, TQ_MCP_SDK_DIR, url, mode, "500"}, env("TQ_BENCH_CLIENT_CPUS", "4,5"));
    const std::string line = run.waitForLine("{", std::chrono::seconds(1800));
    if (line.empty()) {
        state.SkipWithError("the SDK client gave no figures (is the SDK installed by scripts/bench?)");
        return;
    }
    const TqJsonObject figures = TqJsonDocument::fromJson("{" + line).root().toObject();
    for (const auto& [name, value] : figures) {
        const TqJsonObject figure = value.toObject();
        state.counters[(name + "_p50_us").toStdString()] = figure["p50_us"].toDouble();
        if (name != TqString("file_read_16MiB"))
            state.counters[(name + "_p99_us").toStdString()] = figure["p99_us"].toDouble();
    }
    state.counters["peak_rss_MiB"] = peakRssMiB(server);
}

void BM_McpAgent(benchmark::State& state) {
    Files files;
    Child server({TQ_BUILDAGENT_BENCH_SERVER, files.path()}, env("TQ_BENCH_SERVER_CPU", "2"));
    const std::string port = server.waitForLine("PORT ", std::chrono::seconds(60));
    if (port.empty()) {
        state.SkipWithError("the build agent did not start");
        return;
    }
    for (auto _ : state)
        measure(state, "http://127.0.0.1:" + port + "/mcp", "agent", server.pid());
}
BENCHMARK(BM_McpAgent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpSdkServerBaseline(benchmark::State& state) {
    Files files;
    Child server({"node", std::string(TQ_MCP_BENCH_SCRIPTS) + "/sdk_server.mjs", TQ_MCP_SDK_DIR, files.path()},
                 env("TQ_BENCH_SERVER_CPU", "2"));
    const std::string port = server.waitForLine("PORT ", std::chrono::seconds(60));
    if (port.empty()) {
        state.SkipWithError("the SDK's server did not start (is the SDK installed by scripts/bench?)");
        return;
    }
    for (auto _ : state)
        measure(state, "http://127.0.0.1:" + port + "/mcp", "baseline", server.pid());
}
BENCHMARK(BM_McpSdkServerBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
