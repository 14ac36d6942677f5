// The device record's reader and the assignment decision, as pure functions of a record and the
// local state.

#include "agent/orvexdeviceassignment.h"

#include "core/types/tqjsondocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Assignment = OrvexDeviceAssignment;
using Step = Assignment::Step;

// Parses a JSON literal and returns its root object; the parse error text is discarded, so each
// literal in these tests must be well-formed for the expectations to mean anything.
TqJsonObject record(const char* text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(text), error);
    return document.root().toObject();
}

// Maps each step to a short word so that EXPECT_STREQ failures print readable names instead of
// enum values; a value outside the switch yields "?".
const char* stepName(Step step) {
    switch (step) {
    case Step::Nothing: return "nothing";
    case Step::Disable: return "disable";
    case Step::FreshToken: return "fresh";
    case Step::RotatedToken: return "rotated";
    case Step::Reconnect: return "reconnect";
    case Step::Wait: return "wait";
    case Step::Open: return "open";
    }
    return "?";
}

} // namespace

// Each JSON kind has a fixed text form: strings are trimmed of outer blanks ("  a b " gives "a
// b"), booleans become "true" or "false", integers keep their sign, and doubles print with six
// decimals (1.5 gives "1.500000"). Null, objects, arrays and absent keys all give empty text.
TEST(OrvexDeviceAssignment, MemberTextsOfEveryKind) {
    const TqJsonObject r = record(R"({"s": "  a b ", "t": true, "f": false, "i": -42, "d": 1.5, "n": null,
                                      "o": {"x": 1}, "a": [1]})");
    const struct {
        const char* key;
        const char* text;
    } cases[] = {{"s", "a b"}, {"t", "true"}, {"f", "false"}, {"i", "-42"}, {"d", "1.500000"},
                 {"n", ""},    {"o", ""},     {"a", ""},      {"missing", ""}};
    // The key is streamed into the failure message so that a failing case names itself.
    for (const auto& c : cases)
        EXPECT_EQ(Assignment::memberText(r, c.key).toStdString(), c.text) << c.key;
}

TEST(OrvexDeviceAssignment, WsUrlsAreNormalised) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"  HTTPS://Hs.Example/h1/ ", "wss://Hs.Example/h1"},
                 {"Http://h:80//", "ws://h:80"},
                 {"wss://h/x", "wss://h/x"},
                 {"///", ""},
                 {"   ", ""},
                 {"httpsx://h", "httpsx://h"}};
    for (const auto& c : cases)
        EXPECT_EQ(Assignment::normalizedWsUrl(c.in).toStdString(), c.out) << c.in;
}

// The cases fix the lookup order. The flag comes from "desiredVpnEnabled" when that key is
// present, even if it is null, and only otherwise from "vpnEnabled"; any non-zero number counts as
// true. For the hotspot, a blank "assignedHotspotId" falls through to "assignedHotspotName" before
// "hotspotId". For the URL, a null "assignedHotspotWsUrl" falls back to "wsUrl". The token is
// trimmed. Members of the wrong kind read as empty or false.
TEST(OrvexDeviceAssignment, RecordsAreRead) {
    const struct {
        const char* name;
        const char* json;
        bool enabled;
        const char* hotspot;
        const char* url;
        const char* token;
    } cases[] = {
        {"the first key wins", R"({"desiredVpnEnabled": false, "vpnEnabled": true, "hotspotId": "h"})", false, "h", "",
         ""},
        {"vpnEnabled alone", R"({"vpnEnabled": 1, "hotspotName": "Hall"})", true, "Hall", "", ""},
        {"a null flag is false", R"({"desiredVpnEnabled": null, "vpnEnabled": true})", false, "", "", ""},
        {"a double flag", R"({"desiredVpnEnabled": 0.5})", true, "", "", ""},
        {"hotspot order", R"({"hotspotId": "c", "assignedHotspotName": "b", "assignedHotspotId": " "})", false, "b", "",
         ""},
        {"URL order", R"({"wsUrl": "wss://b", "assignedHotspotWsUrl": "wss://a"})", false, "", "wss://a", ""},
        {"URL fallback", R"({"wsUrl": "wss://b", "assignedHotspotWsUrl": null})", false, "", "wss://b", ""},
        {"a null token is no token", R"({"assignedHotspotDeviceToken": null})", false, "", "", ""},
        {"a token", R"({"assignedHotspotDeviceToken": " t1 "})", false, "", "", "t1"},
        {"wrong kinds everywhere",
         R"({"desiredVpnEnabled": [], "assignedHotspotId": {}, "assignedHotspotName": [1], "hotspotId": null,
             "assignedHotspotWsUrl": {}, "wsUrl": [], "assignedHotspotDeviceToken": {"a": 1},
             "assignedHotspotDeviceTokenMasked": [], "assignedHotspotDeviceTokenIssuedAt": null})",
         false, "", "", ""},
    };
    for (const auto& c : cases) {
        const Assignment::Record r = Assignment::read(record(c.json));
        // Any object with members, even one whose members are all of the wrong kind, gives a
        // record that is not empty.
        EXPECT_FALSE(r.empty) << c.name;
        EXPECT_EQ(r.enabled, c.enabled) << c.name;
        EXPECT_EQ(r.hotspot.toStdString(), c.hotspot) << c.name;
        EXPECT_EQ(r.url.toStdString(), c.url) << c.name;
        EXPECT_EQ(r.token.toStdString(), c.token) << c.name;
    }
    // Only an object without members produces an empty record.
    EXPECT_TRUE(Assignment::read(TqJsonObject()).empty);
    // A string flag asks for nothing (built directly: the JSON reader turns a quoted "true" into the
    // boolean itself).
    TqJsonObject text;
    // A string flag is present but not a boolean or number, so the result is false and the true
    // "vpnEnabled" is never consulted.
    text["desiredVpnEnabled"] = TqJsonValue(TqString("true"));
    text["vpnEnabled"] = TqJsonValue(true);
    EXPECT_FALSE(Assignment::read(text).enabled);
}

// decide is a pure function of the record's fields and a Local snapshot; each Local below differs
// from `connected` only in the fields it sets.
TEST(OrvexDeviceAssignment, DecisionsFollowTheRecordAndTheLocalState) {
    using Socket = Assignment::Socket;
    // The local state of a device connected to "h1" with token "t1" issued at "i1".
    Assignment::Local connected;
    connected.url = "wss://hs/h1";
    connected.hotspot = "h1";
    connected.token = "t1";
    connected.maskedToken = "t*";
    connected.issuedAt = "i1";
    connected.hasTarget = true;
    connected.tunOpen = true;
    connected.socket = Socket::Connected;
    connected.authenticated = true;
    connected.connectAtStart = true;
    // Left default-constructed: there is no target, no token and no open socket or TUN.
    Assignment::Local idle; // nothing configured, nothing open

    Assignment::Local connecting = connected;
    connecting.socket = Socket::Connecting;
    connecting.authenticated = false;
    connecting.tunOpen = false;
    Assignment::Local unauthenticated = connected;
    unauthenticated.authenticated = false;
    Assignment::Local down = connected;
    down.socket = Socket::Unconnected;
    down.authenticated = false;
    down.tunOpen = false;
    Assignment::Local noToken = down;
    noToken.token.clear();
    Assignment::Local notAtStart = connected;
    notAtStart.connectAtStart = false;
    Assignment::Local closedTun = connected;
    closedTun.tunOpen = false;

    // Each case gives the record's hotspot, URL, token, masked token and issued-at, the enabled
    // flag, and the local state. It then lists the expected step, the store and select flags, and
    // the token the plan should carry.
    const struct {
        const char* name;
        const char *hotspot, *url, *token, *masked, *issuedAt;
        bool enabled;
        const Assignment::Local& local;
        Step step;
        bool storeToken, storeMetadata, selectTarget;
        const char* effectiveToken;
    } cases[] = {
        {"disabled on an idle agent", "h1", "wss://hs/h1", "t1", "", "", false, idle, Step::Nothing, false, false, false, "t1"},
        {"disabled while connected", "h1", "wss://hs/h1", "", "", "", false, connected, Step::Disable, false, false, false, ""},
        {"no hotspot disables", "", "wss://hs/h1", "t1", "", "", true, connected, Step::Disable, false, false, false, "t1"},
        {"new target without a token", "h2", "wss://hs/h2", "", "", "", true, connected, Step::FreshToken, false, false, false, ""},
        {"new target with a token", "h2", "wss://hs/h2", "t2", "m2", "i2", true, connected, Step::Reconnect, true, true, true, "t2"},
        {"same target, https and a slash, same token", "h1", "HTTPS://hs/h1/", "t1", "t*", "i1", true, connected, Step::Open, false, false, false, "t1"},
        {"same target, no token, same issued-at: stored token reused", "h1", "wss://hs/h1", "", "", "i1", true, connected, Step::Open, false, false, false, "t1"},
        {"same target, no token, new issued-at", "h1", "wss://hs/h1", "", "", "i2", true, connected, Step::RotatedToken, false, false, false, ""},
        {"same target, no token, none stored", "h1", "wss://hs/h1", "", "", "", true, noToken, Step::FreshToken, false, false, false, ""},
        {"same target, new token while authenticated", "h1", "wss://hs/h1", "t9", "m9", "i9", true, connected, Step::Open, true, true, false, "t9"},
        {"same target, new token while down", "h1", "wss://hs/h1", "t9", "", "", true, down, Step::Reconnect, true, true, false, "t9"},
        {"same target, connecting", "h1", "wss://hs/h1", "t1", "t*", "i1", true, connecting, Step::Wait, false, false, false, "t1"},
        {"same target, connected, not yet authenticated", "h1", "wss://hs/h1", "t1", "t*", "i1", true, unauthenticated, Step::Wait, false, false, false, "t1"},
        {"same target, down", "h1", "wss://hs/h1", "t1", "t*", "i1", true, down, Step::Reconnect, false, false, false, "t1"},
        {"connect at start off counts as a new target", "h1", "wss://hs/h1", "t1", "t*", "i1", true, notAtStart, Step::Reconnect, false, false, true, "t1"},
        {"no URL changes nothing", "h2", "", "t2", "", "", true, connected, Step::Nothing, false, false, false, "t2"},
        {"new masked token only", "h1", "wss://hs/h1", "", "new*", "", true, connected, Step::Open, false, true, false, "t1"},
    };
    // The store flags and the plan's token are asserted only for Reconnect, Open and Wait; for the
    // other steps the table's values are not checked.
    for (const auto& c : cases) {
        const Assignment::Plan plan = Assignment::decide(c.hotspot, c.url, c.token, c.masked, c.issuedAt, c.enabled, c.local);
        EXPECT_STREQ(stepName(plan.step), stepName(c.step)) << c.name;
        if (plan.step == Step::Reconnect || plan.step == Step::Open || plan.step == Step::Wait) {
            EXPECT_EQ(plan.storeToken, c.storeToken) << c.name;
            EXPECT_EQ(plan.storeMetadata, c.storeMetadata) << c.name;
            EXPECT_EQ(plan.selectTarget, c.selectTarget) << c.name;
            EXPECT_EQ(plan.token.toStdString(), c.effectiveToken) << c.name;
        }
    }
    // Disabling clears exactly what is stored.
    const Assignment::Plan off = Assignment::decide("h1", "wss://hs/h1", "", "", "", false, connected);
    EXPECT_TRUE(off.clearToken && off.clearMaskedToken && off.clearIssuedAt);
    // With a target but nothing stored, the plan still disables but clears nothing.
    Assignment::Local targetOnly;
    targetOnly.hasTarget = true;
    const Assignment::Plan bare = Assignment::decide("", "", "", "", "", false, targetOnly);
    EXPECT_EQ(bare.step, Step::Disable);
    EXPECT_FALSE(bare.clearToken || bare.clearMaskedToken || bare.clearIssuedAt);
    // Open on a closed, idle TUN opens it; on an open one only the state goes out.
    EXPECT_TRUE(Assignment::decide("h1", "wss://hs/h1", "t1", "t*", "i1", true, closedTun).tunIdle);
    EXPECT_FALSE(Assignment::decide("h1", "wss://hs/h1", "t1", "t*", "i1", true, connected).tunIdle);
}
