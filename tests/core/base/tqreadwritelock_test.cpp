/*
 * Checks TqReadWriteLock's per-thread hold counting, writer exclusion and recursive mode, along
 * with the scoped TqReadLocker and TqWriteLocker. Threads coordinate through Events, a log of
 * named strings guarded by a mutex and a condition variable. With it a test can wait until another
 * thread reaches a point, and afterwards check the order in which things happened. WriterProbe
 * tries a write lock on its own thread, and a timeout shows the lock is still held. Its destructor
 * joins that thread, so a test must release the lock before its probe goes out of scope, or it
 * hangs.
 */
#include "core/base/tqreadwritelock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Shared state of a test's threads: named events under one mutex, waited for with a deadline.
class Events {
public:
    void post(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(event);
        }
        // The notification comes after the guard is released, so woken waiters can take the mutex
        // at once. The new entry is already in the log for them to see.
        changed_.notify_all();
    }
    bool waitFor(const std::string& event, std::chrono::milliseconds wait = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate form rechecks after spurious wakeups. It returns false only when the
        // deadline passes without the event, and an event posted before the wait began is still
        // found.
        return changed_.wait_for(lock, wait, [&] { return hasLocked_(event); });
    }
    bool has(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return hasLocked_(event);
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    // Linear search over the whole log. The caller must already hold mutex_.
    bool hasLocked_(const std::string& event) const {
        for (const auto& e : log_)
            if (e == event)
                return true;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

// Takes the lock for writing on another thread and releases it at once. The owner of the probe
// must let the lock come free before the probe goes (its destructor joins the thread).
class WriterProbe {
public:
    explicit WriterProbe(TqReadWriteLock& lock)
        : thread_([this, &lock] {
              lock.lockForWrite();
              lock.unlock();
              events_.post("done");
          }) {}
    // Blocks until the probe's writer has taken and released the lock.
    ~WriterProbe() { thread_.join(); }
    bool doneWithin(std::chrono::milliseconds wait) { return events_.waitFor("done", wait); }

private:
    Events events_;
    // Declared after events_, so the thread starts only once events_ exists. It is joined in the
    // destructor body, before events_ is destroyed.
    std::thread thread_;
};

bool writableFromOtherThread(TqReadWriteLock& lock) {
    WriterProbe probe(lock);
    return probe.doneWithin(10s);
}

TEST(TqReadWriteLock, NestedReadHoldsAreReleasedOneByOne) {
    TqReadWriteLock lock;
    lock.lockForRead();
    lock.lockForRead();
    EXPECT_EQ(lock.readHoldsOfCurrentThread(), 2);
    lock.unlock();
    EXPECT_EQ(lock.readHoldsOfCurrentThread(), 1);
    WriterProbe probe(lock);
    // The short wait can only miss a late writer, not invent one. The later ten-second wait
    // carries the positive check.
    EXPECT_FALSE(probe.doneWithin(50ms)) << "one read hold is still there";
    lock.unlock();
    EXPECT_EQ(lock.readHoldsOfCurrentThread(), 0);
    EXPECT_TRUE(probe.doneWithin(10s));
}

TEST(TqReadWriteLock, UnlockWithoutHoldDoesNothing) {
    TqReadWriteLock lock;
    lock.lockForWrite();
    EXPECT_EQ(lock.writeHoldsOfCurrentThread(), 1);
    lock.unlock();
    EXPECT_EQ(lock.writeHoldsOfCurrentThread(), 0);
    lock.unlock(); // no record left: must not release anything

    // Another thread's read hold survives this thread's stray unlock.
    Events events;
    std::thread reader([&] {
        lock.lockForRead();
        events.post("holding");
        events.waitFor("release");
        lock.unlock();
    });
    ASSERT_TRUE(events.waitFor("holding"));
    // This thread has no hold of its own here, so this unlock must leave the reader thread's hold
    // in place.
    lock.unlock();
    WriterProbe probe(lock);
    EXPECT_FALSE(probe.doneWithin(50ms)) << "a stray unlock released another thread's read hold";
    events.post("release");
    reader.join();
    EXPECT_TRUE(probe.doneWithin(10s));
}

TEST(TqReadWriteLock, WriterWaitsBehindTwoReaders) {
    TqReadWriteLock lock;
    Events events;
    auto reader = [&](const std::string& name) {
        lock.lockForRead();
        events.post(name + " holding");
        events.waitFor(name + " release");
        events.post(name + " released");
        lock.unlock();
    };
    std::thread first(reader, "r1");
    std::thread second(reader, "r2");
    // Both hold at once: a reader that excluded the other would never post.
    ASSERT_TRUE(events.waitFor("r1 holding"));
    ASSERT_TRUE(events.waitFor("r2 holding"));

    std::thread writer([&] {
        lock.lockForWrite();
        events.post("writer holding");
        lock.unlock();
    });
    // Both readers still hold the lock, so the writer must still be blocked.
    EXPECT_FALSE(events.waitFor("writer holding", 100ms));
    events.post("r1 release");
    first.join();
    EXPECT_FALSE(events.waitFor("writer holding", 50ms));
    events.post("r2 release");
    second.join();
    EXPECT_TRUE(events.waitFor("writer holding"));
    writer.join();

    const auto log = events.log();
    std::size_t released = 0;
    // Replays the log in order. Each reader posts "released" before unlocking, so by the time
    // "writer holding" appears, both must already be counted.
    for (const auto& e : log) {
        if (e == "r1 released" || e == "r2 released")
            ++released;
        if (e == "writer holding") {
            EXPECT_EQ(released, 2u) << "the writer got in while a reader held the lock";
        }
    }
}

TEST(TqReadWriteLock, HoldsTakenUnderAWriteHoldNestWithoutDeadlock) {
    TqReadWriteLock lock;
    lock.lockForWrite();
    lock.lockForRead();
    // Under a write hold this thread can take further read and write holds. All three are counted
    // as write holds, and releasing them takes three unlocks.
    lock.lockForWrite();
    EXPECT_EQ(lock.writeHoldsOfCurrentThread(), 3);
    lock.unlock();
    lock.unlock();
    WriterProbe probe(lock);
    EXPECT_FALSE(probe.doneWithin(50ms)) << "released before the last hold";
    lock.unlock();
    EXPECT_EQ(lock.writeHoldsOfCurrentThread(), 0);
    EXPECT_TRUE(probe.doneWithin(10s));
}

TEST(TqReadWriteLock, RecursiveModeAllowsAnyNestingAndReadersExcludeEachOther) {
    TqReadWriteLock lock(TqReadWriteLock::Recursive);
    EXPECT_EQ(lock.mode(), 1);
    lock.lockForRead();
    lock.lockForWrite();
    lock.lockForRead();
    // In recursive mode the per-thread read count stays 0 even though read holds were taken. Three
    // unlocks are needed before the probe gets in.
    EXPECT_EQ(lock.readHoldsOfCurrentThread(), 0);
    lock.unlock();
    lock.unlock();
    {
        WriterProbe probe(lock);
        EXPECT_FALSE(probe.doneWithin(50ms));
        lock.unlock();
        EXPECT_TRUE(probe.doneWithin(10s));
    }

    // One reader keeps another out.
    Events events;
    lock.lockForRead();
    std::thread reader([&] {
        lock.lockForRead();
        events.post("second reader holding");
        lock.unlock();
    });
    // In recursive mode a read on a second thread waits until the first reader unlocks.
    EXPECT_FALSE(events.waitFor("second reader holding", 100ms));
    lock.unlock();
    EXPECT_TRUE(events.waitFor("second reader holding"));
    reader.join();
}

TEST(TqReadWriteLock, ScopedLockersReleaseOnExit) {
    TqReadWriteLock lock;
    {
        TqReadLocker outer(&lock);
        TqReadLocker inner(&lock);
        EXPECT_EQ(lock.readHoldsOfCurrentThread(), 2);
    }
    {
        TqWriteLocker writer(&lock);
        EXPECT_EQ(lock.writeHoldsOfCurrentThread(), 1);
        // A locker given null must construct and destroy without any effect on the lock.
        TqReadLocker none(nullptr);
    }
    EXPECT_EQ(lock.writeHoldsOfCurrentThread(), 0);
    EXPECT_TRUE(writableFromOtherThread(lock));
}

} // namespace
