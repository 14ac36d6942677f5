/*
 * Checks the JSON value type: which kind each constructor gives, how toString and the typed reads
 * convert each kind, that copies, assignments and moves act on whole trees, how TqJsonObject and
 * TqJsonArray index, and what takeObject and takeArray leave behind. Most tests print through
 * TqJsonDocument::toJson, so expected texts use the default writer form, with ": " after each key
 * and no space after commas. Table rows pass their name or text to the failure message, so a
 * mismatch points at its case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/types/TqJsonDocument"

namespace {

// Serialises a value in the document's default format, which is the form the expected strings
// below are written in.
std::string compact(const TqJsonValue& value) {
    return TqJsonDocument(value).toJson().toStdString();
}

} // namespace

// toString gives the text of each scalar and returns the fallback only for objects and arrays; a
// Null value prints as null rather than the fallback. A null char pointer builds an empty String,
// not Null. The 4294967295u and LLONG_MIN rows check that unsigned and extreme integers keep their
// full value.
TEST(TqJsonValue, ConstructorsGiveTheirKinds) {
    const char* nullText = nullptr;
    const struct {
        TqJsonValue value;
        TqJsonValue::Type type;
        const char* text;
    } cases[] = {
        {TqJsonValue(), TqJsonValue::Null, "null"},
        {TqJsonValue(true), TqJsonValue::Bool, "true"},
        {TqJsonValue(-5), TqJsonValue::Integer, "-5"},
        {TqJsonValue(4294967295u), TqJsonValue::Integer, "4294967295"},
        {TqJsonValue(LLONG_MIN), TqJsonValue::Integer, "-9223372036854775808"},
        {TqJsonValue(2.5), TqJsonValue::Double, "2.500000"},
        {TqJsonValue(std::string("a\"b")), TqJsonValue::String, "a\"b"},
        {TqJsonValue(TqString("t")), TqJsonValue::String, "t"},
        {TqJsonValue("c"), TqJsonValue::String, "c"},
        {TqJsonValue(nullText), TqJsonValue::String, ""},
        {TqJsonValue(TqJsonObject()), TqJsonValue::Object, "default"},
        {TqJsonValue(TqJsonArray()), TqJsonValue::Array, "default"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.type(), c.type) << c.text;
        EXPECT_EQ(c.value.toString("default").toStdString(), c.text);
    }
    // A default document holds a Null root.
    EXPECT_TRUE(TqJsonDocument().root().isNull());
}

// Unlike the writer's shortest form, toString prints doubles with six fixed decimals, so 0.1 shows
// as 0.100000 and 1e20 shows every one of its digits.
TEST(TqJsonValue, ToStringPrintsDoublesInFixedNotation) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2.5, "2.500000"},
        {-0.125, "-0.125000"},
        {0.1, "0.100000"},
        {1e20, "100000000000000000000.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TqJsonValue(c.value).toString().toStdString(), c.text);
    EXPECT_EQ(TqJsonValue(-42).toString().toStdString(), "-42");
    // The largest finite double has 309 digits before the point; adding ".000000" gives 316
    // characters, which checks that long fixed output is not cut at some fixed width.
    EXPECT_EQ(TqJsonValue(1.7976931348623157e308).toString().size(), 309u + 7u);
}

// Each row states what the four numeric reads give for one kind. Only Bool, Integer and Double
// convert; strings, even "42" or "true", read as zero or false. toInt keeps the low 32 bits of a
// wider integer (2^32 + 5 gives 5). Doubles truncate toward zero and saturate at the target's
// limits, so 1e10 gives INT_MAX and 2^63, one past INT64_MAX, gives INT64_MAX.
TEST(TqJsonValue, TypedReadsFollowTheKind) {
    TqJsonObject object;
    object["k"] = 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        TqJsonValue value;
        bool asBool;
        int asInt;
        std::int64_t asLongLong;
        double asDouble;
    } cases[] = {
        {"null", TqJsonValue(), false, 0, 0, 0.0},
        {"true", TqJsonValue(true), true, 1, 1, 1.0},
        {"false", TqJsonValue(false), false, 0, 0, 0.0},
        {"int 0", TqJsonValue(0), false, 0, 0, 0.0},
        {"int -3", TqJsonValue(-3), true, -3, -3, -3.0},
        {"int 2^32+5", TqJsonValue(4294967301LL), true, 5, 4294967301LL, 4294967301.0},
        {"double 0", TqJsonValue(0.0), false, 0, 0, 0.0},
        {"double 2.9", TqJsonValue(2.9), true, 2, 2, 2.9},
        {"double -2.9", TqJsonValue(-2.9), true, -2, -2, -2.9},
        {"double 1e10", TqJsonValue(1e10), true, INT_MAX, 10000000000LL, 1e10},
        {"double -1e300", TqJsonValue(-1e300), true, INT_MIN, INT64_MIN, -1e300},
        {"double 1e300", TqJsonValue(1e300), true, INT_MAX, INT64_MAX, 1e300},
        {"double 2^63", TqJsonValue(9223372036854775808.0), true, INT_MAX, INT64_MAX, 9223372036854775808.0},
        {"string 42", TqJsonValue("42"), false, 0, 0, 0.0},
        {"string true", TqJsonValue("true"), false, 0, 0, 0.0},
        {"object", TqJsonValue(object), false, 0, 0, 0.0},
        {"array", TqJsonValue(TqJsonArray{1}), false, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.toBool(), c.asBool) << c.name;
        EXPECT_EQ(c.value.toInt(), c.asInt) << c.name;
        EXPECT_EQ(c.value.toLongLong(), c.asLongLong) << c.name;
        EXPECT_EQ(c.value.toDouble(), c.asDouble) << c.name;
        // toObject and toArray return an empty container for any other kind; the object and array
        // rows each hold one entry, so only they report size 1.
        EXPECT_EQ(c.value.toObject().size(), c.value.isObject() ? 1u : 0u) << c.name;
        EXPECT_EQ(c.value.toArray().size(), c.value.isArray() ? 1u : 0u) << c.name;
    }
    // NaN is true as a boolean (not 0.0) and saturates to 0 as an integer.
    EXPECT_TRUE(TqJsonValue(nan).toBool());
    EXPECT_EQ(TqJsonValue(nan).toInt(), 0);
    EXPECT_EQ(TqJsonValue(nan).toLongLong(), 0);
}

TEST(TqJsonValue, CopiesAreDeepAtEveryDepth) {
    TqJsonObject inner;
    inner["list"] = TqJsonArray{1, TqJsonObject()};
    TqJsonObject outer;
    outer["inner"] = inner;
    const TqJsonValue source(outer);

    TqJsonValue copy(source);
    // find takes a slash-separated path, replacing the leaf or creating missing members. The
    // source text stays unchanged after these edits, showing the copy shares no node with it at
    // any depth.
    TqJsonDocument edit(copy);
    edit.find("inner/list") = "changed";
    edit.find("inner/added") = 2;
    // Members print in key order, so the added key comes before list.
    EXPECT_EQ(compact(source), "{\"inner\": {\"list\": [1,{}]}}");
    EXPECT_EQ(compact(edit.root()), "{\"inner\": {\"added\": 2,\"list\": \"changed\"}}");

    TqJsonValue assigned(7);
    assigned = source;
    // toObject returns its own copy: writing through fromRead leaves assigned as it was.
    TqJsonObject fromRead = assigned.toObject();
    fromRead["inner"] = 0;
    EXPECT_EQ(compact(assigned), compact(source));
    EXPECT_EQ(compact(copy), compact(source));
}

TEST(TqJsonValue, AssignmentHandlesItselfAndItsOwnSubtree) {
    TqJsonValue value(TqJsonArray{1, "x"});
    TqJsonValue& alias = value;
    // Self-assignment, by copy and by move, must leave the array intact.
    value = alias;
    EXPECT_EQ(compact(value), "[1,\"x\"]");
    value = std::move(alias);
    EXPECT_EQ(compact(value), "[1,\"x\"]");

    // Assigning a value from inside its own tree: the source must survive until it is copied or taken.
    TqJsonDocument doc;
    doc.find("a/b/c") = "deep";
    doc.root() = doc.find("a/b");
    EXPECT_EQ(doc.toJson().toStdString(), "{\"c\": \"deep\"}");
    doc.find("x/y") = 5;
    // The move form of the same case: x's subtree becomes the root, and the rest of the old tree,
    // including c, is gone.
    doc.root() = std::move(doc.find("x"));
    EXPECT_EQ(doc.toJson().toStdString(), "{\"y\": 5}");
}

// Moving out leaves the source Null, and toString on Null prints null, ignoring the fallback.
TEST(TqJsonValue, MovedFromValuesAreNull) {
    TqJsonValue source("text");
    TqJsonValue target(std::move(source));
    EXPECT_TRUE(source.isNull());
    EXPECT_EQ(source.toString("d").toStdString(), "null");
    EXPECT_EQ(target.toString().toStdString(), "text");

    TqJsonValue other(TqJsonObject{});
    // Move-assigning over an Object replaces its kind too: other becomes a String, so toObject is
    // empty.
    other = std::move(target);
    EXPECT_TRUE(target.isNull());
    EXPECT_TRUE(target.toString().toStdString() == "null");
    EXPECT_EQ(other.toString().toStdString(), "text");
    EXPECT_TRUE(other.toObject().empty());
}

// The non-const operator[] inserts a Null member on first use and returns the same reference
// afterwards; a null key pointer is treated as the empty key.
TEST(TqJsonObject, IndexOperatorsInsertOnlyForWriting) {
    TqJsonObject object;
    TqJsonValue& first = object["k"];
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(object.size(), 1u);
    EXPECT_EQ(&object["k"], &first);
    EXPECT_EQ(object.size(), 1u);
    object[static_cast<const char*>(nullptr)] = 1;
    EXPECT_TRUE(object.contains(""));

    // The const operator[] never inserts: each missing key, of either key type, gives one shared
    // Null value, so the object still holds only k and the empty key.
    const TqJsonObject& view = object;
    const TqJsonValue& miss1 = view["missing"];
    const TqJsonValue& miss2 = view["other"];
    EXPECT_TRUE(miss1.isNull());
    EXPECT_EQ(&miss1, &miss2);
    EXPECT_EQ(&view[TqString("a")], &view[TqString("b")]);
    EXPECT_EQ(view[static_cast<const char*>(nullptr)].toInt(), 1);
    EXPECT_EQ(object.size(), 2u);

    EXPECT_TRUE(view.contains("k")); // present although Null
    EXPECT_FALSE(view.contains("missing"));
    EXPECT_TRUE(view.contains(TqString("k")));
}

// Keys compare as unsigned bytes with a prefix first: B (0x42) before a, a before ab, and "~"
// (0x7E) before the two-byte key whose first byte is above 0x7F.
TEST(TqJsonObject, IteratesInUnsignedByteOrder) {
    TqJsonObject object;
    for (const char* key : {"b", "\xC3\xA9", "a", "ab", "B", "~"})
        object[key] = true;
    std::string order;
    for (const auto& member : object)
        order += member.first.toStdString() + " ";
    EXPECT_EQ(order, "B a ab b ~ \xC3\xA9 ");
}

// Both the const and the non-const operator[] check the index and throw std::out_of_range instead
// of growing the array, so the size stays 3.
TEST(TqJsonArray, IndexIsBoundsTested) {
    TqJsonArray array{1, 2, 3};
    const TqJsonArray& view = array;
    EXPECT_EQ(view[2].toInt(), 3);
    array[0] = "x";
    EXPECT_TRUE(view[0].isString());
    try {
        (void)view[3];
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
    EXPECT_THROW(array[3], std::out_of_range);
    EXPECT_THROW(TqJsonArray()[0], std::out_of_range);
    EXPECT_EQ(array.size(), 3u);
}

TEST(TqJsonValue, TakeMovesTheHeldContainerOutAndLeavesNull) {
    TqJsonObject inner;
    // append returns the array, so calls can chain on a temporary.
    inner["k"] = TqJsonArray().append(1).append("two");
    TqJsonValue object(inner);
    // takeObject hands over the held object and sets the value to Null; the taken tree prints the
    // same as the one it was built from.
    const TqJsonObject taken = object.takeObject();
    EXPECT_EQ(TqJsonDocument(taken).toJson(), TqJsonDocument(inner).toJson());
    EXPECT_TRUE(object.isNull());

    TqJsonValue array(TqJsonArray().append(TqJsonValue(inner)).append(3));
    const TqJsonArray elements = array.takeArray();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[1].toInt(), 3);
    EXPECT_TRUE(array.isNull());

    // A value of another kind gives an empty container and keeps what it holds.
    const TqJsonValue kinds[] = {TqJsonValue(), TqJsonValue(7), TqJsonValue("text"), TqJsonValue(TqJsonArray())};
    for (TqJsonValue const& kind : kinds) {
        TqJsonValue value(kind);
        EXPECT_TRUE(value.takeObject().empty());
        EXPECT_EQ(value.type(), kind.type());
        // The array value is skipped here because takeArray would take its array and turn it Null,
        // which breaks the type check.
        if (!kind.isArray()) {
            EXPECT_TRUE(value.takeArray().empty());
            EXPECT_EQ(value.type(), kind.type());
        }
    }
}
