// libFuzzer target for the OM2D data frame decoder: any datagram must be read or refused without a
// crash, a read past its end or undefined behaviour. A frame that reads as valid must encode back to
// its own bytes (without what followed the ciphertext), and its header must be those bytes' start.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/mesh/meshprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so the sanitizer sees any read past the input.
    const TqByteArray input(reinterpret_cast<const char*>(data), size);
    orvex::meshv2::DataFrame frame;
    TqByteArray header("untouched");
    if (!orvex::meshv2::decodeDataFrame(input, frame, &header))
        return 0;
    const std::size_t used = header.size() + frame.ciphertext.size();
    if (used > input.size() || std::memcmp(header.constData(), input.constData(), header.size()) != 0)
        std::abort();
    // Ids with blanks around them are trimmed by the encoder; only untouched frames must match.
    const TqByteArray encoded = orvex::meshv2::encodeDataFrame(frame);
    const bool trimmed = frame.header.sourceClientId != frame.header.sourceClientId.trimmed() ||
                         frame.header.targetClientId != frame.header.targetClientId.trimmed() ||
                         frame.header.sessionId != frame.header.sessionId.trimmed();
    if (!trimmed && (encoded.size() != used || std::memcmp(encoded.constData(), input.constData(), used) != 0))
        std::abort();
    return 0;
}
