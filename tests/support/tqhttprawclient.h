#pragma once

// A raw HTTP/1.1 client for server tests: blocking loopback socket, bytes in and replies out.

#include "support/tqhttpsessionhost.h"
#include "support/tqloopbackpeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tqtest {

// An HTTP client on a plain blocking socket that reads what the server sends as raw bytes and
// splits it into replies.
class HttpRawClient {
public:
    explicit HttpRawClient(std::uint16_t port, const std::string& host = "127.0.0.1", int receiveBuffer = 0) {
        if (receiveBuffer > 0) {
            // Set before connecting so that the window is small from the start.
            sockaddr_storage address;
            socklen_t length;
            tqtest::loopbackAddress(host, port, address, length);
            fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        } else {
            fd_ = tqtest::rawConnect(host, port);
        }
    }
    ~HttpRawClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HttpRawClient(const HttpRawClient&) = delete;
    HttpRawClient& operator=(const HttpRawClient&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes) { return tqtest::sendAll(fd_, bytes); }
    // Everything until the server's end of stream (or the deadline).
    std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        buffer_ += tqtest::recvUpTo(fd_, 0, timeout);
        return buffer_;
    }
    // Reads until `count` whole replies are there; returns them (fewer at the deadline).
    std::vector<HttpReply> replies(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                   const std::vector<bool>& headOnly = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::vector<HttpReply> parsed = parseReplies(buffer_, headOnly);
            if (parsed.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return parsed;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char chunk[65536];
                const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return parseReplies(buffer_, headOnly);
                buffer_.append(chunk, std::size_t(n));
            }
        }
    }
    // True when the server ended the connection without sending anything more.
    bool endsWithoutBytes(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) != 1)
            return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    // True when the server ended the connection, by end of stream or reset, without a byte.
    bool closedWithoutReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) != 1)
            return false;
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Closes the connection at once; with `reset` the kernel sends a reset instead of an end of stream.
    void abort(bool reset) {
        if (fd_ < 0)
            return;
        if (reset) {
            linger option{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        ::close(fd_);
        fd_ = -1;
    }
    void clear() { buffer_.clear(); }

private:
    int fd_ = -1;
    std::string buffer_;
};

// A GET of `target` with a Host header and the extra header lines given (each ending in CRLF).
inline std::string httpGet(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

} // namespace tqtest
