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
    // The replaced manifest goes once "CURRENT" names its successor: one file per flush or job
    // would otherwise pile up for good.
    EXPECT_FALSE(exists("MANIFEST-0.dbm"));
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

namespace {

TqByteArray bytes(const std::string& s) {
    return TqByteArray(s.data(), s.size());
}

void plant(const std::string& path, const std::string& content = "leftover") {
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace

TEST(TqEmbeddedDbManifestFiles, FlushesAndJobsKeepOneManifest) {
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    TqEmbeddedDbOptions options;
    options.blobThresholdBytes = 64;
    ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
    // Small values first (a compaction after the fourth flush), then overwritten large ones (a
    // collection behind each flush).
    for (int round = 0; round < 10; ++round) {
        for (int k = 0; k < 3; ++k)
            Access::put(db, bytes("key" + std::to_string(k)), bytes(std::string(round < 4 ? 10 : 200, 'a' + k)));
        Access::flushAll(db);
        ASSERT_TRUE(Access::waitForJobs(db));
    }
    EXPECT_EQ(Access::compactionCount(db), 1u);
    EXPECT_EQ(Access::listFilesIn(dir.file("blobs"), "BLOB-").size(), 1u); // collections ran
    EXPECT_EQ(Access::listFilesIn(dir.path().string(), "MANIFEST-"),
              std::vector<std::string>{"MANIFEST-" + std::to_string(Access::manifestId(db) - 1) + ".dbm"});
}

// What a process killed during a flush or a job leaves: tables no manifest names (outputs not yet
// installed, inputs not yet deleted), staging files, blob files, manifests and interrupted atomic
// writes. Loading removes them, keeps the blob files that level-1 records still refer to (their
// tables name none) and files of other names, and hands out ids above every file that was there.
TEST(TqEmbeddedDbManifestFiles, LoadingRemovesFilesTheManifestDoesNotName) {
    tqtest::TempDir dir;
    const std::string root = dir.path().string();
    TqEmbeddedDbOptions options;
    options.blobThresholdBytes = 64;
    uint64_t next = 0;
    {
        TqEmbeddedDb db;
        ASSERT_TRUE(Access::open(db, root, options).ok());
        for (int round = 0; round < 4; ++round) { // distinct keys: no dead blob bytes, no collection
            Access::put(db, bytes("big" + std::to_string(round)), bytes(std::string(300, 'A' + round)));
            Access::put(db, bytes("small" + std::to_string(round)), bytes("s"));
            Access::flushAll(db);
            ASSERT_TRUE(Access::waitForJobs(db));
        }
        ASSERT_EQ(Access::compactionCount(db), 1u);
        next = Access::nextTableId(db);
    }
    const std::vector<std::string> liveTables = Access::listFilesIn(root + "/tables", "");
    const std::vector<std::string> liveBlobs = Access::listFilesIn(root + "/blobs", "");
    ASSERT_EQ(liveBlobs.size(), 4u); // referenced only by the level-1 table's records
    const std::string current = Access::readFile(root + "/CURRENT");

    const std::vector<std::string> leftovers = {
        "tables/L0-" + std::to_string(next) + ".sst",
        "tables/L1-" + std::to_string(next + 1) + ".sst",
        "staging/L1-" + std::to_string(next + 2) + ".sst.tmp",
        "blobs/BLOB-" + std::to_string(next + 3) + ".dat",
        "blobs/BLOB-" + std::to_string(next + 40) + ".dat",
        "MANIFEST-0.dbm",
        "MANIFEST-99.dbm",
        "MANIFEST-99.dbm.tmp",
        "CURRENT.tmp",
    };
    const std::vector<std::string> foreign = {"tables/notes.txt", "tables/L0-x.sst", "blobs/BLOB-x.dat",
                                              "staging/other", "MANIFEST-x.dbm", "README"};
    for (const std::string& name : leftovers)
        plant(root + "/" + name);
    for (const std::string& name : foreign)
        plant(root + "/" + name);

    TqEmbeddedDb db;
    ASSERT_TRUE(Access::open(db, root, options).ok());
    for (const std::string& name : leftovers)
        EXPECT_FALSE(std::filesystem::exists(root + "/" + name)) << name;
    for (const std::string& name : foreign)
        EXPECT_TRUE(std::filesystem::exists(root + "/" + name)) << name;
    EXPECT_EQ(Access::readFile(root + "/CURRENT"), current);
    EXPECT_EQ(Access::nextTableId(db), next + 41);
    Access::View view;
    ASSERT_TRUE(Access::readAll(db, view).ok());
    EXPECT_EQ(view.size(), 8u);

    // The next flush's blob file and table take fresh names.
    Access::put(db, bytes("big9"), bytes(std::string(300, 'z')));
    Access::flushAll(db);
    ASSERT_TRUE(Access::waitForJobs(db));
    EXPECT_EQ(Access::tables(db).back().fileName, TqString("L0-") + TqString::number(next + 41) + ".sst");
    ASSERT_TRUE(Access::readAll(db, view).ok());
    EXPECT_EQ(view.size(), 9u);
    EXPECT_EQ(std::string(view[bytes("big9")].value.constData(), 300), std::string(300, 'z'));
}
