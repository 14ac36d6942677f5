#pragma once

#include <pthread.h>

#include <map>
#include <mutex>

// Read-write lock with per-thread hold counts. In mode 1 readers and writers share one recursive
// mutex (any nesting allowed, readers exclude each other); otherwise it is a real read-write
// lock: read holds may nest on one thread, and unlock() gives up a thread's write holds first.
// unlock() by a thread that holds nothing is a no-op. While a thread holds the lock for writing,
// its further lockForRead()/lockForWrite() calls are counted as write holds without locking again,
// and the lock is released with the last of them.
class TqReadWriteLock {
public:
    enum Mode { NonRecursive = 0, Recursive = 1 };

    explicit TqReadWriteLock(int mode = NonRecursive);
    ~TqReadWriteLock();
    TqReadWriteLock(const TqReadWriteLock&) = delete;
    TqReadWriteLock& operator=(const TqReadWriteLock&) = delete;

    void lockForRead();
    void lockForWrite();
    void unlock();
    int mode() const { return mode_; }

    // The calling thread's holds in read-write mode (always 0 in recursive mode).
    int readHoldsOfCurrentThread() const;
    int writeHoldsOfCurrentThread() const;

private:
    struct HoldRecord_ {
        int readHolds = 0;
        int writeHolds = 0;
    };
    static std::map<const TqReadWriteLock*, HoldRecord_>& threadLockStates_();

    int mode_;
    std::recursive_mutex recursive_;
    pthread_rwlock_t rwlock_;
};

// Scoped holders.
class TqReadLocker {
public:
    explicit TqReadLocker(TqReadWriteLock* lock) : lock_(lock) { if (lock_) lock_->lockForRead(); }
    ~TqReadLocker() { if (lock_) lock_->unlock(); }
    TqReadLocker(const TqReadLocker&) = delete;
    TqReadLocker& operator=(const TqReadLocker&) = delete;

private:
    TqReadWriteLock* lock_;
};

class TqWriteLocker {
public:
    explicit TqWriteLocker(TqReadWriteLock* lock) : lock_(lock) { if (lock_) lock_->lockForWrite(); }
    ~TqWriteLocker() { if (lock_) lock_->unlock(); }
    TqWriteLocker(const TqWriteLocker&) = delete;
    TqWriteLocker& operator=(const TqWriteLocker&) = delete;

private:
    TqReadWriteLock* lock_;
};
