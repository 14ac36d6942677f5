#pragma once

// Runs code in a child process and captures what it writes: a function in a forked child, a command,
// or this test binary again with a TQ_CHILD_ENTRY body standing in for main. The last one gives the
// child a fresh process (fresh singletons, environment read anew) without a separate helper program.
//
// Example:
//     TQ_CHILD_ENTRY(logSomething) {             // runs instead of main when asked for
//         std::puts("hello");
//         return 0;
//     }
//     auto r = tqtest::runChildEntry("logSomething", {{"TQ_LOGGING_RULES", "*=on"}});
//     EXPECT_EQ(r.out, "hello\n");

#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tqtest {

// Environment changes for the child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildResult {
    bool started = false;  // the child was created (and, for commands, could be executed)
    bool timedOut = false; // killed with SIGKILL after the deadline
    bool exited = false;   // ended through exit(); exitCode is valid
    int exitCode = -1;
    int termSignal = 0; // the signal that ended it, when it did not exit
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error

    bool succeeded() const { return started && !timedOut && exited && exitCode == 0; }
};

constexpr const char* kChildEntryVariable = "TQ_TEST_CHILD_ENTRY";

namespace detail {

inline std::vector<std::string> mergedEnvironment(const EnvChanges& changes) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry)
        merged.emplace_back(*entry);
    for (const auto& [name, value] : changes) {
        const std::string prefix = name + "=";
        std::erase_if(merged, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
        if (value)
            merged.push_back(prefix + *value);
    }
    return merged;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Reads both pipes to their end (or the deadline), then reaps the child.
inline void collect(pid_t pid, int outFd, int errFd, std::chrono::milliseconds timeout, ChildResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !result.timedOut) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
        }
        const int ready = ::poll(fds, 2, result.timedOut ? 1000 : int(left.count()) + 1);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && result.timedOut)
            break; // a grandchild may still hold the pipe; stop waiting for it
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(outFd);
    ::close(errFd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
}

// Pipes for a child's standard output and error, with this process's own buffers flushed first so
// that nothing written before the child starts is written twice or lost.
inline bool openOutputPipes(int outPipe[2], int errPipe[2]) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    return true;
}

// Forks with standard output and error on pipes and standard input from /dev/null; `child` runs in
// the child and must not return.
inline ChildResult spawn(const std::function<void()>& child, std::chrono::milliseconds timeout) {
    ChildResult result;
    int outPipe[2];
    int errPipe[2];
    if (!openOutputPipes(outPipe, errPipe))
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        child();
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    result.started = true;
    collect(pid, outPipe[0], errPipe[0], timeout, result);
    return result;
}

inline void flushAndExit(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace detail

// Runs `body` in a forked copy of this process; its return value is the exit code. An exception
// escaping it ends the child with code 125. The child ends with _exit: no static destructors, no
// gtest output.
inline ChildResult runInChild(const std::function<int()>& body, const EnvChanges& env = {},
                              std::chrono::milliseconds timeout = kPatience) {
    return detail::spawn(
        [&] {
            for (const auto& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            int code = 125;
            try {
                code = body();
            } catch (...) {
            }
            detail::flushAndExit(code);
        },
        timeout);
}

// Runs argv[0] (searched in PATH when it has no "/") with the environment changed as given. A
// command that cannot be executed ends with code 127 and started false.
inline ChildResult runCommand(const std::vector<std::string>& argv, const EnvChanges& env = {},
                              std::chrono::milliseconds timeout = kPatience) {
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = detail::mergedEnvironment(env);
    std::vector<char*> argp = detail::pointers(args);
    std::vector<char*> envp = detail::pointers(environment);
    ChildResult result;
    if (args.empty())
        return result;
    // posix_spawn, not fork: a forked copy of a large test or benchmark process (threads, fiber
    // stacks, agents at work) costs a copy of its page tables, and every page the parent writes
    // afterwards takes a copy-on-write fault, agents' hot paths included.
    int outPipe[2];
    int errPipe[2];
    if (!detail::openOutputPipes(outPipe, errPipe))
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (error != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.exited = true;
        result.exitCode = 127;
        return result;
    }
    result.started = true;
    detail::collect(pid, outPipe[0], errPipe[0], timeout, result);
    if (result.exited && result.exitCode == 127 && result.out.empty() && result.err.empty())
        result.started = false;
    return result;
}

// Runs this test binary again; the TQ_CHILD_ENTRY named `name` runs in place of main and its return
// value is the exit code.
inline ChildResult runChildEntry(const std::string& name, EnvChanges env = {},
                                 std::chrono::milliseconds timeout = kPatience) {
    env.emplace_back(kChildEntryVariable, name);
    return runCommand({"/proc/self/exe"}, env, timeout);
}

// Gone: no such process, or a zombie that has ended and only waits to be reaped (by the test, or by
// whoever adopted it).
inline bool processGone(int pid) {
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

namespace detail {

// Called during static initialisation: when this process was started for `name`, runs it and exits
// before main. The body must only use function-local statics, since other files' globals may not be
// initialised yet.
inline bool registerChildEntry(const char* name, int (*body)()) {
    const char* wanted = std::getenv(kChildEntryVariable);
    if (wanted && std::strcmp(wanted, name) == 0) {
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        flushAndExit(code);
    }
    return true;
}

} // namespace detail
} // namespace tqtest

#define TQ_CHILD_ENTRY(name)                                                                                           \
    static int tqChildEntry_##name();                                                                                  \
    [[maybe_unused]] static const bool tqChildEntryRegistered_##name =                                                 \
        ::tqtest::detail::registerChildEntry(#name, &tqChildEntry_##name);                                             \
    static int tqChildEntry_##name()
