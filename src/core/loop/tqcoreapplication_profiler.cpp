// The runtime profiler hooks of TqCoreApplication: attaching sessions, the dispatch relay, spans
// around work, iteration snapshots, the application's descriptor and its registry observers.
//
// Every hook copies the list it needs under that list's mutex and calls sessions and observers
// outside it, so a session may attach or detach meanwhile; the copies hold the sessions alive.
#include "core/loop/tqcoreapplication.h"

#include <algorithm>
#include <chrono>

namespace {

// One second in nanoseconds; measurements that ended earlier than this far before now are left out
// of the last-second load.
constexpr std::int64_t kLastSecondNs = 1'000'000'000;

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Busy time as a percentage of iteration time, in whatever unit both share. For example, busy 3000
// and iteration 12000 give 25.0. An iteration of zero or less yields 0.0, so an empty window never
// divides by zero.
double loadPercent(std::int64_t busy, std::int64_t iteration) {
    if (iteration <= 0)
        return 0.0;
    return static_cast<double>(static_cast<std::uint64_t>(busy)) * 100.0 /
           static_cast<double>(static_cast<std::uint64_t>(iteration));
}

// Session lists are immutable once published; these build the replacement lists. An empty list
// is published as null.
template <typename Session> using SessionList = std::shared_ptr<const std::vector<std::shared_ptr<Session>>>;

// Matches by raw pointer identity. A null list, which stands for no sessions, contains nothing.
template <typename Session> bool containsSession(const SessionList<Session>& list, const Session* session) {
    return list && std::any_of(list->begin(), list->end(), [session](const auto& s) { return s.get() == session; });
}

template <typename Session>
SessionList<Session> withSession(const SessionList<Session>& list, std::shared_ptr<Session> session) {
    // Builds a new vector rather than appending in place, so a reader still holding the old list
    // keeps an unchanged view.
    auto extended = list ? std::make_shared<std::vector<std::shared_ptr<Session>>>(*list)
                         : std::make_shared<std::vector<std::shared_ptr<Session>>>();
    extended->push_back(std::move(session));
    return extended;
}

template <typename Session>
SessionList<Session> withoutSession(const SessionList<Session>& list, const Session* session) {
    // Dereferences the list, so callers must pass a non-null one; both detach paths first check
    // containsSession under the lock. When the last session goes, it returns null to keep the rule
    // that an empty list is published as null.
    auto left = std::make_shared<std::vector<std::shared_ptr<Session>>>();
    for (const auto& other : *list) {
        if (other.get() != session)
            left->push_back(other);
    }
    if (left->empty())
        return nullptr;
    return left;
}

} // namespace

// ---- Attaching

bool TqCoreApplication::attachProfilerSession(std::shared_ptr<TqRuntimeProfilerSession> session) {
    if (!session || !pin_())
        return false;
    bool attached = false;
    {
        std::lock_guard<std::mutex> lock(profilerMutex_);
        // Attaching the same session twice returns false and leaves the list, the counters and the
        // service registration unchanged.
        if (!containsSession(profilerSessions_, session.get())) {
            profilerSessions_ = withSession(profilerSessions_, session);
            TqRuntimeProfilerService::registerSession_(session);
            profilerSessionCount_.fetch_add(1, std::memory_order_relaxed);
            // hookSessionCount_ counts profiler and telemetry sessions together. Each attach and
            // detach of either kind moves it along with that kind's own counter.
            hookSessionCount_.fetch_add(1, std::memory_order_relaxed);
            // Linked on every attach; only an empty list unlinks it, so setting it again while it
            // is already linked is harmless.
            fiberPool_.setObserver(&profilerRelay_);
            attached = true;
        }
    }
    unpin_();
    return attached;
}

bool TqCoreApplication::detachProfilerSession(const std::shared_ptr<TqRuntimeProfilerSession>& session) {
    if (!session)
        return false;
    std::lock_guard<std::mutex> lock(profilerMutex_);
    if (!containsSession(profilerSessions_, session.get()))
        return false;
    // The list is replaced, not edited, so hooks that copied the old list still finish their calls
    // on it.
    profilerSessions_ = withoutSession(profilerSessions_, session.get());
    // Unlinking under profilerMutex_ keeps it ordered with attach, which links under the same
    // lock.
    if (!profilerSessions_)
        fiberPool_.setObserver(nullptr);
    profilerSessionCount_.fetch_sub(1, std::memory_order_relaxed);
    hookSessionCount_.fetch_sub(1, std::memory_order_relaxed);
    // Unregistering happens while profilerMutex_ is still held, unlike telemetry detach, which
    // calls onDetached after releasing its lock.
    TqRuntimeProfilerService::unregisterSession_(session.get());
    return true;
}

void TqCoreApplication::detachAllProfilerSessions() {
    ProfilerSessions_ detached;
    {
        std::lock_guard<std::mutex> lock(profilerMutex_);
        // The moved-from pointer is already null; reset states the published empty list
        // explicitly.
        detached = std::move(profilerSessions_);
        profilerSessions_.reset();
        if (detached) {
            // Both counters drop by the number of sessions taken. For example, 3 sessions lower
            // each counter by 3.
            profilerSessionCount_.fetch_sub(static_cast<int>(detached->size()), std::memory_order_relaxed);
            hookSessionCount_.fetch_sub(static_cast<int>(detached->size()), std::memory_order_relaxed);
        }
        // The one place besides attaching that links the observer; with the list just emptied it
        // is always unlinked. Under the list's lock, so a concurrent attach cannot be undone.
        fiberPool_.setObserver(nullptr);
        if (detached) {
            for (const auto& session : *detached) {
                if (session)
                    TqRuntimeProfilerService::unregisterSession_(session.get());
            }
        }
    }
}

bool TqCoreApplication::attachTelemetrySession(std::shared_ptr<TqRuntimeTelemetrySession> session) {
    if (!session || !pin_())
        return false;
    bool attached = false;
    {
        std::lock_guard<std::mutex> lock(telemetryMutex_);
        if (!containsSession(telemetrySessions_, session.get())) {
            // The session was moved into the list, so nothing below this point may use `session`.
            telemetrySessions_ = withSession(telemetrySessions_, std::move(session));
            telemetrySessionCount_.fetch_add(1, std::memory_order_relaxed);
            hookSessionCount_.fetch_add(1, std::memory_order_relaxed);
            attached = true;
        }
    }
    unpin_();
    return attached;
}

bool TqCoreApplication::detachTelemetrySession(const std::shared_ptr<TqRuntimeTelemetrySession>& session) {
    if (!session)
        return false;
    {
        std::lock_guard<std::mutex> lock(telemetryMutex_);
        if (!containsSession(telemetrySessions_, session.get()))
            return false;
        telemetrySessions_ = withoutSession(telemetrySessions_, session.get());
        telemetrySessionCount_.fetch_sub(1, std::memory_order_relaxed);
        hookSessionCount_.fetch_sub(1, std::memory_order_relaxed);
    }
    // onDetached runs after telemetryMutex_ is released, so a session may call back into attach or
    // detach from it.
    session->onDetached();
    return true;
}

void TqCoreApplication::detachAllTelemetrySessions_() {
    TelemetrySessions_ detached;
    {
        std::lock_guard<std::mutex> lock(telemetryMutex_);
        detached = std::move(telemetrySessions_);
        telemetrySessions_.reset();
        if (detached) {
            telemetrySessionCount_.fetch_sub(static_cast<int>(detached->size()), std::memory_order_relaxed);
            hookSessionCount_.fetch_sub(static_cast<int>(detached->size()), std::memory_order_relaxed);
        }
    }
    if (!detached)
        return;
    for (const auto& session : *detached) {
        if (session)
            session->onDetached();
    }
}

// Returns the shared list under the mutex; callers then iterate the immutable vector without any
// lock.
TqCoreApplication::ProfilerSessions_ TqCoreApplication::profilerSessionList_() const {
    std::lock_guard<std::mutex> lock(profilerMutex_);
    return profilerSessions_;
}

TqCoreApplication::TelemetrySessions_ TqCoreApplication::telemetrySessionList_() const {
    std::lock_guard<std::mutex> lock(telemetryMutex_);
    return telemetrySessions_;
}

// ---- Binding and the relay

void TqCoreApplication::bindTelemetrySessionsToCurrentThread_() {
    // Called several times per work item while profiler sessions are attached.
    if (telemetrySessionCount_.load(std::memory_order_relaxed) == 0)
        return;
    // The relaxed count only skips the lock in the common case; the list read under the mutex
    // decides.
    const TelemetrySessions_ sessions = telemetrySessionList_();
    if (!sessions)
        return;
    for (const auto& session : *sessions) {
        if (session)
            session->bindToCurrentThread();
    }
}

// Binds telemetry sessions, then every attached profiler session, to this thread, and hands back
// the same list for the caller to use.
TqCoreApplication::ProfilerSessions_ TqCoreApplication::profilerSessionsForCurrentThread_() {
    bindTelemetrySessionsToCurrentThread_();
    ProfilerSessions_ sessions = profilerSessionList_();
    if (sessions) {
        for (const auto& session : *sessions) {
            if (session && session->isAttached())
                session->bindCurrentThread_();
        }
    }
    return sessions;
}

// Keeps only sessions that are capturing and have automatic spans. For example, with 3 sessions of
// which 2 qualify, a new 2-entry vector is built; with all 3 qualifying, the published list is
// returned as is; with none, the result is null.
TqCoreApplication::ProfilerSessions_ TqCoreApplication::autoRuntimeProfilerSessionsSnapshot_() const {
    const ProfilerSessions_ sessions = profilerSessionList_();
    if (!sessions)
        return nullptr;
    const auto automatic = [](const std::shared_ptr<TqRuntimeProfilerSession>& session) {
        return session && session->isCapturing() && session->autoSpans();
    };
    // Usually every session qualifies: the list itself is the snapshot, nothing is allocated.
    const auto qualifying = std::count_if(sessions->begin(), sessions->end(), automatic);
    if (qualifying == 0)
        return nullptr;
    // Returning the shared list is possible because published lists never change.
    if (static_cast<std::size_t>(qualifying) == sessions->size())
        return sessions;
    auto kept = std::make_shared<std::vector<std::shared_ptr<TqRuntimeProfilerSession>>>();
    std::copy_if(sessions->begin(), sessions->end(), std::back_inserter(*kept), automatic);
    return kept;
}

// A relay without an application does nothing. Every session is bound before any of them receives
// the hook, so a session that records during the hook already sees this thread bound.
void TqCoreApplication::ProfilerRelay_::onFiberDispatchEnter(TqFiberLane lane, bool resumed) {
    if (!application_)
        return;
    application_->bindTelemetrySessionsToCurrentThread_();
    const ProfilerSessions_ sessions = application_->profilerSessionList_();
    if (!sessions)
        return;
    for (const auto& session : *sessions) {
        if (session && session->isAttached())
            session->bindCurrentThread_();
    }
    for (const auto& session : *sessions) {
        if (session)
            session->onFiberDispatchEnter(lane, resumed);
    }
}

// Mirrors the enter hook: first the bindings, then elapsedMicros is passed unchanged to every
// session in the list.
void TqCoreApplication::ProfilerRelay_::onFiberDispatchExit(TqFiberLane lane, bool resumed, long long elapsedMicros) {
    if (!application_)
        return;
    application_->bindTelemetrySessionsToCurrentThread_();
    const ProfilerSessions_ sessions = application_->profilerSessionList_();
    if (!sessions)
        return;
    for (const auto& session : *sessions) {
        if (session && session->isAttached())
            session->bindCurrentThread_();
    }
    for (const auto& session : *sessions) {
        if (session)
            session->onFiberDispatchExit(lane, resumed, elapsedMicros);
    }
}

// ---- Spans

TqCoreApplication::MultiRuntimeScopedSpan_::MultiRuntimeScopedSpan_(TqCoreApplication& application,
                                                                    ProfilerSessions_ sessions, std::uint32_t kind,
                                                                    const char* name, std::uint32_t lane)
    : sessions_(std::move(sessions)) {
    application.bindTelemetrySessionsToCurrentThread_();
    if (!sessions_)
        return;
    for (const auto& session : *sessions_) {
        if (session && session->isAttached())
            session->bindCurrentThread_();
    }
    // Indices 0 to 63 are kept as bits of openedMask_, and later ones in openedBeyond_. For
    // example, 70 sessions make openedBeyond_ hold 6 flags, and session 65 uses openedBeyond_[1].
    if (sessions_->size() > 64)
        openedBeyond_.resize(sessions_->size() - 64);
    for (std::size_t i = 0; i < sessions_->size(); ++i) {
        const auto& session = (*sessions_)[i];
        // A session that refuses (it belongs to another thread) gets no pop either.
        if (!session || !session->pushScope_(kind, name, lane))
            continue;
        // Only sessions whose push succeeded are marked, so the destructor pops exactly those.
        if (i < 64)
            openedMask_ |= std::uint64_t(1) << i;
        else
            openedBeyond_[i - 64] = true;
    }
}

// Pops in the reverse order of the pushes, so scopes nest correctly in each session.
TqCoreApplication::MultiRuntimeScopedSpan_::~MultiRuntimeScopedSpan_() {
    if (!sessions_)
        return;
    // `i-- > 0` visits size-1 down to 0 without an unsigned wrap at index 0.
    for (std::size_t i = sessions_->size(); i-- > 0;) {
        if (opened_(i))
            (*sessions_)[i]->popScope_();
    }
}

bool TqCoreApplication::MultiRuntimeScopedSpan_::opened_(std::size_t index) const {
    return index < 64 ? (openedMask_ >> index) & 1 : openedBeyond_[index - 64];
}

std::function<void()> TqCoreApplication::instrumentTask_(std::function<void()> task, ProfilerSessions_ sessions,
                                                         std::uint32_t kind, const char* name, TqFiberLane lane) {
    // Holds the application, the sessions, the task and its lane; destroying it unrun releases
    // the task and the sessions.
    return [this, sessions = std::move(sessions), task = std::move(task), kind, name, lane] {
        // The span opens before the task runs and its destructor closes it after, including when
        // task() exits by an exception.
        MultiRuntimeScopedSpan_ span(*this, sessions, kind, name, static_cast<std::uint32_t>(lane));
        task();
    };
}

// ---- Iteration snapshots

void TqCoreApplication::publishRuntimeIterationSnapshot_(std::int64_t lastIterationUs) {
    // Both lists are copied first, so sessions that attach or detach during the build do not
    // change who receives this snapshot.
    const TelemetrySessions_ telemetry = telemetrySessionList_();
    const ProfilerSessions_ profilers = profilerSessionList_();
    if (!telemetry && !profilers)
        return;

    TqRuntimeIterationSnapshot snapshot;
    snapshot.lastBusyUs = lastBusyUs_.load(std::memory_order_relaxed);
    snapshot.lastIterationUs = lastIterationUs;
    {
        std::lock_guard<std::mutex> lock(iterationMutex_);
        snapshot.loadPercentTotal = loadPercent(busyTotalNs_, iterationTotalNs_);
        // For example, with a clock of 5.0 s, since is 4.0 s, and a measurement that ended at 3.9
        // s is skipped.
        const std::int64_t since = steadyNowNs() - kLastSecondNs;
        std::int64_t busyUs = 0;
        std::int64_t iterationUs = 0;
        // Sums the busy and iteration times of the measurements in the window; the load is the
        // ratio of those sums, not an average of per-iteration percentages.
        for (const IterationMeasurement& measurement : iterationMeasurements_) {
            if (measurement.endNs < since)
                continue;
            busyUs += measurement.busyUs;
            iterationUs += measurement.iterationUs;
        }
        snapshot.loadPercentLastSecond = loadPercent(busyUs, iterationUs);
    }
    // The pool statistics, the queue sizes and the timer count are each read on their own, so they
    // need not describe one single instant.
    snapshot.fiberPool = fiberPool_.stats();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot.queuedEvents = static_cast<std::uint32_t>(postedEvents_.size());
        snapshot.queuedHighPriorityEvents = static_cast<std::uint32_t>(highPriorityEvents_.size());
    }
    snapshot.timerCount = static_cast<std::uint32_t>(timers_.count());

    // Telemetry sessions receive the snapshot before profiler sessions do.
    if (telemetry) {
        for (const auto& session : *telemetry) {
            if (session)
                session->updateIterationSnapshot(snapshot);
        }
    }
    if (profilers) {
        for (const auto& session : *profilers) {
            if (session)
                session->storeIteration_(snapshot);
        }
    }
}

// ---- Identity and registry observers

TqRuntimeApplicationDescriptor TqCoreApplication::runtimeApplicationDescriptor() const {
    TqRuntimeApplicationDescriptor descriptor;
    // runtimeId and threadKey are read without descriptorMutex_; only role, label and flag are
    // read under it.
    descriptor.runtimeId = runtimeId_;
    descriptor.threadKey = threadKey_;
    {
        std::lock_guard<std::mutex> lock(descriptorMutex_);
        descriptor.role = runtimeRole_;
        descriptor.label = runtimeLabel_;
        descriptor.runtimeFlag = runtimeFlag_;
    }
    // Defaults are applied to the copy only; the stored fields stay empty. For example, an empty
    // role and label with id 3 give role "core" and label "core runtime #3".
    if (descriptor.role.isEmpty())
        descriptor.role = "core";
    if (descriptor.label.isEmpty())
        descriptor.label = descriptor.role + " runtime #" + TqString::number(descriptor.runtimeId);
    return descriptor;
}

// A null observer is ignored, and adding the same pointer again does not duplicate it.
void TqCoreApplication::addRegistryObserver(TqCoreApplicationRegistryObserver* observer) {
    if (!observer)
        return;
    std::lock_guard<std::mutex> lock(instanceRegistryObserversMutex_());
    auto& observers = instanceRegistryObservers_();
    if (std::find(observers.begin(), observers.end(), observer) == observers.end())
        observers.push_back(observer);
}

void TqCoreApplication::removeRegistryObserver(TqCoreApplicationRegistryObserver* observer) {
    std::lock_guard<std::mutex> lock(instanceRegistryObserversMutex_());
    std::erase(instanceRegistryObservers_(), observer);
}

// Observers are called outside the observer mutex, so they may add or remove observers. One
// removed after the copy is taken still receives this announcement.
void TqCoreApplication::announceRuntimeApplicationRegistered_() {
    const TqRuntimeApplicationDescriptor descriptor = runtimeApplicationDescriptor();
    std::vector<TqCoreApplicationRegistryObserver*> observers;
    {
        std::lock_guard<std::mutex> lock(instanceRegistryObserversMutex_());
        observers = instanceRegistryObservers_();
    }
    for (TqCoreApplicationRegistryObserver* observer : observers) {
        if (observer)
            observer->onRuntimeApplicationRegistered(this, descriptor);
    }
}

// Takes the descriptor as an argument rather than building it, so observers receive the values the
// caller passes.
void TqCoreApplication::announceRuntimeApplicationUnregistered_(const TqRuntimeApplicationDescriptor& descriptor) {
    std::vector<TqCoreApplicationRegistryObserver*> observers;
    {
        std::lock_guard<std::mutex> lock(instanceRegistryObserversMutex_());
        observers = instanceRegistryObservers_();
    }
    for (TqCoreApplicationRegistryObserver* observer : observers) {
        if (observer)
            observer->onRuntimeApplicationUnregistered(descriptor);
    }
}

// Allocated on first use and never deleted, so the list and its mutex stay usable even while
// static destructors run.
std::vector<TqCoreApplicationRegistryObserver*>& TqCoreApplication::instanceRegistryObservers_() {
    static auto* observers = new std::vector<TqCoreApplicationRegistryObserver*>();
    return *observers;
}

std::mutex& TqCoreApplication::instanceRegistryObserversMutex_() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
