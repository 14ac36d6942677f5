// libFuzzer target for what the agent reads in a single packet from its TUN or the mesh: any bytes
// must pass or fail the filter, and give a summary and a payload line, without reading past the
// packet, a crash or undefined behaviour. The lines stay within their buffers, a preview holds only
// printable text, and a range parsed from the bytes is a masked network.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/orvexpacketinspect.h"

namespace {

bool printable(const TqString& text) {
    for (char c : text.toStdString())
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TqByteArray packet(reinterpret_cast<const char*>(data), size);

    // Filter settings from the first bytes, so odd configurations are covered too.
    static const std::vector<OrvexVpnCidrRange> ranges = [] {
        std::vector<OrvexVpnCidrRange> out;
        OrvexPacketInspect::parseRanges("10.0.0.0/8, 192.168.1.5, 0.0.0.0/0", out, nullptr);
        return out;
    }();
    OrvexPacketInspect::Filter filter;
    if (size > 2) {
        filter.protocol = data[0] % 5;
        filter.rangeMode = data[1] % 4;
        filter.portMin = data[2] * 4;
        filter.portMax = filter.portMin + 300;
        filter.allowed = &ranges;
        filter.blocked = &ranges;
        if (data[2] & 1)
            filter.sourceAddress = "10.0.0.1";
    }
    (void)OrvexPacketInspect::matches(packet, filter);

    const TqString summary = OrvexPacketInspect::summary(packet, "VPN TX");
    if (summary.size() > 255 || !summary.startsWith(TqString("VPN TX  ")))
        std::abort();
    const TqString line = OrvexPacketInspect::payloadSummary(packet, "MESH RX");
    if (!line.isEmpty() && (!line.startsWith(TqString("MESH RX  ")) || !printable(line) || line.size() > 400))
        std::abort();

    const TqString preview = OrvexPacketInspect::sanitizeAsciiPreview(data, static_cast<int>(size), 320);
    if (!printable(preview) || preview.size() > 320 || preview.toStdString().find("\t") != std::string::npos)
        std::abort();

    // The same bytes as a range list.
    std::vector<OrvexVpnCidrRange> parsed;
    std::vector<std::string> skipped;
    OrvexPacketInspect::parseRanges(TqString(reinterpret_cast<const char*>(data), size), parsed, &skipped);
    for (const OrvexVpnCidrRange& range : parsed)
        if ((range.network & range.mask) != range.network || range.prefix < 0 || range.prefix > 32)
            std::abort();
    (void)OrvexPacketInspect::skippedForLog(skipped);
    return 0;
}
