/*
 * Fills the variant's process-wide registry with the built-in entries: heap operations for text,
 * JSON, string-list, flag-set and enumeration types, text forms for three GUI enumerations, and
 * conversion rules among the scalar and text types. registerBuiltins_ runs the three groups in
 * order and is reached through registerAllTypeOnce's one-time initialiser. Each enumeration's text
 * form comes from one fixed table shared by a formatter and a parser, so adding a name to a table
 * serves both directions.
 */
#include "core/types/tqany.h"

#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqguienums.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// One named value of an enumeration: its display text and the lower-case names it is parsed from.
struct EnumName {
    int value;
    const char* text;
    // Matched against trimmed, lower-cased input, so every entry must itself be lower case; one
    // with an upper-case letter could never match.
    std::initializer_list<const char*> parseNames;
};

// The parser's fallback for unknown text is 10, Default; the other two enumerations fall back to
// 0.
const EnumName cursorTypeNames[] = {
    {0, "Arrow", {"arrow"}},       {1, "Hand", {"hand"}},        {2, "IBeam", {"ibeam", "i-beam"}},
    {3, "Cross", {"cross"}},       {4, "Wait", {"wait"}},        {5, "SizeAll", {"sizeall"}},
    {6, "SizeNS", {"sizens"}},     {7, "SizeWE", {"sizewe"}},    {8, "SizeNWSE", {"sizenwse"}},
    {9, "SizeNESW", {"sizenesw"}}, {10, "Default", {"default"}},
};

const EnumName focusPolicyNames[] = {
    {0, "Accept", {"accept"}},
    {1, "Strong", {"strong"}},
    {2, "NoFocus", {"nofocus", "no_focus", "no-focus"}},
};

const EnumName echoModeNames[] = {
    {0, "NormalEcho", {"normalecho"}},
    {1, "NoEcho", {"noecho"}},
    {2, "PasswordEcho", {"passwordecho"}},
    {3, "PasswordEchoOnEdit", {"passwordechoonedit"}},
};

// Linear scan by value; a value missing from the table is written as its decimal number, e.g. a
// CursorType of 42 gives "42", which parseEnum reads back as 42.
template <std::size_t N> TqString enumText(const EnumName (&names)[N], int value) {
    for (const EnumName& name : names) {
        if (name.value == value)
            return TqString(name.text);
    }
    return TqString::number(value);
}

template <std::size_t N> int parseEnum(const EnumName (&names)[N], const TqString& text, int fallback) {
    // Trimming and lower-casing make " I-Beam " read as "i-beam", IBeam's second parse name, which
    // gives 2.
    const TqString word = text.trimmed().toLower();
    for (const EnumName& name : names) {
        for (const char* parseName : name.parseNames) {
            if (word == parseName)
                return name.value;
        }
    }
    // Integer text that names no enumerator is taken as is, unchecked against the table: "99"
    // gives 99. Any other text gives the fallback.
    bool ok = false;
    const int number = word.toInt(&ok);
    return ok ? number : fallback;
}

// General notation with `precision` significant digits, as printf's %g prints it in the POSIX
// locale, independent of the process locale.
TqString formatGeneral(double value, int precision) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
    // to_chars writes no terminator, so the length comes from result.ptr. For example, 0.1f
    // widened to double and printed with 10 digits gives "0.1000000015".
    return TqString(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Only space, tab, CR and LF are trimmed from each piece's ends: " a , b" gives "a" and "b".
// Nothing is unquoted, so an item can never contain a comma.
std::vector<std::string> splitList(const TqString& text) {
    std::vector<std::string> items;
    for (const TqString& piece : text.split(',')) {
        const std::string& bytes = piece.toStdString();
        std::size_t first = 0;
        std::size_t last = bytes.size();
        while (first < last && isBlank(bytes[first]))
            ++first;
        while (last > first && isBlank(bytes[last - 1]))
            --last;
        items.emplace_back(bytes, first, last - first);
    }
    return items;
}

// Joins with a bare comma: {"a", "b"} gives "a,b". A round trip through splitList is exact only
// for items without commas and without leading or trailing blanks.
TqString joinList(const std::vector<std::string>& items) {
    TqString text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text.append(',');
        text.append(items[i].data(), items[i].size());
    }
    return text;
}

// The buffer behind the pointers that the text-to-pointer conversion hands out on this thread.
const char* intoThreadBuffer(const TqString& text) {
    // Being thread_local, other threads never overwrite it, but each call on this thread does: a
    // returned pointer stays valid only until the next TqString to const char* conversion on the
    // same thread.
    thread_local std::string buffer;
    buffer.assign(text.data(), text.size());
    return buffer.c_str();
}

void registerMetaTypes() {
    TqAny::registerMetaType<TqString>();
    // JSON value types: these four entries are all the registry needs from the JSON layer.
    TqAny::registerMetaType<TqJsonValue>();
    TqAny::registerMetaType<TqJsonObject>();
    TqAny::registerMetaType<TqJsonArray>();
    TqAny::registerMetaType<TqJsonDocument>();
    TqAny::registerMetaType<std::vector<std::string>>();
    TqAny::registerMetaType<TqFlagSet<DrawTextFormat>>();
    TqAny::registerMetaType<TqFlagSet<WindowFlag>>();
    TqAny::registerMetaType<TqFlagSet<EntryType>>();
    // The enumerations are held on the heap like every non-in-place type; their text forms are
    // added in registerEnumTexts.
    TqAny::registerMetaType<CursorType>();
    TqAny::registerMetaType<FocusPolicyEnum>();
    TqAny::registerMetaType<EchoModeEnum>();
}

void registerEnumTexts() {
    TqAny::registerStringSerialization<CursorType>(
        [](const CursorType& value) { return enumText(cursorTypeNames, static_cast<int>(value)); },
        [](const TqString& text) { return static_cast<CursorType>(parseEnum(cursorTypeNames, text, 10)); });
    TqAny::registerStringSerialization<FocusPolicyEnum>(
        [](const FocusPolicyEnum& value) { return enumText(focusPolicyNames, static_cast<int>(value)); },
        [](const TqString& text) { return static_cast<FocusPolicyEnum>(parseEnum(focusPolicyNames, text, 0)); });
    TqAny::registerStringSerialization<EchoModeEnum>(
        [](const EchoModeEnum& value) { return enumText(echoModeNames, static_cast<int>(value)); },
        [](const TqString& text) { return static_cast<EchoModeEnum>(parseEnum(echoModeNames, text, 0)); });
}

void registerBuiltinConversions() {
    using StringList = std::vector<std::string>;
    // A stored character array is held as const char*, so this rule is what turns a string literal
    // into text.
    TqAny::registerConversion<const char*, TqString>([](const char* const& text) { return TqString(text); });
    TqAny::registerConversion<std::string, TqString>([](const std::string& text) { return TqString(text); });
    TqAny::registerConversion<TqString, std::string>([](const TqString& text) { return text.toStdString(); });
    // The result holds a pointer into intoThreadBuffer's buffer, not a copy of the text.
    TqAny::registerConversion<TqString, const char*>(&intoThreadBuffer);
    TqAny::registerConversion<TqString, std::vector<unsigned char>>(
        [](const TqString& text) { return std::vector<unsigned char>(text.begin(), text.end()); });
    TqAny::registerConversion<TqString, int>([](const TqString& text) { return text.toInt(); });
    TqAny::registerConversion<int, TqString>([](const int& value) { return TqString::number(value); });
    TqAny::registerConversion<TqString, long long>([](const TqString& text) { return text.toLongLong(); });
    TqAny::registerConversion<long long, TqString>([](const long long& value) { return TqString::number(value); });
    TqAny::registerConversion<int, long long>([](const int& value) { return static_cast<long long>(value); });
    // Out-of-range values give 0 with no failure signal, e.g. 3000000000 gives 0.
    TqAny::registerConversion<long long, int>([](const long long& value) {
        return value >= -2147483648LL && value <= 2147483647LL ? static_cast<int>(value) : 0;
    });
    TqAny::registerConversion<TqString, float>([](const TqString& text) { return text.toFloat(); });
    TqAny::registerConversion<float, TqString>(
        [](const float& value) { return formatGeneral(static_cast<double>(value), 10); });
    // Deliberately at float precision ("0.1" gives 0.100000001490116...); TqAny::toDouble reads a
    // TqString at double precision itself and comes here only for text that it rejects.
    TqAny::registerConversion<TqString, double>(
        [](const TqString& text) { return static_cast<double>(text.toFloat()); });
    TqAny::registerConversion<double, TqString>([](const double& value) { return formatGeneral(value, 15); });
    // Exact and case-sensitive: only "true" gives true. toBool reads a held TqString itself with a
    // wider set of words and never reaches this rule.
    TqAny::registerConversion<TqString, bool>([](const TqString& text) { return text.toStdString() == "true"; });
    TqAny::registerConversion<bool, TqString>([](const bool& value) { return TqString(value ? "true" : "false"); });
    TqAny::registerConversion<TqString, StringList>(&splitList);
    TqAny::registerConversion<StringList, TqString>(&joinList);
}

} // namespace

bool TqAny::registerBuiltins_() {
    // Conversion targets are appended, not replaced: an attempt abandoned by an exception would
    // leave targets that the next attempt lists a second time, so the rules are put back first.
    // Every other entry is replaced by the next attempt.
    ConversionRules saved = getConversionRules();
    try {
        registerMetaTypes();
        registerEnumTexts();
        registerBuiltinConversions();
    } catch (...) {
        getConversionRules() = std::move(saved);
        throw;
    }
    return true;
}
