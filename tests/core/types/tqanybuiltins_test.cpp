/*
 * Tests the conversion rules and per-type tables that TqAny registers for built-in types, and the
 * text that those conversions produce. The first test pins down the exact contents of the rule
 * map, the converter keys and the five operation tables. The other tests go through convert<T>()
 * followed by get<T>(), and compare the result with printf or stream formatting, with literal
 * strings, or with log lines captured by TqLogCapture. Failed conversions shown here do not throw.
 * A bad text gives zero or a default value plus an error line, and a pair with no rule gives an
 * empty TqAny plus an error line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/types/TqAny"
#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqguienums.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "support/tqlogcapture.h"

namespace {

using StringList = std::vector<std::string>;

// These are the std::string and vector-of-string names as this toolchain's typeid prints them; the
// rule and converter maps use them as keys.
const std::string kStd = "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
const std::string kList = "St6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EE";

// The 64-byte buffer easily holds %.15g or %.10g output for any double.
std::string printfText(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The general notation of an output string stream in the classic locale.
std::string streamText(double value, int precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(precision);
    out << value;
    return out.str();
}

std::string toText(const TqAny& value) {
    return value.convert<TqString>().get<TqString>().toStdString();
}

// template is needed because get is a member template called on a dependent expression.
template <typename E> E parsed(const TqString& text) {
    return TqAny(text).convert<E>().template get<E>();
}

template <typename E> E parsedStd(const std::string& text) {
    return TqAny(text).convert<E>().template get<E>();
}

} // namespace

// Copying the rules into a std::map makes the order of the keys irrelevant, but each target list
// must still match in order.
TEST(TqAnyBuiltins, RegistryHoldsExactlyTheBuiltInRules) {
    TqAny::ensureRegistryInitialized();
    const std::map<std::string, StringList> expected = {
        {"10CursorType", {"8TqString", kStd}},
        {"15FocusPolicyEnum", {"8TqString", kStd}},
        {"12EchoModeEnum", {"8TqString", kStd}},
        {"8TqString",
         {"10CursorType", "15FocusPolicyEnum", "12EchoModeEnum", kStd, "PKc", "St6vectorIhSaIhEE", "i", "x", "f", "d",
          "b", kList}},
        {kStd, {"10CursorType", "15FocusPolicyEnum", "12EchoModeEnum", "8TqString"}},
        {"PKc", {"8TqString"}},
        {"i", {"8TqString", "x"}},
        {"x", {"8TqString", "i"}},
        {"f", {"8TqString"}},
        {"d", {"8TqString"}},
        {"b", {"8TqString"}},
        {kList, {"8TqString"}},
    };
    using RuleMap = std::map<std::string, StringList>;
    const auto& rules = TqAny::getConversionRules();
    EXPECT_EQ(RuleMap(rules.begin(), rules.end()), expected);

    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& [from, targets] : expected)
        for (const std::string& to : targets)
            pairs.insert({from, to});
    // The pairs add up as 2+2+2+12+4+1+2+2+1+1+1+1 = 31, and the converter keys must be exactly
    // these pairs, with none left out and none extra.
    EXPECT_EQ(pairs.size(), 31u);
    std::set<std::pair<std::string, std::string>> converterKeys;
    for (const auto& entry : TqAny::getConverters())
        converterKeys.insert(entry.first);
    EXPECT_EQ(converterKeys, pairs);

    // Only these 12 types have table entries; plain built-ins such as int, double or long have
    // none.
    const std::set<std::string> metaTypes = {"8TqString",
                                             "11TqJsonValue",
                                             "12TqJsonObject",
                                             "11TqJsonArray",
                                             "14TqJsonDocument",
                                             kList,
                                             "9TqFlagSetI14DrawTextFormatE",
                                             "9TqFlagSetI10WindowFlagE",
                                             "9TqFlagSetI9EntryTypeE",
                                             "10CursorType",
                                             "15FocusPolicyEnum",
                                             "12EchoModeEnum"};
    auto keys = [](const auto& table) {
        std::set<std::string> names;
        for (const auto& entry : table)
            names.insert(entry.first);
        return names;
    };
    EXPECT_EQ(keys(TqAny::getDynamicMoveFromMap()), metaTypes);
    EXPECT_EQ(keys(TqAny::getDynamicClearMap()), metaTypes);
    EXPECT_EQ(keys(TqAny::getDynamicCopyFromMap()), metaTypes);
    EXPECT_EQ(keys(TqAny::getDynamicDataMap()), metaTypes);
    EXPECT_EQ(keys(TqAny::getDynamicFromVoidPtrMap()), metaTypes);

    // Callers that make sure of the registration themselves never register a second time.
    EXPECT_TRUE(TqAny::registerAllType());
    EXPECT_TRUE(TqAny::registerAllTypeOnce());
    EXPECT_EQ(RuleMap(rules.begin(), rules.end()), expected);
}

// The smallest int is written as -2147483647 - 1 because 2147483648 on its own is not an int
// literal.
TEST(TqAnyBuiltins, IntegersConvertToDecimalText) {
    const long long min = std::numeric_limits<long long>::min();
    EXPECT_EQ(toText(TqAny(min)), "-9223372036854775808");
    EXPECT_EQ(toText(TqAny(std::numeric_limits<long long>::max())), "9223372036854775807");
    EXPECT_EQ(toText(TqAny(0LL)), "0");
    EXPECT_EQ(toText(TqAny(-2147483647 - 1)), "-2147483648");
    EXPECT_EQ(toText(TqAny(42)), "42");

    struct Narrow {
        long long in;
        int out;
    };
    // Narrowing a long long to int gives 0 when the value is out of range, rather than wrapping
    // it. 2147483648 becomes 0, while -2147483648 fits and is kept.
    const Narrow narrowing[] = {{2147483648LL, 0},  {-2147483648LL, -2147483647 - 1},
                                {-2147483649LL, 0}, {2147483647LL, 2147483647},
                                {min, 0},           {-5, -5}};
    for (const Narrow& n : narrowing)
        EXPECT_EQ(TqAny(n.in).convert<int>().get<int>(), n.out) << n.in;
    EXPECT_EQ(TqAny(-2147483647 - 1).convert<long long>().get<long long>(), -2147483648LL);
}

// The text matches %.15g. 1e14 has exponent 14, below the precision of 15, so it prints as a fixed
// number, while 1e15 switches to exponent form. Likewise 0.0001 (exponent -4) stays fixed and 1e-5
// (exponent -5) does not.
TEST(TqAnyBuiltins, DoubleTextHasFifteenSignificantDigits) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {100, "100"},
        {1.0 / 3, "0.333333333333333"},
        {1e14, "100000000000000"},
        {1e15, "1e+15"},
        {1e-5, "1e-05"},
        {-0.0, "-0"},
        {1.7e12, "1700000000000"},
        {0.0001, "0.0001"},
        {123456789012345678.0, "1.23456789012346e+17"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toText(TqAny(c.value)), c.text) << c.text;
    // NaN is compared with printf's own output, because its spelling differs between C libraries.
    EXPECT_EQ(toText(TqAny(std::numeric_limits<double>::quiet_NaN())),
              printfText("%.15g", std::numeric_limits<double>::quiet_NaN()));

    // The fixed seed makes the random values the same on every run.
    std::mt19937_64 random(20240611);
    std::vector<double> values = {std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  9007199254740993.0,
                                  2147483647.5,
                                  0.5e-4,
                                  0.99999999999999989,
                                  999999999999999.5};
    // Each round adds a random bit pattern, when it is finite, and a scaled integer m·2^e with m
    // below 1000000 and e from -40 to 39.
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            values.push_back(value);
        values.push_back(std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 80) - 40));
    }
    for (double value : values) {
        const std::string text = toText(TqAny(value));
        EXPECT_EQ(text, printfText("%.15g", value));
        EXPECT_EQ(text, streamText(value, 15));
    }
}

// A float is widened to double and printed with %.10g. 0.1f is really 0.100000001490116..., so ten
// digits give 0.1000000015.
TEST(TqAnyBuiltins, FloatTextShowsTheWidenedValueWithTenDigits) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.5f, "0.5"},
        {3.0f, "3"},
        {0.1f, "0.1000000015"},
        {16777217.0f, "16777216"}, // 2^24 + 1 is not a float
        {2147483648.0f, "2147483648"},
        {1e10f, "1e+10"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toText(TqAny(c.value)), c.text) << c.text;

    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        // Bit patterns that form an infinity or a NaN are skipped.
        if (!std::isfinite(value))
            continue;
        const std::string text = toText(TqAny(value));
        EXPECT_EQ(text, printfText("%.10g", value));
        EXPECT_EQ(text, streamText(value, 10));
    }
}

TEST(TqAnyBuiltins, TextReadsAsNumbersByTheTextRules) {
    TqLogCapture log;
    // The expected double is exactly 0.1f widened, and "1e300" gives infinity, as a float parse of
    // the text would. Trailing junk, surrounding spaces and hex are all accepted without any log
    // line.
    EXPECT_EQ(TqAny(TqString("0.1")).convert<double>().get<double>(), 0.100000001490116119384765625);
    EXPECT_EQ(TqAny(TqString("1e300")).convert<double>().get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(TqAny(TqString("1.5abc")).convert<float>().get<float>(), 1.5f);
    EXPECT_EQ(TqAny(TqString(" 0x1F ")).convert<int>().get<int>(), 31);
    EXPECT_EQ(TqAny(TqString("2147483648")).convert<long long>().get<long long>(), 2147483648LL);
    EXPECT_TRUE(log.lines().empty());

    // An int parse out of range gives 0 and logs one error; a long long parse of "x" and a float
    // parse of "" do the same.
    EXPECT_EQ(TqAny(TqString("2147483648")).convert<int>().get<int>(), 0);
    EXPECT_EQ(log.count("Invalid int conversion in TqString: 2147483648"), 1u);
    EXPECT_EQ(TqAny(TqString("x")).convert<long long>().get<long long>(), 0);
    EXPECT_EQ(log.count("Invalid long long conversion in TqString: x"), 1u);
    EXPECT_EQ(TqAny(TqString("")).convert<float>().get<float>(), 0.0f);
    EXPECT_EQ(log.count("Invalid float conversion in TqString: "), 1u);
}

// Only the exact four bytes "true" give true: case, spaces, digits and words all give false.
TEST(TqAnyBuiltins, OnlyTheExactTextTrueIsTrue) {
    const char* const falseTexts[] = {"True", "TRUE", " true", "true ", "1", "yes", "on", ""};
    EXPECT_TRUE(TqAny(TqString("true")).convert<bool>().get<bool>());
    for (const char* text : falseTexts)
        EXPECT_FALSE(TqAny(TqString(text)).convert<bool>().get<bool>()) << '"' << text << '"';
    // A trailing zero byte makes the length 5, so the text no longer matches.
    EXPECT_FALSE(TqAny(TqString("true\0", 5)).convert<bool>().get<bool>());
    for (bool value : {true, false}) {
        const TqAny text = TqAny(value).convert<TqString>();
        EXPECT_EQ(text.get<TqString>(), TqString(value ? "true" : "false"));
        EXPECT_EQ(text.convert<bool>().get<bool>(), value);
    }
}

// std::string, TqString and the byte vector keep embedded zero bytes. A const char* result stops
// at the first zero, and a null pointer converts to an empty TqString.
TEST(TqAnyBuiltins, TextKindsKeepZeroBytesExceptTheCharacterPointer) {
    const std::string withZero("a\0b", 3);
    EXPECT_EQ(TqAny(withZero).convert<TqString>().get<TqString>().toStdString(), withZero);
    EXPECT_EQ(TqAny(TqString(withZero)).convert<std::string>().get<std::string>(), withZero);
    EXPECT_EQ(TqAny(TqString(withZero)).convert<std::vector<unsigned char>>().get<std::vector<unsigned char>>(),
              (std::vector<unsigned char>{'a', 0, 'b'}));
    EXPECT_TRUE(TqAny(TqString()).convert<std::vector<unsigned char>>().get<std::vector<unsigned char>>().empty());
    EXPECT_STREQ(TqAny(TqString(withZero)).convert<const char*>().get<const char*>(), "a");
    EXPECT_EQ(TqAny(withZero.c_str()).convert<TqString>().get<TqString>(), TqString("a"));
    EXPECT_EQ(TqAny(static_cast<const char*>(nullptr)).convert<TqString>().get<TqString>(), TqString(""));

    TqLogCapture log;
    // There is no rule from the byte vector to TqString, so the result is empty and one error is
    // logged.
    EXPECT_TRUE(TqAny(std::vector<unsigned char>{'a'}).convert<TqString>().typeName().empty());
    EXPECT_EQ(log.count("No conversion rule registered from St6vectorIhSaIhEE to 8TqString"), 1u);
}

TEST(TqAnyBuiltins, CharacterPointersShareOneBufferPerThread) {
    // Each conversion to const char* returns a pointer into one buffer per thread, so the second
    // conversion overwrites the first and both pointers read "second".
    const char* first = TqAny(TqString("first")).convert<const char*>().get<const char*>();
    const char* second = TqAny(TqString("second")).convert<const char*>().get<const char*>();
    EXPECT_STREQ(first, "second");
    EXPECT_STREQ(second, "second");

    // Two threads convert at once; each keeps its own text until both have checked.
    std::mutex mutex;
    std::condition_variable changed;
    int converted = 0;
    int checked = 0;
    std::string seen[2];
    // Each thread converts, then waits until both have converted before it reads its pointer. If
    // the threads shared one buffer, one of them would see the other's text. The 30-second limits
    // stop a stuck wait from hanging the test.
    auto worker = [&](int index) {
        const std::string text = "thread text " + std::to_string(index) + std::string(40, 'x');
        const char* pointer = TqAny(TqString(text)).convert<const char*>().get<const char*>();
        std::unique_lock<std::mutex> lock(mutex);
        ++converted;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return converted == 2; });
        seen[index] = pointer;
        ++checked;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return checked == 2; });
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "thread text 0" + std::string(40, 'x'));
    EXPECT_EQ(seen[1], "thread text 1" + std::string(40, 'x'));
}

TEST(TqAnyBuiltins, TextSplitsIntoListAndListJoinsIntoText) {
    struct Split {
        const char* text;
        StringList list;
    };
    // Text splits on commas and each piece is trimmed. An empty piece after the last comma is
    // dropped ("a," gives [a], "," gives [""]). But "a, " keeps its trimmed blank piece as "", and
    // "" gives an empty list.
    const Split splits[] = {
        {"", {}},      {" a , b ", {"a", "b"}},     {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}}, {"a, ", {"a", ""}},          {",a", {"", "a"}},
        {",", {""}},   {"\ta\r\n,\nb", {"a", "b"}},
    };
    for (const Split& s : splits)
        EXPECT_EQ(TqAny(TqString(s.text)).convert<StringList>().get<StringList>(), s.list) << '"' << s.text << '"';

    struct Join {
        StringList list;
        const char* text;
    };
    // A join puts a plain comma between items, with no trimming or escaping, so {"a,b"} joins to
    // the same text as {"a","b"}.
    const Join joins[] = {
        {{}, ""}, {{"a", "b"}, "a,b"}, {{"a,b"}, "a,b"}, {{" a ", ""}, " a ,"}, {{""}, ""},
    };
    for (const Join& j : joins)
        EXPECT_EQ(toText(TqAny(j.list)), j.text);
}

TEST(TqAnyBuiltins, EnumsHaveTextForms) {
    EXPECT_EQ(toText(TqAny(CursorType::IBeam)), "IBeam");
    // A value with no name prints as its number, so 11 prints as "11" and -1 as "-1".
    EXPECT_EQ(toText(TqAny(static_cast<CursorType>(11))), "11");
    EXPECT_EQ(toText(TqAny(static_cast<CursorType>(-1))), "-1");
    EXPECT_EQ(toText(TqAny(FocusPolicyEnum::NoFocus)), "NoFocus");
    EXPECT_EQ(toText(TqAny(EchoModeEnum::PasswordEchoOnEdit)), "PasswordEchoOnEdit");
    EXPECT_EQ(TqAny(CursorType::SizeNESW).convert<std::string>().get<std::string>(), "SizeNESW");

    // The array is indexed by the enum value, so cursors[v] is the name of value v for 0 to 10.
    const char* const cursors[] = {"Arrow",  "Hand",   "IBeam",    "Cross",    "Wait",   "SizeAll",
                                   "SizeNS", "SizeWE", "SizeNWSE", "SizeNESW", "Default"};
    for (int v = 0; v <= 10; ++v) {
        EXPECT_EQ(toText(TqAny(static_cast<CursorType>(v))), cursors[v]);
        EXPECT_EQ(parsed<CursorType>(cursors[v]), static_cast<CursorType>(v));
        EXPECT_EQ(parsedStd<CursorType>(cursors[v]), static_cast<CursorType>(v));
    }
    for (int v = 0; v <= 2; ++v) {
        const TqString text = TqAny(static_cast<FocusPolicyEnum>(v)).convert<TqString>().get<TqString>();
        EXPECT_EQ(parsed<FocusPolicyEnum>(text), static_cast<FocusPolicyEnum>(v));
        EXPECT_EQ(parsedStd<FocusPolicyEnum>(text.toStdString()), static_cast<FocusPolicyEnum>(v));
    }
    for (int v = 0; v <= 3; ++v) {
        const std::string text = TqAny(static_cast<EchoModeEnum>(v)).convert<std::string>().get<std::string>();
        EXPECT_EQ(parsed<EchoModeEnum>(text), static_cast<EchoModeEnum>(v));
        EXPECT_EQ(parsedStd<EchoModeEnum>(text), static_cast<EchoModeEnum>(v));
    }
}

TEST(TqAnyBuiltins, EnumTextsParseLeniently) {
    TqLogCapture log;
    // Name matching ignores surrounding spaces, letter case, '-' and '_', and "0x3" parses as the
    // number 3, all without logging.
    EXPECT_EQ(parsed<CursorType>(" I-Beam "), CursorType::IBeam);
    EXPECT_EQ(parsed<CursorType>("SIZEALL"), CursorType::SizeAll);
    EXPECT_EQ(parsedStd<FocusPolicyEnum>("No_Focus"), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(parsed<FocusPolicyEnum>("NO-FOCUS"), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(parsed<CursorType>("0x3"), CursorType::Cross);
    EXPECT_TRUE(log.lines().empty());

    // A number with no name, such as 7, is kept as it is and prints back as "7".
    const FocusPolicyEnum seven = parsed<FocusPolicyEnum>("7");
    EXPECT_EQ(static_cast<int>(seven), 7);
    EXPECT_EQ(toText(TqAny(seven)), "7");

    // "no focus" fails the name match because of its inner space, so the int parse logs an error
    // and the result is Accept. Unknown or empty text gives Default for CursorType and NormalEcho
    // for EchoModeEnum. The 5 error lines are one from "no focus", two from "bogus" and two from
    // the empty texts.
    EXPECT_EQ(parsed<FocusPolicyEnum>("no focus"), FocusPolicyEnum::Accept);
    EXPECT_EQ(log.count("Invalid int conversion in TqString: no focus"), 1u);
    EXPECT_EQ(parsed<CursorType>("bogus"), CursorType::Default);
    EXPECT_EQ(parsedStd<CursorType>(""), CursorType::Default);
    EXPECT_EQ(parsed<EchoModeEnum>("bogus"), EchoModeEnum::NormalEcho);
    EXPECT_EQ(parsedStd<EchoModeEnum>(""), EchoModeEnum::NormalEcho);
    EXPECT_EQ(log.count("Invalid int conversion in TqString: bogus"), 2u);
    EXPECT_EQ(log.count("[ERROR] [tq.core.types.tqstring]"), 5u);
}

// Flag sets and JSON values are held by copy, so changing the copied document leaves the
// original's "list" key in place.
TEST(TqAnyBuiltins, FlagSetsAndJsonValuesAreHeldAndCopied) {
    const TqFlagSet<EntryType> entries = TqFlagSet<EntryType>(EntryType::Files) | EntryType::Dirs;
    const TqAny flags(entries);
    EXPECT_EQ(TqAny(flags).get<TqFlagSet<EntryType>>(), entries);
    const TqAny format(TqFlagSet<DrawTextFormat>(DrawTextFormat::AlignLeft) | DrawTextFormat::WordWrap);
    EXPECT_TRUE(TqAny(format).get<TqFlagSet<DrawTextFormat>>().testFlag(DrawTextFormat::WordWrap));

    TqJsonArray array;
    array.push_back(TqJsonValue(1));
    TqJsonObject object;
    object["list"] = array;
    const TqAny document{TqJsonDocument(object)};
    TqAny copy(document);
    copy.get<TqJsonDocument>() = TqJsonDocument();
    EXPECT_TRUE(document.get<TqJsonDocument>().object().contains("list"));
    EXPECT_EQ(TqAny(TqJsonValue(array)).get<TqJsonValue>().toArray().size(), 1u);
}
