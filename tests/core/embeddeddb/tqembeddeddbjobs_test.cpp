// Background jobs against everything else: flushes while compactions and collections run, close
// while a job runs, and a job that outlives close's wait. Meant to run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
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

constexpr uint64_t kThreshold = 64;

// Every listed table and every blob file a listed record refers to is on disk, and the content is
// the model's.
void expectContent(TqEmbeddedDb& db, const std::map<std::string, std::string>& model) {
    Access::View view;
    const TqDbStatus status = Access::readAll(db, view);
    ASSERT_TRUE(status.ok()) << status.message.toStdString();
    std::map<std::string, std::string> got;
    for (const auto& [key, record] : view)
        got[text(key)] = text(record.value);
    EXPECT_EQ(got, model);
    for (const TableMeta_& t : Access::tables(db))
        EXPECT_TRUE(std::filesystem::exists(Access::tablesDir(db).toStdString() + "/" + t.fileName.toStdString()))
            << t.fileName;
}

// Sets a database up so that the next flush starts a job of the kind: three level-0 tables (a
// compaction starts with the fourth), or a blob file two thirds dead (a collection follows).
void prepare(TqEmbeddedDb& db, bool compaction) {
    if (compaction) {
        for (int i = 0; i < 3; ++i) {
            Access::put(db, bytes("k" + std::to_string(i)), bytes("v"));
            Access::flushAll(db);
        }
        Access::put(db, bytes("k3"), bytes("v"));
    } else {
        Access::put(db, bytes("a"), bytes(std::string(100, 'a')));
        Access::put(db, bytes("b"), bytes(std::string(200, 'b')));
        Access::flushAll(db);
        ASSERT_TRUE(Access::waitForJobs(db));
        Access::remove(db, bytes("b"));
    }
}

bool isJobOutput(FaultPoint point, const std::string& path) {
    return point == FaultPoint::Open && path.find("/staging/L1-") != std::string::npos;
}

} // namespace

TEST(TqEmbeddedDbJobs, FlushesWhileCompactionsAndCollectionsRun) {
    tqtest::TempDir dir;
    std::map<std::string, std::string> model;
    uint64_t compactions = 0;
    {
        TqEmbeddedDb db;
        TqEmbeddedDbOptions options;
        options.blobThresholdBytes = kThreshold;
        ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
        std::mt19937_64 rng(7);
        for (int round = 0; round < 48; ++round) {
            for (int i = 0; i < 30; ++i) {
                const std::string key = "key-" + std::to_string(rng() % 60);
                if (rng() % 6 == 0) {
                    Access::remove(db, bytes(key));
                    model.erase(key);
                } else {
                    const std::string value(rng() % 3 == 0 ? kThreshold + 1 + rng() % 200 : 1 + rng() % 40,
                                            static_cast<char>('a' + round % 26));
                    Access::put(db, bytes(key), bytes(value));
                    model[key] = value;
                }
                if (rng() % 4 == 0)
                    Access::putSecondary(db, "idx", bytes(key));
            }
            Access::flushAll(db); // often while the job the previous flush started still runs
            if (round % 8 == 7) {
                ASSERT_TRUE(Access::waitForJobs(db)); // lets a collection finish now and then
            }
        }
        ASSERT_TRUE(Access::waitForJobs(db));
        compactions = Access::compactionCount(db);
        expectContent(db, model);
        EXPECT_GT(compactions, 0u);
        EXPECT_GT(Access::blobBytesRead(db), 0u); // at least one collection read its view
    }
    TqEmbeddedDb reopened;
    TqEmbeddedDbOptions options;
    options.blobThresholdBytes = kThreshold;
    ASSERT_TRUE(Access::open(reopened, dir.path().string(), options).ok());
    expectContent(reopened, model);
}

TEST(TqEmbeddedDbJobs, CloseDuringAJobWaitsForItsCheckpoint) {
    for (const bool compaction : {true, false}) {
        SCOPED_TRACE(compaction ? "compaction" : "collection");
        tqtest::TempDir dir;
        TqDbJobGate gate(isJobOutput);
        TqEmbeddedDb db;
        TqEmbeddedDbOptions options;
        options.blobThresholdBytes = kThreshold;
        ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
        prepare(db, compaction);
        Access::flushAll(db);
        ASSERT_TRUE(gate.waitHeld());

        const std::string current = Access::readFile(dir.file("CURRENT"));
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            Access::close(db);
            closed = true;
        });
        // Close has flushed and waits for the pool; the job is still held.
        ASSERT_TRUE(tqtest::waitFor([&] { return Access::readFile(dir.file("CURRENT")) != current; }));
        EXPECT_FALSE(closed.load());
        const auto released = std::chrono::steady_clock::now();
        gate.release();
        closer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(10));
        EXPECT_TRUE(Access::listFilesIn(dir.file("tables"), "L1-").empty());
        EXPECT_TRUE(Access::listFilesIn(dir.file("staging"), "").empty());

        TqEmbeddedDb reopened;
        ASSERT_TRUE(Access::open(reopened, dir.path().string(), options).ok());
        for (const TableMeta_& t : Access::tables(reopened))
            EXPECT_EQ(t.level, 0) << t.fileName;
    }
}

TEST(TqEmbeddedDbJobs, JobHeldPastTheDeadlineInstallsNothingAndLeavesNothing) {
    for (const bool compaction : {true, false}) {
        SCOPED_TRACE(compaction ? "compaction" : "collection");
        tqtest::TempDir dir;
        tqtest::TempDir cwd;
        const std::filesystem::path previousCwd = std::filesystem::current_path();
        TqDbJobGate gate(isJobOutput);
        {
            TqEmbeddedDb db;
            TqEmbeddedDbOptions options;
            options.blobThresholdBytes = kThreshold;
            ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
            Access::setCloseWait(db, std::chrono::milliseconds(100));
            prepare(db, compaction);
            Access::flushAll(db);
            ASSERT_TRUE(gate.waitHeld());

            const auto started = std::chrono::steady_clock::now();
            Access::close(db); // returns after its shortened wait, the job still held
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            const std::string current = Access::readFile(dir.file("CURRENT"));
            const std::size_t manifests = Access::listFilesIn(dir.path().string(), "MANIFEST-").size();

            // The database is reset: its directories are empty text now. A late job that worked
            // relative to them would write into, or delete from, the working directory.
            std::filesystem::current_path(cwd.path());
            gate.release();
            Access::pool(db).waitForDone();
            std::filesystem::current_path(previousCwd);

            EXPECT_EQ(Access::readFile(dir.file("CURRENT")), current);
            EXPECT_EQ(Access::listFilesIn(dir.path().string(), "MANIFEST-").size(), manifests);
            EXPECT_TRUE(Access::listFilesIn(dir.file("tables"), "L1-").empty());
            EXPECT_TRUE(Access::listFilesIn(dir.file("staging"), "").empty());
            EXPECT_TRUE(Access::listFilesIn(cwd.path().string(), "").empty());
            EXPECT_TRUE(Access::tables(db).isEmpty());
            EXPECT_EQ(Access::nextTableId(db), 1u);
            EXPECT_FALSE(Access::compactionRunning(db));
            EXPECT_FALSE(Access::blobGcRunning(db));
        }
        TqEmbeddedDb reopened;
        TqEmbeddedDbOptions options;
        options.blobThresholdBytes = kThreshold;
        ASSERT_TRUE(Access::open(reopened, dir.path().string(), options).ok());
        Access::View view;
        ASSERT_TRUE(Access::readAll(reopened, view).ok());
        EXPECT_FALSE(view.empty());
    }
}
