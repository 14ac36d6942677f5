#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

// A point on the monotonic clock, in milliseconds, by which something should have happened, or
// no deadline at all. It is a plain value: copying it copies the point in time, so a deadline
// built once can be handed through several waits without stretching.
//
// The monotonic clock ignores changes of the wall clock. When it cannot be read it counts as 0,
// so a deadline "N ms from now" then holds N itself. All arithmetic is 64-bit and saturates, so a
// deadline hours or years away neither wraps nor shrinks.
class TqDeadlineTimer {
public:
    // No deadline.
    TqDeadlineTimer() = default;
    // `ms` milliseconds from now; 0 or less has already passed.
    explicit TqDeadlineTimer(std::int64_t ms) : forever_(false), deadlineMs_(saturatingAdd_(monotonicMs(), ms)) {}

    static TqDeadlineTimer forever() { return TqDeadlineTimer(); }
    // A deadline at the given point of the monotonic clock (as monotonicMs() reads it).
    static TqDeadlineTimer atMonotonicMs(std::int64_t deadlineMs) {
        TqDeadlineTimer deadline;
        deadline.forever_ = false;
        deadline.deadlineMs_ = deadlineMs;
        return deadline;
    }

    bool isForever() const { return forever_; }
    // The deadline on the monotonic clock; -1 for no deadline.
    std::int64_t deadlineMs() const { return deadlineMs_; }
    // Milliseconds left, 0 once the deadline has passed; the largest int64 for no deadline.
    std::int64_t remainingMs() const {
        if (forever_)
            return std::numeric_limits<std::int64_t>::max();
        const std::int64_t now = monotonicMs();
        return deadlineMs_ > now ? deadlineMs_ - now : 0;
    }
    bool hasExpired() const { return !forever_ && deadlineMs_ <= monotonicMs(); }

    // The monotonic clock in milliseconds; 0 when it cannot be read.
    static std::int64_t monotonicMs() {
        timespec now{};
        if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return 0;
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

private:
    static std::int64_t saturatingAdd_(std::int64_t a, std::int64_t b) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(a, b, &sum))
            return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        return sum;
    }

    bool forever_ = true;
    std::int64_t deadlineMs_ = -1;
};
