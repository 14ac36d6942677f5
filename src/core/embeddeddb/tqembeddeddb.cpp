#include "core/embeddeddb/tqembeddeddb.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/base/tqdebug.h"
#include "core/embeddeddb/tqembeddeddbblobstore.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "core/threads/tqrunnable.h"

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

// The large temporary arrays of a flush (its sorted entries) are mapped straight from the system,
// populated at once, and given back whole. Drawn from the heap instead, a request of that size
// first has the allocator sort out every small block a freed memtable left behind, which can take
// as long as sorting the entries.
template <typename T> struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U> PageAllocator(const PageAllocator<U>&) {}
    static constexpr std::size_t kMappedFrom = 1 << 20; // bytes; smaller arrays come from the heap

    T* allocate(std::size_t n) {
        if (n * sizeof(T) < kMappedFrom)
            return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                         -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) < kMappedFrom)
            ::operator delete(p);
        else
            ::munmap(p, n * sizeof(T));
    }
    template <typename U> bool operator==(const PageAllocator<U>&) const { return true; }
};

template <typename T> using PageVector = std::vector<T, PageAllocator<T>>;

// Orders keys as TqByteArray::operator< does: unsigned bytes over the shorter length, then the
// shorter first.
bool keyLess(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
    const int c = std::memcmp(a, b, std::min(aLength, bLength));
    return c != 0 ? c < 0 : aLength < bLength;
}

// The first eight bytes of the key from `at`, big-endian, zero-padded: comparing two of these as
// numbers compares those bytes as TqByteArray does, padding sorting below every real byte.
uint64_t keyWord(const TqByteArray& key, std::size_t at) {
    uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i)
        word = (word << 8) | (at + i < key.size() ? static_cast<unsigned char>(key.constData()[at + i]) : 0u);
    return word;
}

// Maps of at least this many entries are gathered and sorted by several threads.
constexpr std::size_t kParallelSortFrom = 65536;

// The entries of a key-hashed map in ascending key order. Pointers to the entries are sorted (no
// key is copied or moved); the first sixteen bytes of each key travel beside its pointer, so most
// comparisons never leave the sorted array.
//
// Reaching the entries is what costs: they lie all over memory, and each key's bytes lie apart from
// its entry again. The loads of a batch of keys are therefore started before the batch is read, so
// that they overlap; and a large map is split by ranges of its buckets among up to four threads
// (the calling one included), which gather and sort their parts side by side before the parts are
// merged.
template <typename Map> PageVector<const typename Map::value_type*> sortedEntries(const Map& map) {
    using Entry = typename Map::value_type;
    struct Item {
        uint64_t high; // key bytes 0..7
        uint64_t low;  // key bytes 8..15
        const Entry* entry;
    };
    auto less = [](const Item& a, const Item& b) {
        if (a.high != b.high)
            return a.high < b.high;
        if (a.low != b.low)
            return a.low < b.low;
        const TqByteArray& x = a.entry->first;
        const TqByteArray& y = b.entry->first;
        return keyLess(x.constData(), x.size(), y.constData(), y.size());
    };
    // Collects entries in batches whose keys were asked for ahead.
    struct Gatherer {
        explicit Gatherer(PageVector<Item>& out) : items(out) {}
        PageVector<Item>& items;
        const Entry* batch[32] = {};
        std::size_t pending = 0;
        void add(const Entry& entry) {
            __builtin_prefetch(entry.first.constData());
            batch[pending++] = &entry;
            if (pending == 32)
                drain();
        }
        void drain() {
            for (std::size_t i = 0; i < pending; ++i)
                items.push_back(Item{keyWord(batch[i]->first, 0), keyWord(batch[i]->first, 8), batch[i]});
            pending = 0;
        }
    };

    const unsigned parts =
        map.size() >= kParallelSortFrom ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u) : 1u;
    std::vector<PageVector<Item>> sorted(parts);
    if (parts == 1) {
        sorted[0].reserve(map.size());
        Gatherer gatherer{sorted[0]};
        for (const Entry& entry : map)
            gatherer.add(entry);
        gatherer.drain();
        std::sort(sorted[0].begin(), sorted[0].end(), less);
    } else {
        const std::size_t buckets = map.bucket_count();
        auto gather = [&](unsigned part) {
            PageVector<Item>& items = sorted[part];
            items.reserve(map.size() / parts + map.size() / 16);
            Gatherer gatherer{items};
            for (std::size_t b = buckets * part / parts; b < buckets * (part + 1) / parts; ++b)
                for (auto it = map.begin(b); it != map.end(b); ++it)
                    gatherer.add(*it);
            gatherer.drain();
            std::sort(items.begin(), items.end(), less);
        };
        std::vector<std::thread> helpers;
        std::vector<unsigned> inline_;
        for (unsigned part = 1; part < parts; ++part) {
            try {
                helpers.emplace_back(gather, part);
            } catch (const std::system_error&) {
                inline_.push_back(part); // no thread to be had: this one does that part too
            }
        }
        gather(0);
        for (unsigned part : inline_)
            gather(part);
        for (std::thread& helper : helpers)
            helper.join();
    }

    // Merge the sorted parts: each step takes the smallest head.
    PageVector<const Entry*> out;
    out.reserve(map.size());
    std::vector<std::size_t> next(parts, 0);
    for (;;) {
        int best = -1;
        for (unsigned part = 0; part < parts; ++part) {
            if (next[part] == sorted[part].size())
                continue;
            if (best < 0 || less(sorted[part][next[part]], sorted[best][next[best]]))
                best = static_cast<int>(part);
        }
        if (best < 0)
            break;
        out.push_back(sorted[best][next[best]++].entry);
    }
    return out;
}

// Starts the loads of what the walk over `entries` will read a few steps ahead: the entry itself,
// and (once the entry is near) its key's and its value's bytes.
template <typename Entry> void prefetchAhead(const PageVector<const Entry*>& entries, std::size_t at) {
    if (at + 16 < entries.size())
        __builtin_prefetch(entries[at + 16]);
    if (at + 8 < entries.size()) {
        const Entry* near = entries[at + 8];
        __builtin_prefetch(near->first.constData());
        if constexpr (requires { near->second.value; })
            __builtin_prefetch(near->second.value.constData());
    }
}

} // namespace

TqEmbeddedDb::TqEmbeddedDb() = default;

void TqEmbeddedDb::close() {
    LifecycleManager_(this).close();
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

// ---- background jobs --------------------------------------------------------------------------

JobContext_ TqEmbeddedDb::jobContextLocked_() const {
    JobContext_ context;
    context.generation = closeGeneration_.load();
    context.rootDir = rootDir_;
    context.tablesDir = tablesDir_;
    context.stagingDir = stagingDir_;
    context.blobDir = blobDir_;
    context.options = options_;
    context.readCache = readCache_;
    return context;
}

bool TqEmbeddedDb::takeJobFileId_(const JobContext_& context, uint64_t& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the mutex that reset takes: a job never draws from a counter reset has rewound,
    // so it never names (or later deletes) a file of the next life of the directory.
    if (jobStopped_(context))
        return false;
    id = nextTableId_++;
    return true;
}

bool TqEmbeddedDb::memTablesHoldDataLocked_() const {
    return flushesInFlight_ != 0 || !immutableMemTables_.isEmpty() || !activeMemTable_.primary.isEmpty() ||
           !activeMemTable_.secondary.isEmpty();
}

// ---- blob values ------------------------------------------------------------------------------

bool TqEmbeddedDb::externalizeBlobValueToFile_(tqDbPlatform::RandomAccessFile& file, uint64_t blobFileId,
                                               PrimaryRecord_& record) {
    if (blobFileId == 0 || record.deleted || !record.valueInline ||
        static_cast<uint64_t>(record.value.size()) <= options_.blobThresholdBytes)
        return true;
    BlobAppendBatch_ batch(file, blobFileId);
    const BlobRef_ ref = batch.add(record.value.constData(), record.value.size());
    uint64_t written = 0;
    TqString error;
    if (!batch.write(&written, &error)) {
        tqCriticalC("tq.core.storage.tqembeddeddb") << error;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blobBytesWritten_ += written;
    }
    record.hasBlobRef = true;
    record.blobFileId = ref.fileId;
    record.blobOffset = ref.offset;
    record.blobLength = ref.length;
    record.blobCrc32 = ref.crc32;
    record.blobReserved = 0;
    record.value.clear();
    record.valueInline = false;
    return true;
}

bool TqEmbeddedDb::blobFileHasData_(uint64_t blobFileId) const {
    return blobFileHasDataIn_(blobDir_, blobFileId);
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
        if (!pending.isEmpty())
            ++flushesInFlight_; // the records leave the memtables now and reach a table only at install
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

    const TqDbStatus status = flushCountedMemTable_(merged, 0, &merged);
    if (!status.ok())
        tqCriticalC("tq.core.storage.tqembeddeddb") << status.message;
}

TqDbStatus TqEmbeddedDb::flushMemTable_(const MemTable_& memTable, int level) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++flushesInFlight_;
    }
    return flushCountedMemTable_(memTable, level);
}

namespace {

// Gives a flush's count in flushesInFlight_ back once: at install, with the mutex held, or on the
// way out of a failed flush.
class FlushInFlight {
public:
    FlushInFlight(std::mutex& mutex, uint64_t& count) : mutex_(mutex), count_(count) {}
    ~FlushInFlight() {
        if (!held_)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        --count_;
    }
    FlushInFlight(const FlushInFlight&) = delete;
    FlushInFlight& operator=(const FlushInFlight&) = delete;
    void releaseLocked() {
        if (held_)
            --count_;
        held_ = false;
    }

private:
    std::mutex& mutex_;
    uint64_t& count_;
    bool held_ = true;
};

} // namespace

// Below this many records a memtable is freed in place: handing it over costs more than it saves.
constexpr std::size_t kReleaseInBackgroundFrom = 65536;

TqDbStatus TqEmbeddedDb::flushCountedMemTable_(const MemTable_& memTable, int level, MemTable_* disposable) {
    FlushInFlight inFlight(mutex_, flushesInFlight_);
    if (memTable.primary.isEmpty() && memTable.secondary.isEmpty())
        return TqDbStatus::success();

    auto takeId = [this]() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextTableId_++;
    };
    TqList<TableMeta_> newTables;
    // Records go into the table file as they are encoded, one scratch payload at a time.
    std::string payload;

    if (!memTable.primary.isEmpty()) {
        TableMeta_ meta;
        meta.kind = TableMeta_::Primary;
        meta.level = level;
        meta.fileId = takeId();
        meta.fileName = tableFileName(level, meta.fileId);

        // A sorted-key cache that is current is followed as it stands (keys it lists without a
        // record are skipped); otherwise the entries are sorted here, without copying their keys.
        PageVector<const PrimaryMap_::value_type*> entries;
        if (memTable.orderedPrimaryDirty_) {
            entries = sortedEntries(memTable.primary);
        } else {
            entries.reserve(memTable.orderedPrimary_.size());
            for (const TqByteArray& key : memTable.orderedPrimary_) {
                const auto it = memTable.primary.find(key);
                if (it != memTable.primary.end())
                    entries.push_back(&*it);
            }
        }

        TableBuilder_ builder(stagingDir_, tablesDir_);
        TqDbStatus status = builder.start(meta, entries.size());
        if (!status.ok())
            return status;
        uint64_t blobId = memTable.blobFileId;
        tqDbPlatform::RandomAccessFile blobFile;
        std::optional<BlobAppendBatch_> blobs;
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        for (std::size_t at = 0; at < entries.size(); ++at) {
            prefetchAhead(entries, at);
            const PrimaryMap_::value_type* entry = entries[at];
            const TqByteArray& key = entry->first;
            const PrimaryRecord_& stored = entry->second;
            foldSequence(stored.sequence, minSequence, maxSequence);
            uint32_t flags = 0;
            payload.clear();
            if (stored.deleted) {
                flags = TableRecord_::Deleted;
            } else if (stored.valueInline && static_cast<uint64_t>(stored.value.size()) > options_.blobThresholdBytes) {
                if (blobId == 0)
                    blobId = takeId();
                if (!blobs) {
                    TqString error;
                    if (!blobFile.open(tqDbPlatform::joinPath(blobDir_, blobFileName_(blobId)),
                                       tqDbPlatform::RandomAccessFile::AppendSync, &error))
                        return TqDbStatus::make(TqDbStatus::IoError, error);
                    blobs.emplace(blobFile, blobId);
                }
                // The value joins the blob batch; its record already carries the reference the
                // value will have once the batch is written, below, before anything names it.
                const BlobRef_ ref = blobs->add(stored.value.constData(), stored.value.size());
                flags = TableRecord_::InBlob;
                appendPrimaryPayload_(payload, stored.secondaryKeys, nullptr, 0, &ref);
            } else if (stored.valueInline) {
                appendPrimaryPayload_(payload, stored.secondaryKeys, stored.value.constData(), stored.value.size(),
                                      nullptr);
            } else {
                flags = TableRecord_::InBlob;
                const BlobRef_ ref{stored.blobFileId, stored.blobOffset, stored.blobLength, stored.blobCrc32,
                                   stored.blobReserved};
                appendPrimaryPayload_(payload, stored.secondaryKeys, nullptr, 0, &ref);
            }
            status = builder.add(key.constData(), key.size(), stored.sequence, flags, payload.data(), payload.size());
            if (!status.ok())
                return status;
        }
        if (blobs) {
            // One gathered write makes every value of this flush durable (the file is AppendSync).
            uint64_t written = 0;
            TqString error;
            if (!blobs->write(&written, &error)) {
                tqCriticalC("tq.core.storage.tqembeddeddb") << error;
                return TqDbStatus::make(TqDbStatus::IoError, "failed to externalize blob value");
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                blobBytesWritten_ += written;
            }
            if (!blobFile.sync(&error))
                return TqDbStatus::make(TqDbStatus::IoError, error);
            // The blob file may be new: its directory entry must be durable before a manifest
            // names a table that refers to it.
            if (!tqDbPlatform::syncDirectory(blobDir_, &error))
                return TqDbStatus::make(TqDbStatus::IoError, error);
        }
        // The records are in the table file's blocks and their large values in the blob file: the
        // caller's memtable need not keep them. A million records take about as long to free as to
        // write, so a large map is freed by the worker pool while this flush goes on and returns.
        if (disposable && disposable->primary.size() >= kReleaseInBackgroundFrom) {
            entries.clear();
            auto* release = new TqCallableRunnable(
                [doomed = std::make_shared<PrimaryMap_>(std::move(disposable->primary))]() mutable { doomed.reset(); });
            if (!workerPool_.tryStart(release))
                delete release; // the pool takes nothing now (it waits or shuts down): freed here
            disposable->primary = PrimaryMap_();
            disposable->orderedPrimary_.clear();
            disposable->orderedPrimaryDirty_ = true;
        }
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        meta.recordCount = builder.recordCount();
        meta.blobFileId = blobFileHasData_(blobId) ? blobId : 0;
        blobFile.close();
        status = builder.finish(meta);
        if (!status.ok())
            return status;
        newTables.push_back(std::move(meta));
    }

    TqList<TqString> indexNames = memTable.secondary.keys();
    std::sort(indexNames.begin(), indexNames.end(),
              [](const TqString& a, const TqString& b) { return a.toStdString() < b.toStdString(); });
    for (const TqString& indexName : indexNames) {
        const SecondaryMap_& index = memTable.secondary.find(indexName)->second;
        if (index.isEmpty())
            continue;
        TableMeta_ meta;
        meta.kind = TableMeta_::Secondary;
        meta.level = level;
        meta.fileId = takeId();
        meta.fileName = tableFileName(level, meta.fileId);
        meta.indexName = indexName;

        PageVector<const SecondaryMap_::value_type*> entries;
        const auto dirty = memTable.orderedSecondaryDirty_.find(indexName);
        const auto cached = memTable.orderedSecondary_.find(indexName);
        if (dirty != memTable.orderedSecondaryDirty_.end() && !dirty->second &&
            cached != memTable.orderedSecondary_.end()) {
            entries.reserve(cached->second.size());
            for (const TqByteArray& key : cached->second) {
                const auto it = index.find(key);
                if (it != index.end())
                    entries.push_back(&*it);
            }
        } else {
            entries = sortedEntries(index);
        }

        TableBuilder_ builder(stagingDir_, tablesDir_);
        TqDbStatus status = builder.start(meta, entries.size());
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        for (const SecondaryMap_::value_type* entry : entries) {
            if (!status.ok())
                return status;
            foldSequence(entry->second.sequence, minSequence, maxSequence);
            status = builder.add(entry->first.constData(), entry->first.size(), entry->second.sequence,
                                 entry->second.flags, nullptr, 0);
        }
        if (!status.ok())
            return status;
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        meta.recordCount = builder.recordCount();
        status = builder.finish(meta);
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
    inFlight.releaseLocked(); // installed or not, the records are no longer in flight after this step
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
