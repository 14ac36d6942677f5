/*
 * Builds the remote object's names and instance id, and constructs and tears down its
 * configuration state. The constructor loads the configuration documents under mutex_ and runs the
 * callbacks that loading collected only after releasing it. It then announces configLoaded, starts
 * the shared-memory configuration subscription once, exposes the factory save and reset calls, and
 * finally publishes the configuration. The destructor writes a pending save, marks the object
 * dead, ends the subscriptions and clears the reply queues.
 */
#include "core/remoteobject/tqremoteobject.h"

#include "core/threads/tqtimer.h"

#include <unistd.h>

namespace {

// Backslashes as "/", then "/" removed from both ends.
TqString stripSeparators(const TqString& text) {
    std::string s = text.toStdString();
    for (char& c : s)
        if (c == '\\')
            c = '/';
    // For example \a\b/ gives a/b, and a text made only of separators gives an empty string.
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && s[begin] == '/')
        ++begin;
    while (end > begin && s[end - 1] == '/')
        --end;
    return TqString(s.substr(begin, end - begin));
}

// Two objects of one process differ through their addresses, equal addresses in two processes
// through the pid in the upper half.
std::uint64_t makeInstanceId(const void* address) {
    // Multiplying by an odd constant maps distinct 64-bit addresses to distinct values, and the
    // XOR with one pid keeps them distinct within a process.
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    const auto pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid()));
    return (a * 0x9e3779b97f4a7c15ULL) ^ (pid << 32);
}

} // namespace

TqRemoteObject::TqRemoteObject(const TqString& sys, const TqString& ns, const TqString& object, TqObject* parent)
    : TqObject(parent), sys_(sys), ns_(ns), configRoot_("systemConfig"), registry_{sys, buildObjectFqn(ns, object)},
      configSignal_(registry_, TqString("__config__|") + object), alive_(std::make_shared<std::atomic<bool>>(true)) {
    setObjectName(object);
    instanceId_ = makeInstanceId(this);

    createRootDirectories_();

    // Callbacks gathered under the lock run after it is released, so none of them runs with mutex_
    // held.
    CallbackList callbacks;
    TqJsonObject loaded;
    {
        TqMutexLocker lock(&mutex_);
        loaded = reloadConfigDocs_locked_(callbacks);
    }
    for (auto& callback : callbacks)
        callback();
    configLoaded(loaded);

    {
        TqMutexLocker lock(&mutex_);
        // The flag makes the subscription start at most once.
        if (!shmConfigStarted_) {
            shmConfigStarted_ = true;
            startShmConfigSubscription_locked();
        }
    }
    ipcExposeRpcT("system/saveAsFactory", this, &TqRemoteObject::saveAsFactory, true);
    ipcExposeRpcT("system/resetFactory", this, &TqRemoteObject::resetFactory, true);

    {
        TqMutexLocker lock(&mutex_);
        publishConfig_locked_();
    }
}

TqRemoteObject::~TqRemoteObject() {
    {
        TqMutexLocker lock(&mutex_);
        // A save still waiting on the timer is written at once, before anything is torn down.
        if (savePending_) {
            savePending_ = false;
            writeUserDocNow_locked_();
            if (saveTimer_)
                saveTimer_->stop();
        }
    }
    // Cleared before the subscriptions end, so any holder of a copy of alive_ sees false from here
    // on.
    alive_->store(false, std::memory_order_relaxed);
    {
        TqMutexLocker lock(&mutex_);
        shmConfigStarted_ = false;
        configSubscription_.end();
    }
    {
        TqMutexLocker lock(&mutex_);
        for (auto& [id, subscription] : subscriptions_)
            if (subscription)
                subscription->stop();
        // Each subscription is stopped before the map is cleared.
        subscriptions_.clear();
    }
    {
        TqMutexLocker lock(&rpcMutex_);
        rpcReplyQueues_.clear();
    }
}

TqString TqRemoteObject::buildObjectFqn(const TqString& ns, const TqString& object) {
    const TqString cleaned = stripSeparators(ns);
    // Namespace /a/b/ with object o gives a/b/o; an empty namespace, or one made only of
    // separators, gives o alone.
    if (cleaned.isEmpty())
        return object;
    return cleaned + "/" + object;
}

TqString TqRemoteObject::buildFullName(const TqString& sys, const TqString& objectPath, const TqString& key) {
    const TqString cleaned = stripSeparators(sys);
    // sys s, path a/o and key k give s/a/o#k; with an empty sys the result is a/o#k.
    const TqString base = cleaned.isEmpty() ? objectPath : cleaned + "/" + objectPath;
    return base + "#" + key;
}

void TqRemoteObject::configLoaded(const TqJsonObject& config) {
    emitSignal(&TqRemoteObject::configLoaded, "configLoaded", config);
}

void TqRemoteObject::configChanged(const TqJsonObject& config) {
    emitSignal(&TqRemoteObject::configChanged, "configChanged", config);
}

void TqRemoteObject::remoteConfigReceived(unsigned long senderId, const TqJsonObject& config) {
    emitSignal(&TqRemoteObject::remoteConfigReceived, "remoteConfigReceived", senderId, config);
}

void TqRemoteObject::remoteConfigValueReceived(unsigned long senderId, const TqString& keyPath) {
    emitSignal(&TqRemoteObject::remoteConfigValueReceived, "remoteConfigValueReceived", senderId, keyPath);
}

TqJsonObject TqRemoteObject::mergedConfig() const {
    TqMutexLocker lock(&mutex_);
    return mergedDoc_.root().toObject();
}

bool TqRemoteObject::boundConfigDefault(const TqString& key, TqJsonValue& output) const {
    TqMutexLocker lock(&mutex_);
    // The key is looked up under the full name buildFullName gives for this object; when it is
    // absent, false is returned and output is left untouched.
    const auto found = registeredConfigs_.find(buildFullName(sys_, registry_.object, key));
    if (found == registeredConfigs_.end())
        return false;
    output = found->second.defaultValue;
    return true;
}

TqString TqRemoteObject::effectiveConfigJson(TqJsonDocument::JsonFormat format) const {
    TqMutexLocker lock(&mutex_);
    return effectiveConfigJson_locked_(format);
}

void TqRemoteObject::applyBoundKeys_locked_(CallbackList& callbacks) {
    // Entries without an apply function are skipped; each of the others is handed callbacks, which
    // the caller runs afterwards.
    for (auto& [fullName, entry] : registeredConfigs_)
        if (entry.apply)
            entry.apply(callbacks);
}
