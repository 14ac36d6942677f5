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

TqJsonValue jsonInteger(uint64_t value) {
    return TqJsonValue(static_cast<long long>(value));
}

} // namespace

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

TqDbStatus ManifestStore_::replaceTablesLocked(const TqList<TableMeta_>& removed, const TqList<TableMeta_>& added,
                                               const TqList<std::shared_ptr<TableHandle_>>& addedHandles) {
    TqEmbeddedDb& db = *db_;
    const uint64_t savedCounters[6] = {db.manifestId_, db.maxSequence_, db.replayFromWalId_,
                                       db.activeWalId_, db.nextWalId_,  db.nextTableId_};
    const TqList<TableMeta_> savedTables = db.tables_;
    const auto savedHandles = db.tableHandles_;
    db.removeTablesLocked_(removed);
    for (std::size_t i = 0; i < added.size(); ++i) {
        db.tables_.push_back(added[i]);
        db.tableHandles_.insert(added[i].fileName, addedHandles[i]);
    }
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

    const TqString name = TqString("MANIFEST-") + TqString::number(static_cast<unsigned long long>(db.manifestId_)) +
                          ".dbm";
    TqString error;
    if (!tqDbPlatform::writeWholeFileAtomically(tqDbPlatform::joinPath(db.rootDir_, name), text.toStdString(), &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    if (!tqDbPlatform::writeWholeFileAtomically(tqDbPlatform::joinPath(db.rootDir_, "CURRENT"),
                                                (name + "\n").toStdString(), &error))
        return TqDbStatus::make(TqDbStatus::IoError, error);
    ++db.manifestId_;
    // Other processes learn of the new state through the change channel; a publication cannot
    // fail the write (an unreachable subscriber simply is not woken).
    if (db.options_.publishChanges && db.changeSignal_)
        db.changeSignal_->publish(db.lastSequence_, db.manifestId_);
    return TqDbStatus::success();
}

TableWriter_::TableWriter_(TqEmbeddedDb* db) : stagingDir_(db->stagingDir_), tablesDir_(db->tablesDir_), db_(db) {}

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
