#include "core/base/tqlogthrottle.h"

#include <chrono>

bool TqLogThrottle::admit(std::uint64_t* since) {
    const std::int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return admitAt(nowNs, since);
}

bool TqLogThrottle::admitAt(std::int64_t nowNs, std::uint64_t* since) {
    std::int64_t last = lastWrittenNs_.load(std::memory_order_relaxed);
    // Of the callers that find the second over, the one that moves the stamp writes the line.
    if ((last != kNever && nowNs - last < kIntervalNs) ||
        !lastWrittenNs_.compare_exchange_strong(last, nowNs, std::memory_order_acq_rel)) {
        heldBack_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // An occurrence held back while this line is being decided is counted in the next one.
    const std::uint64_t count = heldBack_.exchange(0, std::memory_order_acq_rel) + 1;
    if (since)
        *since = count;
    return true;
}

std::string TqLogThrottle::sinceSuffix(std::uint64_t since, std::string_view words) {
    if (since <= 1)
        return std::string();
    std::string suffix = " (" + std::to_string(since) + " ";
    suffix.append(words);
    suffix += ')';
    return suffix;
}
