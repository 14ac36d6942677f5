/*
 * Forwards each call to the plain or the recursive standard mutex, chosen by the mode fixed at
 * construction. The locker tracks whether it holds the lock.
 */
#include "core/base/tqmutex.h"

void TqMutex::lock() {
    if (mode_ == Recursive)
        recursive_.lock();
    else
        plain_.lock();
}

void TqMutex::unlock() {
    if (mode_ == Recursive)
        recursive_.unlock();
    else
        plain_.unlock();
}

bool TqMutex::tryLock() {
    return mode_ == Recursive ? recursive_.try_lock() : plain_.try_lock();
}

TqMutexLocker::TqMutexLocker(TqMutex* mutex) : mutex_(mutex) {
    relock();
}

TqMutexLocker::~TqMutexLocker() {
    unlock();
}

// The flag makes repeated unlock() or relock() calls harmless.
void TqMutexLocker::unlock() {
    if (mutex_ && locked_) {
        mutex_->unlock();
        locked_ = false;
    }
}

void TqMutexLocker::relock() {
    if (mutex_ && !locked_) {
        mutex_->lock();
        locked_ = true;
    }
}
