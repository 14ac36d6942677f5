/*
 * Counts each thread's read and write holds per lock in a thread-local map keyed by the lock's
 * address. This lets unlock() tell which hold to give up, and lets nesting under a write hold skip
 * a second pthread lock. Recursive mode uses only the recursive mutex and never touches the map.
 */
#include "core/base/tqreadwritelock.h"

TqReadWriteLock::TqReadWriteLock(int mode) : mode_(mode) {
    pthread_rwlock_init(&rwlock_, nullptr);
}

TqReadWriteLock::~TqReadWriteLock() {
    pthread_rwlock_destroy(&rwlock_);
}

std::map<const TqReadWriteLock*, TqReadWriteLock::HoldRecord_>& TqReadWriteLock::threadLockStates_() {
    // One map per thread. An entry lives only while that thread holds this lock and is erased once
    // both counts reach zero.
    thread_local std::map<const TqReadWriteLock*, HoldRecord_> states;
    return states;
}

void TqReadWriteLock::lockForRead() {
    if (mode_ == Recursive) {
        recursive_.lock();
        return;
    }
    auto& states = threadLockStates_();
    const auto found = states.find(this);
    if (found != states.end() && found->second.writeHolds > 0) {
        // Locking again would deadlock or fail; the thread already excludes everyone else.
        ++found->second.writeHolds;
        return;
    }
    // Nested read holds each take the pthread read lock again, and each unlock() releases one of
    // them.
    pthread_rwlock_rdlock(&rwlock_);
    ++states[this].readHolds;
}

void TqReadWriteLock::lockForWrite() {
    if (mode_ == Recursive) {
        recursive_.lock();
        return;
    }
    auto& states = threadLockStates_();
    const auto found = states.find(this);
    if (found != states.end() && found->second.writeHolds > 0) {
        ++found->second.writeHolds;
        return;
    }
    pthread_rwlock_wrlock(&rwlock_);
    ++states[this].writeHolds;
}

void TqReadWriteLock::unlock() {
    if (mode_ == Recursive) {
        recursive_.unlock();
        return;
    }
    auto& states = threadLockStates_();
    const auto found = states.find(this);
    if (found == states.end())
        return;
    HoldRecord_& record = found->second;
    if (record.writeHolds > 0) {
        // Nested holds under a write hold took no lock of their own; the last one releases it.
        if (--record.writeHolds > 0)
            return;
    } else if (record.readHolds > 0) {
        --record.readHolds;
    } else {
        states.erase(found);
        return;
    }
    // Example: a write hold, then lockForRead, gives writeHolds 2. The first unlock() leaves 1 and
    // returns; the second reaches 0, erases the entry and unlocks.
    if (record.readHolds == 0 && record.writeHolds == 0)
        states.erase(found);
    pthread_rwlock_unlock(&rwlock_);
}

int TqReadWriteLock::readHoldsOfCurrentThread() const {
    const auto& states = threadLockStates_();
    const auto found = states.find(this);
    return found == states.end() ? 0 : found->second.readHolds;
}

int TqReadWriteLock::writeHoldsOfCurrentThread() const {
    const auto& states = threadLockStates_();
    const auto found = states.find(this);
    return found == states.end() ? 0 : found->second.writeHolds;
}
