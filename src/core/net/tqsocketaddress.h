#pragma once

#include "core/types/tqstring.h"

#include <sys/socket.h>

#include <cstdint>

// Numeric text of a socket address as the network devices show it: IPv4 dotted, IPv6 in its
// standard form except that an IPv4-mapped IPv6 address is shown as its IPv4 text; any other family
// gives the empty text. `port`, when given, receives the port (0 for other families).
TqString tqSocketAddressText(const sockaddr_storage& address, std::uint16_t* port = nullptr);
