/*
 * Wraps one 32-bit mask of an enumeration's flags in a value type whose bitwise operators combine
 * whole sets. Everything is constexpr, so sets can be built at compile time. A single flag
 * converts implicitly, while a raw mask needs the explicit constructor or fromInt.
 */
#pragma once

#include <cstdint>
#include <type_traits>

// A set of flags of one enumeration, held as one 32-bit mask and passed by value.
template <typename Enum>
class TqFlagSet {
public:
    constexpr TqFlagSet() = default;
    constexpr TqFlagSet(Enum flag) : mask_(static_cast<std::uint32_t>(flag)) {}
    constexpr explicit TqFlagSet(std::uint32_t mask) : mask_(mask) {}

    static constexpr TqFlagSet fromInt(std::uint32_t mask) { return TqFlagSet(mask); }
    constexpr std::uint32_t toInt() const { return mask_; }

    constexpr bool testFlag(Enum flag) const {
        const auto bits = static_cast<std::uint32_t>(flag);
        // A zero-valued flag counts as set only when the whole mask is empty; a flag with several
        // bits needs all of them.
        return bits == 0 ? mask_ == 0 : (mask_ & bits) == bits;
    }
    constexpr TqFlagSet& setFlag(Enum flag, bool on = true) {
        const auto bits = static_cast<std::uint32_t>(flag);
        mask_ = on ? (mask_ | bits) : (mask_ & ~bits);
        return *this;
    }
    constexpr bool isEmpty() const { return mask_ == 0; }

    constexpr TqFlagSet operator|(TqFlagSet o) const { return TqFlagSet(mask_ | o.mask_); }
    constexpr TqFlagSet operator&(TqFlagSet o) const { return TqFlagSet(mask_ & o.mask_); }
    constexpr TqFlagSet operator^(TqFlagSet o) const { return TqFlagSet(mask_ ^ o.mask_); }
    // Inverts all 32 bits, including bits that no enumerator names.
    constexpr TqFlagSet operator~() const { return TqFlagSet(~mask_); }
    constexpr TqFlagSet& operator|=(TqFlagSet o) { mask_ |= o.mask_; return *this; }
    constexpr TqFlagSet& operator&=(TqFlagSet o) { mask_ &= o.mask_; return *this; }
    constexpr bool operator==(const TqFlagSet&) const = default;
    constexpr explicit operator bool() const { return mask_ != 0; }

private:
    std::uint32_t mask_ = 0;
};
