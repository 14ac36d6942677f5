// A primary record payload from a table file: whatever the decoder accepts must encode again and
// decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/embeddeddb/tqembeddeddbrecords.h"

using namespace tqEmbeddedDbDetail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PrimaryRecord_ first;
    if (!decodePrimaryPayload_(reinterpret_cast<const char*>(data), size, first))
        return 0;
    TqByteArray again;
    encodePrimaryPayload_(first, again);
    PrimaryRecord_ second;
    if (!decodePrimaryPayload_(again.constData(), again.size(), second) || !(second == first))
        std::abort();
    // The re-encoded form is canonical: encoding it once more changes nothing.
    TqByteArray third;
    encodePrimaryPayload_(second, third);
    if (!(third == again))
        std::abort();
    return 0;
}
