#include "agent/orvexvpnagent.h"

#include <chrono>
#include <cstdio>
#include <string>

// Diagnostic lines for single packets: a summary per packet (sampled to one a second per direction at
// verbosity 3, every packet above) and, above verbosity 3, a printable preview of the payload of the
// two application protocols worth one. Nothing is formatted unless the verbosity asks for it.

namespace {

constexpr int kDiscoveryPort = 15000;
constexpr int kRtspPort = 554;
constexpr int kDiscoveryPreviewLimit = 220;
constexpr int kRtspPreviewLimit = 320;

int port(unsigned char const* at) {
    return (int(at[0]) << 8) | int(at[1]);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string const& text, std::size_t at, char const* word) {
    for (std::size_t i = 0; word[i]; ++i)
        if (at + i >= text.size() || lower(text[at + i]) != word[i])
            return false;
    return true;
}

// Credentials never reach a preview: the value of an Authorization or Proxy-Authorization header line
// and the user-information part of a URL become "[redacted]". Runs on the whole payload before it is
// cut, so a cut never leaves part of a secret behind.
std::string redactCredentials(std::string text) {
    static char const* const kHeaders[] = {"authorization:", "proxy-authorization:"};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool lineStart = i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r';
        bool redacted = false;
        if (lineStart) {
            for (char const* header : kHeaders) {
                if (!startsWithNoCase(text, i, header))
                    continue;
                const std::size_t nameEnd = i + std::char_traits<char>::length(header);
                out.append(text, i, nameEnd - i);
                out += " [redacted]";
                i = nameEnd;
                while (i < text.size() && text[i] != '\r' && text[i] != '\n')
                    ++i;
                redacted = true;
                break;
            }
        }
        if (redacted)
            continue;
        if (text.compare(i, 3, "://") == 0) {
            std::size_t end = i + 3;
            while (end < text.size()) {
                const unsigned char c = static_cast<unsigned char>(text[end]);
                if (c == '@' || c == '/' || c == '?' || c == '#' || c <= 32 || c >= 127)
                    break;
                ++end;
            }
            out += "://";
            if (end < text.size() && text[end] == '@') {
                out += "[redacted]";
                i = end;
            } else {
                i += 3;
            }
            continue;
        }
        out += text[i++];
    }
    return out;
}

TqString preview(unsigned char const* payload, int length, int limit) {
    if (length <= 0)
        return TqString();
    const std::string clean = redactCredentials(std::string(reinterpret_cast<char const*>(payload), length));
    return OrvexVpnAgent::sanitizeAsciiPreview_(reinterpret_cast<unsigned char const*>(clean.data()),
                                                static_cast<int>(clean.size()), limit);
}

} // namespace

bool OrvexVpnAgent::shouldLogPacketSample_(bool inbound) {
    if (logVerbosity_ > 3)
        return true;
    if (logVerbosity_ != 3)
        return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count() /
        1000000;
    std::int64_t& last = inbound ? lastRxPacketLogMs_ : lastTxPacketLogMs_;
    if (last == 0 || now - last > 999) {
        last = now;
        return true;
    }
    ++(inbound ? suppressedRxPacketLogs_ : suppressedTxPacketLogs_);
    return false;
}

std::uint32_t OrvexVpnAgent::takeSuppressedPacketLogCount_(bool inbound) {
    std::uint32_t& count = inbound ? suppressedRxPacketLogs_ : suppressedTxPacketLogs_;
    const std::uint32_t taken = count;
    count = 0;
    return taken;
}

void OrvexVpnAgent::logPacketLines_(TqByteArray const& packet, TqString const& label, bool inbound) {
    if (logVerbosity_ <= 2)
        return;
    if (shouldLogPacketSample_(inbound)) {
        TqString line = describePacketSummary_(packet, label);
        const std::uint32_t skipped = takeSuppressedPacketLogCount_(inbound);
        if (skipped > 0)
            line += "  [+" + TqString::number(skipped) + " skipped]";
        log_(line);
    }
    if (logVerbosity_ > 3) {
        const TqString payload = inspectApplicationPayloadSummary_(packet, label);
        if (!payload.isEmpty())
            log_(payload);
    }
}

TqString OrvexVpnAgent::describePacketSummary_(TqByteArray const& packet, TqString const& label) const {
    const int size = static_cast<int>(packet.size());
    auto const* p = reinterpret_cast<unsigned char const*>(packet.constData());
    char const* tag = label.constData();
    if (size < 20) {
        char line[64];
        std::snprintf(line, sizeof line, "%s  ???  (%d bytes)", tag, size);
        return TqString(line);
    }
    const int version = p[0] >> 4;
    if (version == 4) {
        const int protocol = p[9];
        const int headerLength = (p[0] & 0x0F) * 4;
        char ports[32] = "";
        if ((protocol == 6 || protocol == 17) && size >= 24 && headerLength + 3 < size)
            std::snprintf(ports, sizeof ports, ":%d -> :%d", port(p + headerLength), port(p + headerLength + 2));
        char other[16];
        char const* name = nullptr;
        switch (protocol) {
        case 6: name = "TCP"; break;
        case 17: name = "UDP"; break;
        case 1: name = "ICMP"; break;
        case 2: name = "IGMP"; break;
        case 58: name = "ICMPv6"; break;
        default:
            std::snprintf(other, sizeof other, "proto(%d)", protocol);
            name = other;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%s  %-6s  %-15s -> %-15s  %s  %d bytes", tag, name,
                      formatIpv4_(p + 12).constData(), formatIpv4_(p + 16).constData(), ports, port(p + 2));
        return TqString(line);
    }
    if (version == 6 && size >= 40) {
        char line[128];
        std::snprintf(line, sizeof line, "%s  IPv6  (%d bytes)", tag, size);
        return TqString(line);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%s  unknown(v%d)  %d bytes", tag, version, size);
    return TqString(line);
}

TqString OrvexVpnAgent::inspectApplicationPayloadSummary_(TqByteArray const& packet, TqString const& label) const {
    const int size = static_cast<int>(packet.size());
    if (size < 20)
        return TqString();
    auto const* p = reinterpret_cast<unsigned char const*>(packet.constData());
    const int headerLength = (p[0] & 0x0F) * 4;
    const int protocol = p[9];
    if ((p[0] >> 4) != 4 || headerLength < 20 || headerLength > size || (protocol != 6 && protocol != 17) ||
        size < headerLength + 4)
        return TqString();
    const int sourcePort = port(p + headerLength);
    const int destinationPort = port(p + headerLength + 2);
    const TqString endpoints = formatIpv4_(p + 12) + ":" + TqString::number(sourcePort) + " -> " + formatIpv4_(p + 16) +
                               ":" + TqString::number(destinationPort);
    if (protocol == 17) {
        if (sourcePort != kDiscoveryPort && destinationPort != kDiscoveryPort)
            return TqString();
        const int start = headerLength + 8;
        const TqString text = size > start ? preview(p + start, size - start, kDiscoveryPreviewLimit) : TqString();
        return label + "  DISCOVERY  " + endpoints + "  " + (text.isEmpty() ? TqString("[binary payload]") : text);
    }
    if (size < headerLength + 20)
        return TqString();
    const int dataOffset = (p[headerLength + 12] >> 4) * 4;
    if (dataOffset < 20 || headerLength + dataOffset > size)
        return TqString();
    if (sourcePort != kRtspPort && destinationPort != kRtspPort)
        return TqString();
    const int start = headerLength + dataOffset;
    const TqString text = preview(p + start, size - start, kRtspPreviewLimit);
    if (!text.isEmpty())
        return label + "  RTSP      " + endpoints + "  " + text;
    if (size - start >= 1)
        return label + "  RTSP      " + endpoints + "  [binary payload]";
    return TqString();
}

TqString OrvexVpnAgent::formatIpv4_(unsigned char const* bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return TqString(text);
}

TqString OrvexVpnAgent::sanitizeAsciiPreview_(unsigned char const* bytes, int length, int limit) {
    if (!bytes || length < 1)
        return TqString();
    const int count = length < limit ? length : limit;
    std::string out;
    out.reserve(static_cast<std::size_t>(count));
    bool lastWasSpace = false;
    for (int i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        if (c == 9 || c == 10 || c == 13) {
            if (!lastWasSpace && !out.empty()) {
                out += ' ';
                lastWasSpace = true;
            }
        } else if (c >= 32 && c <= 126) {
            out += static_cast<char>(c);
            lastWasSpace = c == ' ';
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return TqString(out);
}
