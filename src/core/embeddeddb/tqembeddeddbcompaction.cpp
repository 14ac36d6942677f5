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

// What the first pass over a group's tables found.
struct GroupScan {
    uint64_t minSequence = 0; // over every record read, winners or not
    uint64_t maxSequence = 0;
    std::size_t records = 0;
    bool ordered = true; // every table holds each key once, in ascending order
};

// The first pass: every record of the tables (in list order) is read, primary payloads of live
// records are checked to decode, and the sequences folded. False when a block or a payload does not
// decode: the job then ends, having taken no id and written nothing.
bool scanGroup(const std::vector<const TableHandle_*>& tables, bool primaryKind, GroupScan& scan) {
    for (const TableHandle_* table : tables) {
        table->populate();
        TableHandle_::Cursor cursor(*table);
        RecordRef_ previous;
        bool first = true;
        while (cursor.next()) {
            const RecordRef_& ref = cursor.record();
            foldSequence(ref.sequence, scan.minSequence, scan.maxSequence);
            if (primaryKind && (ref.flags & TableRecord_::Deleted) == 0 &&
                !reencodePrimaryPayload_(ref.value, ref.valueLength, nullptr))
                return false;
            if (!first && compareKeys(previous, ref) >= 0)
                scan.ordered = false;
            previous = ref;
            first = false;
            ++scan.records;
        }
        if (cursor.failed())
            return false;
    }
    return true;
}

// The second pass: the records reduced to one per key, in ascending key order, given by where each
// winner starts in its table's mapping. The winner is the record with the highest sequence, and on
// equal sequences the one read first (tables in list order, each in file order): the result of
// folding the records one by one into an ordered map where only a higher sequence replaces an
// entry, without building the map.
//
// Tables written by this database hold each key once, in ascending order; their cursors are merged
// through a heap, reading every record once more and keeping nothing else. Tables not in that order
// (a damaged or foreign file that still passed its checks) are read whole and sorted instead, with
// the same result.
std::vector<const char*> mergeGroup(const std::vector<const TableHandle_*>& tables, const GroupScan& scan) {
    std::vector<const char*> winners;
    if (!scan.ordered) {
        std::vector<std::vector<RecordRef_>> runs(tables.size());
        struct Item {
            const RecordRef_* ref;
            std::size_t order; // position in reading order
        };
        std::vector<Item> items;
        items.reserve(scan.records);
        for (std::size_t t = 0; t < tables.size(); ++t) {
            tables[t]->iterateRefs(runs[t]); // decoded once already
            for (const RecordRef_& ref : runs[t])
                items.push_back(Item{&ref, items.size()});
        }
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
                winners.push_back(items[i].ref->key - 4); // where the record starts
        }
        return winners;
    }

    struct Run {
        TableHandle_::Cursor cursor;
        std::size_t index;
    };
    std::vector<Run> runs;
    runs.reserve(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t)
        runs.push_back(Run{TableHandle_::Cursor(*tables[t]), t});
    // A min-heap on (key, table): equal keys come out table by table, earliest first.
    auto after = [](const Run* a, const Run* b) {
        const int c = compareKeys(a->cursor.record(), b->cursor.record());
        return c != 0 ? c > 0 : a->index > b->index;
    };
    std::vector<Run*> heap;
    for (Run& run : runs)
        if (run.cursor.next())
            heap.push_back(&run);
    std::make_heap(heap.begin(), heap.end(), after);
    std::vector<Run*> advanced;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        advanced.assign(1, heap.back());
        heap.pop_back();
        const Run* best = advanced.front();
        while (!heap.empty() && compareKeys(heap.front()->cursor.record(), best->cursor.record()) == 0) {
            std::pop_heap(heap.begin(), heap.end(), after);
            Run* same = heap.back();
            heap.pop_back();
            if (same->cursor.record().sequence > best->cursor.record().sequence) // later: only if higher
                best = same;
            advanced.push_back(same);
        }
        winners.push_back(best->cursor.position());
        for (Run* run : advanced) {
            if (run->cursor.next()) {
                heap.push_back(run);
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

    // The group's tables that have a handle, in list order; a table without one contributes nothing
    // and stays listed.
    auto readable = [&](const TqList<TableMeta_>& tables, std::vector<const TableHandle_*>& handlesOut,
                        TqList<TableMeta_>& readTables) {
        for (const TableMeta_& meta : tables) {
            const auto handle = handles.find(meta.fileName);
            if (handle == handles.end())
                continue;
            handlesOut.push_back(handle->second.get());
            readTables.push_back(meta);
        }
    };

    // Writes one output table from the winners. False when the job is to end.
    auto writeOutput = [&](TableMeta_ meta, const std::vector<const char*>& winners, bool primaryKind,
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
        for (const char* position : winners) {
            if (!status.ok())
                break;
            const RecordRef_ ref = recordAt_(position);
            if (ref.flags & TableRecord_::Deleted) {
                status = builder.add(ref.key, ref.keyLength, ref.sequence, TableRecord_::Deleted, nullptr, 0);
            } else if (!primaryKind) {
                status = builder.add(ref.key, ref.keyLength, ref.sequence, 0, nullptr, 0);
            } else {
                reencodePrimaryPayload_(ref.value, ref.valueLength, &payload); // checked by the first pass
                const uint32_t flags = payload[0] == 0 ? 0u : static_cast<uint32_t>(TableRecord_::InBlob);
                status = builder.add(ref.key, ref.keyLength, ref.sequence, flags, payload.data(), payload.size());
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
        std::vector<const TableHandle_*> tables;
        TqList<TableMeta_> readTables;
        readable(primary, tables, readTables);
        GroupScan scan;
        // Closing is looked at before each table is read.
        for (std::size_t t = 0; t < tables.size(); ++t) {
            if (db.jobStopped_(context))
                return finish(true);
            if (!scanGroup({tables[t]}, true, scan))
                return finish(false);
        }
        // The order must hold across the whole group, table by table as scanned above.
        const std::vector<const char*> winners = mergeGroup(tables, scan);
        if (!winners.empty()) {
            TableMeta_ meta;
            meta.kind = TableMeta_::Primary;
            meta.minSequence = scan.minSequence;
            meta.maxSequence = scan.maxSequence;
            bool stopped = false;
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
        std::vector<const TableHandle_*> tables;
        TqList<TableMeta_> readTables;
        readable(indexes.value(name), tables, readTables);
        GroupScan scan;
        if (!scanGroup(tables, false, scan))
            return finish(false);
        const std::vector<const char*> winners = mergeGroup(tables, scan);
        if (winners.empty())
            continue;
        TableMeta_ meta;
        meta.kind = TableMeta_::Secondary;
        meta.indexName = name;
        meta.minSequence = scan.minSequence;
        meta.maxSequence = scan.maxSequence;
        bool stopped = false;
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
        const TqDbStatus status = ManifestStore_(&db).replaceTablesLocked(retired, outputs, opened);
        if (!status.ok()) {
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
