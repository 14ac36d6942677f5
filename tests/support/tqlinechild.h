#pragma once

// A child process spoken to in lines: requests written to its standard input, answers read from its
// standard output with a deadline. For stand-in peers and models written in another language (for
// example a Python script run by /usr/bin/python3). Standard error is left to the test's own, so what
// the child reports shows in the test log.
//
// Example:
//     tqtest::LineChild model;
//     ASSERT_TRUE(model.start({"/usr/bin/python3", script, "serve"}));
//     ASSERT_TRUE(model.writeLine(R"({"cmd": "quit"})"));

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tqtest {

class LineChild {
public:
    LineChild() = default;
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;
    ~LineChild() { stop(); }

    // Starts argv[0] (searched in PATH when it has no "/"); false when it could not be created. The
    // two ends are stream sockets, so writing to a child that died fails instead of raising SIGPIPE.
    bool start(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            return false;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[1], 0);
            ::dup2(out[1], 1);
            ::execvp(argp[0], argp.data());
            ::_exit(127);
        }
        ::close(in[1]);
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(in[0]);
            ::close(out[0]);
            return false;
        }
        toChild_ = in[0];
        fromChild_ = out[0];
        return true;
    }

    // Writes the line and a line feed.
    bool writeLine(const std::string& line) {
        const std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(toChild_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    // The next line without its line feed; false when none came before the deadline or the child
    // closed its output.
    bool readLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fd = {fromChild_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, int(left.count()) + 1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer_.append(chunk, std::size_t(n));
        }
    }

    // Closes the child's input and waits for it to end (SIGKILL after the deadline); its exit code,
    // or -1 when it did not exit by itself.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0)
            return -1;
        closeFd(toChild_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            ::poll(nullptr, 0, 5);
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        closeFd(fromChild_);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static void closeFd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

} // namespace tqtest
