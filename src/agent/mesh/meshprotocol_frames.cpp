/*
 * Implements the binary half of the Mesh V2 wire library: the "OM2D" data frame, the "OM2U" UDP
 * relay bind datagram and the two pipe-joined canonical texts. A data frame is a 23-byte fixed
 * part (magic, version byte, three 16-bit id lengths, a 64-bit sequence and a 32-bit ciphertext
 * length, all big-endian), the three ids back to back, then the ciphertext. HeaderIds trims and
 * size-checks the ids once and writeHeader lays them out for both the AAD builder and the encoder,
 * so an encoded frame starts with exactly the AAD bytes for its header and ciphertext length.
 * Decoders reset their outputs first and bound every variable field by the input size through
 * readSizedString_; the out-parameter forms reuse the caller's storage and the value forms wrap
 * them.
 */
#include "agent/mesh/meshprotocol.h"

#include <cstring>
#include <string_view>

namespace orvex::meshv2 {

namespace {

constexpr char kDataFrameMagic_[4] = {'O', 'M', '2', 'D'};
constexpr char kUdpBindMagic_[4] = {'O', 'M', '2', 'U'};
// The only version byte the decoder accepts; a frame with any other value fails.
constexpr unsigned char kDataFrameVersion_ = 2;
// 4 magic + 1 version + 3 × 2 id lengths + 8 sequence + 4 ciphertext length = 23 bytes.
constexpr std::size_t kDataFrameFixedSize_ = 23;
// 4 magic + 2 client id length + 2 token length = 8 bytes.
constexpr std::size_t kUdpBindFixedSize_ = 8;
// The largest value a 16-bit length field holds; an id longer than this cannot be framed.
constexpr std::size_t kMaxFieldSize_ = 0xFFFF;

// The text without the blanks the mesh code trims (space, tab, line feed, carriage return), without copying.
std::string_view trimmedView(const TqString& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return std::string_view(text.data() + first, last - first);
}

// Fills from the last byte backwards, so the most significant byte comes first; bits above width
// bytes are dropped. Example: 0x0102 at width 2 writes 01 02.
void putBigEndian(char* at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

// The inverse of putBigEndian; bytes are read unsigned so a high byte such as 0xFF does not
// sign-extend.
std::uint64_t getBigEndian(const char* at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// The `length` bytes at `offset`, advancing it; false when they do not lie inside the input. The
// end is computed in 64 bits so no length can wrap it back into range. The text keeps its storage,
// so a frame decoded again and again does not allocate for its ids.
bool readSizedString_(const TqByteArray& input, std::int64_t& offset, std::uint16_t length, TqString& out) {
    // Example: offset 23, length 65535 and a 100-byte input give an end of 65558, past 100, so the
    // read fails and nothing is assigned.
    if (offset < 0 || offset + static_cast<std::int64_t>(length) > static_cast<std::int64_t>(input.size()))
        return false;
    // assign keeps the text's existing capacity when it is large enough.
    out.str().assign(input.constData() + offset, length);
    offset += length;
    return true;
}

// Replaces the array's bytes with a copy of the given ones, keeping its storage where it can.
void assignBytes(TqByteArray& out, const char* data, std::size_t size) {
    out.resize(size);
    // The copy is skipped when there is nothing to copy.
    if (size > 0)
        std::memcpy(out.data(), data, size);
}

// The trimmed ids of a header, or false when one of them does not fit its 16-bit length.
struct HeaderIds {
    std::string_view source;
    std::string_view target;
    std::string_view session;

    bool read(const DataFrameHeader& header) {
        source = trimmedView(header.sourceClientId);
        target = trimmedView(header.targetClientId);
        session = trimmedView(header.sessionId);
        // Trimming comes before the size check, so surrounding blanks never count toward the
        // 65535-byte limit.
        return source.size() <= kMaxFieldSize_ && target.size() <= kMaxFieldSize_ && session.size() <= kMaxFieldSize_;
    }
    // Example: ids "a", "bb" and "ccc" give 23 + 6 = 29 bytes.
    std::size_t headerSize() const { return kDataFrameFixedSize_ + source.size() + target.size() + session.size(); }
};

// Writes the header into `at`, which has room for ids.headerSize() bytes.
void writeHeader(char* at, const HeaderIds& ids, std::uint64_t sequence, std::uint32_t ciphertextLength) {
    std::memcpy(at, kDataFrameMagic_, 4);
    at[4] = static_cast<char>(kDataFrameVersion_);
    // Id lengths sit at offsets 5, 7 and 9, the sequence at 11 to 18 and the ciphertext length at
    // 19 to 22.
    putBigEndian(at + 5, ids.source.size(), 2);
    putBigEndian(at + 7, ids.target.size(), 2);
    putBigEndian(at + 9, ids.session.size(), 2);
    putBigEndian(at + 11, sequence, 8);
    putBigEndian(at + 19, ciphertextLength, 4);
    at += kDataFrameFixedSize_;
    // The ids have no separators; only the three lengths in the fixed part tell the decoder where
    // each ends.
    for (const std::string_view id : {ids.source, ids.target, ids.session}) {
        // An empty id copies nothing and leaves the write position unchanged.
        if (!id.empty())
            std::memcpy(at, id.data(), id.size());
        at += id.size();
    }
}

} // namespace

bool DataFrame::isValid() const {
    // Ids are judged trimmed, so a whitespace-only id fails; a sequence of 0 fails too.
    return !trimmedView(header.sourceClientId).empty() && !trimmedView(header.targetClientId).empty() &&
           !trimmedView(header.sessionId).empty() && header.sequence != 0 && !ciphertext.isEmpty();
}

bool UdpBindMessage::isValid() const {
    return !trimmedView(clientId).empty() && !trimmedView(bindToken).empty();
}

bool sessionFrameHeaderAad(const DataFrameHeader& header, std::uint32_t ciphertextLength, TqByteArray& out) {
    HeaderIds ids;
    // On failure `out` is cleared, so a caller reusing it never sees a stale header.
    if (!ids.read(header)) {
        out.clear();
        return false;
    }
    out.resize(ids.headerSize());
    writeHeader(out.data(), ids, header.sequence, ciphertextLength);
    return true;
}

TqByteArray sessionFrameHeaderAad(const DataFrameHeader& header, std::uint32_t ciphertextLength) {
    TqByteArray out;
    // The value form returns a default-constructed array, not the cleared `out`.
    if (!sessionFrameHeaderAad(header, ciphertextLength, out))
        return TqByteArray();
    return out;
}

bool encodeDataFrame(const DataFrame& frame, TqByteArray& out) {
    HeaderIds ids;
    // A ciphertext whose length does not fit the 32-bit field cannot be framed.
    if (!frame.isValid() || frame.ciphertext.size() > 0xFFFFFFFFull || !ids.read(frame.header)) {
        out.clear();
        return false;
    }
    // The header written in place, the ciphertext behind it.
    out.resize(ids.headerSize() + frame.ciphertext.size());
    writeHeader(out.data(), ids, frame.header.sequence, static_cast<std::uint32_t>(frame.ciphertext.size()));
    std::memcpy(out.data() + ids.headerSize(), frame.ciphertext.constData(), frame.ciphertext.size());
    return true;
}

TqByteArray encodeDataFrame(const DataFrame& frame) {
    TqByteArray out;
    if (!encodeDataFrame(frame, out))
        return TqByteArray();
    return out;
}

// Back to the defaults, keeping the storage of the texts and the ciphertext for the next frame.
void resetFrame(DataFrame& frame) {
    frame.header.sourceClientId.clear();
    frame.header.targetClientId.clear();
    frame.header.sessionId.clear();
    frame.header.sequence = 0;
    frame.ciphertext.clear();
}

bool decodeDataFrame(const TqByteArray& input, DataFrame& frame, TqByteArray* header) {
    // Reset first so that every early return leaves the frame at its defaults.
    resetFrame(frame);
    const char* in = input.constData();
    // The whole fixed part must be present before any of its fields is read.
    if (input.size() < kDataFrameFixedSize_ || std::memcmp(in, kDataFrameMagic_, 4) != 0 ||
        static_cast<unsigned char>(in[4]) != kDataFrameVersion_)
        return false;

    const auto sourceLength = static_cast<std::uint16_t>(getBigEndian(in + 5, 2));
    const auto targetLength = static_cast<std::uint16_t>(getBigEndian(in + 7, 2));
    const auto sessionLength = static_cast<std::uint16_t>(getBigEndian(in + 9, 2));
    const std::uint64_t sequence = getBigEndian(in + 11, 8);
    // The 32-bit length is held in 64 bits, so offset plus length cannot wrap in the bounds check
    // below.
    const std::uint64_t ciphertextLength = getBigEndian(in + 19, 4);

    std::int64_t offset = kDataFrameFixedSize_;
    if (!readSizedString_(input, offset, sourceLength, frame.header.sourceClientId) ||
        !readSizedString_(input, offset, targetLength, frame.header.targetClientId) ||
        !readSizedString_(input, offset, sessionLength, frame.header.sessionId) ||
        static_cast<std::uint64_t>(offset) + ciphertextLength > input.size()) {
        resetFrame(frame);
        return false;
    }
    // The sequence is stored only once the whole layout fits the input.
    frame.header.sequence = sequence;
    assignBytes(frame.ciphertext, in + offset, static_cast<std::size_t>(ciphertextLength));
    // The header copy is every byte before the ciphertext, ids untrimmed, exactly as they arrived.
    if (header)
        assignBytes(*header, in, static_cast<std::size_t>(offset));
    // Validity is the result, but the decoded fields stay either way; a frame with sequence 0
    // decodes, returns false and keeps its ids and ciphertext.
    return frame.isValid();
}

TqByteArray encodeUdpBindMessage(const UdpBindMessage& message) {
    // The values are trimmed before the length check, so the written lengths are those of the
    // trimmed texts.
    const std::string_view clientId = trimmedView(message.clientId);
    const std::string_view token = trimmedView(message.bindToken);
    if (!message.isValid() || clientId.size() > kMaxFieldSize_ || token.size() > kMaxFieldSize_)
        return TqByteArray();
    TqByteArray out;
    out.resize(kUdpBindFixedSize_ + clientId.size() + token.size());
    char* at = out.data();
    std::memcpy(at, kUdpBindMagic_, 4);
    // Client id length at offset 4, token length at 6, then the client id and the token back to
    // back; the bind has no version byte.
    putBigEndian(at + 4, clientId.size(), 2);
    putBigEndian(at + 6, token.size(), 2);
    std::memcpy(at + kUdpBindFixedSize_, clientId.data(), clientId.size());
    std::memcpy(at + kUdpBindFixedSize_ + clientId.size(), token.data(), token.size());
    return out;
}

bool decodeUdpBindMessage(const TqByteArray& input, UdpBindMessage& message) {
    // Cleared first so every failing return leaves both fields empty.
    message.clientId.clear();
    message.bindToken.clear();
    const char* in = input.constData();
    if (input.size() < kUdpBindFixedSize_ || std::memcmp(in, kUdpBindMagic_, 4) != 0)
        return false;
    const auto clientIdLength = static_cast<std::uint16_t>(getBigEndian(in + 4, 2));
    const auto tokenLength = static_cast<std::uint16_t>(getBigEndian(in + 6, 2));
    std::int64_t offset = kUdpBindFixedSize_;
    if (!readSizedString_(input, offset, clientIdLength, message.clientId) ||
        !readSizedString_(input, offset, tokenLength, message.bindToken)) {
        message.clientId.clear();
        message.bindToken.clear();
        return false;
    }
    // The layout fit; whitespace-only fields still make this false.
    return message.isValid();
}

TqByteArray noiseSessionPrologue(const TqString& sessionId, const TqString& initiatorClientId,
                                 const TqString& responderClientId, int initiatorKeyVersion,
                                 int responderKeyVersion) {
    // Example: session " s1 ", initiator "a", responder "b", versions 1 and 2 give
    // "mesh-v2|noise-xx|2|s1|a|b|1|2".
    const TqString text = TqString("mesh-v2|noise-xx|2|") + sessionId.trimmed() + "|" + initiatorClientId.trimmed() +
                          "|" + responderClientId.trimmed() + "|" + TqString::number(initiatorKeyVersion) + "|" +
                          TqString::number(responderKeyVersion);
    return TqByteArray(text);
}

TqByteArray canonicalSessionTranscript(const SessionControlMessage& message) {
    // Fields are joined untrimmed and without length prefixes; the key version is always written,
    // 0 included, and None gives an empty action segment.
    const TqString text = TqString("mesh-v2|") + controlActionToString(message.action) + "|" +
                          message.sourceClientId + "|" + message.targetClientId + "|" + message.sessionId + "|" +
                          TqString::number(message.keyVersion) + "|" + message.ephemeralPubKey + "|" +
                          message.staticKeyCiphertext + "|" + message.payloadCiphertext;
    return TqByteArray(text);
}

} // namespace orvex::meshv2
