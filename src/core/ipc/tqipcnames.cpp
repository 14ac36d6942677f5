/*
 * Computes the host-wide names of remote-method queues, of shared-memory regions and of registry
 * tables. Each result depends only on its arguments, the byte hash and the process-wide queue
 * capacity, so unrelated processes derive identical names.
 */
#include "core/ipc/tqipcnames.h"

namespace tq::ipc {

TqString hashHex(std::uint64_t hash) {
    static const char digits[] = "0123456789abcdef";
    char text[16];
    // Fills the buffer from the right, one low nibble at a time; e.g. 0x1f gives fourteen '0'
    // characters followed by "1f".
    for (int i = 15; i >= 0; --i) {
        text[i] = digits[hash & 0xf];
        hash >>= 4;
    }
    // The buffer has no terminator; sizeof text (16) passes the length explicitly.
    return TqString(text, sizeof text);
}

std::atomic<std::uint32_t>& rpcQueueCapacityStorage_() {
    // Starts at 100; because the capacity appears in every queue name, a different value makes
    // later names address different regions.
    static std::atomic<std::uint32_t> capacity{100};
    return capacity;
}

namespace {

TqString capacityText() {
    return TqString::number(rpcQueueCapacityStorage_().load(std::memory_order_acquire));
}

void appendEscaped(TqString& out, const TqString& component) {
    for (char c : component) {
        // Escaping both the separator and the escape byte keeps the joined text unambiguous:
        // domain "a|b" with object "c" becomes "a\|b|c|", unlike domain "a" with object "b|c",
        // which gives "a|b\|c|".
        if (c == '|' || c == '\\')
            out.append('\\');
        out.append(c);
    }
}

bool isSuffixByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

TqString rpcRequestQueueName(const TqString& method) {
    return TqString("__rpc__|") + capacityText() + "|" + method;
}

TqString rpcResponseQueueName(const TqString& method, std::uint32_t callerPid) {
    return TqString("__rpc_ret__|") + capacityText() + "|" + method + "|" + TqString::number(callerPid);
}

namespace detail {

TqString make_shm_name(const TqString& domain, const TqString& object, const TqString& name) {
    TqString joined;
    joined.reserve(domain.size() + object.size() + name.size() + 2);
    appendEscaped(joined, domain);
    joined.append('|');
    appendEscaped(joined, object);
    joined.append('|');
    joined.append(name);
    return TqString("/tq_sig_") + hashHex(byteHash(joined));
}

TqString sanitizeRegistrySuffix_(const TqString& text) {
    std::string s = text.toStdString();
    for (char& c : s) {
        if (!isSuffixByte(static_cast<unsigned char>(c)))
            c = '_';
    }
    // Empty input, or input made only of replaced bytes and underscores, has nothing left here and
    // yields "root".
    const std::size_t first = s.find_first_not_of('_');
    if (first == std::string::npos)
        return TqString("root");
    const std::size_t last = s.find_last_not_of('_');
    s = s.substr(first, last - first + 1);
    // The length test applies to the stripped text, but the hash is of the original input, so two
    // inputs sharing their first 32 kept bytes are still told apart by the hash.
    if (s.size() > 32)
        return TqString(s.substr(0, 32)) + "_" + hashHex(byteHash(text));
    return TqString(std::move(s));
}

} // namespace detail
} // namespace tq::ipc
