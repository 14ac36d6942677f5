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

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A program with its standard output on a pipe, pinned to the given CPUs; ended with SIGTERM
// (SIGKILL after 10 s) when the object goes.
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

    std::string waitForLine(const std::string& prefix) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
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
    std::string readAll() {
        while (readSome_(Clock::now() + std::chrono::seconds(600))) {
        }
        wait_();
        return buffer_;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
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
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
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
        const int chosen = freePort();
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
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const int fd = connectLoopback(chosen);
            if (fd >= 0) {
                ::close(fd);
                port = chosen;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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

void wrkCase(benchmark::State& state, Server& (*server)(), bool help) {
    Server& s = server();
    if (s.port <= 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + (help ? s.helpPath() : s.filePath("2k.txt"));
    double rps = 0, p50 = 0, p99 = 0, errors = 0;
    for (auto _ : state) {
        Child wrk({"wrk", "-t2", "-c64", "-d5s", "--latency", url}, env("TQ_BENCH_CLIENT_CPUS", "4,5"));
        std::istringstream lines(wrk.readAll());
        std::string line;
        rps = 0;
        errors = 0;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string first, second;
            words >> first >> second;
            if (first == "Requests/sec:")
                rps = std::atof(second.c_str());
            else if (first == "50%")
                p50 = microseconds(second);
            else if (first == "99%")
                p99 = microseconds(second);
            else if (first == "Non-2xx")
                errors += std::atof(line.substr(line.rfind(' ') + 1).c_str());
            else if (first == "Socket" && second == "errors:") {
                std::string word;
                while (words >> word)
                    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])))
                        errors += std::atof(word.c_str());
            }
        }
        if (rps <= 0) {
            state.SkipWithError("wrk gave no figures");
            return;
        }
        state.SetIterationTime(1.0 / rps);
    }
    state.counters["req_per_s"] = rps;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["errors"] = errors;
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
        std::istringstream out(curl.readAll());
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
