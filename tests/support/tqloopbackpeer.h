#pragma once

// Plain blocking loopback sockets that stand on the other side of the framework's network devices
// in tests: a listener, a client, and whole-buffer send and receive with a deadline.

#include "support/tqwaitfor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tqtest {

// "127.0.0.1" or "::1" into a socket address with `port`; false for other texts.
inline bool loopbackAddress(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    out = sockaddr_storage{};
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

// Whether the host can bind the IPv6 loopback address.
inline bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_storage address;
    socklen_t length;
    loopbackAddress("::1", 0, address, length);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A blocking listener on `host`, port chosen by the kernel; -1 on failure.
inline int rawListen(const std::string& host, int backlog = 16, std::uint16_t* port = nullptr) {
    sockaddr_storage address;
    socklen_t length;
    if (!loopbackAddress(host, 0, address, length))
        return -1;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    if (port)
        *port = localPort(fd);
    return fd;
}

// A blocking client connected to host:port; -1 on failure.
inline int rawConnect(const std::string& host, std::uint16_t port) {
    sockaddr_storage address;
    socklen_t length;
    if (!loopbackAddress(host, port, address, length))
        return -1;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection, waiting at most `timeout`; -1 when none came.
inline int rawAccept(int listener, std::chrono::milliseconds timeout = kPatience) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// How many connections wait in the accept queue of the TCP listener on `port`, as the kernel's
// socket table shows it; -1 when no listener on that port is found. A connect() on loopback may
// return before the server's side of it is done (a busy machine hands that work to a kernel thread),
// so a test that needs the queue in a known state waits for it here.
inline int acceptQueueLength(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column heads
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues))
                continue;
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos ||
                std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // "tx_queue:rx_queue"; a listener's second count is its accept queue.
            return int(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
        }
    }
    return -1;
}

// A port on `host` that nobody listens on (bound once, then released).
inline std::uint16_t closedPort(const std::string& host) {
    std::uint16_t port = 0;
    const int fd = rawListen(host, 1, &port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Sends all of `data`; false when the peer went away.
inline bool sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Receives until `count` bytes arrived (count 0: until end of stream), an error or the deadline.
inline std::string recvUpTo(int fd, std::size_t count, std::chrono::milliseconds timeout = kPatience) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (count == 0 || out.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const std::size_t want = count == 0 ? sizeof buffer : std::min(sizeof buffer, count - out.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    return out;
}

// Bytes that differ from position to position, so lost, doubled or reordered chunks show.
inline std::string patternBytes(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

} // namespace tqtest
