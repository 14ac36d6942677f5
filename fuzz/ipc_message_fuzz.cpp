// libFuzzer target for the decoder of IPC messages, which reads payloads written by other
// processes: any bytes must be decoded or refused without a crash or undefined behaviour, and a
// message that decodes must encode back to the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "core/ipc/tqipcencoding.h"

namespace {

template <typename... Args> void roundTrip(const std::uint8_t* data, std::size_t size) {
    using namespace tq::ipc::detail;
    const std::size_t bounded = size < kPayloadCapacity ? size : kPayloadCapacity;
    std::tuple<Args...> values;
    Decoder decoder{data, bounded, 0};
    if (!readTuple(decoder, values))
        return;
    unsigned char buffer[kPayloadCapacity];
    const std::size_t written =
        std::apply([&](const Args&... args) { return encodeMessage(buffer, sizeof buffer, args...); }, values);
    if (written != decoder.position)
        std::abort();
    // Bools read from any non-zero byte are written back as 1; compare everything else.
    if constexpr (((!std::is_same_v<Args, bool>)&&...)) {
        if (std::memcmp(buffer, data, written) != 0)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    roundTrip<TqString>(data, size);
    roundTrip<unsigned long, TqString>(data, size);
    roundTrip<int, int, int>(data, size);
    roundTrip<TqString, TqString, TqString>(data, size);
    roundTrip<unsigned long, unsigned int, TqString, TqString>(data, size);
    roundTrip<unsigned long, bool, TqString, bool>(data, size);
    return 0;
}
