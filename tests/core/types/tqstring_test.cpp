/*
 * Tests TqString, a byte string type, and TqDemangleClassName. The cases cover embedded zero
 * bytes, ordering, null pointers in construction and concatenation, trimming, replace, arg,
 * clamping in mid and left, the two split overloads, ASCII-only case mapping, and contains,
 * startsWith and endsWith. Edge cases such as a null pointer, an empty argument or a negative
 * length are each one table row. The demangling test compares against the c++filt tool and skips
 * when the tool cannot run.
 */
#include "core/types/tqstring.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

std::vector<std::string> toStd(const TqList<TqString>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

TEST(TqString, HoldsAnyByteIncludingZero) {
    // The pointer-and-length constructor keeps the zero byte, so size is 3. A null pointer gives
    // an empty string even when a length is passed.
    const TqString s("a\0b", 3);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], '\0');
    EXPECT_EQ(TqString(nullptr), TqString(""));
    EXPECT_EQ(TqString(nullptr, 5).size(), 0u);
    // The cast allows moving from a const object; the moved-to string keeps all three bytes.
    TqString moved(std::move(const_cast<TqString&>(s)));
    EXPECT_EQ(moved.size(), 3u);
}

// Comparison is by unsigned byte, with a proper prefix first. 0x7F sorts below 0x80, which a
// signed char comparison would reverse.
TEST(TqString, OrdersByUnsignedBytesPrefixFirst) {
    EXPECT_LT(TqString("A"), TqString("a"));
    EXPECT_LT(TqString("a"), TqString("ab"));
    EXPECT_LT(TqString("ab"), TqString("b"));
    EXPECT_LT(TqString("\x7f"), TqString("\x80"));
    EXPECT_LT(TqString(""), TqString("\x01"));
    EXPECT_EQ(TqString("x") <=> TqString("x"), std::strong_ordering::equal);
}

TEST(TqString, ConcatenationTreatsNullAsEmpty) {
    const char* none = nullptr;
    EXPECT_EQ(TqString("ab") + none, TqString("ab"));
    EXPECT_EQ(none + TqString("ab"), TqString("ab"));
    EXPECT_EQ("x" + TqString("y") + "z", TqString("xyz"));
    EXPECT_EQ(TqString("a") + TqString("b"), TqString("ab"));
}

TEST(TqString, TrimmedRemovesOnlyTheFourBlanks) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" \t\r\n", ""}, {"", ""}, {"  a b  ", "a b"}, {"\vx\v", "\vx\v"}, {"\fx\n", "\fx"}, {"x", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TqString(c.in).trimmed(), TqString(c.out)) << c.in;
    // A zero byte counts as text, so a zero byte followed by a space loses only the space and
    // keeps size 1.
    EXPECT_EQ(TqString(std::string("\0 ", 2)).trimmed().size(), 1u);
}

// Each match is replaced, and the scan resumes after the inserted text. So in "aaa", replacing a
// with aa doubles each a once, giving six. An empty search text changes nothing, and replace
// returns the string itself.
TEST(TqString, ReplaceNeverRescansInsertedText) {
    const struct {
        const char* text;
        const char* before;
        const char* after;
        const char* out;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},    {"abc", "", "x", "abc"},  {"abc", "b", "", "ac"},
        {"a\\b\\c", "\\", "/", "a/b/c"}, {"xyz", "q", "r", "xyz"}, {"abab", "ab", "ba", "baba"},
    };
    for (const auto& c : cases) {
        TqString s(c.text);
        TqString& ref = s.replace(c.before, c.after);
        EXPECT_EQ(&ref, &s);
        EXPECT_EQ(s, TqString(c.out)) << c.text << " " << c.before << " " << c.after;
    }
}

// The rows show that arg takes the first placeholder in text order (%2 before %1 in "%2 %1") and
// replaces every occurrence of that exact text. So in "%1 and %10" the %1 inside %10 is also
// replaced, giving y0. Inserted text is not rescanned, and a % not followed by a digit is left
// alone.
TEST(TqString, ArgReplacesFirstPlaceholderInTextOrder) {
    const struct {
        const char* text;
        const char* a;
        const char* out;
    } cases[] = {
        {"%2 %1", "x", "x %1"},         {"%1 and %10", "y", "y and y0"}, {"100%", "x", "100%"},   {"%1", "%1", "%1"},
        {"%% %a %3!", "z", "%% %a z!"}, {"none", "x", "none"},           {"%12 %12", "q", "q q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TqString(c.text).arg(c.a), TqString(c.out)) << c.text;
}

// mid returns empty for a negative or past-the-end position. A negative length reads to the end. A
// length past the end is clamped, even where pos + len would overflow int, as the 2147483647 rows
// check.
TEST(TqString, MidAndLeftClamp) {
    const TqString s("abcdef");
    const struct {
        int pos;
        int len;
        const char* out;
    } cases[] = {
        {-1, 2, ""},       {6, 1, ""},   {2, -5, "cdef"},      {1, 1000, "bcdef"},           {1, 0, ""},
        {0, -1, "abcdef"}, {2, 2, "cd"}, {5, 2147483647, "f"}, {2147483647, 2147483647, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.mid(c.pos, c.len), TqString(c.out)) << c.pos << "," << c.len;
    // left with a negative or zero count is empty, and with a count past the end it is the whole
    // string.
    EXPECT_EQ(s.left(-3), TqString(""));
    EXPECT_EQ(s.left(0), TqString(""));
    EXPECT_EQ(s.left(3), TqString("abc"));
    EXPECT_EQ(s.left(100), s);
}

// Inner and leading empty pieces are kept, only a trailing empty piece is dropped, and an empty
// text gives no pieces; "," therefore gives one empty piece.
TEST(TqString, SplitAtByteKeepsInnerEmptyPiecesDropsTrailing) {
    const std::map<std::string, std::vector<std::string>> cases = {
        {"", {}}, {",", {""}}, {"a,,b,", {"a", "", "b"}}, {",a", {"", "a"}}, {"abc", {"abc"}}, {"a,b", {"a", "b"}},
    };
    for (const auto& [text, pieces] : cases)
        EXPECT_EQ(toStd(TqString(text).split(',')), pieces) << text;
    EXPECT_EQ(toStd(TqString("/").split('/')), std::vector<std::string>{""});
    // The byte split keeps an embedded zero byte inside a piece.
    EXPECT_EQ(toStd(TqString(std::string("a\0b,c", 5)).split(',')), (std::vector<std::string>{{"a\0b", 3}, "c"}));
}

TEST(TqString, SplitAtTextDoesNotOverlapAndCutsAtZeroByte) {
    EXPECT_EQ(toStd(TqString("a::b::").split("::")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(toStd(TqString("::a").split("::")), (std::vector<std::string>{"", "a"}));
    // Matches do not overlap and are taken from the left: in a:::b the first two colons separate,
    // leaving :b.
    EXPECT_EQ(toStd(TqString("a:::b").split("::")), (std::vector<std::string>{"a", ":b"}));
    // A null or empty separator gives no pieces at all.
    EXPECT_TRUE(TqString("a::b").split(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(TqString("a::b").split("").empty());
    EXPECT_TRUE(TqString("").split("::").empty());
    // Unlike the byte overload, the expected pieces here show the text cut at the zero byte, so
    // the piece before :: is just a.
    EXPECT_EQ(toStd(TqString(std::string("a\0x::b", 6)).split("::")), (std::vector<std::string>{"a", "b"}));
}

// Bytes of a multi-byte sequence are left as they are; only A to Z and a to z change case.
TEST(TqString, CaseMappingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(TqString("\xc3\xa4"
                       "bc")
                  .toUpper(),
              TqString("\xc3\xa4"
                       "BC"));
    EXPECT_EQ(TqString("\xc3\x84"
                       "BC-1")
                  .toLower(),
              TqString("\xc3\x84"
                       "bc-1"));
}

TEST(TqString, ContainsStartsEndsWith) {
    const TqString header("upgrade, websocket");
    EXPECT_TRUE(header.contains("WebSocket", Tq::CaseInsensitive));
    EXPECT_FALSE(header.contains("WebSocket", Tq::CaseSensitive));
    // A null pointer never matches, while an empty needle is found in any string.
    EXPECT_FALSE(header.contains(static_cast<const char*>(nullptr), Tq::CaseSensitive));
    EXPECT_TRUE(header.contains("", Tq::CaseSensitive));
    EXPECT_TRUE(header.startsWith("upg", Tq::CaseSensitive));
    EXPECT_TRUE(header.startsWith("", Tq::CaseSensitive));
    EXPECT_FALSE(TqString("ab").startsWith("abc", Tq::CaseSensitive));
    EXPECT_TRUE(header.endsWith("socket", Tq::CaseSensitive));
    EXPECT_FALSE(header.endsWith("SOCKET", Tq::CaseSensitive));
    EXPECT_TRUE(header.endsWith("SOCKET", Tq::CaseInsensitive));
    EXPECT_FALSE(TqString("b").endsWith("ab", Tq::CaseSensitive));
}

namespace demangle_probe {
struct Inner {};
} // namespace demangle_probe
class TqTimer;

// Text that is not a mangled name comes back unchanged, and a null pointer gives an empty string.
// The typeid names of a namespaced struct, the string type, a template instance and a builtin are
// each compared with the output of c++filt -t.
TEST(TqDemangleClassName, MatchesCxxFilt) {
    EXPECT_EQ(TqDemangleClassName(nullptr), TqString(""));
    EXPECT_EQ(TqDemangleClassName("7TqTimer"), TqString("TqTimer"));
    EXPECT_EQ(TqDemangleClassName("not a mangled name!"), TqString("not a mangled name!"));
    const char* names[] = {typeid(demangle_probe::Inner).name(), typeid(TqString).name(),
                           typeid(TqList<TqString>).name(), typeid(int).name()};
    for (const char* mangled : names) {
        // stderr is discarded; a failing exit status or empty output is taken as the tool being
        // unavailable, and the test skips.
        FILE* p = popen((std::string("c++filt -t ") + mangled + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = {};
        std::string out;
        while (fgets(buf, sizeof buf, p))
            out += buf;
        if (pclose(p) != 0 || out.empty())
            GTEST_SKIP() << "c++filt not available";
        // Line ends at the end of the tool's output are stripped before comparing.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        EXPECT_EQ(TqDemangleClassName(mangled), TqString(out)) << mangled;
    }
}
