/*
 * Lets a test play a WebSocket peer over a raw socket, built on recvUpTo. readHead takes a request
 * head, headerValue picks out its key, and acceptFor and switchingReply build the 101 reply.
 * rawFrame, frame and closePayload build frames to send, and readFrame parses one received frame
 * into a ReadFrame. A test reads the head before it answers and only then exchanges frames, since
 * readHead leaves every byte after the head on the socket.
 */
#pragma once

// A hand-driven WebSocket peer on a raw loopback socket: reads request heads, answers them, and
// writes and reads frames byte by byte, so tests can send exactly the bytes a fault needs.

#include "support/tqloopbackpeer.h"
#include "support/tqwaitfor.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace tqtest {

// Bytes up to and including the first CR LF CR LF, read one at a time so nothing after it is taken.
inline std::string readHead(int fd, std::chrono::milliseconds timeout = kPatience) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The time left is computed again before each byte, so the whole head shares one deadline.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::string();
        const std::string one = recvUpTo(fd, 1, left);
        // A closed socket or a timed-out read drops whatever part of the head was read, the same
        // as a passed deadline.
        if (one.empty())
            return std::string();
        head += one;
    }
    return head;
}

// Header value by lower-case name from a request or reply head ("" when absent).
inline std::string headerValue(const std::string& head, const std::string& lowerName) {
    // Starts after the first CR LF, so the request or status line is never matched. For example,
    // "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n" gives the line "Sec-WebSocket-Key: abc",
    // whose lowered name matches, and then the value "abc". Only leading spaces are stripped from
    // a value.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, end - pos - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (name == lowerName) {
                std::string value = line.substr(colon + 1);
                const std::size_t a = value.find_first_not_of(' ');
                return a == std::string::npos ? std::string() : value.substr(a);
            }
        }
        pos = end;
    }
    return std::string();
}

// Base64(SHA-1(key + GUID)), computed here with libcrypto directly.
inline std::string acceptFor(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[64];
    // A 20-byte digest encodes to 28 characters plus a terminating NUL, which fits in 64. The
    // returned count leaves out the NUL.
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), std::size_t(n));
}

inline std::string switchingReply(const std::string& requestHead, const std::string& extra = std::string()) {
    // `extra` goes before the closing blank line, so it must be whole header lines, each ending in
    // CR LF.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           acceptFor(headerValue(requestHead, "sec-websocket-key")) + "\r\n" + extra + "\r\n";
}

// One frame; byte 0 is given whole so tests can set reserved bits.
inline std::string rawFrame(unsigned char byte0, const std::string& payload, bool masked = false,
                            int forcedLengthForm = 0) {
    std::string out(1, char(byte0));
    const unsigned char m = masked ? 0x80 : 0;
    const std::size_t n = payload.size();
    // forcedLengthForm 0 picks the shortest form, 7 and 16 force those forms, and any other value
    // forces the 64-bit form. For example, a 5-byte payload with 16 gives 126, 0x00, 0x05, and a
    // 200-byte payload with 0 gives 126, 0x00, 0xC8.
    if ((n <= 125 && forcedLengthForm == 0) || forcedLengthForm == 7) {
        out += char(m | n);
    } else if ((n <= 65535 && forcedLengthForm == 0) || forcedLengthForm == 16) {
        out += char(m | 126);
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        out += char(m | 127);
        for (int s = 56; s >= 0; s -= 8)
            out += char((std::uint64_t(n) >> s) & 0xff);
    }
    if (!masked)
        return out + payload;
    // The mask key is fixed, so a masked frame comes out the same on every call.
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i)
        out += char(payload[i] ^ key[i % 4]);
    return out;
}

inline std::string frame(int opcode, const std::string& payload, bool fin = true, bool masked = false) {
    // The opcode is ORed in unchecked; frame(1, "hi") gives 0x81 0x02 'h' 'i'.
    return rawFrame(static_cast<unsigned char>((fin ? 0x80 : 0) | opcode), payload, masked);
}

inline std::string closePayload(unsigned code, const std::string& reason = std::string()) {
    // The code is sent high byte first: 1000 becomes 0x03 0xE8, then the reason.
    return std::string{char(code >> 8), char(code & 0xff)} + reason;
}

struct ReadFrame {
    // Set only once the whole payload has arrived; the other fields may already be filled when it
    // stays false.
    bool ok = false;
    unsigned char byte0 = 0;
    bool masked = false;
    std::string payload;
    int opcode() const { return byte0 & 0x0f; }
    unsigned closeCode() const {
        // A payload shorter than two bytes gives 0.
        return payload.size() >= 2 ? (unsigned(static_cast<unsigned char>(payload[0])) << 8) |
                                         static_cast<unsigned char>(payload[1])
                                   : 0;
    }
};

inline ReadFrame readFrame(int fd, std::chrono::milliseconds timeout = kPatience) {
    ReadFrame f;
    const std::string h = recvUpTo(fd, 2, timeout);
    if (h.size() < 2)
        return f;
    f.byte0 = static_cast<unsigned char>(h[0]);
    f.masked = static_cast<unsigned char>(h[1]) & 0x80;
    // A length of 126 or 127 means 2 or 8 length bytes follow, high byte first.
    std::uint64_t n = static_cast<unsigned char>(h[1]) & 0x7f;
    if (n == 126 || n == 127) {
        const std::string ext = recvUpTo(fd, n == 126 ? 2 : 8, timeout);
        n = 0;
        for (char c : ext)
            n = (n << 8) | static_cast<unsigned char>(c);
    }
    std::string key;
    if (f.masked)
        key = recvUpTo(fd, 4, timeout);
    f.payload = n == 0 ? std::string() : recvUpTo(fd, std::size_t(n), timeout);
    // A payload shorter than the announced length returns with ok still false.
    if (f.payload.size() != n)
        return f;
    for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i)
        f.payload[i] = char(f.payload[i] ^ key[i % 4]);
    f.ok = true;
    return f;
}

} // namespace tqtest
