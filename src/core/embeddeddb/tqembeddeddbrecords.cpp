/*
 * Encodes and decodes primary record payloads, alongside little-endian writers, a chunked zlib
 * CRC-32, blob file names and the two table sort orders. A payload is one flag byte (nonzero for a
 * blob reference) and a 4-byte section length. Next comes the secondary-key section: an index
 * count, then each index name with its keys, all length-prefixed. Last comes either a
 * length-prefixed inline value or a 28-byte blob reference. appendPrimaryPayload_ and
 * encodePrimaryPayload_ write this form, decodePrimaryPayload_ reads it, and
 * reencodePrimaryPayload_ checks a payload and rebuilds it only when its section is not already in
 * the encoder's form.
 */
#include "core/embeddeddb/tqembeddeddbrecords.h"

#include <algorithm>
#include <string_view>

#include <zlib.h>

namespace tqEmbeddedDbDetail {

// The least significant byte comes first, so 0x01020304 is written as 04 03 02 01.
void appendU32LE_(TqByteArray& out, uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, sizeof b);
}

void appendU64LE_(TqByteArray& out, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, sizeof b);
}

// The seed comes from zlib's crc32(0, Z_NULL, 0). Lengths are fed in pieces of at most 2^30 bytes,
// because zlib's uInt length cannot hold every size_t.
uint32_t crc32Of_(const char* data, std::size_t length) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const Bytef* p = reinterpret_cast<const Bytef*>(data);
    while (length > 0) {
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(length, std::size_t(1) << 30));
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        length -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

namespace {

// These do the same as appendU32LE_ and appendU64LE_, but into a std::string.
void putU32(std::string& out, uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, sizeof b);
}

void putU64(std::string& out, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, sizeof b);
}

} // namespace

void appendPrimaryPayload_(std::string& out, const TqMap<TqString, TqList<TqByteArray>>& secondaryKeys,
                           const char* value, std::size_t valueLength, const BlobRef_* blob) {
    out.push_back(static_cast<char>(blob ? 1 : 0));
    // The section's length comes first, so it is measured before it is written.
    std::size_t sectionLength = 4;
    for (const auto& [name, keys] : secondaryKeys) {
        sectionLength += 8 + name.size();
        for (const TqByteArray& key : keys)
            sectionLength += 4 + key.size();
    }
    // After the flag byte already in out, this reserves the 4-byte section length, the section,
    // and then either the 28-byte reference or 4 plus the value.
    out.reserve(out.size() + 4 + sectionLength + (blob ? 28 : 4 + valueLength));
    putU32(out, static_cast<uint32_t>(sectionLength));
    putU32(out, static_cast<uint32_t>(secondaryKeys.size()));
    // Indexes are written in TqMap iteration order. reencodePrimaryPayload_ treats strictly
    // ascending names as the encoder's form.
    for (const auto& [name, keys] : secondaryKeys) {
        putU32(out, static_cast<uint32_t>(name.size()));
        out.append(name.data(), name.size());
        putU32(out, static_cast<uint32_t>(keys.size()));
        for (const TqByteArray& key : keys) {
            putU32(out, static_cast<uint32_t>(key.size()));
            out.append(key.constData(), key.size());
        }
    }
    // An empty inline value is just its 4 zero length bytes.
    if (!blob) {
        putU32(out, static_cast<uint32_t>(valueLength));
        if (valueLength > 0)
            out.append(value, valueLength);
        return;
    }
    // 8+8+4+4+4 = 28 bytes, the exact size the decoders require after the section.
    putU64(out, blob->fileId);
    putU64(out, blob->offset);
    putU32(out, blob->length);
    putU32(out, blob->crc32);
    putU32(out, blob->reserved);
}

// out is replaced, not appended to. The inline value is ignored when the record holds a blob
// reference.
void encodePrimaryPayload_(const PrimaryRecord_& record, TqByteArray& out) {
    std::string payload;
    if (record.valueInline) {
        appendPrimaryPayload_(payload, record.secondaryKeys, record.value.constData(), record.value.size(), nullptr);
    } else {
        const BlobRef_ ref{record.blobFileId, record.blobOffset, record.blobLength, record.blobCrc32,
                           record.blobReserved};
        appendPrimaryPayload_(payload, record.secondaryKeys, nullptr, 0, &ref);
    }
    out.clear();
    out.append(payload.data(), payload.size());
}

namespace {

// Reads a 4-byte length and that many bytes; false when either runs past end.
bool readBytes(const char*& cursor, const char* end, const char*& bytes, uint32_t& length) {
    // On a failure after the length field, the cursor has already moved, so callers abandon the
    // whole parse.
    if (end - cursor < 4)
        return false;
    length = readU32LE_(cursor);
    cursor += 4;
    if (static_cast<std::size_t>(end - cursor) < length)
        return false;
    bytes = cursor;
    cursor += length;
    return true;
}

} // namespace

// On false, keys may hold the indexes read so far. Bytes left before end are not an error here.
bool decodeSecondaryKeys_(const char*& cursor, const char* end, TqMap<TqString, TqList<TqByteArray>>& keys) {
    keys.clear();
    if (end - cursor < 4)
        return false;
    const uint32_t indexCount = readU32LE_(cursor);
    cursor += 4;
    // Counts come from the file: nothing is reserved from them, every entry must be there first.
    for (uint32_t i = 0; i < indexCount; ++i) {
        const char* name = nullptr;
        uint32_t nameLength = 0;
        if (!readBytes(cursor, end, name, nameLength))
            return false;
        if (end - cursor < 4)
            return false;
        const uint32_t keyCount = readU32LE_(cursor);
        cursor += 4;
        TqList<TqByteArray> list;
        for (uint32_t k = 0; k < keyCount; ++k) {
            const char* key = nullptr;
            uint32_t keyLength = 0;
            if (!readBytes(cursor, end, key, keyLength))
                return false;
            list.append(TqByteArray(key, keyLength));
        }
        keys.insert(TqString(name, nameLength), list);
    }
    return true;
}

bool decodePrimaryPayload_(const char* data, std::size_t length, PrimaryRecord_& record) {
    // Five bytes is the minimum: the flag plus the section length.
    if (!data || length < 5)
        return false;
    const uint32_t sectionLength = readU32LE_(data + 1);
    // Because length is at least 5 here, length - 5 cannot wrap.
    if (sectionLength > length - 5)
        return false;
    const char* cursor = data + 5;
    const char* sectionEnd = cursor + sectionLength;
    if (!decodeSecondaryKeys_(cursor, sectionEnd, record.secondaryKeys))
        return false;

    const char* rest = sectionEnd;
    const std::size_t restLength = length - 5 - sectionLength;
    // Any nonzero flag byte means a blob reference.
    if (data[0] != 0) {
        record.valueInline = false;
        record.value = TqByteArray();
        record.hasBlobRef = true;
        if (restLength != 28)
            return false;
        record.blobFileId = readU64LE_(rest);
        record.blobOffset = readU64LE_(rest + 8);
        record.blobLength = readU32LE_(rest + 16);
        record.blobCrc32 = readU32LE_(rest + 20);
        record.blobReserved = readU32LE_(rest + 24);
        return true;
    }
    record.valueInline = true;
    record.hasBlobRef = false;
    record.blobFileId = 0;
    record.blobOffset = 0;
    record.blobLength = 0;
    record.blobCrc32 = 0;
    record.blobReserved = 0;
    // The inline value must fill the rest exactly. For example, a restLength of 10 needs a stored
    // length of 6, and trailing bytes are rejected.
    if (restLength < 4)
        return false;
    const uint32_t valueLength = readU32LE_(rest);
    if (restLength - 4 != valueLength)
        return false;
    record.value = TqByteArray(rest + 4, valueLength);
    return true;
}

// Applies the same checks as the decoder without building a record. With a null out, it reports
// only whether the payload is valid.
bool reencodePrimaryPayload_(const char* data, std::size_t length, std::string* out) {
    if (!data || length < 5)
        return false;
    const uint32_t sectionLength = readU32LE_(data + 1);
    if (sectionLength > length - 5)
        return false;
    const char* cursor = data + 5;
    const char* sectionEnd = cursor + sectionLength;

    // One pass over the section: is it well formed, and is it already in the encoder's form?
    bool canonical = true;
    if (sectionEnd - cursor < 4)
        return false;
    const uint32_t indexCount = readU32LE_(cursor);
    cursor += 4;
    std::string_view previous;
    for (uint32_t i = 0; i < indexCount; ++i) {
        const char* name = nullptr;
        uint32_t nameLength = 0;
        if (!readBytes(cursor, sectionEnd, name, nameLength))
            return false;
        const std::string_view current(name, nameLength);
        // Names must be strictly ascending by bytes. A repeated or unordered name sends the
        // payload through a full decode and re-encode.
        if (i > 0 && !(previous < current))
            canonical = false; // a repeated or unordered name: the decoder's map reorders them
        previous = current;
        if (sectionEnd - cursor < 4)
            return false;
        const uint32_t keyCount = readU32LE_(cursor);
        cursor += 4;
        for (uint32_t k = 0; k < keyCount; ++k) {
            const char* key = nullptr;
            uint32_t keyLength = 0;
            if (!readBytes(cursor, sectionEnd, key, keyLength))
                return false;
        }
    }
    // Unused bytes at the end of the section also force the rebuild, which drops them.
    if (cursor != sectionEnd)
        canonical = false;

    const std::size_t restLength = length - 5 - sectionLength;
    if (data[0] != 0) {
        if (restLength != 28)
            return false;
    } else if (restLength < 4 || restLength - 4 != readU32LE_(sectionEnd)) {
        return false;
    }
    if (!out)
        return true;
    if (canonical) {
        // The fast path copies as is, except that the flag is normalized to 1 or 0. A flag byte of
        // 7, for example, becomes 1.
        out->assign(data, length);
        (*out)[0] = static_cast<char>(data[0] != 0 ? 1 : 0);
        return true;
    }
    PrimaryRecord_ record;
    if (!decodePrimaryPayload_(data, length, record))
        return false;
    out->clear();
    if (record.valueInline) {
        appendPrimaryPayload_(*out, record.secondaryKeys, record.value.constData(), record.value.size(), nullptr);
    } else {
        const BlobRef_ ref{record.blobFileId, record.blobOffset, record.blobLength, record.blobCrc32,
                           record.blobReserved};
        appendPrimaryPayload_(*out, record.secondaryKeys, nullptr, 0, &ref);
    }
    return true;
}

// For example, id 12 gives "BLOB-12.dat", the form removeUnlistedFilesLocked matches when it looks
// for blob files.
TqString blobFileName_(uint64_t id) {
    return TqString("BLOB-") + TqString::number(static_cast<unsigned long long>(id)) + ".dat";
}

// Lower levels come first, and within a level the higher fileId comes first. For example, (L0,9),
// (L0,3), (L1,5).
bool compareTableMetaNewestFirst_(const TableMeta_& a, const TableMeta_& b) {
    if (a.level != b.level)
        return a.level < b.level;
    return a.fileId > b.fileId;
}

// This is the exact reverse order: higher levels first, and within a level the lower fileId first.
bool compareTableMetaOldestFirst_(const TableMeta_& a, const TableMeta_& b) {
    if (a.level != b.level)
        return a.level > b.level;
    return a.fileId < b.fileId;
}

} // namespace tqEmbeddedDbDetail
