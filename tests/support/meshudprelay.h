#pragma once

// The stand-in UDP relay of the mesh: one UDP socket and a thread on plain sockets. A bind datagram
// ("OM2U", the 16-bit lengths of the client id and the token, then both) records its sender as that client's
// address and is echoed back unchanged; a data frame ("OM2D", version, three 16-bit id lengths,
// 64-bit sequence, 32-bit ciphertext length, the ids, the ciphertext) from a bound address is
// forwarded to the address bound for its target id. Anything else is dropped.
//
// On command it misbehaves: it stops echoing binds, drops, duplicates or corrupts (one ciphertext
// byte flipped) the next frames, or sends the last forwarded frame again. The socket lives in the
// network namespace of the thread that constructs the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tqtest {

class MeshUdpRelay {
public:
    // Bound to `address` (dotted IPv4) and an ephemeral port.
    explicit MeshUdpRelay(const std::string& address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        const int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MeshUdpRelay() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    MeshUdpRelay(const MeshUdpRelay&) = delete;
    MeshUdpRelay& operator=(const MeshUdpRelay&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

    // Misbehaviour on command, for the next `count` frames.
    void dropFrames(int count) { drop_ += count; }
    void duplicateFrames(int count) { duplicate_ += count; }
    void corruptFrames(int count) { corrupt_ += count; }
    void setEchoBinds(bool on) { echo_ = on; }
    // The last forwarded frame sent to its target once more.
    void replayLast() { replay_ += 1; }

    std::uint64_t binds() const { return binds_; }
    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }
    // Whether a bind from that client id arrived.
    bool bound(const std::string& clientId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.count(clientId) != 0;
    }

private:
    static std::uint64_t bigEndian(const unsigned char* at, int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | at[i];
        return value;
    }
    static bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
    void sendTo(const std::string& bytes, const sockaddr_in& to) {
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void handle(const std::string& d, const sockaddr_in& from) {
        const auto* u = reinterpret_cast<const unsigned char*>(d.data());
        if (d.size() >= 8 && d.compare(0, 4, "OM2U") == 0) {
            const std::size_t idLength = bigEndian(u + 4, 2), tokenLength = bigEndian(u + 6, 2);
            if (idLength == 0 || tokenLength == 0 || 8 + idLength + tokenLength > d.size())
                return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_[d.substr(8, idLength)] = from;
            }
            ++binds_;
            if (echo_)
                sendTo(d, from);
            return;
        }
        if (d.size() < 23 || d.compare(0, 4, "OM2D") != 0) {
            ++dropped_;
            return;
        }
        const std::size_t sourceLength = bigEndian(u + 5, 2), targetLength = bigEndian(u + 7, 2),
                          sessionLength = bigEndian(u + 9, 2);
        const std::size_t cipherLength = bigEndian(u + 19, 4);
        if (23 + sourceLength + targetLength + sessionLength + cipherLength > d.size()) {
            ++dropped_;
            return;
        }
        const std::string source = d.substr(23, sourceLength);
        const std::string target = d.substr(23 + sourceLength, targetLength);
        sockaddr_in to{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto s = clients_.find(source);
            const auto t = clients_.find(target);
            // Only a bound client may send, and only under its own id.
            if (s == clients_.end() || !sameAddress(s->second, from) || t == clients_.end()) {
                ++dropped_;
                return;
            }
            to = t->second;
        }
        if (takeOne(drop_)) {
            ++dropped_;
            return;
        }
        std::string out = d;
        if (takeOne(corrupt_) && cipherLength > 0)
            out[d.size() - 1] = char(out[d.size() - 1] ^ 0x5a);
        sendTo(out, to);
        ++forwarded_;
        if (takeOne(duplicate_))
            sendTo(out, to);
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = out;
        lastTo_ = to;
    }

    static bool takeOne(std::atomic<int>& counter) {
        int value = counter.load();
        while (value > 0)
            if (counter.compare_exchange_weak(value, value - 1))
                return true;
        return false;
    }

    void run() {
        std::string buffer(65536, '\0');
        while (!stop_) {
            if (takeOne(replay_)) {
                std::string last;
                sockaddr_in to{};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    last = last_;
                    to = lastTo_;
                }
                if (!last.empty())
                    sendTo(last, to);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0)
                    break;
                handle(buffer.substr(0, std::size_t(n)), from);
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> echo_{true};
    std::atomic<int> drop_{0};
    std::atomic<int> duplicate_{0};
    std::atomic<int> corrupt_{0};
    std::atomic<int> replay_{0};
    std::atomic<std::uint64_t> binds_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex mutex_;
    std::map<std::string, sockaddr_in> clients_;
    std::string last_;
    sockaddr_in lastTo_{};
};

} // namespace tqtest
