/*
 * Implements the stateless session rules. The two time checks read time(nullptr) themselves and
 * refuse start times that are unset or not in the past. The replay window is two numbers owned by
 * the caller: testRxSequence() only reads them, and acceptRxSequence() runs that test before
 * shifting or marking the bitmap. The remaining helpers are small conversions that use the packet
 * reader and the crypto and Base64 routines.
 */
#include "agent/mesh/orvexmeshsessionpolicy.h"

#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshcrypto_p.h"
#include "agent/mesh/orvexmeshpacketpolicy.h"
#include "core/types/tqcrypto.h"

#include <ctime>
#include <vector>

bool OrvexMeshSessionPolicy::isHandshakeStale(bool pending, bool peerReady, long startedAt) {
    // A handshake that is not pending, one the peer already confirmed, or one without a recorded
    // start is never stale.
    if (!pending || peerReady || startedAt < 1)
        return false;
    const long now = long(std::time(nullptr));
    // A start time at or after now, for example after the clock was set back, never counts as
    // stale.
    if (startedAt >= now)
        return false;
    // With a start at 100: at now = 104 the age of 4 is not stale, and at now = 105 the age of 5
    // is.
    return now - startedAt > kHandshakeStaleSeconds;
}

bool OrvexMeshSessionPolicy::shouldRekeySession(bool established, bool pending, unsigned long sendCount,
                                                long establishedAt, int intervalSeconds, int packetLimit) {
    if (!established || pending)
        return false;
    // The packet limit is checked before time, so it applies even with no interval set. For
    // example, a limit of 1000 rekeys at the 1000th send.
    if (packetLimit > 0 && sendCount >= static_cast<unsigned long>(packetLimit))
        return true;
    if (intervalSeconds < 1 || establishedAt < 1)
        return false;
    const long now = long(std::time(nullptr));
    if (establishedAt >= now)
        return false;
    // With establishedAt 100 and interval 60, the rekey comes due at now = 160 and not at 159.
    return now - establishedAt >= intervalSeconds;
}

bool OrvexMeshSessionPolicy::testRxSequence(unsigned long highest, unsigned long bitmap, unsigned long sequence) {
    // Sequence 0 is never valid, because highest == 0 marks an empty window.
    if (sequence == 0)
        return false;
    if (highest == 0 || sequence > highest)
        return true;
    // The age of a number is its distance below highest: with highest 100 and sequence 90 the age
    // is 10, checked at bit 10.
    const unsigned long age = highest - sequence;
    // Ages 0 to 63 map onto the 64 bits; anything older is refused because it can no longer be
    // told apart from a replay.
    if (age >= static_cast<unsigned long>(kReplayWindow))
        return false;
    return (bitmap & (1UL << age)) == 0;
}

bool OrvexMeshSessionPolicy::acceptRxSequence(unsigned long& highest, unsigned long& bitmap, unsigned long sequence) {
    if (!testRxSequence(highest, bitmap, sequence))
        return false;
    if (highest == 0) {
        highest = sequence;
        bitmap = 1;
    } else if (sequence > highest) {
        const unsigned long shift = sequence - highest;
        // Moving forward shifts old marks up by the gap and sets bit 0: highest 100, bitmap 1,
        // then sequence 103 gives bitmap 0b1001 and highest 103. A gap of 64 or more keeps only
        // the new mark.
        bitmap = shift < static_cast<unsigned long>(kReplayWindow) ? (bitmap << shift) | 1UL : 1UL;
        highest = sequence;
    } else {
        // An older number still inside the window only sets its own bit, and highest stays the
        // same.
        bitmap |= 1UL << (highest - sequence);
    }
    return true;
}

bool OrvexMeshSessionPolicy::extractDestinationIpv4(const TqByteArray& packet, TqString& address) {
    OrvexMeshPacketEndpoints endpoints;
    const bool ok = orvexMeshExtractIpv4Endpoints(packet, endpoints);
    // The address is assigned even on failure; it is then the empty text that the reader left.
    address = endpoints.destination;
    return ok;
}

TqString OrvexMeshSessionPolicy::encodeBase64(const TqByteArray& bytes) {
    return TqString(TqCrypto::base64Encode(bytes.constData(), bytes.size()));
}

bool OrvexMeshSessionPolicy::decodeBase64(const TqString& text, TqByteArray& out, TqString* error) {
    out.clear();
    std::vector<unsigned char> raw;
    // The text is trimmed before decoding; on failure out stays emptied.
    if (!orvexmeshcrypto_detail::decodeBase64_(text.trimmed(), raw, error))
        return false;
    out = TqByteArray(reinterpret_cast<const char*>(raw.data()), raw.size());
    return true;
}

TqByteArray OrvexMeshSessionPolicy::staticKeyBytes(const TqString& keyText) {
    // Returns the raw bytes of the trimmed text, with no Base64 or hex decoding.
    return TqByteArray(keyText.trimmed());
}

TqString OrvexMeshSessionPolicy::randomSessionId(TqString* error) {
    TqByteArray bytes;
    if (!OrvexMeshCrypto::randomBytes(kSessionIdBytes, bytes, error))
        return TqString();
    // Sixteen bytes give 32 hex characters. On failure the result is empty and the error comes
    // from randomBytes.
    return TqString(bytes.toHex());
}

void OrvexMeshSessionPolicy::queuePendingPacket(TqList<TqByteArray>& queue, const TqByteArray& packet) {
    // When 32 packets are already waiting, the front one, the oldest, is dropped before the new
    // one goes to the back.
    if (queue.size() >= std::size_t(kPendingQueueLimit))
        queue.erase(queue.begin());
    queue.append(packet);
}
