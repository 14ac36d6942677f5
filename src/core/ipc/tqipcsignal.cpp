#include "core/ipc/tqipcsignal.h"

#include "core/base/tqdebug.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqtimer.h"

#include <cstring>
#include <exception>
#include <utility>

namespace tq::ipc::detail {

namespace {

// The directory stamp of the calling thread's current poll pass, taken once for all its tasks.
ShmDirectoryStamp stampForThisPass() {
    thread_local std::uint64_t pass = 0;
    thread_local ShmDirectoryStamp stamp;
    const std::uint64_t serial = LoopPoller::passSerial_();
    if (serial == 0 || serial != pass) {
        stamp = shmDirectoryStamp();
        pass = serial;
    }
    return stamp;
}

void endOnce(const std::shared_ptr<std::atomic<bool>>& ended, const std::shared_ptr<ChannelPollState>& state,
             bool registered, std::uint64_t taskId, const TqString& domain, const TqString& object,
             const TqString& channel, std::uint32_t pid, const TqString& subscriberObject) {
    if (ended && ended->exchange(true))
        return;
    if (registered)
        SubscribersRegistryTable::unregisterSubscription(domain, object, channel, pid, subscriberObject);
    if (state)
        state->ended.store(true);
    LoopPoller::instance().remove(taskId);
}

} // namespace

ChannelSubscription::ChannelSubscription(std::uint64_t id, TqString d, TqString o, TqString c, std::uint32_t p,
                                         TqString s)
    : taskId(id), domain(std::move(d)), object(std::move(o)), channel(std::move(c)), pid(p),
      subscriberObject(std::move(s)), registered(true), ended_(std::make_shared<std::atomic<bool>>(false)) {}

void ChannelSubscription::end() {
    if (taskId == 0)
        return;
    endOnce(ended_, state_, registered, taskId, domain, object, channel, pid, subscriberObject);
    registered = false;
    taskId = 0;
}

void ChannelSubscription::expireAfter(int ms) {
    if (taskId == 0 || ms <= 0)
        return;
    TqTimer::singleShot(ms, [ended = ended_, state = state_, registered = registered, taskId = taskId, domain = domain,
                             object = object, channel = channel, pid = pid, subscriberObject = subscriberObject] {
        endOnce(ended, state, registered, taskId, domain, object, channel, pid, subscriberObject);
    });
}

void ChannelSubscription::takeFrom_(ChannelSubscription& other) {
    taskId = std::exchange(other.taskId, 0);
    domain = std::move(other.domain);
    object = std::move(other.object);
    channel = std::move(other.channel);
    pid = std::exchange(other.pid, 0);
    subscriberObject = std::move(other.subscriberObject);
    registered = std::exchange(other.registered, false);
    ended_ = std::move(other.ended_);
    state_ = std::move(other.state_);
}

void scheduleChannelRetry(std::function<void()> run) {
    if (TqCoreApplication* application = TqCoreApplication::instance())
        application->addTimer(std::move(run), 1000, true, TqFiberLane::Lane2);
}

std::shared_ptr<ShmMapping<>> LazySlot::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapping_;
}

std::shared_ptr<ShmMapping<>> LazySlot::create() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mapping_)
        return mapping_;
    try {
        mapping_ = ShmMapping<>::openOrCreate(shmName_, typeId_);
    } catch (const std::exception& e) {
        failed_(e.what());
    }
    return mapping_;
}

void LazySlot::failed_(const char* why) {
    // Once per handle: a publisher or a poll pass that keeps failing does not repeat it.
    if (std::exchange(logged_, true))
        return;
    tqWarningC("tq.core.remote.tqipcsignal") << "Channel slot " << shmName_ << " not usable: " << why;
}

std::shared_ptr<ShmMapping<>> LazySlot::find() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mapping_ || unusable_)
        return mapping_;
    // Taken before the look: an object made after it changes the directory's time.
    const ShmDirectoryStamp stamp = stampForThisPass();
    if (stamp.unchangedSince(lastLook_))
        return nullptr;
    try {
        mapping_ = ShmMapping<>::openExisting(shmName_, typeId_);
    } catch (const std::exception& e) {
        // A slot of another format or type stays so; other failures may pass, so look again.
        unusable_ = std::strstr(e.what(), "mismatch") != nullptr;
        failed_(e.what());
        return nullptr;
    }
    if (!mapping_)
        lastLook_ = stamp;
    return mapping_;
}

} // namespace tq::ipc::detail
