#pragma once

// TUN devices for the packet benchmarks, inside a network namespace of the benchmark's own (root
// only), so that their addresses and routes never touch the host's.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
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

} // namespace tqbench
