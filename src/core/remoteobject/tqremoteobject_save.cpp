/*
 * Writes one configuration value into the user document and saves it after a delay. setConfigValue
 * edits a copy of userDoc_ and rebuilds the override document against the baseline. Only when the
 * result differs does it replace userDoc_, recompute the merged view, schedule a save and
 * optionally publish; hooks, bound-key callbacks and configChanged run after mutex_ is released.
 * scheduleUserDocSave_locked_ either writes at once or restarts a single-shot timer whose handler
 * writes if a save is still pending, and every write records its outcome in saveFailed_.
 */
#include "core/base/tqdebug.h"
#include "core/remoteobject/tqremoteobject.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqtimer.h"

namespace {

// The path as lookups read it: "\\" as "/", empty pieces dropped, nothing trimmed. Writing through
// the raw text would store "/ws//port/" under members with empty names, where no lookup finds it.
TqString lookupPath(const TqString& path) {
    std::string out;
    for (char c : path.toStdString()) {
        if (c == '\\')
            c = '/';
        // A leading slash and repeated slashes are skipped: "\\ws//port/" becomes "ws/port/", and
        // the trailing slash is removed below, giving "ws/port".
        if (c == '/' && (out.empty() || out.back() == '/'))
            continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return TqString(out);
}

} // namespace

bool TqRemoteObject::setConfigValue(const TqString& path, const TqJsonValue& value, bool saveToDisk,
                                    bool publishToShm) {
    TqMutexLocker lock(&mutex_);
    // The edit goes into a copy, so userDoc_ is untouched when the rebuilt document turns out
    // equal to it.
    TqJsonDocument edited = userDoc_;
    ensureObjectRoot(edited);
    edited.find(lookupPath(path), true) = value;

    // touchedPaths_ is keyed by the normalized form; a path that normalizes to empty is not
    // recorded.
    const TqString normalized = normalizeConfigPath_(path);
    if (!normalized.isEmpty())
        touchedPaths_[normalized] = true;

    TqJsonValue overrides;
    // The candidate stays an empty object when building fails or yields a non-object.
    TqJsonDocument candidate{TqJsonValue(TqJsonObject())};
    if (buildUserOverrideValue_(edited.root(), baselineConfigValue_locked_(), overrides, &touchedPaths_, TqString()) &&
        overrides.isObject())
        candidate.root() = std::move(overrides);

    // No change means no save, publish, hook or signal; the result then reports only the outcome
    // of the last write.
    if (candidate == userDoc_)
        return !(saveToDisk && saveFailed_);

    userDoc_ = candidate;
    recomputeMerged_locked();
    if (saveToDisk)
        scheduleUserDocSave_locked_();
    if (publishToShm)
        publishConfig_locked_();

    const TqJsonObject payload = mergedDoc_.root().isObject() ? mergedDoc_.root().toObject() : TqJsonObject();
    CallbackList callbacks;
    applyBoundKeys_locked_(callbacks);
    CallbackList hooks;
    // Hooks run only for publishing calls, and they match on the raw path, not the normalized one.
    if (publishToShm)
        for (const auto& [fullName, entry] : registeredConfigs_)
            if (entry.key == path && entry.onSet)
                hooks.push_back(entry.onSet);
    // With a deferred save this is the previous write's outcome, since the new write has not
    // happened yet.
    const bool saved = !(saveToDisk && saveFailed_);
    // Hooks, callbacks and the signal run without mutex_ held.
    lock.unlock();

    for (auto& hook : hooks)
        hook();
    for (auto& callback : callbacks)
        callback();
    configChanged(payload);
    return saved;
}

void TqRemoteObject::scheduleUserDocSave_locked_() {
    savePending_ = true;
    // Without an application on this thread no timer can fire, so the write happens synchronously.
    if (!TqCoreApplication::instance()) {
        savePending_ = false;
        writeUserDocNow_locked_();
        if (saveTimer_)
            saveTimer_->stop();
        return;
    }
    if (!saveTimer_) {
        saveTimer_ = new TqTimer(this);
        saveTimer_->setSingleShot(true);
        saveTimer_->setInterval(saveDelayMs_);
        // The lambda holds only a weak reference to the alive flag, so a timeout after the object
        // is gone does nothing.
        std::weak_ptr<std::atomic<bool>> alive = alive_;
        TqObject::connect(
            saveTimer_, &TqTimer::timeout,
            [this, alive] {
                const auto flag = alive.lock();
                if (!flag || !flag->load(std::memory_order_relaxed))
                    return;
                onSaveTimer_();
            },
            ConnectionType::Auto);
    }
    // A fired single-shot timer stays active until stopped; restarting also moves a pending write
    // to one delay after the latest request.
    saveTimer_->stop();
    saveTimer_->start(saveDelayMs_);
}

void TqRemoteObject::onSaveTimer_() {
    TqMutexLocker lock(&mutex_);
    // A timeout that follows a synchronous write finds nothing pending.
    if (!savePending_)
        return;
    savePending_ = false;
    writeUserDocNow_locked_();
    if (saveTimer_)
        saveTimer_->stop();
}

bool TqRemoteObject::writeUserDocNow_locked_() {
    TqJsonDocument copy = userDoc_;
    ensureObjectRoot(copy);
    stripTouchedMetaFromDoc_(copy, nullptr);
    const TqString path = userConfigPath();
    // If keeping the unloadable file fails, the write is skipped and counted as a failure.
    bool ok = keepUnloadableUserFile_locked_();
    if (ok)
        ok = writeDocToFile_locked(copy, path, true);
    if (!ok)
        tqWarningC("tq.core.remote.tqremoteobject") << "Cannot save user configuration " << path;
    saveFailed_ = !ok;
    return ok;
}
