/*
 * Exposes a member function or a callable as a remote method. Requests arrive on a shared ring
 * queue named after the method. Each request runs on the object's thread through lane 2 of its
 * loop, or directly when there is no live thread or it already arrives there. The result or error
 * goes back on a reply queue named for the caller's pid. Queue capacity is a template parameter
 * picked at run time from a stored setting, and both the request and the reply side switch on that
 * setting. A reply is pushed only after a check that the caller still exists.
 */
#pragma once

// Template members of TqRemoteObject that expose methods, serve calls and send replies; included
// at the end of tqremoteobject.h.

#include "core/remoteobject/tqremoteobject.h"
#include "core/loop/tqfiberlane.h"

#include <exception>
#include <functional>
#include <type_traits>

template <typename Obj, typename R, typename... A>
std::uint64_t TqRemoteObject::ipcExposeRpcT(const TqString& name, Obj* object, R (Obj::*member)(A...),
                                            bool initialPoll) {
    // Void returns are rejected because every call sends a value back.
    static_assert(!std::is_void_v<R>, "a remote method returns a value");
    std::function<R(A...)> fn = [object, member](A... args) { return (object->*member)(std::move(args)...); };
    return exposeFunction_(name, std::move(fn), initialPoll);
}

template <typename F> std::uint64_t TqRemoteObject::ipcExposeRpcT(const TqString& name, F callable, bool initialPoll) {
    // std::function deduction fixes R and A from the callable's signature, so overloaded or
    // generic callables do not compile here.
    return exposeFunction_(name, std::function(std::move(callable)), initialPoll);
}

template <typename R, typename... A>
std::uint64_t TqRemoteObject::exposeFunction_(const TqString& name, std::function<R(A...)> fn, bool initialPoll) {
    tq::ipc::detail::ScopedSubscriberObject subscriber(registry_.object);
    // Only 10, 25, 50, 200 and 500 select their own capacity; any other value uses 100. Example:
    // 300 gives a queue of 100.
    switch (tq::ipc::rpcQueueCapacityStorage_().load(std::memory_order_acquire)) {
    case 10:
        return ipcExposeRpcNoCtxCap_<10>(name, std::move(fn), initialPoll);
    case 25:
        return ipcExposeRpcNoCtxCap_<25>(name, std::move(fn), initialPoll);
    case 50:
        return ipcExposeRpcNoCtxCap_<50>(name, std::move(fn), initialPoll);
    case 200:
        return ipcExposeRpcNoCtxCap_<200>(name, std::move(fn), initialPoll);
    case 500:
        return ipcExposeRpcNoCtxCap_<500>(name, std::move(fn), initialPoll);
    default:
        return ipcExposeRpcNoCtxCap_<100>(name, std::move(fn), initialPoll);
    }
}

template <std::size_t N, typename R, typename... A>
std::uint64_t TqRemoteObject::ipcExposeRpcNoCtxCap_(const TqString& name, std::function<R(A...)> fn, bool initialPoll) {
    using Queue = tq::ipc::RingQueue<N, unsigned long, unsigned int, TqString, A...>;
    const TqString queueName = tq::ipc::rpcRequestQueueName(name);
    Queue queue(registry_, queueName);
    // Requests of an earlier run (a stale "requestShutdown" among them) are not this run's to serve.
    if (const std::uint64_t skipped = queue.discardPending())
        logSkippedRequests_(queueName, skipped);

    TqRemoteObject* self = this;
    auto handler = [self, alive = alive_, fn, name](unsigned long callId, unsigned int callerPid, TqString context,
                                                    A... args) {
        // alive is checked before self is used, since the queue can still deliver after the object
        // is gone.
        if (!alive || !alive->load(std::memory_order_relaxed))
            return;
        tq::atomic::Thread* target = self->thread();
        if (target && !tq::atomic::Thread::isLive(target))
            target = nullptr;
        tq::atomic::Thread* current = tq::atomic::Thread::currentThread();
        // The caller is watched from the moment the request arrives, so its reply is withheld if
        // it exits meanwhile.
        auto caller = CallerWatch_::open(callerPid);
        auto call = [self, alive, fn, name, callId, callerPid, caller, context, args...] {
            if (!alive || !alive->load(std::memory_order_relaxed))
                return;
            self->rpcInvokeNoCtx_(fn, name, callId, callerPid, caller, context, args...);
        };
        if (!target || target == current) {
            call();
            return;
        }
        // A refused post gets an immediate failure reply instead of leaving the caller waiting.
        if (!target->postTaskOnLane(std::function<void()>(std::move(call)), TqFiberLane::Lane2))
            self->rpcRespondValue_<R>(name, callId, callerPid, caller, false,
                                      TqString("call refused: the object's loop is full"), R{});
    };
    auto subscription = queue.connect(std::move(handler), initialPoll, 0);
    // The returned id comes from storeIpcSubscription_, which keeps the subscription alive.
    return storeIpcSubscription_(std::move(subscription));
}

template <typename R, typename... A>
void TqRemoteObject::rpcInvokeNoCtx_(const std::function<R(A...)>& fn, const TqString& name, unsigned long callId,
                                     unsigned int callerPid, const std::shared_ptr<CallerWatch_>& caller,
                                     const TqString& /*context*/, const A&... args) {
    // R must be default-constructible, since a failure reply still carries R{}.
    R result{};
    TqString failure;
    try {
        result = fn(args...);
    } catch (const std::exception& e) {
        failure = TqString("remote method threw: ") + e.what();
    } catch (...) {
        failure = TqString("remote method threw");
    }
    if (!failure.isEmpty()) {
        // The caller hears of it instead of waiting for a reply that never comes.
        logMethodThrew_(name, failure);
        rpcRespondValue_<R>(name, callId, callerPid, caller, false, failure, R{});
        return;
    }
    rpcRespondValue_<R>(name, callId, callerPid, caller, true, TqString(), result);
}

template <typename R>
bool TqRemoteObject::rpcRespondValue_(const TqString& name, unsigned long callId, unsigned int callerPid,
                                      const std::shared_ptr<CallerWatch_>& caller, bool ok, const TqString& error,
                                      const R& value) {
    // Uses the same capacity table as exposeFunction_: 10, 25, 50, 200 or 500, else 100.
    switch (tq::ipc::rpcQueueCapacityStorage_().load(std::memory_order_acquire)) {
    case 10:
        return rpcRespondValueCap_<10, R>(name, callId, callerPid, caller, ok, error, value);
    case 25:
        return rpcRespondValueCap_<25, R>(name, callId, callerPid, caller, ok, error, value);
    case 50:
        return rpcRespondValueCap_<50, R>(name, callId, callerPid, caller, ok, error, value);
    case 200:
        return rpcRespondValueCap_<200, R>(name, callId, callerPid, caller, ok, error, value);
    case 500:
        return rpcRespondValueCap_<500, R>(name, callId, callerPid, caller, ok, error, value);
    default:
        return rpcRespondValueCap_<100, R>(name, callId, callerPid, caller, ok, error, value);
    }
}

template <std::size_t N, typename R>
bool TqRemoteObject::rpcRespondValueCap_(const TqString& name, unsigned long callId, unsigned int callerPid,
                                         const std::shared_ptr<CallerWatch_>& caller, bool ok, const TqString& error,
                                         const R& value) {
    using Queue = tq::ipc::RingQueue<N, unsigned long, bool, TqString, R>;
    // One reply queue exists per method and caller pid, cached in rpcReplyQueues_ under rpcMutex_.
    const TqString queueName = tq::ipc::rpcResponseQueueName(name, callerPid);
    std::shared_ptr<Queue> queue;
    {
        TqMutexLocker lock(&rpcMutex_);
        dropDepartedCallers_locked_();
        // The process that asked is gone: its pid may already name another process, which must not
        // receive this reply.
        if (caller && caller->exited())
            return false;
        auto it = rpcReplyQueues_.find(queueName);
        if (it != rpcReplyQueues_.end()) {
            queue = std::static_pointer_cast<Queue>(it->second.queue);
            // A fresh watch replaces the stored one, so pruning follows the current caller.
            if (caller)
                it->second.caller = caller;
        } else {
            queue = std::make_shared<Queue>(registry_, queueName);
            RpcReplyQueue_ entry;
            entry.queue = queue;
            // The raw pointer stays valid while the entry holds the shared queue.
            entry.discardPending = [q = queue.get()] { return q->discardPending(); };
            entry.pid = callerPid;
            entry.caller = caller;
            entry.shmName = queue->shmName();
            rpcReplyQueues_[queueName] = std::move(entry);
        }
    }
    // The push happens outside rpcMutex_. A full, oversized or unlockable push is logged and
    // returns false.
    switch (queue->push(callId, ok, error, value)) {
    case Queue::PushResult::Queued:
        return true;
    case Queue::PushResult::Full:
        logReplyNotQueued_(queueName, callId, "the reply queue is full");
        return false;
    case Queue::PushResult::TooLarge:
        logReplyNotQueued_(queueName, callId, "the reply does not fit in a slot");
        return false;
    case Queue::PushResult::Failed:
        logReplyNotQueued_(queueName, callId, "the reply queue cannot be locked");
        return false;
    }
    return false;
}
