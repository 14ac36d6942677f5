/*
 * Implements permessage-deflate for TqWebSocket: parsing an extensions header, agreeing on its
 * parameters as client or as server, and compressing or decompressing whole message payloads with
 * raw zlib streams. Each negotiation first calls resetPerMessageDeflate_, which ends any started
 * streams and restores the defaults. It then sets the takeover flags and window bits that
 * deflateMessage_ and inflateMessage_ read. Both of those get their stream from messageStream: a
 * stream local to the call when context takeover is off, otherwise a member stream that is started
 * on first use and kept, so its dictionary carries into the next message. Compressed payloads
 * travel without the four-byte sync-flush tail, which deflating strips and inflating feeds back.
 */
#include "core/net/tqwebsocket.h"

#include "core/base/tqdebug.h"

#include <cstring>
#include <string>

namespace {

// The empty stored block that ends a sync-flushed deflate stream; it is taken off every compressed
// message and put back before inflating.
constexpr unsigned char kTail[4] = {0x00, 0x00, 0xff, 0xff};

// Output grows in steps of at least 4096 bytes; larger messages get larger steps so a big payload
// does not cost hundreds of calls.
std::size_t outputStep(std::size_t produced, std::size_t inputSize) {
    // For example, a 100-byte input with nothing produced gets max(4096, 114) = 4096 bytes. A
    // 20000-byte input gets 10064 at first, and 15000 once 30000 bytes have been produced, so the
    // buffer grows roughly geometrically.
    std::size_t step = std::max<std::size_t>(4096, inputSize / 2 + 64);
    return std::max(step, produced / 2);
}

// A negative windowBits makes zlib produce raw deflate with no zlib header or checksum, which is
// what permessage-deflate carries. Zeroing leaves zalloc, zfree and opaque null, so zlib uses its
// default allocator.
int startDeflate(z_stream* stream, int windowBits) {
    std::memset(stream, 0, sizeof *stream);
    return deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY);
}

// Also raw (negative window bits), and zeroed first so zlib's default allocator is used.
int startInflate(z_stream* stream, int windowBits) {
    std::memset(stream, 0, sizeof *stream);
    return inflateInit2(stream, -windowBits);
}

// The stream one message goes through: `scratch`, started now, when no context is kept between
// messages (the caller ends it), else the kept stream, started on its first use. Null when the
// stream cannot be started.
z_stream* messageStream(bool noContextTakeover, z_stream* scratch, z_stream* kept, bool& keptStarted,
                        int (*start)(z_stream*, int), int windowBits) {
    // Without takeover each message starts from an empty dictionary, so a new stream is started on
    // every call and ended by the caller.
    if (noContextTakeover)
        return start(scratch, windowBits) == Z_OK ? scratch : nullptr;
    // keptStarted is the member flag, so the next call reuses the stream and its history.
    // resetPerMessageDeflate_ is what ends it.
    if (!keptStarted) {
        if (start(kept, windowBits) != Z_OK)
            return nullptr;
        keptStarted = true;
    }
    return kept;
}

// The permessage-deflate entry of a parsed extensions header, or null.
const TqWebSocket::ParsedExtension* findPermessageDeflate(const TqList<TqWebSocket::ParsedExtension>& entries) {
    for (const TqWebSocket::ParsedExtension& e : entries)
        if (e.name == "permessage-deflate")
            return &e;
    return nullptr;
}

} // namespace

// Ends each zlib stream only if it was started, because deflateEnd/inflateEnd on a zeroed stream
// is not a valid pairing. Then it restores the defaults: no compression, no context takeover in
// either direction, and 15-bit windows.
void TqWebSocket::resetPerMessageDeflate_() {
    if (deflateInitialised_) {
        deflateEnd(&deflateStream_);
        deflateInitialised_ = false;
    }
    if (inflateInitialised_) {
        inflateEnd(&inflateStream_);
        inflateInitialised_ = false;
    }
    compressionNegotiated_ = false;
    deflateNoContextTakeover_ = true;
    inflateNoContextTakeover_ = true;
    deflateWindowBits_ = 15;
    inflateWindowBits_ = 15;
    // Zeroed after ending so that a later start begins from a clean struct.
    std::memset(&deflateStream_, 0, sizeof deflateStream_);
    std::memset(&inflateStream_, 0, sizeof inflateStream_);
    fragmentCompressed_ = false;
}

// Accepts one or two ASCII digits after trimming, with a value from 9 to 15. For example, " 12 "
// gives 12, while "012", "+9", "16" and "1x" are refused. bits is written only on success.
bool TqWebSocket::parseWindowBits_(const TqString& text, int& bits) {
    // Digits only: the number reader would also take prefixes and ignore trailing text.
    const TqString t = text.trimmed();
    if (t.isEmpty() || t.size() > 2)
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    const int value = t.toInt();
    // zlib cannot make a raw deflate stream with a 256-byte window, so 8 is refused with the rest.
    if (value < 9 || value > 15)
        return false;
    bits = value;
    return true;
}

// Splits on commas into entries and each entry on semicolons into a name and parameters. For
// example, `permessage-deflate; client_max_window_bits="10"` gives the name "permessage-deflate"
// with the key client_max_window_bits mapped to 10. Names and keys are lower-cased, values keep
// their case and lose one pair of surrounding quotes, and a key without '=' maps to an empty
// value.
TqList<TqWebSocket::ParsedExtension> TqWebSocket::parseExtensionsHeader_(const TqString& header) {
    TqList<ParsedExtension> out;
    if (header.isEmpty())
        return out;
    for (const TqString& rawEntry : header.split(',')) {
        const TqString entryText = rawEntry.trimmed();
        if (entryText.isEmpty())
            continue;
        const TqList<TqString> parts = entryText.split(';');
        ParsedExtension entry;
        // split always yields at least one part, and entryText is non-empty here, so parts[0]
        // exists.
        entry.name = parts[0].trimmed().toLower();
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const TqString part = parts[i].trimmed();
            if (part.isEmpty())
                continue;
            TqString key;
            TqString value;
            const long long eq = part.indexOf('=');
            if (eq >= 0) {
                key = part.left(int(eq)).trimmed().toLower();
                value = part.mid(int(eq) + 1).trimmed();
                if (value.size() >= 2 && value.startsWith("\"") && value.endsWith("\""))
                    value = value.mid(1, int(value.size()) - 2);
            } else {
                key = part.toLower();
            }
            if (key.isEmpty())
                continue;
            entry.params.insert(key, value);
        }
        out.push_back(entry);
    }
    return out;
}

// Client side: value is the server's answer. It is recorded as negotiatedExtensions_ even when it
// is then rejected. Returning false means the answer is unacceptable.
bool TqWebSocket::negotiateClientExtensions_(const TqString& value) {
    negotiatedExtensions_ = value;
    resetPerMessageDeflate_();
    if (value.isEmpty())
        return true;
    const TqList<ParsedExtension> entries = parseExtensionsHeader_(value);
    const ParsedExtension* pmd = findPermessageDeflate(entries);
    if (pmd == nullptr)
        return true;
    // The server may only accept what was offered, so an unrequested permessage-deflate fails the
    // negotiation.
    if (!compressionOffered_) {
        tqCriticalC("tq.core.io.tqwebsocket")
            << "[TqWebSocket] Server negotiated permessage-deflate but it wasn't requested";
        return false;
    }
    compressionNegotiated_ = true;
    // As client, client_* parameters govern what we compress and server_* parameters govern what
    // we decompress.
    deflateNoContextTakeover_ = pmd->params.contains("client_no_context_takeover");
    inflateNoContextTakeover_ = pmd->params.contains("server_no_context_takeover");
    // A window-bits parameter the server answered: no value means the largest window.
    const auto takeBits = [&](const char* name, int& windowBits) {
        if (!pmd->params.contains(name))
            return true;
        const TqString bits = pmd->params.value(name);
        if (bits.isEmpty()) {
            windowBits = 15;
            return true;
        }
        if (parseWindowBits_(bits, windowBits))
            return true;
        tqCriticalC("tq.core.io.tqwebsocket") << "[TqWebSocket] Invalid " << name << ": " << bits.toStdString();
        return false;
    };
    // The client bits are checked first. If they fail, the server bits are not read, and the flags
    // set above stay as they are.
    return takeBits("client_max_window_bits", deflateWindowBits_) &&
           takeBits("server_max_window_bits", inflateWindowBits_);
}

// Server side: offer is the client's extensions list. With compression disabled, or with no
// permessage-deflate entry, the answer stays empty and the connection proceeds uncompressed.
// Returning false means a window-bits value was malformed.
bool TqWebSocket::negotiateServerExtensions_(const TqString& offer) {
    resetPerMessageDeflate_();
    negotiatedExtensions_.clear();
    if (!compressionOffered_ || offer.isEmpty())
        return true;
    const TqList<ParsedExtension> entries = parseExtensionsHeader_(offer);
    const ParsedExtension* pmd = findPermessageDeflate(entries);
    if (pmd == nullptr)
        return true;
    compressionNegotiated_ = true;
    const bool clientNoTakeover = pmd->params.contains("client_no_context_takeover");
    const bool serverNoTakeover = pmd->params.contains("server_no_context_takeover");
    // As server, client_* parameters govern what we decompress and server_* parameters govern what
    // we compress, which is the mirror of the client mapping.
    inflateNoContextTakeover_ = clientNoTakeover;
    deflateNoContextTakeover_ = serverNoTakeover;
    const TqString clientBits = pmd->params.value("client_max_window_bits");
    const TqString serverBits = pmd->params.value("server_max_window_bits");
    if (pmd->params.contains("client_max_window_bits")) {
        if (clientBits.isEmpty())
            inflateWindowBits_ = 15;
        else if (!parseWindowBits_(clientBits, inflateWindowBits_))
            return false;
    }
    if (pmd->params.contains("server_max_window_bits")) {
        if (serverBits.isEmpty())
            deflateWindowBits_ = 15;
        else if (!parseWindowBits_(serverBits, deflateWindowBits_))
            return false;
    }
    // Both takeover flags are echoed, but window bits only when the offer gave a value. For
    // example, the offer "permessage-deflate; client_max_window_bits; server_max_window_bits=10"
    // sets inflate to 15 and deflate to 10, and answers "permessage-deflate;
    // server_max_window_bits=10".
    TqString answer = "permessage-deflate";
    if (clientNoTakeover)
        answer += "; client_no_context_takeover";
    if (serverNoTakeover)
        answer += "; server_no_context_takeover";
    if (!clientBits.isEmpty())
        answer += "; client_max_window_bits=" + TqString::number(inflateWindowBits_);
    if (!serverBits.isEmpty())
        answer += "; server_max_window_bits=" + TqString::number(deflateWindowBits_);
    negotiatedExtensions_ = answer;
    return true;
}

// Compresses one whole message payload. It returns false if compression was not negotiated, the
// stream cannot start, zlib fails, or the output does not end in the sync-flush tail. output is
// set only on success.
bool TqWebSocket::deflateMessage_(const TqByteArray& input, TqByteArray& output) {
    if (!compressionNegotiated_)
        return false;
    z_stream fresh;
    z_stream* stream = messageStream(deflateNoContextTakeover_, &fresh, &deflateStream_, deflateInitialised_,
                                     &startDeflate, deflateWindowBits_);
    if (!stream)
        return false;
    std::string out;
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream->avail_in = static_cast<uInt>(input.size());
    bool ok = true;
    for (;;) {
        const std::size_t produced = out.size();
        const std::size_t step = outputStep(produced, input.size());
        out.resize(produced + step);
        stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream->avail_out = static_cast<uInt>(step);
        // Z_SYNC_FLUSH emits all pending output and ends with an empty stored block, the kTail
        // bytes, without closing the stream. This keeps the dictionary usable for the next message
        // when context is kept.
        const int rc = deflate(stream, Z_SYNC_FLUSH);
        // The string is shrunk to the bytes actually written, so out only ever holds real output.
        out.resize(produced + (step - stream->avail_out));
        if (rc != Z_OK) {
            ok = false;
            break;
        }
        // Spare output space means deflate consumed all input and finished the flush. A completely
        // full buffer may hide more pending output, so the loop runs again.
        if (stream->avail_out != 0)
            break;
    }
    if (stream == &fresh)
        deflateEnd(&fresh);
    // On the wire the message omits the trailing empty block. The peer's inflate puts it back.
    if (!ok || out.size() < 4 || std::memcmp(out.data() + out.size() - 4, kTail, 4) != 0)
        return false;
    out.resize(out.size() - 4);
    output = TqByteArray(out);
    return true;
}

// Decompresses one whole message payload and appends kTail itself. The output size is capped by
// maxMessageSize_ when that is non-zero. On overflow it reports kMessageTooBig and starts a close
// with CloseCodeTooMuchData. Other failures just return false and leave output untouched.
bool TqWebSocket::inflateMessage_(const TqByteArray& input, TqByteArray& output) {
    z_stream fresh;
    z_stream* stream = messageStream(inflateNoContextTakeover_, &fresh, &inflateStream_, inflateInitialised_,
                                     &startInflate, inflateWindowBits_);
    if (!stream)
        return false;
    // A local copy of the alive_ handle, so *alive can still be read after reportError, whose
    // handlers may destroy this object.
    const auto alive = alive_;
    std::string out;
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream->avail_in = static_cast<uInt>(input.size());
    bool tailFed = false;
    bool ok = true;
    bool tooBig = false;
    for (;;) {
        // The four tail bytes are fed exactly once, after the payload is used up, to complete the
        // sync-flushed block.
        if (stream->avail_in == 0 && !tailFed) {
            stream->next_in = const_cast<Bytef*>(kTail);
            stream->avail_in = 4;
            tailFed = true;
        }
        const std::size_t produced = out.size();
        // The first step assumes about threefold expansion. For example, a 2000-byte payload
        // starts with max(4096, 3064) = 4096 bytes.
        const std::size_t step = outputStep(produced, input.size() * 3);
        out.resize(produced + step);
        stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream->avail_out = static_cast<uInt>(step);
        const int rc = inflate(stream, Z_SYNC_FLUSH);
        const std::size_t made = step - stream->avail_out;
        out.resize(produced + made);
        // Z_BUF_ERROR only means no progress was possible on this call. It is not a corrupt
        // stream, so it is tolerated here and handled below.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            ok = false;
            break;
        }
        // The check runs after every step, so decompression stops at most one step past the limit
        // instead of expanding the whole payload first.
        if (maxMessageSize_ != 0 && out.size() > maxMessageSize_) {
            ok = false;
            tooBig = true;
            break;
        }
        if (rc == Z_STREAM_END)
            break;
        // Finished when the tail has been consumed and inflate still had output room left, so
        // nothing is pending.
        if (tailFed && stream->avail_in == 0 && stream->avail_out != 0)
            break;
        // Stops a loop that can make no further progress, for example on a truncated stream.
        if (made == 0 && rc == Z_BUF_ERROR)
            break;
    }
    if (stream == &fresh)
        inflateEnd(&fresh);
    if (tooBig) {
        reportError(kMessageTooBig);
        if (*alive)
            close(CloseCodeTooMuchData, TqString());
        return false;
    }
    if (!ok)
        return false;
    output = TqByteArray(out);
    // An empty message still yields a non-null empty array, as the uncompressed path does for
    // empty payloads.
    if (output.isNull())
        output = TqByteArray("");
    return true;
}
