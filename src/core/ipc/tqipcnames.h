#pragma once

#include "core/types/tqbytehash.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Names and type identities that every process on the host computes alike, so that two processes
// that never talked find the same shared-memory region and agree on what travels through it. All
// functions are pure (apart from the kept type identities) and may be called from any thread.
namespace tq::ipc {

// The framework byte hash, under the transport's own name.
constexpr std::uint64_t byteHash(const char* data, std::size_t size) { return tqByteHash(data, size); }
inline std::uint64_t byteHash(const TqString& text) { return tqByteHash(text); }

// Exactly 16 lower-case hexadecimal digits, most significant first.
TqString hashHex(std::uint64_t hash);

// The process-wide slot count of remote-method request and reply queues (100 in this system); it
// is part of every queue name so that queues of different capacities never share a region.
std::atomic<std::uint32_t>& rpcQueueCapacityStorage_();

// "__rpc__|<capacity>|<method>"
TqString rpcRequestQueueName(const TqString& method);
// "__rpc_ret__|<capacity>|<method>|<caller pid>"
TqString rpcResponseQueueName(const TqString& method, std::uint32_t callerPid);

namespace detail {

// "/tq_sig_" + 16 hex digits of the hash of domain "|" object "|" name (always 24 characters).
// A "|" or "\" inside the domain or the object is escaped with "\" before hashing, so that no two
// different addresses share a region; addresses without those bytes hash as the plain joined text.
// The channel name itself is the last component and is taken as it is (queue names contain "|").
TqString make_shm_name(const TqString& domain, const TqString& object, const TqString& name);

// The suffix of a domain's registry names: [A-Za-z0-9._-] kept, other bytes "_", underscores
// stripped at both ends, "root" when nothing is left; longer than 32 bytes: the first 32, "_" and
// the hash of the original text.
TqString sanitizeRegistrySuffix_(const TqString& text);

// The written form of each argument type that may travel through the transport.
template <typename T> struct TypeSpelling;
template <> struct TypeSpelling<unsigned long> { static constexpr const char* text = "long unsigned int"; };
template <> struct TypeSpelling<unsigned int> { static constexpr const char* text = "unsigned int"; };
template <> struct TypeSpelling<int> { static constexpr const char* text = "int"; };
template <> struct TypeSpelling<bool> { static constexpr const char* text = "bool"; };
template <> struct TypeSpelling<TqString> { static constexpr const char* text = "TqString"; };

template <typename... Args> TqString spelledList() {
    TqString list;
    ((list.append(list.isEmpty() ? "" : ", "), list.append(TypeSpelling<Args>::text)), ...);
    return list;
}

// The type-name text of an argument list, as stored in the channel registry.
template <typename... Args> TqString type_name() {
    return TqString("TqString tq::ipc::detail::type_name() [with Args = {") + spelledList<Args...>() + "}]";
}

// The type identity of an argument list: the hash of its identity text, computed once per process.
template <typename... Args> std::uint64_t type_id() {
    static const std::uint64_t id = byteHash(TqString("uint64_t tq::ipc::detail::type_id() [with Args = {") +
                                             spelledList<Args...>() + "}; uint64_t = long unsigned int]");
    return id;
}

} // namespace detail
} // namespace tq::ipc
