// End-to-end HTTP serving, measured with wrk against the web application (httpserver_bench_server:
// a TqHttpApp on one loop thread, files through sendFile and small bodies from memory) and against
// nginx (Debian package) serving the same files, in the same run and back to back for every case.
// Each server is pinned to one core (TQ_BENCH_SERVER_CPU, default 2) and wrk to others
// (TQ_BENCH_CLIENT_CPUS, default "4,5"; two threads).
//
// Cases: 100-byte and 2 KiB GETs at 1, 64 and 256 keep-alive connections, 64 connections with
// "connection: close", a 1 MiB file at 64; figures req/s, p50 and p99 latency (wrk --latency), and
// wrk's error count. Also the resident memory with 1000 idle keep-alive connections beside nginx's
// (nginx then with worker_connections 2048: its default of 768 cannot hold them), and the lateness
// of a 10 ms timer on the server's loop while a 64 MiB body uploads, beside the same timer idle.
//
// nginx runs with Debian's default configuration except worker_processes 1 and access_log off
// (plus its pid and error log in a temporary directory and the listening address on loopback).

#include "tqbenchchild.h"
#include "tqbenchloopback.h"
#include "tqbenchwrk.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using tqbench::Child;
using tqbench::connectLoopback;
using tqbench::env;
using tqbench::freePort;
using tqbench::WrkResult;

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// One whole reply (head and content-length body) read off a blocking socket; empty on failure.
std::string readReply(int fd) {
    std::string in;
    char chunk[65536];
    for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            std::string head = in.substr(0, end);
            for (char& c : head)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t at = head.find("content-length:");
            if (at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            if (in.size() >= end + 4 + length)
                return in.substr(0, end + 4 + length);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return std::string();
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::string();
        in.append(chunk, std::size_t(n));
    }
}

std::string body(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Resident and peak resident memory of a process in KiB, from /proc.
struct Memory {
    long rssKiB = 0;
    long peakKiB = 0;
};

Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            memory.rssKiB = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            memory.peakKiB = std::atol(line.c_str() + 6);
    }
    return memory;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (children >> child)
        out.push_back(child);
    return out;
}

// The files both servers serve, in a directory every user can read (nginx's workers run as nobody).
class Files {
public:
    Files() {
        std::string pattern = "/tmp/tqhttpbench-XXXXXX";
        dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        ::chmod(dir_.c_str(), 0755);
        write("100.txt", std::string(100, 'a'));
        write("2k.txt", std::string(2048, 'b'));
        std::string big(1 << 20, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = char('a' + (i * 7) % 26);
        write("1m.bin", big);
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& dir() const { return dir_; }

private:
    void write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0644);
    }
    std::string dir_;
};

Files& files() {
    static Files instance;
    return instance;
}

class Server {
public:
    virtual ~Server() = default;
    virtual int port() const = 0;
    // The path that serves the file `name` of the bench files.
    virtual std::string filePath(const std::string& name) const = 0;
    // The processes whose memory counts.
    virtual std::vector<pid_t> processes() const = 0;
    bool ok() const { return port() > 0; }
};

class TqServer : public Server {
public:
    TqServer() : child_({TQ_HTTP_BENCH_SERVER, files().dir()}, env("TQ_BENCH_SERVER_CPU", "2")) {
        port_ = std::atoi(child_.waitForLine("PORT ").c_str());
    }
    int port() const override { return port_; }
    std::string filePath(const std::string& name) const override { return "/files/" + name; }
    std::vector<pid_t> processes() const override { return {child_.pid()}; }

private:
    Child child_;
    int port_ = 0;
};

class NginxServer : public Server {
public:
    explicit NginxServer(int workerConnections = 0) : port_(freePort()) {
        std::string pattern = "/tmp/tqnginxbench-XXXXXX";
        dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        const std::string config = dir_ + "/nginx.conf";
        std::ofstream(config) << "worker_processes 1;\n"
                                 "daemon off;\n"
                                 "pid "
                              << dir_ << "/nginx.pid;\nerror_log " << dir_
                              << "/error.log;\n"
                                 "events { worker_connections "
                              << (workerConnections > 0 ? workerConnections : 768)
                              << "; }\n"
                                 "http {\n"
                                 "  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n"
                                 "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
                                 "  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n  ssl_prefer_server_ciphers on;\n"
                                 "  access_log off;\n  gzip on;\n"
                                 "  server {\n    listen 127.0.0.1:"
                              << port_ << ";\n    root " << files().dir()
                              << ";\n    index index.html;\n    server_name _;\n"
                                 "    location / { try_files $uri $uri/ =404; }\n  }\n}\n";
        child_ = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir_, "-c", config},
                                         env("TQ_BENCH_SERVER_CPU", "2"));
        ready_ = tqbench::waitForListening(port_, std::chrono::seconds(10));
    }
    ~NginxServer() override {
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    int port() const override { return ready_ ? port_ : 0; }
    std::string filePath(const std::string& name) const override { return "/" + name; }
    std::vector<pid_t> processes() const override {
        std::vector<pid_t> all = {child_->pid()};
        for (pid_t worker : childrenOf(child_->pid()))
            all.push_back(worker);
        return all;
    }

private:
    int port_;
    std::string dir_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

WrkResult runWrk(int port, const std::string& path, int connections, bool close, int seconds = 5) {
    const int threads = connections > 1 ? 2 : 1;
    std::vector<std::string> argv = {"wrk",
                                     "-t" + std::to_string(threads),
                                     "-c" + std::to_string(connections),
                                     "-d" + std::to_string(seconds) + "s",
                                     "--latency"};
    if (close) {
        argv.push_back("-H");
        argv.push_back("Connection: close");
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    Child wrk(argv, env("TQ_BENCH_CLIENT_CPUS", "4,5"));
    return tqbench::parseWrkReport(wrk.readAll(std::chrono::seconds(120)));
}

// A run of two seconds that is not counted: caches, page tables and the servers' pools warm.
Server& warmedUp(Server& server) {
    if (server.ok())
        runWrk(server.port(), server.filePath("100.txt"), 64, false, 2);
    return server;
}

// The two servers of the throughput cases, started (and warmed up) on first use and stopped at exit.
Server& tqServer() {
    static TqServer server;
    static Server& warm = warmedUp(server);
    return warm;
}
Server& nginxServer() {
    static NginxServer server;
    static Server& warm = warmedUp(server);
    return warm;
}

// wrk against `path` on the server, its figures as the run's counters.
void measureWrk(benchmark::State& state, Server& s, const std::string& path, int connections, bool close) {
    if (!s.ok()) {
        state.SkipWithError("the server did not start");
        return;
    }
    WrkResult result;
    for (auto _ : state) {
        result = runWrk(s.port(), path, connections, close);
        if (!result.ok) {
            state.SkipWithError("wrk gave no figures");
            return;
        }
        state.SetIterationTime(1.0 / result.requestsPerSecond);
    }
    tqbench::setWrkCounters(state, result);
}

void wrkCase(benchmark::State& state, Server& (*server)(), const std::string& file, int connections, bool close) {
    Server& s = server();
    measureWrk(state, s, s.filePath(file), connections, close);
}

// The in-memory bodies of the web application beside nginx's file of the same size.
void memoryCase(benchmark::State& state, const std::string& tqPath, const std::string& nginxFile, int connections,
                bool tq) {
    Server& s = tq ? tqServer() : nginxServer();
    measureWrk(state, s, tq ? tqPath : s.filePath(nginxFile), connections, false);
}

long residentKiB(const Server& server) {
    long total = 0;
    for (pid_t pid : server.processes())
        total += memoryOf(pid).rssKiB;
    return total;
}
long peakKiB(const Server& server) {
    long total = 0;
    for (pid_t pid : server.processes())
        total += memoryOf(pid).peakKiB;
    return total;
}

// 1000 keep-alive connections that each had one answer and then stay idle, on a fresh server.
void idleConnections(benchmark::State& state, bool tq) {
    constexpr int kConnections = 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::unique_ptr<Server> server;
    if (tq)
        server = std::make_unique<TqServer>();
    else
        server = std::make_unique<NginxServer>(2048);
    if (!server->ok()) {
        state.SkipWithError("the server did not start");
        return;
    }
    long before = 0, with = 0, peak = 0;
    for (auto _ : state) {
        // One answer on a first connection, so that what any request touches is counted in the base.
        {
            const int fd = connectLoopback(server->port());
            const std::string request = "GET " + server->filePath("100.txt") + " HTTP/1.1\r\nHost: b\r\n\r\n";
            sendAll(fd, request.data(), request.size());
            readReply(fd);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        before = residentKiB(*server);
        std::vector<int> fds;
        const std::string request = "GET " + server->filePath("100.txt") + " HTTP/1.1\r\nHost: b\r\n\r\n";
        for (int i = 0; i < kConnections; ++i) {
            const int fd = connectLoopback(server->port());
            if (fd < 0 || !sendAll(fd, request.data(), request.size()) || readReply(fd).empty()) {
                state.SkipWithError("a connection failed");
                for (int open : fds)
                    ::close(open);
                return;
            }
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        with = residentKiB(*server);
        peak = peakKiB(*server);
        for (int fd : fds)
            ::close(fd);
    }
    state.counters["rss_before_kib"] = double(before);
    state.counters["rss_1000_idle_kib"] = double(with);
    state.counters["peak_rss_kib"] = double(peak);
    state.counters["bytes_per_conn"] = double(with - before) * 1024.0 / kConnections;
}

// "samples max_us p99_us" of the server's timer since the last call.
std::vector<long> timerReport(int port) {
    const int fd = connectLoopback(port);
    const std::string request = "GET /timer HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    sendAll(fd, request.data(), request.size());
    const std::string text = body(readReply(fd));
    ::close(fd);
    std::istringstream in(text);
    std::vector<long> values(3, 0);
    in >> values[0] >> values[1] >> values[2];
    return values;
}

// Lateness of a 10 ms timer on the server's loop: idle for the time an upload takes, then while a
// 64 MiB body arrives on one connection.
void timerDuringUpload(benchmark::State& state) {
    Server& server = tqServer();
    if (!server.ok()) {
        state.SkipWithError("the server did not start");
        return;
    }
    const std::size_t size = 64u << 20;
    const std::string payload(size, 'u');
    const std::string head = "POST /upload HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    std::vector<long> idle, busy;
    double seconds = 0;
    for (auto _ : state) {
        timerReport(server.port());
        const int fd = connectLoopback(server.port());
        const auto start = Clock::now();
        sendAll(fd, head.data(), head.size());
        sendAll(fd, payload.data(), payload.size());
        const std::string reply = readReply(fd);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::close(fd);
        busy = timerReport(server.port());
        if (reply.rfind("HTTP/1.1 204", 0) != 0) {
            state.SkipWithError("the upload was not accepted");
            return;
        }
        // The baseline: the same timer over a quiet stretch at least as long, half a second at least.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 0.5)));
        idle = timerReport(server.port());
        state.SetIterationTime(seconds);
    }
    state.counters["upload_MBps"] = double(size) / (1 << 20) / seconds;
    state.counters["busy_max_us"] = double(busy[1]);
    state.counters["busy_p99_us"] = double(busy[2]);
    state.counters["busy_samples"] = double(busy[0]);
    state.counters["idle_max_us"] = double(idle[1]);
    state.counters["idle_p99_us"] = double(idle[2]);
}

void registerAll() {
    struct Case {
        std::string name;
        std::string file;
        int connections;
        bool close;
    };
    const std::vector<Case> cases = {
        {"get_100B/c1", "100.txt", 1, false},      {"get_100B/c64", "100.txt", 64, false},
        {"get_100B/c256", "100.txt", 256, false},  {"get_2KiB/c1", "2k.txt", 1, false},
        {"get_2KiB/c64", "2k.txt", 64, false},     {"get_2KiB/c256", "2k.txt", 256, false},
        {"get_100B_close/c64", "100.txt", 64, true}, {"get_1MiB/c64", "1m.bin", 64, false},
    };
    // Pairs back to back: the machine's load changes between cases more than within a pair.
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(("Http/" + c.name + "/TqHttpApp").c_str(),
                                     [c](benchmark::State& state) {
                                         wrkCase(state, tqServer, c.file, c.connections, c.close);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Http/" + c.name + "/nginx").c_str(),
                                     [c](benchmark::State& state) {
                                         wrkCase(state, nginxServer, c.file, c.connections, c.close);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& [name, tqPath, file] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"get_100B_memory/c64", "/mem/100", "100.txt"},
                                                                        {"get_2KiB_memory/c64", "/mem/2k", "2k.txt"}}) {
        for (bool tq : {true, false}) {
            benchmark::RegisterBenchmark(("Http/" + name + (tq ? "/TqHttpApp" : "/nginx_file")).c_str(),
                                         [tqPath, file, tq](benchmark::State& state) {
                                             memoryCase(state, tqPath, file, 64, tq);
                                         })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("Http/idle_1000_keepalive/TqHttpApp",
                                 [](benchmark::State& state) { idleConnections(state, true); })
        ->Iterations(1);
    benchmark::RegisterBenchmark("Http/idle_1000_keepalive/nginx",
                                 [](benchmark::State& state) { idleConnections(state, false); })
        ->Iterations(1);
    benchmark::RegisterBenchmark("Http/timer_10ms_during_64MiB_upload/TqHttpApp", timerDuringUpload)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

const bool registered = (registerAll(), true);

} // namespace
