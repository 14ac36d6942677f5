#pragma once

#include "core/loop/tqfiberlane.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

// The microsecond timer table of one core application. A timer is a callback with an interval, a
// single-shot or periodic mode and a lane; when it falls due the loop does not call it but posts it
// as a task on its lane (see process()), so timer callbacks run on pooled fibers like any other work.
//
// Timing: a timer is due once `interval` microseconds have passed since its reference time, which
// is the time of registration and then the start of its last callback. A periodic timer is thus
// re-armed from the moment its callback starts (no catching up), and at most one callback of a
// timer is posted at a time. An interval of 0 or less is due at every scan.
//
// Ids: 0, 1, 2, ... from a 32-bit counter. After the counter wrapped, an id still held by a timer
// (registered, or single-shot with its callback posted) is skipped, and so is -1, the "no timer"
// value of timer objects.
//
// Cost: due timers are kept ordered by due time, so a scan costs O(log n) per due timer and O(1)
// when none is due, whatever the number of timers. Timers due in one scan are posted in ascending
// id order.
//
// Thread safety: add() and remove() may be called from any thread; process() and the posted timer
// tasks run on the loop's thread. No lock is held while a callback runs, while a task is posted or
// while a callback is destroyed.
class TqTimerTable {
public:
    // Hands a timer task to the loop on a lane. Returns false when the loop refused the task; the
    // timer then stays due and is posted again at a scan at least a millisecond later.
    using Poster = std::function<bool(std::function<void()> task, TqFiberLane lane)>;

    TqTimerTable() = default;
    ~TqTimerTable();
    TqTimerTable(const TqTimerTable&) = delete;
    TqTimerTable& operator=(const TqTimerTable&) = delete;

    int add(std::function<void()> callback, int intervalUs, bool singleShot, TqFiberLane lane);
    // Unregisters a timer; returns false for an id not in the table (a single-shot timer whose
    // callback is already posted is no longer in it: that callback still runs once). A periodic
    // timer whose callback is posted has that callback skipped.
    bool remove(int id);
    // Posts the callbacks of all due timers and returns the microseconds until the next timer that
    // is not posted is due (0 when one is overdue), INT_MAX when there is none.
    int process(const Poster& post);
    // Destroys every timer record and its callback; posted timer tasks that still run find their
    // timer removed.
    void clear();

    // Number of timers in the table.
    int count() const;
    // True when no timer exists (none in the table, none posted); read without the lock.
    bool isEmpty() const { return recordCount_.load(std::memory_order_relaxed) == 0; }

private:
    friend struct TqTimerTableTestAccess; // moves the id counter near its wrap-around
    struct Record_;
    using Key_ = std::pair<std::int64_t, int>; // (due time in steady-clock ns, id)

    int allocateIdLocked_();
    int untilNextLocked_(std::int64_t nowNs) const;
    void runTimerTask_(const std::shared_ptr<Record_>& record);
    static Key_ keyOf_(const Record_& record);

    mutable std::mutex mutex_;
    std::uint32_t nextId_ = 0;
    // Every record that owns its id: those in the table and posted single-shot ones.
    std::unordered_map<int, std::shared_ptr<Record_>> records_;
    std::set<Key_> waiting_; // in the table and not posted, by due time
    int tableCount_ = 0;
    std::atomic<std::size_t> recordCount_{0}; // records_.size(), readable without the lock
};
