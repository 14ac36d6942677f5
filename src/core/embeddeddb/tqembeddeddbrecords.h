#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// The record types the database's storage layer moves between memtables, table files, the manifest
// and blob files, and the codec of a primary record's stored payload. Plain values, no locks.
namespace tqEmbeddedDbDetail {

// One table file. The member names are also the keys under which the manifest stores a table.
struct TableMeta_ {
    enum Kind : uint32_t { Primary = 1, Secondary = 2 };

    uint32_t kind = Primary;
    int32_t level = 0;   // 0 flushed from memtables, 1 written by compaction or blob collection
    uint64_t fileId = 0; // from the database's shared counter of table and blob ids
    uint64_t minSequence = 0;
    uint64_t maxSequence = 0;
    uint64_t recordCount = 0;
    uint64_t blobFileId = 0; // blob file written together with this table; 0 when none
    TqString fileName;       // "L" + level + "-" + fileId + ".sst"
    TqString indexName;      // secondary index of a kind 2 table; empty for kind 1
};

// One record as a table file stores it. Kind 1: `value` is the primary payload unless the record
// is a tombstone; kind 2: `value` is always empty.
struct TableRecord_ {
    enum Flag : uint32_t { Deleted = 1, InBlob = 2 };

    TableRecord_() = default;
    // Builds the byte arrays in place: readers fill large record lists without moving arrays.
    TableRecord_(const char* keyData, std::size_t keyLength, uint64_t sequence, uint32_t flags, const char* valueData,
                 std::size_t valueLength)
        : key(keyData, keyLength), sequence(sequence), flags(flags), value(valueData, valueLength) {}

    TqByteArray key;
    uint64_t sequence = 0;
    uint32_t flags = 0;
    TqByteArray value;
};

// A decoded primary record: an inline value or a reference into a blob file, plus the record's
// secondary keys per index name.
struct PrimaryRecord_ {
    bool deleted = false;
    uint64_t sequence = 0;
    bool valueInline = true;
    TqByteArray value;
    bool hasBlobRef = false;
    uint64_t blobFileId = 0;
    uint64_t blobOffset = 0;
    uint32_t blobLength = 0;
    uint32_t blobCrc32 = 0; // CRC-32 of the value bytes; 0 for an empty value
    uint32_t blobReserved = 0;
    TqMap<TqString, TqList<TqByteArray>> secondaryKeys;

    bool operator==(const PrimaryRecord_&) const = default;
};

void appendU32LE_(TqByteArray& out, uint32_t v);
void appendU64LE_(TqByteArray& out, uint64_t v);
// Little-endian reads of 4 and 8 bytes; the caller has checked that they are there. Inline: table
// readers call them for every field of every record.
inline uint32_t readU32LE_(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
inline uint64_t readU64LE_(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The standard CRC-32 (zlib's, from initial value 0) of the bytes.
uint32_t crc32Of_(const char* data, std::size_t length);

// Where a primary record's value lies in a blob file.
struct BlobRef_ {
    uint64_t fileId = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t crc32 = 0;
    uint32_t reserved = 0;
};

// Replaces out with the payload: storage byte, secondary-key section, then the inline value or
// the 28-byte blob reference.
void encodePrimaryPayload_(const PrimaryRecord_& record, TqByteArray& out);
// Appends the same payload to out from its parts: the inline value when blob is null, otherwise
// the blob reference (the value is then ignored).
void appendPrimaryPayload_(std::string& out, const TqMap<TqString, TqList<TqByteArray>>& secondaryKeys,
                           const char* value, std::size_t valueLength, const BlobRef_* blob);
// Replaces out with encodePrimaryPayload_ of the record the payload decodes to, without building
// the record when the payload is already in that form (index names in ascending order, each once,
// no bytes left over). False, with out unspecified, when decodePrimaryPayload_ would fail. With a
// null out the payload is only checked.
bool reencodePrimaryPayload_(const char* data, std::size_t length, std::string* out);
// Fills every member but `deleted` and `sequence` from a payload. False on a truncated or
// over-long payload, in which case the record may be partly filled. Reads nothing outside
// [data, data + length).
bool decodePrimaryPayload_(const char* data, std::size_t length, PrimaryRecord_& record);
// Decodes one secondary-key section at cursor, advancing it past what was read. A repeated index
// name replaces the earlier list; bytes left before end are not an error.
bool decodeSecondaryKeys_(const char*& cursor, const char* end, TqMap<TqString, TqList<TqByteArray>>& keys);

// "BLOB-" + id in decimal, no padding, + ".dat".
TqString blobFileName_(uint64_t id);

// Lower level first, then higher id first.
bool compareTableMetaNewestFirst_(const TableMeta_& a, const TableMeta_& b);
// Higher level first, then lower id first: newer records come last.
bool compareTableMetaOldestFirst_(const TableMeta_& a, const TableMeta_& b);

} // namespace tqEmbeddedDbDetail
