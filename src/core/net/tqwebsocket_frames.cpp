/*
 * Encodes and decodes WebSocket frames for TqWebSocket and runs the closing handshake. Outgoing
 * messages go through sendDataMessage_, which optionally deflates and sets RSV1, and then
 * writeFrame_, which masks with a fresh key when role_ is 0 and writes one final frame to the
 * transport. processFrames consumes receiveBuffer_ one frame at a time: it enforces the header
 * rules and maxMessageSize_, reassembles fragments in fragmentBuffer_, inflates, checks text for
 * UTF-8 and emits the message signals. close, sendClose_ and handlePeerClose_ coordinate through
 * closeSent_, aboutToCloseEmitted_ and two single-shot timers. Since emitted signals may destroy
 * the object, each step rechecks a local copy of alive_.
 */
#include "core/net/tqwebsocket.h"

#include "core/threads/tqtimer.h"

#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace {

// Used by fillMaskKey only when RAND_bytes fails. Data and control frames get different keys.
constexpr unsigned char kFallbackDataKey[4] = {0x12, 0x34, 0x56, 0x78};
constexpr unsigned char kFallbackControlKey[4] = {0x9a, 0xbc, 0xde, 0xf0};

// Appends one encoded frame to `out`.
// Writes `src` XOR the repeating four-byte `key` to `dst` (which may be `src`): four bytes at a time
// through a 32-bit word, then the rest byte by byte.
void applyMask(const char* src, char* dst, std::size_t size, const unsigned char* key) {
    // Copying the key into a word in memory order means XOR-ing whole words equals XOR-ing each
    // byte with key[i % 4]. memcpy avoids unaligned loads. For example, with size 6 one word
    // covers bytes 0-3, then bytes 4 and 5 use key[0] and key[1], because i is a multiple of 4
    // when the tail loop starts.
    std::uint32_t word;
    std::memcpy(&word, key, 4);
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t chunk;
        std::memcpy(&chunk, src + i, 4);
        chunk ^= word;
        std::memcpy(dst + i, &chunk, 4);
    }
    for (; i < size; ++i)
        dst[i] = char(src[i] ^ key[i % 4]);
}

// Appends one frame to out. Byte 0 holds FIN (0x80), RSV1 (0x40) and the low four opcode bits.
// Lengths up to 125 fit in byte 1. For example, 300 becomes 126 followed by the bytes 0x01 0x2c,
// and 70000 becomes 127 followed by eight big-endian bytes. When masked, the four key bytes follow
// the length and precede the masked payload.
void appendFrame(std::string& out, unsigned char opcode, const char* data, std::size_t size, bool masked, bool fin,
                 bool rsv1, const unsigned char* key) {
    out.push_back(char((opcode & 0x0f) | (rsv1 ? 0x40 : 0) | (fin ? 0x80 : 0)));
    const unsigned char maskBit = masked ? 0x80 : 0;
    if (size <= 125) {
        out.push_back(char(maskBit | size));
    } else if (size <= 65535) {
        out.push_back(char(maskBit | 126));
        out.push_back(char(size >> 8));
        out.push_back(char(size & 0xff));
    } else {
        out.push_back(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(char((std::uint64_t(size) >> shift) & 0xff));
    }
    if (!masked) {
        out.append(data, size);
        return;
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    const std::size_t start = out.size();
    out.resize(start + size);
    applyMask(data, out.data() + start, size, key);
}

void unmask(char* data, std::size_t size, const unsigned char* key) {
    applyMask(data, data, size, key);
}

} // namespace

// Masks only when masked is set and a key is given; otherwise it writes the payload in the clear.
// The reserve of 14 covers the largest header: 2 base bytes, 8 length bytes and 4 key bytes.
TqByteArray TqWebSocket::buildFrame(unsigned char opcode, const TqByteArray& payload, bool masked, bool fin, bool rsv1,
                                    const unsigned char* maskKey) {
    std::string out;
    out.reserve(payload.size() + 14);
    appendFrame(out, opcode, payload.constData(), payload.size(), masked && maskKey != nullptr, fin, rsv1, maskKey);
    return TqByteArray(out);
}

// Gets four random bytes from OpenSSL, or falls back to a fixed key if RAND_bytes fails. Opcodes 8
// and above are control frames and take the control fallback.
void TqWebSocket::fillMaskKey(unsigned char key[4], bool control) {
    if (RAND_bytes(key, 4) != 1)
        std::memcpy(key, control ? kFallbackControlKey : kFallbackDataKey, 4);
}

// Every frame is sent with FIN set, so outgoing messages are never fragmented. Only role_ 0 masks.
// The result is whatever the transport's write returns.
bool TqWebSocket::writeFrame_(unsigned char opcode, const char* data, std::size_t size, bool rsv1) {
    const bool masked = role_ == 0;
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked)
        fillMaskKey(key, opcode >= 8);
    std::string out;
    out.reserve(size + 14);
    appendFrame(out, opcode, data, size, masked, true, rsv1, key);
    return transport_->write(TqString(std::move(out)));
}

bool TqWebSocket::sendTextMessage(const TqString& message) {
    // The string's bytes are sent as text without a UTF-8 check on this side.
    return sendDataMessage_(1, TqByteArray(message.data(), message.size()));
}

bool TqWebSocket::sendBinaryMessage(const TqByteArray& data) {
    return sendDataMessage_(2, data);
}

// When compression is negotiated, every data message is deflated and sent with RSV1. A deflate
// failure reports kCompressionFailed. A missing transport, unfinished handshake or state other
// than connected makes it return false without reporting.
bool TqWebSocket::sendDataMessage_(unsigned char opcode, const TqByteArray& payload) {
    if (compressionNegotiated_) {
        TqByteArray compressed;
        if (!deflateMessage_(payload, compressed)) {
            reportError(kCompressionFailed);
            return false;
        }
        if (transport_ == nullptr || !handshakeComplete_ || state_ != TqAbstractSocket::SocketConnected)
            return false;
        return writeFrame_(opcode, compressed.constData(), compressed.size(), true);
    }
    if (transport_ == nullptr || !handshakeComplete_ || state_ != TqAbstractSocket::SocketConnected)
        return false;
    return writeFrame_(opcode, payload.constData(), payload.size(), false);
}

// Control payloads are limited to 125 bytes. There is no connection-state check, so pings, pongs
// and close frames still go out while closing.
void TqWebSocket::sendControlFrame(unsigned char opcode, const TqByteArray& payload) {
    if (transport_ == nullptr || !handshakeComplete_)
        return;
    if (payload.size() > 125) {
        reportError(kProtocolError);
        return;
    }
    writeFrame_(opcode, payload.constData(), payload.size(), false);
}

// The payload is the status code in big-endian order followed by the reason. For example, 1000
// becomes 0x03 0xe8. A reason longer than 123 bytes is dropped entirely, so the payload stays
// within the 125-byte control limit.
void TqWebSocket::sendCloseFrame(unsigned short code, const TqString& reason) {
    TqByteArray payload;
    payload.append(char(code >> 8));
    payload.append(char(code & 0xff));
    if (!reason.isEmpty() && reason.size() <= 123)
        payload.append(reason.data(), reason.size());
    sendControlFrame(8, payload);
}

// Each ping is recorded with its send time so handlePong_ can compute a round trip.
void TqWebSocket::ping(const TqByteArray& payload) {
    if (transport_ == nullptr || !handshakeComplete_)
        return;
    pendingPings_.push_back(PendingPing{payload, std::chrono::steady_clock::now()});
    sendControlFrame(9, payload);
}

// Before the handshake completes, close just aborts. Once closing or unconnected it does nothing.
// Otherwise it sends the close frame and, if closeTimeoutMs_ is positive, arms a timer that tears
// down if the peer never answers.
void TqWebSocket::close(CloseCode code, const TqString& reason) {
    if (transport_ == nullptr)
        return;
    if (!handshakeComplete_) {
        abort();
        return;
    }
    if (state_ == TqAbstractSocket::SocketUnconnected || state_ == TqAbstractSocket::SocketClosing)
        return;
    if (!sendClose_(static_cast<unsigned short>(code), reason))
        return;
    if (closeTimeoutMs_ > 0)
        armTimeout_(closeTimer_, &TqWebSocket::onCloseTimeout_, closeTimeoutMs_);
}

// Creates the single-shot timer on first use, parented to this object, and connects it once. Later
// calls only restart it with the new interval.
void TqWebSocket::armTimeout_(TqTimer*& timer, void (TqWebSocket::*onTimeout)(), int ms) {
    if (timer == nullptr) {
        timer = new TqTimer(this);
        timer->setSingleShot(true);
        TqObject::connect(timer, &TqTimer::timeout, this, onTimeout);
    }
    timer->stop();
    timer->start(ms);
}

void TqWebSocket::protocolAbort_() {
    failAndAbort_(kProtocolError);
}

// Parses as many complete frames as receiveBuffer_ holds. It returns when a frame is incomplete,
// on any violation, after a close frame, or when the object has been destroyed.
void TqWebSocket::processFrames() {
    const auto alive = alive_;
    // Reports the error, then starts a close with the given code only if the report left the
    // object alive.
    auto violation = [&](int error, CloseCode code) {
        reportError(error);
        if (*alive)
            close(code, TqString());
    };
    while (*alive && transport_ != nullptr) {
        const std::size_t available = receiveBuffer_.size();
        if (available < 2)
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(receiveBuffer_.constData());
        const bool fin = bytes[0] & 0x80;
        const bool rsv1 = bytes[0] & 0x40;
        const unsigned char opcode = bytes[0] & 0x0f;
        const bool masked = bytes[1] & 0x80;
        // 0x30 holds RSV2 and RSV3, which no negotiated extension uses. RSV1 is allowed only with
        // permessage-deflate.
        if ((bytes[0] & 0x30) != 0 || (rsv1 && !compressionNegotiated_)) {
            protocolAbort_();
            return;
        }
        std::uint64_t length = bytes[1] & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (available < 4)
                return;
            length = (std::uint64_t(bytes[2]) << 8) | bytes[3];
            header = 4;
        } else if (length == 127) {
            if (available < 10)
                return;
            // The most significant bit of the 64-bit length must be zero.
            if (bytes[2] & 0x80) {
                protocolAbort_();
                return;
            }
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | bytes[i];
            header = 10;
        }
        // Control frames can never carry more than 125 bytes, whatever the length encoding.
        if (opcode >= 8 && length > 125) {
            protocolAbort_();
            return;
        }
        if (masked)
            header += 4;
        // The frame is not complete yet. A data frame whose declared length already exceeds the
        // limit is refused now rather than buffered.
        if (available < header || available - header < length) {
            // Once the close has started the refusal has been reported; later reads only add bytes.
            if (state_ == TqAbstractSocket::SocketClosing)
                return;
            if (opcode <= 2 && maxMessageSize_ != 0 && length > maxMessageSize_)
                violation(kMessageTooBig, CloseCodeTooMuchData);
            // A fragment that would push the message over the limit need not be waited for either.
            else if (opcode == 0 && fragmentOpcode_ != -1 && maxMessageSize_ != 0 &&
                     fragmentBuffer_.size() + length > maxMessageSize_)
                violation(kMessageTooBig, CloseCodeTooMuchData);
            return;
        }
        // Frames larger than this are refused, which keeps header + length within the int passed
        // to remove below.
        if (length > 2147483647ULL) {
            protocolAbort_();
            return;
        }
        TqByteArray payload(receiveBuffer_.constData() + header, std::size_t(length));
        if (payload.isNull())
            payload = TqByteArray("");
        if (masked)
            unmask(payload.data(), payload.size(), bytes + header - 4);
        receiveBuffer_.remove(0, int(header + length));

        // A role_ 1 endpoint must receive masked frames and a role_ 0 endpoint unmasked ones.
        // Either mismatch is a protocol error.
        if ((role_ == 1) != masked) {
            violation(kProtocolError, CloseCodeProtocolError);
            return;
        }
        // Control frames may not be compressed or fragmented, though they may arrive between the
        // fragments of a data message.
        if (opcode >= 8 && (rsv1 || !fin)) {
            violation(kProtocolError, CloseCodeProtocolError);
            return;
        }
        switch (opcode) {
        case 9:
            sendControlFrame(10, payload);
            break;
        case 10:
            handlePong_(payload);
            break;
        case 8:
            handlePeerClose_(payload);
            return;
        case 1:
        case 2:
            // A new text or binary frame while a fragmented message is still open is a protocol
            // violation.
            if (fragmentOpcode_ != -1) {
                protocolAbort_();
                return;
            }
            // The first fragment opens the message. Its RSV1 decides whether the joined message is
            // inflated at the end.
            if (!fin) {
                fragmentOpcode_ = opcode;
                fragmentBuffer_ = payload;
                fragmentCompressed_ = rsv1;
                if (maxMessageSize_ != 0 && fragmentBuffer_.size() > maxMessageSize_) {
                    violation(kMessageTooBig, CloseCodeTooMuchData);
                    return;
                }
                break;
            }
            // This limit applies to the compressed size. inflateMessage_ separately caps the
            // decompressed size.
            if (maxMessageSize_ != 0 && payload.size() > maxMessageSize_) {
                violation(kMessageTooBig, CloseCodeTooMuchData);
                return;
            }
            if (rsv1) {
                TqByteArray inflated;
                if (!inflateMessage_(payload, inflated)) {
                    if (*alive)
                        violation(kProtocolError, CloseCodeProtocolError);
                    return;
                }
                payload = std::move(inflated);
            }
            if (opcode == 1) {
                if (!isValidUtf8_(payload)) {
                    violation(kInvalidUtf8, CloseCodeWrongDatatype);
                    return;
                }
                textMessageReceived(TqString(payload));
            } else {
                binaryMessageReceived(payload);
            }
            break;
        case 0:
            // RSV1 is only meaningful on the first frame of a message, never on continuations.
            if (rsv1) {
                violation(kProtocolError, CloseCodeProtocolError);
                return;
            }
            if (fragmentOpcode_ == -1) {
                protocolAbort_();
                return;
            }
            fragmentBuffer_.append(payload);
            if (maxMessageSize_ != 0 && fragmentBuffer_.size() > maxMessageSize_) {
                violation(kMessageTooBig, CloseCodeTooMuchData);
                return;
            }
            // finalizeMessage_ returns false on an error or when a slot destroyed the object, so
            // the loop must stop.
            if (fin && !finalizeMessage_())
                return;
            break;
        default:
            violation(kProtocolError, CloseCodeProtocolError);
            return;
        }
        // A slot of the signal just emitted may have deleted us.
        if (!*alive || receiveBuffer_.isEmpty())
            return;
    }
}

// Delivers a completed fragmented message: it inflates if the first frame had RSV1, validates
// UTF-8 for text, clears the fragment state and emits the signal. On failure the fragment state is
// left set and a close is started. It returns whether the object is still alive.
bool TqWebSocket::finalizeMessage_() {
    const auto alive = alive_;
    TqByteArray message = fragmentBuffer_;
    if (fragmentCompressed_) {
        TqByteArray inflated;
        // Compressed fragments require negotiation too, since only the first frame's RSV1 was
        // checked against it.
        if (!compressionNegotiated_ || !inflateMessage_(message, inflated)) {
            if (*alive) {
                reportError(kProtocolError);
                if (*alive)
                    close(CloseCodeProtocolError, TqString());
            }
            return false;
        }
        message = std::move(inflated);
    }
    const int opcode = fragmentOpcode_;
    if (opcode == 1 && !isValidUtf8_(message)) {
        reportError(kInvalidUtf8);
        if (*alive)
            close(CloseCodeWrongDatatype, TqString());
        return false;
    }
    fragmentOpcode_ = -1;
    fragmentBuffer_.clear();
    fragmentCompressed_ = false;
    if (opcode == 1)
        textMessageReceived(TqString(message));
    else
        binaryMessageReceived(message);
    return *alive;
}

// Matches the first pending ping with an equal payload. If none is equal, the oldest (index 0) is
// used. With no pending pings, it reports 0 ms. For example, a pong 2.7 ms after its ping reports
// 2, since nanoseconds are truncated to whole milliseconds.
void TqWebSocket::handlePong_(const TqByteArray& payload) {
    const auto now = std::chrono::steady_clock::now();
    unsigned long elapsed = 0;
    if (!pendingPings_.isEmpty()) {
        std::size_t match = 0;
        for (std::size_t i = 0; i < pendingPings_.size(); ++i) {
            if (pendingPings_[i].payload == payload) {
                match = i;
                break;
            }
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - pendingPings_[match].sentAt).count();
        elapsed = static_cast<unsigned long>(ns / 1000000);
        pendingPings_.removeAt(match);
    }
    pong(elapsed, payload);
}

// Emits aboutToClose at most once per connection, moves to the closing state and sends the close
// frame. It returns false if a handler destroyed the object or dropped the transport, in which
// case no frame was sent.
bool TqWebSocket::sendClose_(unsigned short code, const TqString& reason) {
    const auto alive = alive_;
    if (!aboutToCloseEmitted_) {
        aboutToCloseEmitted_ = true;
        aboutToClose();
        if (!*alive || transport_ == nullptr)
            return false;
    }
    setState_(TqAbstractSocket::SocketClosing);
    if (!*alive || transport_ == nullptr)
        return false;
    sendCloseFrame(code, reason);
    closeSent_ = true;
    return true;
}

// Handles a received close frame. It validates the code and reason, records closeCode_ and
// closeReason_, and either answers, by echoing the peer's payload or sending 1002/1007 for bad
// input, or treats the frame as the reply to our own close. The connection is then torn down at
// once or after closeReplyTimeoutMs_.
void TqWebSocket::handlePeerClose_(const TqByteArray& payload) {
    const auto alive = alive_;
    bool replyWait = false;
    auto replyWith = [&](unsigned short code) {
        if (closeSent_ || !sendClose_(code, TqString()))
            return;
        replyWait = true;
    };

    // An empty payload means no status was given, recorded as 1005.
    unsigned short code = 1005;
    TqString reason;
    if (payload.size() == 1) {
        reportError(kProtocolError);
        if (!*alive)
            return;
        replyWith(1002);
        code = 1002;
    } else if (payload.size() >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(payload.constData());
        code = static_cast<unsigned short>((b[0] << 8) | b[1]);
        const TqByteArray reasonBytes = payload.mid(2);
        // Codes outside 1000-4999 and the reserved 1004, 1005, 1006 and 1015 may not appear on the
        // wire.
        if (code < 1000 || code > 4999 || code == 1004 || code == 1005 || code == 1006 || code == 1015) {
            reportError(kProtocolError);
            if (!*alive)
                return;
            replyWith(1002);
            code = 1002;
        } else if (!reasonBytes.isEmpty() && !isValidUtf8_(reasonBytes)) {
            reportError(kInvalidUtf8);
            if (!*alive)
                return;
            replyWith(1007);
            code = 1007;
        } else {
            reason = TqString(reasonBytes);
        }
    }
    if (!*alive || transport_ == nullptr)
        return;
    closeCode_ = code;
    closeReason_ = reason;

    // Our close was already sent, so this frame is the reply. Without a freshly sent error close
    // to wait on, teardown happens now.
    if (closeSent_) {
        if (closeTimer_ != nullptr && closeTimer_->isActive())
            closeTimer_->stop();
        if (!replyWait) {
            finishClosing_();
            return;
        }
    } else {
        if (!aboutToCloseEmitted_) {
            aboutToCloseEmitted_ = true;
            aboutToClose();
            if (!*alive || transport_ == nullptr)
                return;
        }
        setState_(TqAbstractSocket::SocketClosing);
        if (!*alive || transport_ == nullptr)
            return;
        // The reply echoes the peer's payload unchanged, so its code and reason come back as
        // received.
        sendControlFrame(8, payload);
        closeSent_ = true;
        if (closeTimer_ != nullptr && closeTimer_->isActive())
            closeTimer_->stop();
    }
    // With no reply timeout configured, closing finishes immediately instead of waiting for the
    // transport to end.
    if (closeReplyTimeoutMs_ <= 0) {
        if (closeReplyTimer_ != nullptr && closeReplyTimer_->isActive())
            closeReplyTimer_->stop();
        if (transport_ != nullptr)
            finishClosing_();
        return;
    }
    armTimeout_(closeReplyTimer_, &TqWebSocket::onCloseReplyTimeout_, closeReplyTimeoutMs_);
}

void TqWebSocket::finishClosing_() {
    teardown_(true);
}

// Fires when the peer never answered our close. It records 1006, the code for an abnormal closure,
// with no reason, after reporting kCloseTimeout.
void TqWebSocket::onCloseTimeout_() {
    if (state_ != TqAbstractSocket::SocketClosing)
        return;
    const auto alive = alive_;
    reportError(kCloseTimeout);
    if (!*alive)
        return;
    closeReason_.clear();
    closeCode_ = 1006;
    teardown_(true);
}

void TqWebSocket::onCloseReplyTimeout_() {
    if (closeReplyTimer_ != nullptr)
        closeReplyTimer_->stop();
    if (transport_ == nullptr)
        return;
    finishClosing_();
}

// Strict UTF-8 check: it rejects overlong forms (for example C0 80 decodes to 0, below 0x80),
// surrogates D800-DFFF, values above 10FFFF, stray continuation bytes, 5-byte and longer lead
// bytes, and truncated sequences. For example, E2 82 AC decodes to 0x20AC and passes.
bool TqWebSocket::isValidUtf8_(const TqByteArray& data) {
    const auto* s = reinterpret_cast<const unsigned char*>(data.constData());
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // If no byte has its high bit set, all eight bytes are ASCII and can be skipped
            // together.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        std::uint32_t min;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // The sequence needs extra bytes after position i. For example, with a 3-byte lead at the
        // second-to-last position, n - i is 2, so it is rejected.
        if (n - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}
