#pragma once

#include "core/base/tqmutex.h"
#include "core/loop/tqfiberlane.h"
#include "core/loop/tqfiberpoolobserver.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// The executor of one loop: work items (callables without arguments or result) queued in four
// lanes and run one at a time on pooled fibers, so that an item can park itself and continue later
// without blocking its thread.
//
// Thread affinity: the owner thread, on its main fiber, calls runNextWorkItem and shutdown; the
// pooled fibers run there and park there. Any thread may call warmUp, tryEnqueue, hasWork, stats and
// wakeParked. Every operation takes the pool's lock itself, except hasLaneWork, which expects the
// caller to hold mutex(). The lock is never held while a fiber runs, an observer is called or a
// work item's callable is destroyed, so a task (or its destructor) may post to its own pool.
//
// Fibers: `capacity` warm fibers are created by the first warm-up and serve every lane; up to
// `spilloverReserve` spillover fibers are created on demand for lanes 0 and 1 only. Fibers are
// reused and live until shutdown. The fiber that went idle last takes the next task, so work that
// comes one task at a time keeps running on one warm stack, and only as many stacks become resident
// as tasks were ever in flight at once; releaseIdleStacks gives those pages back while the loop has
// nothing to do.
//
// Admission: the load is the queued tasks plus the fibers in use (running, parked or waiting to
// resume). Lanes 2 and 3 (and any other value, queued on lane 3) are admitted while the load is
// below `capacity`, lanes 0 and 1 while it is below `capacity + spilloverReserve`. An admitted task
// is never dropped: when no fiber is free for it, it keeps its place at the head of its lane until
// one is.
//
// Order: lane 0 strictly first; lanes 1, 2, 3 share the rest by credits 8, 4, 1. Within a lane a
// fiber waiting to resume goes before any task. A lane that has no work, or whose head task waits
// for a fiber, gives its turn to the next lane without losing its credit.
class TqFiberPool {
public:
    // A snapshot of the pool; per-lane arrays are indexed by lane 0..3.
    struct Stats {
        int warmFibers = 0;
        int spilloverFibers = 0;
        int idleFibers = 0;
        int runningFibers = 0;
        int parkedFibers = 0;
        std::array<int, 4> laneDepth{}; // queued tasks plus fibers waiting to resume
        std::array<int, 4> highWater{};
        std::uint64_t droppedCount = 0;   // refused at admission
        std::uint64_t completedCount = 0; // finished, normally or by an exception
        std::uint64_t reusedCount = 0;    // started on a fiber that had finished a task before
    };

    // How parkCurrentFiber ended.
    enum class ParkResult {
        Refused, // the caller is not a fiber dispatched by this pool; it did not park
        Woken,   // woken by wakeParked and dispatched again
        Quit,    // continued by shutdown: the loop is going away, unwind and return
    };

    static constexpr int kDefaultCapacity = 500;
    static constexpr int kDefaultSpilloverReserve = 16;
    static constexpr unsigned int kDefaultStackSize = 131072;

    TqFiberPool();
    // Runs shutdown() when the owner has not.
    ~TqFiberPool();
    TqFiberPool(const TqFiberPool&) = delete;
    TqFiberPool& operator=(const TqFiberPool&) = delete;

    // A stackSize of 0 means kDefaultStackSize. Existing fibers keep their stacks.
    void configure(int capacity, int spilloverReserve, unsigned int stackSize);
    // The owner thread's main fiber (ConvertThreadToFiber). While null no fiber is created and
    // nothing runs.
    void setMainFiber(void* fiber);
    void setObserver(TqFiberPoolObserver* observer);
    // Words shared with a watchdog: during a dispatch the first holds the dispatched fiber and the
    // second the steady-clock start in nanoseconds (release stores), otherwise null and 0. The flag
    // is taken back to false after every dispatch. Any of them may be null.
    void setDispatchTracking(std::atomic<void*>* activeFiberWord, std::atomic<std::int64_t>* dispatchStartWord,
                             std::atomic<bool>* preemptRequested);

    // Creates the warm fibers once the main fiber is known; cheap after that. Any thread; several
    // threads at once create `capacity` fibers in all.
    void warmUp() {
        if (!warmedUp_.load(std::memory_order_acquire))
            warmUpSlow_();
    }
    bool isWarmedUp() const { return warmedUp_.load(std::memory_order_acquire); }

    // Admission and queuing (see the class comment). False: refused, the task was not kept and
    // droppedCount was raised; the caller reports it. Also refused while shutdown runs. A `kept`
    // task is admitted whatever the load (only shutdown refuses it): work the caller could not
    // repost if it were refused.
    bool tryEnqueue(std::function<void()> task, TqFiberLane lane, bool kept = false);
    // Queued tasks plus fibers in use, as admission counts them.
    std::size_t load() const;

    // True when a dispatch can take something now: a fiber waiting to resume, or a queued task for
    // which a fiber is free or can be made. Tasks waiting for a fiber do not count; a fiber frees up
    // only in a dispatch, so the loop's next turn looks again.
    bool hasWork() const;
    // The same for one lane; the caller holds mutex().
    bool hasLaneWork(TqFiberLane lane) const;
    TqMutex& mutex() const { return mutex_; }

    // Takes one work item and runs it until it finishes, parks or switches back by itself. True
    // when an item was taken; false when nothing was ready, or when the caller is not on the main
    // fiber given to setMainFiber.
    bool runNextWorkItem();

    Stats stats() const;

    // Which idle stacks releaseIdleStacks gives back.
    enum class StackRelease {
        All,                 // every idle stack that ran since it was last released
        UnusedSincePrevious, // the same, but only of fibers that took no task since the previous call
    };

    // Gives back the stack pages of idle fibers that ran since their stack was last released: each
    // drops the frame it finished its last task in (it holds nothing else while idle) and its stack
    // is released; its next task starts it afresh. Parked, waiting and running fibers keep their
    // stacks. Owner thread, on the main fiber, while no dispatch is in progress (a loop about to
    // wait); elsewhere it does nothing. Costs two switches and a system call per stack, so a loop
    // calls it seldom. Returns the number of stacks released.
    //
    // The most recently idled fiber is taken first, so the fibers a loop's current work uses are
    // those at the top of the idle stack: UnusedSincePrevious keeps them (their tasks take no page
    // faults) and gives back what a past burst left behind.
    int releaseIdleStacks(StackRelease which = StackRelease::All);
    // Owner thread: whether any fiber ran since the last releaseIdleStacks (cheap, no lock).
    bool hasUsedStacks() const { return usedStacks_ > 0; }
    // Tasks finished so far (the count in stats(), without walking the fibers).
    std::uint64_t completedTasks() const;

    // Parks the calling pooled fiber under yieldId until wakeParked(yieldId, ...) and a later
    // dispatch continue it. A fiber already parked under the same id loses its entry (it can no
    // longer be woken). Runs on the fiber itself.
    ParkResult parkCurrentFiber(int yieldId);
    // Queues the fiber parked under yieldId to resume on `lane` (any value outside 0..2 on lane 3).
    // False when no fiber of this pool is parked under the id. Any thread; the caller wakes the
    // owner's loop afterwards.
    bool wakeParked(int yieldId, TqFiberLane lane);

    // Drops all queued tasks unrun (their callables are destroyed outside the lock) and deletes the
    // fibers. Parked and waiting fibers are first continued on this thread, their park returning
    // Quit, so that what lives on their stacks unwinds; a fiber that parks again or does not finish
    // within a few continuations keeps its stack (leaked, never freed under live objects). Called
    // on the owner's main fiber; from anywhere else no fiber is continued and every fiber in use is
    // kept. Counters, high-water marks, credits, settings and links stay; a later post warms up
    // anew.
    void shutdown();

private:
    // A first-in first-out queue on one circular buffer that only grows: once it has reached its
    // working size, queuing and taking allocate nothing (a deque frees and maps a block every few
    // dozen items as its contents move along).
    template <typename T> class Ring_ {
    public:
        Ring_() = default;
        Ring_(Ring_&& other) noexcept { swap(other); }
        Ring_& operator=(Ring_&& other) noexcept {
            Ring_(std::move(other)).swap(*this);
            return *this;
        }
        ~Ring_() {
            clear();
            if (data_)
                std::allocator<T>().deallocate(data_, capacity_);
        }

        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        T& front() { return data_[head_]; }
        T& back() { return data_[(head_ + count_ - 1) & (capacity_ - 1)]; }
        void push_back(const T& value) {
            std::construct_at(slotForPush_(), value);
            ++count_;
        }
        void push_back(T&& value) {
            std::construct_at(slotForPush_(), std::move(value));
            ++count_;
        }
        void pop_front() {
            std::destroy_at(data_ + head_);
            head_ = (head_ + 1) & (capacity_ - 1);
            --count_;
        }
        void pop_back() {
            std::destroy_at(&back());
            --count_;
        }
        void clear() {
            while (count_)
                pop_front();
        }
        void swap(Ring_& other) noexcept {
            std::swap(data_, other.data_);
            std::swap(capacity_, other.capacity_);
            std::swap(head_, other.head_);
            std::swap(count_, other.count_);
        }

    private:
        T* slotForPush_() {
            if (count_ == capacity_)
                grow_();
            return data_ + ((head_ + count_) & (capacity_ - 1));
        }
        void grow_() {
            const std::size_t capacity = capacity_ ? capacity_ * 2 : 16; // a power of two
            T* data = std::allocator<T>().allocate(capacity);
            for (std::size_t i = 0; i < count_; ++i) {
                T* from = data_ + ((head_ + i) & (capacity_ - 1));
                std::construct_at(data + i, std::move(*from));
                std::destroy_at(from);
            }
            if (data_)
                std::allocator<T>().deallocate(data_, capacity_);
            data_ = data;
            capacity_ = capacity;
            head_ = 0;
        }

        T* data_ = nullptr;
        std::size_t capacity_ = 0;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    struct FiberSlot {
        TqFiberPool* pool = nullptr;
        void* fiber = nullptr;
        std::function<void()> task;
        TqFiberLane lane = TqFiberLane::Lane0;
        int yieldId = 0;
        bool warm = false;
        bool spillover = false;
        bool idle = true;
        bool running = false;
        bool parked = false;
        bool queuedForResume = false;
        bool hasTask = false;
        bool fresh = true;
        bool resumedDispatch = false;
        bool quitWake = false;      // continued by shutdown: parks report Quit from now on
        bool stackUsed = false;     // owner thread: ran since its stack was last released
        bool usedInPeriod = false;  // owner thread: took a task since the previous releaseIdleStacks
        bool resetting = false;     // owner thread: switched to while idle, to drop its frame
        int shutdownDispatches = 0; // continuations granted by shutdown
    };

    // What a dispatch needs, read under the lock in one go.
    struct DispatchLinks {
        void* mainFiber = nullptr;
        TqFiberPoolObserver* observer = nullptr;
        std::atomic<void*>* activeFiberWord = nullptr;
        std::atomic<std::int64_t>* dispatchStartWord = nullptr;
        std::atomic<bool>* preemptRequested = nullptr;
    };

    // Creates one pooled fiber and, when fileIdle, files it as idle; null on failure. The lock is
    // released while the stack is mapped (and a failure logged) and held again on return.
    FiberSlot* createFiberSlotLocked_(bool spillover, bool fileIdle, TqMutexLocker& locker);
    void updateHighWaterMarkLocked_(TqFiberLane lane);
    static void executeCallbackSafely_(const std::function<void()>& callback);
    static void fiberEntryProc_(void* slot);
    bool wakeParkedLocked_(int yieldId, TqFiberLane lane);

    static int laneIndex_(TqFiberLane lane);
    bool fiberAvailableLocked_(int lane) const;
    bool laneReadyLocked_(int lane) const;
    int chooseLaneLocked_();
    FiberSlot* takeFiberLocked_(int lane, TqMutexLocker& locker);
    void queueForResumeLocked_(FiberSlot* slot, TqFiberLane lane);
    DispatchLinks linksLocked_() const;
    void dispatch_(FiberSlot* slot, const DispatchLinks& links);
    static void keepLeakedSlots_(std::vector<std::unique_ptr<FiberSlot>> slots);
    // A finished task's slot is handed over without the lock (finished_); whoever takes the lock
    // next, on any thread, files it as idle before looking at the pool. Every section that reads
    // the pool's state starts with flushFinishedLocked_, so no one sees the task as still running.
    void publishFinished_(FiberSlot* slot);
    void flushFinishedLocked_() const {
        if (finished_.load(std::memory_order_acquire))
            fileFinishedLocked_();
    }
    void fileFinishedLocked_() const;
    void finishLocked_(FiberSlot* slot);
    void warmUpSlow_();

    mutable TqMutex mutex_;
    void* mainFiber_ = nullptr;
    std::atomic<void*>* activeFiberWord_ = nullptr;
    std::atomic<std::int64_t>* dispatchStartWord_ = nullptr;
    TqFiberPoolObserver* observer_ = nullptr;
    std::atomic<bool>* preemptRequested_ = nullptr;
    int capacity_ = kDefaultCapacity;
    int spilloverReserve_ = kDefaultSpilloverReserve;
    unsigned int stackSize_ = kDefaultStackSize;
    std::atomic<bool> warmedUp_{false}; // written under the lock, read without it as a fast path
    std::vector<std::unique_ptr<FiberSlot>> slots_;
    Ring_<FiberSlot*> idleWarm_;
    Ring_<FiberSlot*> idleSpillover_;
    std::array<Ring_<FiberSlot*>, 4> resumeQueues_;
    std::array<Ring_<std::function<void()>>, 4> taskQueues_;
    std::map<int, FiberSlot*> parked_;
    FiberSlot* currentSlot_ = nullptr; // owner thread only
    // Owner thread only: the fiber a dispatched fiber switches back to, and whether the dispatch
    // ended on its own (the task finished or parked) rather than being switched away from mid-task.
    void* returnFiber_ = nullptr;
    bool dispatchEnded_ = false;
    // Owner thread only: slots whose stackUsed is set, and the list releaseIdleStacks works through
    // (kept to spare an allocation per call).
    int usedStacks_ = 0;
    std::vector<FiberSlot*> releaseBatch_;
    // A slot whose task finished and that is not yet filed as idle (see publishFinished_).
    mutable std::atomic<FiberSlot*> finished_{nullptr};
    std::uint64_t droppedCount_ = 0;
    std::uint64_t completedCount_ = 0;
    std::uint64_t reusedCount_ = 0;
    std::array<int, 4> highWater_{};
    std::array<int, 3> laneCredits_{8, 4, 1};

    // Kept in step with the slots so admission and lane choice need no scan.
    int warmCount_ = 0;      // warm slots with a fiber
    int warmPending_ = 0;    // warm fibers being created right now (outside the lock)
    int spilloverCount_ = 0; // spillover slots with a fiber
    int busyFibers_ = 0;     // slots with a fiber that are not idle
    std::size_t queuedTasks_ = 0;
    bool creationFailed_ = false; // a spillover creation failed; not retried until a fiber frees up
    bool shuttingDown_ = false;
};
