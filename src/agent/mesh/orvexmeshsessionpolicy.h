#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

// The small decisions of the session and data-plane code, as static rules without state: when a
// pending handshake is stale, when an established session is rekeyed, whether a received sequence
// number passes the replay window, where a tunnel packet goes, how handshake fields are encoded,
// how session ids are made and how packets wait for a session. Times are wall-clock seconds from
// time(nullptr). Nothing here throws on bad input; every operation may run on any thread (the window
// and the queue belong to one session and its thread).
//
// Replay window: two numbers the caller keeps per session, both 0 for a new one: the highest
// sequence number accepted and a bitmap whose bit i is set once highest − i has been accepted (bit
// 0 is highest itself); it covers 64 numbers.
class OrvexMeshSessionPolicy {
public:
    OrvexMeshSessionPolicy() = delete;

    static constexpr long kHandshakeStaleSeconds = 4;
    static constexpr int kReplayWindow = 64;
    static constexpr int kPendingQueueLimit = 32;
    static constexpr int kSessionIdBytes = 16;

    // A pending handshake the peer has not confirmed as ready, started (second >= 1, not in the
    // future) more than 4 seconds ago: stale from its fifth whole second on.
    static bool isHandshakeStale(bool pending, bool peerReady, long startedAt);
    // An established session without a pending handshake is rekeyed once `sendCount` reaches a
    // positive `packetLimit`, or once it is `intervalSeconds` (>= 1) old.
    static bool shouldRekeySession(bool established, bool pending, unsigned long sendCount, long establishedAt,
                                   int intervalSeconds, int packetLimit);

    // Tests and records in one step: true when `sequence` is new to the window, which then holds it;
    // a rejected number (0, older than the window, already seen) changes nothing.
    static bool acceptRxSequence(unsigned long& highest, unsigned long& bitmap, unsigned long sequence);
    // The test alone, for a caller that records only once the frame has been authenticated.
    static bool testRxSequence(unsigned long highest, unsigned long bitmap, unsigned long sequence);
    // The record after a passed test; the same as acceptRxSequence, so a number recorded meanwhile
    // (or one the test would refuse) is refused again and changes nothing.
    static bool recordRxSequence(unsigned long& highest, unsigned long& bitmap, unsigned long sequence) {
        return acceptRxSequence(highest, bitmap, sequence);
    }

    // The dotted destination address of an IPv4 packet (version 4, header of 20 bytes or more that
    // fits the packet); false with an empty address otherwise.
    static bool extractDestinationIpv4(const TqByteArray& packet, TqString& address);

    // Standard Base64 with padding; a null array gives the empty text.
    static TqString encodeBase64(const TqByteArray& bytes);
    // Reads the trimmed text leniently (up to the first character outside the alphabet, "=" included,
    // left-over bits dropped). Fails only when memory runs out, with the output emptied.
    static bool decodeBase64(const TqString& text, TqByteArray& out, TqString* error = nullptr);
    // The bytes of the trimmed key text itself (not decoded): what a static key contributes to a
    // handshake.
    static TqByteArray staticKeyBytes(const TqString& keyText);
    // 16 random bytes as 32 lower-case hex characters; empty with the random source's text on failure.
    static TqString randomSessionId(TqString* error = nullptr);
    // Appends the packet, dropping the oldest first when 32 are already waiting.
    static void queuePendingPacket(TqList<TqByteArray>& queue, const TqByteArray& packet);
};
