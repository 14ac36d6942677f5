/*
 * Ends a channel subscription exactly once, whichever comes first of an explicit end() or the
 * timer set by expireAfter. Both paths share one atomic flag, and each carries its own copy of the
 * identity. Ending unregisters the subscription, marks the poll state ended and removes the poller
 * task. takeFrom_ hands that ownership to another subscription.
 */
#include "core/ipc/tqipcsignal.h"

#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqtimer.h"

namespace tq::ipc::detail {

namespace {

void endOnce(const std::shared_ptr<std::atomic<bool>>& ended, const std::shared_ptr<ChannelPollState>& state,
             bool registered, std::uint64_t taskId, const TqString& domain, const TqString& object,
             const TqString& channel, std::uint32_t pid, const TqString& subscriberObject) {
    // The exchange lets only the first caller past, since end() and a pending expiry timer hold
    // the same flag. With no flag, nothing guards against a second run.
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
    // With taskId at 0, any later end() or expireAfter() returns at once.
    registered = false;
    taskId = 0;
}

void ChannelSubscription::expireAfter(int ms) {
    if (taskId == 0 || ms <= 0)
        return;
    // Captures copies, so the timer still works after this subscription is moved from or
    // destroyed.
    TqTimer::singleShot(ms, [ended = ended_, state = state_, registered = registered, taskId = taskId, domain = domain,
                             object = object, channel = channel, pid = pid, subscriberObject = subscriberObject] {
        endOnce(ended, state, registered, taskId, domain, object, channel, pid, subscriberObject);
    });
}

void ChannelSubscription::takeFrom_(ChannelSubscription& other) {
    // Leaving taskId 0 in other makes its end() do nothing.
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
    // Without an application instance, nothing is scheduled.
    if (TqCoreApplication* application = TqCoreApplication::instance())
        application->addTimer(std::move(run), 1000, true, TqFiberLane::Lane2);
}

} // namespace tq::ipc::detail
