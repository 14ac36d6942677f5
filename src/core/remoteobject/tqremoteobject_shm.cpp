/*
 * Publishes the effective configuration to other processes and adopts what they publish.
 * publishConfig_locked_ sends the compact JSON tagged with this instance's id once the
 * shared-memory channel has started. startShmConfigSubscription_locked connects with replay, skips
 * this instance's own publications and passes each received text to runOnObjectThread_. That
 * function runs it inline or posts it to lane 2 of the object's thread. applyRemoteConfig parses
 * the text and rebuilds the override document the way setConfigValue does, then saves and emits
 * configChanged and remoteConfigReceived outside the lock. The remaining helpers create per-key
 * signals on first use, parse received key text, and route ipcUpdateConfig through setConfigValue.
 */
#include "core/base/tqdebug.h"
#include "core/remoteobject/tqremoteobject.h"
#include "core/loop/tqfiberlane.h"

namespace {

// Sender id (8 bytes) and text length (4 bytes) share a slot's 4096 payload bytes with the text.
constexpr std::size_t kMaxPublishedText = 4096 - 8 - 4;

} // namespace

void TqRemoteObject::publishConfig_locked_() {
    if (!shmConfigStarted_)
        return;
    const TqString text = effectiveConfigJson_locked_(TqJsonDocument::Compact);
    // The limit is 4084: a text of 4084 is published, and one of 4085 is only logged.
    if (text.size() > kMaxPublishedText) {
        // The transport would drop it without a word, leaving other processes on the old text.
        tqWarningC("tq.core.remote.tqremoteobject")
            << "Configuration of " << registry_.object << " not published: " << text.size() << " bytes exceed the "
            << kMaxPublishedText << " a publication holds";
        return;
    }
    // The instance id lets this process's own subscriber recognise and skip its own text.
    configSignal_.publish(static_cast<unsigned long>(instanceId_), text);
}

void TqRemoteObject::startShmConfigSubscription_locked() {
    // The old subscription ends first, so a restart never leaves two connections delivering the
    // same text.
    configSubscription_.end();
    tq::ipc::detail::ScopedSubscriberObject subscriber(registry_.object);
    TqRemoteObject* self = this;
    auto alive = alive_;
    // With replay: a document published before this process started is adopted at the first poll.
    configSubscription_ = configSignal_.connect(
        [self, alive](unsigned long senderId, TqString text) {
            // Liveness is checked on receipt and again in the posted task, because the object can
            // go away between the post and the run.
            if (!alive->load(std::memory_order_relaxed) || senderId == self->instanceId_)
                return;
            self->runOnObjectThread_([self, alive, senderId, text = std::move(text)] {
                if (alive->load(std::memory_order_relaxed))
                    self->applyRemoteConfig(senderId, text);
            });
        },
        true, 0);
}

void TqRemoteObject::runOnObjectThread_(std::function<void()> work) {
    tq::atomic::Thread* target = thread();
    // A thread that is no longer live is treated as no thread: the work runs inline on the caller.
    if (target && !tq::atomic::Thread::isLive(target))
        target = nullptr;
    if (!target || target == tq::atomic::Thread::currentThread()) {
        work();
        return;
    }
    // A refused post is only logged; that change is lost and is not retried.
    if (!target->postTaskOnLane(std::move(work), TqFiberLane::Lane2))
        tqWarningC("tq.core.remote.tqremoteobject")
            << "Configuration change for " << registry_.object << " dropped: the object's loop refused it";
}

void TqRemoteObject::applyRemoteConfig(unsigned long senderId, const TqString& json) {
    TqMutexLocker lock(&mutex_);
    TqJsonDocument received;
    TqString error;
    // Unparsable text, a parse message or a non-object root is ignored with no warning.
    if (!received.loadFromJson(json, error) || !error.isEmpty() || !received.root().isObject())
        return;

    // The size is compared later, so newly touched paths still trigger a save when the document
    // itself is unchanged.
    const std::size_t touchedBefore = touchedPaths_.size();
    stripTouchedMetaFromDoc_(received, &touchedPaths_);

    TqJsonValue overrides;
    TqJsonDocument candidate{TqJsonValue(TqJsonObject())};
    if (buildUserOverrideValue_(received.root(), baselineConfigValue_locked_(), overrides, &touchedPaths_,
                                TqString()) &&
        overrides.isObject())
        candidate.root() = std::move(overrides);
    // Every leaf of the adopted overrides is marked as touched.
    collectLeafConfigPaths_(candidate.root(), TqString(), touchedPaths_);

    // An equal document emits no signals.
    if (jsonDeepEqual_(candidate.root(), userDoc_.root())) {
        if (touchedPaths_.size() != touchedBefore)
            scheduleUserDocSave_locked_();
        return;
    }

    userDoc_ = candidate;
    recomputeMerged_locked();
    // Unlike setConfigValue, this always saves, and it never calls publishConfig_locked_, so an
    // adopted document is not published again by this process.
    scheduleUserDocSave_locked_();
    CallbackList callbacks;
    applyBoundKeys_locked_(callbacks);
    const TqJsonObject snapshot = mergedDoc_.root().isObject() ? mergedDoc_.root().toObject() : TqJsonObject();
    lock.unlock();

    for (auto& callback : callbacks)
        callback();
    configChanged(snapshot);
    remoteConfigReceived(senderId, snapshot);
}

std::shared_ptr<tq::ipc::Signal<unsigned long, TqString>> TqRemoteObject::ensureConfigSignal_(const TqString& name) {
    auto it = configKeySignals_.find(name);
    // A cached entry holding null is replaced by a new signal.
    if (it != configKeySignals_.end() && it->second)
        return it->second;
    // Other processes rarely set a single key: its slot is made by the first one that does.
    auto created = std::make_shared<tq::ipc::Signal<unsigned long, TqString>>(registry_, name,
                                                                              tq::ipc::ChannelOpen::WhenUsed);
    configKeySignals_[name] = created;
    return created;
}

void TqRemoteObject::logDroppedKeyValue_(const TqString& object, const TqString& key, const TqString& text) {
    tqWarningC("tq.core.remote.tqremoteobject")
        << "Value for " << object << " key " << key << " dropped: \"" << text << "\" is not of the key's type";
}

template <> bool TqRemoteObject::receivedTextToValue_<bool>(const TqString& text, bool& output) {
    // Any other word, including empty text, returns false and leaves output unchanged.
    const std::string word = text.trimmed().toLower().toStdString();
    if (word == "1" || word == "true" || word == "yes" || word == "on") {
        output = true;
        return true;
    }
    if (word == "0" || word == "false" || word == "no" || word == "off") {
        output = false;
        return true;
    }
    return false;
}

template <> bool TqRemoteObject::receivedTextToValue_<int>(const TqString& text, int& output) {
    // Whitespace-only text is refused here without calling toInt.
    if (text.trimmed().isEmpty())
        return false; // toInt would log a conversion failure for what is simply no value
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok)
        return false;
    output = value;
    return true;
}

template <typename T>
bool TqRemoteObject::ipcUpdateConfig(const TqString& key, const T& value, ConfigSavePolicy policy) {
    // Both policies save to disk; only SaveAndPublish also publishes.
    const bool publish = policy == ConfigSavePolicy::SaveAndPublish;
    return setConfigValue(key, TqJsonValue(value), true, publish);
}

// Only these three types are instantiated, so ipcUpdateConfig with any other type fails to link.
template bool TqRemoteObject::ipcUpdateConfig<bool>(const TqString&, const bool&, ConfigSavePolicy);
template bool TqRemoteObject::ipcUpdateConfig<int>(const TqString&, const int&, ConfigSavePolicy);
template bool TqRemoteObject::ipcUpdateConfig<TqString>(const TqString&, const TqString&, ConfigSavePolicy);
