#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/http/tqhttplimits.h"
#include "core/http/tqhttpmultipartstreamparser.h"
#include "core/http/tqhttprequest.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

// Turns the bytes of one HTTP/1.1 connection into complete requests. The owner appends what arrived
// and calls drainAvailable_, which consumes as much as it can and hands back every request completed
// so far; pipelined requests follow each other in the same buffer.
//
// Every per-request limit of TqHttpLimits is enforced here. A violation puts the parser into the
// terminal state Error with the status and text to answer before closing. Framing is strict wherever
// it decides where a request ends: lines end only at CR LF, a bare LF, a lone CR or a zero byte in a
// request, header, chunk-size or trailer line is refused, header lines may not begin with white space
// (no folding), content-length is plain decimal digits and must agree with any repeat, and the last
// transfer coding must be "chunked". However the bytes are sliced, the same stream gives the same
// requests or the same error (only the count of requests completed in one call depends on slicing).
//
// With multipartStreaming on, a multipart/form-data body is fed to a TqHttpMultipartStreamParser
// while it arrives; the completed request owns the temporary files its parts name, and the parser
// deletes only the files of a body it did not complete.
//
// An optional head check sees each request once its head is complete and valid, before any of its
// body is read: when it refuses, the parser stops in the terminal state Refused and reads nothing
// more, so the owner can answer without taking the body in. Used by the connection's thread only.
class TqHttpParser {
public:
    enum State {
        RequestLine = 0,
        Headers = 1,
        Body = 2,
        ChunkSize = 3,
        ChunkData = 4,
        ChunkDataEnd = 5,
        Trailers = 6,
        Complete = 7,
        Error = 8,
        // The head check refused the request; nothing after its head was consumed.
        Refused = 9,
    };
    // May fill in what the owner knows of the connection (the peer, TLS); false refuses the request.
    using HeadCheck = std::function<bool(TqHttpRequest& head)>;

    TqHttpParser() = default;
    ~TqHttpParser();
    TqHttpParser(const TqHttpParser&) = delete;
    TqHttpParser& operator=(const TqHttpParser&) = delete;

    void setLimits(const TqHttpLimits& limits) { limits_ = limits; }
    const TqHttpLimits& limits() const { return limits_; }
    void setHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

    // Received bytes not consumed yet; the owner may append to it directly.
    TqByteArray& buffer() { return buffer_; }
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }

    // Runs over the buffer until more bytes are needed or the input fails. Requests completed during
    // the call are appended to `out` in arrival order; `progressed` is set (never cleared) when
    // anything was consumed. Returns 2 when the parser is in Error (answer errorStatus() and
    // errorMessage(), then close) or Refused, else 0 when progressed is true and 1 when it is false.
    int drainAvailable_(TqList<TqHttpRequest>& out, bool& progressed);
    // Starts the next request afresh; the temporary files named by a completed request are its own.
    void resetCurrentRequest();

    State state() const { return state_; }
    int errorStatus() const { return errorStatus_; }
    const TqString& errorMessage() const { return errorMessage_; }

private:
    enum LineResult { LineIncomplete, LineReady };

    LineResult findLine_(std::size_t& length, bool& bareLf);
    enum FieldLineResult { FieldLineIncomplete, FieldLineFailed, FieldLineReady };
    // The next header or trailer line within the header byte budget, counted against it; errors
    // set (431 with `tooLarge`, or 400) when it fails.
    FieldLineResult nextFieldLine_(std::size_t& length, const char* tooLarge);
    std::size_t incompleteLineBytes_() const;
    bool parseRequestLine_();
    bool parseTarget_(std::string_view target);
    bool parseHeaders_();
    bool finalizeHeaders_();
    bool readBody_(std::uint64_t& remaining);
    bool parseChunkSize_();
    bool parseChunkDataEnd_();
    bool parseTrailers_();
    bool prepareMultipartStreaming_();
    bool finalizeMultipartStreaming_();
    void setError_(int status, const TqString& text);
    // Unconsumed input starts at pos_; consumed bytes leave the buffer once per drain.
    const char* input_() const { return buffer_.constData() + pos_; }
    std::size_t available_() const { return buffer_.size() - pos_; }
    void consume_(std::size_t n);
    void flushConsumed_();

    TqHttpLimits limits_;
    TqByteArray buffer_;
    State state_ = RequestLine;
    TqHttpRequest current_;
    std::uint64_t headerBytes_ = 0;
    std::uint64_t headerCount_ = 0;
    std::uint64_t remainingBody_ = 0;
    std::uint64_t remainingChunk_ = 0;
    std::uint64_t bodyReceived_ = 0;
    bool streamingMultipart_ = false;
    // multipart_ was prepared for the current request and needs a reset before the next one.
    bool multipartUsed_ = false;
    std::size_t pos_ = 0;
    // Which of the headers that decide framing the current request carries (bits, see the source).
    unsigned framingHeaders_ = 0;
    // Bytes at the front of the unconsumed input already known to hold no line feed.
    std::size_t lineScanned_ = 0;
    TqHttpMultipartStreamParser multipart_;
    HeadCheck headCheck_;
    int errorStatus_ = 0;
    TqString errorMessage_;
};
