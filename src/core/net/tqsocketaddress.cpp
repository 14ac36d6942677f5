/*
 * Converts a stored socket address into the numeric text and port the network devices display. It
 * uses inet_ntop for IPv4 and IPv6, and gives empty text for any other family or a failed
 * conversion.
 */
#include "core/net/tqsocketaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

TqString tqSocketAddressText(const sockaddr_storage& address, std::uint16_t* port) {
    char text[INET6_ADDRSTRLEN] = {};
    // The port is cleared first, so every empty-text return leaves it at 0.
    if (port)
        *port = 0;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            return TqString();
        if (port)
            *port = ntohs(v4->sin_port);
        return TqString(text);
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        const unsigned char* bytes = v6->sin6_addr.s6_addr;
        static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        const bool mapped = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
        const char* ok = mapped ? ::inet_ntop(AF_INET, bytes + 12, text, sizeof text)
                                : ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (!ok)
            return TqString();
        if (port)
            *port = ntohs(v6->sin6_port);
        return TqString(text);
    }
    return TqString();
}
