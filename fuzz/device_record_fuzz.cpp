// libFuzzer target for the reader of the workspace's device record and the assignment decision it
// feeds: any body must be read without a crash, a hang, a leak or undefined behaviour; what is read
// is trimmed, a null member never becomes the text "null", and a plan never stores an empty token
// or connects without one.

#include "agent/orvexdeviceassignment.h"

#include "core/types/tqjsondocument.h"

#include "tqfuzztext.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(reinterpret_cast<const char*>(data), size), error);
    const TqJsonObject object = document.root().toObject();
    const OrvexDeviceAssignment::Record record = OrvexDeviceAssignment::read(object);
    for (const TqString* text : {&record.hotspot, &record.url, &record.token, &record.maskedToken, &record.issuedAt})
        tqfuzz::requireTrimmed(*text);
    if (object.contains("assignedHotspotDeviceToken") && object["assignedHotspotDeviceToken"].isNull() &&
        !record.token.isEmpty())
        std::abort();

    const TqString url = OrvexDeviceAssignment::normalizedWsUrl(record.url);
    if (!url.isEmpty() && url[url.size() - 1] == '/')
        std::abort();

    // The first byte picks a local state, so every branch of the decision is reached.
    const unsigned bits = size > 0 ? data[0] : 0;
    OrvexDeviceAssignment::Local local;
    local.url = (bits & 1) ? url : TqString("wss://other/h");
    local.hotspot = (bits & 2) ? record.hotspot : TqString("other");
    local.token = (bits & 4) ? TqString("stored") : TqString();
    local.issuedAt = (bits & 8) ? TqString("i0") : TqString();
    local.hasTarget = bits & 16;
    local.tunOpen = bits & 32;
    local.socket = static_cast<OrvexDeviceAssignment::Socket>((bits >> 6) & 3);
    local.authenticated = bits & 64;
    local.connectAtStart = bits & 128;
    const OrvexDeviceAssignment::Plan plan = OrvexDeviceAssignment::decide(
        record.hotspot, url, record.token, record.maskedToken, record.issuedAt, record.enabled, local);
    using Step = OrvexDeviceAssignment::Step;
    const bool connects = plan.step == Step::Reconnect || plan.step == Step::Wait || plan.step == Step::Open;
    if (connects && (plan.token.isEmpty() || !record.enabled || record.hotspot.isEmpty()))
        std::abort();
    if (plan.storeToken && plan.token.isEmpty())
        std::abort();
    return 0;
}
