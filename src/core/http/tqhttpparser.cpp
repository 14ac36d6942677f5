/*
 * Implements TqHttpParser as a state machine driven by drainAvailable_, which calls the step for
 * the current state until one needs more bytes or fails. Each step reads from input_(), the
 * unconsumed bytes starting at pos_, and advances with consume_. flushConsumed_ then drops the
 * consumed bytes once per drain. A request moves from its request line through headers to
 * finalizeHeaders_, which picks Complete, a content-length Body, or the chunk loop (ChunkSize,
 * ChunkData, ChunkDataEnd) that ends in Trailers. Multipart bodies pass through readBody_ into
 * multipart_, and setError_ deletes the temporary files of a body left unfinished.
 */
#include "core/http/tqhttpparser.h"

#include <climits>
#include <cstring>
#include <string>

#include "core/http/tqhttpfs_p.h"
#include "core/http/tqhttpmultipart.h"
#include "core/http/tqhttptext.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Trims both ends without copying; the view still points into the caller's bytes.
std::string_view trimView(std::string_view v) {
    while (!v.empty() && isBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isBlank(v.back()))
        v.remove_suffix(1);
    return v;
}

// ASCII-only case mapping, with no dependence on the C locale; bytes outside A-Z and a-z pass
// through unchanged.
char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowerText(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        c = lowerByte(c);
    return out;
}

// Assigns into the string held by out, then uppercases it in place, so "get" is stored as "GET".
void assignUpper(TqString& out, std::string_view v) {
    std::string& s = out.str();
    s.assign(v);
    for (char& c : s)
        c = upperByte(c);
}

// Bits for the headers that decide framing and connection handling, noted while the headers are read
// so that requests without them need no look-ups afterwards.
enum FramingHeader : unsigned { HasConnection = 1, HasTransferEncoding = 2, HasContentLength = 4, HasContentType = 8 };

// Expects a name already lowercased by parseHeaders_. The switch on length rejects most names
// without a string comparison; "host" has length 4 and returns 0 at once.
unsigned framingHeaderBit(const std::string& name) {
    switch (name.size()) {
    case 10: return name == "connection" ? unsigned(HasConnection) : 0u;
    case 12: return name == "content-type" ? unsigned(HasContentType) : 0u;
    case 14: return name == "content-length" ? unsigned(HasContentLength) : 0u;
    case 17: return name == "transfer-encoding" ? unsigned(HasTransferEncoding) : 0u;
    default: return 0;
    }
}

// Built once, so the look-ups in finalizeHeaders_ and prepareMultipartStreaming_ construct no key
// per request.
const TqString kConnection("connection");
const TqString kTransferEncoding("transfer-encoding");
const TqString kContentLength("content-length");
const TqString kContentType("content-type");
const TqString kHttp11("HTTP/1.1");

bool equalsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowerByte(text[i]) != lower[i])
            return false;
    return true;
}

// A line may hold neither a lone CR nor a zero byte: other parsers would cut or end it there.
bool hasForbiddenByte(const char* line, std::size_t length) {
    return std::memchr(line, '\r', length) != nullptr || std::memchr(line, '\0', length) != nullptr;
}

// Returns -1 for any byte that is not a hex digit; parseChunkSize_ relies on that to reject the
// line.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Plain decimal digits only: no sign, prefix, separator or trailing text; false past 2^63 - 1.
bool parseContentLength(std::string_view text, std::uint64_t& value) {
    // Empty text is rejected, and leading zeros are accepted ("007" gives 7).
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Checks before multiplying, so value never passes LLONG_MAX: with value
        // 922337203685477580, digit 7 gives exactly LLONG_MAX and passes, while digit 8 fails
        // because (LLONG_MAX - 8) / 10 is 922337203685477579.
        if (value > (static_cast<std::uint64_t>(LLONG_MAX) - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

// Only a body still being streamed has files owned here; parts already moved into a completed
// request belong to that request.
TqHttpParser::~TqHttpParser() {
    if (streamingMultipart_)
        multipart_.discardFiles();
}

int TqHttpParser::drainAvailable_(TqList<TqHttpRequest>& out, bool& progressed) {
    // Terminal states return at once, leaving the buffer untouched.
    if (state_ == Error || state_ == Refused)
        return 2;
    const std::size_t outBefore = out.size();
    const State stateBefore = state_;
    // Each handler returns true only when it consumed bytes or changed state, so the loop stops at
    // the first state that needs more input.
    for (;;) {
        bool moved = false;
        switch (state_) {
        case RequestLine:
            moved = parseRequestLine_();
            break;
        case Headers:
            moved = parseHeaders_();
            break;
        case Body:
            // A content-length body is complete only when all its bytes were read and, if
            // streamed, the multipart body reached its end.
            if (readBody_(remainingBody_) && finalizeMultipartStreaming_()) {
                state_ = Complete;
                moved = true;
            }
            break;
        case ChunkSize:
            moved = parseChunkSize_();
            break;
        case ChunkData:
            // remainingChunk_ carries the unread part of a chunk across calls; the chunk's
            // trailing CR LF is checked in ChunkDataEnd.
            if (readBody_(remainingChunk_)) {
                state_ = ChunkDataEnd;
                moved = true;
            }
            break;
        case ChunkDataEnd:
            moved = parseChunkDataEnd_();
            break;
        case Trailers:
            moved = parseTrailers_();
            break;
        case Complete:
            out.append(std::move(current_));
            // Counts every entry of out, including any the caller left there from earlier calls;
            // on excess the request stays appended and the parser enters Error.
            if (out.size() > limits_.maxPipelinedRequests) {
                setError_(400, "Too many pipelined requests");
                break;
            }
            resetCurrentRequest();
            state_ = RequestLine;
            moved = true;
            break;
        case Error:
        case Refused:
            break;
        }
        if (!moved || state_ == Error || state_ == Refused)
            break;
    }
    // pos_ is zero at the start of each drain, since flushConsumed_ clears it, so pos_ > 0 means
    // bytes were consumed during this call.
    if (pos_ > 0 || out.size() != outBefore || state_ != stateBefore)
        progressed = true;
    // Runs on error and refusal too, so the buffer never keeps consumed bytes between calls.
    flushConsumed_();
    if (state_ == Error || state_ == Refused)
        return 2;
    return progressed ? 0 : 1;
}

void TqHttpParser::resetCurrentRequest() {
    // Member by member: the request was usually just moved out, so this only resets the flags, where
    // assigning a fresh value would zero and destroy a few hundred bytes per request.
    current_.method.clear();
    current_.target.clear();
    current_.path.clear();
    current_.queryString.clear();
    current_.version.clear();
    current_.headers.clear();
    current_.queryParams.clear();
    current_.pathParams.clear();
    // Reassigned only when it holds data, which avoids building a new array for requests that had
    // no body.
    if (!current_.body.isNull())
        current_.body = TqByteArray();
    current_.keepAlive = true;
    current_.chunked = false;
    current_.multipartParsed = false;
    current_.isTls = false;
    current_.localPort = 0;
    current_.peerAddress.clear();
    current_.peerPort = 0;
    current_.multipartParts.clear();
    current_.formFields.clear();
    framingHeaders_ = 0;
    headerBytes_ = 0;
    headerCount_ = 0;
    remainingBody_ = 0;
    remainingChunk_ = 0;
    bodyReceived_ = 0;
    streamingMultipart_ = false;
    // reset() closes the multipart parser's state without deleting files, which by now are named
    // by the request just handed out.
    if (multipartUsed_) {
        multipart_.reset();
        multipartUsed_ = false;
    }
}

TqHttpParser::LineResult TqHttpParser::findLine_(std::size_t& length, bool& bareLf) {
    const char* data = input_();
    const std::size_t size = available_();
    // Resumes after the bytes already known to hold no LF, so a long line arriving in many slices
    // is not scanned again from its start.
    const void* lf = lineScanned_ < size ? std::memchr(data + lineScanned_, '\n', size - lineScanned_) : nullptr;
    if (!lf) {
        lineScanned_ = size;
        return LineIncomplete;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    // The line length excludes the CR: "GET / HTTP/1.1\r\n" has its LF at 15, giving length 14,
    // and callers consume length + 2 = 16. A bare LF, including one at offset 0, is always refused
    // by the callers.
    bareLf = at == 0 || data[at - 1] != '\r';
    length = bareLf ? at : at - 1;
    return LineReady;
}

// The fewest bytes the unterminated line at the front of the buffer will have: a final CR may still
// be the start of its CR LF.
std::size_t TqHttpParser::incompleteLineBytes_() const {
    const std::size_t size = available_();
    return (size > 0 && input_()[size - 1] == '\r') ? size - 1 : size;
}

bool TqHttpParser::parseRequestLine_() {
    for (;;) {
        std::size_t length = 0;
        bool bareLf = false;
        if (findLine_(length, bareLf) == LineIncomplete) {
            if (incompleteLineBytes_() > limits_.maxRequestLineBytes)
                setError_(414, "Request line too long");
            return false;
        }
        if (length > limits_.maxRequestLineBytes) {
            setError_(414, "Request line too long");
            return false;
        }
        const char* line = input_();
        if (bareLf || hasForbiddenByte(line, length)) {
            setError_(400, "Malformed request line");
            return false;
        }
        // Empty CR LF lines before a request line are skipped one at a time, each consumed.
        if (length == 0) {
            consume_(2);
            continue;
        }
        const std::string_view text(line, length);
        std::string_view pieces[3];
        std::size_t start = 0;
        int count = 0;
        // Splits on single spaces into at most three pieces; "GET  / HTTP/1.1" yields "GET", ""
        // and "/", so the empty target fails below. Text after a third space is not examined.
        while (count < 3 && start < text.size()) {
            std::size_t space = text.find(' ', start);
            if (space == std::string_view::npos)
                space = text.size();
            pieces[count++] = text.substr(start, space - start);
            start = space + 1;
        }
        const std::string_view method = count == 3 ? trimView(pieces[0]) : std::string_view();
        const std::string_view target = count == 3 ? trimView(pieces[1]) : std::string_view();
        const std::string_view version = count == 3 ? trimView(pieces[2]) : std::string_view();
        if (method.empty() || target.empty() || version.empty()) {
            setError_(400, "Malformed request line");
            return false;
        }
        assignUpper(current_.method, method);
        current_.target.str().assign(target);
        assignUpper(current_.version, version);
        if (!parseTarget_(target)) {
            setError_(400, "Malformed target");
            return false;
        }
        // The version was uppercased, so "http/1.1" also keeps the connection alive by default;
        // any other version starts with keepAlive false, which a Connection header may change.
        current_.keepAlive = current_.version == kHttp11;
        consume_(length + 2);
        state_ = Headers;
        return true;
    }
}

bool TqHttpParser::parseTarget_(std::string_view target) {
    std::string_view t = trimView(target);
    if ((t.size() >= 7 && equalsLower(t.substr(0, 7), "http://")) ||
        (t.size() >= 8 && equalsLower(t.substr(0, 8), "https://"))) {
        const std::size_t slash = t.find('/', t.find("://") + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    const std::size_t question = t.find('?');
    std::string_view rawPath = question == std::string_view::npos ? t : t.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : t.substr(question + 1);
    if (rawPath.empty())
        rawPath = "/";
    // A path starting with '/' that has no '%' and no "//" is stored verbatim. Anything else is
    // percent-decoded, failing the target if decoding fails, and passed through
    // tqHttpNormalizePath.
    const bool plain = rawPath.front() == '/' && rawPath.find('%') == std::string_view::npos &&
                       rawPath.find("//") == std::string_view::npos;
    if (plain) {
        current_.path = TqString(rawPath);
    } else {
        TqString decoded;
        if (!tqHttpPercentDecode(TqString(rawPath), decoded, false))
            return false;
        current_.path = tqHttpNormalizePath(decoded);
    }
    current_.queryString = TqString(query);
    if (!query.empty())
        tqHttpParseQueryString(current_.queryString, current_.queryParams);
    return true;
}

TqHttpParser::FieldLineResult TqHttpParser::nextFieldLine_(std::size_t& length, const char* tooLarge) {
    // Budget left for this request's header and trailer lines; headerBytes_ is reset only per
    // request, so trailers spend what the head left.
    const std::uint64_t left = headerBytes_ <= limits_.maxHeaderBytes ? limits_.maxHeaderBytes - headerBytes_ : 0;
    bool bareLf = false;
    // An unterminated line is refused as soon as it outgrows the budget, without waiting for its
    // LF. With maxHeaderBytes 8192 and 8000 used, 200 buffered bytes give 431.
    if (findLine_(length, bareLf) == LineIncomplete) {
        if (headerBytes_ > limits_.maxHeaderBytes || available_() > left)
            setError_(431, tooLarge);
        return FieldLineIncomplete;
    }
    if (bareLf) {
        // Judged as the unterminated line it was until the line feed arrived.
        if (length > left)
            setError_(431, tooLarge);
        else
            setError_(400, "Malformed header");
        return FieldLineFailed;
    }
    // Each line counts with its CR LF, and the empty line that ends the block counts too.
    headerBytes_ += length + 2;
    if (headerBytes_ > limits_.maxHeaderBytes) {
        setError_(431, tooLarge);
        return FieldLineFailed;
    }
    return FieldLineReady;
}

bool TqHttpParser::parseHeaders_() {
    bool consumed = false;
    for (;;) {
        std::size_t length = 0;
        const FieldLineResult next = nextFieldLine_(length, "Headers too large");
        // Reports progress when earlier lines were consumed, even though the block is not
        // finished, so drainAvailable_ records it.
        if (next != FieldLineReady)
            return next == FieldLineIncomplete && consumed;
        // Framing is decided before the head check, so the check sees the request in its final
        // Body, ChunkSize or Complete state.
        if (length == 0) {
            consume_(2);
            if (!finalizeHeaders_())
                return false;
            // The refusal overrides the state finalizeHeaders_ set, before any body byte is
            // consumed.
            if (headCheck_ && !headCheck_(current_)) {
                if (streamingMultipart_) {
                    multipart_.discardFiles();
                    streamingMultipart_ = false;
                }
                state_ = Refused;
                return false;
            }
            return true;
        }
        const char* line = input_();
        const std::string_view text(line, length);
        const std::size_t colon = text.find(':');
        // A line led by white space would continue the previous one for a parser that still folds.
        if (line[0] == ' ' || line[0] == '\t' || hasForbiddenByte(line, length) || colon == std::string_view::npos ||
            colon == 0) {
            setError_(400, "Malformed header");
            return false;
        }
        if (++headerCount_ > limits_.maxHeaderCount) {
            setError_(431, "Too many headers");
            return false;
        }
        // White space around the name is trimmed ("Host : x" gives "host"), and only the value's
        // outer blanks are removed.
        TqString name(lowerText(trimView(text.substr(0, colon))));
        TqString value(trimView(text.substr(colon + 1)));
        const unsigned bit = framingHeaderBit(name.toStdString());
        framingHeaders_ |= bit;
        // Repeats must match exactly after trimming: "5" twice is accepted, while "5" and "05"
        // give 400.
        if (bit == HasContentLength) {
            auto earlier = current_.headers.find(name);
            if (earlier != current_.headers.end() && earlier->second != value) {
                setError_(400, "Invalid Content-Length");
                return false;
            }
        }
        // A repeated header keeps only its last value.
        current_.headers.insert_or_assign(std::move(name), std::move(value));
        consume_(length + 2);
        consumed = true;
    }
}

bool TqHttpParser::finalizeHeaders_() {
    const auto& headers = current_.headers;
    // A request with none of the four framing headers has no body and keeps the keep-alive default
    // set by its version.
    if (framingHeaders_ == 0) {
        state_ = Complete;
        return true;
    }
    auto connection = (framingHeaders_ & HasConnection) ? headers.find(kConnection) : headers.end();
    if (connection != headers.end()) {
        // When both tokens appear, "close" wins.
        if (tqHttpHeaderContainsToken(connection->second, "close"))
            current_.keepAlive = false;
        else if (tqHttpHeaderContainsToken(connection->second, "keep-alive"))
            current_.keepAlive = true;
    }

    bool chunked = false;
    auto encoding = (framingHeaders_ & HasTransferEncoding) ? headers.find(kTransferEncoding) : headers.end();
    if (encoding != headers.end()) {
        // Only a chunked body has an end we can find; any other last coding would leave the end of
        // the request to the connection's close, which a front proxy may see differently.
        const std::string_view codings = encoding->second.view();
        // Only the last coding counts: "gzip, chunked" is accepted, "chunked, gzip" gives 400.
        const std::size_t comma = codings.rfind(',');
        const std::string_view last = trimView(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
        if (!equalsLower(last, "chunked")) {
            setError_(400, "Unsupported Transfer-Encoding");
            return false;
        }
        chunked = true;
    }

    auto contentLength = (framingHeaders_ & HasContentLength) ? headers.find(kContentLength) : headers.end();
    if (contentLength == headers.end()) {
        if (!chunked) {
            state_ = Complete;
            return true;
        }
        current_.chunked = true;
        if (!prepareMultipartStreaming_())
            return false;
        state_ = ChunkSize;
        return true;
    }
    // The value is validated before the conflict with chunked is checked, so a bad Content-Length
    // with chunked reports "Invalid Content-Length".
    std::uint64_t length = 0;
    if (!parseContentLength(contentLength->second.view(), length)) {
        setError_(400, "Invalid Content-Length");
        return false;
    }
    if (chunked) {
        setError_(400, "Conflicting body framing");
        return false;
    }
    if (length == 0) {
        state_ = Complete;
        return true;
    }
    // An oversized declared length is refused before any body byte is read.
    if (length > limits_.maxBodyBytes) {
        setError_(413, "Body too large");
        return false;
    }
    if (!prepareMultipartStreaming_())
        return false;
    remainingBody_ = length;
    state_ = Body;
    return true;
}

bool TqHttpParser::readBody_(std::uint64_t& remaining) {
    while (remaining > 0) {
        if (available_() == 0)
            return false;
        // Takes no more than the body still owes, so the next pipelined request stays in the
        // buffer.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(available_(), remaining));
        // bodyReceived_ totals all chunks of a chunked body, so maxBodyBytes caps the whole body,
        // not each chunk.
        bodyReceived_ += n;
        if (bodyReceived_ > limits_.maxBodyBytes) {
            setError_(413, "Body too large");
            return false;
        }
        // Each slice is consumed and parsed at once, so a malformed multipart body fails while it
        // arrives, with the stream parser's own reason when it gives one.
        if (streamingMultipart_) {
            multipart_.append(input_(), n);
            consume_(n);
            remaining -= n;
            TqString error;
            if (!multipart_.process_(error)) {
                setError_(400, error.empty() ? TqString("Malformed multipart body") : error);
                return false;
            }
        } else {
            current_.body.append(input_(), n);
            consume_(n);
            remaining -= n;
        }
    }
    return true;
}

bool TqHttpParser::parseChunkSize_() {
    std::size_t length = 0;
    bool bareLf = false;
    if (findLine_(length, bareLf) == LineIncomplete) {
        if (incompleteLineBytes_() > limits_.maxRequestLineBytes)
            setError_(400, "Chunk size line too long");
        return false;
    }
    if (length > limits_.maxRequestLineBytes) {
        setError_(400, "Chunk size line too long");
        return false;
    }
    const char* line = input_();
    if (bareLf || hasForbiddenByte(line, length)) {
        setError_(400, "Invalid chunk size");
        return false;
    }
    const std::string_view text = trimView(std::string_view(line, length));
    if (text.empty()) {
        setError_(400, "Invalid chunk size");
        return false;
    }
    // Chunk extensions after ';' are ignored: "1A;name=v" gives 26. Blanks inside the line, as in
    // "1a ;x", fail as non-hex bytes.
    std::uint64_t size = 0;
    for (char c : text) {
        if (c == ';')
            break;
        const int digit = hexValue(c);
        // Checked before the shift so no high bits are lost; a 17th significant hex digit fails.
        if (digit < 0 || size > (UINT64_MAX >> 4)) {
            setError_(400, "Invalid chunk size");
            return false;
        }
        size = (size << 4) | static_cast<std::uint64_t>(digit);
    }
    if (size > limits_.maxChunkBytes) {
        setError_(413, "Chunk too large");
        return false;
    }
    // Written so bodyReceived_ + size cannot overflow: with a 1000-byte limit and 900 received, a
    // 200-byte chunk fails because 900 > 800.
    if (size > limits_.maxBodyBytes || bodyReceived_ > limits_.maxBodyBytes - size) {
        setError_(413, "Body too large");
        return false;
    }
    consume_(length + 2);
    remainingChunk_ = size;
    state_ = size == 0 ? Trailers : ChunkData;
    return true;
}

// The data of each chunk must be followed by exactly CR LF.
bool TqHttpParser::parseChunkDataEnd_() {
    if (available_() < 2)
        return false;
    const char* data = input_();
    if (data[0] != '\r' || data[1] != '\n') {
        setError_(400, "Malformed chunk delimiter");
        return false;
    }
    consume_(2);
    state_ = ChunkSize;
    return true;
}

bool TqHttpParser::parseTrailers_() {
    bool consumed = false;
    for (;;) {
        std::size_t length = 0;
        const FieldLineResult next = nextFieldLine_(length, "Trailers too large");
        if (next != FieldLineReady)
            return next == FieldLineIncomplete && consumed;
        // Trailer lines are counted and checked for forbidden bytes, then dropped; none reach the
        // request's headers.
        if (hasForbiddenByte(input_(), length)) {
            setError_(400, "Malformed header");
            return false;
        }
        // Consumed before the end test, so the empty line closing the trailers leaves the buffer
        // too.
        consume_(length + 2);
        if (length == 0) {
            if (!finalizeMultipartStreaming_())
                return false;
            state_ = Complete;
            return true;
        }
        consumed = true;
    }
}

// Clears any state left from a previous request, so a body that is not multipart never feeds a
// stale stream parser.
bool TqHttpParser::prepareMultipartStreaming_() {
    streamingMultipart_ = false;
    if (multipartUsed_) {
        multipart_.reset();
        multipartUsed_ = false;
    }
    // With streaming off, or without a multipart/form-data type (compared case-insensitively), the
    // body is buffered in current_.body.
    if (!limits_.multipartStreaming)
        return true;
    auto type = current_.headers.find(kContentType);
    if (type == current_.headers.end() || !type->second.toLower().startsWith("multipart/form-data"))
        return true;
    TqString boundary;
    if (!tqHttpExtractMultipartBoundary(type->second, boundary)) {
        setError_(400, "Missing multipart boundary");
        return false;
    }
    // The default directory name is relative, so it resolves against the process's working
    // directory.
    const TqString configured =
        limits_.multipartTempDirectory.empty() ? TqString("http_multipart_tmp") : limits_.multipartTempDirectory;
    const TqString directory = tqhttp_detail::absolutePath(configured);
    if (!tqhttp_detail::makePath(directory)) {
        setError_(500, "Unable to create multipart temp directory");
        return false;
    }
    // Resolved again now that it exists, so the parts name their files by absolute paths.
    multipart_.begin(limits_, boundary, tqhttp_detail::absolutePath(directory));
    multipartUsed_ = true;
    current_.multipartParsed = true;
    streamingMultipart_ = true;
    return true;
}

bool TqHttpParser::finalizeMultipartStreaming_() {
    if (!streamingMultipart_)
        return true;
    TqString error;
    // Parses any input still held by the stream parser, because the last body bytes may complete
    // the closing boundary only now.
    if (!multipart_.process_(error)) {
        setError_(400, error.empty() ? TqString("Malformed multipart body") : error);
        return false;
    }
    if (multipart_.state() != TqHttpMultipartStreamParser::Done) {
        setError_(400, "Incomplete multipart body");
        return false;
    }
    if (multipart_.inPart()) {
        setError_(400, "Incomplete multipart part");
        return false;
    }
    // Moves the parts out; clearing streamingMultipart_ below keeps setError_ and the destructor
    // from deleting files the request now owns.
    current_.multipartParts = multipart_.takeParts();
    current_.formFields = multipart_.takeFormFields();
    current_.multipartParsed = true;
    streamingMultipart_ = false;
    return true;
}

// Files are deleted only while a body is still being streamed; parts already handed to a request
// are left alone.
void TqHttpParser::setError_(int status, const TqString& text) {
    if (streamingMultipart_) {
        multipart_.discardFiles();
        streamingMultipart_ = false;
    }
    state_ = Error;
    errorStatus_ = status;
    errorMessage_ = text;
}

// lineScanned_ was measured from the old front of the input, so it must restart at zero.
void TqHttpParser::consume_(std::size_t n) {
    pos_ += n;
    lineScanned_ = 0;
}

// Removal proceeds in steps of at most INT_MAX bytes because the count is passed to remove() as an
// int.
void TqHttpParser::flushConsumed_() {
    while (pos_ > 0) {
        const std::size_t step = pos_ > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : pos_;
        buffer_.remove(0, static_cast<int>(step));
        pos_ -= step;
    }
}
