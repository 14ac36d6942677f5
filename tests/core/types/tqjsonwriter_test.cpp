/*
 * Tests the JSON writer reached through TqJsonDocument::toJson in its Compact and Indented forms:
 * member order, indentation, string escaping, and above all the text of doubles. Expected double
 * texts are checked twice, once against the writer and once against oracleDouble, which derives
 * the same text from printf and strtod. A randomized test compares tens of thousands of doubles to
 * that oracle and reads each back through fromJson. A round-trip test runs reader and writer over
 * the y_ files of a shared JSON test suite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "core/types/TqJsonDocument"
#include "support/tqtestpaths.h"

namespace {

// Shorthand that prints a value as a whole document in the Compact form.
std::string compact(const TqJsonValue& value) {
    return TqJsonDocument(value).toJson(TqJsonDocument::Compact).toStdString();
}

// Shorthand for the Indented form.
std::string indented(const TqJsonValue& value) {
    return TqJsonDocument(value).toJson(TqJsonDocument::Indented).toStdString();
}

// The expected text of a double, from glibc alone: an integral value in the 64-bit range as an
// integer, else printf "%.6g" when strtod reads it back as the same double, else "%.Ng" with the
// smallest N that does; null for NaN and the infinities.
std::string oracleDouble(double value) {
    // NaN and both infinities have no JSON number, and the writer emits null for them.
    if (!std::isfinite(value))
        return "null";
    double integral = 0.0;
    // modf returns the fractional part, so this branch takes whole values only. The upper bound is
    // exclusive because 2^63 does not fit a long long. -0.0 passes with a zero fraction and prints
    // as 0.
    if (std::modf(value, &integral) == 0.0 && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
        return buffer;
    }
    char buffer[64];
    // Starting at six significant digits, stop at the first text that strtod reads back as the
    // same double; 17 digits always round-trip a double, so the loop ends with a usable text. For
    // 1/3, %.6g gives 0.333333, which differs, and 16 digits give 0.3333333333333333.
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value)
            break;
    }
    return buffer;
}

// Keys are inserted in reverse, d down to a, so the expected output shows the writer sorting them
// rather than following insertion order.
TqJsonObject exampleObject() {
    TqJsonObject d;
    d["e"] = "x";
    TqJsonArray b;
    b.append(true);
    b.append(TqJsonValue());
    b.append(2.5);
    TqJsonObject root;
    root["d"] = d;
    root["c"] = TqJsonObject();
    root["b"] = b;
    root["a"] = 1;
    return root;
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps the file's bytes as they are, including carriage returns.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Recurses through objects and arrays; toObject and toArray are empty for other kinds, so scalars
// end the recursion.
bool holdsDouble(const TqJsonValue& value) {
    if (value.isDouble())
        return true;
    for (const auto& member : value.toObject())
        if (holdsDouble(member.second))
            return true;
    for (const auto& element : value.toArray())
        if (holdsDouble(element))
            return true;
    return false;
}

} // namespace

TEST(TqJsonWriter, WritesTheExampleInBothForms) {
    const TqJsonDocument doc(exampleObject());
    EXPECT_EQ(doc.toJson(TqJsonDocument::Compact).toStdString(),
              "{\"a\": 1,\"b\": [true,null,2.5],\"c\": {},\"d\": {\"e\": \"x\"}}");
    EXPECT_EQ(doc.toJson(TqJsonDocument::Indented).toStdString(), "{\n"
                                                                  "  \"a\": 1,\n"
                                                                  "  \"b\": [\n"
                                                                  "    true,\n"
                                                                  "    null,\n"
                                                                  "    2.5\n"
                                                                  "  ],\n"
                                                                  "  \"c\": {},\n"
                                                                  "  \"d\": {\n"
                                                                  "    \"e\": \"x\"\n"
                                                                  "  }\n"
                                                                  "}");
    // Any format value other than Indented is compact.
    EXPECT_EQ(doc.toJson(static_cast<TqJsonDocument::JsonFormat>(7)), doc.toJson(TqJsonDocument::Compact));
}

TEST(TqJsonWriter, ScalarsAndEmptyContainers) {
    // With no root set, the document prints null in either form.
    EXPECT_EQ(TqJsonDocument().toJson().toStdString(), "null");
    EXPECT_EQ(indented(TqJsonValue()), "null");
    EXPECT_EQ(indented(TqJsonValue("x")), "\"x\"");
    EXPECT_EQ(compact(TqJsonValue(false)), "false");
    EXPECT_EQ(compact(TqJsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    // Strings that look like literals or numbers stay quoted.
    EXPECT_EQ(compact(TqJsonValue("true")), "\"true\"");
    EXPECT_EQ(compact(TqJsonValue("12")), "\"12\"");
    EXPECT_EQ(indented(TqJsonObject()), "{}");
    EXPECT_EQ(indented(TqJsonArray()), "[]");

    TqJsonObject object;
    object["list"] = TqJsonArray();
    object["map"] = TqJsonObject();
    TqJsonArray nested;
    nested.append(TqJsonArray());
    object["nested"] = nested;
    EXPECT_EQ(compact(object), "{\"list\": [],\"map\": {},\"nested\": [[]]}");
    // In the Indented form, empty containers stay on one line as {} or [], even when nested.
    EXPECT_EQ(indented(object), "{\n  \"list\": [],\n  \"map\": {},\n  \"nested\": [\n    []\n  ]\n}");
}

// Rows sit where the digit count changes (9 and 10, 99999999 and 100000000, 9999999999999999 and
// 10000000000000000) and at both 64-bit limits.
TEST(TqJsonWriter, IntegersInFullAtEveryLength) {
    const struct {
        std::int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {9, "9"},
        {10, "10"},
        {-99, "-99"},
        {100, "100"},
        {99999999, "99999999"},
        {100000000, "100000000"},
        {-1234567890123456789, "-1234567890123456789"},
        {9999999999999999, "9999999999999999"},
        {10000000000000000, "10000000000000000"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(TqJsonValue(c.value)), c.text);
        // A double holding the same integer takes the same form.
        const std::int64_t exactLimit = std::int64_t(1) << 53;
        if ((c.value > -exactLimit && c.value < exactLimit) || c.value == std::numeric_limits<std::int64_t>::min()) {
            EXPECT_EQ(compact(TqJsonValue(static_cast<double>(c.value))), c.text) << c.text;
        }
    }
}

TEST(TqJsonWriter, MembersComeOutInByteOrderOfTheirKeys) {
    TqJsonObject object;
    object["b"] = 2;
    object["a"] = 1;
    EXPECT_EQ(compact(object), "{\"a\": 1,\"b\": 2}");
    TqJsonObject keys;
    keys["aa"] = 3;
    keys["a"] = 2;
    keys["\xC3\xA9"] = 4;
    keys["B"] = 1;
    // Bytes order as unsigned: B before a, a before aa, and the key starting with byte 0xC3 last.
    EXPECT_EQ(compact(keys), "{\"B\": 1,\"a\": 2,\"aa\": 3,\"\xC3\xA9\": 4}");
    TqJsonObject escaped;
    escaped["q\"\n"] = true;
    // Keys go through the same escaping as string values.
    EXPECT_EQ(compact(escaped), "{\"q\\\"\\n\": true}");
}

TEST(TqJsonWriter, GenerateJsonAppendsAtTheGivenLevel) {
    TqJsonArray array;
    array.append(1);
    TqString out = "x=";
    // generateJson appends to out rather than replacing it. With level 2 and two spaces per level,
    // the element sits at (2 + 1) * 2 = 6 spaces and the closing bracket at 2 * 2 = 4.
    TqJsonDocument().generateJson(array, out, true, 2, TqString());
    EXPECT_EQ(out.toStdString(), "x=[\n      1\n    ]");
}

TEST(TqJsonWriter, EscapesControlBytesQuotesAndBackslashes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\0", 1), "\\u0000"},
        {"\x01\x1B\x1F", "\\u0001\\u001B\\u001F"},
        {"/\x7F\xC3\xA9\xFF", "/\x7F\xC3\xA9\xFF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TqJsonValue::escapeString(c.in), c.out);
        EXPECT_EQ(compact(TqJsonValue(c.in)), "\"" + c.out + "\"");
    }
}

// Long texts are scanned several bytes at a time: every escape is found wherever it stands, and the
// bytes next to the escaped ones in value (space, '!', '#', '[', ']', 0x7F, 0x80, 0xFF) pass unchanged.
TEST(TqJsonWriter, EscapesAnywhereInLongTexts) {
    const struct {
        char byte;
        std::string escaped;
    } specials[] = {
        {'\0', "\\u0000"}, {'\x1F', "\\u001F"}, {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"},
    };
    // Inserting at every offset from 0 to plain.size() inclusive puts each special byte at the
    // start, at the end and at every alignment inside the text.
    const std::string plain = " !#[]\x7F\x80\xFF"
                              "abcdefghij\xC3\xA9xyz"
                              " !#[]\x7F\x80\xFF";
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string text = plain.substr(0, at) + special.byte + plain.substr(at);
            const std::string expected = plain.substr(0, at) + special.escaped + plain.substr(at);
            ASSERT_EQ(TqJsonValue::escapeString(text), expected) << at;
            ASSERT_EQ(compact(TqJsonValue(text)), "\"" + expected + "\"") << at;
        }
    }
    // With nothing to escape, the text comes back unchanged.
    EXPECT_EQ(TqJsonValue::escapeString(plain), plain);
}

// Each row is checked against both the writer and oracleDouble, so the table also pins the glibc
// rule. Example: 9223372036854775808.0 is 2^63, outside the integer branch. %.6g gives
// 9.22337e+18, which reads back as a different double, and 16 digits is the first precision that
// reads back.
TEST(TqJsonWriter, DoublesUseSixDigitsUnlessThatLosesTheValue) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        // Integral values in the 64-bit range are integers; beyond it, exponent notation.
        {2.0, "2"},
        {-0.0, "0"},
        {1e15, "1000000000000000"},
        {4503599627370496.0, "4503599627370496"},
        {9007199254740991.0, "9007199254740991"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.223372036854776e+18"},
        {1e19, "1e+19"},
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        // Six digits where they keep the value.
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {299792.458, "299792.458"},
        {1.5e-7, "1.5e-07"},
        {1e-7, "1e-07"},
        {1e-5, "1e-05"},
        {0.000123457, "0.000123457"},
        {9.9999e-05, "9.9999e-05"},
        // Six digits would change these values, so they get the fewest digits that keep them.
        {1.0 / 3.0, "0.3333333333333333"},
        {3.14159265, "3.14159265"},
        {123456.7, "123456.7"},
        {1234567.5, "1234567.5"},
        {0.000123456789, "0.000123456789"},
        {0.1234567, "0.1234567"},
        {9.5367431640625e-07, "9.5367431640625e-07"},
        // 15 to 17 significant digits, as map coordinates carry them.
        {13.405208385304153, "13.405208385304153"},
        {-13.405208385304153, "-13.405208385304153"},
        {52.52045730120289, "52.52045730120289"},
        {0.1 + 0.2, "0.30000000000000004"},
        {3.0000000000000004, "3.0000000000000004"},
        {123456789012345.6, "123456789012345.6"},
        {4503599627370495.5, "4503599627370495.5"},
        // Around 1e-4, where fixed notation begins.
        {1e-4, "0.0001"},
        {std::nextafter(1e-4, 0.0), "9.999999999999999e-05"},
        {std::nextafter(1e-4, 1.0), "0.00010000000000000002"},
        // Next to powers of two, where the gap to the lower neighbour is half the upper one.
        {std::nextafter(1.0, 0.0), "0.9999999999999999"},
        {std::nextafter(1.0, 2.0), "1.0000000000000002"},
        {std::nextafter(0.5, 0.0), "0.49999999999999994"},
        {std::nextafter(0.5, 1.0), "0.5000000000000001"},
        {std::nextafter(1024.0, 0.0), "1023.9999999999999"},
        {std::nextafter(1024.0, 2048.0), "1024.0000000000002"},
        {0.0009765625, "0.0009765625"},
        {std::nextafter(0.0009765625, 0.0), "0.0009765624999999999"},
        // Subnormals: six digits where they read back, which may be longer than the shortest text.
        {5e-324, "4.94066e-324"},
        {2.2250738585072009e-308, "2.225073858507201e-308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(TqJsonValue(c.value)), c.text) << c.text;
        EXPECT_EQ(oracleDouble(c.value), c.text) << c.text;
    }
}

TEST(TqJsonWriter, DoublesMatchPrintfAndReadBackExactly) {
    // A fixed seed keeps the 80000 values the same on every run.
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::uniform_real_distribution<double> small(-1e6, 1e6);
    for (int k = 0; k < 80000; ++k) {
        double value;
        // One value in four is raw random bits, which covers NaN, infinities, subnormals and every
        // exponent.
        if (k % 4 == 0) {
            const std::uint64_t b = bits(random);
            std::memcpy(&value, &b, sizeof(value));
        } else if (k % 4 == 1) {
            // Full-precision coordinates, and neighbours of powers of two from 2^-14 to 2^51.
            const std::uint64_t b = bits(random);
            if (k % 8 == 1) {
                // b >> 11 keeps 53 bits, and dividing by 2^53 gives [0, 1), so the result spans
                // [-180, 180) at full precision.
                value = static_cast<double>(b >> 11) / 9007199254740992.0 * 360.0 - 180.0;
            } else {
                // b % 66 - 14 gives exponents -14 to 51, and bit 32 picks the lower or the upper
                // neighbour of that power of two.
                value = std::ldexp(1.0, static_cast<int>(b % 66) - 14);
                value = std::nextafter(value, (b >> 32) % 2 ? 0.0 : 1e300);
            }
        } else {
            // Short decimals, as configurations hold: 1 to 8 places, magnitudes from 1e-5 to 1e14.
            const double scale = std::pow(10.0, 1 + (k / 4) % 8);
            const double magnitude = std::pow(10.0, static_cast<int>(bits(random) % 20) - 5);
            value = std::round(small(random) / 1e6 * magnitude * scale) / scale;
        }
        const std::string text = compact(TqJsonValue(value));
        // ASSERT stops at the first mismatch, so one failing value is reported instead of
        // thousands.
        ASSERT_EQ(text, oracleDouble(value)) << value;
        if (std::isfinite(value)) {
            // Reading the text back must give the identical double; NaN and infinities print as
            // null and are not read back.
            const TqJsonDocument back = TqJsonDocument::fromJson(text);
            ASSERT_EQ(back.root().toDouble(), value) << text;
        }
    }
}

// Reader -> writer -> reader over every y_ file: both texts are identical, in both forms.
TEST(TqJsonWriter, RoundTripsThePublicTestSuite) {
    // Counts files whose tree holds no double. Requiring more than 70 shows the directory held the
    // suite, since an empty loop would pass every other check.
    std::size_t withoutDoubles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(tqtest::sharedTestDataDir()) /
                                                                 "json-test-suite/test_parsing")) {
        const std::string name = entry.path().filename().string();
        // rfind at position 0 matches only a prefix, so every file whose name does not start with
        // y_ is skipped.
        if (name.rfind("y_", 0) != 0)
            continue;
        TqJsonDocument first;
        TqString error;
        ASSERT_TRUE(first.loadFromJson(TqString(readFile(entry.path())), error)) << name;
        for (const auto format : {TqJsonDocument::Compact, TqJsonDocument::Indented}) {
            const TqString text = first.toJson(format);
            TqJsonDocument second;
            ASSERT_TRUE(second.loadFromJson(text, error)) << name << ": " << error.toStdString();
            // The second text must equal the first byte for byte, and the two trees must compare
            // equal.
            EXPECT_EQ(second.toJson(format), text) << name;
            EXPECT_TRUE(second == first) << name;
        }
        withoutDoubles += holdsDouble(first.root()) ? 0 : 1;
    }
    EXPECT_GT(withoutDoubles, 70u);
}
