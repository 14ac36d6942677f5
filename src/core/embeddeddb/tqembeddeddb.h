#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ipc/tqipcsignal.h"
#include "core/threads/tqthreadpool.h"
#include "core/embeddeddb/tqdbplatform.h"
#include "core/embeddeddb/tqdbstatus.h"
#include "core/embeddeddb/tqembeddeddbmemtable.h"
#include "core/embeddeddb/tqembeddeddboptions.h"
#include "core/embeddeddb/tqembeddeddbrecords.h"
#include "core/embeddeddb/tqembeddeddbtablehandle.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqhash.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

class TqEmbeddedDbTestAccess;

namespace tqEmbeddedDbDetail {

// Helpers that work on a database's members directly. Each holds only the database pointer: build
// one on the stack and call one operation.
class ManifestStore_ {
public:
    explicit ManifestStore_(TqEmbeddedDb* db) : db_(db) {}
    // Writes the next manifest file and points "CURRENT" at it. Needs the mutex held.
    TqDbStatus persistManifestLocked();

private:
    TqEmbeddedDb* db_;
};

// Level-0 compaction and blob collection are offered a chance to start after every flush; the jobs
// themselves arrive with the background workers, until then nothing is queued.
class CompactionManager_ {
public:
    explicit CompactionManager_(TqEmbeddedDb* db) : db_(db) {}
    void compactL0Locked() {}

private:
    [[maybe_unused]] TqEmbeddedDb* db_;
};

class BlobGcManager_ {
public:
    explicit BlobGcManager_(TqEmbeddedDb* db) : db_(db) {}
    void scheduleBlobGcLocked() {}

private:
    [[maybe_unused]] TqEmbeddedDb* db_;
};

// The id between prefix and suffix of a database file name ("BLOB-12.dat" -> 12); 0 when the name
// does not fit or the middle is not a number (which is logged).
uint64_t parseNumericSuffix_(const TqString& name, const TqString& prefix, const TqString& suffix);

} // namespace tqEmbeddedDbDetail

// One embedded log-structured key-value database: the memtables that collect writes, the live table
// files with their open readers, blob files for large values, and the manifest that names the live
// tables. All metadata is guarded by the one mutex_; long file work (writing tables and blob values,
// opening readers) runs without it, installing results and writing the manifest with it held.
//
// Not copyable or movable. Members whose names end in "Locked" expect mutex_ held.
class TqEmbeddedDb {
public:
    TqEmbeddedDb();
    ~TqEmbeddedDb();
    TqEmbeddedDb(const TqEmbeddedDb&) = delete;
    TqEmbeddedDb& operator=(const TqEmbeddedDb&) = delete;

private:
    friend class tqEmbeddedDbDetail::ManifestStore_;
    friend class tqEmbeddedDbDetail::TableWriter_;
    friend class tqEmbeddedDbDetail::CompactionManager_;
    friend class tqEmbeddedDbDetail::BlobGcManager_;
    friend class ::TqEmbeddedDbTestAccess;

    using MemTable_ = tqEmbeddedDbDetail::MemTable_;
    using TableMeta_ = tqEmbeddedDbDetail::TableMeta_;
    using TableHandle_ = tqEmbeddedDbDetail::TableHandle_;
    using PrimaryRecord_ = tqEmbeddedDbDetail::PrimaryRecord_;

    // Recomputes primaryHandles_, secondaryHandles_ (newest first) and raises maxPrimaryKey_ from
    // tables_ and tableHandles_.
    void rebuildTableCachesLocked_();
    // Takes the tables out of tables_ (first entry of each name) and tableHandles_; deletes no file.
    void removeTablesLocked_(const TqList<TableMeta_>& tables);

    // Appends a live inline value longer than the blob threshold to the open blob file and turns
    // the record into a reference to it. True when there was nothing to do; false, with the record
    // unchanged, when the append failed. Takes mutex_ only for the byte counter.
    bool externalizeBlobValueToFile_(tqDbPlatform::RandomAccessFile& file, uint64_t blobFileId,
                                     PrimaryRecord_& record);
    // Whether the blob file exists and holds at least one byte.
    bool blobFileHasData_(uint64_t blobFileId) const;

    // Takes every memtable out of the database, merges them and flushes the result at level 0.
    // Failures are logged, not returned.
    void flushAllSync_();
    // Writes the memtable as tables of the given level (blob values moved to one blob file), opens
    // them and installs them with a new manifest. Called without mutex_.
    TqDbStatus flushMemTable_(const MemTable_& memTable, int level);

    // The lowest log id whose writes are not all in table files, from activeWalId_ and the walIds
    // of the memtables still in memory.
    uint64_t recomputeReplayFromWalIdLocked_() const;

    std::mutex mutex_;
    std::atomic<bool> open_{false};
    TqEmbeddedDbOptions options_;
    TqString rootDir_;
    TqString walDir_;
    TqString tablesDir_;
    TqString blobDir_;
    TqString stagingDir_;

    // The manifest counters: saved and restored together around every manifest write that may fail.
    uint64_t manifestId_ = 0; // id of the next manifest file to write
    uint64_t maxSequence_ = 0;
    uint64_t replayFromWalId_ = 1;
    uint64_t activeWalId_ = 1;
    uint64_t nextWalId_ = 2;
    uint64_t nextTableId_ = 1; // table and blob files share this counter

    TqList<TableMeta_> tables_; // manifest order
    MemTable_ activeMemTable_;
    TqList<MemTable_> immutableMemTables_; // oldest first
    TqHash<TqString, std::shared_ptr<TableHandle_>> tableHandles_;
    TqList<std::shared_ptr<TableHandle_>> primaryHandles_;
    TqHash<TqString, TqList<std::shared_ptr<TableHandle_>>> secondaryHandles_;
    int lockFd_ = -1;
    tqDbPlatform::RandomAccessFile walFile_;
    bool compactionRunning_ = false;
    bool blobGcRunning_ = false;
    // Read by background jobs without the mutex, so atomic; set first by close.
    std::atomic<bool> closing_{false};
    uint64_t lastSequence_ = 0;
    uint64_t durableSequence_ = 0;
    TqByteArray maxPrimaryKey_;

    uint64_t flushCount_ = 0;
    uint64_t compactionCount_ = 0;
    uint64_t blobBytesWritten_ = 0;
    uint64_t blobBytesRead_ = 0;

    TqThreadPool workerPool_;
    std::shared_ptr<tqEmbeddedDbDetail::ReadCacheManager_> readCache_;
    // Address and handle of the change channel on which each manifest write announces
    // (lastSequence_, next manifest id) when options_.publishChanges is set; null when none. The
    // signal keeps a pointer to the address, so the address is declared (and outlives it) first.
    std::unique_ptr<tq::ipc::Registry> ipcAddress_;
    std::unique_ptr<tq::ipc::Signal<uint64_t, uint64_t>> changeSignal_;
};
