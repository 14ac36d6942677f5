/*
 * Binds profiler sessions to threads, times a stack of scopes, records finished scopes and resumed
 * dispatches in a single-writer ring, and keeps the process-wide registry of attached sessions.
 * Each thread has a thread-local list of sessions bound on it; the entry bound most recently is
 * that thread's current session. A session's first bind also fixes its owning thread, and dispatch
 * and scope calls from any other thread are ignored. Scope timing pauses and resumes the top frame
 * at dispatch exit and enter, and publishes the top frame to atomics for readers. The service
 * counts attachments and sets attached_, which binding and the destructor check.
 */
#include "core/loop/tqruntimeprofiler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

// Steady clock, so differences between two values are durations that wall-clock changes do not
// affect.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sessions bound to one thread. Entries hold weak references: a session bound here may be
// destroyed on another thread, and a plain pointer left behind would be read after it is freed.
struct ThreadSessions {
    struct Entry {
        TqRuntimeProfilerSession* session = nullptr;
        std::weak_ptr<TqRuntimeProfilerSession> ref;
    };
    ~ThreadSessions();
    std::vector<Entry> entries;
    int current = -1; // index of the session bound most recently
};

// Trivially destructible, so it can still be read while the thread's other thread-locals (and, on
// the main thread, the statics) are destroyed: a session released then finds no list.
thread_local bool threadSessionsGone = false;

// Once this is set, currentSessionsTls returns null, so a session destroyed later on this thread
// skips its list cleanup.
ThreadSessions::~ThreadSessions() {
    threadSessionsGone = true;
}

// Returns null once the list is destroyed; otherwise the function-local thread_local is built on
// the first call.
ThreadSessions* currentSessionsTls() {
    if (threadSessionsGone)
        return nullptr;
    thread_local ThreadSessions sessions;
    return &sessions;
}

} // namespace

// ---- Session

std::shared_ptr<TqRuntimeProfilerSession> TqRuntimeProfilerSession::create(std::size_t ringLength, bool autoSpans,
                                                                           bool capturing) {
    return std::shared_ptr<TqRuntimeProfilerSession>(new TqRuntimeProfilerSession(ringLength, autoSpans, capturing));
}

// Raising the length to 1 still leaves no usable slot, because one slot always stays empty: with
// length 1, next is 0, which equals readIndex_ 0, so every event is dropped. The reserve lets
// typical scope nesting push without allocating.
TqRuntimeProfilerSession::TqRuntimeProfilerSession(std::size_t ringLength, bool autoSpans, bool capturing)
    : autoSpans_(autoSpans), capturing_(capturing), ringLength_(std::max<std::size_t>(ringLength, 1)),
      events_(new RuntimeEvent_[ringLength_]) {
    scopes_.reserve(16);
}

TqRuntimeProfilerSession::~TqRuntimeProfilerSession() {
    attached_.store(false, std::memory_order_release);
    // Only the calling thread's list is cleaned here; entries on other threads stay until
    // bindCurrentThread_ there erases expired references.
    ThreadSessions* tls = currentSessionsTls();
    if (!tls)
        return;
    const TqRuntimeProfilerSession* current =
        tls->current >= 0 ? tls->entries[static_cast<std::size_t>(tls->current)].session : nullptr;
    // The others are held while they are looked at; releasing the last reference to one of them
    // runs its destructor, which walks this list again, so that happens after the list is settled.
    std::vector<std::shared_ptr<TqRuntimeProfilerSession>> held;
    std::vector<ThreadSessions::Entry> left;
    int currentIndex = -1;
    // Keeps other entries that are still alive and attached, so detached sessions also leave this
    // list. Example: [A, B, this] with this current becomes [A, B] with B current; an empty list
    // gives -1.
    for (const ThreadSessions::Entry& entry : tls->entries) {
        if (entry.session == this)
            continue;
        std::shared_ptr<TqRuntimeProfilerSession> other = entry.ref.lock();
        if (!other || !other->attached_.load(std::memory_order_acquire))
            continue;
        if (entry.session == current)
            currentIndex = static_cast<int>(left.size());
        left.push_back(entry);
        held.push_back(std::move(other));
    }
    tls->entries = std::move(left);
    tls->current = currentIndex >= 0 ? currentIndex : static_cast<int>(tls->entries.size()) - 1;
}

void TqRuntimeProfilerSession::bindCurrentThread_() {
    if (ThreadSessions* tls = currentSessionsTls()) {
        int index = -1;
        // Matches on the pointer and an unexpired reference, because a freed session's address may
        // be reused by a new session.
        for (std::size_t i = 0; i < tls->entries.size(); ++i) {
            const ThreadSessions::Entry& entry = tls->entries[i];
            if (entry.session == this && !entry.ref.expired()) {
                index = static_cast<int>(i);
                break;
            }
        }
        if (index < 0) {
            // Rare: drop what sessions destroyed elsewhere left behind, then append.
            const TqRuntimeProfilerSession* current =
                tls->current >= 0 ? tls->entries[static_cast<std::size_t>(tls->current)].session : nullptr;
            // Erasing shifts indices, so the current entry was remembered by pointer and its index
            // is found again afterwards.
            std::erase_if(tls->entries, [](const ThreadSessions::Entry& entry) { return entry.ref.expired(); });
            tls->current = -1;
            for (std::size_t i = 0; i < tls->entries.size(); ++i) {
                if (tls->entries[i].session == current)
                    tls->current = static_cast<int>(i);
            }
            tls->entries.push_back(ThreadSessions::Entry{this, weak_from_this()});
            index = static_cast<int>(tls->entries.size()) - 1;
        }
        tls->current = index;
    }
    // Fast path once bound, so later calls skip call_once.
    if (threadBound_.load(std::memory_order_acquire))
        return;
    // A session attached to loops on two threads may be bound by both at once; the first wins.
    std::call_once(bindOnce_, [this] {
        boundThread_ = std::this_thread::get_id();
        threadKey_ = std::hash<std::thread::id>()(boundThread_);
        // The kernel's thread id, which differs from the std::thread::id hash kept in threadKey_.
        threadId_ = static_cast<pid_t>(::syscall(SYS_gettid));
        threadBound_.store(true, std::memory_order_release);
    });
}

bool TqRuntimeProfilerSession::onBoundThread_() const {
    return threadBound_.load(std::memory_order_acquire) && boundThread_ == std::this_thread::get_id();
}

// A session is bound here only while it is attached. Until its first bind, onBoundThread_ is false
// and every dispatch and scope call returns early.
void TqRuntimeProfilerSession::onFiberDispatchEnter(TqFiberLane lane, bool resumed) {
    if (attached_.load(std::memory_order_acquire))
        bindCurrentThread_();
    if (!onBoundThread_())
        return;
    // The clock only when a value needs it: most dispatches start a task with no scope open.
    const bool resumesScope = !scopes_.empty() && scopes_.back().resumeNs == 0;
    const std::int64_t now = resumesScope || resumed ? steadyNowNs() : 0;
    inDispatch_.store(true, std::memory_order_release);
    // A parked top scope (resumeNs 0) starts counting again from the start of this dispatch.
    if (resumesScope)
        scopes_.back().resumeNs = now;
    // Sequences come from the same counter as scope sequences and start at 1, so 0 can mean that
    // no dispatch is active.
    if (resumed) {
        dispatchActive_.store(true, std::memory_order_release);
        dispatchLane_.store(static_cast<std::uint32_t>(lane), std::memory_order_release);
        dispatchStartNs_.store(now, std::memory_order_release);
        dispatchSequence_.store(nextSequence_.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
    } else {
        dispatchActive_.store(false, std::memory_order_release);
        dispatchStartNs_.store(0, std::memory_order_release);
        dispatchSequence_.store(0, std::memory_order_release);
    }
    publishCurrentActiveScope_();
}

void TqRuntimeProfilerSession::onFiberDispatchExit(TqFiberLane lane, bool resumed, long long elapsedMicros) {
    if (!onBoundThread_())
        return;
    // Folds the elapsed run into the top scope and marks it parked. Example: resumed at 1000 ns
    // and exiting at 4000 ns adds 3000 ns.
    if (!scopes_.empty() && scopes_.back().resumeNs != 0) {
        ScopeFrame_& top = scopes_.back();
        top.accumulatedNs += steadyNowNs() - top.resumeNs;
        top.resumeNs = 0;
    }
    inDispatch_.store(false, std::memory_order_release);
    publishCurrentActiveScope_();
    // Only resumed dispatches with a non-negative duration are recorded.
    if (resumed && elapsedMicros >= 0)
        appendEvent_(kFiberResumeKind, kFiberResumeName, elapsedMicros, static_cast<std::uint32_t>(lane));
    dispatchActive_.store(false, std::memory_order_release);
    dispatchStartNs_.store(0, std::memory_order_release);
    dispatchSequence_.store(0, std::memory_order_release);
}

// Returns false on any thread but the bound one, so the caller knows no frame was pushed.
bool TqRuntimeProfilerSession::pushScope_(std::uint32_t kind, const char* name, std::uint32_t lane) {
    if (!onBoundThread_())
        return false;
    ScopeFrame_ frame;
    frame.kind = kind;
    frame.name = name;
    frame.lane = lane;
    frame.record = true;
    frame.sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    // Outside a dispatch the scope runs on the loop's own stack, which cannot park: it runs from
    // now on just as a scope opened inside a dispatch does.
    frame.resumeNs = steadyNowNs();
    scopes_.push_back(frame);
    publishCurrentActiveScope_();
    return true;
}

void TqRuntimeProfilerSession::popScope_() {
    if (!onBoundThread_() || scopes_.empty())
        return;
    const ScopeFrame_ frame = scopes_.back();
    scopes_.pop_back();
    publishCurrentActiveScope_();
    if (!frame.record)
        return;
    // Accumulated time plus the current run if the scope still runs. Example: 3000 ns accumulated
    // and resumed 2500 ns ago gives 5500 ns, which records as 5 µs; a run under 1 µs records 0.
    const std::int64_t runningNs = frame.accumulatedNs + (frame.resumeNs != 0 ? steadyNowNs() - frame.resumeNs : 0);
    appendEvent_(frame.kind, frame.name ? frame.name : kEmptyName, runningNs / 1000, frame.lane);
}

// Fields are stored one at a time, so a reader on another thread may briefly see values from two
// different scopes.
void TqRuntimeProfilerSession::publishCurrentActiveScope_() {
    // A top scope with a resume time is running: inside a dispatch of its fiber, or on the loop's
    // own stack.
    if (!scopes_.empty() && scopes_.back().resumeNs != 0) {
        const ScopeFrame_& top = scopes_.back();
        activeScopeKind_.store(top.kind, std::memory_order_release);
        activeScopeLane_.store(top.lane, std::memory_order_release);
        activeScopeName_.store(top.name ? top.name : kEmptyName, std::memory_order_release);
        activeScopeSince_.store(top.resumeNs, std::memory_order_release);
        activeScopeSequence_.store(top.sequence, std::memory_order_release);
    } else {
        activeScopeSequence_.store(0, std::memory_order_release);
        activeScopeSince_.store(0, std::memory_order_release);
        activeScopeName_.store(kEmptyName, std::memory_order_release);
        activeScopeKind_.store(kNoScopeKind, std::memory_order_release);
        activeScopeLane_.store(2, std::memory_order_release);
    }
}

// Only the bound thread writes, so its relaxed load of writeIndex_ reads its own last store.
// Example: with length 4, write 3 and read 0, next wraps to 0, equals read, and the event is
// dropped and counted.
void TqRuntimeProfilerSession::appendEvent_(std::uint32_t kind, const char* name, std::int64_t valueUs,
                                            std::uint32_t lane) {
    if (!capturing_.load(std::memory_order_acquire))
        return;
    const std::uint64_t write = writeIndex_.load(std::memory_order_relaxed);
    // Wrapping compares against ringLength_ instead of taking a modulo, so indices stay below the
    // length.
    const std::uint64_t next = write + 1 == ringLength_ ? 0 : write + 1;
    if (next == readIndex_.load(std::memory_order_acquire)) {
        droppedEvents_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    events_[write] = RuntimeEvent_{kind, name, valueUs, threadKey_, lane};
    writeIndex_.store(next, std::memory_order_release);
}

// readerMutex_ keeps two readers from draining the same slots. The acquire load of writeIndex_
// makes the slot contents visible, and the release store of readIndex_ hands the slots back to the
// writer.
std::vector<TqRuntimeProfilerSession::RecordedEvent> TqRuntimeProfilerSession::takeEvents() {
    std::lock_guard<std::mutex> lock(readerMutex_);
    std::vector<RecordedEvent> taken;
    std::uint64_t read = readIndex_.load(std::memory_order_relaxed);
    const std::uint64_t write = writeIndex_.load(std::memory_order_acquire);
    while (read != write) {
        const RuntimeEvent_& event = events_[read];
        taken.push_back(RecordedEvent{event.kind, event.name, event.value, event.threadKey, event.lane});
        read = read + 1 == ringLength_ ? 0 : read + 1;
    }
    readIndex_.store(read, std::memory_order_release);
    return taken;
}

TqRuntimeProfilerSession::ActiveScope TqRuntimeProfilerSession::activeScope() const {
    ActiveScope scope;
    scope.sequence = activeScopeSequence_.load(std::memory_order_acquire);
    scope.sinceNs = activeScopeSince_.load(std::memory_order_acquire);
    scope.kind = activeScopeKind_.load(std::memory_order_acquire);
    scope.lane = activeScopeLane_.load(std::memory_order_acquire);
    scope.name = activeScopeName_.load(std::memory_order_acquire);
    return scope;
}

// Returns a copy taken under the mutex, since storeIteration_ may overwrite the snapshot from the
// loop thread at the same time.
TqRuntimeIterationSnapshot TqRuntimeProfilerSession::lastIteration() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return lastIteration_;
}

void TqRuntimeProfilerSession::storeIteration_(const TqRuntimeIterationSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    lastIteration_ = snapshot;
}

// The release store of threadBound_ in bindCurrentThread_ happens after threadKey_ is written, so
// a true flag guarantees the key is set.
std::uint64_t TqRuntimeProfilerSession::threadKey() const {
    return isThreadBound() ? threadKey_ : 0;
}

pid_t TqRuntimeProfilerSession::threadId() const {
    return isThreadBound() ? threadId_ : 0;
}

// lock() can still give null when a listed session was destroyed on another thread.
std::shared_ptr<TqRuntimeProfilerSession> TqRuntimeProfilerSession::currentSession() {
    ThreadSessions* tls = currentSessionsTls();
    if (!tls || tls->current < 0)
        return nullptr;
    return tls->entries[static_cast<std::size_t>(tls->current)].ref.lock();
}

// ---- Service

// Never destroyed, like the loop's other process-wide state (see the class comment).
TqRuntimeProfilerService::State_& TqRuntimeProfilerService::instance_() {
    static auto* state = new State_();
    return *state;
}

std::vector<std::shared_ptr<TqRuntimeProfilerSession>> TqRuntimeProfilerService::sessions() {
    State_& state = instance_();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.sessions;
}

bool TqRuntimeProfilerService::registerSession_(const std::shared_ptr<TqRuntimeProfilerSession>& session) {
    State_& state = instance_();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Only the change from 0 to 1 sets attached_ and adds the session to the registry.
    if (session->attachCount_++ > 0)
        return false;
    session->attached_.store(true, std::memory_order_release);
    state.sessions.push_back(session);
    return true;
}

bool TqRuntimeProfilerService::unregisterSession_(TqRuntimeProfilerSession* session) {
    // Declared outside the guarded block so the removed references are released after the mutex is
    // unlocked.
    std::vector<std::shared_ptr<TqRuntimeProfilerSession>> removed;
    State_& state = instance_();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // A detach with no attachment changes nothing. Example: attached twice, the first detach
        // goes from 2 to 1 and returns false; the second goes to 0 and removes the session.
        if (session->attachCount_ == 0 || --session->attachCount_ > 0)
            return false;
        session->attached_.store(false, std::memory_order_release);
        for (auto it = state.sessions.begin(); it != state.sessions.end();) {
            // Null entries are removed along with the session.
            if (!*it || it->get() == session) {
                removed.push_back(std::move(*it));
                it = state.sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    return true; // the registry's references go here, outside the lock
}
