#pragma once

#include <cstdint>

#include "core/types/tqstring.h"

// Bounds on what one connection and one request may use. Every server, session and parser starts
// from a default-constructed record; callers raise single fields. Plain value, no synchronisation.
struct TqHttpLimits {
    std::uint64_t maxRequestLineBytes = 8192;
    // Header lines and trailer lines together, each counted with its CRLF.
    std::uint64_t maxHeaderBytes = 32768;
    std::uint64_t maxHeaderCount = 100;
    // Declared or received body bytes of one request.
    std::uint64_t maxBodyBytes = 8388608;
    // One chunk of a chunked body; also the default read size when a file is streamed out.
    std::uint64_t maxChunkBytes = 2097152;
    // Complete requests waiting in one connection; unlike the three limits below, 0 lets none through.
    std::uint64_t maxPipelinedRequests = 16;
    // 0 means no limit for these three.
    std::uint64_t maxConnections = 0;
    std::uint64_t maxInFlightRequests = 0;
    std::uint64_t maxQueuedRequests = 0;
    std::uint64_t maxMultipartParts = 256;
    std::uint64_t maxMultipartHeaderBytes = 16384;
    // Content of one part held in memory (streamed parsing only; file parts go to disk).
    std::uint64_t maxMultipartFieldBytes = 2097152;
    // Parse multipart bodies while they arrive and write file parts to temporary files.
    bool multipartStreaming = false;
    // Where those files go; a relative path is taken against the current directory.
    TqString multipartTempDirectory = "http_multipart_tmp";
};

// Per-connection time-outs in milliseconds; a value below 1 switches that time-out off.
struct TqHttpTimeouts {
    std::int32_t headerTimeoutMs = 10000;
    // Also bounds the wait for an asynchronous route.
    std::int32_t bodyTimeoutMs = 30000;
    std::int32_t idleTimeoutMs = 15000;
    std::int32_t writeTimeoutMs = 30000;
};
