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
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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
        const timeval patience{0, 200'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MeshUdpRelay() {
        stop_ = true;
        // Wakes the blocking receive (it returns 0), from whichever namespace this thread is in.
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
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
    void replayLast() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!last_.empty())
            sendTo(last_.data(), last_.size(), lastTo_);
    }

    // `bytes` as one datagram to the address that client id bound from (a relay sending what is no
    // frame); false when it has not bound.
    bool sendToClient(const std::string& clientId, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = clients_.find(clientId);
        if (found == clients_.end())
            return false;
        sendTo(bytes.data(), bytes.size(), found->second);
        return true;
    }

    // Off by default: the relay is a hop of the measured path in the traffic benchmarks.
    void observeSequences(bool on) { observe_ = on; }
    // With observeSequences on: data frames that arrived from a bound client, and how many of them
    // did not carry the sequence number right after that client's previous frame of the same
    // session (a gap or a repeat).
    std::uint64_t framesFrom(const std::string& clientId) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = observed_.find(clientId);
        return found == observed_.end() ? 0 : found->second.frames;
    }
    std::uint64_t sequenceBreaksFrom(const std::string& clientId) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = observed_.find(clientId);
        return found == observed_.end() ? 0 : found->second.breaks;
    }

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
    void sendTo(const char* bytes, std::size_t size, const sockaddr_in& to) {
        ::sendto(fd_, bytes, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // `d` is the receive buffer itself: a corrupted frame is changed in place.
    void handle(char* d, std::size_t size, const sockaddr_in& from) {
        const auto* u = reinterpret_cast<const unsigned char*>(d);
        if (size >= 8 && std::memcmp(d, "OM2U", 4) == 0) {
            const std::size_t idLength = bigEndian(u + 4, 2), tokenLength = bigEndian(u + 6, 2);
            if (idLength == 0 || tokenLength == 0 || 8 + idLength + tokenLength > size)
                return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_[std::string(d + 8, idLength)] = from;
            }
            ++binds_;
            if (echo_)
                sendTo(d, size, from);
            return;
        }
        if (size < 23 || std::memcmp(d, "OM2D", 4) != 0) {
            ++dropped_;
            return;
        }
        const std::size_t sourceLength = bigEndian(u + 5, 2), targetLength = bigEndian(u + 7, 2),
                          sessionLength = bigEndian(u + 9, 2);
        const std::size_t cipherLength = bigEndian(u + 19, 4);
        if (23 + sourceLength + targetLength + sessionLength + cipherLength > size) {
            ++dropped_;
            return;
        }
        const std::string_view source(d + 23, sourceLength);
        const std::string_view target(d + 23 + sourceLength, targetLength);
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
            if (observe_)
                observe(source, std::string_view(d + 23 + sourceLength + targetLength, sessionLength),
                        bigEndian(u + 11, 8));
        }
        if (takeOne(drop_)) {
            ++dropped_;
            return;
        }
        if (takeOne(corrupt_) && cipherLength > 0)
            d[size - 1] = char(d[size - 1] ^ 0x5a);
        // Counted before it goes: a test that has seen the frame arrive reads it in the count.
        ++forwarded_;
        sendTo(d, size, to);
        if (takeOne(duplicate_))
            sendTo(d, size, to);
        std::lock_guard<std::mutex> lock(mutex_);
        last_.assign(d, size); // keeps its capacity: no allocation once it has grown
        lastTo_ = to;
    }

    // What a sender put on the wire, before any misbehaviour of the relay's own (under mutex_).
    void observe(std::string_view source, std::string_view session, std::uint64_t sequence) {
        auto seen = observed_.find(source);
        if (seen == observed_.end())
            seen = observed_.emplace(std::string(source), Observed{}).first;
        Observed& o = seen->second;
        if (o.frames > 0 && o.session == session && sequence != o.last + 1)
            ++o.breaks;
        if (o.session != session)
            o.session.assign(session);
        o.last = sequence;
        ++o.frames;
    }

    static bool takeOne(std::atomic<int>& counter) {
        int value = counter.load(std::memory_order_relaxed);
        while (value > 0)
            if (counter.compare_exchange_weak(value, value - 1))
                return true;
        return false;
    }

    // One blocking receive per datagram, nothing allocated on the way: the relay is a hop of the
    // measured path in the traffic benchmarks. shutdown() in the destructor ends the wait; the
    // receive time-out is only a fallback for a kernel that would not.
    void run() {
        char buffer[65536];
        while (!stop_.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0 && length >= sizeof from && from.sin_family == AF_INET)
                handle(buffer, std::size_t(n), from);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> echo_{true};
    std::atomic<bool> observe_{false};
    std::atomic<int> drop_{0};
    std::atomic<int> duplicate_{0};
    std::atomic<int> corrupt_{0};
    std::atomic<std::uint64_t> binds_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex mutex_;
    std::map<std::string, sockaddr_in, std::less<>> clients_;
    struct Observed {
        std::string session;
        std::uint64_t last = 0;
        std::uint64_t frames = 0;
        std::uint64_t breaks = 0;
    };
    std::map<std::string, Observed, std::less<>> observed_;
    std::string last_;
    sockaddr_in lastTo_{};
};

} // namespace tqtest
