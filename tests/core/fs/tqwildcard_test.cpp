/*
 * Checks TqWildcardPattern, which compiles a pattern once and then says whether a whole name
 * matches it. The expected results show the syntax: a bare * spans any run of characters and the
 * rest reads as a regular expression, so . is any single character and ? makes the character
 * before it optional. Classes, groups, alternation, counted repeats and escapes all work, and
 * letters compare without regard to case. Invalid or oversized patterns report an error and match
 * nothing, and matching should take linear time even on hostile patterns.
 */
#include "core/fs/tqwildcard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

TEST(TqWildcardPattern, MatchesWholeNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // Rows must match the whole name, so "*.txt" fails on "a.txt.bak". In "file?.log" the ?
    // applies to the e before it, so "file.log" and "fil.log" match but "file1.log" has one
    // character too many. A line feed or carriage return in a name defeats even "*". Classes
    // ignore case too: [a-c] takes B and [^a-c] refuses it.
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything.at.all", true},
        {"", "", true},
        {"", "a", false},
        {"*.json", "a.json", true},
        {"*.JSON", "a.json", true},
        {"A.Json", "a.JSON", true},
        {"*.txt", "atxt", true},
        {"*.txt", "a.txt.bak", false},
        {"file?.log", "file.log", true},
        {"file?.log", "fil.log", true},
        {"file?.log", "file1.log", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*", "line\nbreak a", false},
        {"*", "carriage\rreturn", false},
        {"[a-c]x", "Bx", true},
        {"[^a-c]x", "Bx", false},
        {"[^a-c]x", "dx", true},
        {"(foo|bar).log", "BAR.log", true},
        {"(?:foo|bar)+", "foobarfoo", true},
        {"x{2,3}", "xxx", true},
        {"x{2,3}", "xxxx", false},
        {"x{2,}", "xxxxxxx", true},
        {"x{2}", "x", false},
        {"\\d+\\.log", "123.log", true},
        {"\\d+\\.log", "12a.log", false},
        {"\\w+", "under_score9", true},
        {"\\s", " ", true},
        {"\\x41", "a", true},
        {"a\\*", "a.", true}, // "\*" turns into "\.*": a literal dot, repeated
        {"a\\*", "a..", true},
        {"a\\*", "ab", false},
        {"^abc$", "abc", true},
        {"a$b", "ab", false},
        {"\\bword\\b", "word", true},
        {"a\\Bb", "ab", true},
        {"[]a]", "a", false}, // an empty class, then "a]"
        {"[]a]", "a]", false},
        {"[.]", "x", false},
        {"a|", "", true},
        {"a]", "a]", true},
        {".profile", ".profile", true},
        {"caf\xc3\xa9", "CAF\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        const TqWildcardPattern pattern{TqString(c.pattern)};
        // ASSERT stops at the first row that fails to compile and prints its error, so no row is
        // matched against an invalid pattern.
        ASSERT_TRUE(pattern.isValid()) << c.pattern << ": " << pattern.error().toStdString();
        EXPECT_EQ(pattern.matches(c.name), c.matches) << c.pattern << " against " << c.name;
    }
}

TEST(TqWildcardPattern, RefusesInvalidPatterns) {
    // Unbalanced groups and classes, quantifiers with nothing to repeat, reversed or shorthand
    // ranges, backreferences, lookaheads, a bad hex escape, a lone backslash, and counts above
    // 1000 or with min over max.
    const char* const invalid[] = {
        "(",      "[",     "+x",    "a)",    "a**b{",   "?",     "x{3,2}", "x{1001}", "\\",  "\\1",
        "(a)\\1", "(?=a)", "(?!a)", "[z-a]", "[\\d-z]", "\\xZZ", "^+",     "a{",      "{2}", "((((a)",
    };
    for (const char* text : invalid) {
        const TqWildcardPattern pattern{TqString(text)};
        EXPECT_FALSE(pattern.isValid()) << text;
        EXPECT_FALSE(pattern.error().isEmpty()) << text;
        // An invalid pattern matches neither a non-empty nor an empty name.
        EXPECT_FALSE(pattern.matches("a")) << text;
        EXPECT_FALSE(pattern.matches("")) << text;
    }
    EXPECT_FALSE(TqWildcardPattern().isValid());
}

TEST(TqWildcardPattern, RefusesPatternsThatCompileTooLarge) {
    // x{1000} on its own stays within the count bound that x{1001} breaks, yet the nested total is
    // refused, as is a nesting of 2000 groups.
    EXPECT_FALSE(TqWildcardPattern(TqString("(x{1000}){1000}")).isValid());
    EXPECT_FALSE(TqWildcardPattern(TqString(std::string(2000, '(') + "a" + std::string(2000, ')'))).isValid());
}

TEST(TqWildcardPattern, PathologicalPatternsStayFast) {
    // A backtracking matcher needs exponential time for these on a name that almost matches.
    const std::string name = std::string(40, 'a') + "!";
    // Every pattern needs a b or c, which the 40 a's and the ! never supply.
    const char* const patterns[] = {"(a*)*b", "(a|a)*b", "(a+)+b", "*a*a*a*a*a*a*a*a*a*a*b", "(a|aa)*c"};
    const auto start = std::chrono::steady_clock::now();
    for (const char* text : patterns) {
        const TqWildcardPattern pattern{TqString(text)};
        ASSERT_TRUE(pattern.isValid()) << text;
        EXPECT_FALSE(pattern.matches(name)) << text;
    }
    const std::string longName(100000, 'a');
    // The same time bound covers a 100000-character name that does match.
    EXPECT_TRUE(TqWildcardPattern(TqString("*a*a*a*a*a*a*a*a")).matches(longName));
    // A generous bound: an exponential matcher would need ages here, a linear one takes well under a
    // second even with sanitizers on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
