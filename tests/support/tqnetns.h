#pragma once

// A private network namespace for tests that need interfaces, routes or multicast: the body runs on
// a fresh thread that has left the process's namespace (unshare of the network namespace applies to
// the calling thread only), so threads, descriptors and child processes it creates live inside it.
// The namespace has only `lo`, brought up; it disappears with the thread and its descriptors, also
// when the test fails.

#include "support/tqchildprocess.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tqtest {

// Empty when namespaces can be made here; otherwise why not (for GTEST_SKIP).
inline std::string netnsUnavailableReason() {
    if (::geteuid() != 0)
        return "needs root for a private network namespace";
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)
        return "the ip tool is not installed";
    return {};
}

inline bool runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {}, std::chrono::seconds(20)).succeeded();
}

// Moves the calling thread into a new network namespace and brings its `lo` up. Empty on success,
// otherwise what failed.
inline std::string enterNewNetns() {
    if (::unshare(CLONE_NEWNET) != 0)
        return "unshare(CLONE_NEWNET) failed";
    if (!runIp({"link", "set", "lo", "up"}))
        return "ip link set lo up failed";
    return {};
}

// Runs `body` inside a new network namespace on its own thread and waits for it. False (with
// `error` set) when the namespace could not be made or `lo` not brought up; the body did not run.
inline bool runInNetns(const std::function<void()>& body, std::string* error = nullptr) {
    bool ran = false;
    std::string failure;
    std::thread worker([&] {
        failure = enterNewNetns();
        if (!failure.empty())
            return;
        ran = true;
        body();
    });
    worker.join();
    if (error)
        *error = failure;
    return ran;
}

} // namespace tqtest
