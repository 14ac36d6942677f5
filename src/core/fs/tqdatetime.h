#pragma once

#include <compare>
#include <cstdint>

// A point in time as whole seconds since 1970-01-01 00:00:00 UTC, as file times are exchanged.
class TqDateTime {
public:
    constexpr TqDateTime() = default;
    constexpr explicit TqDateTime(std::int64_t secondsSinceEpoch) : seconds_(secondsSinceEpoch) {}

    static constexpr TqDateTime fromSecsSinceEpoch(std::int64_t seconds) { return TqDateTime(seconds); }
    constexpr std::int64_t toSecsSinceEpoch() const { return seconds_; }

    constexpr auto operator<=>(const TqDateTime&) const = default;

private:
    std::int64_t seconds_ = 0;
};
