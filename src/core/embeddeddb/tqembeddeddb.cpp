#include "core/embeddeddb/tqembeddeddb.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

#include "core/base/tqdebug.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"

using namespace tqEmbeddedDbDetail;

namespace {

TqString tableFileName(int level, uint64_t fileId) {
    return TqString("L") + TqString::number(level) + "-" + TqString::number(static_cast<unsigned long long>(fileId)) +
           ".sst";
}

// Folds a sequence into a running range whose minimum 0 means "not set yet".
void foldSequence(uint64_t sequence, uint64_t& minSequence, uint64_t& maxSequence) {
    if (minSequence == 0 || sequence < minSequence)
        minSequence = sequence;
    maxSequence = std::max(maxSequence, sequence);
}

// Smallest non-zero of the two; 0 only when both are 0.
uint64_t minNonZero(uint64_t a, uint64_t b) {
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return std::min(a, b);
}

// Folds `from` into `into`: per key the record with the higher sequence, a later table winning ties.
void mergeMemTable(MemTable_& into, MemTable_&& from) {
    into.walId = minNonZero(into.walId, from.walId);
    into.minSequence = minNonZero(into.minSequence, from.minSequence);
    into.blobFileId = std::max(into.blobFileId, from.blobFileId);
    into.maxSequence = std::max(into.maxSequence, from.maxSequence);
    into.byteCount += from.byteCount;
    for (auto& entry : from.primary) {
        auto it = into.primary.find(entry.first);
        if (it == into.primary.end())
            into.primary.emplace(entry.first, std::move(entry.second));
        else if (it->second.sequence <= entry.second.sequence)
            it->second = std::move(entry.second);
    }
    for (auto& index : from.secondary) {
        SecondaryMap_& target = into.secondary[index.first];
        for (const auto& entry : index.second) {
            auto it = target.find(entry.first);
            if (it == target.end())
                target.emplace(entry.first, entry.second);
            else if (it->second.sequence <= entry.second.sequence)
                it->second = entry.second;
        }
    }
}

} // namespace

TqEmbeddedDb::TqEmbeddedDb() = default;

TqEmbeddedDb::~TqEmbeddedDb() {
    if (lockFd_ >= 0) {
        ::close(lockFd_); // closing the descriptor drops the record lock
        lockFd_ = -1;
    }
}

// ---- table-handle caches ----------------------------------------------------------------------

void TqEmbeddedDb::rebuildTableCachesLocked_() {
    primaryHandles_.clear();
    secondaryHandles_.clear();
    TqList<TableMeta_> sorted = tables_;
    std::sort(sorted.begin(), sorted.end(), compareTableMetaNewestFirst_);
    for (const TableMeta_& meta : sorted) {
        const auto it = tableHandles_.find(meta.fileName);
        if (it == tableHandles_.end())
            continue;
        if (meta.kind == TableMeta_::Primary) {
            primaryHandles_.push_back(it->second);
            const TqByteArray& maxKey = it->second->maxKey();
            // Never lowered here: a key once seen stays the bound until reset.
            if (!maxKey.isEmpty() && (maxPrimaryKey_.isEmpty() || maxPrimaryKey_ < maxKey))
                maxPrimaryKey_ = maxKey;
        } else if (meta.kind == TableMeta_::Secondary) {
            secondaryHandles_[meta.indexName].push_back(it->second);
        }
    }
}

void TqEmbeddedDb::removeTablesLocked_(const TqList<TableMeta_>& tables) {
    for (const TableMeta_& table : tables) {
        const auto it = std::find_if(tables_.begin(), tables_.end(),
                                     [&](const TableMeta_& t) { return t.fileName == table.fileName; });
        if (it != tables_.end())
            tables_.erase(it);
        tableHandles_.remove(table.fileName);
    }
    rebuildTableCachesLocked_();
}

// ---- blob values ------------------------------------------------------------------------------

bool TqEmbeddedDb::externalizeBlobValueToFile_(tqDbPlatform::RandomAccessFile& file, uint64_t blobFileId,
                                               PrimaryRecord_& record) {
    if (blobFileId == 0 || record.deleted || !record.valueInline ||
        static_cast<uint64_t>(record.value.size()) <= options_.blobThresholdBytes)
        return true;
    uint64_t offset = 0;
    TqString error;
    if (!file.append(record.value.constData(), record.value.size(), &offset, &error)) {
        tqCriticalC("tq.core.storage.tqembeddeddb") << error;
        return false;
    }
    const uint32_t crc = crc32Of_(record.value.constData(), record.value.size());
    const uint64_t length = record.value.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blobBytesWritten_ += length;
    }
    record.hasBlobRef = true;
    record.blobFileId = blobFileId;
    record.blobOffset = offset;
    record.blobLength = static_cast<uint32_t>(length);
    record.blobCrc32 = crc;
    record.blobReserved = 0;
    record.value.clear();
    record.valueInline = false;
    return true;
}

bool TqEmbeddedDb::blobFileHasData_(uint64_t blobFileId) const {
    if (blobFileId == 0)
        return false;
    tqDbPlatform::RandomAccessFile file;
    if (!file.open(tqDbPlatform::joinPath(blobDir_, blobFileName_(blobFileId)),
                   tqDbPlatform::RandomAccessFile::ReadOnly))
        return false;
    return file.size() != 0;
}

// ---- flush ------------------------------------------------------------------------------------

uint64_t TqEmbeddedDb::recomputeReplayFromWalIdLocked_() const {
    uint64_t replay = activeWalId_ == 0 ? 1 : activeWalId_;
    if (activeMemTable_.walId != 0 && activeMemTable_.walId < replay)
        replay = activeMemTable_.walId;
    for (const MemTable_& memTable : immutableMemTables_) {
        if (memTable.walId != 0 && memTable.walId < replay)
            replay = memTable.walId;
    }
    return replay;
}

void TqEmbeddedDb::flushAllSync_() {
    TqList<MemTable_> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved rather than copied: the database lets go of them here either way.
        for (MemTable_& memTable : immutableMemTables_)
            pending.push_back(std::move(memTable));
        if (!activeMemTable_.primary.isEmpty() || !activeMemTable_.secondary.isEmpty())
            pending.push_back(std::move(activeMemTable_));
        immutableMemTables_.clear();
        activeMemTable_ = MemTable_();
        activeMemTable_.walId = activeWalId_;
        activeMemTable_.primary.reserve(
            static_cast<std::size_t>(std::clamp<uint64_t>(options_.memTableBytes / 256, 512, 8192)));
        activeMemTable_.secondary.reserve(4);
        walFile_.close();
    }

    if (pending.isEmpty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closing_.load())
            TableWriter_(this).cleanupCoveredWalFilesLocked();
        ManifestStore_(this).persistManifestLocked();
        return;
    }

    MemTable_ merged = std::move(pending.front());
    if (pending.size() > 1) {
        for (std::size_t i = 1; i < pending.size(); ++i)
            mergeMemTable(merged, std::move(pending[i]));
        merged.orderedPrimaryDirty_ = true;
        merged.orderedSecondary_.clear();
        merged.orderedSecondaryDirty_.clear();
    }
    pending.clear();

    const TqDbStatus status = flushMemTable_(merged, 0);
    if (!status.ok())
        tqCriticalC("tq.core.storage.tqembeddeddb") << status.message;
}

TqDbStatus TqEmbeddedDb::flushMemTable_(const MemTable_& memTable, int level) {
    if (memTable.primary.isEmpty() && memTable.secondary.isEmpty())
        return TqDbStatus::success();

    auto takeId = [this]() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextTableId_++;
    };
    TableWriter_ writer(this);
    TqList<TableMeta_> newTables;

    if (!memTable.primary.isEmpty()) {
        TableMeta_ meta;
        meta.kind = TableMeta_::Primary;
        meta.level = level;
        meta.fileId = takeId();
        meta.fileName = tableFileName(level, meta.fileId);

        uint64_t blobId = memTable.blobFileId;
        tqDbPlatform::RandomAccessFile blobFile;
        bool blobOpenedHere = false;
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        const TqList<TqByteArray>& keys = memTable.orderedPrimaryKeys();
        TqList<TableRecord_> records;
        records.reserve(keys.size());
        for (const TqByteArray& key : keys) {
            const auto it = memTable.primary.find(key);
            if (it == memTable.primary.end())
                continue;
            const PrimaryRecord_& stored = it->second;
            foldSequence(stored.sequence, minSequence, maxSequence);

            TableRecord_ record;
            record.key = key;
            record.sequence = stored.sequence;
            if (stored.deleted) {
                record.flags = TableRecord_::Deleted;
                records.push_back(std::move(record));
                continue;
            }
            if (stored.valueInline && static_cast<uint64_t>(stored.value.size()) > options_.blobThresholdBytes) {
                if (blobId == 0)
                    blobId = takeId();
                if (!blobFile.isOpen()) {
                    TqString error;
                    if (!blobFile.open(tqDbPlatform::joinPath(blobDir_, blobFileName_(blobId)),
                                       tqDbPlatform::RandomAccessFile::AppendSync, &error))
                        return TqDbStatus::make(TqDbStatus::IoError, error);
                    blobOpenedHere = true;
                }
                // Only a record that leaves for the blob file is copied; the rest encode in place.
                PrimaryRecord_ copy = stored;
                if (!externalizeBlobValueToFile_(blobFile, blobId, copy))
                    return TqDbStatus::make(TqDbStatus::IoError, "failed to externalize blob value");
                record.flags = copy.valueInline ? 0u : static_cast<uint32_t>(TableRecord_::InBlob);
                encodePrimaryPayload_(copy, record.value);
            } else {
                record.flags = stored.valueInline ? 0u : static_cast<uint32_t>(TableRecord_::InBlob);
                encodePrimaryPayload_(stored, record.value);
            }
            records.push_back(std::move(record));
        }
        if (blobOpenedHere) {
            TqString error;
            if (!blobFile.sync(&error))
                return TqDbStatus::make(TqDbStatus::IoError, error);
            // The blob file may be new: its directory entry must be durable before a manifest
            // names a table that refers to it.
            if (!tqDbPlatform::syncDirectory(blobDir_, &error))
                return TqDbStatus::make(TqDbStatus::IoError, error);
        }
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        meta.recordCount = records.size();
        meta.blobFileId = blobFileHasData_(blobId) ? blobId : 0;
        blobFile.close();
        const TqDbStatus status = writer.writeTableFile(meta, records);
        if (!status.ok())
            return status;
        newTables.push_back(std::move(meta));
    }

    TqList<TqString> indexNames = memTable.secondary.keys();
    std::sort(indexNames.begin(), indexNames.end(),
              [](const TqString& a, const TqString& b) { return a.toStdString() < b.toStdString(); });
    for (const TqString& indexName : indexNames) {
        const SecondaryMap_& entries = memTable.secondary.find(indexName)->second;
        if (entries.isEmpty())
            continue;
        TableMeta_ meta;
        meta.kind = TableMeta_::Secondary;
        meta.level = level;
        meta.fileId = takeId();
        meta.fileName = tableFileName(level, meta.fileId);
        meta.indexName = indexName;
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        TqList<TableRecord_> records;
        const TqList<TqByteArray>& keys = memTable.orderedSecondaryKeys(indexName);
        records.reserve(keys.size());
        for (const TqByteArray& key : keys) {
            const auto it = entries.find(key);
            if (it == entries.end())
                continue;
            foldSequence(it->second.sequence, minSequence, maxSequence);
            TableRecord_ record;
            record.key = key;
            record.sequence = it->second.sequence;
            record.flags = it->second.flags;
            records.push_back(std::move(record));
        }
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        meta.recordCount = records.size();
        const TqDbStatus status = writer.writeTableFile(meta, records);
        if (!status.ok())
            return status;
        newTables.push_back(std::move(meta));
    }

    TqList<std::shared_ptr<TableHandle_>> handles;
    for (const TableMeta_& meta : newTables) {
        auto handle = std::make_shared<TableHandle_>();
        TqDbStatus status;
        if (!handle->open(rootDir_, meta, options_, readCache_, status))
            return status;
        handles.push_back(std::move(handle));
    }

    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t savedCounters[6] = {manifestId_, maxSequence_, replayFromWalId_,
                                       activeWalId_, nextWalId_,  nextTableId_};
    const TqList<TableMeta_> savedTables = tables_;
    const auto savedHandles = tableHandles_;

    maxSequence_ = std::max(maxSequence_, memTable.maxSequence);
    for (std::size_t i = 0; i < newTables.size(); ++i) {
        tables_.push_back(newTables[i]);
        tableHandles_.insert(newTables[i].fileName, handles[i]);
    }
    rebuildTableCachesLocked_();
    replayFromWalId_ = recomputeReplayFromWalIdLocked_();

    const TqDbStatus status = ManifestStore_(this).persistManifestLocked();
    if (status.ok()) {
        ++flushCount_;
        if (!closing_.load()) {
            TableWriter_(this).cleanupCoveredWalFilesLocked();
            CompactionManager_(this).compactL0Locked();
            BlobGcManager_(this).scheduleBlobGcLocked();
        }
        return status;
    }
    manifestId_ = savedCounters[0];
    maxSequence_ = savedCounters[1];
    replayFromWalId_ = savedCounters[2];
    activeWalId_ = savedCounters[3];
    nextWalId_ = savedCounters[4];
    nextTableId_ = savedCounters[5];
    tables_ = savedTables;
    tableHandles_ = savedHandles;
    rebuildTableCachesLocked_();
    return status;
}
