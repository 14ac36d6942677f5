/*
 * Checks the argument encoding used for IPC messages: exact byte layouts for mixed argument lists,
 * the payload size limit, a round trip of every field type, and how decoding treats short or
 * overlong input. The golden layouts show each integer written little-endian at its own width, a
 * bool as one byte, and a string as a four-byte length followed by its bytes with no terminator.
 * encodeMessage reports a message that does not fit as size zero, and decodeMessage and
 * Codec::read report failure by returning false.
 */
#include "core/ipc/tqipcencoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tq::ipc::detail;

namespace {

// Encodes into a stack buffer of the full payload capacity and keeps only the bytes written, so a
// refused message comes back as an empty vector.
template <typename... Args> std::vector<unsigned char> encode(const Args&... args) {
    unsigned char buffer[kPayloadCapacity];
    const std::size_t n = encodeMessage(buffer, sizeof buffer, args...);
    return std::vector<unsigned char>(buffer, buffer + n);
}

TqString text(std::size_t length) {
    return TqString(std::string(length, 'x'));
}

} // namespace

TEST(TqIpcEncoding, GoldenLayouts) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        std::vector<unsigned char> expected;
    };
    // An empty string still costs its four length bytes, as the first two cases show.
    const Case cases[] = {
        {"reply (7, true, \"\", false)",
         encode(7ul, true, TqString(), false),
         {7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"empty string", encode(TqString()), {0, 0, 0, 0}},
        {"int, string", encode(-2, TqString("ab")), {0xfe, 0xff, 0xff, 0xff, 2, 0, 0, 0, 'a', 'b'}},
        {"bool, string, int, string",
         encode(true, TqString("a"), 258, TqString("yz")),
         {1, 1, 0, 0, 0, 'a', 2, 1, 0, 0, 2, 0, 0, 0, 'y', 'z'}},
        {"request (call id, pid, context)",
         encode(0x0102030405060708ul, 0x11223344u, TqString("c")),
         {8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 'c'}},
        {"int, int, int", encode(1, 2, 3), {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, c.expected) << c.what;
}

TEST(TqIpcEncoding, MessageLimitIsTheWholePayload) {
    struct Case {
        const char* what;
        std::size_t fits;    // message size of the largest string that fits
        std::size_t refused; // size for one byte more
    };
    // Each row sits exactly at the limit. A lone string costs 4 + 4092 = 4096 bytes, and the reply
    // row costs 8 + 1 + 4 + 4082 + 1 = 4096, so the capacity is the whole payload with nothing
    // reserved. One more byte makes encodeMessage return zero.
    const Case cases[] = {
        {"lone string 4092", encode(text(4092)).size(), encode(text(4093)).size()},
        {"string, bool 4091", encode(text(4091), true).size(), encode(text(4092), true).size()},
        {"bool, string 4091", encode(false, text(4091)).size(), encode(false, text(4092)).size()},
        {"int, string 4088", encode(1, text(4088)).size(), encode(1, text(4089)).size()},
        {"u64, string 4084", encode(1ul, text(4084)).size(), encode(1ul, text(4085)).size()},
        {"reply error text 4082", encode(1ul, false, text(4082), true).size(),
         encode(1ul, false, text(4083), true).size()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fits, kPayloadCapacity) << c.what;
        EXPECT_EQ(c.refused, 0u) << c.what;
    }
}

TEST(TqIpcEncoding, RoundTripsEveryFieldType) {
    unsigned char buffer[kPayloadCapacity];
    // The string is built with an explicit length so its embedded NUL is kept, and the minimum int
    // checks sign handling at the edge.
    const std::size_t n = encodeMessage(buffer, sizeof buffer, 0xfffffffffffffffful, 0xffffffffu, -2147483647 - 1, true,
                                        TqString("multi\0byte", 10), TqString());
    ASSERT_GT(n, 0u);
    std::tuple<unsigned long, unsigned int, int, bool, TqString, TqString> out;
    ASSERT_TRUE(decodeMessage(buffer, n, out));
    EXPECT_EQ(std::get<0>(out), 0xfffffffffffffffful);
    EXPECT_EQ(std::get<1>(out), 0xffffffffu);
    EXPECT_EQ(std::get<2>(out), -2147483647 - 1);
    EXPECT_TRUE(std::get<3>(out));
    EXPECT_EQ(std::get<4>(out), TqString("multi\0byte", 10));
    EXPECT_TRUE(std::get<5>(out).isEmpty());
}

TEST(TqIpcEncoding, TruncatedPayloadsAreRefused) {
    // (u64, string) over 10 bytes: the u64 reads, the string length does not.
    const std::vector<unsigned char> ten = {1, 0, 0, 0, 0, 0, 0, 0, 5, 0};
    // The u64 takes the first eight bytes, which leaves only two of the four bytes a string length
    // needs.
    Decoder d{ten.data(), ten.size(), 0};
    unsigned long id = 0;
    TqString s("keep");
    EXPECT_TRUE((Codec<unsigned long>::read(d, id)));
    EXPECT_EQ(id, 1ul);
    // A failed read must leave its output as it was, so "keep" survives.
    EXPECT_FALSE(Codec<TqString>::read(d, s));
    EXPECT_EQ(s, TqString("keep"));

    // A length that runs past the end leaves the output as it was.
    const std::vector<unsigned char> overlong = {9, 0, 0, 0, 'a', 'b'};
    Decoder d2{overlong.data(), overlong.size(), 0};
    EXPECT_FALSE(Codec<TqString>::read(d2, s));
    EXPECT_EQ(s, TqString("keep"));

    // A length field near 2^32 must not wrap the bound check.
    const std::vector<unsigned char> huge = {0xff, 0xff, 0xff, 0xff, 'a'};
    std::tuple<TqString> one;
    // A length of 0xffffffff plus the current offset must be compared without wrapping, so a
    // one-byte tail is rejected.
    EXPECT_FALSE(decodeMessage(huge.data(), huge.size(), one));

    // Bytes after the last argument are ignored.
    const std::vector<unsigned char> trailing = {1, 0, 0, 0, 'z', 0xaa, 0xbb};
    // decodeMessage succeeds once every tuple element is read, whatever bytes follow.
    ASSERT_TRUE(decodeMessage(trailing.data(), trailing.size(), one));
    EXPECT_EQ(std::get<0>(one), TqString("z"));
}
