/*
 * Writes table files in the layout TableHandle_ reads back: a header with the index name,
 * CRC-framed blocks of records, a sparse index of each block's first key, offset and length, a
 * bloom section and a footer. After start(), TableBuilder_ takes records one by one and packs them
 * into a frame buffer. The buffer is written out whenever the next record would make it exceed
 * kTableBlockSize. finish() writes the tail sections and then the header at offset 0, syncs the
 * file and moves it from the staging directory into the tables directory. Any failure is kept and
 * returned by later calls, and the staging file is removed. TableWriter_ drives the builder for a
 * whole list of records.
 */
#include "core/embeddeddb/tqembeddeddbtablewriter.h"

#include <algorithm>
#include <string>
#include <utility>

#include <unistd.h>

namespace tqEmbeddedDbDetail {

namespace {

constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull;
// Once this many bytes have been written since the last request, writeFrame_ asks for writeback of
// that range.
constexpr uint64_t kWritebackChunk = 4ull << 20;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Little-endian stores, the counterparts of readU32LE_ and readU64LE_.
void putU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void putU64(char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void appendBytes(TqByteArray& out, const TqByteArray& bytes) {
    appendU32LE_(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes.constData(), bytes.size());
}

// Two 64-bit hashes of the key in one pass. Both mix each byte with an xor and a multiply by the
// same constant, but they start from different values, so they differ for the same key.
std::pair<uint64_t, uint64_t> bloomHashes(const char* key, std::size_t length) {
    uint64_t h1 = kFnvBasis;
    uint64_t h2 = kFnvPrime;
    for (std::size_t i = 0; i < length; ++i) {
        const uint64_t b = static_cast<unsigned char>(key[i]);
        h1 = (h1 ^ b) * kFnvPrime;
        h2 = (h2 ^ b) * kFnvPrime;
    }
    return {h1, h2};
}

// Double hashing: probe i sets bit (h1 + i*h2) mod m, and bit b lands in byte b/8 at bit b%8.
// Example with m = 256, h1 = 300, h2 = 5 and two probes: bits 44 and 49 are set, which are byte 5
// bit 4 and byte 6 bit 1.
void bloomSetBits(char* bits, uint64_t m, uint64_t h1, uint64_t h2, uint32_t probes) {
    for (uint32_t i = 0; i < probes; ++i) {
        const uint64_t bit = h1 % m;
        bits[bit / 8] = static_cast<char>(static_cast<unsigned char>(bits[bit / 8]) | (1u << (bit % 8)));
        h1 += h2;
    }
}

} // namespace

void bloomAddKey_(TqByteArray& filter, const char* key, std::size_t length, uint32_t probes) {
    // An empty filter has no bits to set, and m == 0 would divide by zero in the modulo.
    const uint64_t m = static_cast<uint64_t>(filter.size()) * 8;
    if (m == 0)
        return;
    const auto [h1, h2] = bloomHashes(key, length);
    bloomSetBits(filter.data(), m, h1, h2, probes);
}

// ---- TableBuilder_ ----------------------------------------------------------------------------

TableBuilder_::TableBuilder_(TqString stagingDir, TqString tablesDir)
    : stagingDir_(std::move(stagingDir)), tablesDir_(std::move(tablesDir)) {}

TableBuilder_::~TableBuilder_() {
    abandon();
}

// Removes the staging file of an unfinished table. It does nothing when no start() is pending,
// including after a successful finish().
void TableBuilder_::abandon() {
    if (!started_)
        return;
    file_.close();
    ::unlink(tmpPath_.c_str());
    started_ = false;
}

// The status is kept in failure_, so every later add() or finish() returns it until start() is
// called again.
TqDbStatus TableBuilder_::fail_(TqDbStatus status) {
    abandon();
    failure_ = status;
    return status;
}

namespace {

// The bloom section for a number of keys: probes, byte count, then the zeroed bits (at least 256).
std::string emptyBloomSection(std::size_t keys) {
    // Ten bits per key, with at least 256. Example: 10 keys give 256 bits, 32 bytes and a 40-byte
    // section; 100 keys give 1000 bits and 125 bytes.
    const uint64_t bits = std::max<uint64_t>(10 * static_cast<uint64_t>(keys), 256);
    const uint64_t bytes = (bits + 7) / 8;
    std::string section(8 + bytes, '\0');
    putU32(section.data(), kBloomProbes);
    putU32(section.data() + 4, static_cast<uint32_t>(bytes));
    return section;
}

} // namespace

TqDbStatus TableBuilder_::start(const TableMeta_& meta, std::size_t expectedRecords) {
    abandon();
    failure_ = TqDbStatus::success();
    added_ = 0;
    expected_ = expectedRecords;
    // With a known count, the bloom bits are set as records arrive. With 0, the key hashes are
    // kept and the section is built in finish(), once the count is known.
    bloom_ = expectedRecords > 0 ? emptyBloomSection(expectedRecords) : std::string();
    fileName_ = meta.fileName;
    indexName_ = meta.indexName;
    kind_ = meta.kind;
    tmpPath_ = tqDbPlatform::joinPath(stagingDir_, meta.fileName + ".tmp");
    index_.clear();
    keyHashes_.clear();
    blockFirstKey_ = TqByteArray();
    frame_.clear();
    frame_.reserve(kBlockFrameHeaderSize + kTableBlockSize);
    // frame_ always begins with room for the frame header, which writeFrame_ fills in. The reserve
    // covers a full block, so appending records rarely reallocates.
    frame_.assign(kBlockFrameHeaderSize, '\0');
    TqString error;
    if (!file_.open(tmpPath_, tqDbPlatform::RandomAccessFile::Truncate, &error)) {
        failure_ = TqDbStatus::make(TqDbStatus::IoError, error);
        return failure_;
    }
    started_ = true;
    // The header goes in last, when the counts are known; the blocks follow it and the index name.
    offset_ = kTableHeaderSize + indexName_.size();
    // Writeback requests start at the first block.
    writebackFrom_ = offset_;
    return TqDbStatus::success();
}

TqDbStatus TableBuilder_::writeFrame_() {
    const std::size_t payload = frame_.size() - kBlockFrameHeaderSize;
    // The frame header holds the payload length and then the CRC-32 of the payload, as
    // validateBlocks_ checks them.
    putU32(frame_.data(), static_cast<uint32_t>(payload));
    putU32(frame_.data() + 4, crc32Of_(frame_.data() + kBlockFrameHeaderSize, payload));
    TqString error;
    if (!file_.writeAt(offset_, frame_.data(), frame_.size(), &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    BlockIndexEntry_ entry;
    entry.firstKey = std::move(blockFirstKey_);
    entry.offset = offset_;
    entry.length = frame_.size();
    index_.append(std::move(entry));
    offset_ += frame_.size();
    // Shrinking back to the header size keeps the buffer's capacity for the next block.
    frame_.resize(kBlockFrameHeaderSize);
    // A large table reaches the disk while it is still being built, so the final sync finds
    // little left to write.
    if (offset_ - writebackFrom_ >= kWritebackChunk) {
        file_.startWriteback(writebackFrom_, offset_ - writebackFrom_);
        writebackFrom_ = offset_;
    }
    return TqDbStatus::success();
}

TqDbStatus TableBuilder_::add(const char* key, std::size_t keyLength, uint64_t sequence, uint32_t flags,
                              const char* value, std::size_t valueLength) {
    if (!failure_.ok())
        return failure_;
    if (!started_)
        return failure_ = TqDbStatus::make(TqDbStatus::IoError, "table builder not started");
    const auto [h1, h2] = bloomHashes(key, keyLength);
    // Only the first expected_ keys go into the presized filter. A key beyond that is still
    // counted, so finish() rejects the count mismatch.
    if (expected_ > 0 && added_ < expected_)
        bloomSetBits(bloom_.data() + 8, (bloom_.size() - 8) * 8, h1, h2, kBloomProbes);
    else if (expected_ == 0)
        keyHashes_.emplace_back(h1, h2);
    ++added_;

    const std::size_t blockSize = frame_.size() - kBlockFrameHeaderSize;
    // Each record costs 20 bytes of key length, sequence, flags and value length, plus the key and
    // value. A block is written out only when it already holds a record, so a single record larger
    // than kTableBlockSize gets a block of its own.
    const std::size_t encodedSize = 20 + keyLength + valueLength;
    if (blockSize != 0 && blockSize + encodedSize > kTableBlockSize) {
        const TqDbStatus status = writeFrame_();
        if (!status.ok())
            return fail_(status);
    }
    // The first key of each block becomes its sparse index entry's key.
    if (frame_.size() == kBlockFrameHeaderSize)
        blockFirstKey_ = TqByteArray(key, keyLength);
    char fixed[16];
    putU32(fixed, static_cast<uint32_t>(keyLength));
    frame_.append(fixed, 4);
    frame_.append(key, keyLength);
    putU64(fixed, sequence);
    putU32(fixed + 8, flags);
    putU32(fixed + 12, static_cast<uint32_t>(valueLength));
    frame_.append(fixed, 16);
    if (valueLength > 0)
        frame_.append(value, valueLength);
    return TqDbStatus::success();
}

TqDbStatus TableBuilder_::finish(const TableMeta_& meta) {
    if (!failure_.ok())
        return failure_;
    if (!started_)
        return TqDbStatus::make(TqDbStatus::IoError, "table builder not started");
    // An empty table, or a count other than the announced one, is refused and the staging file
    // removed.
    if (added_ == 0)
        return fail_(TqDbStatus::make(TqDbStatus::InvalidArgument, "cannot write empty table"));
    if (expected_ > 0 && added_ != expected_)
        return fail_(TqDbStatus::make(TqDbStatus::InvalidArgument, "record count differs from the announced one"));
    TqString error;
    auto ioFailure = [&]() { return fail_(TqDbStatus::make(TqDbStatus::IoError, error)); };

    // Writes the last, partly filled block.
    if (frame_.size() > kBlockFrameHeaderSize) {
        const TqDbStatus status = writeFrame_();
        if (!status.ok())
            return fail_(status);
    }

    const uint64_t indexOffset = offset_;
    TqByteArray section;
    // Index layout: entry count, then for each block a length-prefixed first key, an 8-byte offset
    // and a 4-byte length, as parseSparseIndex_ reads it.
    appendU32LE_(section, static_cast<uint32_t>(index_.size()));
    for (const BlockIndexEntry_& entry : index_) {
        appendBytes(section, entry.firstKey);
        appendU64LE_(section, entry.offset);
        appendU32LE_(section, static_cast<uint32_t>(entry.length));
    }
    if (!file_.writeAt(offset_, section.constData(), section.size(), &error))
        return ioFailure();
    offset_ += section.size();

    if (expected_ == 0) {
        bloom_ = emptyBloomSection(keyHashes_.size());
        for (const auto& [h1, h2] : keyHashes_)
            bloomSetBits(bloom_.data() + 8, (bloom_.size() - 8) * 8, h1, h2, kBloomProbes);
    }
    const uint64_t bloomOffset = offset_;
    if (!file_.writeAt(offset_, bloom_.data(), bloom_.size(), &error))
        return ioFailure();
    offset_ += bloom_.size();

    section.clear();
    // Footer fields: magic, index offset, bloom offset, max sequence, record count and kind, at
    // bytes 0, 8, 16, 24, 32 and 40. The last three must equal the header's, and both are written
    // from the same meta and kind_.
    section.append(kTableFooterMagic, 8);
    appendU64LE_(section, indexOffset);
    appendU64LE_(section, bloomOffset);
    appendU64LE_(section, meta.maxSequence);
    appendU64LE_(section, meta.recordCount);
    appendU32LE_(section, kind_);
    if (!file_.writeAt(offset_, section.constData(), section.size(), &error))
        return ioFailure();
    offset_ += section.size();

    // Header fields: magic, version, kind, min and max sequence, record count, index name length
    // and block size, then the name. They fill the space start() left at offset 0.
    TqByteArray header;
    header.append(kTableMagic, 8);
    appendU32LE_(header, kTableFormatVersion);
    appendU32LE_(header, kind_);
    appendU64LE_(header, meta.minSequence);
    appendU64LE_(header, meta.maxSequence);
    appendU64LE_(header, meta.recordCount);
    appendU32LE_(header, static_cast<uint32_t>(indexName_.size()));
    appendU32LE_(header, static_cast<uint32_t>(kTableBlockSize));
    header.append(indexName_.data(), indexName_.size());
    if (!file_.writeAt(0, header.constData(), header.size(), &error))
        return ioFailure();

    // Truncating to offset_ drops any bytes past the end. The sync comes before the move, so the
    // file is complete before it appears under its final name.
    if (!file_.truncate(offset_, &error) || !file_.sync(&error))
        return ioFailure();
    file_.close();

    const TqString finalPath = tqDbPlatform::joinPath(tablesDir_, fileName_);
    if (!tqDbPlatform::replaceFileAtomically(tmpPath_, finalPath, &error))
        return fail_(TqDbStatus::make(TqDbStatus::IoError, error));
    // Clearing started_ after the move keeps the destructor's abandon() from unlinking the staging
    // path.
    started_ = false;
    return TqDbStatus::success();
}

// ---- TableWriter_ -----------------------------------------------------------------------------

TableWriter_::TableWriter_(TqString stagingDir, TqString tablesDir)
    : stagingDir_(std::move(stagingDir)), tablesDir_(std::move(tablesDir)) {}

// Writes one prebuilt block as a frame at offset, adds its index entry and advances offset; an
// empty block writes nothing.
TqDbStatus TableWriter_::flushBlock(tqDbPlatform::RandomAccessFile& file, uint64_t& offset, const TqByteArray& firstKey,
                                    const TqByteArray& block, TqList<BlockIndexEntry_>& index) {
    if (block.isEmpty())
        return TqDbStatus::success();
    std::string frame(kBlockFrameHeaderSize, '\0');
    frame.append(block.constData(), block.size());
    const std::size_t payload = frame.size() - kBlockFrameHeaderSize;
    putU32(frame.data(), static_cast<uint32_t>(payload));
    putU32(frame.data() + 4, crc32Of_(frame.data() + kBlockFrameHeaderSize, payload));
    TqString error;
    if (!file.writeAt(offset, frame.data(), frame.size(), &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    BlockIndexEntry_ entry;
    entry.firstKey = firstKey;
    entry.offset = offset;
    entry.length = frame.size();
    index.append(std::move(entry));
    offset += frame.size();
    return TqDbStatus::success();
}

TqDbStatus TableWriter_::writeTableFile(const TableMeta_& meta, const TqList<TableRecord_>& records) const {
    // Rejected before any staging file is created.
    if (records.isEmpty())
        return TqDbStatus::make(TqDbStatus::InvalidArgument, "cannot write empty table");
    TableBuilder_ builder(stagingDir_, tablesDir_);
    // Announcing records.size() lets the builder set bloom bits while adding, instead of keeping
    // every hash.
    TqDbStatus status = builder.start(meta, records.size());
    for (const TableRecord_& record : records) {
        // A failed add stops the loop at the next record; by then the builder has already removed
        // its staging file.
        if (!status.ok())
            return status;
        status = builder.add(record.key.constData(), record.key.size(), record.sequence, record.flags,
                             record.value.constData(), record.value.size());
    }
    if (!status.ok())
        return status;
    return builder.finish(meta);
}

} // namespace tqEmbeddedDbDetail
