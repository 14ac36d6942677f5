// Blob collection and materialisation: which blob files call for a collection (the 30 % rule at its
// boundary, unreferenced and badly named files), what the rewrite produces, and when it gives up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/tqembeddeddbtestdb.h"
#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;
using tqDbPlatform::FaultPoint;

namespace {

TqByteArray bytes(const std::string& s) {
    return TqByteArray(s.data(), s.size());
}

std::string text(const TqByteArray& b) {
    return std::string(b.constData(), b.size());
}

class CollectionTest : public ::testing::Test {
protected:
    void SetUp() override { open(10); }
    void giveUpCase(bool flushInstead);

    void open(uint64_t threshold) {
        db = std::make_unique<TqEmbeddedDb>();
        TqEmbeddedDbOptions options;
        options.blobThresholdBytes = threshold;
        ASSERT_TRUE(Access::open(*db, dir.path().string(), options).ok());
    }
    void put(const std::string& key, const std::string& value) {
        Access::put(*db, bytes(key), bytes(value));
    }
    void remove(const std::string& key) { Access::remove(*db, bytes(key)); }
    void flush() {
        Access::flushAll(*db);
        ASSERT_TRUE(Access::waitForJobs(*db));
    }
    std::vector<std::string> blobFiles() { return Access::listFilesIn(dir.file("blobs"), ""); }
    std::vector<std::string> tableFiles() { return Access::listFilesIn(dir.file("tables"), ""); }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(Access::mutex(*db));
        for (const TableMeta_& t : Access::tables(*db))
            out.push_back(t.fileName.toStdString());
        return out;
    }
    std::map<std::string, std::string> content() {
        Access::View view;
        const TqDbStatus status = Access::readAll(*db, view);
        EXPECT_TRUE(status.ok()) << status.message.toStdString();
        std::map<std::string, std::string> out;
        for (const auto& [key, record] : view)
            out[text(key)] = text(record.value);
        return out;
    }
    void writeFile(const std::string& relative, const std::string& bytes) {
        std::ofstream(dir.file(relative), std::ios::binary | std::ios::trunc) << bytes;
    }

    tqtest::TempDir dir;
    std::unique_ptr<TqEmbeddedDb> db;
};

} // namespace

TEST_F(CollectionTest, ThirtyPercentDeadBytesIsTheBoundary) {
    // A 1000-byte blob file; a tombstone for the second value leaves `live` bytes referenced.
    for (const int live : {700, 701}) {
        SCOPED_TRACE(live);
        tqtest::TempDir local;
        TqEmbeddedDb fresh;
        TqEmbeddedDbOptions options;
        options.blobThresholdBytes = 10;
        ASSERT_TRUE(Access::open(fresh, local.path().string(), options).ok());
        Access::put(fresh, bytes("kept"), bytes(std::string(live, 'k')));
        Access::put(fresh, bytes("gone"), bytes(std::string(1000 - live, 'g')));
        Access::flushAll(fresh);
        ASSERT_TRUE(Access::waitForJobs(fresh));
        ASSERT_EQ(Access::listFilesIn(local.file("blobs"), ""), std::vector<std::string>{"BLOB-2.dat"});
        Access::remove(fresh, bytes("gone"));
        Access::flushAll(fresh); // the flush offers a collection once the database is quiet
        ASSERT_TRUE(Access::waitForJobs(fresh));

        const bool collected = live == 700;
        std::vector<std::string> tables;
        for (const TableMeta_& t : Access::tables(fresh))
            tables.push_back(t.fileName.toStdString() + (t.blobFileId ? "+" + std::to_string(t.blobFileId) : ""));
        if (collected) {
            // ids: L0-1, BLOB-2, L0-3; then the collection's table 4 and blob file 5.
            EXPECT_EQ(tables, std::vector<std::string>{"L1-4.sst+5"});
            EXPECT_EQ(Access::listFilesIn(local.file("blobs"), ""), std::vector<std::string>{"BLOB-5.dat"});
            EXPECT_EQ(Access::readFile(local.file("blobs/BLOB-5.dat")), std::string(live, 'k'));
            EXPECT_EQ(Access::listFilesIn(local.file("tables"), ""), std::vector<std::string>{"L1-4.sst"});
        } else {
            EXPECT_EQ(tables, (std::vector<std::string>{"L0-1.sst+2", "L0-3.sst"}));
            EXPECT_EQ(Access::listFilesIn(local.file("blobs"), ""), std::vector<std::string>{"BLOB-2.dat"});
        }
        Access::View view;
        ASSERT_TRUE(Access::readAll(fresh, view).ok());
        ASSERT_EQ(view.size(), 1u);
        EXPECT_EQ(text(view.begin()->second.value), std::string(live, 'k'));
    }
}

TEST_F(CollectionTest, NoBlobFileMeansNoRewrite) {
    put("a", "1");
    flush();
    remove("a");
    put("b", "2");
    flush();
    EXPECT_EQ(listed(), (std::vector<std::string>{"L0-1.sst", "L0-2.sst"}));
}

TEST_F(CollectionTest, UnreferencedFilesQualifyBadlyNamedOnesNeverDo) {
    put("a", "small");
    flush();
    // A file named without a number is never picked (id 0 would qualify at every run) and never
    // deleted; an empty numbered file that nothing refers to is picked and deleted.
    writeFile("blobs/BLOB-x.dat", "stray");
    put("b", "small");
    flush();
    EXPECT_EQ(listed(), (std::vector<std::string>{"L0-1.sst", "L0-2.sst"}));

    writeFile("blobs/BLOB-77.dat", "");
    put("c", "small");
    flush();
    EXPECT_EQ(listed(), std::vector<std::string>{"L1-4.sst"});
    EXPECT_EQ(blobFiles(), std::vector<std::string>{"BLOB-x.dat"});
    EXPECT_EQ(content(), (std::map<std::string, std::string>{{"a", "small"}, {"b", "small"}, {"c", "small"}}));
}

TEST_F(CollectionTest, AllKeysDeletedLeavesNoPrimaryTableAndNoBlobFile) {
    put("a", std::string(50, 'a'));
    put("b", std::string(60, 'b'));
    Access::putSecondary(*db, "idx", bytes("s"));
    flush();
    remove("a");
    remove("b");
    flush();
    // The index table stays; every primary table and numbered blob file is gone, none is added.
    std::vector<std::string> kinds;
    for (const TableMeta_& t : Access::tables(*db))
        kinds.push_back(t.indexName.toStdString() + ":" + t.fileName.toStdString());
    EXPECT_EQ(kinds, std::vector<std::string>{"idx:L0-3.sst"});
    EXPECT_TRUE(blobFiles().empty());
    EXPECT_EQ(tableFiles(), std::vector<std::string>{"L0-3.sst"});
    EXPECT_TRUE(content().empty());
}

TEST_F(CollectionTest, ValuesMoveInlineOrOutByTheCurrentThreshold) {
    // Written with threshold 10: the 40-byte value goes to a blob file, the 8-byte one stays inline.
    put("big", std::string(40, 'B'));
    put("mid", std::string(8, 'M'));
    put("gone", std::string(30, 'G'));
    flush();
    remove("gone");
    flush(); // 30 of 70 blob bytes dead: collected with threshold 10, which changes nothing else
    ASSERT_EQ(listed().size(), 1u);

    // Reopened with threshold 5 and then 50: each collection re-decides every value.
    for (const uint64_t threshold : {uint64_t(5), uint64_t(50)}) {
        SCOPED_TRACE(threshold);
        open(threshold);
        put("junk", std::string(100, 'J')); // in a blob file of its own, whichever threshold

        flush();
        remove("junk");
        flush();
        ASSERT_EQ(listed().size(), 1u);
        const TqString name = Access::tables(*db)[0].fileName;
        TqList<TableRecord_> records;
        ASSERT_TRUE(Access::tableHandles(*db).value(name)->iterateAll(records));
        for (const TableRecord_& r : records) {
            PrimaryRecord_ p;
            ASSERT_TRUE(decodePrimaryPayload_(r.value.constData(), r.value.size(), p));
            const std::string key = text(r.key);
            const bool inBlob = key == "big" ? threshold < 40 : threshold < 8;
            EXPECT_EQ(!p.valueInline, inBlob) << key;
            EXPECT_EQ(r.flags, inBlob ? uint32_t(TableRecord_::InBlob) : 0u) << key;
        }
        EXPECT_EQ(content(), (std::map<std::string, std::string>{{"big", std::string(40, 'B')},
                                                                  {"mid", std::string(8, 'M')}}));
    }
}

// A write (lastSequence_ moves on) or a flush with nothing to flush (only the manifest moves on)
// while the job rewrites: the install gives up and the job deletes what it wrote.
namespace {

void CollectionTest::giveUpCase(bool flushInstead) {
    put("a", std::string(40, 'a'));
    put("b", std::string(40, 'b'));
    flush();
    const std::vector<std::string> before = listed();
    TqLogCapture log;
    std::vector<std::string> during;
    {
        TqDbJobGate gate([](FaultPoint point, const std::string& path) {
            return point == FaultPoint::Open && path.find("/staging/L1-") != std::string::npos;
        });
        remove("b");
        Access::flushAll(*db);
        ASSERT_TRUE(gate.waitHeld());
        during = listed();
        if (flushInstead)
            Access::flushAll(*db);
        else
            put("late", "write");
        gate.release();
        ASSERT_TRUE(tqtest::waitFor([&] { return !Access::jobsRunning(*db); }));
        Access::pool(*db).waitForDone();
    }
    EXPECT_EQ(listed(), during);
    EXPECT_FALSE(Access::blobGcRunning(*db));
    EXPECT_TRUE(Access::listFilesIn(dir.file("tables"), "L1-").empty());
    EXPECT_EQ(blobFiles(), std::vector<std::string>{"BLOB-2.dat"});
    EXPECT_EQ(log.count("tq.core.storage.tqembeddeddb"), 0u);
    EXPECT_EQ(before.size(), 1u);
}

} // namespace

TEST_F(CollectionTest, WriteDuringTheJobMakesItGiveUpAndDeleteItsFiles) {
    giveUpCase(false);
}

TEST_F(CollectionTest, FlushDuringTheJobMakesItGiveUpAndDeleteItsFiles) {
    giveUpCase(true);
}

TEST_F(CollectionTest, MaterialisationPrefersTablesOnTiesAndMemTablesWhenNewer) {
    put("tie", "table");   // sequence 1
    put("newer", "table"); // sequence 2
    put("blob", std::string(30, 'b'));
    flush();
    {
        std::lock_guard<std::mutex> lock(Access::mutex(*db));
        PrimaryRecord_ r;
        r.sequence = 1;
        r.value = bytes("memtable");
        Access::active(*db).primary[bytes("tie")] = r;
        r.sequence = 5;
        Access::active(*db).primary[bytes("newer")] = r;
        Access::active(*db).orderedPrimaryDirty_ = true;
    }
    Access::View view;
    const uint64_t readBefore = Access::blobBytesRead(*db);
    ASSERT_TRUE(Access::materialize(*db, view));
    EXPECT_EQ(text(view.at(bytes("tie")).value), "table");
    EXPECT_EQ(text(view.at(bytes("newer")).value), "memtable");
    const PrimaryRecord_& blob = view.at(bytes("blob"));
    EXPECT_TRUE(blob.valueInline);
    EXPECT_TRUE(blob.hasBlobRef); // kept: it says where the live bytes are
    EXPECT_EQ(text(blob.value), std::string(30, 'b'));
    EXPECT_EQ(Access::blobBytesRead(*db), readBefore + 30);

    // A blob value whose bytes changed on disk fails the whole view.
    std::fstream file(dir.file("blobs/BLOB-2.dat"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3);
    file.put('X');
    file.close();
    EXPECT_FALSE(Access::materialize(*db, view));
}

TEST_F(CollectionTest, FileThatCannotBeDeletedIsLoggedAndNotPickedAgain) {
    put("a", "small");
    flush();
    // An unreferenced blob file marked immutable: the collection picks it, rewrites, cannot
    // delete it, says so once and does not pick it again.
    writeFile("blobs/BLOB-50.dat", "orphan");
    // Marks the file immutable for the test's length; unmarked again however the test ends.
    struct Immutable {
        int fd = -1;
        int flags = 0;
        bool set = false;
        explicit Immutable(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                const int marked = flags | FS_IMMUTABLE_FL;
                set = ::ioctl(fd, FS_IOC_SETFLAGS, &marked) == 0;
            }
        }
        ~Immutable() {
            if (set)
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            if (fd >= 0)
                ::close(fd);
        }
    } immutable(dir.file("blobs/BLOB-50.dat"));
    if (!immutable.set)
        GTEST_SKIP() << "the file system cannot mark a file immutable here";
    TqLogCapture log;
    put("b", "small");
    flush();
    EXPECT_EQ(listed(), std::vector<std::string>{"L1-3.sst"});
    EXPECT_EQ(log.count("blob collection could not delete"), 1u);
    const uint64_t manifest = Access::manifestId(*db);
    put("c", "small");
    flush(); // the flush writes one manifest; no collection follows it
    EXPECT_EQ(Access::manifestId(*db), manifest + 1);
    EXPECT_EQ(log.count("blob collection could not delete"), 1u);
}
