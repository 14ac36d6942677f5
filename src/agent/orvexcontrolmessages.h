#pragma once

#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqlist.h"
#include "core/types/tqpair.h"
#include "core/types/tqstring.h"

// The text messages of the control channel, apart from the agent that sends and handles them: the
// four messages the agent writes (authentication, state, control acknowledgement, peer-list
// request) and the readers of what the server sends (parsing, the kind of a message, the overlay of
// a welcome, a control command). Every message is one JSON object in compact form, members in key
// order.
//
// The readers never fail: text that is not a JSON object reads as an empty object, missing members
// give empty texts and the fallbacks the caller passes. Stateless; usable from any thread.
class OrvexControlMessages {
public:
    // What a server message is, tested in this order: the three types, then an "error" member, then
    // the "ok" and "ip" members of a welcome, then the "control" type.
    enum class Kind {
        Replaced,       // type "replaced": another connection of this device took over
        PeerList,       // type "mesh-v2-peers"
        MeshControl,    // type "mesh-v2": a session control message for the mesh
        Error,          // an "error" member of any kind
        RefusedWelcome, // "ok" and "ip", with "ok" false: handled as an error
        Welcome,        // "ok" and "ip"
        Control,        // type "control"
        Other,          // anything else, also text that is not a JSON object
    };

    // The overlay a welcome assigns, with the fallbacks applied.
    struct Welcome {
        TqString ip;
        TqString subnet;
        TqString gateway;
        int prefix = 24; // 1..32
        int mtu = 0;     // 576..9000 from the welcome, else the fallback
        bool hasClientId = false;
        TqString clientId;
    };

    // A "control" command: its action and request id (trimmed, empty when absent) and, for
    // "apply-config", the members of "config" in key order with their values as text.
    struct Control {
        TqString action;
        TqString requestId;
        TqList<TqPair<TqString, TqString>> config;
    };

    // What the authentication and state messages say about this client.
    struct Client {
        TqString agentVersion;
        TqString clientId;
        TqString machineName;
        TqString platform;
        bool tunOpen = false;
    };

    // ---- Reading what the server sends

    // The object the text holds (a leading byte-order mark skipped, trailing characters after a
    // complete value tolerated); an empty object for anything else.
    static TqJsonObject parse(TqString const& text);
    static Kind classify(TqJsonObject const& message);
    // The text form of a member: a string as it is, true/false, an integer in decimal, a double with
    // six decimals, null as "null", an object or array as the empty text; empty when absent.
    static TqString text(TqJsonObject const& message, char const* key);
    static TqString type(TqJsonObject const& message) { return text(message, "type").trimmed(); }
    // The prefix after the first "/" of a CIDR text, read as strtol does; 1..32, else 0.
    static int prefixFromSubnet(TqString const& subnet);
    // The overlay of a welcome: the prefix from "prefix" (an integer, a double truncated, or true as
    // 1) when in 1..32, else from the subnet, else `fallbackMask` when in 1..32, else 24; the MTU from
    // "mtu" (an integer or a double truncated) when in 576..9000, else `fallbackMtu`.
    static Welcome readWelcome(TqJsonObject const& welcome, int fallbackMask, int fallbackMtu);
    static Control readControl(TqJsonObject const& message);
    // Whether the text is a peer list, told from its top-level "type" without building the object,
    // and then its top-level "hotspot" (trimmed; empty when absent or not a string). Escapes are not
    // decoded: a member written with them is not recognised. A text the scan cannot follow is no
    // list. Linear in the text's length.
    static bool peekPeerList(TqString const& text, TqString& hotspot);
    // The text an "apply-config" value is written as: true/false, an integer in decimal, a double
    // without fraction as its integer, anything else as text() gives it.
    static TqString configValueText(TqJsonValue const& value);
    // Whether the server may set the configuration key with "apply-config": only the keys that say
    // where and how the control channel connects.
    static bool isServerSettableKey(TqString const& key);

    // ---- What the agent writes

    // The first text message of every connection: the client fields, the device token (trimmed; left
    // out when empty), the hotspot as configured (left out when empty) and the mesh capabilities.
    static TqString authentication(Client const& client, TqString const& deviceToken, TqString const& hotspot,
                                   TqJsonObject const& meshV2);
    // The "meshV2" member of the authentication: the transport capabilities, "protocolVersion" 2 and
    // then every member of the device's public identity (empty when it has no valid one), a member of
    // the identity replacing one of the same key.
    static TqJsonObject authMeshV2(TqJsonObject const& capabilities, TqJsonObject const& publicIdentity);
    static TqString state(Client const& client);
    static TqString controlAck(TqString const& requestId, bool ok, TqString const& error);
    static TqString peerListRequest(TqString const& hotspot);

    static TqString compact(TqJsonObject const& object);
};
