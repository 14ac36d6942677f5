#pragma once

// Shared memory and forked processes for the IPC tests: names unique to this test process (they
// carry the pid), removed again when the test ends, also when it fails; and children forked to act
// on the same regions, killed and reaped when the test ends.

#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tqtest {

// Hands out shared-memory names "/tq_test_<pid>_<n>_<tag>" and unlinks every name it handed out
// (and any name given to adopt()) when destroyed.
class ShmNames {
public:
    ShmNames() = default;
    ~ShmNames() {
        for (const std::string& name : names_)
            ::shm_unlink(name.c_str());
    }
    ShmNames(const ShmNames&) = delete;
    ShmNames& operator=(const ShmNames&) = delete;

    std::string make(const std::string& tag = "r") {
        static std::atomic<int> counter{0};
        std::string name = "/tq_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + tag;
        ::shm_unlink(name.c_str());
        names_.push_back(name);
        return name;
    }
    // A name made elsewhere (for instance by the code under test) that this test is to remove.
    void adopt(const std::string& name) { names_.push_back(name); }

private:
    std::vector<std::string> names_;
};

// A forked copy of this process running `body`; its return value is the exit code. The child ends
// with _exit (no static destructors, no test output). A child still running when the object goes is
// killed with SIGKILL and reaped.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<int()>& body) { start_(body); }
    // Forks while `busy` is parked in a task of the test's own, after the work queued on it ran. The
    // child keeps only the forking thread: a lock that another thread held at that moment (the
    // allocator's, a registry's) would stay held in the child forever, and a loop that serves other
    // processes allocates and locks all the time.
    ForkedChild(tq::atomic::Thread& busy, const std::function<int()>& body) {
        drain(busy);
        LoopGate parked(busy);
        start_(body);
    }
    ~ForkedChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void kill(int signal) {
        if (pid_ > 0 && !reaped_)
            ::kill(pid_, signal);
    }
    // Waits until the child ended (or the deadline passed); true once it has been reaped.
    bool wait(std::chrono::milliseconds timeout = kPatience) {
        if (pid_ <= 0)
            return false;
        waitFor(
            [&] {
                if (reaped_)
                    return true;
                if (::waitpid(pid_, &status_, WNOHANG) == pid_)
                    reaped_ = true;
                return reaped_;
            },
            timeout);
        return reaped_;
    }
    // Waits for the child and tells whether it exited with code 0.
    bool succeeded(std::chrono::milliseconds timeout = kPatience) {
        return wait(timeout) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    int exitCode() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int termSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    void start_(const std::function<int()>& body) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int code = 125;
            try {
                code = body();
            } catch (...) {
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace tqtest
