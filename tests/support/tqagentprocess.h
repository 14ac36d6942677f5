#pragma once

// The agent program run as a real process in a world of its own, for tests that start, stop and
// talk to it from outside: a working directory that is also HOME (and the XDG locations), and a
// system name of its own for its shared memory, removed with the world.

#include "core/ipc/tqipcnames.h"
#include "core/remoteobject/tqremoteobject.h"
#include "support/tqchildprocess.h"
#include "support/tqhomedir.h"
#include "support/tqipcdomain.h"
#include "support/tqrpccaller.h"
#include "support/tqtempdir.h"
#include "support/tqtestpaths.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tqtest {

// One agent run's world: a working directory (the default configuration root lands in it) that is
// also HOME and the XDG locations, and a system name of its own, so its shared memory is apart from
// every other run's. Everything the runs created in shared memory under that system goes with it.
class AgentWorld {
public:
    AgentWorld() {
        static std::atomic<int> serial{0};
        sys_ = "orvexprog" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    }
    ~AgentWorld() { removeSharedMemory_(); }
    AgentWorld(const AgentWorld&) = delete;
    AgentWorld& operator=(const AgentWorld&) = delete;

    const std::string& sys() const { return sys_; }
    std::string file(const std::string& relative) const { return dir_.file(relative); }
    const std::filesystem::path& path() const { return dir_.path(); }

    EnvChanges env() const {
        const std::string home = dir_.path().string();
        return {{"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CACHE_HOME", home + "/.cache"},
                {"XDG_STATE_HOME", home + "/.local/state"},
                {"TQ_LOGGING_RULES", std::nullopt},
                {"TQ_DEBUG_RULES", std::nullopt},
                // The crash-test runs must meet the program's own fatal-signal handlers.
                {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
                                 "detect_leaks=0"},
                {"TSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"}};
    }

    void adoptPid(pid_t pid) { pids_.push_back(pid); }

    // The address of an agent's remote methods.
    tq::ipc::Registry address(const std::string& ns = "tunvpn", const std::string& name = "OrvexVpnAgent") const {
        return tq::ipc::Registry{TqString(sys_), TqRemoteObject::buildObjectFqn(TqString(ns), TqString(name))};
    }

private:
    void removeSharedMemory_() { removeDomainSharedMemory(sys_, pids_); }

    TempDir dir_;
    std::string sys_;
    std::vector<pid_t> pids_;
};

// The program started in the background in its world; standard output and error go to files.
class AgentProcess {
public:
    AgentProcess(AgentWorld& world, std::vector<std::string> args, const EnvChanges& extraEnv = {})
        : world_(world) {
        args.insert(args.begin(), agentProgram());
        EnvChanges env = world.env();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> environment = detail::mergedEnvironment(env);
        std::vector<char*> argp = detail::pointers(args);
        std::vector<char*> envp = detail::pointers(environment);
        const std::string outPath = world.file("agent.out");
        const std::string errPath = world.file("agent.err");
        const std::string cwd = world.path().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ > 0)
            world.adoptPid(pid_);
    }
    ~AgentProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the process to end; false when it did not within the time.
    bool wait(std::chrono::milliseconds timeout) {
        if (reaped_)
            return true;
        waitFor(
            [&] {
                const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
                reaped_ = r == pid_;
                return reaped_;
            },
            timeout);
        return reaped_;
    }
    bool exited() const { return reaped_ && WIFEXITED(status_); }
    int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int termSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
    // A memory figure of the running process in KiB from /proc/<pid>/status ("VmRSS", "VmHWM"); 0 when
    // it cannot be read.
    std::uint64_t statusKiB(const std::string& key) const {
        const std::string status = readFileBytes("/proc/" + std::to_string(pid_) + "/status").value_or("");
        const std::size_t at = status.find("\n" + key + ":");
        return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
    }
    // Resident memory of the running process in KiB; 0 when it cannot be read.
    std::uint64_t residentKiB() const { return statusKiB("VmRSS"); }
    std::string out() const { return readFileBytes(world_.file("agent.out")).value_or(""); }
    std::string err() const { return readFileBytes(world_.file("agent.err")).value_or(""); }

    // Ready once its loop answers a remote method.
    bool waitReady(tq::ipc::Registry& address, std::chrono::milliseconds timeout) {
        static std::atomic<unsigned long> callId{1};
        return waitFor(
            [&] {
                if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                    reaped_ = true;
                    return true; // ended instead; the caller's checks say so
                }
                return callRemote(address, "tunIsOpen", callId++, std::chrono::milliseconds(200)).has_value();
            },
            timeout) && !reaped_;
    }

private:
    AgentWorld& world_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Both outputs of a run, for failure messages.
inline std::string runText(const AgentProcess& agent) {
    return "stdout:\n" + agent.out() + "\nstderr:\n" + agent.err();
}

} // namespace tqtest
