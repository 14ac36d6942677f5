#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>

// Identity of a signal member function: the type of the member-function pointer as written at
// the connect or emit site (a signal inherited from a base is typed through the class that
// declares it) and the pointer's object representation, byte for byte.
//
// Ordered by type first, in the order of std::type_index, then by the bytes (unsigned, a proper
// prefix first), so that it keys an ordered map. Keys built from the same member pointer at
// different sites are equal.
struct TqSignalKey {
    // A member-function pointer is a function address (or virtual-table offset) and an adjustment
    // word on the supported ABIs.
    static constexpr std::size_t kMaxBytes = 2 * sizeof(void*);

    const std::type_info* type = nullptr;
    std::array<unsigned char, kMaxBytes> bytes{};
    std::uint8_t size = 0;

    template <typename MemberPointer> static TqSignalKey of(MemberPointer pointer) {
        static_assert(std::is_member_function_pointer_v<MemberPointer>, "a signal is a member function");
        static_assert(sizeof(MemberPointer) <= kMaxBytes, "unexpected member-function pointer size");
        TqSignalKey key;
        key.type = &typeid(MemberPointer);
        std::memcpy(key.bytes.data(), &pointer, sizeof(MemberPointer));
        key.size = static_cast<std::uint8_t>(sizeof(MemberPointer));
        return key;
    }

    // Same type: the same type-information record, or equal names that are not private to one
    // module (the standard library's rule).
    bool sameType(const TqSignalKey& other) const {
        if (type == other.type)
            return true;
        return type && other.type && *type == *other.type;
    }

    bool operator<(const TqSignalKey& other) const {
        if (sameType(other)) {
            // One type has one pointer size, and unused bytes are zero: all bytes compare.
            return std::memcmp(bytes.data(), other.bytes.data(), kMaxBytes) < 0;
        }
        if (!type || !other.type)
            return !type;
        return type->before(*other.type);
    }

    bool operator==(const TqSignalKey& other) const {
        return sameType(other) && std::memcmp(bytes.data(), other.bytes.data(), kMaxBytes) == 0;
    }
};
