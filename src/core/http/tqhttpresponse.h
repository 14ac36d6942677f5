#pragma once

#include <cstdint>
#include <functional>

#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

class TqAbstractSocket;

// A response as handlers build it and the session writes it. The body is either `body`, a list of
// chunks (`chunked`), or a byte range of a file (`streamFile`). Plain value with member-wise copy.
struct TqHttpResponse {
    int statusCode = 200;
    // The session fills it from the status table when it is empty.
    TqString reasonPhrase = "OK";
    // Names lower-cased by every context operation that sets one.
    TqMap<TqString, TqString> headers;
    TqByteArray body;
    bool chunked = false;
    // Chunk payloads in order; when empty and `chunked` is set, `body` goes out as the single chunk.
    TqList<TqByteArray> chunks;
    bool streamFile = false;
    // Absolute path of the file to stream, and the range of it to send.
    TqString filePath;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    std::uint64_t fileSize = 0;
    // Bytes per read while streaming: 0 means the limits' maxChunkBytes (or 65536 when that is 0);
    // values below 4096 count as 4096.
    std::uint64_t fileChunkSize = 0;
    // Only the status line and headers are sent.
    bool noBody = false;
    bool closeConnection = false;
    // After the head (or without any head when `detachImmediately` is set too) the socket leaves the
    // session and goes to `detachHandler`, which owns it from then on.
    bool detach = false;
    bool detachImmediately = false;
    std::function<void(TqAbstractSocket*)> detachHandler;
};
