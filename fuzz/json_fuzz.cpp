// libFuzzer target for the JSON reader: any input must be read or refused without a crash, a hang,
// a leak or undefined behaviour; whatever is read must write out and read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/types/TqJsonDocument"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TqString text(reinterpret_cast<const char*>(data), size);
    TqJsonDocument document;
    TqString error;
    if (!document.loadFromJson(text, error)) {
        if (error.isEmpty())
            std::abort(); // a refusal always says why
        return 0;
    }
    for (const auto format : {TqJsonDocument::Compact, TqJsonDocument::Indented}) {
        const TqString written = document.toJson(format);
        TqJsonDocument again;
        if (!again.loadFromJson(written, error) || again.toJson(format) != written)
            std::abort(); // the writer's text must read back unchanged
    }
    return 0;
}
