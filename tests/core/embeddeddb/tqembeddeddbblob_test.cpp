// Blob values: moving a large value out of a record into an append-only blob file, and telling
// whether a blob file holds data.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "support/tqembeddeddbtestdb.h"
#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"

using namespace tqEmbeddedDbDetail;
using Access = TqEmbeddedDbTestAccess;

namespace {

// Each test gets a fresh temporary directory, a database opened there with a 16-byte blob
// threshold, and an append-sync handle on blobs/BLOB-4.dat, which the tests pass to externalize as
// blob file id 4.
class BlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        TqEmbeddedDbOptions options;
        // With 16, a 16-byte value stays inline and a 17-byte one moves out, so a value must be
        // strictly larger than the threshold to leave the record.
        options.blobThresholdBytes = 16;
        ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
        ASSERT_TRUE(file.open(TqString(dir.file("blobs/BLOB-4.dat")), tqDbPlatform::RandomAccessFile::AppendSync));
    }
    // The sequence is fixed at 3 so a test can check that externalizing leaves it unchanged; the
    // value is `length` copies of `fill`.
    static PrimaryRecord_ record(std::size_t length, char fill = 'x') {
        PrimaryRecord_ r;
        r.sequence = 3;
        r.value = TqByteArray(std::string(length, fill).data(), length);
        return r;
    }
    // Reads the whole blob file back, so a test can compare it with the bytes it expects to have
    // been appended.
    std::string blobContent() { return Access::readFile(dir.file("blobs/BLOB-4.dat")); }

    tqtest::TempDir dir;
    TqEmbeddedDb db;
    tqDbPlatform::RandomAccessFile file;
};

} // namespace

TEST_F(BlobTest, ValuesAboveThresholdMoveOutOthersStay) {
    struct Case {
        const char* name;
        PrimaryRecord_ input;
        uint64_t blobId;
        bool movesOut;
    };
    PrimaryRecord_ tombstone = record(40);
    tombstone.deleted = true;
    PrimaryRecord_ alreadyRef = record(0);
    alreadyRef.valueInline = false;
    alreadyRef.hasBlobRef = true;
    alreadyRef.blobFileId = 2;
    alreadyRef.blobLength = 99;
    // Of these cases only "one byte more" appends anything. Blob id 0, a value at the threshold, a
    // tombstone and a record that already holds a reference all leave the record and the file size
    // as they were.
    const Case cases[] = {
        {"blob id 0", record(40), 0, false},
        {"exactly the threshold", record(16), 4, false},
        {"one byte more", record(17), 4, true},
        {"tombstone", tombstone, 4, false},
        {"already a reference", alreadyRef, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrimaryRecord_ r = c.input;
        // A moved-out value is appended at the end of the file, so its offset must equal the size
        // measured here.
        const uint64_t before = file.size();
        ASSERT_TRUE(Access::externalize(db, file, c.blobId, r));
        if (!c.movesOut) {
            EXPECT_EQ(r, c.input);
            EXPECT_EQ(file.size(), before);
            continue;
        }
        EXPECT_FALSE(r.valueInline);
        EXPECT_TRUE(r.value.isEmpty());
        EXPECT_TRUE(r.hasBlobRef);
        EXPECT_EQ(r.blobFileId, c.blobId);
        EXPECT_EQ(r.blobOffset, before);
        EXPECT_EQ(r.blobLength, c.input.value.size());
        // zlib's crc32 seeded with 0 over the original value bytes is what the record must carry.
        EXPECT_EQ(r.blobCrc32, ::crc32(0, reinterpret_cast<const Bytef*>(c.input.value.constData()),
                                       static_cast<uInt>(c.input.value.size())));
        EXPECT_EQ(r.sequence, c.input.sequence);
    }
    // 17 is the length of the one value that moved out.
    EXPECT_EQ(Access::blobBytesWritten(db), 17u);
}

TEST_F(BlobTest, ConsecutiveValuesAreAppendedBackToBack) {
    PrimaryRecord_ a = record(20, 'a');
    PrimaryRecord_ b = record(30, 'b');
    ASSERT_TRUE(Access::externalize(db, file, 4, a));
    ASSERT_TRUE(Access::externalize(db, file, 4, b));
    EXPECT_EQ(a.blobOffset, 0u);
    // Offset 20 is the length of a, so b starts right where a ends.
    EXPECT_EQ(b.blobOffset, 20u);
    EXPECT_EQ(blobContent(), std::string(20, 'a') + std::string(30, 'b'));
    EXPECT_EQ(Access::blobBytesWritten(db), 50u);
}

TEST_F(BlobTest, FailedAppendLeavesRecordInlineAndLogs) {
    // The first write fails with ENOSPC. externalize then returns false, leaves the record and the
    // byte counter unchanged, and logs the strerror text once.
    tqDbPlatform::injectFault(tqDbPlatform::FaultPoint::Write, 1, ENOSPC);
    TqLogCapture log;
    PrimaryRecord_ r = record(40);
    const PrimaryRecord_ original = r;
    EXPECT_FALSE(Access::externalize(db, file, 4, r));
    // Cleared right after the failing call, so the fault does not reach any later file operation
    // in this test.
    tqDbPlatform::clearFaults();
    EXPECT_EQ(r, original);
    EXPECT_EQ(Access::blobBytesWritten(db), 0u);
    EXPECT_EQ(log.count("write append failed: " + std::string(std::strerror(ENOSPC))), 1u);
}

TEST_F(BlobTest, HasDataOnlyForNonEmptyExistingFile) {
    // Id 0, an existing empty file (4) and a missing file (5) all report no data.
    EXPECT_FALSE(Access::blobFileHasData(db, 0));
    EXPECT_FALSE(Access::blobFileHasData(db, 4)); // exists, empty
    EXPECT_FALSE(Access::blobFileHasData(db, 5)); // missing
    // std::ofstream truncates the file and writes one byte, which is enough to make id 4 report
    // data.
    std::ofstream(dir.file("blobs/BLOB-4.dat")) << "1";
    EXPECT_TRUE(Access::blobFileHasData(db, 4));
}
