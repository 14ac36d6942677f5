#pragma once

#include "core/types/tqstring.h"

#include <bitset>
#include <string_view>
#include <vector>

// A name filter of directory listings: "*" stands for any run of characters without a line break,
// and every other character keeps its regular-expression meaning ("." any one character, "?" makes
// the element before it optional, classes, groups, alternatives, counted repeats, escapes). A name
// matches when the whole of it fits; ASCII letters compare without regard to case.
//
// Matching simulates all alternatives at once, so its cost is bounded by the name's length times the
// compiled pattern's size and no pattern can make it backtrack. Back-references and look-ahead, which
// such matching cannot serve, are refused as invalid; so are counted repeats above 1000 and patterns
// that compile to more than 100000 steps.
class TqWildcardPattern {
public:
    // An invalid pattern that matches nothing.
    TqWildcardPattern() = default;
    // Compiles at once; isValid() and error() tell the outcome.
    explicit TqWildcardPattern(const TqString& pattern);

    bool isValid() const { return valid_; }
    // Why the pattern was refused; empty for a valid one.
    const TqString& error() const { return error_; }
    // False for an invalid pattern.
    bool matches(std::string_view name) const;

    enum class Op_ : unsigned char { Char, Split, Jump, Match, LineStart, LineEnd, WordBoundary, NotWordBoundary };
    struct Instruction_ {
        Op_ op;
        int x = 0; // Char: index of the byte set; Split/Jump: first target
        int y = 0; // Split: second target
    };

private:
    std::vector<Instruction_> program_;
    std::vector<std::bitset<256>> sets_;
    TqString error_;
    bool valid_ = false;
};
