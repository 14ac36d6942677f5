#pragma once

#include "core/types/tqjsonobject.h"
#include "core/types/tqstring.h"

// What the workspace's device record says about this device, and what the agent does about it,
// apart from the agent: the reader of a record (the hotspot, its runtime URL, the device token and
// whether the VPN is wanted) and the decision that turns a record and the local state into one plan.
// Pure functions of their inputs; usable from any thread.
class OrvexDeviceAssignment {
public:
    // The trimmed text form of a member: empty when it is missing, null, an object or an array
    // (a null token is no token), a string as it is, "true" or "false", an integer in decimal, a
    // double with six decimals.
    static TqString memberText(TqJsonObject const& object, char const* key);
    // Trimmed; a leading "http://" or "https://" (any letter case) becomes "ws://" or "wss://";
    // every trailing "/" removed.
    static TqString normalizedWsUrl(TqString const& url);

    // What a device record asks for. The URL is the record's own (empty when it names none: the
    // caller may look the hotspot up in its catalogue).
    struct Record {
        bool empty = true; // the record had no member at all
        bool enabled = false;
        TqString hotspot;
        TqString url;
        TqString token;
        TqString maskedToken;
        TqString issuedAt;
    };
    static Record read(TqJsonObject const& record);

    // The control channel's socket as the decision sees it.
    enum class Socket { Unconnected, Connecting, Connected, Other };

    // The local state the decision reads; texts trimmed, the URL normalised.
    struct Local {
        TqString url;
        TqString hotspot;
        TqString token;
        TqString maskedToken;
        TqString issuedAt;
        bool hasTarget = false; // a host or hotspot is configured
        bool tunOpen = false;
        bool tunTransition = false;
        Socket socket = Socket::Unconnected;
        bool authenticated = false;
        bool connectAtStart = false;
    };

    // The last step of a plan.
    enum class Step {
        Nothing,   // nothing to do (no URL while enabled, or nothing to disable)
        Disable,   // forget the token and its display values, then drop the hotspot
        FreshToken,// ask the account service for a token for the new target
        RotatedToken, // the workspace rotated the token: ask for the new one
        Reconnect, // reconnect the control channel (opening the TUN when it is idle)
        Wait,      // a connection is on its way: only keep the TUN request
        Open,      // connected and authenticated: open the TUN or send the client state
    };
    struct Plan {
        Step step = Step::Nothing;
        // With Disable: which stored values go.
        bool clearToken = false;
        bool clearMaskedToken = false;
        bool clearIssuedAt = false;
        // With Reconnect, Wait or Open: what is stored first.
        bool storeToken = false;
        bool storeMetadata = false;
        bool selectTarget = false;
        TqString token;
        TqString maskedToken;
        TqString issuedAt;
        bool tunIdle = false;
    };
    // The plan for hotspot, URL, token, masked token, issued-at and enabled against `local`.
    static Plan decide(TqString hotspot, TqString url, TqString token, TqString maskedToken, TqString issuedAt,
                       bool enabled, Local const& local);
};
