#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// The epoll readiness dispatcher of one core application. Its own thread, the epoll thread, waits
// for readiness of the watched descriptors and hands each report to the poster given with the
// watch; the poster is expected to run the hand-off task once, on the thread that owns the
// descriptor. A watch without a poster has its callback run on the epoll thread.
//
// Interest bits: 1 read, 2 write (error and hang-up are always watched). Readiness bits given to
// the callback: 1 readable, 2 writable, 4 error, 8 hang-up (EPOLLHUP or EPOLLRDHUP).
//
// Invariants:
// - Tokens rise within a dispatcher and are never reused by any dispatcher of the process; 0 means
//   "no watch".
// - At most one hand-off per watch is in flight; reports that arrive meanwhile are OR-ed into the
//   watch's pending bits and reach the callback in one later call. Callback calls of one watch
//   never overlap, whatever threads the hand-offs run on.
// - Semantics are level-triggered: a descriptor that is still ready after its callback returned is
//   reported again. While a hand-off is in flight the descriptor is disarmed in epoll, so the
//   epoll thread does not spin on readiness it has already handed off.
// - A hand-off that is destroyed without having run (its owner's loop refused it) is issued again
//   after a short pause, so a watch never stops delivering.
// - After remove() no callback call begins except one that had already passed its check; removing
//   a watch on the thread where its hand-offs run therefore ends its callbacks at once.
// - The dispatcher never closes a watched descriptor; its owner closes it after remove().
//
// Loop watches (watchFdOnLoop) skip the epoll thread: they sit in a second epoll set, the loop set,
// which the owning loop itself waits on in its idle wait and drains without blocking, so readiness
// wakes one thread instead of two. Their hand-offs go to the poster like any other, and the
// invariants above hold for them too, with one difference in how they keep from spinning: a loop
// watch stays armed (level-triggered, no re-arm per hand-off), since the loop only looks between
// its turns and a hand-off it issued runs in a later turn; only when the loop is about to wait
// while a hand-off is still in flight (its fiber parked) is that watch taken out of the set until
// the hand-off ends. A loop watch's hand-off is refused only by a loop being destroyed; it is
// not issued again, since nothing is left to run it.
//
// Thread safety: watchFd, updateFd and remove may be called from any thread; watchFdOnLoop and the
// loop's calls (hasLoopWatches, loopWaitDescriptor, drainLoopWatches) only on the owning loop's
// thread.
class TqIoDispatcher {
public:
    using Poster = std::function<void(std::function<void()>)>;
    using Callback = std::function<void(unsigned int)>;

    enum Interest : unsigned int { Read = 1, Write = 2 };
    enum Readiness : unsigned int { Readable = 1, Writable = 2, Error = 4, HangUp = 8 };

    // Opens the epoll instance and starts the epoll thread. On failure the dispatcher stays closed
    // (logged) and every watchFd returns 0.
    TqIoDispatcher();
    // Stops and joins the epoll thread and closes the dispatcher's descriptors.
    ~TqIoDispatcher();
    TqIoDispatcher(const TqIoDispatcher&) = delete;
    TqIoDispatcher& operator=(const TqIoDispatcher&) = delete;

    // Returns the new watch's token, or 0 for a negative descriptor, an empty callback, a closed or
    // stopping dispatcher, or a registration epoll refused (logged with the descriptor).
    unsigned long watchFd(int fd, unsigned int interest, const Poster& poster, const Callback& callback);
    // The same for a loop watch: readiness is found by the loop of the calling thread, which must
    // call loopWaitDescriptor before it waits and drainLoopWatches when that descriptor is readable
    // and now and then while it is busy. `poster` must queue the hand-off on that same loop (not
    // run it at once). Returns 0 as watchFd does, and also when the loop set cannot be opened.
    unsigned long watchFdOnLoop(int fd, unsigned int interest, const Poster& poster, const Callback& callback);
    // Replaces the interest of a watch; unknown tokens are ignored. A refused change is logged and
    // the kernel keeps the old interest.
    void updateFd(unsigned long token, unsigned int interest);
    // Ends a watch; 0 and unknown tokens are ignored. Since tokens are unique in the process, a
    // token handed to the wrong dispatcher (a device released on another thread than the one that
    // watched for it) names nothing there.
    void remove(unsigned long token);

    // Owner loop only. Whether any loop watch exists (a relaxed read: cheap enough for every turn).
    bool hasLoopWatches() const { return loopWatches_.load(std::memory_order_relaxed) != 0; }
    // The loop set's descriptor for the idle wait, -1 without loop watches. Takes the watches whose
    // hand-off is still in flight out of the set first, so a parked hand-off does not keep the wait
    // from blocking.
    int loopWaitDescriptor();
    // Takes the ready loop watches without blocking and issues their hand-offs; true when it issued
    // any.
    bool drainLoopWatches();

private:
    struct Core_;
    struct Entry_;
    class HandOff_;

    void startLinuxBackend_();
    void linuxLoop_();
    unsigned long addWatch_(int fd, unsigned int interest, const Poster& poster, const Callback& callback, bool onLoop);
    static bool dispatchToAffinity_(const std::shared_ptr<Entry_>& entry, unsigned int bits);
    static void issueHandOff_(const std::shared_ptr<Entry_>& entry);
    static void runHandOff_(const std::shared_ptr<Entry_>& entry);
    static bool armLocked_(Entry_& entry, int op);
    static void rearmAfterHandOffLocked_(Entry_& entry);

    std::shared_ptr<Core_> core_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry_>> entries_;     // under mutex_
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry_>> loopEntries_; // under mutex_; also in entries_
    std::atomic<std::size_t> loopWatches_{0};                                // loopEntries_.size()
    std::thread epollThread_;
};
