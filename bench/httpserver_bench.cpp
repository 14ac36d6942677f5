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

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// "2" or "4,5" or "4-5" into a CPU set.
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

// A program started with its standard output on a pipe, pinned to the given CPUs; ended with
// SIGTERM (SIGKILL after 10 s) when the object goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& cpus) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        const cpu_set_t set = cpuSetOf(cpus);
        std::vector<std::string> args = argv;
        std::vector<char*> pointers;
        for (std::string& a : args)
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

    // Reads standard output up to a line starting with `prefix`; the rest of that line.
    std::string waitForLine(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            std::size_t at = 0;
            while ((at = buffer_.find('\n')) != std::string::npos) {
                const std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
            }
            if (!readSome_(deadline))
                break;
        }
        return std::string();
    }
    // Everything until the program ends; waits for it.
    std::string readAll() {
        while (readSome_(Clock::now() + std::chrono::seconds(120))) {
        }
        wait_();
        return buffer_;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }

private:
    bool readSome_(Clock::time_point deadline) {
        if (out_ < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{out_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer_.append(chunk, std::size_t(n));
        return true;
    }
    void wait_() {
        if (pid_ <= 0)
            return;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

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
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const int fd = connectLoopback(port_);
            if (fd >= 0) {
                ::close(fd);
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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

struct WrkResult {
    double requestsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    double errors = 0;
    bool ok = false;
};

double microseconds(const std::string& value) {
    const double number = std::atof(value.c_str());
    if (value.find("us") != std::string::npos)
        return number;
    if (value.find("ms") != std::string::npos)
        return number * 1000;
    if (value.find('s') != std::string::npos)
        return number * 1000000;
    return number;
}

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
    const std::string out = wrk.readAll();
    WrkResult result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Requests/sec:") {
            result.requestsPerSecond = std::atof(second.c_str());
            result.ok = true;
        } else if (first == "50%") {
            result.p50Us = microseconds(second);
        } else if (first == "99%") {
            result.p99Us = microseconds(second);
        } else if (first == "Socket" && second == "errors:") {
            // "Socket errors: connect 0, read 0, write 0, timeout 0"
            std::string word;
            while (words >> word) {
                if (std::isdigit(static_cast<unsigned char>(word[0])))
                    result.errors += std::atof(word.c_str());
            }
        } else if (first == "Non-2xx") {
            // "Non-2xx or 3xx responses: N"
            result.errors += std::atof(line.substr(line.rfind(' ') + 1).c_str());
        }
    }
    return result;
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
    state.counters["req_per_s"] = result.requestsPerSecond;
    state.counters["p50_us"] = result.p50Us;
    state.counters["p99_us"] = result.p99Us;
    state.counters["errors"] = result.errors;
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
