#pragma once

// A small caller of remote methods for tests: pushes one request onto a method's request queue and
// waits on its own reply queue for the reply that carries its call id (replies with other ids,
// such as those left for an earlier process with the same pid, are taken and ignored).

#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcqueue.h"
#include "support/tqwaitfor.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

namespace tqtest {

struct RpcReply {
    unsigned long callId = 0;
    bool ok = false;
    TqString error;
    bool value = false;
};

using RpcReplyQueue = tq::ipc::RingQueue<100, unsigned long, bool, TqString, bool>;

// Takes the replies waiting in the queue until one carries `callId`.
inline std::optional<RpcReply> takeReply(RpcReplyQueue& replies, unsigned long callId) {
    auto* q = replies.mapping()->layout();
    std::optional<RpcReply> found;
    if (tq::ipc::detail::lockRegion(q->header.mutex(), true) == tq::ipc::detail::RegionLock::Failed)
        return found;
    while (!found && q->tail < q->head) {
        const std::uint64_t s = q->tail + 1;
        auto& slot = q->slots[s % 100];
        std::tuple<unsigned long, bool, TqString, bool> reply;
        if (slot.seq == s && slot.size <= sizeof slot.data &&
            tq::ipc::detail::decodeMessage(slot.data, slot.size, reply) && std::get<0>(reply) == callId)
            found = RpcReply{std::get<0>(reply), std::get<1>(reply), std::get<2>(reply), std::get<3>(reply)};
        std::memset(slot.data, 0, sizeof slot.data);
        slot.size = 0;
        q->tail = s;
    }
    tq::ipc::detail::unlockRegion(q->header.mutex());
    return found;
}

inline std::optional<RpcReply> waitReply(RpcReplyQueue& replies, unsigned long callId,
                                         std::chrono::milliseconds timeout) {
    std::optional<RpcReply> reply;
    waitFor([&] { return (reply = takeReply(replies, callId)).has_value(); }, timeout);
    return reply;
}

// Pushes (callId, own pid, context, args...) onto the request queue of `method` and waits for the
// reply. Nothing when the request was refused or no reply came in time.
template <typename... A>
std::optional<RpcReply> callRemote(tq::ipc::Registry& address, const TqString& method, unsigned long callId,
                                   std::chrono::milliseconds timeout, const A&... args) {
    const auto pid = static_cast<unsigned int>(::getpid());
    RpcReplyQueue replies(address, tq::ipc::rpcResponseQueueName(method, pid));
    tq::ipc::RingQueue<100, unsigned long, unsigned int, TqString, A...> requests(address,
                                                                                  tq::ipc::rpcRequestQueueName(method));
    if (requests.push(callId, pid, TqString("test caller"), args...) != decltype(requests)::PushResult::Queued)
        return std::nullopt;
    return waitReply(replies, callId, timeout);
}

} // namespace tqtest
