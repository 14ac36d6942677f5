// The manifest and "CURRENT": exact file contents, naming, failures of either write, and the
// clean-up of covered log files; the numeric file-name suffix reader.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/tqembeddeddbtestdb.h"
#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;

namespace {

class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Access::open(db, dir.path().string()).ok()); }
    void TearDown() override { tqDbPlatform::clearFaults(); }
    std::string read(const std::string& name) { return Access::readFile(dir.file(name)); }
    bool exists(const std::string& name) { return std::filesystem::exists(dir.file(name)); }

    tqtest::TempDir dir;
    TqEmbeddedDb db;
};

} // namespace

TEST_F(ManifestTest, FirstWritesAreExactCompactJsonAndCurrentFollows) {
    ASSERT_TRUE(Access::persistManifest(db).ok());
    EXPECT_EQ(read("MANIFEST-0.dbm"), "{\"activeWalId\": 1,\"manifestId\": 0,\"maxSequence\": 0,\"nextTableId\": 1,"
                                      "\"nextWalId\": 2,\"replayFromWalId\": 1,\"tables\": []}");
    EXPECT_EQ(read("CURRENT"), "MANIFEST-0.dbm\n");
    EXPECT_EQ(Access::manifestId(db), 1u);

    TableMeta_ t;
    t.kind = TableMeta_::Secondary;
    t.level = 1;
    t.fileId = 12;
    t.fileName = "L1-12.sst";
    t.indexName = "by \"name\"";
    t.minSequence = 3;
    t.maxSequence = 9;
    t.recordCount = 4;
    t.blobFileId = 13;
    Access::tables(db).push_back(t);
    Access::maxSequence(db) = 9;
    Access::nextTableId(db) = 14;
    ASSERT_TRUE(Access::persistManifest(db).ok());
    EXPECT_EQ(read("MANIFEST-1.dbm"),
              "{\"activeWalId\": 1,\"manifestId\": 1,\"maxSequence\": 9,\"nextTableId\": 14,\"nextWalId\": 2,"
              "\"replayFromWalId\": 1,\"tables\": [{\"blobFileId\": 13,\"fileId\": 12,\"fileName\": \"L1-12.sst\","
              "\"indexName\": \"by \\\"name\\\"\",\"kind\": 2,\"level\": 1,\"maxSequence\": 9,\"minSequence\": 3,"
              "\"recordCount\": 4}]}");
    EXPECT_EQ(read("CURRENT"), "MANIFEST-1.dbm\n");
    EXPECT_TRUE(exists("MANIFEST-0.dbm"));
    EXPECT_FALSE(exists("MANIFEST-1.dbm.tmp"));

    // What was written reopens to the same counters and tables.
    Access::tables(db).clear(); // the table file itself does not exist; reopen only the counters
    ASSERT_TRUE(Access::persistManifest(db).ok());
    TqEmbeddedDb again; // the record lock is per process, so this open is not refused
    ASSERT_TRUE(Access::open(again, dir.path().string()).ok());
    EXPECT_EQ(Access::manifestId(again), 3u);
    EXPECT_EQ(Access::nextTableId(again), 14u);
    EXPECT_EQ(Access::maxSequence(again), 9u);
}

TEST_F(ManifestTest, FailedCurrentKeepsPreviousNameAndRetryReusesTheManifestName) {
    ASSERT_TRUE(Access::persistManifest(db).ok());
    // The second rename of the next write is the one of "CURRENT".
    tqDbPlatform::injectFault(tqDbPlatform::FaultPoint::Rename, 2, EIO);
    const TqDbStatus failed = Access::persistManifest(db);
    EXPECT_EQ(failed.code, TqDbStatus::IoError);
    EXPECT_EQ(failed.message, TqString("rename failed: ") + std::strerror(EIO));
    EXPECT_EQ(Access::manifestId(db), 1u);
    EXPECT_EQ(read("CURRENT"), "MANIFEST-0.dbm\n");
    EXPECT_NE(read("MANIFEST-1.dbm").find("\"manifestId\": 1"), std::string::npos);

    Access::nextTableId(db) = 7;
    ASSERT_TRUE(Access::persistManifest(db).ok());
    EXPECT_EQ(read("CURRENT"), "MANIFEST-1.dbm\n");
    EXPECT_NE(read("MANIFEST-1.dbm").find("\"nextTableId\": 7"), std::string::npos);
    EXPECT_FALSE(exists("MANIFEST-2.dbm"));
}

TEST_F(ManifestTest, FailedManifestWriteChangesNothing) {
    struct Case {
        tqDbPlatform::FaultPoint point;
        int nth;
        const char* text;
    };
    const Case cases[] = {
        {tqDbPlatform::FaultPoint::Open, 1, "open failed"},
        {tqDbPlatform::FaultPoint::Pwrite, 1, "pwrite failed"},
        {tqDbPlatform::FaultPoint::Fsync, 1, "fsync failed"},
        {tqDbPlatform::FaultPoint::Rename, 1, "rename failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tqDbPlatform::injectFault(c.point, c.nth, EIO);
        const TqDbStatus status = Access::persistManifest(db);
        tqDbPlatform::clearFaults();
        EXPECT_EQ(status.code, TqDbStatus::IoError);
        EXPECT_EQ(status.message.toStdString().rfind(c.text, 0), 0u) << status.message.toStdString();
        EXPECT_EQ(Access::manifestId(db), 0u);
        EXPECT_FALSE(exists("CURRENT"));
        EXPECT_FALSE(exists("MANIFEST-0.dbm"));
    }
}

TEST_F(ManifestTest, CoveredLogFilesAreDeletedOthersKept) {
    for (const char* name : {"WAL-0.log", "WAL-3.log", "WAL-4.log", "WAL-5.log", "WAL-6.log", "WAL-x.log", "other.log"})
        std::ofstream(dir.file(std::string("wal/") + name)) << "w";
    Access::activeWalId(db) = 6;
    Access::active(db).walId = 6;
    TqEmbeddedDbTestAccess::MemTable_ older;
    older.walId = 5;
    Access::immutables(db).push_back(older);
    TqLogCapture log;
    Access::cleanupWal(db);
    EXPECT_EQ(Access::replayFromWalId(db), 5u);
    struct Expect {
        const char* name;
        bool kept;
    };
    for (const Expect& e : {Expect{"WAL-0.log", true}, Expect{"WAL-3.log", false}, Expect{"WAL-4.log", false},
                            Expect{"WAL-5.log", true}, Expect{"WAL-6.log", true}, Expect{"WAL-x.log", true},
                            Expect{"other.log", true}})
        EXPECT_EQ(exists(std::string("wal/") + e.name), e.kept) << e.name;
    EXPECT_EQ(log.count("Invalid long long conversion in TqString: x"), 1u);
}

TEST(TqEmbeddedDbFileNames, NumericSuffix) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* suffix;
        uint64_t id;
        bool logs;
    };
    const Case cases[] = {
        {"BLOB-12.dat", "BLOB-", ".dat", 12, false},
        {"BLOB-12.tmp", "BLOB-", ".dat", 0, false},
        {"BLOB-.dat", "BLOB-", ".dat", 0, true},
        {"BLOB-1_000.dat", "BLOB-", ".dat", 1000, false},
        {"WAL-7.log", "BLOB-", ".dat", 0, false},
        {"B", "BLOB-", ".dat", 0, false},
        {"BLOB.dat", "BLOB.", ".dat", 0, false}, // prefix and suffix overlap: no middle
        {"WAL-18446744073709551615.log", "WAL-", ".log", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TqLogCapture log;
        EXPECT_EQ(parseNumericSuffix_(c.name, c.prefix, c.suffix), c.id);
        EXPECT_EQ(log.count("Invalid long long conversion"), c.logs ? 1u : 0u);
    }
}
