// Close and teardown: the order of close with a stand-in writer thread, what it leaves behind (a
// manifest, a free directory lock, no subscription, no poll task, a never-opened object), the
// read-only road, the writes still queued, and close on a database that was never opened.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqlooppoller.h"
#include "support/tqembeddeddbtestdb.h"
#include "support/tqgate.h"
#include "support/tqipcsandbox.h"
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

std::size_t manifestFiles(const tqtest::TempDir& dir) {
    return Access::listFilesIn(dir.path().string(), "MANIFEST-").size();
}

TqDbStatus statusOf(Access::WriteRequest& request) {
    std::lock_guard<std::mutex> lock(request.mutex);
    return request.status;
}

// Events of one close, in the order they happened: the stand-in writer's and the file layer's.
std::mutex gEventsMutex;
std::vector<std::string> gEvents;

void recordEvent(const std::string& event) {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.push_back(event);
}

void recordCurrent(FaultPoint point, const char* path) {
    const std::string p = path ? path : "";
    if (point == FaultPoint::Rename && p.size() >= 8 && p.compare(p.size() - 8, 8, "/CURRENT") == 0)
        recordEvent("CURRENT");
}

} // namespace

TEST(TqEmbeddedDbClose, OrderWithTheWriterThread) {
    tqtest::TempDir dir;
    gEvents.clear();
    tqDbPlatform::setOperationObserver(&recordCurrent);
    {
        TqEmbeddedDb db;
        ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
        Access::put(db, bytes("k"), bytes("v"));
        Access::StubWriter stub;
        stub.onRound = [] { recordEvent("writer persisted"); };
        stub.onExit = [] { recordEvent("writer stopped"); };
        Access::startStubWriter(db, stub);
        ASSERT_TRUE(tqtest::waitFor([&] {
            std::lock_guard<std::mutex> lock(Access::mutex(db));
            return Access::writerIdle(db);
        }));
        // Two writes queued without waking the writer: close finds them and has them made durable.
        auto first = std::make_shared<Access::WriteRequest>();
        auto second = std::make_shared<Access::WriteRequest>();
        {
            std::lock_guard<std::mutex> lock(Access::mutex(db));
            for (const auto& request : {first, second}) {
                ++Access::lastSequence(db);
                Access::writeQueue(db).push_back(request);
            }
        }
        TqLogCapture log;
        Access::close(db);
        EXPECT_TRUE(first->done && statusOf(*first).ok());
        EXPECT_TRUE(second->done && statusOf(*second).ok());
        EXPECT_EQ(stub.rounds.load(), 1);
        EXPECT_EQ(log.count("tq.core.storage.tqembeddeddb"), 0u);
        EXPECT_FALSE(Access::writerThread(db).joinable());
        EXPECT_TRUE(Access::lockIsFree(dir.path().string()));
    }
    tqDbPlatform::setOperationObserver(nullptr);
    // The writer made the last sequence durable before it was stopped, and the final flush (which
    // moves "CURRENT") came after both.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"writer persisted", "writer stopped", "CURRENT"}));

    TqEmbeddedDb reopened;
    ASSERT_TRUE(Access::open(reopened, dir.path().string()).ok());
    Access::View view;
    ASSERT_TRUE(Access::readAll(reopened, view).ok());
    EXPECT_EQ(view.size(), 1u);
}

TEST(TqEmbeddedDbClose, LeavesANeverOpenedObjectAndNothingBehind) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("dbclose");
    sandbox.channel(domain, "db", "changes");
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
    Access::attachChangeChannel(db, domain, "db");
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    ASSERT_TRUE(tq::ipc::detail::SubscribersRegistryTable::registerSubscription(domain, "db", "changes", pid, "reader"));
    auto& poller = tq::ipc::detail::LoopPoller::instance();
    const std::size_t tasksBefore = poller.taskCount();
    const uint64_t task = poller.add([] {});
    Access::setSubscription(db, task, domain, "db", "changes", pid, "reader");
    TqString error;
    ASSERT_TRUE(Access::walFile(db).open(TqString(dir.file("wal/WAL-1.log")), tqDbPlatform::RandomAccessFile::Append,
                                         &error));
    Access::put(db, bytes("a"), bytes("1"));
    ASSERT_FALSE(Access::lockIsFree(dir.path().string()));

    Access::close(db);

    std::vector<uint32_t> pids;
    tq::ipc::detail::SubscribersRegistryTable::listSubscriberPids(domain, "db", "changes", pids);
    EXPECT_TRUE(pids.empty());
    EXPECT_EQ(poller.taskCount(), tasksBefore);
    EXPECT_EQ(Access::changePollTaskId(db), 0u);
    EXPECT_FALSE(Access::subscribed(db));
    EXPECT_FALSE(Access::hasChangeChannel(db));
    EXPECT_FALSE(Access::walFile(db).isOpen());
    EXPECT_TRUE(Access::walFile(db).path().isEmpty());
    EXPECT_TRUE(Access::lockIsFree(dir.path().string()));
    EXPECT_EQ(Access::lockFd(db), -1);
    // Never-opened state.
    EXPECT_FALSE(Access::isOpen(db).load());
    EXPECT_FALSE(Access::closing(db).load());
    EXPECT_FALSE(Access::hasReadCache(db));
    EXPECT_TRUE(Access::tables(db).isEmpty());
    EXPECT_TRUE(Access::tableHandles(db).empty());
    EXPECT_EQ(Access::manifestId(db), 0u);
    EXPECT_EQ(Access::nextTableId(db), 1u);
    EXPECT_EQ(Access::replayFromWalId(db), 1u);
    EXPECT_EQ(Access::nextWalId(db), 2u);
    EXPECT_EQ(Access::lastSequence(db), 0u);
    EXPECT_EQ(Access::flushCount(db), 0u);
    EXPECT_TRUE(Access::rootDir(db).isEmpty());
    EXPECT_TRUE(Access::blobDir(db).isEmpty());
    EXPECT_FALSE(Access::writerIdle(db));
    // What it wrote: one manifest naming the flushed table.
    EXPECT_EQ(Access::readFile(dir.file("CURRENT")), "MANIFEST-0.dbm\n");

    // A second close only resets: no manifest, nothing logged.
    TqLogCapture log;
    Access::close(db);
    EXPECT_EQ(manifestFiles(dir), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(TqEmbeddedDbClose, NeverOpenedDatabaseDoesNotWaitForItsPool) {
    TqEmbeddedDb db;
    tqtest::Gate blocker;
    std::atomic<bool> running{false};
    Access::pool(db).start(new TqCallableRunnable([&] {
        running = true;
        blocker.wait();
    }));
    ASSERT_TRUE(tqtest::waitFor([&] { return running.load(); }));
    TqLogCapture log;
    Access::close(db); // would block until the gate opens if it waited for the pool
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(Access::isOpen(db).load());
    blocker.open();
}

TEST(TqEmbeddedDbClose, ReadOnlySkipsTheFlushButStopsTheWriter) {
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    TqEmbeddedDbOptions options;
    options.readOnly = true;
    ASSERT_TRUE(Access::open(db, dir.path().string(), options).ok());
    Access::put(db, bytes("a"), bytes("1"));
    Access::StubWriter stub;
    stub.durableLimit = 0; // it never gets to persist anything
    Access::startStubWriter(db, stub);
    TqLogCapture log;
    Access::close(db);
    EXPECT_FALSE(Access::writerThread(db).joinable());
    EXPECT_EQ(manifestFiles(dir), 0u);
    EXPECT_TRUE(Access::lockIsFree(dir.path().string()));
    EXPECT_EQ(log.count("tq.core.storage.tqembeddeddb"), 0u);
    EXPECT_FALSE(Access::isOpen(db).load());
}

TEST(TqEmbeddedDbClose, WriterStatesDecideWhatIsLogged) {
    struct Case {
        const char* name;
        bool queueOne;        // a write waits in the queue
        bool lagging;         // the last sequence is above the durable one
        uint64_t limit;       // the writer persists up to here
        TqDbStatus failure;   // what the writer meets
        const char* expected; // the one record close logs, or nothing
    };
    const Case cases[] = {
        {"all durable, nothing queued", false, false, UINT64_MAX, TqDbStatus(), nullptr},
        {"idle writer below the target", false, true, 0, TqDbStatus(), "failed to durably flush pending writes"},
        {"writer catches up", true, true, UINT64_MAX, TqDbStatus(), nullptr},
        {"writer fails", true, false, UINT64_MAX, TqDbStatus::make(6, "disk on fire"), "disk on fire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tqtest::TempDir dir;
        TqEmbeddedDb db;
        ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
        Access::StubWriter stub;
        stub.durableLimit = c.limit;
        stub.failure = c.failure;
        Access::startStubWriter(db, stub);
        ASSERT_TRUE(tqtest::waitFor([&] {
            std::lock_guard<std::mutex> lock(Access::mutex(db));
            return Access::writerIdle(db);
        }));
        const int roundsBefore = stub.rounds.load();
        {
            std::lock_guard<std::mutex> lock(Access::mutex(db));
            if (c.lagging)
                ++Access::lastSequence(db);
        }
        std::shared_ptr<Access::WriteRequest> request;
        if (c.queueOne) {
            // Queued without waking the writer, so close finds it in the queue.
            request = std::make_shared<Access::WriteRequest>();
            std::lock_guard<std::mutex> lock(Access::mutex(db));
            ++Access::lastSequence(db);
            Access::writeQueue(db).push_back(request);
        }
        TqLogCapture log;
        Access::close(db);
        if (c.expected) {
            EXPECT_EQ(log.count(c.expected), 1u);
        }
        EXPECT_EQ(log.count("tq.core.storage.tqembeddeddb"), c.expected ? 1u : 0u);
        if (!c.queueOne && !c.lagging) {
            EXPECT_EQ(stub.rounds.load(), roundsBefore); // not even woken
        }
        if (request) {
            ASSERT_TRUE(Access::waitDone(*request));
            EXPECT_EQ(statusOf(*request).code, c.failure.code);
        }
    }
}

TEST(TqEmbeddedDbClose, QueuedWritesFailWithClosingInQueueOrder) {
    // No writer runs at all: close does not wait for one, logs that the writes did not become
    // durable, and completes both with code 5, the first before the second.
    tqtest::TempDir dir;
    TqEmbeddedDb db;
    ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
    const auto first = Access::queueWrite(db, 100);
    const auto second = Access::queueWrite(db, 50);
    EXPECT_EQ(Access::queuedWriteBytes(db), 150u);
    TqLogCapture log;
    std::unique_lock<std::mutex> holdSecond(second->mutex);
    std::thread closer([&] { Access::close(db); });
    ASSERT_TRUE(Access::waitDone(*first));
    EXPECT_FALSE(second->done); // close waits for this lock, after completing the first
    holdSecond.unlock();
    closer.join();
    for (const auto& request : {first, second}) {
        const TqDbStatus status = statusOf(*request);
        EXPECT_EQ(status.code, TqDbStatus::Closing);
        EXPECT_EQ(status.message, TqString("database is closing"));
    }
    EXPECT_EQ(Access::queuedWriteBytes(db), 0u);
    EXPECT_EQ(log.count("failed to durably flush pending writes"), 1u);
}

TEST(TqEmbeddedDbClose, ResetCompletesWritesStillQueued) {
    TqEmbeddedDb db;
    const auto request = Access::queueWrite(db, 1);
    Access::resetState(db);
    ASSERT_TRUE(Access::waitDone(*request, std::chrono::milliseconds(0)));
    EXPECT_EQ(statusOf(*request).code, TqDbStatus::Closing);
}

TEST(TqEmbeddedDbClose, DestructorClosesAndAnotherCanOpen) {
    tqtest::TempDir dir;
    {
        TqEmbeddedDb db;
        ASSERT_TRUE(Access::open(db, dir.path().string()).ok());
        Access::put(db, bytes("a"), bytes("1"));
        Access::putSecondary(db, "idx", bytes("s"));
    }
    EXPECT_TRUE(Access::lockIsFree(dir.path().string()));
    TqEmbeddedDb reopened;
    ASSERT_TRUE(Access::open(reopened, dir.path().string()).ok());
    Access::View view;
    ASSERT_TRUE(Access::readAll(reopened, view).ok());
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(Access::tables(reopened).size(), 2u);
}
