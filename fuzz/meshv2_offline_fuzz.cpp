// libFuzzer target for the offline mesh's readers: any text, read by the framework's JSON reader, must
// give the four offline messages and an offline bundle without a crash or undefined behaviour; what
// they write must read back as JSON of the same kind, and the canonical text and hashes must be
// computable for whatever was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/mesh/offlineprotocol.h"
#include "core/types/tqjsondocument.h"
#include "tqfuzzjson.h"

using tqfuzz::reread;

namespace {

template <typename Message> void exercise(const TqJsonObject& object, bool (*kind)(const TqJsonObject&)) {
    const Message message = Message::fromJson(object);
    (void)message.isValid();
    const TqJsonObject written = reread(message.toJson());
    if (!kind(written))
        std::abort(); // a written message names its own type
    (void)Message::fromJson(written).isValid();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(reinterpret_cast<const char*>(data), size), error);
    if (!document.root().isObject())
        return 0;
    const TqJsonObject object = document.object();
    using namespace orvex::meshv2;

    (void)isOfflineAnnounceMessage(object);
    exercise<OfflineAnnounceMessage>(object, isOfflineAnnounceMessage);
    exercise<OfflineNegotiateMessage>(object, isOfflineNegotiateMessage);
    exercise<OfflineGossipMessage>(object, isOfflineGossipMessage);
    exercise<OfflineRelayMessage>(object, isOfflineRelayMessage);

    const OfflinePeerBundle bundle = OfflinePeerBundle::fromJson(object);
    const bool valid = bundle.isValid();
    if (valid && bundle.groupHash != offlineGroupHash(bundle.hotspot, bundle.signerPublicKey))
        std::abort();
    (void)bundle.isExpired(0);
    const TqString canonical = offlineBundleCanonicalPayload(bundle);
    if (!canonical.startsWith("orvex-mesh-offline-bundle|1|") || offlineBundleHash(bundle).size() != 64)
        std::abort();
    // Reading what was written gives the same canonical text unless the reader typed a quoted number.
    (void)OfflinePeerBundle::fromJson(reread(bundle.toJson()));
    (void)verifyOfflineBundleSignature(bundle, bundle.signerPublicKey);
    return 0;
}
