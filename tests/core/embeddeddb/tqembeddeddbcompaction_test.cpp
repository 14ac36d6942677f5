// Level-0 compaction: when a job starts, which record wins, the ids and names of the outputs, what
// stays untouched, and how a failing or closing job leaves the database. The merge is checked
// against a model that folds the records one by one into an ordered map, as the job is meant to.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/tqembeddeddbtestdb.h"
#include "support/tqgate.h"
#include "support/tqlogcapture.h"
#include "support/tqsanitizer.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;
using tqDbPlatform::FaultPoint;

namespace {

// The length comes from the string's size, not from a terminating zero.
TqByteArray bytes(const std::string& s) {
    return TqByteArray(s.data(), s.size());
}

std::string text(const TqByteArray& b) {
    return std::string(b.constData(), b.size());
}

// A primary record to place straight into the memtable. The test picks its sequence, so it
// controls which record wins a merge and where ties fall.
struct Put {
    std::string key;
    uint64_t sequence;
    std::string value; // "" with deleted: a tombstone
    bool deleted = false;
};

// Blob threshold 64: the 100-byte values used below go to a blob file, while short values stay
// inline.
class CompactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        TqEmbeddedDbOptions options;
        options.blobThresholdBytes = 64;
        ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
    }
    // Clears any fault that was armed but not used, so it cannot fire in the next test.
    void TearDown() override { tqDbPlatform::clearFaults(); }

    // One flush of exactly these records and index entries into new level-0 tables.
    void flush(const std::vector<Put>& puts, const std::map<std::string, std::vector<std::string>>& indexes = {}) {
        {
            // A background job may read the memtable at the same time, so it is edited only under
            // the database mutex.
            std::lock_guard<std::mutex> lock(Access::mutex(db)); // a job may be looking
            MemTable_& m = Access::active(db);
            for (const Put& p : puts) {
                PrimaryRecord_ r;
                r.sequence = p.sequence;
                r.deleted = p.deleted;
                r.value = bytes(p.value);
                // When a key appears twice in one call, the later Put overwrites the earlier one.
                m.primary[bytes(p.key)] = r;
                m.maxSequence = std::max(m.maxSequence, p.sequence);
            }
            for (const auto& [name, keys] : indexes)
                for (const std::string& k : keys)
                    m.secondary[TqString(name)][bytes(k)] = SecondaryEntry_{0, ++indexSequence};
            // The maps were edited directly, so the ordered view is marked as needing a rebuild
            // before the flush reads it.
            m.orderedPrimaryDirty_ = true;
        }
        Access::flushAll(db);
    }
    // Tables at one level, in the order the database lists them.
    std::vector<TableMeta_> tables(int level) {
        std::vector<TableMeta_> out;
        for (const TableMeta_& t : Access::tables(db))
            if (t.level == level)
                out.push_back(t);
        return out;
    }
    // Reads every record of a listed table through its open handle, in file order.
    TqList<TableRecord_> records(const TqString& fileName) {
        TqList<TableRecord_> out;
        EXPECT_TRUE(Access::tableHandles(db).value(fileName)->iterateAll(out));
        return out;
    }
    bool fileExists(const TqString& fileName) {
        return std::filesystem::exists(dir.file("tables/" + fileName.toStdString()));
    }

    tqtest::TempDir dir;
    TqEmbeddedDb db;
    uint64_t indexSequence = 1000;
};

// What the job is meant to produce: the records folded one by one, tables in list order and each in
// file order, into an ordered map where only a higher sequence replaces an entry.
std::map<std::string, TableRecord_> model(const std::vector<std::vector<TableRecord_>>& tables) {
    // Keeps the record with the highest sequence for each key. Because the comparison is strict,
    // an equal sequence leaves the record seen first. For example, "tie" at 8 in table 1 beats
    // "tie" at 8 in table 2. Tombstones fold like any other record.
    std::map<std::string, TableRecord_> out;
    for (const auto& table : tables)
        for (const TableRecord_& r : table) {
            const std::string key = text(r.key);
            const auto it = out.find(key);
            if (it == out.end() || it->second.sequence < r.sequence)
                out[key] = r;
        }
    return out;
}

} // namespace

// Three flushes that touch every group give three level-0 tables per group, which does not start a
// job. A fourth flush that touches one group brings that group to four tables. That starts a
// single job, and it moves all three groups to level 1, leaving one table each.
TEST_F(CompactionTest, FourTablesInAnyOneGroupStartAJobOverEveryGroup) {
    for (const std::string group : {"primary", "a", "b"}) {
        SCOPED_TRACE(group);
        tqtest::TempDir local;
        TqEmbeddedDb fresh;
        ASSERT_TRUE(Access::open(fresh, local.path().string()).ok());
        uint64_t sequence = 0;
        auto flushGroups = [&](bool primary, bool a, bool b) {
            std::unique_lock<std::mutex> lock(Access::mutex(fresh));
            MemTable_& m = Access::active(fresh);
            if (primary) {
                PrimaryRecord_ r;
                r.sequence = ++sequence;
                r.value = bytes("v" + std::to_string(sequence));
                // Primary keys cycle through k0, k1 and k2, so later flushes overwrite earlier
                // keys.
                m.primary[bytes("k" + std::to_string(sequence % 3))] = r;
            }
            if (a)
                m.secondary["a"][bytes("s" + std::to_string(sequence % 2))] = SecondaryEntry_{0, ++sequence};
            if (b)
                m.secondary["b"][bytes("t")] = SecondaryEntry_{0, ++sequence};
            m.orderedPrimaryDirty_ = true;
            lock.unlock();
            Access::flushAll(fresh);
        };
        for (int i = 0; i < 3; ++i)
            flushGroups(true, true, true);
        ASSERT_TRUE(Access::waitForJobs(fresh));
        // 9 = three groups × three flushes.
        EXPECT_EQ(Access::tables(fresh).size(), 9u); // three of each group, no job
        EXPECT_EQ(Access::compactionCount(fresh), 0u);

        flushGroups(group == "primary", group == "a", group == "b");
        ASSERT_TRUE(Access::waitForJobs(fresh));
        EXPECT_EQ(Access::compactionCount(fresh), 1u);
        std::map<std::string, int> levelOne;
        for (const TableMeta_& t : Access::tables(fresh)) {
            EXPECT_EQ(t.level, 1) << t.fileName;
            ++levelOne[t.kind == TableMeta_::Primary ? std::string("primary") : t.indexName.toStdString()];
        }
        EXPECT_EQ(levelOne, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"primary", 1}}));
        // No level-0 file is left on disk after the job.
        EXPECT_TRUE(Access::listFilesIn(local.file("tables"), "L0-").empty());
    }
}

// seven-nine: 7 vs 9, so table 2 wins. nine-seven: 9 vs 7, so table 1 wins. tie: 8 vs 8, so the
// earlier table 1 wins. dead: a value at 3 vs a tombstone at 4, so the tombstone is kept.
TEST_F(CompactionTest, HighestSequenceWinsAndEarlierTableWinsTies) {
    // key: (table 1, table 2) sequences; the winner's value is the table it came from.
    flush({{"seven-nine", 7, "t1"}, {"nine-seven", 9, "t1"}, {"tie", 8, "t1"}, {"dead", 3, "t1"}});
    flush({{"seven-nine", 9, "t2"}, {"nine-seven", 7, "t2"}, {"tie", 8, "t2"}, {"dead", 4, "", true}});
    flush({{"other", 20, "t3"}});
    // The fourth level-0 table starts the compaction.
    flush({{"other2", 21, "t4"}});
    ASSERT_TRUE(Access::waitForJobs(db));
    ASSERT_EQ(tables(0).size(), 0u);
    const std::vector<TableMeta_> out = tables(1);
    ASSERT_EQ(out.size(), 1u);
    std::map<std::string, TableRecord_> got;
    for (const TableRecord_& r : records(out[0].fileName))
        got[text(r.key)] = r;
    auto valueOf = [&](const std::string& key) {
        PrimaryRecord_ p;
        const TableRecord_& r = got.at(key);
        EXPECT_TRUE(decodePrimaryPayload_(r.value.constData(), r.value.size(), p)) << key;
        return text(p.value);
    };
    EXPECT_EQ(valueOf("seven-nine"), "t2");
    EXPECT_EQ(valueOf("nine-seven"), "t1");
    EXPECT_EQ(valueOf("tie"), "t1");
    EXPECT_EQ(got.at("dead").flags, uint32_t(TableRecord_::Deleted));
    EXPECT_TRUE(got.at("dead").value.isEmpty());
    EXPECT_EQ(got.at("dead").sequence, 4u);
    // The range covers every record read, also those that lost.
    EXPECT_EQ(out[0].minSequence, 3u);
    EXPECT_EQ(out[0].maxSequence, 21u);
    EXPECT_EQ(out[0].recordCount, 6u);
    // None of these values is over 64 bytes, so the output refers to no blob file.
    EXPECT_EQ(out[0].blobFileId, 0u);
}

// Each output record's InBlob flag must match whether its decoded payload is inline. Values must
// still read back in full through the copied references, and "small" must be the newer s2 at
// sequence 4.
TEST_F(CompactionTest, BlobReferencesAreCopiedAndValuesStayReadable) {
    const std::string big(100, 'B');
    Access::View before;
    flush({{"big", 1, big}, {"small", 2, "s"}});
    flush({{"big2", 3, big + "2"}});
    flush({{"small", 4, "s2"}});
    flush({{"x", 5, "x"}});
    ASSERT_TRUE(Access::waitForJobs(db));
    ASSERT_EQ(tables(1).size(), 1u);
    for (const TableRecord_& r : records(tables(1)[0].fileName)) {
        PrimaryRecord_ p;
        ASSERT_TRUE(decodePrimaryPayload_(r.value.constData(), r.value.size(), p));
        EXPECT_EQ(r.flags, p.valueInline ? 0u : uint32_t(TableRecord_::InBlob)) << text(r.key);
    }
    Access::View view;
    ASSERT_TRUE(Access::readAll(db, view).ok());
    EXPECT_EQ(text(view.at(bytes("big")).value), big);
    EXPECT_EQ(text(view.at(bytes("big2")).value), big + "2");
    EXPECT_EQ(text(view.at(bytes("small")).value), "s2");
}

TEST_F(CompactionTest, OutputIdsFollowPrimaryThenIndexNames) {
    flush({{"a", 1, "1"}}, {{"zeta", {"z1"}}, {"alpha", {"a1"}}, {"mid", {"m1"}}});
    flush({{"b", 2, "2"}});
    flush({{"c", 3, "3"}});
    // The fourth flush takes the next id for its own level-0 table, so the job's outputs start one
    // past that id. The primary output comes first, then the index tables in name order (alpha,
    // mid, zeta), whatever order they were given in.
    const uint64_t firstNewId = Access::nextTableId(db) + 1; // the fourth flush takes one id
    flush({{"d", 4, "4"}});
    ASSERT_TRUE(Access::waitForJobs(db));
    std::vector<std::string> order;
    for (const TableMeta_& t : tables(1))
        order.push_back((t.kind == TableMeta_::Primary ? std::string("primary") : t.indexName.toStdString()) + "@" +
                        std::to_string(t.fileId));
    const auto id = [&](int i) { return std::to_string(firstNewId + i); };
    EXPECT_EQ(order, (std::vector<std::string>{"primary@" + id(0), "alpha@" + id(1), "mid@" + id(2), "zeta@" + id(3)}));
    // Each output's file name is built from its id, as L1-<id>.sst.
    for (const TableMeta_& t : tables(1))
        EXPECT_EQ(t.fileName, TqString("L1-") + TqString::number(static_cast<unsigned long long>(t.fileId)) + ".sst");
}

// The first four flushes give one level-1 table. The next four start a second job that merges only
// the new level-0 tables, so the first level-1 table keeps its name and its file.
TEST_F(CompactionTest, LevelOneTablesAreNeitherReadNorRemoved) {
    for (uint64_t s = 1; s <= 4; ++s)
        flush({{"k", s, "first" + std::to_string(s)}});
    ASSERT_TRUE(Access::waitForJobs(db));
    ASSERT_EQ(tables(1).size(), 1u);
    const TableMeta_ firstLevelOne = tables(1)[0];
    for (uint64_t s = 5; s <= 8; ++s)
        flush({{"k", s, "second" + std::to_string(s)}});
    ASSERT_TRUE(Access::waitForJobs(db));
    const std::vector<TableMeta_> levelOne = tables(1);
    ASSERT_EQ(levelOne.size(), 2u);
    EXPECT_EQ(levelOne[0].fileName, firstLevelOne.fileName);
    EXPECT_TRUE(fileExists(firstLevelOne.fileName));
    // Both hold the key; the newer table's record is the newer one.
    EXPECT_EQ(records(levelOne[0].fileName).size(), 1u);
    // 8 is the last sequence written in the second batch.
    EXPECT_EQ(records(levelOne[1].fileName)[0].sequence, 8u);
    EXPECT_EQ(Access::compactionCount(db), 2u);
}

TEST_F(CompactionTest, MergeMatchesOrderedMapFoldOnAnyInput) {
    // Tables written straight by the table writer, in any order, keys repeated within a table, ties
    // of sequences across and within tables: the job's result equals the fold, record for record.
    // Each seed opens a database of its own; the sanitizer builds try four, sorted and unsorted.
    for (int seed = 1; seed <= tqtest::sanitizerRounds(12, 4); ++seed) {
        SCOPED_TRACE(seed);
        tqtest::TempDir local;
        TqEmbeddedDb fresh;
        ASSERT_TRUE(Access::open(fresh, local.path().string()).ok());
        // Seeding with the loop index makes every round reproducible.
        std::mt19937_64 rng(seed);
        // Even seeds write each table sorted by key, with one record per key: the map keeps the
        // last record drawn for each key. Odd seeds keep the draw order, repeats included.
        const bool sorted = seed % 2 == 0;
        std::vector<std::vector<TableRecord_>> contents;
        const int count = 4 + static_cast<int>(rng() % 3);
        for (int t = 0; t < count; ++t) {
            std::map<std::string, TableRecord_> unique;
            std::vector<TableRecord_> table;
            // 1 to 40 records over 25 keys with sequences 1 to 12, so repeated keys and equal
            // sequences are common.
            const int n = 1 + static_cast<int>(rng() % 40);
            for (int i = 0; i < n; ++i) {
                TableRecord_ r;
                r.key = bytes("k" + std::to_string(rng() % 25));
                r.sequence = 1 + rng() % 12;
                // About one record in five is a tombstone and carries no value.
                if (rng() % 5 == 0) {
                    r.flags = TableRecord_::Deleted;
                } else {
                    PrimaryRecord_ p;
                    p.value = bytes("t" + std::to_string(t) + "i" + std::to_string(i));
                    encodePrimaryPayload_(p, r.value);
                }
                if (sorted)
                    unique[text(r.key)] = r;
                else
                    table.push_back(r);
            }
            if (sorted)
                for (auto& [k, r] : unique)
                    table.push_back(r);
            contents.push_back(table);
            TableMeta_ meta;
            meta.level = 0;
            // The id is taken by post-incrementing nextTableId directly, and the table is then
            // written, opened and listed the way a flush would do it.
            meta.fileId = Access::nextTableId(fresh)++;
            meta.fileName = TqString("L0-") + TqString::number(static_cast<unsigned long long>(meta.fileId)) + ".sst";
            meta.recordCount = table.size();
            TqList<TableRecord_> list;
            for (const TableRecord_& r : table)
                list.push_back(r);
            ASSERT_TRUE(TableWriter_(&fresh).writeTableFile(meta, list).ok());
            auto handle = std::make_shared<TableHandle_>();
            TqDbStatus status;
            ASSERT_TRUE(handle->open(Access::rootDir(fresh), meta, Access::options(fresh), nullptr, status));
            Access::tables(fresh).push_back(meta);
            Access::tableHandles(fresh).insert(meta.fileName, handle);
        }
        // Rebuilt because the table list and the handles were edited directly.
        Access::rebuildCaches(fresh);
        Access::compactL0(fresh);
        ASSERT_TRUE(Access::waitForJobs(fresh));
        ASSERT_EQ(Access::tables(fresh).size(), 1u);
        TqList<TableRecord_> got;
        ASSERT_TRUE(Access::tableHandles(fresh).value(Access::tables(fresh)[0].fileName)->iterateAll(got));
        // The model folds the tables in the same order in which they were listed.
        const std::map<std::string, TableRecord_> expected = model(contents);
        ASSERT_EQ(got.size(), expected.size());
        std::size_t i = 0;
        // Output and model are compared position by position, since both are ordered by key.
        for (const auto& [key, r] : expected) {
            SCOPED_TRACE(key);
            EXPECT_EQ(text(got[i].key), key);
            EXPECT_EQ(got[i].sequence, r.sequence);
            EXPECT_EQ(got[i].flags, r.flags);
            EXPECT_EQ(text(got[i].value), text(r.value));
            ++i;
        }
    }
}

TEST_F(CompactionTest, IndexWithoutReadableTablesWritesNothingAndDoesNotLoop) {
    // Four listed index tables without a reader (only an opening could leave such tables): the job
    // reads nothing from them, writes nothing, keeps them listed and does not start itself again.
    for (int i = 0; i < 4; ++i) {
        TableMeta_ meta;
        meta.kind = TableMeta_::Secondary;
        meta.indexName = "ghost";
        meta.fileId = Access::nextTableId(db)++;
        meta.fileName = TqString("L0-") + TqString::number(static_cast<unsigned long long>(meta.fileId)) + ".sst";
        std::lock_guard<std::mutex> lock(Access::mutex(db));
        Access::tables(db).push_back(meta);
    }
    const uint64_t manifestBefore = Access::manifestId(db);
    Access::compactL0(db);
    ASSERT_TRUE(Access::waitForJobs(db));
    EXPECT_EQ(Access::tables(db).size(), 4u);
    EXPECT_EQ(Access::compactionCount(db), 0u);
    // Even with nothing written, the manifest id moves on by exactly one.
    EXPECT_EQ(Access::manifestId(db), manifestBefore + 1);
    EXPECT_FALSE(Access::jobsRunning(db));
}

TEST_F(CompactionTest, UndecodablePayloadEndsTheJobSilently) {
    flush({{"a", 1, "1"}});
    flush({{"b", 2, "2"}});
    flush({{"c", 3, "3"}});
    ASSERT_TRUE(Access::waitForJobs(db));
    // A fourth table whose live record carries a payload that does not decode.
    TableMeta_ meta;
    meta.fileId = Access::nextTableId(db)++;
    meta.fileName = TqString("L0-") + TqString::number(static_cast<unsigned long long>(meta.fileId)) + ".sst";
    // The Deleted flag is not set, so the job has to decode this record's payload.
    TableRecord_ bad;
    bad.key = bytes("d");
    bad.sequence = 4;
    bad.value = bytes("\x00\x01");
    TqList<TableRecord_> list;
    list.push_back(bad);
    meta.recordCount = 1;
    ASSERT_TRUE(TableWriter_(&db).writeTableFile(meta, list).ok());
    auto handle = std::make_shared<TableHandle_>();
    TqDbStatus status;
    ASSERT_TRUE(handle->open(Access::rootDir(db), meta, Access::options(db), nullptr, status));
    {
        std::lock_guard<std::mutex> lock(Access::mutex(db));
        Access::tables(db).push_back(meta);
        Access::tableHandles(db).insert(meta.fileName, handle);
    }

    TqLogCapture log;
    // If nextTableId is unchanged afterwards, the job ended before it took an output id.
    const uint64_t nextId = Access::nextTableId(db);
    Access::compactL0(db);
    ASSERT_TRUE(Access::waitForJobs(db));
    EXPECT_EQ(tables(0).size(), 4u);
    EXPECT_EQ(tables(1).size(), 0u);
    EXPECT_EQ(Access::nextTableId(db), nextId); // gave up before taking an id
    EXPECT_EQ(log.count("tq.core.storage.tqembeddeddb"), 0u);
}

TEST_F(CompactionTest, FailedManifestWriteRestoresTablesAndKeepsIdsUsed) {
    for (uint64_t s = 1; s <= 3; ++s)
        flush({{"k" + std::to_string(s), s, "v"}});
    TqLogCapture log;
    {
        // Held where it opens its output, then its second rename (the manifest's) fails.
        TqDbJobGate gate([](FaultPoint point, const std::string& path) {
            return point == FaultPoint::Open && path.find("/staging/L1-") != std::string::npos;
        });
        flush({{"k4", 4, "v"}});
        ASSERT_TRUE(gate.waitHeld());
        std::vector<TableMeta_> before;
        {
            std::lock_guard<std::mutex> lock(Access::mutex(db));
            before.assign(Access::tables(db).begin(), Access::tables(db).end());
        }
        // Armed only while the job is held. Counting from here, the second rename, which is the
        // manifest's, fails with EIO.
        tqDbPlatform::injectFault(FaultPoint::Rename, 2, EIO);
        gate.release();
        ASSERT_TRUE(Access::waitForJobs(db));
        std::vector<std::string> names, expected;
        for (const TableMeta_& t : Access::tables(db))
            names.push_back(t.fileName.toStdString());
        for (const TableMeta_& t : before)
            expected.push_back(t.fileName.toStdString());
        EXPECT_EQ(names, expected);
        // The four level-0 tables keep their handles, both in the whole map and in the primary
        // map.
        EXPECT_EQ(Access::tableHandles(db).size(), 4u);
        EXPECT_EQ(Access::primaryHandles(db).size(), 4u);
    }
    EXPECT_EQ(Access::compactionCount(db), 0u);
    EXPECT_FALSE(Access::compactionRunning(db));
    EXPECT_EQ(log.count("rename failed"), 1u);
    // The output's id stays used; its file stays on disk, listed nowhere.
    EXPECT_EQ(Access::nextTableId(db), 6u);
    EXPECT_TRUE(fileExists("L1-5.sst"));
    for (const TableMeta_& t : Access::tables(db))
        EXPECT_TRUE(fileExists(t.fileName)) << t.fileName;
}

TEST_F(CompactionTest, ClosingStopsTheJobWhichDeletesWhatItWrote) {
    for (uint64_t s = 1; s <= 3; ++s)
        flush({{"k" + std::to_string(s), s, "v"}});
    TqDbJobGate gate([](FaultPoint point, const std::string& path) {
        return point == FaultPoint::Open && path.find("/staging/L1-") != std::string::npos;
    });
    flush({{"k4", 4, "v"}});
    ASSERT_TRUE(gate.waitHeld());
    {
        std::lock_guard<std::mutex> lock(Access::mutex(db));
        // Set under the mutex while the job is held. After release, the job stops and deletes its
        // output and staging files, leaving the four level-0 tables listed.
        Access::closing(db) = true;
    }
    gate.release();
    ASSERT_TRUE(tqtest::waitFor([&] { return !Access::jobsRunning(db); }));
    Access::pool(db).waitForDone();
    EXPECT_EQ(tables(0).size(), 4u);
    EXPECT_TRUE(tables(1).empty());
    EXPECT_TRUE(Access::listFilesIn(dir.file("tables"), "L1-").empty());
    EXPECT_TRUE(Access::listFilesIn(dir.file("staging"), "").empty());
}

TEST_F(CompactionTest, RefusedJobsClearTheirFlagAndSaySo) {
    // The pool refuses work while a waitForDone() runs on it: one runs here, held by a task that
    // keeps the pool busy.
    tqtest::Gate blocker;
    std::atomic<bool> blockerRunning{false};
    Access::pool(db).start(new TqCallableRunnable([&] {
        blockerRunning = true;
        blocker.wait();
    }));
    ASSERT_TRUE(tqtest::waitFor([&] { return blockerRunning.load(); }));
    std::thread waiter([&] { Access::pool(db).waitForDone(); });
    struct Probe : TqRunnable {
        void run() override {}
    } probe;
    // Polls until tryStart refuses without reporting saturation. That is the state in which the
    // pool is refusing work because waitForDone is in progress.
    ASSERT_TRUE(tqtest::waitFor([&] {
        bool saturated = true;
        const bool taken = Access::pool(db).tryStart(&probe, 0, &saturated);
        return !taken && !saturated;
    }));

    TqLogCapture log;
    for (int i = 0; i < 4; ++i) {
        TableMeta_ meta;
        meta.fileId = Access::nextTableId(db)++;
        meta.fileName = TqString("L0-") + TqString::number(static_cast<unsigned long long>(meta.fileId)) + ".sst";
        std::lock_guard<std::mutex> lock(Access::mutex(db));
        Access::tables(db).push_back(meta);
    }
    Access::compactL0(db);
    // Both requests are refused. Each must clear its running flag and log one "not started" line.
    Access::scheduleBlobGc(db); // the memtables are empty: a collection is offered too
    EXPECT_FALSE(Access::compactionRunning(db));
    EXPECT_FALSE(Access::blobGcRunning(db));
    EXPECT_EQ(log.count("level-0 compaction not started"), 1u);
    EXPECT_EQ(log.count("blob collection not started"), 1u);
    // Opening the gate lets the blocking task finish, so waitForDone returns and the waiter thread
    // can be joined.
    blocker.open();
    waiter.join();
}
