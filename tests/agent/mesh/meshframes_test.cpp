/*
 * Tests the binary encoding of mesh data frames and UDP bind messages, plus the text prologue and
 * transcript strings built for sessions. A sample frame with padded ids is checked against a
 * golden hex layout. rawHeader writes arbitrary field values, so the decoder can be fed layouts
 * the encoder would never produce. The tests check that the decoder refuses each bad layout and
 * resets its outputs, keeps the values of well-formed but invalid input, and carries nothing over
 * between calls. Associated data from sessionFrameHeaderAad is compared byte for byte with the
 * start of encoded frames.
 */
#include "agent/mesh/meshprotocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace orvex::meshv2;

namespace {

// A malformed hex string fails the test, so a typo in a golden constant shows up instead of
// quietly producing shorter input.
TqByteArray hex(const std::string& text) {
    bool ok = false;
    const TqByteArray bytes = TqByteArray::fromHex(TqByteArray(text), &ok);
    EXPECT_TRUE(ok) << text;
    return bytes;
}

std::string hexOf(const TqByteArray& bytes) {
    return bytes.toHex().toStdString();
}

// Byte values run upward from first, so bytesFrom(0, 20) gives 0x00 through 0x13, the last 20
// bytes of kSampleFrameHex.
TqByteArray bytesFrom(int first, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s.push_back(char(first + i));
    return TqByteArray(s);
}

// The ids carry surrounding whitespace, while the golden bytes hold them trimmed to lengths 5, 3
// and 2, so encoding is checked to trim. The sequence has a different byte in each position, so
// byte order is visible in the hex.
DataFrame sampleFrame() {
    DataFrame frame;
    frame.header.sourceClientId = " alice ";
    frame.header.targetClientId = "bob\t";
    frame.header.sessionId = "s1";
    frame.header.sequence = 0x0102030405060708ull;
    frame.ciphertext = bytesFrom(0, 20);
    return frame;
}

// magic, version, lengths 5/3/2, sequence, ciphertext length 20, the trimmed ids, the ciphertext.
const char* const kSampleFrameHex = "4f4d3244"
                                    "02"
                                    "000500030002"
                                    "0102030405060708"
                                    "00000014"
                                    "616c696365626f627331"
                                    "000102030405060708090a0b0c0d0e0f10111213";

// A frame header with the given field values written as they are, for hostile layouts.
TqByteArray rawHeader(const char* magic, int version, std::uint16_t l1, std::uint16_t l2, std::uint16_t l3,
                      std::uint64_t sequence, std::uint32_t lc) {
    // Lays out the 23-byte fixed header as the decoder reads it: 4 magic bytes, 1 version byte,
    // three 16-bit lengths, a 64-bit sequence and a 32-bit ciphertext length, each most
    // significant byte first. Nothing ties these values to the bytes a test appends afterwards,
    // which is what lets it build inconsistent layouts.
    std::string s(magic, 4);
    s.push_back(char(version));
    for (std::uint16_t l : {l1, l2, l3}) {
        s.push_back(char(l >> 8));
        s.push_back(char(l & 0xFF));
    }
    for (int i = 7; i >= 0; --i)
        s.push_back(char(sequence >> (8 * i)));
    for (int i = 3; i >= 0; --i)
        s.push_back(char(lc >> (8 * i)));
    return TqByteArray(s);
}

} // namespace

TEST(MeshFrames, GoldenDataFrame) {
    const TqByteArray bytes = encodeDataFrame(sampleFrame());
    EXPECT_EQ(hexOf(bytes), kSampleFrameHex);

    DataFrame frame;
    TqByteArray header;
    // Passing &header asks the decoder for the header bytes exactly as they arrived.
    ASSERT_TRUE(decodeDataFrame(bytes, frame, &header));
    EXPECT_EQ(frame.header.sourceClientId, "alice");
    EXPECT_EQ(frame.header.targetClientId, "bob");
    EXPECT_EQ(frame.header.sessionId, "s1");
    EXPECT_EQ(frame.header.sequence, 0x0102030405060708ull);
    EXPECT_EQ(frame.ciphertext, bytesFrom(0, 20));
    // The header as received is what the sender used as associated data.
    EXPECT_EQ(header, sessionFrameHeaderAad(sampleFrame().header, 20));
    // 33 bytes are the 23 fixed bytes plus 5 + 3 + 2 id bytes, so the header output ends where the
    // ciphertext begins; the substring takes two hex digits per byte.
    EXPECT_EQ(hexOf(header), std::string(kSampleFrameHex).substr(0, 2 * 33));
}

TEST(MeshFrames, AssociatedDataBeforeTheCiphertextExists) {
    // The sender computes the header for packet length + 16 before sealing; the frame it then
    // encodes starts with exactly those bytes.
    const TqByteArray packet = bytesFrom(0x40, 100);
    DataFrame frame = sampleFrame();
    // The AAD's ciphertext-length field must equal the length encoded later: 100 + 16 = 116, so
    // the frame's ciphertext is then set to exactly 116 bytes.
    const TqByteArray aad = sessionFrameHeaderAad(frame.header, std::uint32_t(packet.size() + 16));
    frame.ciphertext = bytesFrom(0x10, 116);
    const TqByteArray bytes = encodeDataFrame(frame);
    EXPECT_EQ(bytes.mid(0, int(aad.size())), aad);

    // Empty ids are allowed in the header, not in a frame.
    DataFrameHeader empty;
    // With every length, the sequence and the ciphertext length at zero, only the 23-byte fixed
    // part remains: 46 hex digits.
    EXPECT_EQ(hexOf(sessionFrameHeaderAad(empty, 0)), "4f4d324402000000000000000000000000000000000000");
}

// Each case pairs a label with a function that spoils one field of the otherwise valid sample
// frame.
TEST(MeshFrames, EncoderRefusesInvalidFrames) {
    struct Case {
        const char* what;
        void (*change)(DataFrame&);
    } cases[] = {
        {"sequence 0", [](DataFrame& f) { f.header.sequence = 0; }},
        {"blank source", [](DataFrame& f) { f.header.sourceClientId = " \t"; }},
        {"empty target", [](DataFrame& f) { f.header.targetClientId = ""; }},
        {"blank session", [](DataFrame& f) { f.header.sessionId = "\r\n"; }},
        {"no ciphertext", [](DataFrame& f) { f.ciphertext = TqByteArray(); }},
        {"id of 65536 bytes", [](DataFrame& f) { f.header.sessionId = TqString(std::string(65536, 's')); }},
    };
    for (const Case& c : cases) {
        DataFrame frame = sampleFrame();
        c.change(frame);
        const TqByteArray bytes = encodeDataFrame(frame);
        // A refused frame comes back null as well as empty, so callers can test for refusal with
        // isNull.
        EXPECT_TRUE(bytes.isEmpty()) << c.what;
        EXPECT_TRUE(bytes.isNull()) << c.what;
    }
    DataFrameHeader tooLong;
    tooLong.sourceClientId = TqString(std::string(65536, 'a'));
    // The header AAD enforces the same 16-bit limit per id and also returns null when it is
    // exceeded.
    EXPECT_TRUE(sessionFrameHeaderAad(tooLong, 16).isNull());
}

TEST(MeshFrames, LongestIdsRoundTrip) {
    DataFrame frame = sampleFrame();
    frame.header.sourceClientId = TqString(std::string(65535, 'a'));
    frame.header.targetClientId = TqString(std::string(65535, 'b'));
    frame.header.sessionId = TqString(std::string(65535, 'c'));
    const TqByteArray bytes = encodeDataFrame(frame);
    // 23 fixed bytes, three ids at the 65535-byte maximum each, and 20 ciphertext bytes.
    ASSERT_EQ(bytes.size(), 23u + 3 * 65535u + 20u);
    DataFrame back;
    ASSERT_TRUE(decodeDataFrame(bytes, back));
    EXPECT_EQ(back.header.sourceClientId, frame.header.sourceClientId);
    EXPECT_EQ(back.header.sessionId, frame.header.sessionId);
    EXPECT_EQ(back.ciphertext, frame.ciphertext);
}

TEST(MeshFrames, DecoderRefusesHostileLayouts) {
    // Inputs are either cuts and byte patches of the golden frame or raw headers whose declared
    // lengths overrun what follows. "22 bytes" is one short of the fixed part, "ids cut short"
    // stops inside the 10 id bytes, and lengths 0, 0, 1 with nothing appended lack one byte.
    const TqByteArray good = hex(kSampleFrameHex);
    struct Case {
        const char* what;
        TqByteArray input;
    } cases[] = {
        {"empty", TqByteArray()},
        {"22 bytes", good.mid(0, 22)},
        {"version 1", [&] { TqByteArray b = good; b[4] = 1; return b; }()},
        {"version 3", [&] { TqByteArray b = good; b[4] = 3; return b; }()},
        {"wrong magic", [&] { TqByteArray b = good; b[3] = 'U'; return b; }()},
        {"lowercase magic", [&] { TqByteArray b = good; b[0] = 'o'; return b; }()},
        {"ciphertext cut short", good.mid(0, int(good.size()) - 1)},
        {"ids cut short", good.mid(0, 30)},
        {"source length past the end", rawHeader("OM2D", 2, 0xFFFF, 0, 0, 1, 0)},
        {"target length past the end", rawHeader("OM2D", 2, 0, 0xFFFF, 0, 1, 0)},
        {"session length past the end", rawHeader("OM2D", 2, 0, 0, 1, 1, 0)},
        {"largest ciphertext length", rawHeader("OM2D", 2, 0, 0, 0, 1, 0xFFFFFFFFu)},
        {"ciphertext one past", [] {
             // The ids take 3 of the 7 appended bytes, leaving 4 for a declared ciphertext length
             // of 5.
             TqByteArray b = rawHeader("OM2D", 2, 1, 1, 1, 1, 5);
             b.append("abc1234", 7);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        // Starting from the populated sample makes the decoder's reset to defaults observable.
        DataFrame frame = sampleFrame();
        // The marker shows that the header output is written only when the layout fits.
        TqByteArray header("untouched");
        EXPECT_FALSE(decodeDataFrame(c.input, frame, &header)) << c.what;
        // Reset to the defaults, the header output left as it was.
        EXPECT_TRUE(frame.header.sourceClientId.empty()) << c.what;
        EXPECT_TRUE(frame.header.targetClientId.empty()) << c.what;
        EXPECT_TRUE(frame.header.sessionId.empty()) << c.what;
        EXPECT_EQ(frame.header.sequence, 0u) << c.what;
        EXPECT_TRUE(frame.ciphertext.isEmpty()) << c.what;
        EXPECT_EQ(header, TqByteArray("untouched")) << c.what;
    }
}

TEST(MeshFrames, DecoderKeepsWhatIsInvalidButWellFormed) {
    // All lengths 0: the layout fits, the frame is invalid, the header is handed out all the same.
    const TqByteArray zeros = rawHeader("OM2D", 2, 0, 0, 0, 9, 0);
    DataFrame frame;
    TqByteArray header;
    EXPECT_FALSE(decodeDataFrame(zeros, frame, &header));
    // The whole input is the 23-byte fixed part, so the header output equals it.
    EXPECT_EQ(header, zeros);
    EXPECT_EQ(frame.header.sequence, 9u);

    // Sequence 0 is never valid, but the decoded values stay.
    TqByteArray seqZero = rawHeader("OM2D", 2, 1, 1, 1, 0, 2);
    // Lengths 1, 1, 1 and ciphertext length 2: "abc" fills the ids and "XY" the ciphertext, giving
    // a 26-byte header.
    seqZero.append("abcXY", 5);
    EXPECT_FALSE(decodeDataFrame(seqZero, frame, &header));
    EXPECT_EQ(frame.header.sourceClientId, "a");
    EXPECT_EQ(frame.header.sessionId, "c");
    EXPECT_EQ(frame.ciphertext, TqByteArray("XY"));
    EXPECT_EQ(header.size(), 26u);

    // Ids come back as received, blanks included, and they still count as present.
    TqByteArray blanks = rawHeader("OM2D", 2, 3, 1, 1, 5, 1);
    // Lengths 3, 1, 1 and 1 split the six bytes into " a ", "b", "c" and "Z"; the source is not
    // trimmed on reading, and being non-blank it lets the frame pass.
    blanks.append(" a bcZ", 6);
    // The header output is optional; nullptr skips it.
    ASSERT_TRUE(decodeDataFrame(blanks, frame, nullptr));
    EXPECT_EQ(frame.header.sourceClientId, " a ");

    // Bytes after the ciphertext belong to neither the ciphertext nor the header.
    TqByteArray extra = hex(kSampleFrameHex);
    // Eight extra bytes follow the declared 20-byte ciphertext and are ignored.
    extra.append("trailing", 8);
    ASSERT_TRUE(decodeDataFrame(extra, frame, &header));
    EXPECT_EQ(frame.ciphertext, bytesFrom(0, 20));
    EXPECT_EQ(header.size(), 33u);
}

TEST(MeshFrames, DecodingAgainReusesNothingStale) {
    // One frame object decoded from a long frame and then a short one holds only the short one.
    DataFrame longFrame = sampleFrame();
    // A 300-byte source and 200-byte ciphertext make the first decode's buffers larger than the
    // second's, so any leftover bytes would show.
    longFrame.header.sourceClientId = TqString(std::string(300, 'L'));
    longFrame.ciphertext = bytesFrom(1, 200);
    DataFrame frame;
    TqByteArray header;
    ASSERT_TRUE(decodeDataFrame(encodeDataFrame(longFrame), frame, &header));
    ASSERT_TRUE(decodeDataFrame(hex(kSampleFrameHex), frame, &header));
    EXPECT_EQ(frame.header.sourceClientId, "alice");
    EXPECT_EQ(frame.ciphertext, bytesFrom(0, 20));
    EXPECT_EQ(header.size(), 33u);
}

TEST(MeshFrames, GoldenUdpBind) {
    // Both fields are trimmed on encoding, to 5 and 3 bytes, after the 8-byte fixed part of magic
    // and two 16-bit lengths.
    UdpBindMessage message{" alice\n", "tok "};
    const TqByteArray bytes = encodeUdpBindMessage(message);
    EXPECT_EQ(hexOf(bytes), "4f4d325500050003616c696365746f6b");
    // Non-empty starting values show that decoding overwrites both fields.
    UdpBindMessage back{"x", "y"};
    ASSERT_TRUE(decodeUdpBindMessage(bytes, back));
    EXPECT_EQ(back.clientId, "alice");
    EXPECT_EQ(back.bindToken, "tok");

    // The relay's echo with bytes after the token still reads.
    TqByteArray echoed = bytes;
    echoed.append("\0\0", 2);
    EXPECT_TRUE(decodeUdpBindMessage(echoed, back));
}

TEST(MeshFrames, UdpBindEdgeCases) {
    // When layoutFits is false the decoder clears both fields; when true it reads them but still
    // refuses the message, leaving the values read in place.
    struct Case {
        const char* what;
        TqByteArray input;
        bool layoutFits;
    } cases[] = {
        {"7 bytes", hex("4f4d325500000000").mid(0, 7), false},
        {"both lengths 0", hex("4f4d325500000000"), true},
        {"wrong magic", hex("4f4d324400010001" "6162"), false},
        {"client id past the end", hex("4f4d32550005000361"), false},
        {"token past the end", hex("4f4d3255000100056162"), false},
        {"blank token", hex("4f4d32550001000261" "2020"), true},
        {"largest lengths", hex("4f4d3255ffffffff"), false},
    };
    for (const Case& c : cases) {
        // "old" in both fields reveals whether the decoder cleared them.
        UdpBindMessage message{"old", "old"};
        EXPECT_FALSE(decodeUdpBindMessage(c.input, message)) << c.what;
        if (!c.layoutFits) {
            EXPECT_TRUE(message.clientId.empty()) << c.what;
            EXPECT_TRUE(message.bindToken.empty()) << c.what;
        }
    }
    UdpBindMessage blankToken;
    // The blank token is returned as received, two spaces, even though the message is refused.
    ASSERT_FALSE(decodeUdpBindMessage(hex("4f4d32550001000261" "2020"), blankToken));
    EXPECT_EQ(blankToken.clientId, "a");
    EXPECT_EQ(blankToken.bindToken, "  ");

    // The encoder returns null for a blank token, an empty client id or an id longer than 65535
    // bytes.
    EXPECT_TRUE(encodeUdpBindMessage(UdpBindMessage{"a", " \t"}).isNull());
    EXPECT_TRUE(encodeUdpBindMessage(UdpBindMessage{"", "t"}).isNull());
    EXPECT_TRUE(encodeUdpBindMessage(UdpBindMessage{TqString(std::string(65536, 'a')), "t"}).isNull());
    // 8 fixed bytes, the longest allowed id and a 1-byte token.
    EXPECT_EQ(encodeUdpBindMessage(UdpBindMessage{TqString(std::string(65535, 'a')), "t"}).size(), 8u + 65535 + 1);
}

TEST(MeshFrames, Prologue) {
    // Each id is trimmed and joined with '|' after the fixed tags, and both numbers are written as
    // signed decimals.
    EXPECT_EQ(noiseSessionPrologue(" s1 ", "alice\t", "\nbob", 1, -2).toStdString(),
              "mesh-v2|noise-xx|2|s1|alice|bob|1|-2");
    const TqByteArray base = noiseSessionPrologue("s", "a", "b", 1, 2);
    // Order matters: swapping source and target, or swapping the two numbers, changes the bytes.
    EXPECT_NE(base, noiseSessionPrologue("s", "b", "a", 1, 2));
    EXPECT_NE(base, noiseSessionPrologue("s", "a", "b", 2, 1));
    EXPECT_EQ(noiseSessionPrologue("s", "a", "b", 0, 2147483647).toStdString(),
              "mesh-v2|noise-xx|2|s|a|b|0|2147483647");
}

TEST(MeshFrames, Transcript) {
    SessionControlMessage m;
    m.action = ControlAction::SessionAck;
    m.sourceClientId = " a";
    m.targetClientId = "b";
    m.sessionId = "s";
    m.keyVersion = -1;
    m.ephemeralPubKey = "E";
    m.staticKeyCiphertext = "S";
    m.payloadCiphertext = "P";
    m.signature = "not part of it";
    m.error = "nor this";
    // Ids are not trimmed here (" a" keeps its space), the key version is written as a signed
    // number, and signature and error stay out of the transcript.
    EXPECT_EQ(canonicalSessionTranscript(m).toStdString(), "mesh-v2|session-ack| a|b|s|-1|E|S|P");
    // A default message gives an empty action name, empty fields and key version 0.
    EXPECT_EQ(canonicalSessionTranscript(SessionControlMessage()).toStdString(), "mesh-v2|||||0|||");
}
