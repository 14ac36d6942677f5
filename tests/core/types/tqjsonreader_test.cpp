/*
 * Checks the JSON reader behind TqJsonDocument::loadFromJson. It covers the message and byte index
 * for each malformed input, the raw excerpt added to errors, the lenient forms that are accepted,
 * number kinds, trailing text, quoted scalars turned into typed values, string decoding, and the
 * nesting limit. parse keeps the document along with the result, so tests can check what the root
 * holds after a failure. reportError, parseString and parseUnicodeEscapeSequence are also called
 * directly, each with an index the test controls. The last test runs every file of the public JSON
 * parsing suite found under the shared test data directory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/types/TqJsonDocument"
#include "support/tqtestpaths.h"

namespace {

// Syntax errors begin with the message and then the byte index in this form, followed by an
// excerpt; tests match only this prefix.
std::string errorPrefix(const std::string& message, unsigned long index) {
    return message + " (index " + std::to_string(index) + ")";
}

// The document read from the text (whatever the outcome) and the error text.
struct Parsed {
    // ok is the result of loadFromJson. error is empty after a success, as
    // FailedLoadReplacesTheRoot shows.
    bool ok;
    TqJsonDocument document;
    std::string error;
};

Parsed parse(const std::string& text) {
    Parsed p;
    TqString error;
    p.ok = p.document.loadFromJson(TqString(text), error);
    p.error = error.toStdString();
    return p;
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps bytes such as a BOM or CR exactly as they are in the file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::filesystem::path kSuite =
    std::filesystem::path(tqtest::sharedTestDataDir()) / "json-test-suite/test_parsing";

} // namespace

TEST(TqJsonReader, ReportsEachErrorWithItsIndex) {
    // This is one level past the 512-level limit.
    const std::string deep513 = std::string(513, '[') + std::string(513, ']');
    const struct {
        std::string text;
        const char* message;
        unsigned long index;
    } cases[] = {
        {"", "Unexpected end of JSON input", 0},
        {"   ", "Unexpected end of JSON input", 3},
        {"\xEF\xBB\xBF", "Unexpected end of JSON input", 3},
        {" \xEF\xBB\xBF{}", "Invalid JSON token", 1},
        {"\xA0", "Invalid JSON token", 0},
        {"[,]", "Invalid JSON token", 1},
        {"{,}", "Expected string key in object", 1},
        {"{\"a\":1,,}", "Expected string key in object", 7},
        {"[1,,2]", "Invalid JSON token", 3},
        {"{\"a\"", "Expected ':' after object key", 4},
        {"{\"a\" 1}", "Expected ':' after object key", 5},
        {"{\"a\":", "Unexpected end of JSON input", 5},
        {"{\"a\":1", "Unterminated JSON object", 6},
        {"{", "Unterminated JSON object", 1},
        {"{\"a\":1 \"b\"}", "Expected ',' or '}' in object", 7},
        {"{1:1}", "Expected string key in object", 1},
        {"[1", "Unterminated JSON array", 2},
        {"[1,", "Unterminated JSON array", 3},
        {"[1 2]", "Expected ',' or ']' in array", 3},
        {"truex", "Invalid boolean literal", 5},
        {"t", "Invalid boolean literal", 1},
        {"fals", "Invalid boolean literal", 4},
        {"nul", "Invalid literal, expected 'null'", 3},
        {"True", "Invalid JSON token", 0},
        {"01", "Leading zeros are not allowed in JSON numbers", 1},
        {"-01", "Leading zeros are not allowed in JSON numbers", 2},
        {"1.", "Expected digit after decimal point", 2},
        {"1.e5", "Expected digit after decimal point", 2},
        {".5", "Invalid JSON token", 0},
        {"+1", "Invalid JSON token", 0},
        {"-", "Expected digit in number literal", 1},
        {"-x", "Expected digit in number literal", 1},
        {"1e", "Expected digit in exponent", 2},
        {"1e+", "Expected digit in exponent", 3},
        {"[9223372036854775808]", "Invalid integer number", 1},
        {"-9223372036854775809", "Invalid integer number", 0},
        {"[1e400]", "Invalid floating-point number", 1},
        {"1e-400", "Invalid floating-point number", 0},
        {"\"abc", "Unterminated string literal", 4},
        {"\"", "Unterminated string literal", 1},
        {"\"a\tb\"", "Unescaped control character in string", 2},
        {"\"a\nb\"", "Unescaped control character in string", 2},
        {"\"\\", "Invalid escape sequence in string", 2},
        {"\"\\a\"", "Invalid escape character in string", 2},
        {"\"\\x\"", "Invalid escape character in string", 2},
        {"\"\\'\"", "Invalid escape character in string", 2},
        {"\"\\0\"", "Invalid escape character in string", 2},
        {"\"\\N\"", "Invalid escape character in string", 2},
        {"\"\\U0041\"", "Invalid escape character in string", 2},
        {"\"\\u12", "Incomplete Unicode escape sequence", 3},
        {"\"\\u12G4\"", "Invalid hex digit in Unicode escape", 5},
        {"\"\\uD83D\"", "Missing low surrogate after high surrogate", 7},
        {"\"\\uD83D", "Missing low surrogate after high surrogate", 7},
        {"\"\\uD83Dx\\uDE00\"", "Missing low surrogate after high surrogate", 7},
        {"\"\\uD83D\\u0041\"", "Invalid low surrogate in Unicode escape", 13},
        {"\"\\uD83D\\uD83D\"", "Invalid low surrogate in Unicode escape", 13},
        {"\"\\uD83D\\u00\"", "Incomplete Unicode escape sequence", 9},
        {"\"\\uDE00\"", "Unexpected low surrogate without leading high surrogate", 7},
        {"{\"\\q\":1}", "Invalid escape character in string", 3},
        {deep513, "Maximum JSON nesting depth exceeded", 512},
        {std::string(100000, '['), "Maximum JSON nesting depth exceeded", 512},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        // rfind with a start of 0 checks that the error begins with the message, the index and the
        // opening of the excerpt.
        EXPECT_EQ(p.error.rfind(errorPrefix(c.message, c.index) + " near \"", 0), 0u) << c.text << " -> " << p.error;
        // Whatever was read before the error, a failed load leaves a Null root.
        EXPECT_TRUE(p.document.root().isNull()) << c.text;
    }
}

TEST(TqJsonReader, ErrorTextCarriesTheRawExcerpt) {
    // An open brace, a quoted key a, a colon, a quote and an x: the literal never ends.
    EXPECT_EQ(parse("{\"a\":\"x").error, "Unterminated string literal (index 7) near \"{\"a\":\"x\"");
    EXPECT_EQ(parse("").error, "Unexpected end of JSON input (index 0) near \"\"");
    // Control bytes are copied raw into the excerpt.
    EXPECT_EQ(parse("[\"a\nb\"]").error, "Unescaped control character in string (index 3) near \"[\"a\nb\"]\"");

    const TqJsonDocument doc;
    std::string big(1000, '.');
    for (std::size_t k = 0; k < big.size(); ++k)
        big[k] = static_cast<char>('A' + k % 26);
    const struct {
        std::size_t size;
        unsigned long position;
        std::size_t from;
        std::size_t to;
    } cases[] = {{1000, 100, 80, 120}, {1000, 5, 0, 25}, {30, 30, 10, 30}, {1000, 999, 979, 1000}, {10, 0, 0, 10}};
    for (const auto& c : cases) {
        const TqString json(big.substr(0, c.size));
        TqString error;
        doc.reportError(error, json, c.position, "M");
        EXPECT_EQ(error.toStdString(),
                  "M (index " + std::to_string(c.position) + ") near \"" + big.substr(c.from, c.to - c.from) + "\"");
        // Only the first report of a parse is kept.
        doc.reportError(error, json, 1, "Second");
        EXPECT_EQ(error.toStdString().rfind("M (index ", 0), 0u);
    }
}

TEST(TqJsonReader, AcceptsItsLenientForms) {
    const struct {
        std::string text;
        std::string compact;
    } cases[] = {
        {"\xEF\xBB\xBF{}", "{}"},
        {"[1,2,]", "[1,2]"},
        {"{\"a\":1,}", "{\"a\": 1}"},
        {"[ \t\n\r\v\f1\v]\f", "[1]"},
        {"{\"a\":1,\"a\":2}", "{\"a\": 2}"},
        {"{\"b\":1,\"a\":{\"d\":[],\"c\":{}}}", "{\"a\": {\"c\": {},\"d\": []},\"b\": 1}"},
        {"{\"\":0}", "{\"\": 0}"},
        {" [1]\n\r\n ", "[1]"},
        {"0", "0"},
        {"-0", "0"},
        {"1E2", "100"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    // These are accepted beyond the strict grammar: a leading BOM, a comma before a closing
    // bracket, and vertical tab and form feed as whitespace, even after the value. Duplicate keys
    // keep the last value, members are written sorted at every level, -0 becomes 0, and 1E2 is
    // written 100.
    for (const auto& c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_TRUE(p.ok) << c.text << " -> " << p.error;
        EXPECT_EQ(p.document.toJson().toStdString(), c.compact) << c.text;
    }
}

TEST(TqJsonReader, NumbersKeepTheirKind) {
    // -0 has neither a fraction nor an exponent, so it stays Integer; an exponent alone, as in
    // 1e2, makes a Double.
    EXPECT_EQ(parse("-0").document.root().type(), TqJsonValue::Integer);
    EXPECT_EQ(parse("1.0").document.root().type(), TqJsonValue::Double);
    EXPECT_EQ(parse("1e2").document.root().type(), TqJsonValue::Double);
    // The lowest int64 reads exactly, while one below it fails, as the error cases show.
    EXPECT_EQ(parse("-9223372036854775808").document.root().toLongLong(), INT64_MIN);
    EXPECT_EQ(parse("2.5e-3").document.root().toDouble(), 0.0025);
    // Values that strtod reads without a range error are exact, down to the smallest normal double.
    EXPECT_EQ(parse("2.2250738585072014e-308").document.root().toDouble(), 2.2250738585072014e-308);
    // 0e5 is zero rather than an underflow, unlike 1e-400, which fails.
    EXPECT_EQ(parse("0e5").document.root().toDouble(), 0.0);
}

TEST(TqJsonReader, TrailingCharactersFailButLoadKeepsTheValue) {
    const Parsed p = parse("{\"a\":1} x");
    EXPECT_FALSE(p.ok);
    // This error carries no index and no excerpt, unlike syntax errors.
    EXPECT_EQ(p.error, "Unexpected characters at the end of JSON.");
    // The value read before the extra text stays in the document, unlike other failures, which
    // leave Null.
    EXPECT_EQ(p.document.toJson().toStdString(), "{\"a\": 1}");

    const Parsed t = parse("true1");
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, "Unexpected characters at the end of JSON.");
    // Here the 1 is reported as trailing text, while "truex" fails as a bad boolean literal.
    EXPECT_TRUE(t.document.root().toBool());

    // fromJson hands out Null for every bad input, trailing characters included.
    EXPECT_TRUE(TqJsonDocument::fromJson("{\"a\":1} x").root().isNull());
    EXPECT_TRUE(TqJsonDocument::fromJson("{\"a\":").root().isNull());
    // A leading BOM and a trailing newline are not bad input.
    EXPECT_EQ(TqJsonDocument::fromJson("\xEF\xBB\xBF{\"a\":1}\n").toJson().toStdString(), "{\"a\": 1}");
}

TEST(TqJsonReader, FailedLoadReplacesTheRoot) {
    TqJsonDocument doc;
    TqString error = "stale";
    ASSERT_TRUE(doc.loadFromJson("[1]", error));
    // A success clears text left in error from before.
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(doc.loadFromJson("[1", error));
    // The earlier [1] is gone after the failed load.
    EXPECT_TRUE(doc.root().isNull());
    ASSERT_TRUE(doc.loadFromJson("{}", error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(TqJsonReader, QuotedScalarsBecomeValuesUnlessTheTextWouldChange) {
    const struct {
        const char* literal;
        TqJsonValue::Type type;
        const char* compact; // the value's compact text after reading
    } cases[] = {
        {"true", TqJsonValue::Bool, "true"},
        {"false", TqJsonValue::Bool, "false"},
        {"null", TqJsonValue::Null, "null"},
        {"tru\\u0065", TqJsonValue::Bool, "true"},
        {"42", TqJsonValue::Integer, "42"},
        {"-7", TqJsonValue::Integer, "-7"},
        {"0", TqJsonValue::Integer, "0"},
        {"-0", TqJsonValue::Integer, "0"},
        {"9223372036854775807", TqJsonValue::Integer, "9223372036854775807"},
        {"-9223372036854775808", TqJsonValue::Integer, "-9223372036854775808"},
        {"2.5", TqJsonValue::Double, "2.5"},
        {"0.1", TqJsonValue::Double, "0.1"}, // double precision: exactly the double 0.1
        {"3.14", TqJsonValue::Double, "3.14"},
        {"1.", TqJsonValue::Double, "1"},
        {".5", TqJsonValue::Double, "0.5"},
        {"-.5", TqJsonValue::Double, "-0.5"},
        {"01.5", TqJsonValue::Double, "1.5"},
        // Digit strings that would not come back as the same text stay Strings.
        {"010", TqJsonValue::String, "\"010\""},
        {"08", TqJsonValue::String, "\"08\""},
        {"-012", TqJsonValue::String, "\"-012\""},
        {"00", TqJsonValue::String, "\"00\""},
        {"12345678901234567890", TqJsonValue::String, "\"12345678901234567890\""},
        {"9223372036854775808", TqJsonValue::String, "\"9223372036854775808\""},
        {"-9223372036854775809", TqJsonValue::String, "\"-9223372036854775809\""},
        // Anything else is text.
        {"", TqJsonValue::String, "\"\""},
        {"-", TqJsonValue::String, "\"-\""},
        {".", TqJsonValue::String, "\".\""},
        {"+1", TqJsonValue::String, "\"+1\""},
        {" 1", TqJsonValue::String, "\" 1\""},
        {"1 ", TqJsonValue::String, "\"1 \""},
        {"1e5", TqJsonValue::String, "\"1e5\""},
        {"1.2.3", TqJsonValue::String, "\"1.2.3\""},
        {"TRUE", TqJsonValue::String, "\"TRUE\""},
        {"nulls", TqJsonValue::String, "\"nulls\""},
        {"0x10", TqJsonValue::String, "\"0x10\""},
        {"1_000", TqJsonValue::String, "\"1_000\""},
    };
    // Each literal is read as the only string in an array. Quoted true, false and null become Bool
    // and Null, even when spelled with an escape. Digit strings become Integer only when they
    // write back as the same text. Strings with a point become Double, including "1.", ".5" and
    // "01.5". Leading zeros on integers, out-of-range values, exponents, plus signs, spaces and
    // any other text stay String.
    for (const auto& c : cases) {
        const Parsed p = parse(std::string("[\"") + c.literal + "\"]");
        ASSERT_TRUE(p.ok) << c.literal << " -> " << p.error;
        EXPECT_EQ(p.document.array()[0].type(), c.type) << c.literal;
        EXPECT_EQ(p.document.toJson().toStdString(), std::string("[") + c.compact + "]") << c.literal;

        // Asked for plain strings, every one stays the text sent, nested or at the root.
        for (const std::string& text :
             {std::string("{\"a\":[\"") + c.literal + "\"]}", "\"" + std::string(c.literal) + "\""}) {
            TqJsonDocument plain;
            TqString error;
            // PlainStrings, passed as the last argument, keeps every quoted value a String.
            ASSERT_TRUE(plain.loadFromJson(TqString(text), error, TqString(), TqJsonDocument::PlainStrings)) << text;
            // The nested form is read through member a's array; the other form is a bare string at
            // the root.
            const TqJsonValue value = plain.root().isObject() ? plain.object()["a"].toArray()[0] : plain.root();
            EXPECT_EQ(value.type(), TqJsonValue::String) << text;
            // Escaped literals decode to different bytes, so only unescaped ones are compared with
            // their source.
            if (std::string(c.literal).find('\\') == std::string::npos) {
                EXPECT_EQ(value.toString().toStdString(), c.literal) << text;
            }
        }
    }
    // Unquoted scalars are read as they are in either mode.
    TqJsonDocument plain;
    TqString error;
    ASSERT_TRUE(plain.loadFromJson("[1.5,true,null,-0]", error, TqString(), TqJsonDocument::PlainStrings));
    // Outside quotes, PlainStrings changes nothing: -0 is still written as 0.
    EXPECT_EQ(plain.toJson().toStdString(), "[1.5,true,null,0]");
    // A quoted 0.1 reads as the same double as an unquoted one.
    EXPECT_EQ(parse("\"0.1\"").document.root().toDouble(), 0.1);
    EXPECT_EQ(parse("\"42\"").document.root().toLongLong(), 42);

    // Keys are never typed.
    const Parsed keys = parse("{\"true\":\"1\",\"42\":\"x\"}");
    ASSERT_TRUE(keys.ok);
    const TqJsonObject object = keys.document.object();
    EXPECT_TRUE(object.contains("true"));
    EXPECT_TRUE(object.contains("42"));
    // The value "1" under the key "true" becomes an Integer even though the key itself stays text.
    EXPECT_EQ(object["true"].type(), TqJsonValue::Integer);
}

TEST(TqJsonReader, DecodesStringLiterals) {
    const struct {
        std::string literal; // between the quotes
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
        {"\\u0041", "A"},
        {"\\u00e9\\u00E9", "\xC3\xA9\xC3\xA9"},
        {"\\u07FF", "\xDF\xBF"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\uFFFF", "\xEF\xBF\xBF"},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
        {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
        {"a\\u0000b", std::string("a\0b", 3)},
        {"\x7F\xC3\xA9\xFF", "\x7F\xC3\xA9\xFF"}, // bytes from 0x7F up pass unchecked
    };
    const TqJsonDocument doc;
    for (const auto& c : cases) {
        const TqString json("\"" + c.literal + "\"");
        unsigned long index = 0;
        TqString error;
        const TqString decoded = doc.parseString(json, index, error);
        EXPECT_TRUE(error.isEmpty()) << c.literal << " -> " << error.toStdString();
        EXPECT_EQ(decoded.toStdString(), c.bytes) << c.literal;
        EXPECT_EQ(index, json.size()) << c.literal;
    }

    unsigned long index = 0;
    TqString error;
    // Four hex digits in either case are read from index, and index then moves past them.
    EXPECT_EQ(doc.parseUnicodeEscapeSequence(TqString("aF09"), index, error), 0xAF09u);
    EXPECT_EQ(index, 4u);
    index = 1;
    // From index 1 only three digits remain, so the call returns 0, leaves index where it was and
    // reports at that index.
    EXPECT_EQ(doc.parseUnicodeEscapeSequence(TqString("0123"), index, error), 0u);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(error.toStdString().rfind(errorPrefix("Incomplete Unicode escape sequence", 1), 0), 0u);
}

TEST(TqJsonReader, NestingIsLimitedAndNeedsNoStack) {
    // 512 levels of arrays, or of objects, are accepted.
    std::string arrays = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(parse(arrays).ok);
    std::string objects;
    for (int k = 0; k < 512; ++k)
        objects += "{\"a\":";
    objects += "1" + std::string(512, '}');
    EXPECT_TRUE(parse(objects).ok);
    const Parsed p = parse("[" + objects + "]");
    EXPECT_FALSE(p.ok);
    // The 513th opening is met at 1 + 511 × 5 = 2556: one byte for the outer [ plus five bytes for
    // each of the 511 objects before it.
    EXPECT_EQ(p.error.rfind(errorPrefix("Maximum JSON nesting depth exceeded", 2556), 0), 0u);
}

// Every file of the public suite: y_ files parse, n_ files fail unless listed here, none crashes or
// hangs (the sanitizer build also checks for leaks and bad reads).
TEST(TqJsonReader, PublicTestSuite) {
    const std::set<std::string> acceptedOnPurpose = {
        "n_array_extra_comma.json",                                       // ["",]: a comma before "]" is accepted
        "n_array_number_and_comma.json",                                  // [1,]: the same
        "n_object_trailing_comma.json",                                   // {"id":0,}: a comma before "}" is accepted
        "n_object_lone_continuation_byte_in_key_and_trailing_comma.json", // bytes are not validated
                                                                          // as UTF-8, and the trailing comma
        "n_structure_whitespace_formfeed.json",                           // [\f]: form feed is whitespace
    };
    std::size_t seen = 0;
    std::set<std::string> acceptedSeen;
    // Each file is read in binary and parsed. Files without a y_ or n_ prefix are checked only for
    // a non-empty error when they fail.
    for (const auto& entry : std::filesystem::directory_iterator(kSuite)) {
        const std::string name = entry.path().filename().string();
        const std::string text = readFile(entry.path());
        const Parsed p = parse(text);
        ++seen;
        if (name.rfind("y_", 0) == 0) {
            EXPECT_TRUE(p.ok) << name << " -> " << p.error;
        }
        if (name.rfind("n_", 0) == 0) {
            if (acceptedOnPurpose.count(name)) {
                EXPECT_TRUE(p.ok) << name << " -> " << p.error;
                acceptedSeen.insert(name);
            } else {
                EXPECT_FALSE(p.ok) << name << " was accepted";
            }
        }
        if (!p.ok) {
            EXPECT_FALSE(p.error.empty()) << name;
        }
    }
    // More than 300 files keeps an empty or wrong directory from letting the test pass with
    // nothing checked.
    EXPECT_GT(seen, 300u);
    // Every listed exception must exist and be accepted, so a stale entry makes the test fail.
    EXPECT_EQ(acceptedSeen, acceptedOnPurpose);
}
