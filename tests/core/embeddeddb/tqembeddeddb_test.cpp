// The database object: memtable key caches, the ordered record map, the table-handle caches and the
// test-support open/put/read round trip that the flush tests build on.

#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/tqembeddeddbtestdb.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;

namespace {

TqByteArray bytes(const std::string& s) {
    return TqByteArray(s.data(), s.size());
}

std::vector<std::string> strings(const TqList<TqByteArray>& keys) {
    std::vector<std::string> out;
    for (const TqByteArray& k : keys)
        out.emplace_back(k.constData(), k.size());
    return out;
}

// Writes a real table of the given level, id and kind holding the keys, and registers it (with its
// handle) in the database without any manifest.
TableMeta_ addTable(TqEmbeddedDb& db, int level, uint64_t id, uint32_t kind, const std::vector<std::string>& keys,
                    const TqString& index = TqString(), bool withHandle = true) {
    TableMeta_ meta;
    meta.kind = kind;
    meta.level = level;
    meta.fileId = id;
    meta.fileName = TqString("L") + TqString::number(level) + "-" + TqString::number(static_cast<int>(id)) + ".sst";
    meta.indexName = index;
    TqList<TableRecord_> records;
    for (const std::string& k : keys) {
        TableRecord_ r;
        r.key = bytes(k);
        r.sequence = id;
        if (kind == TableMeta_::Primary) {
            PrimaryRecord_ p;
            p.value = bytes("v");
            encodePrimaryPayload_(p, r.value);
        }
        records.push_back(r);
    }
    meta.minSequence = meta.maxSequence = id;
    meta.recordCount = records.size();
    EXPECT_TRUE(TableWriter_(&db).writeTableFile(meta, records).ok());
    Access::tables(db).push_back(meta);
    if (withHandle) {
        auto handle = std::make_shared<TableHandle_>();
        TqDbStatus status;
        EXPECT_TRUE(handle->open(Access::rootDir(db), meta, Access::options(db), nullptr, status)) << status.message;
        Access::tableHandles(db).insert(meta.fileName, handle);
    }
    return meta;
}

} // namespace

TEST(TqEmbeddedDbMemTable, OrderedKeysSortBytewiseAndCacheUntilMarkedDirty) {
    MemTable_ m;
    EXPECT_TRUE(m.orderedPrimaryKeys().empty());
    EXPECT_FALSE(m.orderedPrimaryDirty_);

    for (const char* k : {"b", "a", "B", "aa", ""})
        m.primary[bytes(k)] = PrimaryRecord_();
    m.orderedPrimaryDirty_ = true;
    EXPECT_EQ(strings(m.orderedPrimaryKeys()), (std::vector<std::string>{"", "B", "a", "aa", "b"}));

    // A change not marked dirty is not seen: the cache is trusted until the flag is set.
    m.primary[bytes("0")] = PrimaryRecord_();
    EXPECT_EQ(m.orderedPrimaryKeys().size(), 5u);
    m.orderedPrimaryDirty_ = true;
    EXPECT_EQ(m.orderedPrimaryKeys().front(), bytes(""));
    EXPECT_EQ(m.orderedPrimaryKeys()[1], bytes("0"));
}

TEST(TqEmbeddedDbMemTable, SecondaryKeysPerIndexAndSharedEmptyList) {
    MemTable_ m;
    const TqList<TqByteArray>& missing = m.orderedSecondaryKeys("nope");
    EXPECT_EQ(&missing, &MemTable_::emptyOrderedKeys_());
    EXPECT_TRUE(m.orderedSecondary_.isEmpty());
    EXPECT_TRUE(m.orderedSecondaryDirty_.isEmpty());

    m.secondary["byName"][bytes("z")] = SecondaryEntry_();
    m.secondary["byName"][bytes("m")] = SecondaryEntry_();
    m.secondary["byAge"][bytes("9")] = SecondaryEntry_();
    EXPECT_EQ(strings(m.orderedSecondaryKeys("byName")), (std::vector<std::string>{"m", "z"}));
    EXPECT_FALSE(m.orderedSecondaryDirty_.value("byName", true));

    // Cached until the index is marked stale; other indexes are independent.
    m.secondary["byName"][bytes("a")] = SecondaryEntry_();
    EXPECT_EQ(m.orderedSecondaryKeys("byName").size(), 2u);
    m.orderedSecondaryDirty_.insert("byName", true);
    EXPECT_EQ(strings(m.orderedSecondaryKeys("byName")), (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(strings(m.orderedSecondaryKeys("byAge")), (std::vector<std::string>{"9"}));

    // Copies carry the caches along.
    const MemTable_ copy = m;
    EXPECT_FALSE(copy.orderedSecondaryDirty_.value("byAge", true));
    EXPECT_EQ(copy.orderedSecondary_.value("byAge").size(), 1u);
}

TEST(TqEmbeddedDbMemTable, OrderedMapInsertsDefaultRecord) {
    TqMap<TqByteArray, PrimaryRecord_> map;
    PrimaryRecord_& r = map[bytes("k")];
    EXPECT_TRUE(r.valueInline);
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_FALSE(r.deleted);
    EXPECT_FALSE(r.hasBlobRef);
    EXPECT_EQ(map.size(), 1u);
}

TEST(TqEmbeddedDbCaches, HandlesNewestFirstAndMaxKeyNeverLowered) {
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
    const TableMeta_ t5 = addTable(db, 0, 5, TableMeta_::Primary, {"a", "c"});
    addTable(db, 0, 7, TableMeta_::Primary, {"b"});
    addTable(db, 1, 3, TableMeta_::Primary, {"m", "zz"});
    addTable(db, 1, 9, TableMeta_::Primary, {"d"});
    addTable(db, 0, 11, TableMeta_::Primary, {"x"}, TqString(), false); // listed, no handle
    addTable(db, 0, 12, TableMeta_::Secondary, {"s1"}, "idx");
    addTable(db, 1, 2, TableMeta_::Secondary, {"s0"}, "idx");
    Access::rebuildCaches(db);

    std::vector<uint64_t> order;
    for (const auto& h : Access::primaryHandles(db))
        order.push_back(h->meta().fileId);
    EXPECT_EQ(order, (std::vector<uint64_t>{7, 5, 9, 3}));
    ASSERT_EQ(Access::secondaryHandles(db).value("idx").size(), 2u);
    EXPECT_EQ(Access::secondaryHandles(db).value("idx")[0]->meta().fileId, 12u);
    EXPECT_EQ(Access::maxPrimaryKey(db), bytes("zz"));

    // Removing the table that held the largest key leaves the bound where it was; a name listed
    // twice loses only its first entry; a name not listed still drops its handle.
    const TableMeta_ t3 = Access::tables(db)[2];
    Access::tables(db).push_back(t5);
    TableMeta_ ghost;
    ghost.fileName = "L0-99.sst";
    Access::tableHandles(db).insert(ghost.fileName, std::make_shared<TableHandle_>());
    Access::removeTables(db, {t3, t5, ghost});
    EXPECT_EQ(Access::maxPrimaryKey(db), bytes("zz"));
    EXPECT_FALSE(Access::tableHandles(db).contains("L0-99.sst"));
    EXPECT_FALSE(Access::tableHandles(db).contains("L0-5.sst"));
    std::vector<std::string> names;
    for (const TableMeta_& t : Access::tables(db))
        names.push_back(t.fileName.toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"L0-7.sst", "L1-9.sst", "L0-11.sst", "L0-12.sst", "L1-2.sst",
                                               "L0-5.sst"}));
    order.clear();
    for (const auto& h : Access::primaryHandles(db))
        order.push_back(h->meta().fileId);
    EXPECT_EQ(order, (std::vector<uint64_t>{7, 9})); // the second L0-5 entry has no handle any more
}

TEST(TqEmbeddedDbCaches, RemovedHandleStaysReadableForItsHolder) {
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
    const TableMeta_ t = addTable(db, 0, 1, TableMeta_::Primary, {"k1", "k2"});
    Access::rebuildCaches(db);
    std::shared_ptr<TableHandle_> held = Access::tableHandles(db).value(t.fileName);
    Access::removeTables(db, {t});
    ::unlink((dir.path() / "tables" / "L0-1.sst").c_str());
    TqList<TableRecord_> records;
    ASSERT_TRUE(held->iterateAll(records));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(Access::primaryHandles(db).empty());
}

TEST(TqEmbeddedDbOpen, SecondOpenOfSameDirectoryIsRefusedByTheLock) {
    tqtest::TempDir dir;
    TqEmbeddedDb first;
    ASSERT_TRUE(Access::open(first, dir.path().string()).ok());
    // fcntl locks are per process: a second open must come from another process to be refused.
    const pid_t child = ::fork();
    if (child == 0) {
        TqEmbeddedDb second;
        ::_exit(Access::open(second, dir.path().string()).ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
