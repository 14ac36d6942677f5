#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqstring.h"

#include <cstdint>

// The Mesh V2 wire library: what two devices exchange to run an end-to-end session, as plain values
// and stateless functions. The JSON side holds the session control messages (objects of "type"
// "mesh-v2") and a device's published identity (the "e2ee..." keys); the binary side holds the "OM2D"
// data frame, whose header is also the associated data of the packet cipher, the "OM2U" UDP relay
// bind, and the two canonical texts derived from session data.
//
// Nothing here fails on bad input: JSON readers map unknown names to None or an empty text and
// missing keys to defaults (callers decide with isValid()), encoders give a null array and decoders
// false. Every function is reentrant.
namespace orvex::meshv2 {

// The step of a session handshake; a message names it by its wire name.
enum class ControlAction : std::int32_t {
    None = 0, // empty text, never a valid action
    SessionOpen = 1,
    SessionAck = 2,
    SessionFinalize = 3,
    SessionReady = 4,
    SessionClose = 5,
    SessionRekey = 6,
};

// How data frames travel between two devices.
enum class DataTransport : std::int32_t {
    None = 0, // no usable transport; empty text
    Auto = 1, // no preference
    Wss = 2,  // relayed through the control WebSocket
    Udp = 3,  // through the UDP relay
};

// One session control message. Text fields carry Base64 for the handshake fields; `signature` is only
// carried and copied.
struct SessionControlMessage {
    ControlAction action = ControlAction::None;
    TqString sourceClientId;
    TqString targetClientId;
    TqString sessionId;
    TqString ephemeralPubKey;
    TqString staticKeyCiphertext;
    TqString payloadCiphertext;
    TqString signature;
    TqString error;
    int keyVersion = 0;

    // The three ids are set and the action has the fields its step needs.
    bool isValid() const;
    // "type" "mesh-v2", the action name and the three ids always; the other texts only when non-empty
    // and "keyVersion" only from 1 up.
    TqJsonObject toJson() const;
    // Never fails; does not look at "type" (the caller dispatches on it).
    static SessionControlMessage fromJson(const TqJsonObject& object);
};

// A device's published mesh identity: Base64 texts of its raw 32-byte Ed25519 identity and X25519
// static public keys, their fingerprint and what the device supports.
struct DevicePublicIdentity {
    TqString identityPublicKey;
    TqString staticEncryptionPublicKey;
    TqString fingerprint;
    TqString verifiedAt; // set by the account service once verified; plays no part in isValid()
    TqString revokedAt;  // non-empty makes the identity invalid
    TqString dataTransportPreference = "auto";
    TqString supportedTransports = "wss"; // comma-separated names
    int keyVersion = 0;
    bool e2eeCapable = false;

    // Capable, both keys and the fingerprint present, not revoked, key version at least 1.
    bool isValid() const;
    // Every "e2ee..." key, with the transport names normalised.
    TqJsonObject toJson() const;
    // Never fails; missing keys give the defaults above.
    static DevicePublicIdentity fromJson(const TqJsonObject& object);
};

// Wire name of the action; an empty text for None and any value that names no action.
TqString controlActionToString(ControlAction action);
// The action whose wire name equals the text trimmed and ASCII lower-cased; None otherwise.
ControlAction parseControlAction(const TqString& text);
TqString normalizeControlAction(const TqString& text);

// "auto", "wss" or "udp"; an empty text for None and anything else.
TqString dataTransportToString(DataTransport transport);
// Auto, Wss or Udp for those names (trimmed, any case); None otherwise.
DataTransport parseDataTransport(const TqString& text);
TqString normalizeDataTransport(const TqString& text);

// The transport both sides can use: the preferred one when both support it, else UDP, else the
// WebSocket, else None.
DataTransport selectDataTransport(DataTransport preferred, bool localWss, bool localUdp, bool peerWss, bool peerUdp);
// "wss", "udp" or "wss,udp"; "wss" when neither is supported.
TqString supportedDataTransportsCsv(bool supportsWss, bool supportsUdp);
// "wss" and "udp" in the order of their first mention, without duplicates; other names dropped;
// "wss" when nothing is left. Never empty.
TqString normalizeSupportedDataTransports(const TqString& list);
// Both flags from the normalised list (so an empty or unknown list gives wss only).
void parseSupportedDataTransports(const TqString& list, bool& supportsWss, bool& supportsUdp);
// The "meshV2" capabilities object of the authentication message: "preferred", "supported" (wss
// before udp), "supportsWss", "supportsUdp".
TqJsonObject transportCapabilitiesJson(const TqString& preference, const TqString& supportedList);

// The clear part of an "OM2D" data frame.
struct DataFrameHeader {
    TqString sourceClientId;
    TqString targetClientId;
    TqString sessionId;
    std::uint64_t sequence = 0; // per-session send counter and packet nonce; 0 is never valid
};

// One end-to-end encrypted IP packet: the ciphertext is the packet followed by its 16-byte tag.
struct DataFrame {
    DataFrameHeader header;
    TqByteArray ciphertext;

    // The three ids (trimmed) are non-empty, the sequence is not 0 and there is a ciphertext.
    bool isValid() const;
};

// The datagram that binds a device to the UDP relay; the relay echoes it back.
struct UdpBindMessage {
    TqString clientId;
    TqString bindToken;

    // Both fields, trimmed, are non-empty.
    bool isValid() const;
};

// The frame header bytes for a ciphertext of the given length (ids trimmed, empty ids allowed): the
// associated data of the packet cipher. A null array when an id is 65536 bytes or longer.
TqByteArray sessionFrameHeaderAad(const DataFrameHeader& header, std::uint32_t ciphertextLength);
// The whole frame; a null array for an invalid frame or one whose header cannot be written.
TqByteArray encodeDataFrame(const DataFrame& frame);
// Reads a frame (ids as received, bytes after the ciphertext ignored). A layout that does not fit the
// input fails with the frame reset and `header` untouched. Otherwise `header`, when given, receives
// the header bytes as received (the associated data to open the ciphertext with) and the result is
// the frame's isValid(), the decoded values kept either way.
// The same two into `out`, keeping its storage, so a path that frames packet after packet allocates
// nothing once warm; false (and `out` empty) where the value forms above give a null array.
bool sessionFrameHeaderAad(const DataFrameHeader& header, std::uint32_t ciphertextLength, TqByteArray& out);
bool encodeDataFrame(const DataFrame& frame, TqByteArray& out);
bool decodeDataFrame(const TqByteArray& input, DataFrame& frame, TqByteArray* header = nullptr);

// The bind datagram with the trimmed values; a null array when the message is invalid or a value is
// 65536 bytes or longer.
TqByteArray encodeUdpBindMessage(const UdpBindMessage& message);
// Reads a bind datagram (bytes after the token ignored). A layout that does not fit fails with both
// fields cleared; otherwise the result is the message's isValid().
bool decodeUdpBindMessage(const TqByteArray& input, UdpBindMessage& message);

// "mesh-v2|noise-xx|2|<session>|<initiator>|<responder>|<initiator version>|<responder version>",
// ids trimmed. Both sides build it with the initiator's values first.
TqByteArray noiseSessionPrologue(const TqString& sessionId, const TqString& initiatorClientId,
                                 const TqString& responderClientId, int initiatorKeyVersion,
                                 int responderKeyVersion);
// "mesh-v2|<action>|<source>|<target>|<session>|<key version>|<ephemeral>|<static>|<payload>",
// fields as stored.
TqByteArray canonicalSessionTranscript(const SessionControlMessage& message);

} // namespace orvex::meshv2
