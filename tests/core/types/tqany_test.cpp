/*
 * Tests the type-erased holder TqAny: the type name it reports, where it keeps the held object,
 * how get checks the type, and how copy, move, store and clear manage ownership. Helper types
 * count their instances or throw on copy, so a test can see every copy and destruction.
 * pointsInside tells in-place kinds, whose data() lies within the TqAny object, from heap kinds,
 * whose data() lies outside it. The registry tests reach the per-type operation tables through
 * static accessors keyed by typeNameOf strings, and they rely on registerMetaType or
 * ensureRegistryInitialized having filled those tables. Counters are static and persist across
 * tests in one process, so each test resets the ones it checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/types/TqAny"
#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqguienums.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"

namespace {

// Counts its live instances, so a test sees every copy made and every object destroyed.
struct Tracked {
    // live goes up with every construction and down with every destruction, while destroyed only
    // ever goes up, so a test can still count destructions after live is back at zero.
    static inline int live = 0;
    static inline int destroyed = 0;
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked& other) : value(other.value) { ++live; }
    ~Tracked() {
        --live;
        ++destroyed;
    }
    int value;
};

// The same, for a type that gets registered with the variant.
struct RegisteredTracked {
    static inline int live = 0;
    explicit RegisteredTracked(int v) : value(v) { ++live; }
    RegisteredTracked(const RegisteredTracked& other) : value(other.value) { ++live; }
    ~RegisteredTracked() { --live; }
    int value;
};

// Copying succeeds until armed is set and throws runtime_error after that; default construction
// never throws, so a value can be stored before arming.
struct ThrowsOnCopy {
    static inline bool armed = false;
    ThrowsOnCopy() = default;
    ThrowsOnCopy(const ThrowsOnCopy&) {
        if (armed)
            throw std::runtime_error("copy refused");
    }
};

// Returns the message of a runtime_error thrown by f, or "(nothing thrown)" when f returns
// normally; exceptions of any other type pass through to the test.
template <typename F> std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// True only when address lies in the bytes from &value up to, but not including, &value +
// sizeof(TqAny), compared as byte pointers.
bool pointsInside(const TqAny& value, const void* address) {
    const auto* begin = reinterpret_cast<const unsigned char*>(&value);
    const auto* p = static_cast<const unsigned char*>(address);
    return p >= begin && p < begin + sizeof(TqAny);
}

// The readable form of a mangled type name, from the toolchain's own demangler; empty when it is missing.
std::string demangleWithCxxFilt(const std::string& mangled) {
    // -t makes c++filt read the argument as a type, so "i" prints as "int"; its error output is
    // discarded and an empty string comes back.
    const std::string command = "c++filt -t '" + mangled + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    // Reads the whole output in pieces of at most 511 characters each.
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    // c++filt ends its output with a newline, which must go before the text can compare equal to
    // the expected name.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

bool haveCxxFilt() {
    // command -v exits with 0 only when c++filt is found on the search path.
    return std::system("command -v c++filt >/dev/null 2>&1") == 0;
}

} // namespace

// A default TqAny has an empty name and null data, and get throws a mismatch. clear on an empty
// value is allowed, and copying an empty value gives another empty one.
TEST(TqAny, EmptyValueHoldsNothing) {
    TqAny value;
    EXPECT_TRUE(value.typeName().empty());
    EXPECT_EQ(value.data(), nullptr);
    EXPECT_EQ(thrownText([&] { (void)value.get<int>(); }), "Type mismatch in TqAny::get");
    value.clear();
    EXPECT_TRUE(value.typeName().empty());
    const TqAny copy(value);
    EXPECT_TRUE(copy.typeName().empty());
    EXPECT_EQ(copy.data(), nullptr);
}

// Each case checks typeName against the literal mangled string and against typeid(T).name(), so
// the name is the runtime's own. The readable column is checked only when the demangler is there.
TEST(TqAny, TypeNamesAreTheMangledRunTimeNames) {
    struct Case {
        TqAny value;
        const char* name;
        const char* type; // the readable type, as the demangler prints it
        const char* typeidName;
    };
    // An empty list is enough here, because the name depends only on the type.
    const std::vector<std::string> stringList;
    const Case cases[] = {
        {TqAny(true), "b", "bool", typeid(bool).name()},
        {TqAny(5), "i", "int", typeid(int).name()},
        {TqAny(5LL), "x", "long long", typeid(long long).name()},
        {TqAny(1.5f), "f", "float", typeid(float).name()},
        {TqAny(1.5), "d", "double", typeid(double).name()},
        {TqAny(5u), "j", "unsigned int", typeid(unsigned).name()},
        {TqAny(std::string("s")), "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
         "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", typeid(std::string).name()},
        {TqAny(std::vector<unsigned char>{1}), "St6vectorIhSaIhEE",
         "std::vector<unsigned char, std::allocator<unsigned char> >", typeid(std::vector<unsigned char>).name()},
        {TqAny(TqString("t")), "8TqString", "TqString", typeid(TqString).name()},
        {TqAny(TqJsonValue(1)), "11TqJsonValue", "TqJsonValue", typeid(TqJsonValue).name()},
        {TqAny(TqJsonObject()), "12TqJsonObject", "TqJsonObject", typeid(TqJsonObject).name()},
        {TqAny(TqJsonArray()), "11TqJsonArray", "TqJsonArray", typeid(TqJsonArray).name()},
        {TqAny(TqJsonDocument()), "14TqJsonDocument", "TqJsonDocument", typeid(TqJsonDocument).name()},
        {TqAny(stringList), "St6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EE",
         "std::vector<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, "
         "std::allocator<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > > >",
         typeid(std::vector<std::string>).name()},
        {TqAny(TqFlagSet<DrawTextFormat>(DrawTextFormat::WordWrap)), "9TqFlagSetI14DrawTextFormatE",
         "TqFlagSet<DrawTextFormat>", typeid(TqFlagSet<DrawTextFormat>).name()},
        {TqAny(TqFlagSet<WindowFlag>(WindowFlag::Tool)), "9TqFlagSetI10WindowFlagE", "TqFlagSet<WindowFlag>",
         typeid(TqFlagSet<WindowFlag>).name()},
        {TqAny(TqFlagSet<EntryType>(EntryType::Dirs)), "9TqFlagSetI9EntryTypeE", "TqFlagSet<EntryType>",
         typeid(TqFlagSet<EntryType>).name()},
        {TqAny(CursorType::Hand), "10CursorType", "CursorType", typeid(CursorType).name()},
        {TqAny(FocusPolicyEnum::Strong), "15FocusPolicyEnum", "FocusPolicyEnum", typeid(FocusPolicyEnum).name()},
        {TqAny(EchoModeEnum::NoEcho), "12EchoModeEnum", "EchoModeEnum", typeid(EchoModeEnum).name()},
        {TqAny("literal"), "PKc", "char const*", typeid(const char*).name()},
        // Not in-place kinds on LP64, whatever their width.
        {TqAny(5L), "l", "long", typeid(long).name()},
        {TqAny(5UL), "m", "unsigned long", typeid(unsigned long).name()},
        {TqAny(std::int64_t{5}), "l", "long", typeid(std::int64_t).name()},
        {TqAny(std::size_t{5}), "m", "unsigned long", typeid(std::size_t).name()},
    };
    // Without c++filt both name comparisons still run; only then is the test marked as skipped.
    const bool demangler = haveCxxFilt();
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.typeName(), c.name);
        EXPECT_EQ(c.value.typeName(), c.typeidName);
        if (demangler) {
            EXPECT_EQ(demangleWithCxxFilt(c.name), c.type) << c.name;
        }
    }
    if (!demangler)
        GTEST_SKIP() << "c++filt not installed: the readable names were not checked";
}

// For these kinds data() is the TqAny's own address. The long std::string shows that only the
// string object has to fit inside; its characters can still be elsewhere.
TEST(TqAny, InPlaceKindsLiveInsideTheValue) {
    const TqAny values[] = {TqAny(true),
                            TqAny(5),
                            TqAny(5LL),
                            TqAny(1.5f),
                            TqAny(1.5),
                            TqAny(5u),
                            TqAny(std::string("a text longer than the short-string buffer")),
                            TqAny(std::vector<unsigned char>{1, 2, 3})};
    for (const TqAny& value : values) {
        EXPECT_EQ(value.data(), static_cast<const void*>(&value)) << value.typeName();
        EXPECT_TRUE(pointsInside(value, value.data())) << value.typeName();
    }
    // TqString, long and the enum are held outside: data() is non-null but points beyond the
    // TqAny's bytes.
    const TqAny heap[] = {TqAny(TqString("x")), TqAny(5L), TqAny(CursorType::Wait)};
    for (const TqAny& value : heap) {
        ASSERT_NE(value.data(), nullptr);
        EXPECT_FALSE(pointsInside(value, value.data())) << value.typeName();
    }
}

// get needs the exact held type. An int does not read as long long or unsigned int, even though
// the values convert.
TEST(TqAny, GetReadsOnlyTheHeldType) {
    const TqAny number(5);
    EXPECT_EQ(number.get<int>(), 5);
    EXPECT_EQ(thrownText([&] { (void)number.get<long long>(); }), "Type mismatch in TqAny::get");
    EXPECT_EQ(thrownText([&] { (void)number.get<unsigned int>(); }), "Type mismatch in TqAny::get");

    const TqAny text(TqString("abc"));
    EXPECT_EQ(text.typeName(), "8TqString");
    EXPECT_EQ(text.get<TqString>(), TqString("abc"));
    EXPECT_EQ(thrownText([&] { (void)text.get<std::string>(); }), "Type mismatch in TqAny::get");

    // get on a non-const TqAny returns a reference, so += changes the held value from 41 to 42.
    TqAny counter(41LL);
    counter.get<long long>() += 1;
    EXPECT_EQ(counter.get<long long>(), 42);
}

// A copy is deep for every kind tried: TqString, std::string, TqJsonObject through copyFrom, and a
// vector through copy-initialisation.
TEST(TqAny, CopiesAreIndependent) {
    TqAny text(TqString("abc"));
    TqAny textCopy(text);
    textCopy.get<TqString>().append("def");
    EXPECT_EQ(text.get<TqString>(), TqString("abc"));
    EXPECT_EQ(textCopy.get<TqString>(), TqString("abcdef"));
    text.clear();
    EXPECT_EQ(textCopy.get<TqString>(), TqString("abcdef"));

    const std::string longText(100, 'x');
    TqAny standard(longText);
    TqAny standardCopy(standard);
    standardCopy.get<std::string>() += "y";
    EXPECT_EQ(standard.get<std::string>(), longText);
    // The buffers are compared by address; a shared buffer would give the same pointer for both.
    EXPECT_NE(standard.get<std::string>().data(), standardCopy.get<std::string>().data());

    TqJsonObject object;
    object["k"] = 1;
    TqAny json(object);
    TqAny jsonCopy;
    jsonCopy.copyFrom(json);
    jsonCopy.get<TqJsonObject>()["k"] = 2;
    EXPECT_EQ(json.get<TqJsonObject>()["k"].toInt(), 1);
    EXPECT_EQ(jsonCopy.get<TqJsonObject>()["k"].toInt(), 2);

    TqAny list(std::vector<std::string>{"a"});
    TqAny listCopy = list;
    listCopy.get<std::vector<std::string>>().push_back("b");
    EXPECT_EQ(list.get<std::vector<std::string>>().size(), 1u);
}

// Tracked is not registered, yet TqAny copies it and destroys it. Trace: the temporary and the
// held copy make 2, the temporary dies so 1 is left, second adds one for 2, first.clear() gives 1,
// third = second gives 2, and third.store(5) destroys that copy for 1.
TEST(TqAny, ValuesOfUnregisteredTypesAreOwnedAndNeverShared) {
    Tracked::live = 0;
    {
        TqAny first(Tracked(7));
        EXPECT_EQ(Tracked::live, 1);
        TqAny second(first);
        EXPECT_EQ(Tracked::live, 2);
        EXPECT_NE(first.data(), second.data());
        second.get<Tracked>().value = 8;
        EXPECT_EQ(first.get<Tracked>().value, 7);
        first.clear();
        EXPECT_EQ(Tracked::live, 1);
        EXPECT_EQ(second.get<Tracked>().value, 8);
        TqAny third;
        third = second;
        third.store(5);
        EXPECT_EQ(Tracked::live, 1);
    }
    EXPECT_EQ(Tracked::live, 0);

    // LP64 integer types other than int and long long are heap kinds; they are freed like any other.
    TqAny big(std::size_t{1} << 40);
    TqAny bigCopy(big);
    EXPECT_NE(big.data(), bigCopy.data());
    EXPECT_EQ(bigCopy.get<std::size_t>(), std::size_t{1} << 40);
    EXPECT_EQ(TqAny(-3L).get<long>(), -3L);
}

// A const char* is held as a pointer value. Each copy has its own cell for it (the data()
// addresses differ), but both point at the same characters, and clearing them leaves the text
// alone.
TEST(TqAny, CharacterPointerValuesCopyTheirPointerCell) {
    static const char text[] = "abc";
    TqAny first(static_cast<const char*>(text));
    TqAny second(first);
    EXPECT_EQ(first.typeName(), "PKc");
    EXPECT_EQ(first.get<const char*>(), text);
    EXPECT_EQ(second.get<const char*>(), text);
    EXPECT_NE(first.data(), second.data());
    first.clear();
    second.clear();
    EXPECT_STREQ(text, "abc");
}

// A registered type follows the same count: the value and its copy make 2. The move makes no new
// instance, so the count stays 2, and the moved-from TqAny is empty.
TEST(TqAny, RegisteredHeapObjectIsDestroyedExactlyOnce) {
    TqAny::registerMetaType<RegisteredTracked>();
    RegisteredTracked::live = 0;
    {
        TqAny value(RegisteredTracked(1));
        TqAny copy(value);
        EXPECT_EQ(RegisteredTracked::live, 2);
        TqAny moved(std::move(copy));
        EXPECT_TRUE(copy.typeName().empty());
        EXPECT_EQ(RegisteredTracked::live, 2);
    }
    EXPECT_EQ(RegisteredTracked::live, 0);

    // The unregistered Tracked is destroyed twice: once as the temporary and once as the held copy
    // when the scope ends.
    Tracked::destroyed = 0;
    { TqAny value(Tracked(1)); }
    EXPECT_EQ(Tracked::destroyed, 2); // the temporary and the held copy
}

// copyFrom with an empty source empties the destination and destroys the TqJsonObject it held.
TEST(TqAny, CopyingAnEmptyValueDestroysTheHeldObject) {
    TqJsonObject object;
    object["k"] = "v";
    TqAny destination(object);
    destination.copyFrom(TqAny());
    EXPECT_TRUE(destination.typeName().empty());
    EXPECT_EQ(destination.data(), nullptr);
}

// Each store replaces a value of a different kind (heap, vector, in-place double, string) and
// frees the one before.
TEST(TqAny, StoreReplacesEveryKindOfValue) {
    TqAny value(std::string(64, 's'));
    value.store(TqString("t"));
    EXPECT_EQ(value.get<TqString>(), TqString("t"));
    value.store(std::vector<unsigned char>(64, 1));
    EXPECT_EQ(value.typeName(), "St6vectorIhSaIhEE");
    value.store(2.5);
    EXPECT_EQ(value.get<double>(), 2.5);
    value.store(std::string(64, 'u'));
    EXPECT_EQ(value.get<std::string>(), std::string(64, 'u'));
}

// Both the move constructor and move assignment empty their source. This holds for an in-place
// int, a string, a vector, a heap TqString and the unregistered Tracked. assigned first holds a
// double, so move assignment has to replace a value.
TEST(TqAny, MovingLeavesTheSourceEmpty) {
    const TqAny values[] = {TqAny(3), TqAny(std::string(40, 'm')), TqAny(std::vector<unsigned char>(9, 7)),
                            TqAny(TqString("heap")), TqAny(Tracked(4))};
    for (const TqAny& original : values) {
        TqAny source(original);
        TqAny moved(std::move(source));
        EXPECT_TRUE(source.typeName().empty());
        EXPECT_EQ(source.data(), nullptr);
        EXPECT_EQ(moved.typeName(), original.typeName());
        TqAny assigned(1.5);
        assigned = std::move(moved);
        EXPECT_TRUE(moved.typeName().empty());
        EXPECT_EQ(assigned.typeName(), original.typeName());
    }
    // The move keeps all 40 characters of a string that is too long for the short-string buffer.
    TqAny text(std::string(40, 'm'));
    TqAny moved(std::move(text));
    EXPECT_EQ(moved.get<std::string>(), std::string(40, 'm'));
}

// Copying a value onto itself through copyFrom or through an alias reference keeps it; clearing
// the destination first would lose the text.
TEST(TqAny, CopyingAValueOntoItselfKeepsIt) {
    TqAny value(TqString("kept"));
    value.copyFrom(value);
    EXPECT_EQ(value.get<TqString>(), TqString("kept"));
    TqAny& alias = value;
    value = alias;
    EXPECT_EQ(value.get<TqString>(), TqString("kept"));
}

// A copy that throws leaves the destination empty, not holding its old value. This holds both for
// copyFrom over an int and for store over a string.
TEST(TqAny, FailedCopyLeavesTheValueEmpty) {
    // The source is stored before arming, so that copy still succeeds.
    TqAny source(ThrowsOnCopy{});
    ThrowsOnCopy::armed = true;
    TqAny destination(5);
    EXPECT_EQ(thrownText([&] { destination.copyFrom(source); }), "copy refused");
    EXPECT_TRUE(destination.typeName().empty());
    TqAny other(std::string(40, 'o'));
    EXPECT_EQ(thrownText([&] { other.store(source.get<ThrowsOnCopy>()); }), "copy refused");
    EXPECT_TRUE(other.typeName().empty());
    // Disarming lets later copies of ThrowsOnCopy succeed again.
    ThrowsOnCopy::armed = false;
}

TEST(TqAny, RegisteredOperationsActOnTheirType) {
    // FromVoidPtr builds a TqAny by copying the object behind the pointer, so the result equals
    // text but lives at a different address.
    TqAny::ensureRegistryInitialized(); // the tables stay empty until the first use
    const std::string& name = TqAny::typeNameOf<TqString>();
    const TqString text("from pointer");
    const TqAny made = TqAny::getDynamicFromVoidPtrMap().at(name)(&text);
    EXPECT_EQ(made.get<TqString>(), text);
    EXPECT_NE(made.data(), static_cast<const void*>(&text));

    TqAny source(TqString("moved"));
    TqAny destination(TqString("old"));
    // MoveFrom puts the source's value into the destination in place of "old" and empties the
    // source. The data operation returns the same address as data().
    TqAny::getDynamicMoveFromMap().at(name)(destination, std::move(source));
    EXPECT_EQ(destination.get<TqString>(), TqString("moved"));
    EXPECT_TRUE(source.typeName().empty());
    EXPECT_EQ(TqAny::getDynamicDataMap().at(name)(destination), destination.data());
}

TEST(TqAny, RegisteringAgainReplacesTheEntries) {
    // A type local to this test, so no other test has registered it.
    struct Local {
        int v = 3;
    };
    TqAny::registerMetaType<Local>();
    const std::string& name = TqAny::typeNameOf<Local>();
    // A data operation that loses the storage shows as "Null storage"; registering again restores it.
    TqAny::getDynamicDataMap()[name] = [](const TqAny&) -> void* { return nullptr; };
    TqAny value(Local{});
    EXPECT_EQ(thrownText([&] { (void)value.get<Local>(); }), "Null storage in TqAny::get");
    TqAny::registerMetaType<Local>();
    EXPECT_EQ(value.get<Local>().v, 3);
    EXPECT_EQ(TqAny::getDynamicClearMap().count(name), 1u);
    EXPECT_EQ(TqAny::getDynamicCopyFromMap().count(name), 1u);
}
