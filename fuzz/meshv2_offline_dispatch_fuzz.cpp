// libFuzzer target for what the offline socket's receive loop does with one datagram before any
// handler runs: sorting it into one of the four messages or a frame candidate, and decoding the
// candidate as a data frame. Any bytes must be sorted without a crash or undefined behaviour; a
// message that is sorted must say its own type again when written and read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/offlineprotocol.h"
#include "core/types/tqjsondocument.h"

namespace {

template <typename Message> void again(const Message& message, orvex::meshv2::OfflineDatagram::Kind kind) {
    const TqString text = TqJsonDocument(message.toJson()).toJson(TqJsonDocument::Compact);
    const orvex::meshv2::OfflineDatagram back = orvex::meshv2::readOfflineDatagram(text.constData(), text.size());
    if (back.kind != kind)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::meshv2;
    using Kind = OfflineDatagram::Kind;
    const OfflineDatagram datagram = readOfflineDatagram(reinterpret_cast<const char*>(data), size);
    switch (datagram.kind) {
    case Kind::Announce:
        (void)datagram.announce.isValid();
        again(datagram.announce, Kind::Announce);
        break;
    case Kind::Negotiate:
        (void)datagram.negotiate.isValid();
        again(datagram.negotiate, Kind::Negotiate);
        break;
    case Kind::Gossip:
        (void)datagram.gossip.isValid();
        (void)datagram.gossip.sourceBundle.isValid();
        again(datagram.gossip, Kind::Gossip);
        break;
    case Kind::Relay:
        (void)datagram.relay.isValid();
        (void)TqByteArray::fromBase64(TqByteArray(datagram.relay.dataFrameBase64));
        again(datagram.relay, Kind::Relay);
        break;
    case Kind::Other: {
        DataFrame frame;
        (void)decodeDataFrame(TqByteArray(reinterpret_cast<const char*>(data), size), frame);
        break;
    }
    }
    return 0;
}
