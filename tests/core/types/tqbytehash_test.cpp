#include "core/types/tqbytehash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Values other processes and stored names depend on: a change here renames every secret file.
TEST(TqByteHash, KnownValues) {
    struct Case {
        std::string bytes;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"", 0x14650fb0739d0383ULL},
        {"abc", 0xe16801510db89efdULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tqByteHash(TqString(c.bytes.data(), c.bytes.size())), c.hash) << c.bytes;
}

TEST(TqByteHash, HighBytesAreUnsignedAndZeroBytesCount) {
    // One step by hand: (seed ^ 0xff) * prime.
    const std::uint64_t expected = (kTqByteHashSeed ^ 0xffULL) * kTqByteHashPrime;
    EXPECT_EQ(tqByteHash("\xff", 1), expected);
    EXPECT_NE(tqByteHash("a\0b", 3), tqByteHash("ab", 2));
    EXPECT_NE(tqByteHash("\0", 1), tqByteHash("", 0));
}

TEST(TqByteHash, UsableAtCompileTime) {
    static_assert(tqByteHash("abc", 3) == 0xe16801510db89efdULL);
    static_assert(tqByteHash("", 0) == kTqByteHashSeed);
    SUCCEED();
}

} // namespace
