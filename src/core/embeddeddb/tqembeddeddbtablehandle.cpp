/*
 * Opens one table file by mapping it whole and checking it from the outside in: header, footer,
 * the section offsets the footer gives, the sparse index, the bloom bits, every block's CRC-32 and
 * last the key range taken from the first and last blocks. After that, every reader walks block
 * frames (a payload length, a CRC-32, then the payload) straight from the mapping, using the same
 * bounds checks. forEachRecord_ with small visitor types serves the list readers, and Cursor
 * serves the step-by-step walk. Each record in a payload is key length, key, sequence, flags,
 * value length and value, all little-endian.
 */
#include "core/embeddeddb/tqembeddeddbtablehandle.h"

#include <cstring>
#include <string>

namespace tqEmbeddedDbDetail {

namespace {

// Sets a Corruption status with the text and returns false, so each check can fail in one
// statement.
bool corrupt(TqDbStatus& status, const char* text) {
    status = TqDbStatus::make(TqDbStatus::Corruption, text);
    return false;
}

} // namespace

// The size is tested first, so size - offset never wraps. With a size of 100, offset 90 and length
// 20 give 20 > 10 and so false, while an offset of 120 fails before any subtraction.
bool TableHandle_::inFile_(uint64_t offset, uint64_t length) const {
    const uint64_t size = file_.size();
    return offset <= size && length <= size - offset;
}

bool TableHandle_::open(const TqString& root, const TableMeta_& meta, const TqEmbeddedDbOptions& options,
                        const std::shared_ptr<ReadCacheManager_>& readCache, TqDbStatus& status) {
    // Every field is reset before the new file is mapped, so a handle reopened after a failure
    // keeps nothing of the previous file.
    file_.close();
    blocks_.clear();
    bloomBits_ = TqByteArray();
    bloomProbes_ = kBloomProbes;
    indexName_.clear();
    minKey_ = TqByteArray();
    maxKey_ = TqByteArray();
    kind_ = 0;
    minSequence_ = 0;
    maxSequence_ = 0;
    recordCount_ = 0;
    readCache_.reset();

    meta_ = meta;
    // The cache is held only when the options give it a size; with 0, readCache() stays null.
    if (options.readCacheBytes != 0)
        readCache_ = readCache;

    const TqString path = tqDbPlatform::joinPath(tqDbPlatform::joinPath(root, "tables"), meta.fileName);
    TqString error;
    if (!file_.open(path, &error)) {
        status = TqDbStatus::make(TqDbStatus::IoError, error);
        return false;
    }
    return parse_(status);
}

bool TableHandle_::parse_(TqDbStatus& status) {
    const uint64_t size = file_.size();
    // Each check makes the next read possible: a file at least as long as the footer also covers
    // the 8-byte magic at the start.
    const char* d = file_.data();
    if (size < kTableFooterSize)
        return corrupt(status, "table too small");
    if (std::memcmp(d, kTableMagic, 8) != 0)
        return corrupt(status, "invalid table magic");

    // The size test comes before the version read, so the header fields at bytes 8 to 43 are only
    // read from a file at least as long as the header.
    if (size < kTableHeaderSize || readU32LE_(d + 8) != kTableFormatVersion)
        return corrupt(status, "invalid table header");
    // The index name follows the header. Its length is compared with what lies after the header,
    // so the name copy stays inside the file.
    const uint32_t nameLength = readU32LE_(d + 40);
    if (nameLength > size - kTableHeaderSize)
        return corrupt(status, "invalid table header");
    kind_ = readU32LE_(d + 12);
    minSequence_ = readU64LE_(d + 16);
    maxSequence_ = readU64LE_(d + 24);
    recordCount_ = readU64LE_(d + 32);
    indexName_ = TqString(d + kTableHeaderSize, nameLength);

    const uint64_t footer = size - kTableFooterSize;
    const char* f = d + footer;
    if (std::memcmp(f, kTableFooterMagic, 8) != 0)
        return corrupt(status, "invalid table footer");
    // The footer repeats max sequence, record count and kind at bytes 24, 32 and 40; any
    // difference from the header is reported as corruption.
    if (readU64LE_(f + 24) != maxSequence_ || readU64LE_(f + 32) != recordCount_ || readU32LE_(f + 40) != kind_)
        return corrupt(status, "table footer mismatch");

    // The index lies between the header and the bloom section, the bloom section between the index
    // and the footer; offsets elsewhere would send the reads outside the file.
    const uint64_t indexOffset = readU64LE_(f + 8);
    const uint64_t bloomOffset = readU64LE_(f + 16);
    if (indexOffset < kTableHeaderSize + nameLength || indexOffset > footer || indexOffset > bloomOffset)
        return corrupt(status, "invalid sparse index");
    if (bloomOffset > footer)
        return corrupt(status, "invalid bloom section");

    // The steps run in this order and stop at the first failure: validation needs blocks_, and
    // resolveKeyRange_ decodes the last block only after validation has checked it.
    return parseSparseIndex_(indexOffset, bloomOffset, status) && parseBloom_(bloomOffset, footer, status) &&
           validateBlocks_(status) && resolveKeyRange_(status);
}

bool TableHandle_::parseSparseIndex_(uint64_t begin, uint64_t end, TqDbStatus& status) {
    blocks_.clear();
    // At least 4 bytes are needed for the entry count.
    if (begin > end || end > file_.size() || end - begin < 4)
        return corrupt(status, "invalid sparse index");
    const char* d = file_.data();
    uint64_t at = begin;
    const uint32_t count = readU32LE_(d + at);
    at += 4;
    // The count comes from the file: entries are appended only as their bytes are found.
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry is a 4-byte key length, the key, an 8-byte offset and a 4-byte length. `at`
        // never passes end, so end - at does not wrap.
        if (end - at < 4)
            return corrupt(status, "invalid sparse entry");
        const uint32_t keyLength = readU32LE_(d + at);
        at += 4;
        if (end - at < keyLength)
            return corrupt(status, "invalid sparse entry");
        BlockIndexEntry_ entry;
        entry.firstKey = TqByteArray(d + at, keyLength);
        at += keyLength;
        if (end - at < 12)
            return corrupt(status, "invalid sparse entry");
        entry.offset = readU64LE_(d + at);
        entry.length = readU32LE_(d + at + 8);
        at += 12;
        blocks_.append(std::move(entry));
    }
    return true;
}

bool TableHandle_::parseBloom_(uint64_t begin, uint64_t end, TqDbStatus& status) {
    if (begin > end || end > file_.size() || end - begin < 8)
        return corrupt(status, "invalid bloom section");
    const char* d = file_.data();
    const uint32_t probes = readU32LE_(d + begin);
    const uint32_t bytes = readU32LE_(d + begin + 4);
    // The bit bytes must fit between the 8 bytes of probes and size and the footer; bytes left
    // after them are allowed. The probe count is kept as stored.
    if (bytes > end - begin - 8)
        return corrupt(status, "invalid bloom section");
    bloomProbes_ = probes;
    bloomBits_ = TqByteArray(d + begin + 8, bytes);
    return true;
}

bool TableHandle_::validateBlocks_(TqDbStatus& status) const {
    const char* d = file_.data();
    // Every block is read once here, most of them never again soon: they are read through the
    // descriptor, which costs a copy, rather than through the mapping, which would cost mapping
    // every page of the file now.
    std::string copy;
    for (const BlockIndexEntry_& entry : blocks_) {
        // A block must lie inside the file and be long enough for its frame header before that
        // header is read.
        if (!inFile_(entry.offset, entry.length) || entry.length < kBlockFrameHeaderSize)
            return corrupt(status, "invalid table block header");
        copy.resize(static_cast<std::size_t>(entry.length));
        // When the descriptor read fails, the same bytes are read through the mapping instead, so
        // validation does not fail on that alone.
        const char* frame = file_.readAt(entry.offset, copy.data(), copy.size()) ? copy.data() : d + entry.offset;
        const uint32_t payloadLength = readU32LE_(frame);
        if (payloadLength > entry.length - kBlockFrameHeaderSize)
            return corrupt(status, "invalid table block header");
        // The CRC covers the payload only, not the frame header.
        if (crc32Of_(frame + kBlockFrameHeaderSize, payloadLength) != readU32LE_(frame + 4))
            return corrupt(status, "table block checksum mismatch");
    }
    return true;
}

bool TableHandle_::resolveKeyRange_(TqDbStatus& status) {
    minKey_ = TqByteArray();
    maxKey_ = TqByteArray();
    if (blocks_.isEmpty())
        return true;
    // minKey_ is the first key of the first block, taken from the index. maxKey_ is the key of the
    // last record of the last block in file order, so a last block with an empty payload leaves it
    // empty.
    minKey_ = blocks_.first().firstKey;
    TqList<TableRecord_> records;
    if (!decodeBlock_(blocks_.last(), records))
        return corrupt(status, "failed to decode last table block");
    if (!records.isEmpty())
        maxKey_ = records.last().key;
    return true;
}

template <typename Visit> bool TableHandle_::forEachRecord_(const BlockIndexEntry_& entry, Visit&& visit) const {
    if (!file_.isOpen() || !inFile_(entry.offset, entry.length) || entry.length < kBlockFrameHeaderSize)
        return false;
    const char* frame = file_.data() + entry.offset;
    const uint32_t payloadLength = readU32LE_(frame);
    if (payloadLength > entry.length - kBlockFrameHeaderSize)
        return false;
    const char* p = frame + kBlockFrameHeaderSize;
    const char* end = p + payloadLength;
    // The loop must land exactly on end; a record that would run past it fails the block after the
    // earlier records were visited. Example: a 25-byte payload holding one record with a 3-byte
    // key and a 2-byte value uses 4 + 3 + 16 + 2 = 25 bytes and ends the loop.
    while (p != end) {
        if (end - p < 4)
            return false;
        const uint32_t keyLength = readU32LE_(p);
        p += 4;
        // end - p is not negative here; the cast makes the comparison with the 32-bit length
        // unsigned.
        if (static_cast<uint64_t>(end - p) < keyLength)
            return false;
        const char* key = p;
        p += keyLength;
        if (end - p < 16)
            return false;
        const uint64_t sequence = readU64LE_(p);
        const uint32_t flags = readU32LE_(p + 8);
        const uint32_t valueLength = readU32LE_(p + 12);
        p += 16;
        if (static_cast<uint64_t>(end - p) < valueLength)
            return false;
        visit(key, keyLength, sequence, flags, p, valueLength);
        p += valueLength;
    }
    return true;
}

namespace {

// CountRecords only counts, AppendRecords copies each record into a list and AppendRefs keeps
// views into the mapping.
struct CountRecords {
    std::size_t& count;
    void operator()(const char*, uint32_t, uint64_t, uint32_t, const char*, uint32_t) const { ++count; }
};

struct AppendRecords {
    TqList<TableRecord_>& out;
    void operator()(const char* key, uint32_t keyLength, uint64_t sequence, uint32_t flags, const char* value,
                    uint32_t valueLength) const {
        out.emplace_back(key, keyLength, sequence, flags, value, valueLength);
    }
};

struct AppendRefs {
    std::vector<RecordRef_>& out;
    void operator()(const char* key, uint32_t keyLength, uint64_t sequence, uint32_t flags, const char* value,
                    uint32_t valueLength) const {
        RecordRef_ ref;
        ref.key = key;
        ref.keyLength = keyLength;
        ref.sequence = sequence;
        ref.flags = flags;
        ref.value = value;
        ref.valueLength = valueLength;
        out.push_back(ref);
    }
};

} // namespace

// Both readers walk the blocks twice: once to count the records really present, so the list is
// sized once (a count field of the file is never trusted for that), then to build them in place.
bool TableHandle_::decodeBlock_(const BlockIndexEntry_& entry, TqList<TableRecord_>& out) const {
    // Both passes read the same bytes of a mapping that does not change, so the second succeeds
    // whenever the first did.
    out.clear();
    std::size_t count = 0;
    if (!forEachRecord_(entry, CountRecords{count}))
        return false;
    out.reserve(count);
    return forEachRecord_(entry, AppendRecords{out});
}

bool TableHandle_::iterateAll(TqList<TableRecord_>& out) const {
    out.clear();
    std::size_t total = 0;
    std::size_t readable = 0;
    // Counting stops at the first block that fails. total then also holds the records read from
    // that block before the failure, so the reservation can be a little larger than the list.
    for (; readable < blocks_.size(); ++readable) {
        if (!forEachRecord_(blocks_[readable], CountRecords{total}))
            break;
    }
    out.reserve(total);
    // Only the blocks that counted without failing are decoded, which gives the records before the
    // failed block that the header promises.
    for (std::size_t i = 0; i < readable; ++i)
        forEachRecord_(blocks_[i], AppendRecords{out});
    return readable == blocks_.size();
}

// The same layout that Cursor::next checks: key length, key, sequence, flags, value length, value.
RecordRef_ recordAt_(const char* position) {
    RecordRef_ ref;
    ref.keyLength = readU32LE_(position);
    ref.key = position + 4;
    const char* fixed = ref.key + ref.keyLength;
    ref.sequence = readU64LE_(fixed);
    ref.flags = readU32LE_(fixed + 8);
    ref.valueLength = readU32LE_(fixed + 12);
    ref.value = fixed + 16;
    return ref;
}

void TableHandle_::populate() const {
    file_.populate();
}

bool TableHandle_::Cursor::enterBlock_() {
    const TableHandle_& t = *table_;
    // block_ is advanced before the checks, so a bad block is not entered again, and failed_ stays
    // set.
    if (block_ >= t.blocks_.size())
        return false;
    const BlockIndexEntry_& entry = t.blocks_[block_++];
    if (!t.file_.isOpen() || !t.inFile_(entry.offset, entry.length) || entry.length < kBlockFrameHeaderSize) {
        failed_ = true;
        return false;
    }
    const char* frame = t.file_.data() + entry.offset;
    const uint32_t payloadLength = readU32LE_(frame);
    if (payloadLength > entry.length - kBlockFrameHeaderSize) {
        failed_ = true;
        return false;
    }
    p_ = frame + kBlockFrameHeaderSize;
    end_ = p_ + payloadLength;
    return true;
}

bool TableHandle_::Cursor::next() {
    if (failed_)
        return false;
    // p_ and end_ both start null, so the first call enters block 0. A block with an empty payload
    // leaves p_ equal to end_, and the loop moves on to the next block.
    while (p_ == end_) {
        if (!enterBlock_())
            return false;
    }
    // The same checks as every other reader of a block: nothing is read outside the payload.
    auto fail = [this]() {
        failed_ = true;
        return false;
    };
    const char* p = p_;
    if (end_ - p < 4)
        return fail();
    const uint32_t keyLength = readU32LE_(p);
    // end_ - p is at least 4 here, so the subtraction is not negative.
    if (static_cast<uint64_t>(end_ - p - 4) < keyLength)
        return fail();
    const char* key = p + 4;
    const char* fixed = key + keyLength;
    if (end_ - fixed < 16)
        return fail();
    const uint32_t valueLength = readU32LE_(fixed + 12);
    if (static_cast<uint64_t>(end_ - fixed - 16) < valueLength)
        return fail();
    // position_ is set only once the whole record fits, so recordAt_(position()) rereads a record
    // that was checked.
    position_ = p;
    record_.key = key;
    record_.keyLength = keyLength;
    record_.sequence = readU64LE_(fixed);
    record_.flags = readU32LE_(fixed + 8);
    record_.value = fixed + 16;
    record_.valueLength = valueLength;
    // When p_ reaches end_, the next call enters the next block.
    p_ = record_.value + valueLength;
    return true;
}

bool TableHandle_::iterateRefs(std::vector<RecordRef_>& out) const {
    // The same two passes as iterateAll, but the views point into the mapping and stay valid only
    // while the handle lives.
    out.clear();
    std::size_t total = 0;
    std::size_t readable = 0;
    for (; readable < blocks_.size(); ++readable) {
        if (!forEachRecord_(blocks_[readable], CountRecords{total}))
            break;
    }
    out.reserve(total);
    for (std::size_t i = 0; i < readable; ++i)
        forEachRecord_(blocks_[i], AppendRefs{out});
    return readable == blocks_.size();
}

} // namespace tqEmbeddedDbDetail
