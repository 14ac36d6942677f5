#pragma once

// Writing and reading a channel slot region by hand, the way a publisher and a subscriber do, for
// tests of the layers below the channel handles.

#include "core/ipc/tqshmregion.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace tqtest {

// Publishes one message: payload, size and the next seq under the region lock, then a broadcast.
template <typename... Args> bool publishToSlot(tq::ipc::ShmSlotLayout<>* slot, const Args&... args) {
    unsigned char buffer[tq::ipc::detail::kPayloadCapacity];
    const std::size_t n = tq::ipc::detail::encodeMessage(buffer, sizeof buffer, args...);
    if (n == 0)
        return false;
    const auto state = tq::ipc::detail::lockRegion(slot->header.mutex(), true);
    if (state == tq::ipc::detail::RegionLock::Failed)
        return false;
    std::memcpy(slot->data, buffer, n);
    slot->size = static_cast<std::uint32_t>(n);
    std::atomic_ref<std::uint64_t>(slot->seq).fetch_add(1, std::memory_order_release);
    pthread_cond_broadcast(slot->header.cond());
    tq::ipc::detail::unlockRegion(slot->header.mutex());
    return true;
}

// Reads the newest message when seq moved past lastSeq and the lock is free (with `wait`, once the
// lock is free); true with `out` and lastSeq updated when one was taken.
template <typename... Args>
bool readSlot(tq::ipc::ShmSlotLayout<>* slot, std::uint64_t& lastSeq, std::tuple<Args...>& out, bool wait = false) {
    if (std::atomic_ref<std::uint64_t>(slot->seq).load(std::memory_order_acquire) == lastSeq)
        return false;
    const auto state = tq::ipc::detail::lockRegion(slot->header.mutex(), wait);
    if (state == tq::ipc::detail::RegionLock::Busy || state == tq::ipc::detail::RegionLock::Failed)
        return false;
    unsigned char copy[tq::ipc::detail::kPayloadCapacity];
    const std::uint64_t seq = slot->seq;
    const std::uint32_t size = std::min<std::uint32_t>(slot->size, sizeof copy);
    std::memcpy(copy, slot->data, size);
    tq::ipc::detail::unlockRegion(slot->header.mutex());
    lastSeq = seq;
    return tq::ipc::detail::decodeMessage(copy, size, out);
}

} // namespace tqtest
