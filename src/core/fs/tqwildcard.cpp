/*
 * Compiles a wildcard pattern into a small instruction program and tests whole names against it.
 * Each "*" means any run of bytes, and the rest of the pattern is read as a regular expression.
 * The constructor expands the stars, builds a Node tree with Parser, and turns the tree into
 * program_ plus the byte sets in sets_ with Compiler. It keeps the first parse error or "pattern
 * too large" in error_, and sets valid_ only when both steps succeed. matches then steps every
 * live alternative through the name together, one byte at a time, and ASCII letters match in
 * either case.
 */
#include "core/fs/tqwildcard.h"

#include <cctype>
#include <memory>

namespace {

using Op = TqWildcardPattern::Op_;
using Instruction = TqWildcardPattern::Instruction_;
using ByteSet = std::bitset<256>;

// Limits the counts in "{n,m}"; readNumber saturates one above it, so "{99999}" reports "repeat
// count above 1000" instead of overflowing.
constexpr int kMaxRepeat = 1000;
// Caps the instruction count; since a repeat re-emits its child once per copy, "(a{1000}){1000}"
// would need about a million instructions and fails as "pattern too large".
constexpr std::size_t kMaxProgram = 100000;
// Bounds the recursion of parseAlternation, which every "(" re-enters.
constexpr int kMaxNesting = 500;

// set is used only by Set, min and max only by Repeat (whose single child is children[0]), and
// children by Concat, Alternation and Repeat.
struct Node {
    enum Kind { Empty, Set, Concat, Alternation, Repeat, LineStart, LineEnd, WordBoundary, NotWordBoundary } kind;
    ByteSet set;
    std::vector<std::unique_ptr<Node>> children;
    int min = 0;
    int max = -1; // -1: no upper bound
};

using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    return node;
}

bool isWordByte(unsigned char c) {
    return std::isalnum(c) || c == '_';
}

// Adds the other case of every ASCII letter present, e.g. {'a'} becomes {'a','A'}; classes are
// folded before negation, so "[^a]" excludes both.
ByteSet foldCase(ByteSet set) {
    for (int c = 'a'; c <= 'z'; ++c) {
        if (set.test(std::size_t(c)) || set.test(std::size_t(c - 'a' + 'A'))) {
            set.set(std::size_t(c));
            set.set(std::size_t(c - 'a' + 'A'));
        }
    }
    return set;
}

// "\s" is space plus bytes 9 to 13; an upper-case kind takes the complement, so "\D" is every byte
// but '0' to '9'.
ByteSet classEscapeSet(char kind) {
    ByteSet set;
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        bool in = false;
        switch (std::tolower(kind)) {
        case 'd':
            in = b >= '0' && b <= '9';
            break;
        case 'w':
            in = isWordByte(b);
            break;
        case 's':
            in = b == ' ' || (b >= '\t' && b <= '\r');
            break;
        }
        set.set(std::size_t(c), in);
    }
    if (std::isupper(static_cast<unsigned char>(kind)))
        set.flip();
    return set;
}

// Returns -1 for a byte that is not a hexadecimal digit, which parseEscape reports as an invalid
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Recursive descent over the expression grammar; the first error ends parsing.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // A ")" left over after the top-level alternation means a close without an open.
    NodePtr parse() {
        NodePtr root = parseAlternation();
        if (error_.empty() && pos_ < text_.size())
            fail(text_[pos_] == ')' ? "unmatched ')'" : "unexpected character");
        return error_.empty() ? std::move(root) : nullptr;
    }
    const std::string& error() const { return error_; }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    // Only the first message is kept; its offset counts in the star-expanded expression, so
    // pattern "*(" (expression ".*(") fails with "unmatched '(' at offset 3".
    void fail(const std::string& message) {
        if (error_.empty())
            error_ = message + " at offset " + std::to_string(pos_);
    }

    // A single branch is returned unwrapped, so a pattern without "|" produces no Alternation
    // node.
    NodePtr parseAlternation() {
        if (++depth_ > kMaxNesting) {
            fail("groups nested too deeply");
            return nullptr;
        }
        auto alternation = makeNode(Node::Alternation);
        alternation->children.push_back(parseConcatenation());
        while (error_.empty() && !atEnd() && peek() == '|') {
            ++pos_;
            alternation->children.push_back(parseConcatenation());
        }
        --depth_;
        if (alternation->children.size() == 1)
            return std::move(alternation->children.front());
        return alternation;
    }

    // May return a Concat with no children, which matches the empty string: "a|" accepts "" and
    // "a", and "()" accepts only "".
    NodePtr parseConcatenation() {
        auto concatenation = makeNode(Node::Concat);
        while (error_.empty() && !atEnd() && peek() != '|' && peek() != ')') {
            NodePtr term = parseTerm();
            if (term)
                concatenation->children.push_back(std::move(term));
        }
        return concatenation;
    }

    // Anchors and "\b", "\B" are zero-width and cannot be repeated; a second quantifier on one
    // atom also fails, e.g. "a+{2}" gives "nothing to repeat".
    NodePtr parseTerm() {
        const char c = peek();
        NodePtr atom;
        bool assertion = false;
        if (c == '^' || c == '$') {
            ++pos_;
            atom = makeNode(c == '^' ? Node::LineStart : Node::LineEnd);
            assertion = true;
        } else if (c == '\\' && pos_ + 1 < text_.size() && (text_[pos_ + 1] == 'b' || text_[pos_ + 1] == 'B')) {
            atom = makeNode(text_[pos_ + 1] == 'b' ? Node::WordBoundary : Node::NotWordBoundary);
            pos_ += 2;
            assertion = true;
        } else {
            atom = parseAtom();
        }
        if (!error_.empty())
            return nullptr;
        if (!atEnd() && startsQuantifier()) {
            if (assertion) {
                fail("nothing to repeat");
                return nullptr;
            }
            atom = parseQuantifier(std::move(atom));
            if (error_.empty() && !atEnd() && startsQuantifier())
                fail("nothing to repeat");
        }
        return error_.empty() ? std::move(atom) : nullptr;
    }

    bool startsQuantifier() const {
        const char c = peek();
        return c == '*' || c == '+' || c == '?' || c == '{';
    }

    // Accepts only decimal digits and reports whether at least one was read, so "{,3}" is rejected
    // by the caller.
    bool readNumber(int& out) {
        const std::size_t start = pos_;
        long value = 0;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (peek() - '0');
            if (value > kMaxRepeat + 1)
                value = kMaxRepeat + 1;
            ++pos_;
        }
        out = int(value);
        return pos_ > start;
    }

    // "*" gives 0..unbounded, "+" 1..unbounded, "?" 0..1, "{3}" 3..3, "{3,}" 3..unbounded; the
    // count checks run only after the closing brace.
    NodePtr parseQuantifier(NodePtr atom) {
        auto repeat = makeNode(Node::Repeat);
        const char c = peek();
        ++pos_;
        if (c == '*') {
            repeat->min = 0;
        } else if (c == '+') {
            repeat->min = 1;
        } else if (c == '?') {
            repeat->max = 1;
        } else {
            if (!readNumber(repeat->min)) {
                fail("invalid repeat count");
                return nullptr;
            }
            repeat->max = repeat->min;
            if (!atEnd() && peek() == ',') {
                ++pos_;
                repeat->max = -1;
                if (!atEnd() && peek() != '}' && !readNumber(repeat->max)) {
                    fail("invalid repeat count");
                    return nullptr;
                }
            }
            if (atEnd() || peek() != '}') {
                fail("unterminated repeat count");
                return nullptr;
            }
            ++pos_;
            if (repeat->min > kMaxRepeat || repeat->max > kMaxRepeat) {
                fail("repeat count above 1000");
                return nullptr;
            }
            if (repeat->max != -1 && repeat->max < repeat->min) {
                fail("repeat counts out of order");
                return nullptr;
            }
        }
        if (!atEnd() && peek() == '?')
            ++pos_; // a lazy repeat matches the same names
        repeat->children.push_back(std::move(atom));
        return repeat;
    }

    NodePtr setNode(const ByteSet& set) {
        auto node = makeNode(Node::Set);
        node->set = foldCase(set);
        return node;
    }

    // Groups only bracket and never capture; "(?:" is accepted as a plain group and any other "(?"
    // is rejected.
    NodePtr parseAtom() {
        const char c = peek();
        switch (c) {
        case '(': {
            ++pos_;
            if (!atEnd() && peek() == '?') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
                    pos_ += 2;
                } else {
                    fail("look-around assertions are not supported");
                    return nullptr;
                }
            }
            NodePtr inner = parseAlternation();
            if (!error_.empty())
                return nullptr;
            if (atEnd() || peek() != ')') {
                fail("unmatched '('");
                return nullptr;
            }
            ++pos_;
            return inner;
        }
        case '[':
            return parseClass();
        case '.': {
            ++pos_;
            ByteSet set;
            set.set();
            // "." is every byte except newline and carriage return.
            set.reset('\n');
            set.reset('\r');
            return setNode(set);
        }
        // A quantifier can only reach here at the start of a term, e.g. after "(" or "|".
        case '*':
        case '+':
        case '?':
        case '{':
            fail("nothing to repeat");
            return nullptr;
        case '\\': {
            ByteSet set;
            if (!parseEscape(set, false))
                return nullptr;
            return setNode(set);
        }
        default: {
            ++pos_;
            ByteSet set;
            set.set(static_cast<unsigned char>(c));
            return setNode(set);
        }
        }
    }

    // One escape after the backslash at pos_, as a set of bytes. Inside a class "\b" is a backspace.
    // `isClassEscape` reports a set escape (\d, \w, \s and their complements).
    bool parseEscape(ByteSet& set, bool inClass, bool* isClassEscape = nullptr) {
        ++pos_;
        if (atEnd()) {
            fail("trailing backslash");
            return false;
        }
        const char c = peek();
        ++pos_;
        if (isClassEscape)
            *isClassEscape = false;
        switch (c) {
        case 'd':
        case 'D':
        case 'w':
        case 'W':
        case 's':
        case 'S':
            set = classEscapeSet(c);
            if (isClassEscape)
                *isClassEscape = true;
            return true;
        case 't':
            set.set('\t');
            return true;
        case 'n':
            set.set('\n');
            return true;
        case 'r':
            set.set('\r');
            return true;
        case 'v':
            set.set('\v');
            return true;
        case 'f':
            set.set('\f');
            return true;
        // "\0" is the NUL byte only; no further octal digits are read.
        case '0':
            set.set(0);
            return true;
        case 'b':
            if (inClass) {
                set.set('\b');
                return true;
            }
            break;
        // A letter modulo 32 gives its control byte: 'A' (65) and 'a' (97) both give 1.
        case 'c':
            if (!atEnd() && std::isalpha(static_cast<unsigned char>(peek()))) {
                set.set(std::size_t(peek() % 32));
                ++pos_;
                return true;
            }
            set.set('\\');
            --pos_; // "\c" without a letter is a backslash followed by "c"
            return true;
        // Exactly two digits after "x" and four after "u" are required, so "\x4" fails.
        case 'x':
        case 'u': {
            const int digits = c == 'x' ? 2 : 4;
            long value = 0;
            for (int i = 0; i < digits; ++i) {
                const int h = atEnd() ? -1 : hexValue(peek());
                if (h < 0) {
                    fail("invalid hexadecimal escape");
                    return false;
                }
                value = value * 16 + h;
                ++pos_;
            }
            if (value < 256)
                set.set(std::size_t(value)); // a character beyond one byte never occurs in a name
            return true;
        }
        default:
            break;
        }
        // Other escaped bytes are literal: "\." matches a dot.
        if (c >= '1' && c <= '9') {
            fail("back-references are not supported");
            return false;
        }
        set.set(static_cast<unsigned char>(c));
        return true;
    }

    // "[]" is an empty class that matches nothing and "[^]" matches any byte; a "-" right before
    // "]" is literal, as in "[a-]".
    NodePtr parseClass() {
        ++pos_;
        bool negated = false;
        if (!atEnd() && peek() == '^') {
            negated = true;
            ++pos_;
        }
        ByteSet set;
        while (true) {
            if (atEnd()) {
                fail("unmatched '['");
                return nullptr;
            }
            if (peek() == ']') {
                ++pos_;
                break;
            }
            ByteSet low;
            bool lowIsSet = false;
            int lowByte = -1;
            if (!classAtom(low, lowIsSet, lowByte))
                return nullptr;
            // A range needs a byte on each side and low not above high: "[z-a]" fails, and so does
            // "[\d-z]" since "\d" is a set.
            if (pos_ + 1 < text_.size() && peek() == '-' && text_[pos_ + 1] != ']') {
                ++pos_;
                ByteSet high;
                bool highIsSet = false;
                int highByte = -1;
                if (!classAtom(high, highIsSet, highByte))
                    return nullptr;
                if (lowIsSet || highIsSet) {
                    fail("invalid range in class");
                    return nullptr;
                }
                if (lowByte > highByte) {
                    fail("range out of order in class");
                    return nullptr;
                }
                for (int b = lowByte; b <= highByte; ++b)
                    set.set(std::size_t(b));
            } else {
                set |= low;
            }
        }
        // Folding before negation keeps negated classes case-insensitive too.
        set = foldCase(set);
        if (negated)
            set.flip();
        auto node = makeNode(Node::Set);
        node->set = set;
        return node;
    }

    // One member of a class: a byte (lowByte) or a set escape (isSet).
    bool classAtom(ByteSet& set, bool& isSet, int& lowByte) {
        // For a single byte, lowByte ends as that byte, the highest member found by the scan.
        if (peek() == '\\') {
            if (!parseEscape(set, true, &isSet))
                return false;
        } else {
            set.set(static_cast<unsigned char>(peek()));
            ++pos_;
        }
        if (!isSet) {
            for (int b = 0; b < 256; ++b)
                if (set.test(std::size_t(b)))
                    lowByte = b;
            if (lowByte < 0)
                isSet = true; // "\u" beyond one byte: an empty member, not usable in a range
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;
};

// Char matches one byte from sets_[x]; Split continues at both x and y; Jump continues at x;
// assertions continue at pc + 1 when they hold; Match accepts.
class Compiler {
public:
    Compiler(std::vector<Instruction>& program, std::vector<ByteSet>& sets) : program_(program), sets_(sets) {}

    bool compile(const Node& root) {
        emit(root);
        if (!tooLarge_)
            add({Op::Match});
        return !tooLarge_;
    }

private:
    // Past the cap it sets tooLarge_ and returns an index one past the end, which patchX and
    // patchY skip, so emission can unwind without writing.
    int add(Instruction instruction) {
        if (program_.size() >= kMaxProgram) {
            tooLarge_ = true;
            return int(program_.size());
        }
        program_.push_back(instruction);
        return int(program_.size()) - 1;
    }
    int here() const { return int(program_.size()); }
    void patchX(int at, int target) {
        if (at < int(program_.size()))
            program_[std::size_t(at)].x = target;
    }
    void patchY(int at, int target) {
        if (at < int(program_.size()))
            program_[std::size_t(at)].y = target;
    }

    void emit(const Node& node) {
        if (tooLarge_)
            return;
        switch (node.kind) {
        case Node::Empty:
            break;
        case Node::Set:
            // Every Set node, each repeated copy included, gets its own entry in sets_.
            sets_.push_back(node.set);
            add({Op::Char, int(sets_.size()) - 1});
            break;
        case Node::Concat:
            for (const NodePtr& child : node.children)
                emit(*child);
            break;
        // "a|b|c" becomes Split(1,3), Char a, Jump 7, Split(4,6), Char b, Jump 7, Char c, so every
        // branch but the last jumps past the end.
        case Node::Alternation: {
            std::vector<int> jumps;
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                if (i + 1 < node.children.size()) {
                    const int split = add({Op::Split});
                    patchX(split, here());
                    emit(*node.children[i]);
                    jumps.push_back(add({Op::Jump}));
                    patchY(split, here());
                } else {
                    emit(*node.children[i]);
                }
            }
            for (int jump : jumps)
                patchX(jump, here());
            break;
        }
        // "a{2,4}" becomes Char a, Char a, Split(3,6), Char a, Split(5,6), Char a: two required
        // copies, then optional ones whose splits all skip to the end.
        case Node::Repeat: {
            const Node& child = *node.children.front();
            for (int i = 0; i < node.min && !tooLarge_; ++i)
                emit(child);
            // Split enters the body or leaves, and the body jumps back to the split; a body that
            // can match nothing forms a zero-width cycle, which the seen stamps in matches break.
            if (node.max == -1) {
                const int split = add({Op::Split});
                patchX(split, here());
                emit(child);
                const int jump = add({Op::Jump});
                patchX(jump, split);
                patchY(split, here());
            } else {
                std::vector<int> splits;
                for (int i = node.min; i < node.max && !tooLarge_; ++i) {
                    const int split = add({Op::Split});
                    patchX(split, here());
                    splits.push_back(split);
                    emit(child);
                }
                for (int split : splits)
                    patchY(split, here());
            }
            break;
        }
        case Node::LineStart:
            add({Op::LineStart});
            break;
        case Node::LineEnd:
            add({Op::LineEnd});
            break;
        case Node::WordBoundary:
            add({Op::WordBoundary});
            break;
        case Node::NotWordBoundary:
            add({Op::NotWordBoundary});
            break;
        }
    }

    std::vector<Instruction>& program_;
    std::vector<ByteSet>& sets_;
    bool tooLarge_ = false;
};

// "*" becomes ".*"; nothing else of the pattern changes.
std::string expandStars(std::string_view pattern) {
    // Every star is expanded, even after a backslash: "\*" becomes "\.*", an escaped dot followed
    // by a repeat.
    std::string expanded;
    expanded.reserve(pattern.size() * 2);
    for (char c : pattern) {
        if (c == '*')
            expanded += ".*";
        else
            expanded += c;
    }
    return expanded;
}

} // namespace

// A failed pattern keeps error_ set and program_ and sets_ empty.
TqWildcardPattern::TqWildcardPattern(const TqString& pattern) {
    const std::string expression = expandStars(pattern.view());
    Parser parser(expression);
    NodePtr root = parser.parse();
    if (!root) {
        error_ = TqString(parser.error());
        return;
    }
    Compiler compiler(program_, sets_);
    // The program and sets are cleared so that an oversized pattern leaves no partial program.
    if (!compiler.compile(*root)) {
        program_.clear();
        sets_.clear();
        error_ = "pattern too large";
        return;
    }
    valid_ = true;
}

// Runs a set of live instructions over the name; the work is bounded by the name length times the
// program size.
bool TqWildcardPattern::matches(std::string_view name) const {
    if (!valid_)
        return false;
    const std::size_t size = program_.size();
    std::vector<int> current, next, stack;
    // Stamps each instruction with the position it last entered a list at; size_t(-1) equals no
    // position, so every instruction starts unseen.
    std::vector<std::size_t> seen(size, std::size_t(-1));
    current.reserve(size);
    next.reserve(size);

    // Follows jumps, splits and assertions from `start` at byte position `at`, collecting the
    // instructions that consume a byte or accept. Each instruction enters a list at most once per
    // position, which bounds the work and ends empty loops.
    auto addThread = [&](std::vector<int>& list, int start, std::size_t at) {
        stack.push_back(start);
        while (!stack.empty()) {
            const int pc = stack.back();
            stack.pop_back();
            if (seen[std::size_t(pc)] == at)
                continue;
            seen[std::size_t(pc)] = at;
            const Instruction& instruction = program_[std::size_t(pc)];
            switch (instruction.op) {
            case Op::Char:
            case Op::Match:
                list.push_back(pc);
                break;
            case Op::Jump:
                stack.push_back(instruction.x);
                break;
            case Op::Split:
                // Both successors are followed; pushing y first only makes x popped first, which
                // cannot change a yes-or-no result.
                stack.push_back(instruction.y);
                stack.push_back(instruction.x);
                break;
            case Op::LineStart:
                // LineStart and LineEnd hold only at the start and end of the whole name, so "^"
                // and "$" anchor the name, not lines inside it.
                if (at == 0)
                    stack.push_back(pc + 1);
                break;
            case Op::LineEnd:
                if (at == name.size())
                    stack.push_back(pc + 1);
                break;
            case Op::WordBoundary:
            case Op::NotWordBoundary: {
                // At position 0 of "ab", before is false and after is true, so "\b" holds there
                // and "\B" does not.
                const bool before = at > 0 && isWordByte(static_cast<unsigned char>(name[at - 1]));
                const bool after = at < name.size() && isWordByte(static_cast<unsigned char>(name[at]));
                if ((before != after) == (instruction.op == Op::WordBoundary))
                    stack.push_back(pc + 1);
                break;
            }
            }
        }
    };

    addThread(current, 0, 0);
    // The scan stops as soon as no instruction survives a byte.
    for (std::size_t i = 0; i < name.size() && !current.empty(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        next.clear();
        for (int pc : current) {
            const Instruction& instruction = program_[std::size_t(pc)];
            // Only a Char instruction whose set holds the byte moves on, to pc + 1 at the next
            // position.
            if (instruction.op == Op::Char && sets_[std::size_t(instruction.x)].test(byte))
                addThread(next, pc + 1, i + 1);
        }
        current.swap(next);
        if (i + 1 == name.size())
            break;
    }
    // Only instructions live after the last byte count, so the whole name must match: "a" matches
    // "a" and "A" but not "ab".
    if (name.empty() || !current.empty()) {
        for (int pc : current)
            if (program_[std::size_t(pc)].op == Op::Match)
                return true;
    }
    return false;
}
