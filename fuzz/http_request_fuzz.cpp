// libFuzzer target for the request parser: any byte stream is parsed or refused without a crash, a
// hang, a leak or undefined behaviour, and slicing never changes the outcome: the stream fed at once,
// byte by byte and in random slices gives the same requests or the same error. The first input byte
// picks tight limits and multipart streaming, the second the slicing seed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/tqhttpfeed.h"

namespace {

// One directory per process, removed at exit (held on the heap so it outlives static destruction).
const std::string& tempDirectory() {
    static const std::string* dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tqhttpfuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] { std::filesystem::remove_all(tempDirectory()); });
        return new std::string(pattern);
    }();
    return *dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 4096)
        return 0;
    const unsigned flags = data[0];
    const unsigned seed = data[1];
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    TqHttpLimits limits;
    limits.maxPipelinedRequests = 1u << 20; // a count per call, which slicing changes by design
    if (flags & 1) {
        limits.maxRequestLineBytes = 48;
        limits.maxHeaderBytes = 160;
        limits.maxHeaderCount = 6;
        limits.maxBodyBytes = 300;
        limits.maxChunkBytes = 100;
        limits.maxMultipartParts = 3;
        limits.maxMultipartHeaderBytes = 80;
        limits.maxMultipartFieldBytes = 40;
    }
    limits.multipartStreaming = (flags & 2) != 0;
    limits.multipartTempDirectory = TqString(tempDirectory());

    const auto once = tqtest::feedHttp(stream, limits, tqtest::Slicing::AtOnce);
    if (once.status != 0 && once.error.empty())
        std::abort(); // an error always says why
    if (!(tqtest::feedHttp(stream, limits, tqtest::Slicing::ByteByByte) == once))
        std::abort();
    if (!(tqtest::feedHttp(stream, limits, tqtest::Slicing::Random, seed) == once))
        std::abort();
    if (std::filesystem::directory_iterator(tempDirectory()) != std::filesystem::directory_iterator())
        std::abort(); // no temporary file outlives a body that was refused or cut off
    return 0;
}
