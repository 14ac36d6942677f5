// Flush of memtables into level-0 tables and a blob file, then install with a new manifest: ids,
// record layout, merge rules, the log clean-up, and every failure leaving the database as it was.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tqembeddeddbtestdb.h"
#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;

namespace {

// Copies the string's bytes with an explicit size, so embedded zero bytes are kept.
TqByteArray bytes(const std::string& s) {
    return TqByteArray(s.data(), s.size());
}

// Each test gets its own temporary directory and a database opened there with a 32-byte blob
// threshold. TearDown clears injected faults, so a fault that was armed but never hit cannot fail
// a later test's I/O.
class FlushTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void TearDown() override { tqDbPlatform::clearFaults(); }
    // make_unique builds the new object first, and the assignment then destroys the old one. The
    // old database is therefore closed, writing its closing manifest, before open runs on the same
    // directory.
    void reopen() {
        db = std::make_unique<TqEmbeddedDb>();
        TqEmbeddedDbOptions options;
        // Values longer than 32 bytes go to the blob file; a value of exactly 32 bytes stays
        // inline.
        options.blobThresholdBytes = 32;
        ASSERT_TRUE(Access::open(*db, dir.path().string(), options).ok());
    }
    bool exists(const std::string& name) { return std::filesystem::exists(dir.file(name)); }
    std::vector<std::string> tableNames() {
        std::vector<std::string> out;
        for (const TableMeta_& t : Access::tables(*db))
            out.push_back(t.fileName.toStdString());
        return out;
    }
    std::string value(const std::string& key) {
        Access::View view;
        const TqDbStatus status = Access::readAll(*db, view);
        EXPECT_TRUE(status.ok()) << status.message.toStdString();
        const auto it = view.find(bytes(key));
        return it == view.end() ? std::string("<none>")
                                : std::string(it->second.value.constData(), it->second.value.size());
    }
    // Finds the open table handle by file name and collects every record of that table.
    TqList<TableRecord_> records(const std::string& fileName) {
        TqList<TableRecord_> out;
        EXPECT_TRUE(Access::tableHandles(*db).value(TqString(fileName))->iterateAll(out));
        return out;
    }

    tqtest::TempDir dir;
    std::unique_ptr<TqEmbeddedDb> db;
};

// Builds a primary record with the given sequence and an inline value, with its flags left at
// their defaults, for tests that fill memtables directly.
PrimaryRecord_ inlineRecord(uint64_t sequence, const std::string& v) {
    PrimaryRecord_ r;
    r.sequence = sequence;
    r.value = bytes(v);
    return r;
}

} // namespace

// The flush takes ids from one counter in order: primary table 1, its blob file 2, index table 3,
// so the next id is 4. Sequences run put 1, 2, 3, remove 4, putSecondary 5. That gives the primary
// table the range 1..4 with four records and makes the index table start at 5.
TEST_F(FlushTest, FreshDatabaseNumbersTableBlobAndIndexFromOneCounter) {
    const std::string big(33, 'B');
    Access::put(*db, bytes("small"), bytes("s"));
    Access::put(*db, bytes("big"), bytes(big));
    Access::put(*db, bytes("edge"), bytes(std::string(32, 'E')));
    Access::remove(*db, bytes("gone"));
    Access::putSecondary(*db, "idx", bytes("sk"));
    Access::flushAll(*db);

    EXPECT_EQ(tableNames(), (std::vector<std::string>{"L0-1.sst", "L0-3.sst"}));
    const TableMeta_& primary = Access::tables(*db)[0];
    EXPECT_EQ(primary.blobFileId, 2u);
    EXPECT_EQ(primary.minSequence, 1u);
    EXPECT_EQ(primary.maxSequence, 4u);
    EXPECT_EQ(primary.recordCount, 4u);
    EXPECT_EQ(Access::tables(*db)[1].indexName, TqString("idx"));
    EXPECT_EQ(Access::tables(*db)[1].minSequence, 5u);
    EXPECT_EQ(Access::readFile(dir.file("blobs/BLOB-2.dat")), big);
    // The first manifest in a fresh directory takes id 0.
    EXPECT_EQ(Access::readFile(dir.file("CURRENT")), "MANIFEST-0.dbm\n");
    EXPECT_EQ(Access::flushCount(*db), 1u);
    EXPECT_EQ(Access::maxSequence(*db), 5u);
    EXPECT_EQ(Access::nextTableId(*db), 4u);
    // Only the 33-byte value crosses the 32-byte threshold, so only its bytes were written to the
    // blob file.
    EXPECT_EQ(Access::blobBytesWritten(*db), 33u);
    EXPECT_TRUE(Access::active(*db).primary.isEmpty());

    // Record layout: the value of exactly the threshold stays inline; the tombstone is bare.
    for (const TableRecord_& r : records("L0-1.sst")) {
        const std::string key(r.key.constData(), r.key.size());
        SCOPED_TRACE(key);
        if (key == "gone") {
            EXPECT_EQ(r.flags, uint32_t(TableRecord_::Deleted));
            EXPECT_TRUE(r.value.isEmpty());
        } else {
            // Only "big" lives in the blob file; "small" and the 32-byte "edge" are inline with
            // flags 0.
            EXPECT_EQ(r.flags, key == "big" ? uint32_t(TableRecord_::InBlob) : 0u);
        }
    }

    reopen();
    EXPECT_EQ(value("big"), big);
    EXPECT_EQ(value("edge"), std::string(32, 'E'));
    EXPECT_EQ(value("small"), "s");
    EXPECT_EQ(value("gone"), "<none>");
    // Closing the first object (its destructor) wrote MANIFEST-1 after its final, empty flush.
    EXPECT_EQ(Access::manifestId(*db), 2u);
    EXPECT_EQ(Access::nextTableId(*db), 4u);
}

// Index tables take ids in index-name order, so "a" gets id 1 even though "b" was written first.
// The entry passed with true is stored as Deleted. With no primary entries, neither a primary
// table nor a primary handle appears.
TEST_F(FlushTest, OnlySecondaryEntriesWriteOneTablePerNonEmptyIndex) {
    Access::putSecondary(*db, "b", bytes("k2"));
    Access::putSecondary(*db, "a", bytes("k1"), true);
    Access::active(*db).secondary["empty"]; // an index without entries takes no id
    Access::flushAll(*db);
    EXPECT_EQ(tableNames(), (std::vector<std::string>{"L0-1.sst", "L0-2.sst"}));
    EXPECT_EQ(Access::tables(*db)[0].indexName, TqString("a"));
    EXPECT_EQ(Access::tables(*db)[0].kind, uint32_t(TableMeta_::Secondary));
    EXPECT_EQ(records("L0-1.sst")[0].flags, uint32_t(SecondaryEntry_::Deleted));
    EXPECT_EQ(Access::nextTableId(*db), 3u);
    EXPECT_TRUE(Access::primaryHandles(*db).empty());
    EXPECT_EQ(Access::secondaryHandles(*db).value("b").size(), 1u);
}

// An older immutable memtable (log 3) and the active memtable hold the same primary key and the
// same index entry. After both are flushed, the higher sequence wins; on equal sequences the
// later, active memtable wins. The index entry's first field, 0 for older and 1 for newer, shows
// which entry survived.
TEST_F(FlushTest, MergeKeepsHighestSequenceAndLaterMemTableOnTies) {
    struct Case {
        const char* name;
        uint64_t olderSequence;
        uint64_t newerSequence;
        const char* expected;
    };
    const Case cases[] = {
        {"newer holds higher", 7, 9, "newer"},
        {"older holds higher", 9, 7, "older"},
        {"equal: later table wins", 8, 8, "newer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemTable_ older;
        older.walId = 3;
        older.primary[bytes(c.name)] = inlineRecord(c.olderSequence, "older");
        older.secondary["i"][bytes("s")] = SecondaryEntry_{0, c.olderSequence};
        Access::immutables(*db).push_back(older);
        MemTable_& newer = Access::active(*db);
        newer.primary[bytes(c.name)] = inlineRecord(c.newerSequence, "newer");
        newer.secondary["i"][bytes("s")] = SecondaryEntry_{1, c.newerSequence};
        // The primary map was edited directly rather than through put, so the dirty flag is raised
        // by hand.
        newer.orderedPrimaryDirty_ = true;
        Access::flushAll(*db);
        EXPECT_EQ(value(c.name), c.expected);
        const TableMeta_ index = Access::tables(*db).back();
        const TqList<TableRecord_> entries = records(index.fileName.toStdString());
        ASSERT_EQ(entries.size(), 1u);
        // For example, in "older holds higher" the sequences 9 and 7 leave one entry with sequence
        // 9 and flags 0.
        EXPECT_EQ(entries[0].sequence, std::max(c.olderSequence, c.newerSequence));
        EXPECT_EQ(entries[0].flags, std::string(c.expected) == "newer" ? 1u : 0u);
        // The memtables are gone and the log they came from is no longer needed for replay.
        EXPECT_TRUE(Access::immutables(*db).empty());
        EXPECT_EQ(Access::replayFromWalId(*db), Access::activeWalId(*db));
    }
}

// Blob ids 51, 52 and 53 are used in turn. A table records its memtable's blob file only when that
// file exists and is non-empty, and 0 otherwise. Every value here is inline, so only the planted
// file decides the result.
TEST_F(FlushTest, TableNamesMemTableBlobFileOnlyWhenItHoldsData) {
    struct Case {
        const char* name;
        const char* content; // nullptr: no file
        bool named;
    };
    const Case cases[] = {{"non-empty", "xyz", true}, {"empty", "", false}, {"missing", nullptr, false}};
    uint64_t blobId = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++blobId;
        if (c.content)
            std::ofstream(dir.file("blobs/BLOB-" + std::to_string(blobId) + ".dat")) << c.content;
        MemTable_ m;
        m.blobFileId = blobId;
        m.maxSequence = 1;
        m.primary[bytes("k")] = inlineRecord(1, "short");
        ASSERT_TRUE(Access::flushMemTable(*db, m).ok());
        EXPECT_EQ(Access::tables(*db).back().blobFileId, c.named ? blobId : 0u);
    }
}

// The active memtable's log is 1, older than the active log 3. While closing, the flush writes
// MANIFEST-0 and sets the replay point to 3 but deletes no log. The second flush has nothing to
// flush, yet it still writes MANIFEST-1. It deletes logs 1 and 2, which lie below the replay point
// 3, and keeps log 3.
TEST_F(FlushTest, EmptyFlushWritesManifestAndCleanUpFollowsClosing) {
    for (const char* name : {"WAL-1.log", "WAL-2.log", "WAL-3.log"})
        std::ofstream(dir.file(std::string("wal/") + name)) << "w";
    Access::activeWalId(*db) = 3;
    Access::active(*db).walId = 1;
    Access::put(*db, bytes("k"), bytes("v"));

    // During close the manifest is written but every log file stays.
    Access::closing(*db) = true;
    Access::flushAll(*db);
    EXPECT_EQ(Access::readFile(dir.file("CURRENT")), "MANIFEST-0.dbm\n");
    EXPECT_EQ(Access::replayFromWalId(*db), 3u);
    for (const char* name : {"WAL-1.log", "WAL-2.log", "WAL-3.log"})
        EXPECT_TRUE(exists(std::string("wal/") + name)) << name;

    // With nothing to flush and not closing, the covered logs go and a manifest is still written.
    Access::closing(*db) = false;
    Access::flushAll(*db);
    EXPECT_EQ(Access::readFile(dir.file("CURRENT")), "MANIFEST-1.dbm\n");
    EXPECT_FALSE(exists("wal/WAL-1.log"));
    EXPECT_FALSE(exists("wal/WAL-2.log"));
    EXPECT_TRUE(exists("wal/WAL-3.log"));
    EXPECT_EQ(tableNames(), (std::vector<std::string>{"L0-1.sst"}));
}

// Each case writes a 100-byte value, over the 32-byte threshold, so the flush needs a blob file;
// the armed fault fails the nth call at its point with EIO. State carries over between cases: each
// case starts from the database that the previous case's reopen left.
TEST_F(FlushTest, FailuresInstallNothingAndKeepCounters) {
    struct Case {
        const char* name;
        tqDbPlatform::FaultPoint point;
        int nth;
        const char* message; // prefix of the logged status message
    };
    // Renames in a flush with one table: table, manifest, "CURRENT". Opens: blob file, table tmp,
    // table dir sync, manifest tmp ...
    const Case cases[] = {
        {"blob append", tqDbPlatform::FaultPoint::Write, 1, "failed to externalize blob value"},
        {"blob file open", tqDbPlatform::FaultPoint::Open, 1, "open failed"},
        {"table rename", tqDbPlatform::FaultPoint::Rename, 1, "rename failed"},
        {"manifest rename", tqDbPlatform::FaultPoint::Rename, 2, "rename failed"},
        {"CURRENT rename", tqDbPlatform::FaultPoint::Rename, 3, "rename failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t manifestBefore = Access::manifestId(*db);
        const auto tablesBefore = tableNames();
        const std::string currentBefore = Access::readFile(dir.file("CURRENT"));
        Access::put(*db, bytes(std::string("key-") + c.name), bytes(std::string(100, 'v')));
        TqLogCapture log;
        // The fault is armed only after the put, so the put itself cannot trip it.
        tqDbPlatform::injectFault(c.point, c.nth, EIO);
        Access::flushAll(*db);
        // Cleared at once, so the reads and the reopen below run without faults.
        tqDbPlatform::clearFaults();
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(Access::manifestId(*db), manifestBefore);
        EXPECT_EQ(tableNames(), tablesBefore);
        EXPECT_EQ(Access::tableHandles(*db).size(), tablesBefore.size());
        EXPECT_EQ(Access::readFile(dir.file("CURRENT")), currentBefore);
        EXPECT_EQ(Access::flushCount(*db), 0u);
        // The memtable left the database; what a reopen sees is the previous manifest.
        reopen();
        EXPECT_EQ(tableNames(), tablesBefore);
    }
}
