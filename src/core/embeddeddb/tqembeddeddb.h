#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/embeddeddb/tqdbplatform.h"
#include "core/embeddeddb/tqdbstatus.h"
#include "core/embeddeddb/tqembeddeddbmemtable.h"
#include "core/embeddeddb/tqembeddeddboptions.h"
#include "core/embeddeddb/tqembeddeddbrecords.h"
#include "core/embeddeddb/tqembeddeddbtablehandle.h"
#include "core/ipc/tqipcsignal.h"
#include "core/threads/tqthreadpool.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqhash.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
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
    // Takes `removed` out of the table list, adds `added` with their open handles, and persists the
    // manifest. When the manifest cannot be written the tables, handles and counters are put back
    // as they were, so the database keeps serving what the last manifest on disk says. Needs the
    // mutex held.
    TqDbStatus replaceTablesLocked(const TqList<TableMeta_>& removed, const TqList<TableMeta_>& added,
                                   const TqList<std::shared_ptr<TableHandle_>>& addedHandles);
    // For the code that loads a database from its directory, once tables_ and the counters hold what
    // the manifest named `currentManifest` says (empty: no manifest was loaded). Removes the files
    // of the database's own name patterns that it does not name: other manifests and interrupted
    // atomic writes in the root, tables not listed, table files left in staging, and blob files no
    // listed table refers to (kept all when a listed table cannot be read). Raises nextTableId_
    // above every table and blob id present, so a new file never takes the name of a leftover one.
    // Needs the mutex held.
    void removeUnlistedFilesLocked(const TqString& currentManifest);

private:
    TqEmbeddedDb* db_;
};

// What a background job took from the database when it was queued: the close generation it
// belongs to, and the directories, options and read cache it works with. Close resets the database
// while a late job may still run; the job then keeps to these copies, so it never works relative to
// an emptied directory, and the generation tells it that its database has gone.
struct JobContext_ {
    uint64_t generation = 0;
    TqString rootDir;
    TqString tablesDir;
    TqString stagingDir;
    TqString blobDir;
    TqEmbeddedDbOptions options;
    std::shared_ptr<ReadCacheManager_> readCache;
};

// Level-0 compaction: folds every level-0 table into new level-1 tables (one for the primary records,
// one per secondary index), one job at a time on the database's worker pool.
class CompactionManager_ {
public:
    explicit CompactionManager_(TqEmbeddedDb* db) : db_(db) {}
    // Queues a job when a group (the primary tables or one index's tables) has 4 level-0 tables.
    // Needs the mutex held.
    void compactL0Locked();
    // The job body, on a worker without the mutex: merges the listed tables, writes, opens and
    // installs the outputs with a new manifest, then deletes the inputs.
    void runL0Compaction(TqList<TableMeta_> primary, TqHash<TqString, TqList<TableMeta_>> indexes,
                         const JobContext_& context);

private:
    TqEmbeddedDb* db_;
};

// Blob collection: rewrites all live primary data into one level-1 table and one blob file when a
// blob file holds at least 30 % dead bytes, then deletes the old tables and blob files.
class BlobGcManager_ {
public:
    explicit BlobGcManager_(TqEmbeddedDb* db) : db_(db) {}
    // Queues a job while the database is quiet (no memtable data, no compaction, not closing, not
    // read-only). Needs the mutex held.
    void scheduleBlobGcLocked();
    // The job body, on a worker without the mutex.
    void runBlobGc(const JobContext_& context);

private:
    TqEmbeddedDb* db_;
};

// Builds the newest view of every live primary record from the tables and memtables.
class Materializer_ {
public:
    explicit Materializer_(TqEmbeddedDb* db) : db_(db) {}
    // Replaces out with one record per live key (the highest sequence wins; on equal sequences the
    // one read first, tables before memtables). With loadBlobValues, values kept in blob files are
    // read back, checked against their CRC and made inline. False when a table, payload or blob
    // value cannot be read. Needs the mutex held.
    bool materializePrimaryLocked(TqMap<TqByteArray, PrimaryRecord_>& out, bool loadBlobValues);

private:
    TqEmbeddedDb* db_;
};

// Close and reset. Close stops new background work, makes the queued writes durable through the
// writer thread, stops it, fails what is still queued, flushes the memtables, gives running jobs
// up to 15 s, drops the change subscription and channel, closes the log file, releases the
// directory lock and returns the object to its never-opened state.
class LifecycleManager_ {
public:
    explicit LifecycleManager_(TqEmbeddedDb* db) : db_(db) {}
    // Without the mutex and not on a worker of the database's pool. Again, or on a database never
    // opened, it only resets.
    void close();
    // Completes every queued write with {5, "database is closing"}.
    void drainPendingWrites();
    // Withdraws the change subscription from the subscribers table and removes its poll task.
    void dropChangeSubscription();
    // Back to the never-opened state; takes the mutex. Writes still queued complete with code 5.
    void resetState();

private:
    TqEmbeddedDb* db_;
};

// The id between prefix and suffix of a database file name ("BLOB-12.dat" -> 12); 0 when the name
// does not fit or the middle is not a number (which is logged).
uint64_t parseNumericSuffix_(const TqString& name, const TqString& prefix, const TqString& suffix);

} // namespace tqEmbeddedDbDetail

// One embedded log-structured key-value database: the memtables that collect writes, the live table
// files with their open readers, blob files for large values, and the manifest that names the live
// tables. All metadata is guarded by the one mutex_; long file work (writing tables and blob values,
// opening readers) runs without it, installing results and writing the manifest with it held.
// Level-0 compaction and blob collection run on the database's own worker pool, one of each kind at
// a time.
//
// Not copyable or movable. Members whose names end in "Locked" expect mutex_ held. The destructor
// closes the database and then waits, without a deadline, for jobs that outlived close's wait.
class TqEmbeddedDb {
public:
    TqEmbeddedDb();
    ~TqEmbeddedDb();
    TqEmbeddedDb(const TqEmbeddedDb&) = delete;
    TqEmbeddedDb& operator=(const TqEmbeddedDb&) = delete;

    // Shuts the database down and returns it to its never-opened state (LifecycleManager_::close).
    // Not from a job of the database's own pool.
    void close();

private:
    friend class tqEmbeddedDbDetail::ManifestStore_;
    friend class tqEmbeddedDbDetail::TableWriter_;
    friend class tqEmbeddedDbDetail::CompactionManager_;
    friend class tqEmbeddedDbDetail::BlobGcManager_;
    friend class tqEmbeddedDbDetail::Materializer_;
    friend class tqEmbeddedDbDetail::LifecycleManager_;
    friend class ::TqEmbeddedDbTestAccess;

    using MemTable_ = tqEmbeddedDbDetail::MemTable_;
    using TableMeta_ = tqEmbeddedDbDetail::TableMeta_;
    using TableHandle_ = tqEmbeddedDbDetail::TableHandle_;
    using PrimaryRecord_ = tqEmbeddedDbDetail::PrimaryRecord_;
    using JobContext_ = tqEmbeddedDbDetail::JobContext_;

    // One queued write, completed by the writer thread (or with code 5 by close) under its mutex.
    struct WriteRequest_ {
        bool done = false;
        TqDbStatus status;
        std::mutex mutex;
        std::condition_variable doneCv;
    };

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
    // flushMemTable_ for a caller that has counted the flush in flushesInFlight_ already; the count
    // is given back when the flush installs or fails. With `disposable` (the caller's own memtable,
    // the one being flushed) a large map of primary records is handed to the worker pool to be
    // freed as soon as the records are in the table file and the blob file; the memtable is then
    // left without them.
    TqDbStatus flushCountedMemTable_(const MemTable_& memTable, int level, MemTable_* disposable = nullptr);

    // The lowest log id whose writes are not all in table files, from activeWalId_ and the walIds
    // of the memtables still in memory.
    uint64_t recomputeReplayFromWalIdLocked_() const;

    // What a job queued now works with.
    JobContext_ jobContextLocked_() const;
    // Whether the job's database is closing or was closed since the job was queued.
    bool jobStopped_(const JobContext_& context) const {
        return closing_.load() || closeGeneration_.load() != context.generation;
    }
    // The next table or blob id for a job, or false when the job must stop.
    bool takeJobFileId_(const JobContext_& context, uint64_t& id);
    // Whether some memtable holds data (blob collection runs only on a quiet database).
    bool memTablesHoldDataLocked_() const;

    std::mutex mutex_;
    std::condition_variable durableCv_; // with mutex_: the writer's progress, and its end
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

    // The writer thread (started by the opening code) and the state it shares with close.
    std::deque<std::shared_ptr<WriteRequest_>> writeQueue_;
    std::condition_variable writerCv_; // with mutex_: wakes the writer
    std::thread writerThread_;
    bool writerRunning_ = false;
    bool writerStop_ = false;
    bool writerIdle_ = false;
    bool writerFlushRequested_ = false;

    bool compactionRunning_ = false;
    bool blobGcRunning_ = false;
    // Flushes between taking their memtables and installing their tables. Their records are then
    // in no memtable and in no listed table, and their blob file is referenced by nothing yet, so
    // blob collection waits for them as it waits for memtable data.
    uint64_t flushesInFlight_ = 0;
    // Read by background jobs without the mutex, so atomic; set first by close, cleared by reset.
    std::atomic<bool> closing_{false};
    // Raised by every close and reset, which never lower it: a job queued before it moved finds its
    // database gone even after reset cleared closing_.
    std::atomic<uint64_t> closeGeneration_{0};
    uint64_t lastSequence_ = 0;
    uint64_t durableSequence_ = 0;
    uint64_t writerCounter_ = 1;
    TqByteArray maxPrimaryKey_;
    TqByteArray writerBufferB_;
    TqDbStatus writerStatus_; // the writer's first failure; code 0 when none
    // Blob files a collection could not delete: never picked again, or every run would rewrite all.
    std::set<uint64_t> undeletableBlobIds_;

    uint64_t flushCount_ = 0;
    uint64_t compactionCount_ = 0;
    uint64_t blobBytesWritten_ = 0;
    uint64_t blobBytesRead_ = 0;
    uint64_t queuedWriteBytes_ = 0;

    // How long close waits for running jobs.
    int64_t closeJobWaitMs_ = 15000;

    std::shared_ptr<tqEmbeddedDbDetail::ReadCacheManager_> readCache_;
    // Address and handle of the change channel on which each manifest write announces
    // (lastSequence_, next manifest id) when options_.publishChanges is set; null when none. The
    // signal keeps a pointer to the address, so the address is declared (and outlives it) first.
    std::unique_ptr<tq::ipc::Registry> ipcAddress_;
    std::unique_ptr<tq::ipc::Signal<uint64_t, uint64_t>> changeSignal_;
    // The subscription to the change channel (made by the opening code) and its poll task.
    uint64_t changePollTaskId_ = 0;
    TqString subscriptionDomain_;
    TqString subscriptionObject_;
    TqString subscriptionChannel_;
    uint32_t subscriptionPid_ = 0;
    TqString subscriberObject_;
    bool subscribed_ = false;
    std::atomic<bool> changePending_{false};

    // Declared last, so destroyed first: its destruction waits for every job still queued or
    // running, and those jobs use the members above (the mutex, the read cache, the change channel).
    TqThreadPool workerPool_;
};
