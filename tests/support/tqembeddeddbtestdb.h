#pragma once

// Test-only way into a TqEmbeddedDb: opening and reopening a database directory, putting records
// with sequences straight into the memtables (no log), running a flush, waiting for the background
// jobs, a stand-in writer thread, and reading everything back. The product has no open, write or
// read path yet; this stands in for them so the flush, compaction, blob collection, manifest and
// close code can be driven end to end on real files.
//
// Layout under the root: "tables", "staging", "blobs", "wal", "LOCK" (held with an fcntl write
// lock while open), "CURRENT" and the manifest files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/tqdir.h"
#include "core/embeddeddb/tqembeddeddb.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqmap.h"
#include "support/tqwaitfor.h"

class TqEmbeddedDbTestAccess {
public:
    using MemTable_ = tqEmbeddedDbDetail::MemTable_;
    using TableMeta_ = tqEmbeddedDbDetail::TableMeta_;
    using TableHandle_ = tqEmbeddedDbDetail::TableHandle_;
    using PrimaryRecord_ = tqEmbeddedDbDetail::PrimaryRecord_;
    using View = TqMap<TqByteArray, PrimaryRecord_>;

    static std::string readFile(const std::string& path, bool* ok = nullptr) {
        std::ifstream in(path, std::ios::binary);
        if (ok)
            *ok = static_cast<bool>(in);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Whether another holder could take the database directory's lock now. An open-file-description
    // lock conflicts with the database's record lock even inside this process.
    static bool lockIsFree(const std::string& root) {
        const int fd = ::open((root + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
        ::close(fd);
        return free;
    }

    // Points the database at root, takes the lock and loads "CURRENT", the manifest and every table
    // it names, then removes the database's files that manifest does not name. A missing
    // "CURRENT" opens an empty database.
    static TqDbStatus open(TqEmbeddedDb& db, const std::string& root, const TqEmbeddedDbOptions& options = {}) {
        using tqDbPlatform::joinPath;
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.options_ = options;
        db.rootDir_ = TqString(root);
        db.tablesDir_ = joinPath(db.rootDir_, "tables");
        db.stagingDir_ = joinPath(db.rootDir_, "staging");
        db.blobDir_ = joinPath(db.rootDir_, "blobs");
        db.walDir_ = joinPath(db.rootDir_, "wal");
        for (const TqString* dir : {&db.rootDir_, &db.tablesDir_, &db.stagingDir_, &db.blobDir_, &db.walDir_}) {
            if (!TqDir::mkpathAbsolute(*dir, false))
                return TqDbStatus::make(TqDbStatus::IoError, TqString("cannot create ") + *dir);
        }
        db.lockFd_ = ::open(joinPath(db.rootDir_, "LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (db.lockFd_ < 0 || ::fcntl(db.lockFd_, F_SETLK, &fl) != 0)
            return TqDbStatus::make(TqDbStatus::IoError, "database is locked");
        if (options.readCacheBytes != 0)
            db.readCache_ = std::make_shared<tqEmbeddedDbDetail::ReadCacheManager_>();

        bool haveCurrent = false;
        const std::string current = readFile(joinPath(db.rootDir_, "CURRENT").toStdString(), &haveCurrent);
        TqString currentManifest;
        if (haveCurrent) {
            if (current.size() < 2 || current.back() != '\n')
                return TqDbStatus::make(TqDbStatus::Corruption, "CURRENT is not a file name and a newline");
            bool haveManifest = false;
            currentManifest = TqString(current.substr(0, current.size() - 1));
            const std::string text = readFile(joinPath(db.rootDir_, currentManifest).toStdString(), &haveManifest);
            TqJsonDocument doc;
            TqString error;
            if (!haveManifest || !doc.loadFromJson(TqString(text), error) || !doc.root().isObject())
                return TqDbStatus::make(TqDbStatus::Corruption, TqString("manifest unreadable: ") + error);
            const TqJsonObject m = doc.object();
            db.manifestId_ = static_cast<uint64_t>(m["manifestId"].toLongLong()) + 1;
            db.maxSequence_ = static_cast<uint64_t>(m["maxSequence"].toLongLong());
            db.replayFromWalId_ = static_cast<uint64_t>(m["replayFromWalId"].toLongLong());
            db.activeWalId_ = static_cast<uint64_t>(m["activeWalId"].toLongLong());
            db.nextWalId_ = static_cast<uint64_t>(m["nextWalId"].toLongLong());
            db.nextTableId_ = static_cast<uint64_t>(m["nextTableId"].toLongLong());
            for (const TqJsonValue& value : m["tables"].toArray()) {
                const TqJsonObject t = value.toObject();
                TableMeta_ meta;
                meta.blobFileId = static_cast<uint64_t>(t["blobFileId"].toLongLong());
                meta.fileId = static_cast<uint64_t>(t["fileId"].toLongLong());
                meta.fileName = t["fileName"].toString();
                meta.indexName = t["indexName"].toString();
                meta.kind = static_cast<uint32_t>(t["kind"].toLongLong());
                meta.level = static_cast<int32_t>(t["level"].toLongLong());
                meta.maxSequence = static_cast<uint64_t>(t["maxSequence"].toLongLong());
                meta.minSequence = static_cast<uint64_t>(t["minSequence"].toLongLong());
                meta.recordCount = static_cast<uint64_t>(t["recordCount"].toLongLong());
                auto handle = std::make_shared<TableHandle_>();
                TqDbStatus status;
                if (!handle->open(db.rootDir_, meta, db.options_, db.readCache_, status))
                    return status;
                db.tableHandles_.insert(meta.fileName, handle);
                db.tables_.push_back(meta);
            }
            db.rebuildTableCachesLocked_();
        }
        tqEmbeddedDbDetail::ManifestStore_(&db).removeUnlistedFilesLocked(currentManifest);
        db.lastSequence_ = db.maxSequence_;
        db.durableSequence_ = db.lastSequence_;
        db.activeMemTable_.walId = db.activeWalId_;
        db.open_ = true;
        return TqDbStatus::success();
    }

    // A write with the next sequence into the active memtable; returns the sequence.
    static uint64_t put(TqEmbeddedDb& db, const TqByteArray& key, const TqByteArray& value) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        PrimaryRecord_ record;
        record.sequence = ++db.lastSequence_;
        record.value = value;
        return putLocked(db, key, std::move(record));
    }
    static uint64_t remove(TqEmbeddedDb& db, const TqByteArray& key) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        PrimaryRecord_ record;
        record.sequence = ++db.lastSequence_;
        record.deleted = true;
        return putLocked(db, key, std::move(record));
    }
    static void putSecondary(TqEmbeddedDb& db, const TqString& index, const TqByteArray& key, bool deleted = false) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        tqEmbeddedDbDetail::SecondaryEntry_ entry;
        entry.sequence = ++db.lastSequence_;
        entry.flags = deleted ? 1u : 0u;
        MemTable_& m = db.activeMemTable_;
        m.secondary[index][key] = entry;
        m.orderedSecondaryDirty_.insert(index, true);
        noteSequence(m, entry.sequence, static_cast<uint64_t>(key.size()));
        db.durableSequence_ = db.lastSequence_;
    }
    // Ends the active memtable: it joins the immutable ones and a fresh one takes writes.
    static void rotate(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.immutableMemTables_.push_back(std::move(db.activeMemTable_));
        db.activeMemTable_ = MemTable_();
        db.activeMemTable_.walId = db.activeWalId_;
    }

    // Gives the database its change channel at (domain, object, "changes").
    static tq::ipc::Signal<uint64_t, uint64_t>& attachChangeChannel(TqEmbeddedDb& db, const TqString& domain,
                                                                    const TqString& object) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.ipcAddress_ = std::make_unique<tq::ipc::Registry>(tq::ipc::Registry{domain, object});
        db.changeSignal_ = std::make_unique<tq::ipc::Signal<uint64_t, uint64_t>>(*db.ipcAddress_, "changes");
        return *db.changeSignal_;
    }

    static void flushAll(TqEmbeddedDb& db) { db.flushAllSync_(); }

    // Waits until no compaction or collection is queued or running, nor finishing its deletions.
    // Once both flags are clear no job can queue another, so the pool then drains for good.
    static bool waitForJobs(TqEmbeddedDb& db, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const bool idle = tqtest::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(db.mutex_);
                return !db.compactionRunning_ && !db.blobGcRunning_;
            },
            timeout);
        if (idle)
            db.workerPool_.waitForDone();
        return idle;
    }
    static bool jobsRunning(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        return db.compactionRunning_ || db.blobGcRunning_;
    }
    static void compactL0(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        tqEmbeddedDbDetail::CompactionManager_(&db).compactL0Locked();
    }
    static void scheduleBlobGc(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        tqEmbeddedDbDetail::BlobGcManager_(&db).scheduleBlobGcLocked();
    }
    // The view blob collection builds, values read back.
    static bool materialize(TqEmbeddedDb& db, View& out, bool loadBlobValues = true) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        return tqEmbeddedDbDetail::Materializer_(&db).materializePrimaryLocked(out, loadBlobValues);
    }
    static void close(TqEmbeddedDb& db) { db.close(); }
    static void resetState(TqEmbeddedDb& db) { tqEmbeddedDbDetail::LifecycleManager_(&db).resetState(); }
    static TqThreadPool& pool(TqEmbeddedDb& db) { return db.workerPool_; }
    static std::mutex& mutex(TqEmbeddedDb& db) { return db.mutex_; }
    // Names of the directory's files that start with the prefix (empty prefix: all), sorted.
    static std::vector<std::string> listFilesIn(const std::string& directory, const std::string& prefix) {
        std::vector<std::string> out;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0)
                out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static void setCloseWait(TqEmbeddedDb& db, std::chrono::milliseconds wait) { db.closeJobWaitMs_ = wait.count(); }

    // A stand-in for the writer thread of the write path, keeping the contract close relies on: it
    // waits on writerCv_; while requests are queued or a flush is asked for it completes them (with
    // `failure`, when one is set, which it also records as the writer's status) and raises
    // durableSequence_ to lastSequence_, but never above `durableLimit`; it is idle while it waits
    // with nothing queued, and ends when writerStop_ is set.
    struct StubWriter {
        std::atomic<uint64_t> durableLimit{std::numeric_limits<uint64_t>::max()};
        std::atomic<int> rounds{0};
        TqDbStatus failure;
        std::function<void()> onRound; // called on the writer thread after each round of work
        std::function<void()> onExit;  // called on the writer thread as it ends
    };
    static void startStubWriter(TqEmbeddedDb& db, StubWriter& stub) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.writerRunning_ = true;
        db.writerThread_ = std::thread([&db, &stub] {
            std::unique_lock<std::mutex> lock(db.mutex_);
            while (!db.writerStop_) {
                if (db.writeQueue_.empty() && !db.writerFlushRequested_) {
                    db.writerIdle_ = true;
                    db.writerCv_.wait(lock);
                    continue;
                }
                db.writerIdle_ = false;
                db.writerFlushRequested_ = false;
                std::deque<std::shared_ptr<TqEmbeddedDb::WriteRequest_>> taken;
                taken.swap(db.writeQueue_);
                db.queuedWriteBytes_ = 0;
                const uint64_t reached = std::min(db.lastSequence_, stub.durableLimit.load());
                lock.unlock();
                for (const auto& request : taken) {
                    {
                        std::lock_guard<std::mutex> done(request->mutex);
                        request->status = stub.failure;
                        request->done = true;
                    }
                    request->doneCv.notify_all();
                }
                lock.lock();
                if (!stub.failure.ok()) {
                    if (db.writerStatus_.ok())
                        db.writerStatus_ = stub.failure;
                } else {
                    db.durableSequence_ = std::max(db.durableSequence_, reached);
                }
                ++stub.rounds;
                if (stub.onRound) {
                    lock.unlock();
                    stub.onRound();
                    lock.lock();
                }
                db.durableCv_.notify_all();
            }
            db.writerRunning_ = false;
            db.durableCv_.notify_all();
            lock.unlock();
            if (stub.onExit)
                stub.onExit();
        });
    }
    // Queues a write request as the write path would (its sequence is handed out, not yet durable).
    static std::shared_ptr<TqEmbeddedDb::WriteRequest_> queueWrite(TqEmbeddedDb& db, uint64_t bytes) {
        auto request = std::make_shared<TqEmbeddedDb::WriteRequest_>();
        {
            std::lock_guard<std::mutex> lock(db.mutex_);
            ++db.lastSequence_;
            db.writeQueue_.push_back(request);
            db.queuedWriteBytes_ += bytes;
        }
        db.writerCv_.notify_one();
        return request;
    }
    static bool waitDone(TqEmbeddedDb::WriteRequest_& request, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(request.mutex);
        return request.doneCv.wait_for(lock, timeout, [&] { return request.done; });
    }
    using WriteRequest = TqEmbeddedDb::WriteRequest_;
    static std::deque<std::shared_ptr<WriteRequest>>& writeQueue(TqEmbeddedDb& db) { return db.writeQueue_; }

    // The change subscription as the opening code would record it.
    static void setSubscription(TqEmbeddedDb& db, uint64_t pollTaskId, const TqString& domain, const TqString& object,
                                const TqString& channel, uint32_t pid, const TqString& subscriberObject) {
        db.changePollTaskId_ = pollTaskId;
        db.subscriptionDomain_ = domain;
        db.subscriptionObject_ = object;
        db.subscriptionChannel_ = channel;
        db.subscriptionPid_ = pid;
        db.subscriberObject_ = subscriberObject;
        db.subscribed_ = true;
    }
    static TqDbStatus flushMemTable(TqEmbeddedDb& db, const MemTable_& m, int level = 0) {
        return db.flushMemTable_(m, level);
    }
    static bool externalize(TqEmbeddedDb& db, tqDbPlatform::RandomAccessFile& file, uint64_t id, PrimaryRecord_& r) {
        return db.externalizeBlobValueToFile_(file, id, r);
    }
    static bool blobFileHasData(const TqEmbeddedDb& db, uint64_t id) { return db.blobFileHasData_(id); }
    static TqDbStatus persistManifest(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        return tqEmbeddedDbDetail::ManifestStore_(&db).persistManifestLocked();
    }
    static void cleanupWal(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        tqEmbeddedDbDetail::TableWriter_(&db).cleanupCoveredWalFilesLocked();
    }
    static void rebuildCaches(TqEmbeddedDb& db) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.rebuildTableCachesLocked_();
    }
    static void removeTables(TqEmbeddedDb& db, const TqList<TableMeta_>& tables) {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.removeTablesLocked_(tables);
    }

    // Direct member access for tests that set up or inspect state; the caller keeps to one thread.
    static MemTable_& active(TqEmbeddedDb& db) { return db.activeMemTable_; }
    static TqList<MemTable_>& immutables(TqEmbeddedDb& db) { return db.immutableMemTables_; }
    static TqList<TableMeta_>& tables(TqEmbeddedDb& db) { return db.tables_; }
    static auto& tableHandles(TqEmbeddedDb& db) { return db.tableHandles_; }
    static auto& primaryHandles(TqEmbeddedDb& db) { return db.primaryHandles_; }
    static auto& secondaryHandles(TqEmbeddedDb& db) { return db.secondaryHandles_; }
    static TqByteArray& maxPrimaryKey(TqEmbeddedDb& db) { return db.maxPrimaryKey_; }
    static TqEmbeddedDbOptions& options(TqEmbeddedDb& db) { return db.options_; }
    static std::atomic<bool>& closing(TqEmbeddedDb& db) { return db.closing_; }
    static std::atomic<bool>& isOpen(TqEmbeddedDb& db) { return db.open_; }
    static int lockFd(TqEmbeddedDb& db) { return db.lockFd_; }
    static bool& compactionRunning(TqEmbeddedDb& db) { return db.compactionRunning_; }
    static bool& blobGcRunning(TqEmbeddedDb& db) { return db.blobGcRunning_; }
    static uint64_t& compactionCount(TqEmbeddedDb& db) { return db.compactionCount_; }
    static uint64_t& blobBytesRead(TqEmbeddedDb& db) { return db.blobBytesRead_; }
    static uint64_t& durableSequence(TqEmbeddedDb& db) { return db.durableSequence_; }
    static uint64_t& queuedWriteBytes(TqEmbeddedDb& db) { return db.queuedWriteBytes_; }
    static TqDbStatus& writerStatus(TqEmbeddedDb& db) { return db.writerStatus_; }
    static bool& writerRunning(TqEmbeddedDb& db) { return db.writerRunning_; }
    static bool& writerIdle(TqEmbeddedDb& db) { return db.writerIdle_; }
    static bool& writerStop(TqEmbeddedDb& db) { return db.writerStop_; }
    static bool& writerFlushRequested(TqEmbeddedDb& db) { return db.writerFlushRequested_; }
    static std::thread& writerThread(TqEmbeddedDb& db) { return db.writerThread_; }
    static uint64_t changePollTaskId(TqEmbeddedDb& db) { return db.changePollTaskId_; }
    static bool subscribed(TqEmbeddedDb& db) { return db.subscribed_; }
    static bool hasChangeChannel(TqEmbeddedDb& db) { return db.changeSignal_ != nullptr || db.ipcAddress_ != nullptr; }
    static bool hasReadCache(TqEmbeddedDb& db) { return db.readCache_ != nullptr; }
    static tqDbPlatform::RandomAccessFile& walFile(TqEmbeddedDb& db) { return db.walFile_; }
    static const TqString& stagingDir(TqEmbeddedDb& db) { return db.stagingDir_; }
    static uint64_t& manifestId(TqEmbeddedDb& db) { return db.manifestId_; }
    static uint64_t& maxSequence(TqEmbeddedDb& db) { return db.maxSequence_; }
    static uint64_t& replayFromWalId(TqEmbeddedDb& db) { return db.replayFromWalId_; }
    static uint64_t& activeWalId(TqEmbeddedDb& db) { return db.activeWalId_; }
    static uint64_t& nextWalId(TqEmbeddedDb& db) { return db.nextWalId_; }
    static uint64_t& nextTableId(TqEmbeddedDb& db) { return db.nextTableId_; }
    static uint64_t& lastSequence(TqEmbeddedDb& db) { return db.lastSequence_; }
    static uint64_t& flushCount(TqEmbeddedDb& db) { return db.flushCount_; }
    static uint64_t& blobBytesWritten(TqEmbeddedDb& db) { return db.blobBytesWritten_; }
    static const TqString& rootDir(TqEmbeddedDb& db) { return db.rootDir_; }
    static const TqString& blobDir(TqEmbeddedDb& db) { return db.blobDir_; }
    static const TqString& walDir(TqEmbeddedDb& db) { return db.walDir_; }
    static const TqString& tablesDir(TqEmbeddedDb& db) { return db.tablesDir_; }

    // The newest live value of every key: tables oldest first, then the memtables, later records
    // of equal or higher sequence winning; blob values are read back and their CRC checked.
    // On failure an error status says what could not be read.
    static TqDbStatus readAll(TqEmbeddedDb& db, View& out) {
        using namespace tqEmbeddedDbDetail;
        std::lock_guard<std::mutex> lock(db.mutex_);
        out.clear();
        TqList<TableMeta_> sorted = db.tables_;
        std::sort(sorted.begin(), sorted.end(), compareTableMetaOldestFirst_);
        for (const TableMeta_& meta : sorted) {
            if (meta.kind != TableMeta_::Primary)
                continue;
            const auto it = db.tableHandles_.find(meta.fileName);
            if (it == db.tableHandles_.end())
                return TqDbStatus::make(TqDbStatus::Corruption, TqString("no handle for ") + meta.fileName);
            TqList<TableRecord_> records;
            if (!it->second->iterateAll(records))
                return TqDbStatus::make(TqDbStatus::Corruption, TqString("unreadable ") + meta.fileName);
            for (const TableRecord_& r : records) {
                PrimaryRecord_ record;
                record.sequence = r.sequence;
                record.deleted = (r.flags & TableRecord_::Deleted) != 0;
                if (!record.deleted && !decodePrimaryPayload_(r.value.constData(), r.value.size(), record))
                    return TqDbStatus::make(TqDbStatus::Corruption, TqString("bad payload in ") + meta.fileName);
                // A level-0 table names the one blob file its records use; compaction copies
                // references from many tables into one level-1 table that names none.
                if (meta.level == 0 && record.hasBlobRef && record.blobFileId != meta.blobFileId)
                    return TqDbStatus::make(TqDbStatus::Corruption, TqString("blob id differs in ") + meta.fileName);
                apply(out, r.key, record);
            }
        }
        for (const MemTable_& m : db.immutableMemTables_)
            for (const TqByteArray& key : m.orderedPrimaryKeys())
                apply(out, key, m.primary.find(key)->second);
        for (const TqByteArray& key : db.activeMemTable_.orderedPrimaryKeys())
            apply(out, key, db.activeMemTable_.primary.find(key)->second);

        for (auto it = out.begin(); it != out.end();) {
            PrimaryRecord_& record = it->second;
            if (record.deleted) {
                it = out.erase(it);
                continue;
            }
            if (!record.valueInline && record.hasBlobRef) {
                tqDbPlatform::RandomAccessFile file;
                TqString error;
                if (!file.open(tqDbPlatform::joinPath(db.blobDir_, blobFileName_(record.blobFileId)),
                               tqDbPlatform::RandomAccessFile::ReadOnly, &error))
                    return TqDbStatus::make(TqDbStatus::IoError, error);
                record.value.resize(record.blobLength);
                if (!file.readAt(record.blobOffset, record.value.data(), record.blobLength, &error))
                    return TqDbStatus::make(TqDbStatus::IoError, error);
                if (crc32Of_(record.value.constData(), record.value.size()) != record.blobCrc32)
                    return TqDbStatus::make(TqDbStatus::Corruption, "blob CRC mismatch");
                record.valueInline = true;
            }
            ++it;
        }
        return TqDbStatus::success();
    }

private:
    static void apply(View& out, const TqByteArray& key, const PrimaryRecord_& record) {
        const auto it = out.find(key);
        if (it != out.end() && it->second.sequence >= record.sequence)
            return;
        out[key] = record;
    }
    static void noteSequence(MemTable_& m, uint64_t sequence, uint64_t bytes) {
        if (m.minSequence == 0)
            m.minSequence = sequence;
        m.maxSequence = std::max(m.maxSequence, sequence);
        m.byteCount += bytes;
    }
    static uint64_t putLocked(TqEmbeddedDb& db, const TqByteArray& key, PrimaryRecord_ record) {
        MemTable_& m = db.activeMemTable_;
        const uint64_t sequence = record.sequence;
        noteSequence(m, sequence, static_cast<uint64_t>(key.size() + record.value.size()));
        m.primary[key] = std::move(record);
        m.orderedPrimaryDirty_ = true;
        db.durableSequence_ = db.lastSequence_;
        return sequence;
    }
};

// Holds a background job at a chosen file operation: the first operation that `match` accepts on a
// thread other than the one that built the gate waits there until release() (or the gate's end).
// The file layer has one observer, so one gate at a time; build it before the database and let it
// end after the database, so no job thread is left that could still call the observer.
class TqDbJobGate {
public:
    using Match = std::function<bool(tqDbPlatform::FaultPoint, const std::string&)>;

    explicit TqDbJobGate(Match match) : match_(std::move(match)), owner_(std::this_thread::get_id()) {
        instance_ = this;
        tqDbPlatform::setOperationObserver(&TqDbJobGate::observe_);
    }
    ~TqDbJobGate() {
        release();
        tqDbPlatform::setOperationObserver(nullptr);
        instance_ = nullptr;
    }
    TqDbJobGate(const TqDbJobGate&) = delete;
    TqDbJobGate& operator=(const TqDbJobGate&) = delete;

    // True once a job waits at the gate.
    bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // The path of the operation that was held.
    std::string heldPath() {
        std::lock_guard<std::mutex> lock(mutex_);
        return path_;
    }

private:
    static void observe_(tqDbPlatform::FaultPoint point, const char* path) {
        TqDbJobGate* gate = instance_;
        if (!gate || std::this_thread::get_id() == gate->owner_)
            return;
        std::unique_lock<std::mutex> lock(gate->mutex_);
        if (gate->held_ || gate->released_ || !gate->match_(point, path ? path : ""))
            return;
        gate->held_ = true;
        gate->path_ = path ? path : "";
        gate->changed_.notify_all();
        gate->changed_.wait(lock, [gate] { return gate->released_; });
    }

    static inline TqDbJobGate* instance_ = nullptr;
    Match match_;
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::string path_;
};
