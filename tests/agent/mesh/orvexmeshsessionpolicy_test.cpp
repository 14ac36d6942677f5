/*
 * Checks the static rules of the mesh session policy: when a handshake goes stale, when a session
 * must rekey, the 64-number replay window over receive sequence numbers, IPv4 address extraction
 * from tunnel packets, the address check on decrypted peer packets, base64 handshake fields,
 * random session ids and the capped pending queue. Checks that depend on the clock run inside
 * atSteadySecond, so the "now" they compute from is the same second the policy reads. The replay
 * window is tested at hand-picked edges and also against a set model driven by a seeded generator,
 * so every run replays the same sequence.
 */
#include "agent/mesh/orvexmeshsessionpolicy.h"

#include "agent/mesh/orvexmeshpacketpolicy.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Policy = OrvexMeshSessionPolicy;

// Runs `check(now)` until the clock did not move across it, so a test near a second's edge does not
// judge against the wrong second.
template <typename Check> void atSteadySecond(Check check) {
    // Each try reads the clock, runs the check, then reads again; only a run where both reads
    // agree is judged.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const long before = long(std::time(nullptr));
        const bool result = check(before);
        if (long(std::time(nullptr)) == before) {
            EXPECT_TRUE(result);
            return;
        }
    }
    // Reached only when all five tries straddled a change of second.
    ADD_FAILURE() << "the clock kept moving";
}

// Builds a zero-filled buffer of `size` bytes laid out as an IPv4 header: byte 0 holds the version
// in the high nibble and the header length in 32-bit words in the low nibble, and the addresses
// sit at bytes 12..15 and 16..19. With the defaults, byte 0 is 0x45.
TqByteArray ipv4Packet(const std::vector<int>& source, const std::vector<int>& destination, int headerWords = 5,
                       std::size_t size = 40, int version = 4) {
    std::string bytes(size, '\0');
    if (size > 0)
        bytes[0] = char((version << 4) | headerWords);
    // The bound skips address bytes past the end, so short packets such as the 19-byte case can be
    // built without writing out of range.
    for (int i = 0; i < 4 && 12 + i < int(size); ++i)
        bytes[std::size_t(12 + i)] = char(source[std::size_t(i)]);
    for (int i = 0; i < 4 && 16 + i < int(size); ++i)
        bytes[std::size_t(16 + i)] = char(destination[std::size_t(i)]);
    return TqByteArray(bytes);
}

} // namespace

TEST(OrvexMeshSessionPolicy, HandshakeStaleness) {
    atSteadySecond([](long now) {
        // A handshake becomes stale from 5 seconds after its start (now - 5 is stale, now - 4 is
        // not); a start of 0 is never stale while a start of 1 is, and a start in the future is
        // not. With the second flag set or the first flag clear, nothing is stale.
        return !Policy::isHandshakeStale(true, false, now - 4) && Policy::isHandshakeStale(true, false, now - 5) &&
               !Policy::isHandshakeStale(true, false, 0) && !Policy::isHandshakeStale(true, false, now + 30) &&
               !Policy::isHandshakeStale(true, false, now) && !Policy::isHandshakeStale(true, true, now - 100) &&
               !Policy::isHandshakeStale(false, false, now - 100) && Policy::isHandshakeStale(true, false, 1);
    });
}

TEST(OrvexMeshSessionPolicy, RekeyByCountAndAge) {
    atSteadySecond([](long now) {
        bool ok = true;
        // Count: a limit reached answers at once, whatever the age.
        ok = ok && Policy::shouldRekeySession(true, false, 100, now, 3600, 100);
        ok = ok && !Policy::shouldRekeySession(true, false, 99, now, 3600, 100);
        // Limit 0: by age only; interval 0: by count only.
        ok = ok && !Policy::shouldRekeySession(true, false, 1000000, now - 10, 3600, 0);
        // An age equal to the interval is enough: 3600 seconds old with an interval of 3600
        // rekeys, 3599 does not.
        ok = ok && Policy::shouldRekeySession(true, false, 0, now - 3600, 3600, 0);
        ok = ok && !Policy::shouldRekeySession(true, false, 0, now - 3599, 3600, 0);
        // Interval 0 turns age off even for a session 100000 seconds old, and 5 packets stays
        // under the limit of 10.
        ok = ok && !Policy::shouldRekeySession(true, false, 5, now - 100000, 0, 10);
        // No age without a start, none from the future.
        ok = ok && !Policy::shouldRekeySession(true, false, 0, 0, 1, 0);
        ok = ok && !Policy::shouldRekeySession(true, false, 0, now + 50, 1, 0);
        // Only an established session without a pending handshake.
        ok = ok && !Policy::shouldRekeySession(true, true, 100, now - 7200, 3600, 100);
        ok = ok && !Policy::shouldRekeySession(false, false, 100, now - 7200, 3600, 100);
        return ok;
    });
}

TEST(OrvexMeshSessionPolicy, ReplayWindowEdges) {
    unsigned long highest = 100;
    unsigned long bitmap = 1;
    // With 100 as the highest, 37 is exactly 63 below, so it lands on the last bit of the window,
    // bit 63; 36 is 64 below and falls outside.
    EXPECT_TRUE(Policy::acceptRxSequence(highest, bitmap, 37));
    EXPECT_EQ(bitmap, (1UL << 63) | 1UL);
    EXPECT_FALSE(Policy::acceptRxSequence(highest, bitmap, 37)) << "replay at the window's far end";
    EXPECT_FALSE(Policy::acceptRxSequence(highest, bitmap, 36)) << "too old";
    EXPECT_FALSE(Policy::acceptRxSequence(highest, bitmap, 100)) << "replay of the highest";
    // A number one above the highest shifts the map left by one and sets bit 0: bit 63 (37) drops
    // out and the old bit 0 (100) becomes bit 1, giving 3.
    EXPECT_TRUE(Policy::acceptRxSequence(highest, bitmap, 101));
    EXPECT_EQ(highest, 101UL);
    EXPECT_EQ(bitmap, 3UL) << "bit 63 moved out, bit 0 moved up";

    struct Jump {
        unsigned long to;
        unsigned long bitmap;
    };
    // A jump of 64 (to 164) clears every old bit, a jump of 63 (to 163) carries 100 into bit 63,
    // and a jump far past 64 must still leave only bit 0 set.
    for (const Jump& jump : {Jump{164, 1UL}, Jump{163, (1UL << 63) | 1UL}, Jump{1000000, 1UL}}) {
        highest = 100;
        bitmap = 1;
        EXPECT_TRUE(Policy::acceptRxSequence(highest, bitmap, jump.to));
        EXPECT_EQ(highest, jump.to);
        EXPECT_EQ(bitmap, jump.bitmap) << jump.to;
    }

    // A fresh window, with highest 0, refuses 0 and accepts any other first number, even one near
    // the top of the range.
    highest = 0;
    bitmap = 0;
    EXPECT_FALSE(Policy::acceptRxSequence(highest, bitmap, 0)) << "0 is never a sequence number";
    EXPECT_EQ(highest, 0UL);
    EXPECT_TRUE(Policy::acceptRxSequence(highest, bitmap, 0xFFFFFFFFFFFFFF00UL)) << "a new session takes any start";
    EXPECT_EQ(bitmap, 1UL);
    EXPECT_TRUE(Policy::acceptRxSequence(highest, bitmap, 0xFFFFFFFFFFFFFFFFUL));
    // After the top value is accepted, the earlier start lies 255 below it and is out of the
    // window, although it was accepted before.
    EXPECT_FALSE(Policy::acceptRxSequence(highest, bitmap, 0xFFFFFFFFFFFFFF00UL));
}

// The window against a model that remembers every accepted number: a number passes when it is new
// and not more than 63 below the largest accepted so far.
TEST(OrvexMeshSessionPolicy, ReplayWindowMatchesASetModel) {
    // A fixed seed makes any failing round and number repeat on every run.
    std::mt19937_64 random(20240501);
    for (int round = 0; round < 50; ++round) {
        unsigned long highest = 0;
        unsigned long bitmap = 0;
        std::set<unsigned long> accepted;
        unsigned long base = 1 + random() % 1000;
        for (int step = 0; step < 2000; ++step) {
            // Mostly near the front, with reordering, replays, old numbers and jumps.
            const int kind = int(random() % 10);
            unsigned long seq;
            // About 60% of the numbers fall within 80 of base, 20% replay an accepted number, 10%
            // lie up to 100 below base and 10% jump 60 to 259 ahead; while nothing is accepted,
            // the replay kind falls into the "below" branch.
            if (kind < 6)
                seq = base + random() % 80;
            else if (kind < 8 && !accepted.empty())
                seq = *std::next(accepted.begin(), long(random() % accepted.size()));
            else if (kind < 9)
                seq = base > 100 ? base - random() % 100 : base;
            else
                seq = base + 60 + random() % 200;
            // About one number in 50 becomes 0, which must always be refused.
            if (random() % 50 == 0)
                seq = 0;
            base += random() % 3;

            const unsigned long max = accepted.empty() ? 0 : *accepted.rbegin();
            // The model accepts a number when it is nonzero, unseen and at most 63 below the
            // largest accepted; `seq + 63 >= max` states that bound without subtracting.
            const bool expected = seq != 0 && accepted.count(seq) == 0 && (accepted.empty() || seq + 63 >= max);
            const unsigned long beforeHighest = highest;
            const unsigned long beforeBitmap = bitmap;
            // testRxSequence must give the same verdict as the model while leaving the highest
            // number where it was.
            ASSERT_EQ(Policy::testRxSequence(highest, bitmap, seq), expected) << "round " << round << " seq " << seq;
            ASSERT_EQ(highest, beforeHighest);
            ASSERT_EQ(Policy::acceptRxSequence(highest, bitmap, seq), expected) << "round " << round << " seq " << seq;
            if (expected)
                accepted.insert(seq);
            else
                ASSERT_TRUE(highest == beforeHighest && bitmap == beforeBitmap) << "a refusal changed the window";
            // Whether the number was just accepted or refused, recording it again must fail: it is
            // now either a replay or still unacceptable.
            ASSERT_FALSE(Policy::recordRxSequence(highest, bitmap, seq)) << "recorded twice";
        }
    }
}

TEST(OrvexMeshSessionPolicy, DestinationOfTunnelPackets) {
    struct Case {
        const char* name;
        TqByteArray packet;
        bool ok;
        const char* address;
    };
    const std::vector<int> src{10, 1, 0, 7};
    const std::vector<int> dst{10, 1, 0, 255};
    // 20 bytes is the smallest header accepted; a header length of 4 words is under that minimum,
    // 15 words (60 bytes) overruns a 40-byte packet, and 6 words fit in 24 bytes.
    const Case cases[] = {
        {"plain", ipv4Packet(src, dst), true, "10.1.0.255"},
        {"exactly 20 bytes", ipv4Packet(src, dst, 5, 20), true, "10.1.0.255"},
        {"19 bytes", ipv4Packet(src, dst, 5, 19), false, ""},
        {"IPv6", ipv4Packet(src, dst, 5, 40, 6), false, ""},
        {"header of 16 bytes", ipv4Packet(src, dst, 4), false, ""},
        {"header of 60 bytes in 40", ipv4Packet(src, dst, 15, 40), false, ""},
        {"options", ipv4Packet(src, dst, 6, 24), true, "10.1.0.255"},
        {"empty", TqByteArray(), false, ""},
    };
    for (const Case& c : cases) {
        // The "stale" preload shows that a failed extraction empties the out-parameter instead of
        // leaving the old text.
        TqString address = "stale";
        EXPECT_EQ(Policy::extractDestinationIpv4(c.packet, address), c.ok) << c.name;
        EXPECT_EQ(address, TqString(c.address)) << c.name;
        OrvexMeshPacketEndpoints endpoints{"stale", "stale"};
        // The packet-policy extractor must give the same verdict and destination, and also fills
        // in the source on success.
        EXPECT_EQ(orvexMeshExtractIpv4Endpoints(c.packet, endpoints), c.ok) << c.name;
        EXPECT_EQ(endpoints.destination, TqString(c.address)) << c.name;
        EXPECT_EQ(endpoints.source, TqString(c.ok ? "10.1.0.7" : "")) << c.name;
    }
}

TEST(OrvexMeshPacketPolicy, AddressCheckOfDecryptedPackets) {
    const TqByteArray fromPeer = ipv4Packet({10, 1, 0, 7}, {10, 1, 0, 2});
    struct Case {
        TqByteArray packet;
        const char* local;
        const char* peer;
        bool ok;
        const char* reason;
    };
    const Case cases[] = {
        {fromPeer, " 10.1.0.2\n", "\t10.1.0.7 ", true, ""},
        {fromPeer, "", "", false, "peer-assigned-ip-missing"},
        {fromPeer, "  ", "10.1.0.7", false, "local-assigned-ip-missing"},
        {TqByteArray("short"), "10.1.0.2", "10.1.0.7", false, "not-ipv4"},
        {fromPeer, "10.1.0.2", "10.1.0.8", false, "source-ip-mismatch:10.1.0.7!=10.1.0.8"},
        {fromPeer, "10.1.0.3", "10.1.0.7", false, "destination-ip-mismatch:10.1.0.2!=10.1.0.3"},
        {fromPeer, "10.1.0.2", "10.1.0.07", false, "source-ip-mismatch:10.1.0.7!=10.1.0.07"},
    };
    for (const Case& c : cases) {
        TqString reason = "stale";
        EXPECT_EQ(orvexMeshPeerPacketMatchesAssignment(c.packet, c.local, c.peer, &reason), c.ok) << c.reason;
        EXPECT_EQ(reason, TqString(c.reason));
        // Passing no reason pointer must not change the verdict.
        EXPECT_EQ(orvexMeshPeerPacketMatchesAssignment(c.packet, c.local, c.peer, nullptr), c.ok);
    }
}

TEST(OrvexMeshSessionPolicy, HandshakeFieldEncoding) {
    EXPECT_EQ(Policy::encodeBase64(TqByteArray("abc")), TqString("YWJj"));
    EXPECT_EQ(Policy::encodeBase64(TqByteArray()), TqString());
    // 32 bytes encode to 44 characters, the last group padded with "=".
    const TqString key = Policy::encodeBase64(TqByteArray(std::string(32, '\x7f')));
    EXPECT_EQ(key.size(), 44u);
    EXPECT_TRUE(key.endsWith("="));

    struct Case {
        const char* text;
        std::string bytes;
    };
    // Decoding skips whitespace, drops what follows a padding "=", turns a partial group like "YW"
    // into one byte, and gives empty output for a leading invalid character; each case still
    // reports success with an empty error.
    const Case cases[] = {
        {" \tYWJj\r\n", "abc"}, {"YWJj=YWJj", "abc"}, {"YW", "a"}, {"", ""}, {"*YWJj", ""}, {"YWJjZA==", "abcd"},
    };
    for (const Case& c : cases) {
        TqByteArray out("stale");
        TqString error = "stale";
        EXPECT_TRUE(Policy::decodeBase64(c.text, out, &error)) << c.text;
        EXPECT_EQ(out.toStdString(), c.bytes) << c.text;
        EXPECT_TRUE(error.empty());
    }

    // staticKeyBytes trims the trailing newline and returns the key's text as bytes rather than
    // decoding it.
    const TqByteArray bytes = Policy::staticKeyBytes(key + "\n");
    EXPECT_EQ(bytes.size(), 44u) << "the key text itself, not the decoded key";
    EXPECT_EQ(TqString(bytes), key);
}

TEST(OrvexMeshSessionPolicy, SessionIdsAreFreshHex) {
    std::set<std::string> seen;
    // Each of 100 ids must be 32 lowercase hex characters, and the set must end up with 100
    // entries, so no two repeat.
    for (int i = 0; i < 100; ++i) {
        TqString error = "stale";
        const TqString id = Policy::randomSessionId(&error);
        ASSERT_EQ(id.size(), 32u);
        EXPECT_TRUE(error.empty());
        for (const char c : id)
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id.toStdString());
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(OrvexMeshSessionPolicy, PendingQueueKeepsTheNewest32) {
    TqList<TqByteArray> queue;
    // Pushing 33 packets into a queue capped at 32 drops the oldest, "1", so the front becomes
    // "2".
    for (int i = 1; i <= 33; ++i)
        Policy::queuePendingPacket(queue, TqByteArray(std::to_string(i)));
    ASSERT_EQ(queue.size(), 32u);
    EXPECT_EQ(queue.front().toStdString(), "2");
    EXPECT_EQ(queue.back().toStdString(), "33");
    // Once full, every further push drops one from the front.
    Policy::queuePendingPacket(queue, TqByteArray("34"));
    EXPECT_EQ(queue.size(), 32u);
    EXPECT_EQ(queue.front().toStdString(), "3");
}
