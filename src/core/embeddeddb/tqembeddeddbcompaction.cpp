#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/base/tqdebug.h"
#include "core/embeddeddb/tqembeddeddb.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "core/threads/tqrunnable.h"

namespace tqEmbeddedDbDetail {

namespace {

constexpr int kTrigger = 4; // level-0 tables in one group that start a compaction

TqString levelOneFileName(uint64_t fileId) {
    return TqString("L1-") + TqString::number(static_cast<unsigned long long>(fileId)) + ".sst";
}

int compareKeys(const RecordRef_& a, const RecordRef_& b) {
    const int c = std::memcmp(a.key, b.key, std::min(a.keyLength, b.keyLength));
    if (c != 0)
        return c;
    return a.keyLength < b.keyLength ? -1 : (a.keyLength > b.keyLength ? 1 : 0);
}

// Folds a sequence into a running range whose minimum 0 means "not set yet".
void foldSequence(uint64_t sequence, uint64_t& minSequence, uint64_t& maxSequence) {
    if (minSequence == 0 || sequence < minSequence)
        minSequence = sequence;
    maxSequence = std::max(maxSequence, sequence);
}

// The records of the runs (input tables in list order, each in file order) reduced to one per key,
// in ascending key order: the one with the highest sequence, and on equal sequences the one read
// first. This is the result of folding the records one by one, in that order, into an ordered map
// where only a higher sequence replaces an entry, without building the map.
//
// Tables written by this database hold each key once, in ascending order; then the runs are merged
// through a heap. Runs that are not in that order (a damaged or foreign file that still passed its
// checks) are sorted whole instead, with the same result.
std::vector<const RecordRef_*> mergeRuns(const std::vector<std::vector<RecordRef_>>& runs) {
    std::vector<const RecordRef_*> winners;
    bool ordered = true;
    std::size_t total = 0;
    for (const std::vector<RecordRef_>& run : runs) {
        total += run.size();
        for (std::size_t i = 1; ordered && i < run.size(); ++i)
            ordered = compareKeys(run[i - 1], run[i]) < 0;
    }
    winners.reserve(total);

    if (!ordered) {
        struct Item {
            const RecordRef_* ref;
            std::size_t order; // position in reading order
        };
        std::vector<Item> items;
        items.reserve(total);
        for (const std::vector<RecordRef_>& run : runs)
            for (const RecordRef_& ref : run)
                items.push_back(Item{&ref, items.size()});
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            const int c = compareKeys(*a.ref, *b.ref);
            if (c != 0)
                return c < 0;
            if (a.ref->sequence != b.ref->sequence)
                return a.ref->sequence > b.ref->sequence;
            return a.order < b.order;
        });
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i == 0 || compareKeys(*items[i - 1].ref, *items[i].ref) != 0)
                winners.push_back(items[i].ref);
        }
        return winners;
    }

    struct Cursor {
        std::size_t run;
        std::size_t next;
    };
    // A min-heap on (key, run): equal keys come out run by run, earliest table first.
    auto after = [&](const Cursor& a, const Cursor& b) {
        const int c = compareKeys(runs[a.run][a.next], runs[b.run][b.next]);
        return c != 0 ? c > 0 : a.run > b.run;
    };
    std::vector<Cursor> heap;
    for (std::size_t r = 0; r < runs.size(); ++r)
        if (!runs[r].empty())
            heap.push_back(Cursor{r, 0});
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        Cursor top = heap.back();
        heap.pop_back();
        const RecordRef_* best = &runs[top.run][top.next];
        std::vector<Cursor> advanced{top};
        while (!heap.empty() && compareKeys(runs[heap.front().run][heap.front().next], *best) == 0) {
            std::pop_heap(heap.begin(), heap.end(), after);
            const Cursor same = heap.back();
            heap.pop_back();
            const RecordRef_* candidate = &runs[same.run][same.next];
            if (candidate->sequence > best->sequence) // a later table wins only with a higher sequence
                best = candidate;
            advanced.push_back(same);
        }
        winners.push_back(best);
        for (Cursor cursor : advanced) {
            if (++cursor.next < runs[cursor.run].size()) {
                heap.push_back(cursor);
                std::push_heap(heap.begin(), heap.end(), after);
            }
        }
    }
    return winners;
}

} // namespace

void CompactionManager_::compactL0Locked() {
    TqEmbeddedDb& db = *db_;
    if (db.compactionRunning_ || db.closing_.load())
        return;
    TqList<TableMeta_> primary;
    TqHash<TqString, TqList<TableMeta_>> indexes;
    for (const TableMeta_& meta : db.tables_) {
        if (meta.level != 0)
            continue;
        if (meta.kind == TableMeta_::Primary)
            primary.push_back(meta);
        else if (meta.kind == TableMeta_::Secondary)
            indexes[meta.indexName].push_back(meta);
    }
    bool trigger = primary.size() >= kTrigger;
    for (const auto& index : indexes)
        trigger = trigger || index.second.size() >= kTrigger;
    if (!trigger)
        return;

    db.compactionRunning_ = true;
    const JobContext_ context = db.jobContextLocked_();
    TqEmbeddedDb* target = db_;
    auto* job = new TqCallableRunnable([target, primary, indexes, context]() {
        CompactionManager_(target).runL0Compaction(primary, indexes, context);
    });
    // A refused job would leave the flag set for good, and no compaction would ever run again.
    if (!db.workerPool_.start(job, 0)) {
        db.compactionRunning_ = false;
        tqCriticalC("tq.core.storage.tqembeddeddb") << "level-0 compaction not started: the worker pool refused the job";
    }
}

void CompactionManager_::runL0Compaction(TqList<TableMeta_> primary, TqHash<TqString, TqList<TableMeta_>> indexes,
                                         const JobContext_& context) {
    TqEmbeddedDb& db = *db_;
    TqList<TableMeta_> outputs;
    TqList<TableMeta_> retired;
    // Ends the job: the running flag is cleared unless the database has been reset meanwhile (the
    // flag then belongs to its next life). A job stopped by close deletes what it wrote, which
    // nothing lists.
    auto finish = [&](bool removeOutputs, const TqString& failure = TqString()) {
        {
            std::lock_guard<std::mutex> lock(db.mutex_);
            if (db.closeGeneration_.load() == context.generation)
                db.compactionRunning_ = false;
            if (!failure.isEmpty())
                tqCriticalC("tq.core.storage.tqembeddeddb") << failure;
        }
        if (removeOutputs)
            for (const TableMeta_& meta : outputs)
                ::unlink(tqDbPlatform::joinPath(context.tablesDir, meta.fileName).c_str());
    };

    // 1. The inputs' handles, so they stay readable even when they leave tableHandles_ meanwhile.
    TqHash<TqString, std::shared_ptr<TableHandle_>> handles;
    {
        std::lock_guard<std::mutex> lock(db.mutex_);
        if (db.jobStopped_(context)) {
            if (db.closeGeneration_.load() == context.generation)
                db.compactionRunning_ = false;
            return;
        }
        auto take = [&](const TqList<TableMeta_>& tables) {
            for (const TableMeta_& meta : tables) {
                const auto it = db.tableHandles_.find(meta.fileName);
                if (it != db.tableHandles_.end())
                    handles.insert(meta.fileName, it->second);
            }
        };
        take(primary);
        for (const auto& index : indexes)
            take(index.second);
    }

    // Reads the group's tables (those with a handle; a table without one contributes nothing and
    // stays listed) in list order. False when the job is to end.
    auto readGroup = [&](const TqList<TableMeta_>& tables, std::vector<std::vector<RecordRef_>>& runs,
                         TqList<TableMeta_>& readTables, bool primaryKind, uint64_t& minSequence,
                         uint64_t& maxSequence, bool& stopped) {
        for (const TableMeta_& meta : tables) {
            if (primaryKind && db.jobStopped_(context)) {
                stopped = true;
                return false;
            }
            const auto handle = handles.find(meta.fileName);
            if (handle == handles.end())
                continue;
            std::vector<RecordRef_> run;
            if (!handle->second->iterateRefs(run))
                return false;
            for (const RecordRef_& ref : run) {
                foldSequence(ref.sequence, minSequence, maxSequence);
                // Every live primary payload must decode, also those that lose the merge.
                if (primaryKind && (ref.flags & TableRecord_::Deleted) == 0 &&
                    !reencodePrimaryPayload_(ref.value, ref.valueLength, nullptr))
                    return false;
            }
            runs.push_back(std::move(run));
            readTables.push_back(meta);
        }
        return true;
    };

    // Writes one output table from the merged records. False when the job is to end.
    auto writeOutput = [&](TableMeta_ meta, const std::vector<const RecordRef_*>& winners, bool primaryKind,
                           bool& stopped) {
        if (!db.takeJobFileId_(context, meta.fileId)) {
            stopped = true;
            return false;
        }
        meta.level = 1;
        meta.fileName = levelOneFileName(meta.fileId);
        meta.recordCount = winners.size();
        meta.blobFileId = 0; // blob references are copied unchanged; no blob file is written
        TableBuilder_ builder(context.stagingDir, context.tablesDir);
        TqDbStatus status = builder.start(meta, winners.size());
        std::string payload;
        for (const RecordRef_* ref : winners) {
            if (!status.ok())
                break;
            if (ref->flags & TableRecord_::Deleted) {
                status = builder.add(ref->key, ref->keyLength, ref->sequence, TableRecord_::Deleted, nullptr, 0);
            } else if (!primaryKind) {
                status = builder.add(ref->key, ref->keyLength, ref->sequence, 0, nullptr, 0);
            } else {
                reencodePrimaryPayload_(ref->value, ref->valueLength, &payload); // checked while reading
                const uint32_t flags = payload[0] == 0 ? 0u : static_cast<uint32_t>(TableRecord_::InBlob);
                status = builder.add(ref->key, ref->keyLength, ref->sequence, flags, payload.data(), payload.size());
            }
        }
        if (status.ok())
            status = builder.finish(meta);
        if (!status.ok()) {
            finish(false, status.message);
            return false;
        }
        outputs.push_back(std::move(meta));
        return true;
    };

    // 2. The primary records.
    if (!primary.isEmpty()) {
        std::vector<std::vector<RecordRef_>> runs;
        TqList<TableMeta_> readTables;
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        bool stopped = false;
        if (!readGroup(primary, runs, readTables, true, minSequence, maxSequence, stopped))
            return finish(stopped);
        const std::vector<const RecordRef_*> winners = mergeRuns(runs);
        if (!winners.empty()) {
            TableMeta_ meta;
            meta.kind = TableMeta_::Primary;
            meta.minSequence = minSequence;
            meta.maxSequence = maxSequence;
            if (!writeOutput(meta, winners, true, stopped))
                return stopped ? finish(true) : void();
            for (const TableMeta_& table : readTables)
                retired.push_back(table);
        }
    }

    // 3. Each secondary index, in ascending order of names.
    TqList<TqString> names = indexes.keys();
    std::sort(names.begin(), names.end(),
              [](const TqString& a, const TqString& b) { return a.toStdString() < b.toStdString(); });
    for (const TqString& name : names) {
        if (db.jobStopped_(context))
            return finish(true);
        std::vector<std::vector<RecordRef_>> runs;
        TqList<TableMeta_> readTables;
        uint64_t minSequence = 0;
        uint64_t maxSequence = 0;
        bool stopped = false;
        if (!readGroup(indexes.value(name), runs, readTables, false, minSequence, maxSequence, stopped))
            return finish(stopped);
        const std::vector<const RecordRef_*> winners = mergeRuns(runs);
        if (winners.empty())
            continue;
        TableMeta_ meta;
        meta.kind = TableMeta_::Secondary;
        meta.indexName = name;
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        if (!writeOutput(meta, winners, false, stopped))
            return stopped ? finish(true) : void();
        for (const TableMeta_& table : readTables)
            retired.push_back(table);
    }

    // 4. Open the outputs.
    TqList<std::shared_ptr<TableHandle_>> opened;
    for (const TableMeta_& meta : outputs) {
        if (db.jobStopped_(context))
            return finish(true);
        auto handle = std::make_shared<TableHandle_>();
        TqDbStatus status;
        if (!handle->open(context.rootDir, meta, context.options, context.readCache, status))
            return finish(false, status.message);
        opened.push_back(std::move(handle));
    }

    // 5. Install.
    {
        std::unique_lock<std::mutex> lock(db.mutex_);
        if (db.jobStopped_(context)) {
            lock.unlock();
            return finish(true);
        }
        const uint64_t savedCounters[6] = {db.manifestId_, db.maxSequence_, db.replayFromWalId_,
                                           db.activeWalId_, db.nextWalId_,  db.nextTableId_};
        const TqList<TableMeta_> savedTables = db.tables_;
        const auto savedHandles = db.tableHandles_;

        db.removeTablesLocked_(retired);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            db.tables_.push_back(outputs[i]);
            db.tableHandles_.insert(outputs[i].fileName, opened[i]);
        }
        db.rebuildTableCachesLocked_();
        const TqDbStatus status = ManifestStore_(&db).persistManifestLocked();
        if (!status.ok()) {
            db.manifestId_ = savedCounters[0];
            db.maxSequence_ = savedCounters[1];
            db.replayFromWalId_ = savedCounters[2];
            db.activeWalId_ = savedCounters[3];
            db.nextWalId_ = savedCounters[4];
            db.nextTableId_ = savedCounters[5];
            db.tables_ = savedTables;
            db.tableHandles_ = savedHandles;
            db.rebuildTableCachesLocked_();
            db.compactionRunning_ = false;
            tqCriticalC("tq.core.storage.tqembeddeddb") << status.message;
            return;
        }
        if (!outputs.isEmpty())
            ++db.compactionCount_;
        db.compactionRunning_ = false;
        // Tables that arrived meanwhile may call for the next job at once. A job that retired
        // nothing would only find the same tables again, so it does not look.
        if (!retired.isEmpty())
            CompactionManager_(&db).compactL0Locked();
        BlobGcManager_(&db).scheduleBlobGcLocked();
    }

    // 6. The inputs are no longer listed anywhere.
    for (const TableMeta_& meta : retired)
        ::unlink(tqDbPlatform::joinPath(context.tablesDir, meta.fileName).c_str());
}

} // namespace tqEmbeddedDbDetail
