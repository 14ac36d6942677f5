/*
 * Exercises TqMutex in its plain and recursive modes, and the scoped TqMutexLocker.
 * freeForOtherThread checks from outside whether the mutex is held by trying it on a separate
 * thread. A recursive mutex would let the holding thread take it again, so trying it from that
 * thread could not show whether it is still held. Each test leaves its mutex unheld before it
 * ends.
 */
#include "core/base/tqmutex.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

// Whether another thread could take the mutex right now (it releases it again at once).
bool freeForOtherThread(TqMutex& mutex) {
    // std::launch::async forces a new thread. A deferred task would run on the calling thread,
    // which may already hold the mutex.
    return std::async(std::launch::async,
                      [&] {
                          if (!mutex.tryLock())
                              return false;
                          mutex.unlock();
                          return true;
                      })
        .get();
}

TEST(TqMutex, RecursiveModeNeedsAsManyUnlocksAsLocks) {
    TqMutex mutex(TqMutex::Recursive);
    // Recursive is expected to report 1 and the default 0, which is why the concurrency test can
    // pass the plain numbers 0 and 1.
    EXPECT_EQ(mutex.mode(), 1);
    mutex.lock();
    mutex.lock();
    // A successful tryLock adds a third hold, so three unlocks must follow before another thread
    // can take the mutex.
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(freeForOtherThread(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeForOtherThread(mutex));
}

TEST(TqMutex, PlainModeExcludesOtherThreads) {
    TqMutex mutex;
    EXPECT_EQ(mutex.mode(), 0);
    mutex.lock();
    EXPECT_FALSE(freeForOtherThread(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeForOtherThread(mutex));
}

TEST(TqMutex, SerialisesConcurrentUpdates) {
    for (int mode : {0, 1}) {
        TqMutex mutex(mode);
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    TqMutexLocker locker(&mutex);
                    ++counter;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Four threads each do 20000 increments. Any lost update from missing exclusion would
        // leave the counter below 80000.
        EXPECT_EQ(counter, 80000) << "mode " << mode;
    }
}

TEST(TqMutexLocker, NullMutexMakesEveryOperationANoOp) {
    TqMutexLocker locker(nullptr);
    EXPECT_FALSE(locker.isLocked());
    locker.unlock();
    locker.relock();
    EXPECT_FALSE(locker.isLocked());
    EXPECT_EQ(locker.mutex(), nullptr);
}

TEST(TqMutexLocker, UnlockTwiceReleasesOnceAndRelockRetakes) {
    // A recursive mutex held once more by the test shows whether the locker released too often.
    TqMutex mutex(TqMutex::Recursive);
    mutex.lock();
    {
        TqMutexLocker locker(&mutex);
        EXPECT_TRUE(locker.isLocked());
        locker.unlock();
        // The second unlock must not touch the mutex. The hold the test took before creating the
        // locker keeps it held either way.
        locker.unlock();
        EXPECT_FALSE(locker.isLocked());
        EXPECT_FALSE(freeForOtherThread(mutex)) << "the locker released a hold that was not its own";
    }
    mutex.unlock();
    EXPECT_TRUE(freeForOtherThread(mutex));

    TqMutex plain;
    {
        TqMutexLocker locker(&plain);
        EXPECT_FALSE(freeForOtherThread(plain));
        locker.unlock();
        EXPECT_TRUE(freeForOtherThread(plain));
        locker.relock();
        locker.relock(); // already held: nothing to do
        EXPECT_TRUE(locker.isLocked());
        EXPECT_FALSE(freeForOtherThread(plain));
    }
    EXPECT_TRUE(freeForOtherThread(plain)) << "the destructor must release a relocked mutex";
}

} // namespace
