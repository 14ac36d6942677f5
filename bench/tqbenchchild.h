#pragma once

// Other programs in a benchmark run (the server under test, nginx, wrk, curl), each pinned to CPUs
// named in the environment so that the server and its load do not share a core.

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

} // namespace tqbench
