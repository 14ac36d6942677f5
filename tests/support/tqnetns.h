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

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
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

// The packets an interface took from its device (rx: written into it) and handed to it (tx: read
// from it), and those the kernel dropped on the way to the device, as the kernel counts them.
struct InterfaceCounts {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    std::uint64_t txDropped = 0;
};

// The counts of interface `name` in the table of a network namespace: the calling thread's by
// default, another thread's through "/proc/self/task/<tid>/net/dev". False when it is not listed.
inline bool interfaceCounts(const std::string& name, InterfaceCounts& out,
                            const std::string& table = "/proc/thread-self/net/dev") {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::size_t start = line.find_first_not_of(' ');
        if (line.substr(start, colon - start) != name)
            continue;
        // Received bytes, packets, errs, drop, fifo, frame, compressed, multicast; then the same
        // eight of the transmitted.
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t values[16] = {};
        for (std::uint64_t& value : values)
            fields >> value;
        out = {values[1], values[9], values[11]};
        return true;
    }
    return false;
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
