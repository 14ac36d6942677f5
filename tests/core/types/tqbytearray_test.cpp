/*
 * Exercises TqByteArray, a byte buffer that tells a null array from an empty one and keeps a zero
 * byte right after its last byte. Table-driven tests pass constructors, edits, parts, comparisons
 * and conversions through three shared helpers: bytes() compares the full content,
 * expectTerminated() reads the byte at index size(), and expectThrowText() matches exception text
 * exactly. The null-versus-empty outcome is checked after nearly every operation, since many
 * results must pick one or the other. A seeded random run of 20000 mixed edits is replayed against
 * a std::string model to catch drift that the fixed cases miss.
 */
#include "core/types/tqbytearray.h"

#include "core/types/tqstring.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Goes through std::string so embedded zero bytes take part in the comparison, where a C-string
// compare would stop at the first one.
std::string bytes(const TqByteArray& b) {
    return b.toStdString();
}

// The terminating zero must follow the last byte after every operation.
void expectTerminated(const TqByteArray& b) {
    // ASSERT in a void helper returns only from the helper, so the caller's test goes on; the
    // check keeps the next line from reading through a null pointer.
    ASSERT_NE(b.constData(), nullptr);
    // Index size() is one past the last byte. Because the null and empty cases also come through
    // here, constData() must give a readable zero even for a null array.
    EXPECT_EQ(b.constData()[b.size()], '\0');
}

// Fails when f returns normally and compares what() byte for byte, so any change to a message
// breaks the test; exceptions not derived from std::exception pass straight through.
template <typename F>
void expectThrowText(F&& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace

// Only the default constructor, (nullptr, 0) and a null C string give a null array; an empty
// std::string or TqString gives a non-null empty one, and embedded zero bytes are kept from both.
TEST(TqByteArray, ConstructionDecidesNullOrEmpty) {
    struct Case {
        const char* name;
        TqByteArray value;
        bool null;
        std::string content;
    };
    // A real pointer with length 0 has to be told apart from nullptr with length 0, and this array
    // supplies one.
    const char text[] = "abc";
    const Case cases[] = {
        {"default", TqByteArray(), true, ""},
        {"null pointer, length 0", TqByteArray(nullptr, 0), true, ""},
        {"valid pointer, length 0", TqByteArray(text, 0), false, ""},
        {"valid pointer, length 2", TqByteArray(text, 2), false, "ab"},
        {"empty std::string", TqByteArray(std::string()), false, ""},
        {"std::string with zero bytes", TqByteArray(std::string("a\0b", 3)), false, std::string("a\0b", 3)},
        {"null text", TqByteArray(static_cast<const char*>(nullptr)), true, ""},
        {"text", TqByteArray("xyz"), false, "xyz"},
        {"TqString", TqByteArray(TqString("p\0q", 3)), false, std::string("p\0q", 3)},
        {"empty TqString", TqByteArray(TqString()), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.isNull(), c.null);
        EXPECT_EQ(c.value.size(), c.content.size());
        EXPECT_EQ(bytes(c.value), c.content);
        expectTerminated(c.value);
    }
    // A null pointer with a positive length throws instead of being read; the first check pins the
    // message and the second the exception type.
    expectThrowText([] { TqByteArray b(nullptr, 3); }, "TqByteArray: null data with length.");
    EXPECT_THROW(TqByteArray(nullptr, 3), std::invalid_argument);
}

// Runs over a null, an empty and a filled source, so copies, assignments and moves must carry the
// null flag as well as the bytes.
TEST(TqByteArray, CopyAndMoveKeepNullFlagAndLeaveSourceNull) {
    // source is taken by value, so each pass works on its own copy and the list itself is never
    // moved from.
    for (TqByteArray source : {TqByteArray(), TqByteArray("", 0), TqByteArray("abc")}) {
        SCOPED_TRACE(bytes(source) + (source.isNull() ? " (null)" : ""));
        TqByteArray copy(source);
        EXPECT_EQ(copy.isNull(), source.isNull());
        EXPECT_TRUE(copy == source);
        TqByteArray assigned("zzzz");
        assigned = source;
        EXPECT_TRUE(assigned == source);
        expectTerminated(assigned);

        // Moves come from a fresh copy because source is still needed afterwards as the reference
        // value.
        TqByteArray moveSource(source);
        TqByteArray moved(std::move(moveSource));
        EXPECT_TRUE(moved == source);
        // A moved-from array is null but still terminated, so it can still be read.
        EXPECT_TRUE(moveSource.isNull());
        expectTerminated(moveSource);

        TqByteArray moveAssigned("q");
        moveAssigned = std::move(moved);
        EXPECT_TRUE(moveAssigned == source);
        EXPECT_TRUE(moved.isNull());
        EXPECT_EQ(moved.size(), 0u);
    }
    // Self copy-assignment and then self move-assignment through aliases: the content must survive
    // both, so the source must not be released before it has been read.
    TqByteArray self("abc");
    const TqByteArray& alias = self;
    self = alias;
    EXPECT_EQ(bytes(self), "abc");
    TqByteArray& moveAlias = self;
    self = std::move(moveAlias);
    EXPECT_EQ(bytes(self), "abc");
}

// Each operation, even one that changes no byte, turns a default-constructed array into a non-null
// empty one; data() counts too because it hands out a writable pointer.
TEST(TqByteArray, ChangingOperationsTurnNullIntoEmpty) {
    const std::pair<const char*, std::function<void(TqByteArray&)>> ops[] = {
        {"clear", [](TqByteArray& b) { b.clear(); }},
        {"data", [](TqByteArray& b) { b.data(); }},
        {"resize 0", [](TqByteArray& b) { b.resize(0, 'x'); }},
        {"insertData null pointer length 0", [](TqByteArray& b) { b.insertData(0, nullptr, 0); }},
        {"append null", [](TqByteArray& b) { b.append(TqByteArray()); }},
        {"append empty", [](TqByteArray& b) { b.append(TqByteArray("", 0)); }},
        {"remove(0, 1)", [](TqByteArray& b) { b.remove(0, 1); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        TqByteArray b;
        op(b);
        EXPECT_FALSE(b.isNull());
        EXPECT_TRUE(b.isEmpty());
        expectTerminated(b);
    }
}

// A rejected insert throws before any state changes: a null array stays null and a filled one
// keeps its bytes.
TEST(TqByteArray, FailedChecksLeaveArrayUnchanged) {
    TqByteArray b;
    expectThrowText([&] { b.insertData(0, nullptr, 2); }, "TqByteArray: null pointer with positive length.");
    EXPECT_TRUE(b.isNull());

    TqByteArray filled("abc");
    EXPECT_THROW(filled.insertData(1, nullptr, 2), std::invalid_argument);
    EXPECT_EQ(bytes(filled), "abc");
}

// An index equal to size() is refused for null, empty and filled arrays alike, and the non-const
// and const operators use different messages.
TEST(TqByteArray, IndexingIsBoundsChecked) {
    TqByteArray null;
    TqByteArray empty("", 0);
    TqByteArray abc("abc");
    const TqByteArray& constAbc = abc;
    for (TqByteArray* b : {&null, &empty, &abc}) {
        const std::size_t past = b->size();
        expectThrowText([&] { (*b)[past]; }, "TqByteArray::operator[] out of range.");
        // std::as_const selects the const overload on the same object.
        expectThrowText([&] { std::as_const(*b)[past]; }, "TqByteArray::operator[] const out of range.");
    }
    // The failed accesses did not turn the null array into an empty one.
    EXPECT_TRUE(null.isNull());
    // The non-const operator returns a writable reference, and the write is visible through the
    // const alias to the same object.
    abc[1] = 'X';
    EXPECT_EQ(constAbc[1], 'X');
    EXPECT_EQ(constAbc[2], 'c');
}

TEST(TqByteArray, InsertDataAndAppendIncludingSelf) {
    TqByteArray b("abc");
    b.append(b);
    EXPECT_EQ(bytes(b), "abcabc");
    expectTerminated(b);

    // Part of itself, inserted in the middle: the source moves while the buffer grows.
    TqByteArray c("0123456789");
    // Worked example: bytes 2..7 ("234567") go in at position 5, giving "01234" + "234567" +
    // "56789". The source pointer lies inside c, so it must be copied before the buffer grows or
    // moves.
    c.insertData(5, c.constData() + 2, 6);
    EXPECT_EQ(bytes(c), "0123423456756789");

    TqByteArray d("xy");
    d.insertData(0, "ab", 2);
    d.insertData(d.size(), "cd", 2);
    // Any position at or past size() behaves like size().
    d.insertData(100, "!", 1); // past the end: appended, nothing outside the array touched
    EXPECT_EQ(bytes(d), "abxycd!");
    // Prepending itself doubles the content, with the original bytes both first and last.
    d.prepend(d);
    EXPECT_EQ(bytes(d), "abxycd!abxycd!");
}

// A negative start counts as 0 with the length kept, so (-5, 2) drops "ab"; the length is clamped
// to what remains, and a start at or past the end or a length of 0 or less removes nothing. The
// array is never null afterwards.
TEST(TqByteArray, RemoveClampsItsRange) {
    struct Case {
        int pos;
        int len;
        const char* expected;
    };
    const Case cases[] = {
        {-5, 2, "cdef"}, {6, 1, "abcdef"}, {2, 0, "abcdef"}, {4, 100, "abcd"}, {0, -1, "abcdef"},
        {100, 1, "abcdef"}, {0, 6, ""}, {1, 2, "adef"}, {5, 1, "abcde"}, {-1, 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.len));
        TqByteArray b("abcdef");
        TqByteArray& ret = b.remove(c.pos, c.len);
        // remove returns *this, so calls can be chained.
        EXPECT_EQ(&ret, &b);
        EXPECT_EQ(bytes(b), c.expected);
        EXPECT_FALSE(b.isNull());
        expectTerminated(b);
    }
}

TEST(TqByteArray, PartsFollowNullRules) {
    const TqByteArray abc("abcdef");
    struct Case {
        const char* name;
        TqByteArray result;
        const char* expected; // nullptr: a null array
    };
    // Every part that would be empty comes back null, even when taken from an empty or null
    // source, and every non-empty one is non-null. A length of -1 means up to the end, and the
    // INT_MAX and ~size_t(0) cases show that start plus length does not wrap.
    const Case cases[] = {
        {"mid(-1,-1)", abc.mid(-1, -1), "abcdef"},
        {"mid(6,1)", abc.mid(6, 1), nullptr},
        {"mid(2,2)", abc.mid(2, 2), "cd"},
        {"mid(1,0)", abc.mid(1, 0), nullptr},
        {"mid(4)", abc.mid(4), "ef"},
        {"mid(3,100)", abc.mid(3, 100), "def"},
        {"mid(INT_MAX,INT_MAX)", abc.mid(2147483647, 2147483647), nullptr},
        {"left(0)", abc.left(0), nullptr},
        {"left(-3)", abc.left(-3), nullptr},
        {"left(100)", abc.left(100), "abcdef"},
        {"left(2)", abc.left(2), "ab"},
        {"slice(0,0)", abc.slice(0, 0), nullptr},
        {"slice(1,2)", abc.slice(1, 2), "bc"},
        {"slice(4,100) clamped", abc.slice(4, 100), "ef"},
        {"slice(6,1) clamped", abc.slice(6, 1), nullptr},
        {"slice(huge,huge) clamped", abc.slice(~std::size_t(0), ~std::size_t(0)), nullptr},
        {"empty.left(1)", TqByteArray("", 0).left(1), nullptr},
        {"empty.mid(0)", TqByteArray("", 0).mid(0), nullptr},
        {"null.mid(0)", TqByteArray().mid(0), nullptr},
        {"null.slice(0,1)", TqByteArray().slice(0, 1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An expected value of nullptr stands for a null result.
        EXPECT_EQ(c.result.isNull(), c.expected == nullptr);
        EXPECT_EQ(bytes(c.result), c.expected ? c.expected : "");
        expectTerminated(c.result);
    }
}

// Growing fills only the new bytes with the fill value; shrinking moves the terminator to the new
// end.
TEST(TqByteArray, ResizeFillsAndMovesTerminator) {
    TqByteArray b("ab");
    b.resize(4, 'x');
    EXPECT_EQ(bytes(b), "abxx");
    expectTerminated(b);
    b.resize(1);
    EXPECT_EQ(bytes(b), "a");
    EXPECT_EQ(b.constData()[1], '\0');
    // Growing again must not reveal the bytes cut off before.
    b.resize(3, 'y');
    EXPECT_EQ(bytes(b), "ayy");

    // Resizing a null array gives ordinary content.
    TqByteArray n;
    n.resize(2, 'z');
    EXPECT_EQ(bytes(n), "zz");
}

TEST(TqByteArray, EnsureNullTerminatorRepairsWrittenTerminator) {
    TqByteArray b("abc");
    // data() also reaches the terminator slot at index size(); writing there does not change
    // size().
    b.data()[3] = 'x';
    // Rewrites the zero at size() and leaves the content alone.
    b.ensureNullTerminator();
    EXPECT_EQ(bytes(b), "abc");
    expectTerminated(b);
    // Even a null array ends up with a readable terminator.
    TqByteArray null;
    null.ensureNullTerminator();
    expectTerminated(null);
}

// Ordering compares bytes as unsigned values and puts a shorter prefix first, so "ab" < "b" and
// "\x7f" < "\x80". Equality tells null from empty, yet neither of those two orders below the
// other.
TEST(TqByteArray, OrderingAndEquality) {
    const TqByteArray null;
    const TqByteArray empty("", 0);
    struct Case {
        TqByteArray a;
        TqByteArray b;
        bool less;    // a < b
        bool greater; // b < a
        bool equal;
    };
    const Case cases[] = {
        {null, empty, false, false, false},
        {null, null, false, false, true},
        {empty, TqByteArray("", 0), false, false, true},
        {empty, TqByteArray("a"), true, false, false},
        {null, TqByteArray("a"), true, false, false},
        {TqByteArray("ab"), TqByteArray("b"), true, false, false},
        {TqByteArray("a"), TqByteArray("ab"), true, false, false},
        {TqByteArray("ab"), TqByteArray("abc"), true, false, false},
        {TqByteArray("\x7f"), TqByteArray("\x80"), true, false, false},
        {TqByteArray(std::string("a\0b", 3)), TqByteArray(std::string("a\0c", 3)), true, false, false},
        {TqByteArray("abc"), TqByteArray("abc"), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(bytes(c.a) + (c.a.isNull() ? "(null)" : "") + " vs " + bytes(c.b) +
                     (c.b.isNull() ? "(null)" : ""));
        // Both directions are checked for < and ==, and != must be the exact opposite of ==.
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.b < c.a, c.greater);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

// Embedded and trailing zero bytes survive TqByteArray to TqString and back; null and empty arrays
// both give an empty TqString.
TEST(TqByteArray, ZeroBytesSurviveConversions) {
    const std::string raw("a\0b\0", 4);
    const TqByteArray b(raw);
    EXPECT_EQ(b.toStdString(), raw);
    const TqString s(b);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.toStdString(), raw);
    EXPECT_TRUE(TqString(TqByteArray()).isEmpty());
    EXPECT_TRUE(TqString(TqByteArray("", 0)).isEmpty());
    EXPECT_EQ(TqByteArray(s), b);
}

TEST(TqByteArray, HexTextBothWays) {
    // Two lowercase digits per byte, high nibble first, with the leading zero kept.
    EXPECT_EQ(bytes(TqByteArray("\x0f\xa0", 2).toHex()), "0fa0");
    EXPECT_EQ(bytes(TqByteArray(std::string("\x00\xff\x7f\x80", 4)).toHex()), "00ff7f80");
    // A null input stays null, while an empty one gives a non-null empty result.
    EXPECT_TRUE(TqByteArray().toHex().isNull());
    const TqByteArray emptyHex = TqByteArray("", 0).toHex();
    EXPECT_FALSE(emptyHex.isNull());
    EXPECT_TRUE(emptyHex.isEmpty());

    struct Case {
        const char* text;
        bool ok;
        std::string expected;
    };
    // fromHex accepts either letter case but needs an even number of pure hex digits, with no
    // spaces. On failure ok is false and the result is empty but not null.
    const Case cases[] = {
        {"0fa0", true, "\x0f\xa0"}, {"0FA0", true, "\x0f\xa0"}, {"", true, ""},
        {"0fa", false, ""},         {"0g", false, ""},          {"0f a0", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // ok starts at the opposite of the expected value, so the test can see that fromHex writes
        // it on every path.
        bool ok = !c.ok;
        const TqByteArray out = TqByteArray::fromHex(TqByteArray(c.text), &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(bytes(out), c.expected);
        EXPECT_FALSE(out.isNull());
    }
    bool ok = false;
    // A null input gives a null output and still reports success.
    EXPECT_TRUE(TqByteArray::fromHex(TqByteArray(), &ok).isNull());
    EXPECT_TRUE(ok);
}

TEST(TqByteArray, SearchHelpers) {
    const TqByteArray b("abcabc");
    EXPECT_TRUE(b.startsWith(TqByteArray("abc")));
    // The null array counts as a prefix of anything.
    EXPECT_TRUE(b.startsWith(TqByteArray()));
    EXPECT_FALSE(b.startsWith(TqByteArray("abd")));
    EXPECT_FALSE(TqByteArray("ab").startsWith(TqByteArray("abc")));
    EXPECT_EQ(b.indexOf('c'), 2);
    // indexOf searches from the given position onward, so the second 'c', at 5, is found.
    EXPECT_EQ(b.indexOf('c', 3), 5);
    EXPECT_EQ(b.indexOf('z'), -1);
    EXPECT_EQ(b.indexOf(TqByteArray("ca")), 2);
    EXPECT_EQ(b.indexOf(TqByteArray("bc"), 2), 4);
    // A start past the end finds nothing and returns -1 instead of throwing.
    EXPECT_EQ(b.indexOf(TqByteArray("bc"), 100), -1);
}

// Queue-like use (append at the end, consume from the front, occasional edits) checked byte for
// byte against std::string, so the front offset never shows through.
TEST(TqByteArray, MixedEditsMatchStdString) {
    // A fixed seed makes every run the same, so the step number in a failure can be replayed.
    std::mt19937 rng(12345);
    TqByteArray b;
    std::string model;
    // uniform_int_distribution includes both ends, so pick(99) gives 0..99 and the thresholds
    // below are percentages: 40 append, 40 front removal, 5 middle removal, 5 insert, 3 resize, 3
    // copy-and-move, 2 self-insert, and the rest checks parts.
    auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(rng); };
    for (int step = 0; step < 20000; ++step) {
        const std::size_t op = pick(99);
        if (op < 40) {
            std::string chunk(pick(200), '\0');
            for (char& ch : chunk)
                ch = static_cast<char>(pick(255));
            b.insertData(b.size(), chunk.data(), chunk.size());
            model += chunk;
        } else if (op < 80) {
            const int n = static_cast<int>(pick(120));
            b.remove(0, n);
            // The model clamps n itself, as remove does for lengths past the end.
            model.erase(0, std::min<std::size_t>(n, model.size()));
        } else if (op < 85) {
            const std::size_t pos = pick(model.size());
            const std::size_t n = pick(20);
            b.remove(static_cast<int>(pos), static_cast<int>(n));
            // pos can equal the size, where remove does nothing, so the model skips the erase as
            // well.
            if (pos < model.size())
                model.erase(pos, n);
        } else if (op < 90) {
            const std::size_t pos = pick(model.size());
            b.insertData(pos, "XYZ", 3);
            model.insert(pos, "XYZ");
        } else if (op < 93) {
            const std::size_t n = pick(model.size() + 50);
            b.resize(n, '#');
            model.resize(n, '#');
        } else if (op < 96) {
            // Round trip through a copy and a move assignment; the content and terminator checks
            // below must still hold.
            TqByteArray copy(b);
            b = std::move(copy);
        } else if (op < 98 && !model.empty()) {
            // Self-insert from the live range while a consumed prefix may exist.
            const std::size_t from = pick(model.size() - 1);
            const std::size_t n = pick(model.size() - from);
            // The source points into b itself, possibly past a consumed prefix.
            b.insertData(0, b.constData() + from, n);
            model.insert(0, model.substr(from, n));
        } else {
            // mid(3, 40) of 3 bytes or fewer is empty, and the model mirrors that.
            const std::string expected = model.size() > 3 ? model.substr(3, 40) : std::string();
            EXPECT_EQ(bytes(b.mid(3, 40)), expected);
            EXPECT_EQ(bytes(b.slice(3, 40)), expected);
            EXPECT_EQ(bytes(b.left(40)), model.substr(0, 40));
            const char last = model.empty() ? 'x' : model.back();
            // npos converted to long long gives -1, which is the value indexOf uses for not found;
            // on an empty model the 'x' is never found.
            EXPECT_EQ(b.indexOf(last), static_cast<long long>(model.find(last)));
        }
        // ASSERT stops at the first divergence, so the reported step is the one that broke.
        ASSERT_EQ(b.size(), model.size()) << "step " << step;
        ASSERT_EQ(bytes(b), model) << "step " << step;
        ASSERT_EQ(b.constData()[b.size()], '\0') << "step " << step;
    }
}

// The hash agrees with equality, so a front removal must not change it: "xxabc" with "xx" removed
// hashes like "abc".
TEST(TqByteArray, HashAgreesWithEquality) {
    const std::hash<TqByteArray> h;
    EXPECT_EQ(h(TqByteArray("abc")), h(TqByteArray(std::string("abc"))));
    TqByteArray consumed("xxabc");
    consumed.remove(0, 2);
    EXPECT_EQ(consumed, TqByteArray("abc"));
    EXPECT_EQ(h(consumed), h(TqByteArray("abc")));
}
