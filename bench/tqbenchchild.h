#pragma once

// Other programs in a benchmark run: daemons started in the background with their output discarded
// (the programs measured, their baselines), and programs whose output is read (the server under
// test, nginx, wrk, curl), each pinned to CPUs named in the environment so that the server and its
// load do not share a core.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tqbench {

// The environment variable's value; `fallback` when it is unset or empty.
inline std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// "2" or "4,5" or "4-5" into a CPU set.
inline cpu_set_t cpuSetOf(const std::string& text) {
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

// Starts argv in the background, standard input, output and error on /dev/null, in `cwd` unless it
// is empty, with the environment changed by `env` ("NAME=value" entries replace or add); the pid, or
// -1. Everything the child needs is built before the fork: the caller may have other threads, and
// the child must not allocate.
inline pid_t startQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                        const std::string& cwd = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& change : env)
            replaced = replaced || change.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    for (std::string& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Ends a process started by this one: SIGTERM, then SIGKILL when it has not ended after `grace`;
// reaped either way.
inline void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20)) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A program started with its standard output on a pipe (standard input and error on /dev/null),
// pinned to the given CPUs; ended with SIGTERM (SIGKILL after 10 s) when the object goes.
class Child {
public:
    using Clock = std::chrono::steady_clock;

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

    // Reads standard output up to a line starting with `prefix`; the rest of that line, or the empty
    // text when the output ended or the timeout passed first.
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
    // Everything until the program ends, or until it stays silent for `quiet`; waits for it.
    std::string readAll(std::chrono::seconds quiet) {
        while (readSome_(Clock::now() + quiet)) {
        }
        wait_();
        return buffer_;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        stopProcess(pid_, std::chrono::seconds(10));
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

} // namespace tqbench
