#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/base/tqdebug.h"
#include "core/embeddeddb/tqembeddeddb.h"
#include "core/embeddeddb/tqembeddeddbblobstore.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "core/threads/tqrunnable.h"

namespace tqEmbeddedDbDetail {

namespace {


TqString levelOneFileName(uint64_t fileId) {
    return TqString("L1-") + TqString::number(static_cast<unsigned long long>(fileId)) + ".sst";
}

// Applies one record to the view: it replaces the entry only with a higher sequence.
void applyToView(TqMap<TqByteArray, PrimaryRecord_>& view, const TqByteArray& key, const PrimaryRecord_& record) {
    const auto it = view.find(key);
    if (it != view.end() && it->second.sequence >= record.sequence)
        return;
    view[key] = record;
}

// The id of a blob file name, or 0 when the part between "BLOB-" and ".dat" is not a plain decimal
// number. Such a file is never collected: with id 0 no record can refer to it, so it would qualify
// at every run and have everything rewritten each time.
uint64_t blobIdOf(const TqString& path) {
    const TqString name = tqDbPlatform::fileName(path);
    const std::string text = name.toStdString();
    const std::size_t prefix = 5; // "BLOB-"
    const std::size_t suffix = 4; // ".dat"
    if (text.size() <= prefix + suffix)
        return 0;
    for (std::size_t i = prefix; i < text.size() - suffix; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return 0;
    return parseNumericSuffix_(name, "BLOB-", ".dat");
}

} // namespace

// ---- materialisation --------------------------------------------------------------------------

bool Materializer_::materializePrimaryLocked(TqMap<TqByteArray, PrimaryRecord_>& out, bool loadBlobValues) {
    TqEmbeddedDb& db = *db_;
    out.clear();
    TqList<TableMeta_> sorted = db.tables_;
    std::sort(sorted.begin(), sorted.end(), compareTableMetaOldestFirst_);
    std::vector<RecordRef_> refs;
    for (const TableMeta_& meta : sorted) {
        if (meta.kind != TableMeta_::Primary)
            continue;
        const auto handle = db.tableHandles_.find(meta.fileName);
        if (handle == db.tableHandles_.end())
            continue;
        if (!handle->second->iterateRefs(refs))
            return false;
        for (const RecordRef_& ref : refs) {
            PrimaryRecord_ record;
            record.sequence = ref.sequence;
            record.deleted = (ref.flags & TableRecord_::Deleted) != 0;
            if (!record.deleted && !decodePrimaryPayload_(ref.value, ref.valueLength, record))
                return false;
            applyToView(out, TqByteArray(ref.key, ref.keyLength), record);
        }
    }
    auto applyMemTable = [&](const MemTable_& memTable) {
        if (memTable.primary.isEmpty())
            return; // nothing to apply, and its key cache is left as it is
        const TqList<TqByteArray>& keys =
            memTable.orderedPrimaryDirty_ ? memTable.orderedPrimaryKeys() : memTable.orderedPrimary_;
        for (const TqByteArray& key : keys) {
            const auto it = memTable.primary.find(key);
            if (it != memTable.primary.end())
                applyToView(out, key, it->second);
        }
    };
    for (const MemTable_& memTable : db.immutableMemTables_)
        applyMemTable(memTable);
    applyMemTable(db.activeMemTable_);

    for (auto it = out.begin(); it != out.end();) {
        PrimaryRecord_& record = it->second;
        if (record.deleted) {
            it = out.erase(it);
            continue;
        }
        if (loadBlobValues && !record.valueInline && record.hasBlobRef) {
            if (!readBlobValue_(db.blobDir_, record.blobFileId, record.blobOffset, record.blobLength,
                                record.blobCrc32, record.value))
                return false;
            db.blobBytesRead_ += record.blobLength;
            record.valueInline = true; // the reference fields keep their values: they count live bytes
        }
        ++it;
    }
    return true;
}

// ---- collection -------------------------------------------------------------------------------

void BlobGcManager_::scheduleBlobGcLocked() {
    TqEmbeddedDb& db = *db_;
    if (db.blobGcRunning_ || db.closing_.load() || db.options_.readOnly || db.compactionRunning_ ||
        db.memTablesHoldDataLocked_())
        return;
    db.blobGcRunning_ = true;
    const JobContext_ context = db.jobContextLocked_();
    TqEmbeddedDb* target = db_;
    auto* job = new TqCallableRunnable([target, context]() { BlobGcManager_(target).runBlobGc(context); });
    // A refused job would leave the flag set for good, and no collection would ever run again.
    if (!db.workerPool_.start(job, 0)) {
        db.blobGcRunning_ = false;
        tqCriticalC("tq.core.storage.tqembeddeddb") << "blob collection not started: the worker pool refused the job";
    }
}

void BlobGcManager_::runBlobGc(const JobContext_& context) {
    TqEmbeddedDb& db = *db_;
    // Clears the running flag, unless the database has been reset meanwhile (the flag then belongs
    // to its next life). Needs the mutex.
    auto clearRunningLocked = [&]() {
        if (db.closeGeneration_.load() == context.generation)
            db.blobGcRunning_ = false;
    };
    auto stop = [&](const TqString& failure = TqString()) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        clearRunningLocked();
        if (!failure.isEmpty())
            tqCriticalC("tq.core.storage.tqembeddeddb") << failure;
    };
    auto busyLocked = [&]() {
        return db.jobStopped_(context) || db.options_.readOnly || db.compactionRunning_ ||
               db.memTablesHoldDataLocked_();
    };

    // Without a numbered blob file nothing can qualify: the view (every live value, read with the
    // mutex held) is then not worth building.
    bool anyBlobFile = false;
    for (const TqString& path : tqDbPlatform::listFiles(context.blobDir, "BLOB-", ".dat"))
        anyBlobFile = anyBlobFile || blobIdOf(path) != 0;
    if (!anyBlobFile)
        return stop();

    // 1. The view, under the mutex.
    TqMap<TqByteArray, PrimaryRecord_> view;
    uint64_t manifestId = 0;
    uint64_t lastSequence = 0;
    TqList<TableMeta_> oldTables;
    std::set<uint64_t> undeletable;
    {
        std::lock_guard<std::mutex> lock(db.mutex_);
        if (busyLocked()) {
            clearRunningLocked();
            return;
        }
        for (const TableMeta_& meta : db.tables_) {
            if (meta.kind != TableMeta_::Primary)
                continue;
            // A listed table without a reader says nothing of the blob bytes it refers to; collecting
            // now could delete them.
            if (!db.tableHandles_.contains(meta.fileName)) {
                clearRunningLocked();
                return;
            }
            oldTables.push_back(meta);
        }
        if (!Materializer_(&db).materializePrimaryLocked(view, true)) {
            clearRunningLocked();
            return;
        }
        manifestId = db.manifestId_;
        lastSequence = db.lastSequence_;
        undeletable = db.undeletableBlobIds_;
    }

    // 2. Is any blob file worth collecting? At least 30 % of its bytes dead, or none referenced.
    const TqList<TqString> blobFiles = tqDbPlatform::listFiles(context.blobDir, "BLOB-", ".dat");
    TqHash<uint64_t, uint64_t> live;
    for (const auto& [key, record] : view)
        if (record.hasBlobRef)
            live[record.blobFileId] += record.blobLength;
    bool qualifies = false;
    for (const TqString& path : blobFiles) {
        const uint64_t id = blobIdOf(path);
        if (id == 0 || undeletable.count(id) != 0)
            continue;
        tqDbPlatform::RandomAccessFile file;
        if (!file.open(path, tqDbPlatform::RandomAccessFile::ReadOnly))
            continue;
        const uint64_t size = file.size();
        const uint64_t liveBytes = live.value(id, 0);
        if (liveBytes == 0 || (size != 0 && liveBytes < size && size * 30 <= (size - liveBytes) * 100)) {
            qualifies = true;
            break;
        }
    }
    if (!qualifies)
        return stop();

    // 3. The rewrite: every live record, in key order, into one level-1 table and one blob file.
    TableMeta_ meta;
    bool madeTable = false;
    uint64_t blobId = 0;
    tqDbPlatform::RandomAccessFile blobFile;
    std::shared_ptr<TableHandle_> handle;
    auto newBlobPath = [&]() { return tqDbPlatform::joinPath(context.blobDir, blobFileName_(blobId)); };
    auto deleteNewFiles = [&]() {
        if (madeTable)
            ::unlink(tqDbPlatform::joinPath(context.tablesDir, meta.fileName).c_str());
        if (blobId != 0)
            ::unlink(newBlobPath().c_str());
    };
    if (!view.empty()) {
        meta.kind = TableMeta_::Primary;
        meta.level = 1;
        if (!db.takeJobFileId_(context, meta.fileId))
            return stop();
        meta.fileName = levelOneFileName(meta.fileId);

        TableBuilder_ builder(context.stagingDir, context.tablesDir);
        TqDbStatus status = builder.start(meta, view.size());
        if (!status.ok())
            return stop(status.message);
        std::optional<BlobAppendBatch_> blobs;
        std::string payload;
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        for (const auto& [key, record] : view) {
            // Close may be waiting: a long rewrite ends at the next record instead.
            if (db.jobStopped_(context)) {
                blobFile.close();
                deleteNewFiles();
                return stop();
            }
            payload.clear();
            uint32_t flags = 0;
            if (static_cast<uint64_t>(record.value.size()) > context.options.blobThresholdBytes) {
                if (blobId == 0 && !db.takeJobFileId_(context, blobId))
                    return stop();
                if (!blobs) {
                    TqString error;
                    if (!blobFile.open(newBlobPath(), tqDbPlatform::RandomAccessFile::AppendSync, &error))
                        return stop(error);
                    blobs.emplace(blobFile, blobId);
                }
                // The bytes stay in the view until the batch is written below.
                const BlobRef_ ref = blobs->add(record.value.constData(), record.value.size());
                appendPrimaryPayload_(payload, record.secondaryKeys, nullptr, 0, &ref);
                flags = TableRecord_::InBlob;
            } else {
                appendPrimaryPayload_(payload, record.secondaryKeys, record.value.constData(), record.value.size(),
                                      nullptr);
            }
            if (minSequence == 0 || record.sequence < minSequence)
                minSequence = record.sequence;
            maxSequence = std::max(maxSequence, record.sequence);
            status = builder.add(key.constData(), key.size(), record.sequence, flags, payload.data(), payload.size());
            if (!status.ok()) {
                blobFile.close();
                deleteNewFiles();
                return stop(status.message);
            }
        }
        if (blobs) {
            uint64_t written = 0;
            TqString error;
            if (!blobs->write(&written, &error))
                return stop(error);
            {
                std::lock_guard<std::mutex> lock(db.mutex_);
                db.blobBytesWritten_ += written;
            }
            // The new blob file's directory entry is made durable before a manifest names a table
            // that refers to it.
            if (!blobFile.sync(&error) || !tqDbPlatform::syncDirectory(context.blobDir, &error)) {
                blobFile.close();
                deleteNewFiles();
                return stop(error);
            }
        }
        blobFile.close();
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        meta.recordCount = builder.recordCount();
        meta.blobFileId = blobFileHasDataIn_(context.blobDir, blobId) ? blobId : 0;
        status = builder.finish(meta);
        if (!status.ok()) {
            deleteNewFiles();
            return stop(status.message);
        }
        madeTable = true;
        handle = std::make_shared<TableHandle_>();
        if (!handle->open(context.rootDir, meta, context.options, context.readCache, status)) {
            deleteNewFiles();
            return stop(status.message);
        }
    }

    // 4. Install, unless anything was written, flushed or compacted meanwhile.
    {
        std::unique_lock<std::mutex> lock(db.mutex_);
        if (busyLocked() || db.lastSequence_ != lastSequence || db.manifestId_ != manifestId) {
            clearRunningLocked();
            lock.unlock();
            deleteNewFiles();
            return;
        }
        TqList<TableMeta_> added;
        TqList<std::shared_ptr<TableHandle_>> addedHandles;
        if (madeTable) {
            added.push_back(meta);
            addedHandles.push_back(handle);
        }
        const TqDbStatus status = ManifestStore_(&db).replaceTablesLocked(oldTables, added, addedHandles);
        if (!status.ok()) {
            clearRunningLocked();
            tqCriticalC("tq.core.storage.tqembeddeddb") << status.message;
            lock.unlock();
            deleteNewFiles();
            return;
        }
        db.blobGcRunning_ = false;
    }

    // The old files are listed nowhere now.
    for (const TableMeta_& old : oldTables)
        ::unlink(tqDbPlatform::joinPath(context.tablesDir, old.fileName).c_str());
    for (const TqString& path : blobFiles) {
        const uint64_t id = blobIdOf(path);
        if (id == 0 || id == blobId)
            continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && undeletable.count(id) == 0) {
            const TqString reason = std::strerror(errno);
            std::lock_guard<std::mutex> lock(db.mutex_);
            if (db.closeGeneration_.load() == context.generation)
                db.undeletableBlobIds_.insert(id);
            tqCriticalC("tq.core.storage.tqembeddeddb") << "blob collection could not delete " << path << ": " << reason;
        }
    }
}

} // namespace tqEmbeddedDbDetail
