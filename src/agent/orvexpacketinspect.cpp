/*
 * Judges and describes single IP packets for the agent. matches applies the outbound filter to
 * IPv4 header fields and the destination's ranges. parseRanges turns the configured comma lists
 * into masked networks that ipMatchesRanges tests. summary and payloadSummary build the packet-log
 * lines; a payload preview always runs redactCredentials over the whole payload before
 * sanitizeAsciiPreview cuts and cleans it. No function keeps state between calls.
 */
#include "agent/orvexpacketinspect.h"

#include <cstdio>
#include <string>
#include <utility>

// Every read of a packet is checked against its size first; the texts are formatted into fixed
// buffers and cut there.

namespace {

// payloadSummary previews UDP datagrams to or from the discovery port and TCP segments to or from
// the RTSP port; each limit caps the input bytes of its preview after redaction.
constexpr int kDiscoveryPort = 15000;
constexpr int kRtspPort = 554;
constexpr int kDiscoveryPreviewLimit = 220;
constexpr int kRtspPreviewLimit = 320;

// Big-endian 16-bit value, as ports and the IPv4 total length are stored: bytes 0x01 0x2A give
// 298.
int port(unsigned char const* at) {
    return (int(at[0]) << 8) | int(at[1]);
}

// ASCII-only folding; the header names compared against are written in lower case, so only the
// payload side is folded.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Matches the lower-case `word` at `at`, ignoring case; false when the text ends first, so a
// header name cut off by the end of the payload never matches.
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
        // A header counts only at the start of the text or right after CR or LF, so
        // "X-Authorization:" or the word inside a line is not taken.
        const bool lineStart = i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r';
        bool redacted = false;
        if (lineStart) {
            for (char const* header : kHeaders) {
                if (!startsWithNoCase(text, i, header))
                    continue;
                // The name and colon are kept as written and the rest of the line is skipped up to
                // CR or LF, which is copied on the next turn: "Authorization: Basic abc\r\n"
                // becomes "Authorization: [redacted]\r\n".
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

// Redaction can lengthen the text, so the cut to `limit` comes after it. An empty result means
// that no byte was printable.
TqString preview(unsigned char const* payload, int length, int limit) {
    if (length <= 0)
        return TqString();
    const std::string clean = redactCredentials(std::string(reinterpret_cast<char const*>(payload), length));
    return OrvexPacketInspect::sanitizeAsciiPreview(reinterpret_cast<unsigned char const*>(clean.data()),
                                                static_cast<int>(clean.size()), limit);
}



// Broadcast, like the multicast block whose top four bits are 0xE, passes the range check in every
// mode.
constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;

std::uint32_t readAddress(unsigned char const* at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) |
           std::uint32_t(at[3]);
}

bool isRangeBlank(char c) {
    return c == ' ' || c == '\t';
}

// Exactly four decimal numbers of 0..255 joined by dots, nothing before or after.
bool parseDottedQuad(std::string const& text, std::uint32_t& address) {
    std::uint32_t value = 0;
    int groups = 0;
    std::size_t i = 0;
    for (;;) {
        int digits = 0;
        std::uint32_t number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // A fourth digit fails even as a leading zero: "001" reads as 1, "0001" is refused.
            if (++digits > 3)
                return false;
            number = number * 10 + std::uint32_t(text[i] - '0');
            ++i;
        }
        // An empty group, as in "1..2.3", or a value past 255 fails.
        if (digits == 0 || number > 255)
            return false;
        value = (value << 8) | number;
        if (++groups == 4)
            break;
        if (i >= text.size() || text[i] != '.')
            return false;
        ++i;
    }
    if (i != text.size())
        return false;
    address = value;
    return true;
}

// Decimal digits only, 0..32.
bool parsePrefix(std::string const& text, int& prefix) {
    // At most two characters, so "032" is refused although its value is in range.
    if (text.empty() || text.size() > 2)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 32)
        return false;
    prefix = value;
    return true;
}

} // namespace

namespace OrvexPacketInspect {

bool matches(TqByteArray const& packet, Filter const& filter) {
    const std::size_t size = packet.size();
    // Too short for an IPv4 header here, or another IP version below: the packet passes unjudged.
    if (size < 20)
        return true;
    auto const* p = reinterpret_cast<unsigned char const*>(packet.constData());
    if ((p[0] >> 4) != 4)
        return true;
    // Protocol codes: 1 keeps only TCP (6), 2 only UDP (17), 3 only ICMP (1); any other code keeps
    // every protocol.
    const int protocol = p[9];
    if ((filter.protocol == 1 && protocol != 6) || (filter.protocol == 2 && protocol != 17) ||
        (filter.protocol == 3 && protocol != 1))
        return false;
    // Text compares cost a formatting per packet, only while an address filter is set.
    if (!filter.sourceAddress.isEmpty() && formatIpv4(p + 12) != filter.sourceAddress)
        return false;
    if (!filter.destinationAddress.isEmpty() && formatIpv4(p + 16) != filter.destinationAddress)
        return false;
    // IHL counts 32-bit words, so 5 gives 20 and a TCP packet needs at least 24 bytes for its
    // ports. When the ports cannot be read, the port check is skipped and the packet goes on.
    const std::size_t headerLength = std::size_t(p[0] & 0x0F) * 4;
    if ((protocol == 6 || protocol == 17) && size >= 24 && headerLength + 3 < size) {
        const int source = (int(p[headerLength]) << 8) | p[headerLength + 1];
        const int destination = (int(p[headerLength + 2]) << 8) | p[headerLength + 3];
        const bool sourceIn = source >= filter.portMin && source <= filter.portMax;
        const bool destinationIn = destination >= filter.portMin && destination <= filter.portMax;
        if (!sourceIn && !destinationIn)
            return false;
    }
    // Mode 1 needs the destination inside an allowed range and mode 2 outside every blocked one. A
    // missing or empty list passes everything, as does any other mode value.
    const std::uint32_t destination = readAddress(p + 16);
    if (filter.rangeMode == 0 || destination == kBroadcast || (destination >> 28) == 0xE)
        return true;
    if (filter.rangeMode == 1)
        return !filter.allowed || filter.allowed->empty() || ipMatchesRanges(destination, *filter.allowed);
    if (filter.rangeMode == 2)
        return !filter.blocked || filter.blocked->empty() || !ipMatchesRanges(destination, *filter.blocked);
    return true;
}

// A /0 range has mask 0 and network 0, so it matches every address.
bool ipMatchesRanges(std::uint32_t address, std::vector<OrvexVpnCidrRange> const& ranges) {
    for (OrvexVpnCidrRange const& range : ranges)
        if ((address & range.mask) == range.network)
            return true;
    return false;
}

bool parseRanges(TqString const& text, std::vector<OrvexVpnCidrRange>& out, std::vector<std::string>* skipped) {
    out.clear();
    bool allTaken = true;
    const std::string all = text.toStdString();
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        std::size_t begin = start;
        std::size_t end = comma;
        start = comma + 1;
        while (begin < end && isRangeBlank(all[begin]))
            ++begin;
        while (end > begin && isRangeBlank(all[end - 1]))
            --end;
        if (begin == end)
            continue;
        const std::string item = all.substr(begin, end - begin);
        const std::size_t slash = item.find('/');
        std::uint32_t address = 0;
        int prefix = 32;
        // A single address of 0 names no host; an address or prefix that is not one is never read
        // as a range that would match far more than was meant.
        const bool ok = parseDottedQuad(item.substr(0, slash), address) &&
                        (slash == std::string::npos ? address != 0 : parsePrefix(item.substr(slash + 1), prefix));
        if (!ok) {
            allTaken = false;
            if (skipped)
                skipped->push_back(item);
            continue;
        }
        OrvexVpnCidrRange range;
        range.prefix = prefix;
        range.mask = prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix));
        range.network = address & range.mask;
        range.text = TqString(item);
        out.push_back(range);
    }
    return allTaken;
}

TqString summary(TqByteArray const& packet, TqString const& label) {
    const int size = static_cast<int>(packet.size());
    auto const* p = reinterpret_cast<unsigned char const*>(packet.constData());
    char const* tag = label.constData();
    // Too short for an IPv4 header: only the label and the size are shown.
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
        // Ports are shown only for TCP and UDP when the four bytes after the header are inside the
        // packet; otherwise the field stays empty.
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
        // The trailing count is the header's total-length field (bytes 2 and 3), not the buffer
        // size that the other forms print.
        std::snprintf(line, sizeof line, "%s  %-6s  %-15s -> %-15s  %s  %d bytes", tag, name,
                      formatIpv4(p + 12).constData(), formatIpv4(p + 16).constData(), ports, port(p + 2));
        return TqString(line);
    }
    // IPv6 is named only when the packet holds a full 40-byte header; a shorter one gets
    // "unknown(v6)".
    if (version == 6 && size >= 40) {
        char line[128];
        std::snprintf(line, sizeof line, "%s  IPv6  (%d bytes)", tag, size);
        return TqString(line);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%s  unknown(v%d)  %d bytes", tag, version, size);
    return TqString(line);
}

TqString payloadSummary(TqByteArray const& packet, TqString const& label) {
    const int size = static_cast<int>(packet.size());
    if (size < 20)
        return TqString();
    auto const* p = reinterpret_cast<unsigned char const*>(packet.constData());
    const int headerLength = (p[0] & 0x0F) * 4;
    const int protocol = p[9];
    // These bail-outs keep every later read inside the packet: an IHL below five words or past the
    // end, a protocol other than TCP or UDP, or no room for the two ports.
    if ((p[0] >> 4) != 4 || headerLength < 20 || headerLength > size || (protocol != 6 && protocol != 17) ||
        size < headerLength + 4)
        return TqString();
    const int sourcePort = port(p + headerLength);
    const int destinationPort = port(p + headerLength + 2);
    const TqString endpoints = formatIpv4(p + 12) + ":" + TqString::number(sourcePort) + " -> " + formatIpv4(p + 16) +
                               ":" + TqString::number(destinationPort);
    if (protocol == 17) {
        if (sourcePort != kDiscoveryPort && destinationPort != kDiscoveryPort)
            return TqString();
        // The UDP payload starts 8 bytes after the IP header. A datagram with no payload, or
        // nothing printable, still gives a "[binary payload]" line.
        const int start = headerLength + 8;
        const TqString text = size > start ? preview(p + start, size - start, kDiscoveryPreviewLimit) : TqString();
        return label + "  DISCOVERY  " + endpoints + "  " + (text.isEmpty() ? TqString("[binary payload]") : text);
    }
    // The full 20-byte TCP header must fit before its data offset (upper four bits of byte 12) is
    // read: 0x50 gives 20, 0x80 gives 32. The RTSP port is checked only after that.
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
    // A segment with payload but nothing printable still logs; one without payload, such as a bare
    // acknowledgement, logs nothing.
    if (size - start >= 1)
        return label + "  RTSP      " + endpoints + "  [binary payload]";
    return TqString();
}

TqString formatIpv4(unsigned char const* bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return TqString(text);
}

TqString sanitizeAsciiPreview(unsigned char const* bytes, int length, int limit) {
    if (!bytes || length < 1)
        return TqString();
    // The cut counts input bytes, so dropped bytes make the result shorter still.
    const int count = length < limit ? length : limit;
    std::string out;
    out.reserve(static_cast<std::size_t>(count));
    bool lastWasSpace = false;
    for (int i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        // TAB, LF and CR become one space, and only after some text that does not already end in a
        // space: "\r\na\r\n\r\nb" gives "a b". Other control bytes and bytes above 126 are
        // dropped.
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

// The skipped items of one list for its warning, cut so that a long text keeps the line short.
TqString skippedForLog(std::vector<std::string> const& items) {
    // Ten skipped items show the first eight, each cut to 64 bytes plus "...", followed by " (+2
    // more)".
    constexpr std::size_t kShown = 8;
    constexpr std::size_t kItemMax = 64;
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
        if (i)
            text += ", ";
        text += items[i].size() > kItemMax ? items[i].substr(0, kItemMax) + "..." : items[i];
    }
    if (items.size() > kShown)
        text += " (+" + std::to_string(items.size() - kShown) + " more)";
    return TqString(text);
}

} // namespace OrvexPacketInspect
