#pragma once

#include "core/types/tqstring.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

// The wire encoding of one message (the argument list of a publication or a push): each argument
// in order, integers little-endian at whatever offset they fall, strings as a u32 byte length and
// their bytes; no header, no padding, no terminator. A message never exceeds the 4096-byte payload
// of a slot. The same bytes are read by every process on the host, so the layout is fixed.
namespace tq::ipc::detail {

constexpr std::size_t kPayloadCapacity = 4096;

// Bounded writer over a caller-owned buffer.
struct Encoder {
    unsigned char* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t position = 0;
};

// Bounded reader over a private copy of a payload (never over shared memory itself).
struct Decoder {
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

template <typename T, typename Enable = void> struct Codec;

// Fixed-width types: their little-endian bytes (the host is little-endian; checked below).
template <typename T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, unsigned int> ||
                                 std::is_same_v<T, unsigned long>>> {
    static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");
    static constexpr std::uint64_t width = std::is_same_v<T, bool> ? 1 : sizeof(T);

    static bool write(Encoder& e, const T& value) {
        if (e.position + width > e.capacity)
            return false;
        if constexpr (std::is_same_v<T, bool>) {
            e.data[e.position] = value ? 1 : 0;
        } else {
            std::memcpy(e.data + e.position, &value, width);
        }
        e.position += width;
        return true;
    }
    static bool read(Decoder& d, T& out) {
        if (d.position + width > d.size)
            return false;
        if constexpr (std::is_same_v<T, bool>) {
            // Any non-zero byte reads as true; the transport itself writes only 0 and 1.
            out = d.data[d.position] != 0;
        } else {
            std::memcpy(&out, d.data + d.position, width);
        }
        d.position += width;
        return true;
    }
};

template <> struct Codec<TqString, void> {
    static bool write(Encoder& e, const TqString& value) {
        if (e.position + 4 > e.capacity)
            return false;
        const std::uint64_t length = value.size();
        if (length > 0xffffffffULL)
            return false;
        const std::uint32_t l = static_cast<std::uint32_t>(length);
        std::memcpy(e.data + e.position, &l, 4);
        e.position += 4;
        if (e.position + length > e.capacity)
            return false;
        if (length)
            std::memcpy(e.data + e.position, value.data(), length);
        e.position += length;
        return true;
    }
    static bool read(Decoder& d, TqString& out) {
        if (d.position + 4 > d.size)
            return false;
        std::uint32_t l = 0;
        std::memcpy(&l, d.data + d.position, 4);
        d.position += 4;
        if (l > 0 && d.position + l > d.size)
            return false;
        out = TqString(reinterpret_cast<const char*>(d.data + d.position), l);
        d.position += l;
        return true;
    }
};

// Reads elements I.. of the tuple in order; false at the first that does not fit.
template <typename Tuple, std::size_t I = 0> bool readTuple(Decoder& d, Tuple& tuple) {
    if constexpr (I == std::tuple_size_v<Tuple>) {
        return true;
    } else {
        using Element = std::tuple_element_t<I, Tuple>;
        if (!Codec<Element>::read(d, std::get<I>(tuple)))
            return false;
        return readTuple<Tuple, I + 1>(d, tuple);
    }
}

// Writes the arguments in order into the buffer; returns the message size, or 0 when it does not
// fit (no message of the transport is empty: an empty argument list is not a channel type).
template <typename... Args>
std::size_t encodeMessage(unsigned char* buffer, std::size_t capacity, const Args&... args) {
    Encoder e{buffer, capacity, 0};
    const bool ok = (Codec<std::decay_t<Args>>::write(e, args) && ...);
    return ok ? static_cast<std::size_t>(e.position) : 0;
}

// Decodes a whole message into the tuple; false when any field runs past the end. Bytes after the
// last argument are ignored.
template <typename... Args> bool decodeMessage(const unsigned char* data, std::size_t size, std::tuple<Args...>& out) {
    Decoder d{data, size, 0};
    return readTuple(d, out);
}

} // namespace tq::ipc::detail
