#pragma once

#include <mutex>

// The framework's mutex. Mode 1 is recursive (one thread may lock it again and must unlock as
// often); any other mode is a plain mutex that one thread must not lock twice.
// lock() throws std::system_error when the operating system refuses the lock.
class TqMutex {
public:
    enum Mode { NonRecursive = 0, Recursive = 1 };

    explicit TqMutex(int mode = NonRecursive) : mode_(mode) {}
    TqMutex(const TqMutex&) = delete;
    TqMutex& operator=(const TqMutex&) = delete;

    void lock();
    void unlock();
    bool tryLock();
    int mode() const { return mode_; }

private:
    int mode_;
    std::mutex plain_;
    std::recursive_mutex recursive_;
};

// Holds a TqMutex for a scope and can release and retake it in the middle. A null mutex makes
// every operation a no-op.
class TqMutexLocker {
public:
    explicit TqMutexLocker(TqMutex* mutex);
    ~TqMutexLocker();
    TqMutexLocker(const TqMutexLocker&) = delete;
    TqMutexLocker& operator=(const TqMutexLocker&) = delete;

    void unlock();
    void relock();
    bool isLocked() const { return locked_; }
    TqMutex* mutex() const { return mutex_; }

private:
    TqMutex* mutex_;
    bool locked_ = false;
};
