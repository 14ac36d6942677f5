// The build agent over HTTP, measured with wrk and curl against buildagent_bench_server (a
// BuildAgentApp on one loop thread) and against nginx (Debian package) serving the same files, in
// the same run and back to back for every case. Each server is pinned to one core
// (TQ_BENCH_SERVER_CPU, default 2), the clients to others (TQ_BENCH_CLIENT_CPUS, default "4,5").
//
// Cases: GET "/help" (the agent's text from memory; nginx serves a file of the same size) and a
// 2 KiB file at 64 keep-alive connections, figures req/s, p50 and p99 (wrk --latency) and errors;
// a 256 MiB upload with curl (-H 'Expect:'), in MB/s, to the agent's files API and as a WebDAV PUT
// to nginx, both writing the file into the served directory.
//
// nginx runs with one worker process, access_log off, its pid, logs and temporary bodies in a
// temporary directory and the listening address on loopback.

#include "tqbenchchild.h"
#include "tqbenchloopback.h"
#include "tqbenchwrk.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tqbench::Child;
using tqbench::env;

// The served directory (writable by nginx's workers, which run as nobody), the help-sized file,
// the 2 KiB file and the upload's source.
class Files {
public:
    Files() {
        std::string pattern = "/tmp/tqbuildagentbench-XXXXXX";
        base_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        ::chmod(base_.c_str(), 0755);
        dir_ = base_ + "/files";
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0777);
        write(dir_ + "/help.txt", std::string(1820, 'h'));
        write(dir_ + "/2k.txt", std::string(2048, 'b'));
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = char('a' + (i * 7) % 26);
        std::ofstream upload(upload_ = base_ + "/upload.bin", std::ios::binary);
        for (int i = 0; i < 256; ++i)
            upload << block;
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    const std::string& dir() const { return dir_; }
    const std::string& base() const { return base_; }
    const std::string& upload() const { return upload_; }

private:
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0666);
    }
    std::string base_;
    std::string dir_;
    std::string upload_;
};

Files& files() {
    static Files instance;
    return instance;
}

struct Server {
    virtual ~Server() = default;
    int port = 0;
    virtual std::string helpPath() const = 0;
    virtual std::string filePath(const std::string& name) const = 0;
    // curl arguments that upload the file as `name`.
    virtual std::vector<std::string> uploadArgs(const std::string& name) const = 0;
};

struct AgentServer : Server {
    AgentServer() : child({TQ_BUILDAGENT_BENCH_SERVER, files().dir()}, env("TQ_BENCH_SERVER_CPU", "2")) {
        port = std::atoi(child.waitForLine("PORT ").c_str());
    }
    std::string helpPath() const override { return "/help"; }
    std::string filePath(const std::string& name) const override { return "/files/" + name; }
    std::vector<std::string> uploadArgs(const std::string& name) const override {
        return {"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/files/" + name};
    }
    Child child;
};

struct NginxServer : Server {
    NginxServer() {
        const int chosen = tqbench::freePort();
        dir = files().base() + "/nginx";
        std::filesystem::create_directories(dir + "/body");
        ::chmod((dir + "/body").c_str(), 0777);
        const std::string config = dir + "/nginx.conf";
        std::ofstream(config) << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                              << "/error.log;\nevents { worker_connections 768; }\nhttp {\n"
                                 "  sendfile on;\n  tcp_nopush on;\n  include /etc/nginx/mime.types;\n"
                                 "  default_type application/octet-stream;\n  access_log off;\n"
                                 "  client_body_temp_path "
                              << dir << "/body;\n  server {\n    listen 127.0.0.1:" << chosen << ";\n    root "
                              << files().dir()
                              << ";\n    client_max_body_size 300m;\n"
                                 "    location / { dav_methods PUT; create_full_put_path on; }\n  }\n}\n";
        child = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir, "-c", config},
                                        env("TQ_BENCH_SERVER_CPU", "2"));
        if (tqbench::waitForListening(chosen, std::chrono::seconds(10)))
            port = chosen;
    }
    std::string helpPath() const override { return "/help.txt"; }
    std::string filePath(const std::string& name) const override { return "/" + name; }
    std::vector<std::string> uploadArgs(const std::string& name) const override {
        return {"http://127.0.0.1:" + std::to_string(port) + "/" + name};
    }
    std::string dir;
    std::unique_ptr<Child> child;
};

Server& agentServer() {
    static AgentServer server;
    return server;
}
Server& nginxServer() {
    static NginxServer server;
    return server;
}

void wrkCase(benchmark::State& state, Server& (*server)(), bool help) {
    Server& s = server();
    if (s.port <= 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + (help ? s.helpPath() : s.filePath("2k.txt"));
    tqbench::WrkResult result;
    for (auto _ : state) {
        Child wrk({"wrk", "-t2", "-c64", "-d5s", "--latency", url}, env("TQ_BENCH_CLIENT_CPUS", "4,5"));
        result = tqbench::parseWrkReport(wrk.readAll(std::chrono::seconds(600)));
        if (result.requestsPerSecond <= 0) {
            state.SkipWithError("wrk gave no figures");
            return;
        }
        state.SetIterationTime(1.0 / result.requestsPerSecond);
    }
    tqbench::setWrkCounters(state, result);
}

void uploadCase(benchmark::State& state, Server& (*server)()) {
    Server& s = server();
    if (s.port <= 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    double mbPerSecond = 0;
    for (auto _ : state) {
        std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}\n",
                                         "-H", "Expect:", "-T", files().upload()};
        for (const std::string& arg : s.uploadArgs("up.bin"))
            argv.push_back(arg);
        Child curl(argv, env("TQ_BENCH_CLIENT_CPUS", "4,5"));
        std::istringstream out(curl.readAll(std::chrono::seconds(600)));
        int status = 0;
        double seconds = 0;
        out >> status >> seconds;
        if (status < 200 || status >= 300 || seconds <= 0) {
            state.SkipWithError(("upload failed with status " + std::to_string(status)).c_str());
            return;
        }
        std::filesystem::remove(files().dir() + "/up.bin");
        mbPerSecond = 256.0 * 1048576.0 / 1e6 / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["MB_per_s"] = mbPerSecond;
}

} // namespace

BENCHMARK_CAPTURE(wrkCase, help_64conn_buildagent, &agentServer, true)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(wrkCase, help_64conn_nginx, &nginxServer, true)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(wrkCase, file2k_64conn_buildagent, &agentServer, false)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(wrkCase, file2k_64conn_nginx, &nginxServer, false)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(uploadCase, upload256m_buildagent, &agentServer)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(uploadCase, upload256m_nginx, &nginxServer)->UseManualTime()->Iterations(3);
