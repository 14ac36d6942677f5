// libFuzzer target for the Mesh V2 JSON readers: any text, read by the framework's JSON reader, must
// give a session control message and a device identity without a crash or undefined behaviour, and
// what they write must read back with the same action, key version and validity. (Texts themselves
// may change on the way: the reader types quoted scalars, so "1.5" comes back as "1.500000".)

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/mesh/meshprotocol.h"
#include "core/types/tqjsondocument.h"
#include "tqfuzzjson.h"

using tqfuzz::reread;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(reinterpret_cast<const char*>(data), size), error);
    if (!document.root().isObject())
        return 0;
    const TqJsonObject object = document.object();

    const auto message = orvex::meshv2::SessionControlMessage::fromJson(object);
    const bool valid = message.isValid();
    (void)orvex::meshv2::canonicalSessionTranscript(message);
    const auto again = orvex::meshv2::SessionControlMessage::fromJson(reread(message.toJson()));
    if (again.action != message.action || again.keyVersion != (message.keyVersion >= 1 ? message.keyVersion : 0) ||
        again.isValid() != valid)
        std::abort();

    const auto identity = orvex::meshv2::DevicePublicIdentity::fromJson(object);
    const auto identityAgain = orvex::meshv2::DevicePublicIdentity::fromJson(reread(identity.toJson()));
    if (identityAgain.isValid() != identity.isValid() ||
        identityAgain.supportedTransports != identity.supportedTransports)
        std::abort();
    (void)orvex::meshv2::transportCapabilitiesJson(identity.dataTransportPreference, identity.supportedTransports);
    return 0;
}
