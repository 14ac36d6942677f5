/*
 * Turns the user layer into factory values or throws it away. Both public methods hold mutex_
 * while they change the documents and recompute the merged configuration, then hand the still-held
 * lock to finishFactoryChange_, which publishes, re-applies the bound keys and unlocks before any
 * callback or signal runs.
 */
#include "core/remoteobject/tqremoteobject.h"
#include "core/threads/tqtimer.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

bool isRegularFile(const TqString& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hasMembers(const TqJsonDocument& doc) {
    return doc.root().isObject() && !doc.root().toObject().isEmpty();
}

} // namespace

bool TqRemoteObject::saveAsFactory() {
    TqMutexLocker lock(&mutex_);
    // No overrides to fold: nothing is written, published or emitted.
    if (!hasMembers(userDoc_))
        return true;
    TqJsonObject local = localDoc_.root().isObject() ? localDoc_.root().toObject() : TqJsonObject();
    mergeObjectDeep_(local, userDoc_.root().toObject());
    const TqJsonDocument result{local};
    if (!writeDocToFile_locked(result, localConfigPath(), true))
        return false;
    // Memory changes only after the file is on disk, so a failed write leaves localDoc_ as it was.
    localDoc_ = result;

    // Snapshot taken to decide afterwards whether configChanged is due.
    const TqJsonDocument before = mergedDoc_;
    recomputeMerged_locked();
    finishFactoryChange_(lock, !(mergedDoc_ == before));
    return true;
}

bool TqRemoteObject::resetFactory() {
    TqMutexLocker lock(&mutex_);
    const TqString path = userConfigPath();
    // Nothing to reset: no user file, an empty user document and no touched paths.
    if (!isRegularFile(path) && !hasMembers(userDoc_) && touchedPaths_.empty())
        return true;
    // The due save is written and its timer stopped first, so that a later timer tick cannot
    // recreate the file removed below.
    if (savePending_) {
        savePending_ = false;
        writeUserDocNow_locked_();
        if (saveTimer_)
            saveTimer_->stop();
    }
    // Something else at the path (a directory) is not the user's document and stays.
    if (isRegularFile(path)) {
        // On failure userDoc_ and the touched paths are left as they are, though a due save has
        // already been written.
        if (std::remove(path.c_str()) != 0)
            return false;
        userFileUnloadable_ = false;
    }
    userDoc_.root() = TqJsonValue(TqJsonObject());
    touchedPaths_.clear();

    const TqJsonDocument before = mergedDoc_;
    recomputeMerged_locked();
    finishFactoryChange_(lock, !(mergedDoc_ == before));
    return true;
}

void TqRemoteObject::finishFactoryChange_(TqMutexLocker& lock, bool mergedChanged) {
    // Published even when the merged values stayed: the touched paths may have changed.
    publishConfig_locked_();
    // Copied while still locked, so the signal carries the state this change produced rather than
    // one another thread sets after unlocking.
    const TqJsonObject payload = mergedDoc_.root().isObject() ? mergedDoc_.root().toObject() : TqJsonObject();
    CallbackList callbacks;
    applyBoundKeys_locked_(callbacks);
    lock.unlock();
    for (auto& callback : callbacks)
        callback();
    if (mergedChanged)
        configChanged(payload);
}
