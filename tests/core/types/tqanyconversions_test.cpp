#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/types/TqAny"
#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqguienums.h"
#include "support/tqlogcapture.h"

namespace {

// Types private to these tests, so that registering them leaves the built-in rules untouched.
struct Celsius {
    double degrees;
};
// Target of the Celsius rule, and source of the empty-function rule in
// ConverterRefusesAnotherTypeAndAnEmptyFunction.
struct Kelvin {
    double degrees;
};
// Given rules to int, long long, double and bool, so the typed accessors must reach it through the
// registry.
struct Counter {
    int n;
};

// Only std::runtime_error is caught, so other exceptions such as std::bad_function_call pass
// through to the caller; the marker string lets EXPECT_EQ show when nothing was thrown at all.
template <typename F> std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Prefix of the error logged when convert finds no rule; a count of zero shows that no lookup fell
// through.
const char* const kNoRule = "No conversion rule registered from ";

} // namespace

TEST(TqAnyConversions, CanConvertToOwnTypeAndRegisteredTargets) {
    // A value can always convert to its own type name, here "l", even with no rule registered for
    // that type.
    EXPECT_TRUE(TqAny(5L).canConvert("l")); // own name, no rule at all
    EXPECT_FALSE(TqAny(5L).canConvert("i"));
    // An empty TqAny has an empty type name, so only "" counts as its own type.
    EXPECT_TRUE(TqAny().canConvert(""));
    EXPECT_FALSE(TqAny().canConvert("i"));
    const TqAny text(TqString("1"));
    EXPECT_TRUE(text.canConvert<TqString>());
    EXPECT_TRUE(text.canConvert("b"));
    EXPECT_TRUE(text.canConvert<std::vector<std::string>>());
    EXPECT_FALSE(text.canConvert("j"));
    // Neither unsigned int nor the flag set has a rule to TqString.
    EXPECT_FALSE(TqAny(5u).canConvert<TqString>());
    EXPECT_FALSE(TqAny(TqFlagSet<EntryType>(EntryType::Files)).canConvert<TqString>());
}

TEST(TqAnyConversions, ConvertToOwnTypeCopiesWithoutARecord) {
    TqLogCapture log;
    const TqAny text(TqString("same"));
    // Converting to the value's own type makes an independent copy: appending to it leaves the
    // source unchanged.
    TqAny copy = text.convert("8TqString");
    copy.get<TqString>().append("!");
    EXPECT_EQ(text.get<TqString>(), TqString("same"));
    EXPECT_TRUE(TqAny().convert("").typeName().empty());
    EXPECT_EQ(log.count(kNoRule), 0u);
}

TEST(TqAnyConversions, ConvertWithoutRuleLogsAndGivesEmpty) {
    TqLogCapture log;
    // CursorType has a rule to TqString, which gives the enumerator name, but no rule to int.
    const TqAny cursor(CursorType::IBeam);
    const TqAny none = cursor.convert("i");
    EXPECT_TRUE(none.typeName().empty());
    EXPECT_EQ(log.count("No conversion rule registered from 10CursorType to i"), 1u);
    EXPECT_EQ(log.count("[ERROR] [tq.core.types.tqany]"), 1u);
    EXPECT_EQ(cursor.convert<TqString>().get<TqString>(), TqString("IBeam"));
    EXPECT_TRUE(TqAny().convert("i").typeName().empty());
    // The empty source name leaves two spaces between "from" and "to".
    EXPECT_EQ(log.count("No conversion rule registered from  to i"), 1u);
}

TEST(TqAnyConversions, RegisteringAPairTwiceListsItTwiceAndTheLatestConverts) {
    TqAny::registerMetaType<Celsius>();
    TqAny::registerMetaType<Kelvin>();
    TqAny::registerConversion<Celsius, Kelvin>([](const Celsius& c) { return Kelvin{c.degrees + 1000}; });
    // Both registrations are appended to the rule list, but the converter for the pair is
    // replaced, so 10 converts with +273.15 to 283.15, not 1010.
    TqAny::registerConversion<Celsius, Kelvin>([](const Celsius& c) { return Kelvin{c.degrees + 273.15}; });
    const std::string& from = TqAny::typeNameOf<Celsius>();
    const std::string& to = TqAny::typeNameOf<Kelvin>();
    EXPECT_EQ(TqAny::getConversionRules().at(from), (std::vector<std::string>{to, to}));
    const TqAny celsius(Celsius{10});
    EXPECT_TRUE(celsius.canConvert<Kelvin>());
    const TqAny kelvin = celsius.convert<Kelvin>();
    EXPECT_DOUBLE_EQ(kelvin.get<Kelvin>().degrees, 283.15);
}

TEST(TqAnyConversions, ConverterRefusesAnotherTypeAndAnEmptyFunction) {
    // Fills the built-in rules before getConverters is read, so the TqString-to-int entry looked
    // up below exists.
    TqAny::ensureRegistryInitialized();
    // An empty std::function is still stored; calling it through convert throws
    // std::bad_function_call.
    TqAny::registerConversion<Kelvin, Celsius>(std::function<Celsius(const Kelvin&)>());
    const auto& converters = TqAny::getConverters();
    const auto& toCelsius = converters.at({TqAny::typeNameOf<Kelvin>(), TqAny::typeNameOf<Celsius>()});
    // A stored converter reads its argument with get of the source type, so an int or an empty
    // TqAny raises the get mismatch error instead of being converted.
    EXPECT_EQ(thrownText([&] { (void)toCelsius(TqAny(5)); }), "Type mismatch in TqAny::get");
    EXPECT_EQ(thrownText([&] { (void)toCelsius(TqAny()); }), "Type mismatch in TqAny::get");
    EXPECT_THROW((void)TqAny(Kelvin{1}).convert<Celsius>(), std::bad_function_call);
    const auto& textToInt = converters.at({"8TqString", "i"});
    // std::string is a separate type from TqString, so the TqString rule rejects it.
    EXPECT_EQ(thrownText([&] { (void)textToInt(TqAny(std::string("1"))); }), "Type mismatch in TqAny::get");
}

TEST(TqAnyConversions, ToBoolFollowsItsTable) {
    struct Case {
        TqAny value;
        bool expected;
    };
    // Numbers count as true when nonzero; for doubles this means a magnitude above epsilon, with
    // NaN false and -inf true. Float uses a coarser limit, so 1e-8f is false and 1e-6f true. Text
    // is trimmed and compared without case against the yes, on, 1 and true words, so "2" and "y"
    // are false.
    const Case cases[] = {
        {TqAny(true), true},
        {TqAny(false), false},
        {TqAny(2), true},
        {TqAny(0), false},
        {TqAny(1LL << 40), true},
        {TqAny(0LL), false},
        {TqAny(4000000000u), true},
        {TqAny(0u), false},
        {TqAny(1e-15), true},
        {TqAny(2.220446049250313e-16), false}, // exactly the double epsilon: not greater
        {TqAny(-0.5), true},
        {TqAny(kNaN), false},
        {TqAny(-kInf), true},
        {TqAny(1e-8f), false},
        {TqAny(1e-6f), true},
        {TqAny(std::numeric_limits<float>::quiet_NaN()), false},
        {TqAny(TqString(" yes ")), true},
        {TqAny(TqString("ON")), true},
        {TqAny(TqString("1")), true},
        {TqAny(TqString("\tTrue\n")), true},
        {TqAny(TqString("2")), false},
        {TqAny(TqString("false")), false},
        {TqAny(TqString("")), false},
        {TqAny(TqString("y")), false},
        {TqAny(std::string(" on")), true},
        {TqAny(std::string("off")), false},
        {TqAny(), false},
        {TqAny(CursorType::Hand), false}, // no rule to bool
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.toBool(), c.expected) << c.value.typeName();
}

TEST(TqAnyConversions, ToIntFollowsItsTable) {
    struct Case {
        TqAny value;
        int expected;
        bool ok;
    };
    // Doubles truncate toward zero (-2.9 gives -2), but the range check looks at the untruncated
    // value. Text is trimmed, then read with 0x and 0b prefixes and underscores ignored, and
    // parsing stops at the first invalid character, so "12abc" gives 12. Failure gives 0 with ok
    // false.
    const Case cases[] = {
        {TqAny(-7), -7, true},
        {TqAny(2147483648LL), 0, false},
        {TqAny(-2147483648LL), -2147483647 - 1, true},
        {TqAny(-2147483649LL), 0, false},
        {TqAny(2147483647u), 2147483647, true},
        {TqAny(4294967295u), 0, false},
        {TqAny(true), 1, true},
        {TqAny(false), 0, true},
        {TqAny(-2.9), -2, true},
        {TqAny(2.9f), 2, true},
        {TqAny(2147483647.0), 2147483647, true},
        {TqAny(2147483647.5), 0, false}, // the value itself is out of range, although its truncation is not
        {TqAny(-2147483648.0), -2147483647 - 1, true},
        {TqAny(-2147483648.5), 0, false},
        {TqAny(2147483648.0f), 0, false},         // 2^31 as a float
        {TqAny(2147483520.0f), 2147483520, true}, // the largest float below 2^31
        {TqAny(kInf), 0, false},
        {TqAny(-kInf), 0, false},
        {TqAny(kNaN), 0, false},
        {TqAny(TqString(" 0x1F ")), 31, true},
        {TqAny(TqString("1_000")), 1000, true},
        {TqAny(TqString("12abc")), 12, true},
        {TqAny(TqString("2147483648")), 0, false},
        {TqAny(std::string("0b101")), 5, true},
        {TqAny(std::string("x")), 0, false},
        {TqAny(), 0, false},
        {TqAny(CursorType::Hand), 0, false},
        {TqAny(5L), 0, false}, // long is its own type, without rules
    };
    for (const Case& c : cases) {
        // Starting ok at the opposite of the expected value proves that toInt writes it in both
        // directions.
        bool ok = !c.ok;
        EXPECT_EQ(c.value.toInt(&ok), c.expected) << c.value.typeName() << " " << c.value.toDouble();
        EXPECT_EQ(ok, c.ok) << c.value.typeName() << " " << c.value.toDouble();
        // Without the ok pointer the same value comes back.
        EXPECT_EQ(c.value.toInt(), c.expected);
    }
}

TEST(TqAnyConversions, ToLongLongFollowsItsTable) {
    struct Case {
        TqAny value;
        long long expected;
        bool ok;
    };
    const long long min = std::numeric_limits<long long>::min();
    // The bounds are checked exactly: -2^63 is a double and fits, while 2^63 and the next double
    // below -2^63 do not. The binary string is a one followed by 63 zeros, negated, which is the
    // minimum.
    const Case cases[] = {
        {TqAny(min), min, true},
        {TqAny(-5), -5, true},
        {TqAny(4294967295u), 4294967295LL, true},
        {TqAny(true), 1, true},
        {TqAny(9223372036854775808.0), 0, false},                    // 2^63
        {TqAny(9223372036854774784.0), 9223372036854774784LL, true}, // the largest double below 2^63
        {TqAny(-9223372036854775808.0), min, true},
        {TqAny(-9223372036854777856.0), 0, false}, // the next double below -2^63
        {TqAny(9223372036854775808.0f), 0, false},
        {TqAny(-1.99), -1, true},
        {TqAny(kInf), 0, false},
        {TqAny(-kInf), 0, false},
        {TqAny(kNaN), 0, false},
        {TqAny(TqString("2147483648")), 2147483648LL, true},
        {TqAny(TqString("9223372036854775808")), 0, false},
        {TqAny(TqString("-9223372036854775808")), min, true},
        {TqAny(std::string("-0b1" + std::string(63, '0'))), min, true},
        {TqAny(), 0, false},
        {TqAny(EchoModeEnum::NoEcho), 0, false},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(c.value.toLongLong(&ok), c.expected) << c.value.typeName() << " " << c.value.toDouble();
        EXPECT_EQ(ok, c.ok) << c.value.typeName() << " " << c.value.toDouble();
    }
}

TEST(TqAnyConversions, ToDoubleFollowsItsTable) {
    struct Case {
        TqAny value;
        double expected;
    };
    // Text is read at double precision, so "0.1" equals the double literal. An std::string that
    // overflows or underflows, or has no number, gives 0. An integer of 2^53+1 rounds to 2^53.
    const Case cases[] = {
        {TqAny(), 0.0},
        {TqAny(0.1), 0.1},
        {TqAny(0.1f), static_cast<double>(0.1f)},
        {TqAny(true), 1.0},
        {TqAny(-3), -3.0},
        {TqAny(4294967295u), 4294967295.0},
        {TqAny((1LL << 53) + 1), 9007199254740992.0}, // nearest double
        {TqAny(TqString(" 2.5 ")), 2.5},
        {TqAny(TqString("0.1")), 0.1}, // read at double precision
        {TqAny(TqString("1e300")), 1e300},
        {TqAny(TqString("1_5")), 15.0},
        {TqAny(std::string(" 2.5abc")), 2.5},
        {TqAny(std::string("0x10")), 16.0},
        {TqAny(std::string("1e400")), 0.0},
        {TqAny(std::string("1e-400")), 0.0},
        {TqAny(std::string("abc")), 0.0},
        {TqAny(CursorType::Arrow), 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.toDouble(), c.expected) << c.value.typeName() << " " << c.expected;
    // Infinity and NaN are checked outside the table because NaN never compares equal in
    // EXPECT_EQ.
    EXPECT_EQ(TqAny(kInf).toDouble(), kInf);
    EXPECT_TRUE(std::isnan(TqAny(TqString("nan")).toDouble()));
}

TEST(TqAnyConversions, ToDoubleLogsOnlyForUnreadableTqString) {
    TqLogCapture log;
    // A std::string that fails to parse gives 0 silently.
    EXPECT_EQ(TqAny(std::string("abc")).toDouble(), 0.0);
    EXPECT_EQ(TqAny(std::string("1e400")).toDouble(), 0.0);
    EXPECT_TRUE(log.lines().empty());
    // Rejected at double precision: recorded, then the registered text-to-double rule runs (and fails too).
    EXPECT_EQ(TqAny(TqString("abc")).toDouble(), 0.0);
    EXPECT_EQ(log.count("[ERROR] [tq.core.types.tqstring] Invalid double conversion in TqString: abc"), 1u);
    EXPECT_EQ(log.count("Invalid float conversion in TqString: abc"), 1u);
    // The text-to-double rule exists, so no missing-rule message is logged.
    EXPECT_EQ(log.count(kNoRule), 0u);
}

TEST(TqAnyConversions, AccessorsUseRegisteredConversionsForOtherTypes) {
    TqAny::registerMetaType<Counter>();
    TqAny::registerConversion<Counter, int>([](const Counter& c) { return c.n; });
    TqAny::registerConversion<Counter, long long>([](const Counter& c) { return c.n * 10LL; });
    TqAny::registerConversion<Counter, double>([](const Counter& c) { return c.n / 2.0; });
    TqAny::registerConversion<Counter, bool>([](const Counter& c) { return c.n > 3; });
    TqLogCapture log;
    const TqAny counter(Counter{7});
    bool ok = false;
    // Each accessor uses the Counter rule for its own type: 7, 7*10 = 70, 7/2 = 3.5, and 7 > 3 is
    // true while 1 > 3 is false.
    EXPECT_EQ(counter.toInt(&ok), 7);
    EXPECT_TRUE(ok);
    ok = false;
    EXPECT_EQ(counter.toLongLong(&ok), 70);
    EXPECT_TRUE(ok);
    EXPECT_EQ(counter.toDouble(), 3.5);
    EXPECT_TRUE(counter.toBool());
    EXPECT_FALSE(TqAny(Counter{1}).toBool());
    EXPECT_EQ(log.count(kNoRule), 0u);
}

TEST(TqAnyConversions, RegisteredConversionsChain) {
    // int -> TqString -> int and long long -> int keep what fits and give 0 otherwise.
    const int ints[] = {0, 1, -1, 2147483647, -2147483647 - 1};
    for (int v : ints) {
        EXPECT_EQ(TqAny(v).convert<TqString>().convert<int>().get<int>(), v);
        EXPECT_EQ(TqAny(v).convert<long long>().convert<int>().get<int>(), v);
    }
    // 2^31 is one above the int maximum, so the long long-to-int rule gives 0.
    EXPECT_EQ(TqAny(2147483648LL).convert<int>().get<int>(), 0);
    EXPECT_EQ(TqAny(-2147483649LL).convert<int>().get<int>(), 0);
}
