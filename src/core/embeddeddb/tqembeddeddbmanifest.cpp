/*
 * Keeps the database's table list and counters in a JSON manifest on disk, puts the in-memory
 * state back when that write fails, and removes files that the manifest no longer accounts for.
 * replaceTablesLocked swaps tables and handles in memory, then calls persistManifestLocked, which
 * writes the manifest, points CURRENT at it, unlinks the previous manifest and advances
 * manifestId_. removeUnlistedFilesLocked clears stray tables, staging leftovers, unused blobs, old
 * manifests and interrupted temporary files, then raises nextTableId_ past every id it saw.
 * cleanupCoveredWalFilesLocked drops log files older than the replay start. None of these
 * functions takes the database mutex itself.
 */
#include <algorithm>
#include <set>
#include <string>

#include <unistd.h>

#include "core/embeddeddb/tqembeddeddb.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"

namespace tqEmbeddedDbDetail {

namespace {

// Counters are stored as signed 64-bit JSON integers.
TqJsonValue jsonInteger(uint64_t value) {
    return TqJsonValue(static_cast<long long>(value));
}

// For example, id 7 gives "MANIFEST-7.dbm".
TqString manifestFileName(uint64_t id) {
    return TqString("MANIFEST-") + TqString::number(static_cast<unsigned long long>(id)) + ".dbm";
}

// The number of a name "<prefix><decimal digits><suffix>"; false for any other name. Unlike
// parseNumericSuffix_ it logs nothing: foreign names are expected in a directory listing.
bool strictNumberBetween(const std::string& name, const std::string& prefix, const std::string& suffix, uint64_t& id) {
    // The name must be strictly longer than prefix plus suffix, so at least one character lies
    // between them. For example, "BLOB-12.dat" with "BLOB-" and ".dat" leaves the digits "12".
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nineteen digits at most keeps stoull inside uint64_t, so it cannot throw. Signs, spaces and
    // other non-digits are rejected before the conversion.
    if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // id is written only on success, so a caller's id keeps its earlier value for a rejected name.
    id = std::stoull(digits);
    return true;
}

// The id of a table file name "L<level>-<id>.sst" followed by `suffix`; false for any other name.
bool tableFileId(const std::string& name, const std::string& suffix, uint64_t& id) {
    // Traced for "L0-42.sst": the dash is at 2, "L0-" matches "L"/"-" (level 0), and "-42.sst"
    // matches "-"/".sst" (id 42). The level is parsed only to check the name and is then
    // discarded.
    const std::size_t dash = name.find('-');
    uint64_t level = 0;
    return dash != std::string::npos && strictNumberBetween(name.substr(0, dash + 1), "L", "-", level) &&
           strictNumberBetween(name.substr(dash), "-", ".sst" + suffix, id);
}

} // namespace

// Returns 0 for a name without the prefix or suffix, and callers treat 0 as "not one of ours". For
// example, "WAL-3.log" with "WAL-" and ".log" leaves the middle "3".
uint64_t parseNumericSuffix_(const TqString& name, const TqString& prefix, const TqString& suffix) {
    if (prefix.size() > name.size() || !name.startsWith(prefix))
        return 0;
    if (suffix.size() > name.size() || !name.endsWith(suffix))
        return 0;
    // A prefix and suffix that overlap inside the name leave no middle at all.
    if (prefix.size() + suffix.size() > name.size())
        return 0;
    const TqString middle =
        name.mid(static_cast<int>(prefix.size()), static_cast<int>(name.size() - prefix.size() - suffix.size()));
    return static_cast<uint64_t>(middle.toLongLong());
}

// addedHandles must be parallel to added, because handle i is filed under the file name of
// added[i].
TqDbStatus ManifestStore_::replaceTablesLocked(const TqList<TableMeta_>& removed, const TqList<TableMeta_>& added,
                                               const TqList<std::shared_ptr<TableHandle_>>& addedHandles) {
    TqEmbeddedDb& db = *db_;
    // Everything the change or the persist can touch is snapshotted first. If the manifest is not
    // written, memory is put back to match what is on disk.
    const uint64_t savedCounters[6] = {db.manifestId_, db.maxSequence_, db.replayFromWalId_,
                                       db.activeWalId_, db.nextWalId_,  db.nextTableId_};
    const TqList<TableMeta_> savedTables = db.tables_;
    const auto savedHandles = db.tableHandles_;
    db.removeTablesLocked_(removed);
    for (std::size_t i = 0; i < added.size(); ++i) {
        db.tables_.push_back(added[i]);
        db.tableHandles_.insert(added[i].fileName, addedHandles[i]);
    }
    // The caches are rebuilt both after the change and after a rollback, so they always follow
    // tables_.
    db.rebuildTableCachesLocked_();
    const TqDbStatus status = persistManifestLocked();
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
    }
    return status;
}

// Worked through for manifestId_ 4: it writes MANIFEST-4.dbm, writes CURRENT as
// "MANIFEST-4.dbm\n", unlinks MANIFEST-3.dbm, sets manifestId_ to 5 and publishes (lastSequence_,
// 5).
TqDbStatus ManifestStore_::persistManifestLocked() {
    TqEmbeddedDb& db = *db_;
    TqJsonObject root;
    root["activeWalId"] = jsonInteger(db.activeWalId_);
    root["manifestId"] = jsonInteger(db.manifestId_);
    root["maxSequence"] = jsonInteger(db.maxSequence_);
    root["nextTableId"] = jsonInteger(db.nextTableId_);
    root["nextWalId"] = jsonInteger(db.nextWalId_);
    root["replayFromWalId"] = jsonInteger(db.replayFromWalId_);
    TqJsonArray tables;
    for (const TableMeta_& meta : db.tables_) {
        TqJsonObject table;
        table["blobFileId"] = jsonInteger(meta.blobFileId);
        table["fileId"] = jsonInteger(meta.fileId);
        table["fileName"] = TqJsonValue(meta.fileName);
        table["indexName"] = TqJsonValue(meta.indexName);
        table["kind"] = jsonInteger(meta.kind);
        table["level"] = TqJsonValue(static_cast<long long>(meta.level));
        table["maxSequence"] = jsonInteger(meta.maxSequence);
        table["minSequence"] = jsonInteger(meta.minSequence);
        table["recordCount"] = jsonInteger(meta.recordCount);
        tables.append(TqJsonValue(std::move(table)));
    }
    root["tables"] = TqJsonValue(std::move(tables));

    TqString text;
    TqJsonDocument().generateJson(TqJsonValue(std::move(root)), text, false, 0, TqString());

    // The name uses manifestId_ before it is incremented. On a failed write the id stays the same,
    // so a retry targets the same name.
    const TqString name = manifestFileName(db.manifestId_);
    TqString error;
    // The manifest is written before CURRENT, so CURRENT is only ever rewritten to name a manifest
    // that already exists. If this step fails, CURRENT still names the earlier manifest.
    if (!tqDbPlatform::writeWholeFileAtomically(tqDbPlatform::joinPath(db.rootDir_, name), text.toStdString(), &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    if (!tqDbPlatform::writeWholeFileAtomically(tqDbPlatform::joinPath(db.rootDir_, "CURRENT"),
                                                (name + "\n").toStdString(), &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    // "CURRENT" names the new manifest durably now (the directory was synced after its rename), so
    // the one it named before is no longer read by anything: without this every flush and job
    // would leave a file behind for good.
    if (db.manifestId_ > 0)
        ::unlink(tqDbPlatform::joinPath(db.rootDir_, manifestFileName(db.manifestId_ - 1)).c_str());
    // The increment happens only after both writes succeed.
    ++db.manifestId_;
    // Other processes learn of the new state through the change channel; a publication cannot
    // fail the write (an unreachable subscriber simply is not woken).
    if (db.options_.publishChanges && db.changeSignal_)
        db.changeSignal_->publish(db.lastSequence_, db.manifestId_);
    return TqDbStatus::success();
}

// Table files are matched by name against the manifest. Blob files are matched against every blob
// id that a listed table or a live primary record still refers to.
void ManifestStore_::removeUnlistedFilesLocked(const TqString& currentManifest) {
    TqEmbeddedDb& db = *db_;
    std::set<std::string> listedTables;
    std::set<uint64_t> liveBlobs;
    // When blobsKnown is false, no blob file is removed at all, because one unreadable table or
    // record could hold the only reference to a blob.
    bool blobsKnown = true;
    for (const TableMeta_& meta : db.tables_) {
        listedTables.insert(meta.fileName.toStdString());
        if (meta.blobFileId != 0)
            liveBlobs.insert(meta.blobFileId);
        if (meta.kind != TableMeta_::Primary)
            continue;
        // Compaction copies blob references into level-1 tables that name no blob file themselves,
        // so the records say which blob files are still in use.
        const auto handle = db.tableHandles_.find(meta.fileName);
        TqList<TableRecord_> records;
        if (handle == db.tableHandles_.end() || !handle->second->iterateAll(records)) {
            blobsKnown = false;
            continue;
        }
        for (const TableRecord_& record : records) {
            // Tombstones are skipped, so a blob referred to only by deleted records counts as
            // unused.
            if ((record.flags & TableRecord_::Deleted) != 0)
                continue;
            PrimaryRecord_ decoded;
            if (!decodePrimaryPayload_(record.value.constData(), record.value.size(), decoded)) {
                blobsKnown = false;
                continue;
            }
            if (decoded.hasBlobRef)
                liveBlobs.insert(decoded.blobFileId);
        }
    }

    uint64_t highestId = 0;
    // The predicate both decides removal and parses the id. highestId also takes the ids of kept
    // files and staging files, and the blob predicate sets id even when the blob is kept. Names
    // that do not parse leave id at 0.
    auto removeIf = [&](const TqString& directory, auto&& unused) {
        for (const TqString& path : tqDbPlatform::listFiles(directory, TqString(), TqString())) {
            uint64_t id = 0;
            if (unused(tqDbPlatform::fileName(path).toStdString(), id))
                ::unlink(path.c_str());
            highestId = std::max(highestId, id);
        }
    };
    // Only names of the form L<level>-<id>.sst that the manifest does not list are removed; other
    // names are left in place.
    removeIf(db.tablesDir_, [&](const std::string& name, uint64_t& id) {
        return tableFileId(name, "", id) && listedTables.count(name) == 0;
    });
    // Nothing writes into staging while the database loads: every table there is a leftover.
    removeIf(db.stagingDir_, [&](const std::string& name, uint64_t& id) { return tableFileId(name, ".tmp", id); });
    removeIf(db.blobDir_, [&](const std::string& name, uint64_t& id) {
        return strictNumberBetween(name, "BLOB-", ".dat", id) && blobsKnown && liveBlobs.count(id) == 0;
    });
    const std::string keep = currentManifest.toStdString();
    for (const TqString& path : tqDbPlatform::listFiles(db.rootDir_, TqString(), TqString())) {
        const std::string name = tqDbPlatform::fileName(path).toStdString();
        uint64_t id = 0;
        // Every manifest except the current one is removed, along with the .tmp names of CURRENT
        // and of manifests. Ids parsed here do not feed highestId.
        const bool manifest = strictNumberBetween(name, "MANIFEST-", ".dbm", id) && name != keep;
        const bool interrupted = name == "CURRENT.tmp" || strictNumberBetween(name, "MANIFEST-", ".dbm.tmp", id);
        if (manifest || interrupted)
            ::unlink(path.c_str());
    }
    // For example, if the highest id seen is 41, nextTableId_ becomes at least 42. Blob ids count
    // toward this too.
    db.nextTableId_ = std::max(db.nextTableId_, highestId + 1);
}

TableWriter_::TableWriter_(TqEmbeddedDb* db) : stagingDir_(db->stagingDir_), tablesDir_(db->tablesDir_), db_(db) {}

// For example, with replayFromWalId_ 5, WAL-3.log and WAL-4.log are removed and WAL-5.log is kept.
// A name that parses to 0 is never removed.
void TableWriter_::cleanupCoveredWalFilesLocked() {
    TqEmbeddedDb& db = *db_;
    db.replayFromWalId_ = db.recomputeReplayFromWalIdLocked_();
    for (const TqString& path : tqDbPlatform::listFiles(db.walDir_, "WAL-", ".log")) {
        const uint64_t id = parseNumericSuffix_(tqDbPlatform::fileName(path), "WAL-", ".log");
        if (id != 0 && id < db.replayFromWalId_)
            ::unlink(path.c_str());
    }
}

} // namespace tqEmbeddedDbDetail
