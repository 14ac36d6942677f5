// libFuzzer target for the OM2U relay bind decoder: any datagram must be read or refused without a
// crash, a read past its end or undefined behaviour; a valid bind whose fields need no trimming
// encodes back to the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/mesh/meshprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TqByteArray input(reinterpret_cast<const char*>(data), size);
    orvex::meshv2::UdpBindMessage message;
    if (!orvex::meshv2::decodeUdpBindMessage(input, message))
        return 0;
    if (message.clientId != message.clientId.trimmed() || message.bindToken != message.bindToken.trimmed())
        return 0;
    const TqByteArray encoded = orvex::meshv2::encodeUdpBindMessage(message);
    if (encoded.size() > input.size() || std::memcmp(encoded.constData(), input.constData(), encoded.size()) != 0)
        std::abort();
    return 0;
}
