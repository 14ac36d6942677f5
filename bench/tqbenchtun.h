#pragma once

// TUN devices for the packet benchmarks, inside a network namespace of the benchmark's own (root
// only), so that their addresses and routes never touch the host's.

#include "tqbenchdatagrams.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tqbench {

// Runs `ip` with the arguments; true when it exits with 0.
inline bool runIp(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The benchmark thread (and the threads it starts later) leaves the host's network namespace once;
// false with the reason when that is not possible.
inline bool enterNamespace(std::string& why) {
    static int state = 0; // 0 not tried, 1 ok, 2 failed
    static std::string reason;
    if (state == 0) {
        state = 2;
        if (::geteuid() != 0)
            reason = "needs root";
        else if (::unshare(CLONE_NEWNET) != 0)
            reason = "unshare(CLONE_NEWNET) failed";
        else if (!runIp({"link", "set", "lo", "up"}))
            reason = "ip link set lo up failed";
        else
            state = 1;
    }
    why = reason;
    return state == 1;
}

// A TUN descriptor for `name` (blocking), configured with `address`/24 and up; -1 on failure.
inline int plainTun(const char* name, const char* address) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0 ||
        !runIp({"addr", "add", std::string(address) + "/24", "dev", name}) ||
        !runIp({"link", "set", "dev", name, "up"})) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The baseline of the TUN read benchmarks: a thread in a blocking read() loop on a TUN `name` of its
// own with `address`/24, counting the datagrams sent to `peer` (an address in that subnet) in windows.
inline void blockingTunReadBaseline(benchmark::State& state, const char* name, const char* address, const char* peer) {
    std::string why;
    if (!enterNamespace(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int fd = plainTun(name, address);
    if (fd < 0) {
        state.SkipWithError("TUN open failed");
        return;
    }
    Counter received;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[65536];
        while (!stop) {
            if (::read(fd, buffer, sizeof buffer) > 0)
                received.add(1);
        }
    });
    const sockaddr_in to = ipv4Address(peer, 9999);
    for (auto _ : state)
        sendWindows(to, received, received.value());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    stop = true;
    // Wakes the reader out of its last read().
    const int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(waker, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    reader.join();
    ::close(waker);
    ::close(fd);
}

} // namespace tqbench
