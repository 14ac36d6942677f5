#include "core/types/tqstring.h"
#include "support/tqlogcapture.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One integer-reading case: the input text, the expected ok flag, and the expected result (0
// whenever ok is false).
struct IntCase {
    const char* text;
    bool ok;
    long long value;
};

} // namespace

TEST(TqStringNumber, ToIntReadsPrefixesSignsAndUnderscores) {
    // Parsing stops at the first unusable character, so "08" reads as octal and stops at 8, giving
    // 0. The int limits are accepted while one past either limit fails, and a leading vertical tab
    // counts as whitespace.
    const IntCase cases[] = {
        {" 42 ", true, 42},
        {"1_000", true, 1000},
        {"0x1F", true, 31},
        {"010", true, 8},
        {"0b101", true, 5},
        {"-0B11", true, -3},
        {"+7", true, 7},
        {"12abc", true, 12},
        {"1.5", true, 1},
        {"08", true, 0},
        {"1 2", true, 1},
        {"0x_ff", true, 255},
        {"-2147483648", true, INT_MIN},
        {"2147483647", true, INT_MAX},
        {"abc", false, 0},
        {"", false, 0},
        {"_", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"0b", false, 0},
        {"0b102", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"\v7", true, 7},
    };
    for (const auto& c : cases) {
        // Starting the flag at the opposite of the expected value proves that toInt writes it in
        // every case.
        bool ok = !c.ok;
        EXPECT_EQ(TqString(c.text).toInt(&ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

TEST(TqStringNumber, ToLongLongCoversTheWhole64BitRange) {
    // A 1 followed by 63 zeros is 2^63 in binary. It fits only when negated (LLONG_MIN), so the
    // unsigned form overflows, while 0 followed by 63 ones is exactly LLONG_MAX.
    const std::string one63zeros = "1" + std::string(63, '0');
    const struct {
        std::string text;
        bool ok;
        long long value;
    } cases[] = {
        {"2147483648", true, 2147483648LL},      {"9223372036854775807", true, LLONG_MAX},
        {"9223372036854775808", false, 0},       {"-9223372036854775808", true, LLONG_MIN},
        {"-9223372036854775809", false, 0},      {"-0b" + one63zeros, true, LLONG_MIN},
        {"0b" + one63zeros, false, 0},           {"0b0" + std::string(63, '1'), true, LLONG_MAX},
        {"0x7fffffffffffffff", true, LLONG_MAX}, {"-0x8000000000000000", true, LLONG_MIN},
    };
    for (const auto& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(TqString(c.text).toLongLong(&ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

TEST(TqStringNumber, DecimalAndHexReadingAgreesWithStrtoll) {
    const char* texts[] = {"0",
                           "-1",
                           "123456789012",
                           "0777",
                           "0xdeadBEEF",
                           "-0x10",
                           "42z",
                           "+0",
                           "077x",
                           "9223372036854775806",
                           "-9223372036854775807",
                           "0x"};
    for (const char* t : texts) {
        errno = 0;
        char* end = nullptr;
        // Base 0 makes strtoll follow the C rules for 0x and leading-zero octal prefixes, so the
        // expected value also covers the trailing text in "42z" and "077x".
        const long long expected = std::strtoll(t, &end, 0);
        long long got = -12345;
        // Every text here starts with a number, so parseIntegerString must succeed for each one.
        ASSERT_TRUE(TqString::parseIntegerString(t, got)) << t;
        EXPECT_EQ(got, expected) << t;
    }
}

TEST(TqStringNumber, FloatingReading) {
    const struct {
        const char* text;
        bool ok;
        double value; // parseNumericDouble result
    } cases[] = {
        {"1.5abc", true, 1.5},
        {"1e3", true, 1000},
        {"inf", true, INFINITY},
        {"-infinity", true, -INFINITY},
        {"99999999999999999999", true, 1e20},
        {"1e300", true, 1e300},
        {"0x1p4", true, 1},
        {"1_0.2_5", true, 10.25},
        {"  -0.5\r\n", true, -0.5},
        {".5", true, 0.5},
        {"1e", true, 1},
        {"7", true, 7},
        // An exponent out of range fails instead of reading the integer part.
        {"1e999", false, 0},
        {"2.5e-999", false, 0},
        {"-1e999", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"e5", false, 0},
        {".", false, 0},
    };
    for (const auto& c : cases) {
        // This sentinel shows whether a failed parse left the out-parameter untouched.
        double d = -777;
        EXPECT_EQ(TqString(c.text).parseNumericDouble(d), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(d, c.value) << c.text;
        } else {
            EXPECT_EQ(d, -777) << "out-parameter must stay untouched: " << c.text;
        }
        bool ok = !c.ok;
        const double viaToDouble = TqString(c.text).toDouble(&ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(viaToDouble, 0.0);
        }
    }
    double nan = 0;
    EXPECT_TRUE(TqString("nan").parseNumericDouble(nan));
    EXPECT_TRUE(std::isnan(nan));
    // 1e-310 is below the smallest normal double, yet it must come back as a positive value and
    // not as a range failure.
    EXPECT_GT(TqString("1e-310").toDouble(), 0.0) << "a subnormal is a value, not an underflow";
}

TEST(TqStringNumber, ToFloatRoundsAndOverflowsToInfinity) {
    bool ok = false;
    // A value that is finite as a double but too large for a float becomes infinity and still
    // counts as ok. Only a double-range overflow, as in 1e999, fails.
    EXPECT_EQ(TqString("1e300").toFloat(&ok), INFINITY);
    EXPECT_TRUE(ok);
    EXPECT_EQ(TqString("-1e300").toFloat(), -INFINITY);
    EXPECT_EQ(TqString("0.1").toFloat(), 0.1f);
    EXPECT_EQ(TqString("3.4028235e38").toFloat(), 3.4028235e38f);
    EXPECT_EQ(TqString("1e999").toFloat(&ok), 0.0f);
    EXPECT_FALSE(ok);
}

TEST(TqStringNumber, ErrorRecordsFollowEachOperationsRule) {
    TqLogCapture capture;
    bool ok = true;
    TqString("x").toLongLong(&ok);
    // No record should appear yet, because this call passes a flag.
    EXPECT_TRUE(capture.lines().empty()) << "toLongLong with a flag is silent";
    TqString("x").toLongLong();
    TqString("x").toInt(&ok);
    TqString(" y ").toFloat(&ok);
    TqString("z").toDouble();
    double unused = 0;
    TqString("w").parseNumericDouble(unused);
    long long ll = 0;
    TqString::parseIntegerString("w", ll);
    const auto lines = capture.lines();
    // Of the seven failing calls, only the four listed below log. Asserting the count first keeps
    // the indexing below in bounds.
    ASSERT_EQ(lines.size(), 4u);
    const char* expected[] = {"Invalid long long conversion in TqString: x", "Invalid int conversion in TqString: x",
                              "Invalid float conversion in TqString:  y ", "Invalid double conversion in TqString: z"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(lines[i].find("[ERROR] [tq.core.types.tqstring] "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    }
}

TEST(TqStringNumber, FormattingMatchesPrintfAndBases) {
    EXPECT_EQ(TqString::number(INT_MIN), TqString("-2147483648"));
    EXPECT_EQ(TqString::number(LLONG_MIN), TqString("-9223372036854775808"));
    EXPECT_EQ(TqString::number(255, 16), TqString("ff"));
    // Bases outside 2..36, such as 1 here and 37 below, fall back to decimal.
    EXPECT_EQ(TqString::number(255, 1), TqString("255"));
    EXPECT_EQ(TqString::number(255, 37), TqString("255"));
    EXPECT_EQ(TqString::number(-5, 2), TqString("-101"));
    for (int base : {2, 8, 10, 16, 36})
        EXPECT_EQ(TqString::number(0, base), TqString("0"));
    // The largest unsigned 64-bit value in base 36 exercises the highest base together with the
    // widest value.
    EXPECT_EQ(TqString::numberUnsignedImpl_<unsigned long long>(18446744073709551615ULL, 36),
              TqString("3w5e11264sgsf"));
    const long long values[] = {0, 1, -1, 42, -99999, LLONG_MAX, LLONG_MIN, 1234567890123LL};
    for (long long v : values) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%lld", v);
        EXPECT_EQ(TqString::number(v), TqString(buf));
        // %llx prints the two's-complement bits, so for -1 the hex form must be sixteen f digits.
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
        EXPECT_EQ(TqString::number(static_cast<unsigned long long>(v), 16), TqString(buf));
    }
}
