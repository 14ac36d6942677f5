/*
 * Checks the contracts of the container wrappers. TqMap's subscript inserts a value-initialized
 * entry once, while value() and TqHash::value() only read. Text keys iterate in unsigned byte
 * order, and list and vector index errors throw with fixed messages. Held shared pointers are
 * released together with their entries, and TqFlagSet keeps flags as bits in four bytes.
 * expectThrowText() fails a case that returns normally and compares the exception text exactly.
 */
#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqhash.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqpair.h"
#include "core/types/tqstring.h"
#include "core/types/tqvector.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

template <typename F>
void expectThrowText(F&& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

// Only its address is used, as a pointer key.
struct Node {};

} // namespace

TEST(TqMap, SubscriptInsertsDefaultOnce) {
    TqMap<Node*, int> counts;
    Node n;
    // The first subscript inserts a value-initialized int (0) and returns a reference into the
    // map.
    int& first = counts[&n];
    EXPECT_EQ(first, 0);
    EXPECT_EQ(counts.size(), 1u);
    first = 7;
    EXPECT_EQ(counts[&n], 7);
    // A later subscript returns the same element, not a new one.
    EXPECT_EQ(&counts[&n], &first);
    EXPECT_EQ(counts.size(), 1u);

    TqMap<TqString, TqString> texts;
    // Missing keys give value-initialized values: an empty TqString, an empty list, 0 for counters
    // and nullptr for shared pointers.
    EXPECT_TRUE(texts["k"].isEmpty());
    TqMap<TqString, TqList<int>> lists;
    lists["x"].append(1);
    lists["x"].append(2);
    EXPECT_EQ(lists.value("x"), (TqList<int>{1, 2}));
    TqMap<unsigned long long, unsigned long> samples;
    // ++ on a missing key starts from 0, so two calls leave 2.
    ++samples[42ull];
    ++samples[42ull];
    EXPECT_EQ(samples.value(42ull), 2ul);
    TqMap<int, std::shared_ptr<int>> ptrs;
    EXPECT_EQ(ptrs[3], nullptr);
}

// value() returns the fallback, or a default value when none is given, and adds no entry.
TEST(TqMap, ValueNeverInserts) {
    TqMap<TqString, int> map;
    map["a"] = 1;
    EXPECT_EQ(map.value("a", 9), 1);
    EXPECT_EQ(map.value("missing", 9), 9);
    EXPECT_EQ(map.value("missing"), 0);
    EXPECT_FALSE(map.contains("missing"));
    EXPECT_EQ(map.size(), 1u);

    TqHash<TqString, std::shared_ptr<int>> hash;
    hash.insert("t", std::make_shared<int>(5));
    const auto fallback = std::make_shared<int>(-1);
    EXPECT_EQ(*hash.value("t", fallback), 5);
    // The fallback is returned as the same shared pointer, not a copy of what it points to.
    EXPECT_EQ(hash.value("u", fallback), fallback);
    EXPECT_EQ(hash.value("u"), nullptr);
    EXPECT_EQ(hash.size(), 1u);
}

// Keys order as unsigned bytes: "" first, capitals before small letters, and "\x7f" before "\x80".
TEST(TqMap, TextKeysIterateInByteOrder) {
    TqMap<TqString, int> map;
    for (const char* key : {"b", "\x80", "ab", "a", "A", "", "\x7f"})
        map[key] = 0;
    TqList<std::string> order;
    for (const auto& [key, value] : map)
        order.append(key.toStdString());
    EXPECT_EQ(order, (TqList<std::string>{"", "A", "a", "ab", "b", "\x7f", "\x80"}));
    EXPECT_EQ(map.keys().first(), TqString(""));
}

TEST(TqMap, InsertRemoveTake) {
    TqMap<int, TqString> map;
    map.insert(1, "one");
    // Inserting an existing key replaces its value.
    map.insert(1, "uno");
    EXPECT_EQ(map.value(1), TqString("uno"));
    EXPECT_EQ(map.take(1), TqString("uno"));
    // take() on a missing key returns a default value, and remove() reports how many entries went.
    EXPECT_EQ(map.take(1), TqString());
    EXPECT_EQ(map.remove(1), 0u);
    EXPECT_TRUE(map.isEmpty());
}

// An out-of-range removeAt throws std::out_of_range with "Index out of range" and leaves the list
// unchanged; ~size_t(0) checks that the index does not wrap.
TEST(TqList, RemoveAtChecksIndex) {
    TqList<TqString> abc{"a", "b", "c"};
    abc.removeAt(1);
    EXPECT_EQ(abc, (TqList<TqString>{"a", "c"}));

    TqList<int> one{5};
    one.removeAt(0);
    EXPECT_TRUE(one.isEmpty());

    for (std::size_t index : {std::size_t(2), std::size_t(3), ~std::size_t(0)}) {
        SCOPED_TRACE(index);
        expectThrowText([&] { abc.removeAt(index); }, "Index out of range");
        EXPECT_THROW(abc.removeAt(index), std::out_of_range);
        EXPECT_EQ(abc, (TqList<TqString>{"a", "c"}));
    }
    TqList<int> empty;
    EXPECT_THROW(empty.removeFirst(), std::out_of_range);
    EXPECT_THROW(empty.at(0), std::out_of_range);

    TqVector<int> vec{1, 2, 3};
    expectThrowText([&] { vec.removeAt(3); }, "Index out of range");
    vec.removeAt(0);
    EXPECT_EQ(vec, (TqVector<int>{2, 3}));
}

// first, last, takeFirst and removeLast on an empty list throw std::runtime_error; the const
// first() gives the same message.
TEST(TqList, FirstAndLastOfEmptyThrow) {
    TqList<int> empty;
    const TqList<int>& constEmpty = empty;
    expectThrowText([&] { empty.first(); }, "Cannot access first element of an empty container");
    expectThrowText([&] { constEmpty.first(); }, "Cannot access first element of an empty container");
    expectThrowText([&] { empty.takeFirst(); }, "Cannot access first element of an empty container");
    EXPECT_THROW(empty.last(), std::runtime_error);
    EXPECT_THROW(empty.removeLast(), std::runtime_error);

    TqList<int> list{4, 5, 6};
    EXPECT_EQ(list.first(), 4);
    EXPECT_EQ(list.last(), 6);
    EXPECT_EQ(list.takeFirst(), 4);
    // After takeFirst the list is {5, 6}, so index 1 is 6.
    EXPECT_EQ(list.takeAt(1), 6);
    EXPECT_EQ(list, (TqList<int>{5}));
}

TEST(TqList, SequenceHelpers) {
    TqList<int> list;
    // append returns the list, so calls chain; insertAt past the end appends.
    list.append(1).append(3);
    list.insertAt(1, 2);
    list.insertAt(100, 4);
    list.prepend(0);
    list << 2;
    EXPECT_EQ(list, (TqList<int>{0, 1, 2, 3, 4, 2}));
    // indexOf returns the first match, and removeAll returns how many it removed.
    EXPECT_EQ(list.indexOf(2), 2);
    EXPECT_EQ(list.indexOf(9), -1);
    EXPECT_TRUE(list.contains(4));
    EXPECT_EQ(list.removeAll(2), 2u);
    EXPECT_EQ(list, (TqList<int>{0, 1, 3, 4}));
    TqList<TqPair<TqString, unsigned short>> senders;
    senders.append({"127.0.0.1", 53});
    EXPECT_EQ(senders.first().second, 53);
}

TEST(TqContainers, SharedValuesAreReleasedWithTheirEntries) {
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    {
        TqList<std::shared_ptr<int>> list;
        list.append(payload);
        TqMap<int, std::shared_ptr<int>> map;
        map[1] = payload;
        TqHash<TqString, std::shared_ptr<int>> hash;
        hash.insert("p", payload);
        // From here on only the containers hold the value.
        payload.reset();
        list.removeAt(0);
        map.remove(1);
        EXPECT_FALSE(watch.expired()); // still held by the hash
    }
    // Leaving the scope destroys the hash, which drops the last reference.
    EXPECT_TRUE(watch.expired());
}

// The numbers show Files is bit 1 and Dirs is bit 2, since both give 3 and removing Files leaves
// 2. fromInt keeps bits that no flag names.
TEST(TqFlagSet, HoldsFlagsAsBits) {
    TqFlagSet<EntryType> none;
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.testFlag(EntryType::Files));

    TqFlagSet<EntryType> both = TqFlagSet<EntryType>(EntryType::Files) | EntryType::Dirs;
    EXPECT_EQ(both.toInt(), 3u);
    EXPECT_TRUE(both.testFlag(EntryType::Files));
    EXPECT_TRUE(both.testFlag(EntryType::Dirs));
    both.setFlag(EntryType::Files, false);
    EXPECT_EQ(both.toInt(), 2u);
    EXPECT_FALSE(both.testFlag(EntryType::Files));
    EXPECT_EQ(both, TqFlagSet<EntryType>(EntryType::Dirs));
    EXPECT_EQ(TqFlagSet<EntryType>::fromInt(0x80000001u).toInt(), 0x80000001u);
    static_assert(sizeof(TqFlagSet<EntryType>) == 4);
}
