#pragma once

// Datagram load for the packet benchmarks: kPackets small UDP datagrams sent in windows of kWindow,
// each window waiting until the receiver under test has counted it, so that the figure is packets
// handled, not packets the kernel dropped from a full queue.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tqbench {

constexpr int kWindow = 128;
constexpr int kPackets = 20000;

// A count that the benchmark thread waits on; set or added to from the receiving thread.
class Counter {
public:
    void set(long long n) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = n;
        condition_.notify_all();
    }
    void add(long long n) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += n;
        condition_.notify_all();
    }
    void waitFor(long long target) {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [&] { return value_ >= target; });
    }
    long long value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    long long value_ = 0;
};

inline sockaddr_in ipv4Address(const char* host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

// Sends kPackets datagrams to `to` in windows, waiting for `received` to pass `base` plus each window.
inline void sendWindows(const sockaddr_in& to, Counter& received, long long base) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char payload[64] = {};
    for (int sent = 0; sent < kPackets;) {
        const int n = std::min(kWindow, kPackets - sent);
        for (int i = 0; i < n; ++i)
            ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        sent += n;
        received.waitFor(base + sent);
    }
    ::close(fd);
}

} // namespace tqbench
