/*
 * Switches the configuration root and reloads the global, local and user documents from it, then
 * refreshes every bound member. Callbacks gathered under mutex_ run only after the lock is
 * released, followed by configLoaded with the merged object.
 */
#include "core/remoteobject/tqremoteobject.h"

void TqRemoteObject::setConfigRootDirectory(const TqString& root) {
    CallbackList callbacks;
    TqJsonObject loaded;
    {
        TqMutexLocker lock(&mutex_);
        configRoot_ = root.isEmpty() ? TqString("systemConfig") : root;
        createRootDirectories_();
        loaded = reloadConfigDocs_locked_(callbacks);
    }
    for (auto& callback : callbacks)
        callback();
    configLoaded(loaded);
}

TqJsonObject TqRemoteObject::reloadConfigDocs_locked_(CallbackList& callbacks) {
    // All three layers and the touched set are cleared first, so a file that fails to load leaves
    // an empty layer rather than the previous root's contents.
    globalDoc_.root() = TqJsonValue(TqJsonObject());
    localDoc_.root() = TqJsonValue(TqJsonObject());
    userDoc_.root() = TqJsonValue(TqJsonObject());
    touchedPaths_.clear();

    TqJsonDocument scratch;
    if (loadReported_locked_(globalConfigPath(), scratch, nullptr))
        globalDoc_ = scratch;
    if (loadReported_locked_(localConfigPath(), scratch, nullptr))
        localDoc_ = scratch;
    // The flag belongs to the root's own user file: a file of another root kept nothing here.
    if (loadReported_locked_(userConfigPath(), scratch, &userFileUnloadable_)) {
        userDoc_ = scratch;
        ensureObjectRoot(userDoc_);
        // Touched paths stored in the file's meta key are moved into touchedPaths_, and every leaf
        // present in the user file counts as touched too.
        stripTouchedMetaFromDoc_(userDoc_, &touchedPaths_);
        const TqJsonValue copy = userDoc_.root();
        collectLeafConfigPaths_(copy, TqString(), touchedPaths_);
    }
    recomputeMerged_locked();
    applyBoundKeys_locked_(callbacks);
    return mergedDoc_.root().isObject() ? mergedDoc_.root().toObject() : TqJsonObject();
}
