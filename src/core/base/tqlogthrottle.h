#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// Keeps a warning that load or outside input can repeat (a refusal, a drop) from flooding the log:
// the first occurrence is written, then at most one line a second, and each written line can say
// how many occurrences there were since the line before it. One throttle per source (a loop, a
// pool); any thread, without a lock.
class TqLogThrottle {
public:
    static constexpr std::int64_t kIntervalNs = 1'000'000'000;

    // Counts one occurrence. True when it is to be written; then `*since`, when given, receives the
    // number of occurrences since the last written line, this one included (1 for the first ever,
    // or when nothing was held back).
    bool admit(std::uint64_t* since = nullptr);
    // The same at a given steady-clock time in nanoseconds.
    bool admitAt(std::int64_t nowNs, std::uint64_t* since = nullptr);

    // The tail of a written line that counts what happened since the line before it,
    // " (<since> <words>)", e.g. " (12 dropped since the last warning)"; empty when the line stands
    // for itself alone (`since` 1 or less).
    static std::string sinceSuffix(std::uint64_t since, std::string_view words);

private:
    static constexpr std::int64_t kNever = INT64_MIN;

    std::atomic<std::int64_t> lastWrittenNs_{kNever};
    std::atomic<std::uint64_t> heldBack_{0};
};
