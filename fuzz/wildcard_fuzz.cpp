// libFuzzer target for the listing's wildcard patterns: any pattern must compile or be refused with a
// reason, and matching any name must end without a crash or undefined behaviour. The input is split at
// the first zero byte into pattern and name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/fs/tqwildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* zero = std::memchr(text, 0, size);
    const std::size_t patternSize = zero ? std::size_t(static_cast<const char*>(zero) - text) : size;
    const std::string_view name =
        zero ? std::string_view(text + patternSize + 1, size - patternSize - 1) : std::string_view("fuzz.name");
    const TqWildcardPattern pattern{TqString(text, patternSize)};
    if (!pattern.isValid()) {
        if (pattern.error().isEmpty())
            std::abort(); // a refusal always says why
        return 0;
    }
    pattern.matches(name);
    return 0;
}
