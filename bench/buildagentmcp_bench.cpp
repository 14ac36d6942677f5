// The build agent's MCP endpoint measured through the official MCP SDK's client (bench/mcp/
// round_trips.mjs, one request at a time): ping, tools/list and topic_list over 1000 topics, p50
// and p99 in microseconds; file_read of a 16 MiB file in Base64, its p50 latency and the server's
// peak resident memory. The baseline, in the same run: the SDK's own server (bench/mcp/
// sdk_server.mjs, JSON-response mode) answering ping, tools/list, a trivial tool and the same
// file_read. Both servers are programs of their own pinned to one core (TQ_BENCH_SERVER_CPU,
// default 2), the client to others (TQ_BENCH_CLIENT_CPUS, default "4,5").

#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

cpu_set_t cpuSetOf(const std::string& text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        const std::size_t dash = part.find('-');
        const int first = std::atoi(part.substr(0, dash).c_str());
        const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    return set;
}

// A program with its standard output on a pipe, pinned to the given CPUs; ended with SIGTERM, then
// SIGKILL, when the object goes.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string& cpus) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        const cpu_set_t set = cpuSetOf(cpus);
        std::vector<char*> pointers;
        for (std::string& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::sched_setaffinity(0, sizeof set, &set);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(out[1], 1);
            ::dup2(devNull, 2);
            ::execvp(pointers[0], pointers.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The rest of the first line that begins with `prefix`; empty when none came in time.
    std::string waitForLine(const std::string& prefix, std::chrono::seconds patience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            std::size_t at = 0;
            while ((at = buffer_.find('\n')) != std::string::npos) {
                const std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
            }
            if (!readSome_(deadline))
                return std::string();
        }
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && ::waitpid(pid_, nullptr, WNOHANG) != pid_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::kill(pid_, 0) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }

private:
    bool readSome_(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || out_ < 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer_.append(chunk, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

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
