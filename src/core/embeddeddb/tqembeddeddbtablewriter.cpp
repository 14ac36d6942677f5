#include "core/embeddeddb/tqembeddeddbtablewriter.h"

#include <algorithm>
#include <string>
#include <utility>

#include <unistd.h>

namespace tqEmbeddedDbDetail {

namespace {

constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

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

// Closes and deletes the temporary file, then hands the status back.
TqDbStatus abandon(tqDbPlatform::RandomAccessFile& file, const TqString& tmpPath, TqDbStatus status) {
    file.close();
    ::unlink(tmpPath.c_str());
    return status;
}

} // namespace

void bloomAddKey_(TqByteArray& filter, const char* key, std::size_t length, uint32_t probes) {
    const uint64_t m = static_cast<uint64_t>(filter.size()) * 8;
    if (m == 0)
        return;
    uint64_t h1 = kFnvBasis;
    uint64_t h2 = kFnvPrime;
    for (std::size_t i = 0; i < length; ++i) {
        const uint64_t b = static_cast<unsigned char>(key[i]);
        h1 = (h1 ^ b) * kFnvPrime;
        h2 = (h2 ^ b) * kFnvPrime;
    }
    char* bits = filter.data();
    for (uint32_t i = 0; i < probes; ++i) {
        const uint64_t bit = h1 % m;
        bits[bit / 8] = static_cast<char>(static_cast<unsigned char>(bits[bit / 8]) | (1u << (bit % 8)));
        h1 += h2;
    }
}

TableWriter_::TableWriter_(TqString stagingDir, TqString tablesDir)
    : stagingDir_(std::move(stagingDir)), tablesDir_(std::move(tablesDir)) {}

TqDbStatus TableWriter_::flushBlock(tqDbPlatform::RandomAccessFile& file, uint64_t& offset, const TqByteArray& firstKey,
                                    const TqByteArray& block, TqList<BlockIndexEntry_>& index) {
    if (block.isEmpty())
        return TqDbStatus::success();
    std::string frame(kBlockFrameHeaderSize, '\0');
    frame.append(block.constData(), block.size());
    return writeFrame_(file, offset, firstKey, frame, index);
}

TqDbStatus TableWriter_::writeFrame_(tqDbPlatform::RandomAccessFile& file, uint64_t& offset,
                                     const TqByteArray& firstKey, std::string& frame, TqList<BlockIndexEntry_>& index) {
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
    if (records.isEmpty())
        return TqDbStatus::make(TqDbStatus::InvalidArgument, "cannot write empty table");

    const TqString tmpPath = tqDbPlatform::joinPath(stagingDir_, meta.fileName + ".tmp");
    const TqString finalPath = tqDbPlatform::joinPath(tablesDir_, meta.fileName);

    tqDbPlatform::RandomAccessFile file;
    TqString error;
    if (!file.open(tmpPath, tqDbPlatform::RandomAccessFile::Truncate, &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    auto ioFailure = [&]() { return abandon(file, tmpPath, TqDbStatus::make(TqDbStatus::IoError, error)); };

    TqByteArray header;
    header.append(kTableMagic, 8);
    appendU32LE_(header, kTableFormatVersion);
    appendU32LE_(header, meta.kind);
    appendU64LE_(header, meta.minSequence);
    appendU64LE_(header, meta.maxSequence);
    appendU64LE_(header, meta.recordCount);
    appendU32LE_(header, static_cast<uint32_t>(meta.indexName.size()));
    appendU32LE_(header, static_cast<uint32_t>(kTableBlockSize));
    header.append(meta.indexName.data(), meta.indexName.size());
    if (!file.writeAt(0, header.constData(), header.size(), &error))
        return ioFailure();
    uint64_t offset = header.size();

    const uint64_t bits = std::max<uint64_t>(10 * static_cast<uint64_t>(records.size()), 256);
    TqByteArray bloom;
    bloom.resize(static_cast<std::size_t>((bits + 7) / 8), '\0');

    // The block is built behind room for its frame header, so each frame goes out in one write.
    TqList<BlockIndexEntry_> index;
    std::string frame;
    frame.reserve(kBlockFrameHeaderSize + kTableBlockSize);
    frame.assign(kBlockFrameHeaderSize, '\0');
    TqByteArray blockFirstKey;
    for (const TableRecord_& record : records) {
        bloomAddKey_(bloom, record.key.constData(), record.key.size());

        const std::size_t blockSize = frame.size() - kBlockFrameHeaderSize;
        const std::size_t encodedSize = 20 + record.key.size() + record.value.size();
        if (blockSize != 0 && blockSize + encodedSize > kTableBlockSize) {
            const TqDbStatus status = writeFrame_(file, offset, blockFirstKey, frame, index);
            if (!status.ok())
                return abandon(file, tmpPath, status);
            frame.resize(kBlockFrameHeaderSize);
        }
        if (frame.size() == kBlockFrameHeaderSize)
            blockFirstKey = record.key;
        char fixed[16];
        putU32(fixed, static_cast<uint32_t>(record.key.size()));
        frame.append(fixed, 4);
        frame.append(record.key.constData(), record.key.size());
        putU64(fixed, record.sequence);
        putU32(fixed + 8, record.flags);
        putU32(fixed + 12, static_cast<uint32_t>(record.value.size()));
        frame.append(fixed, 16);
        frame.append(record.value.constData(), record.value.size());
    }
    if (frame.size() > kBlockFrameHeaderSize) {
        const TqDbStatus status = writeFrame_(file, offset, blockFirstKey, frame, index);
        if (!status.ok())
            return abandon(file, tmpPath, status);
    }

    const uint64_t indexOffset = offset;
    TqByteArray section;
    appendU32LE_(section, static_cast<uint32_t>(index.size()));
    for (const BlockIndexEntry_& entry : index) {
        appendBytes(section, entry.firstKey);
        appendU64LE_(section, entry.offset);
        appendU32LE_(section, static_cast<uint32_t>(entry.length));
    }
    if (!file.writeAt(offset, section.constData(), section.size(), &error))
        return ioFailure();
    offset += section.size();

    const uint64_t bloomOffset = offset;
    section.clear();
    appendU32LE_(section, kBloomProbes);
    appendU32LE_(section, static_cast<uint32_t>(bloom.size()));
    section.append(bloom);
    if (!file.writeAt(offset, section.constData(), section.size(), &error))
        return ioFailure();
    offset += section.size();

    section.clear();
    section.append(kTableFooterMagic, 8);
    appendU64LE_(section, indexOffset);
    appendU64LE_(section, bloomOffset);
    appendU64LE_(section, meta.maxSequence);
    appendU64LE_(section, meta.recordCount);
    appendU32LE_(section, meta.kind);
    if (!file.writeAt(offset, section.constData(), section.size(), &error))
        return ioFailure();
    offset += section.size();

    if (!file.truncate(offset, &error) || !file.sync(&error))
        return ioFailure();
    file.close();

    if (!tqDbPlatform::replaceFileAtomically(tmpPath, finalPath, &error)) {
        ::unlink(tmpPath.c_str());
        return TqDbStatus::make(TqDbStatus::IoError, error);
    }
    return TqDbStatus::success();
}

} // namespace tqEmbeddedDbDetail
