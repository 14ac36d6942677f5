// libFuzzer target for the reader of what the control server sends: any text must be classified, and
// a welcome or control command read, without a crash, a leak or undefined behaviour; the overlay read
// always lies in its ranges, and the messages written from what was read are JSON objects again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/orvexcontrolmessages.h"

namespace {

void mustBeAnObject(const TqString& text) {
    if (!text.startsWith(TqString("{")) || OrvexControlMessages::parse(text).empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TqString text(reinterpret_cast<const char*>(data), size);
    const TqJsonObject message = OrvexControlMessages::parse(text);
    const OrvexControlMessages::Kind kind = OrvexControlMessages::classify(message);

    // The fallbacks come from the input too, so odd configurations are covered.
    const int mask = size > 0 ? static_cast<int>(data[0]) - 100 : 24;
    const int mtu = size > 1 ? static_cast<int>(data[1]) * 40 : 1320;
    const OrvexControlMessages::Welcome welcome = OrvexControlMessages::readWelcome(message, mask, mtu);
    if (welcome.prefix < 1 || welcome.prefix > 32)
        std::abort();
    if (welcome.mtu != mtu && (welcome.mtu < 576 || welcome.mtu > 9000))
        std::abort();
    const int fromSubnet = OrvexControlMessages::prefixFromSubnet(welcome.subnet);
    if (fromSubnet < 0 || fromSubnet > 32)
        std::abort();

    const OrvexControlMessages::Control control = OrvexControlMessages::readControl(message);
    for (const auto& [key, value] : control.config)
        (void)OrvexControlMessages::isServerSettableKey(key);
    mustBeAnObject(OrvexControlMessages::controlAck(control.requestId, kind == OrvexControlMessages::Kind::Control,
                                                    control.action));

    OrvexControlMessages::Client client;
    client.clientId = OrvexControlMessages::text(message, "clientId");
    client.machineName = welcome.ip;
    client.platform = welcome.gateway;
    mustBeAnObject(OrvexControlMessages::state(client));
    mustBeAnObject(OrvexControlMessages::authentication(client, OrvexControlMessages::text(message, "deviceToken"),
                                                        OrvexControlMessages::type(message),
                                                        message["meshV2"].toObject()));
    mustBeAnObject(OrvexControlMessages::peerListRequest(OrvexControlMessages::text(message, "hotspot")));
    return 0;
}
