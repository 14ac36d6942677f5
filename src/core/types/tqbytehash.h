#pragma once

#include "core/types/tqstring.h"

#include <cstddef>
#include <cstdint>

// The framework's byte hash: 64-bit FNV-1a steps (xor the byte, multiply by the FNV prime) started
// from the framework's own seed instead of the published offset basis. Names that several processes
// or runs must compute alike (secret files, shared-memory regions, type identities) are built on it,
// so its value for given bytes never changes. The empty sequence hashes to the seed.
inline constexpr std::uint64_t kTqByteHashSeed = 0x14650fb0739d0383ULL;
inline constexpr std::uint64_t kTqByteHashPrime = 0x100000001b3ULL;

constexpr std::uint64_t tqByteHash(const char* data, std::size_t size) {
    std::uint64_t hash = kTqByteHashSeed;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i]));
        hash *= kTqByteHashPrime;
    }
    return hash;
}

// Over the text's raw bytes, zero bytes included, without a terminator.
inline std::uint64_t tqByteHash(const TqString& text) {
    return tqByteHash(text.data(), text.size());
}
