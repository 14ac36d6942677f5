#pragma once

#include "core/base/tqmutex.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcqueue.h"
#include "core/ipc/tqipcsignal.h"
#include "core/loop/tqatomicthread.h"
#include "core/object/tqobject.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

class TqTimer;

// An object that other processes of the host can configure: addressed by a system name, a namespace
// and an object name, with its configuration in three JSON documents below a configuration root
// (global, shared by every object of the same name and only read; local; user, holding only the
// user's overrides) merged in that order into the effective configuration.
//
// Values are changed key by key with setConfigValue; the user document is then written shortly
// after the last change (a 100 ms trailing debounce), at once on a thread without a loop, and at
// teardown when a save is still due. Every write replaces the file whole (new file, sync, rename,
// directory sync), so a crash leaves the old or the new document, never a truncated one. A user
// file that exists but does not load is reported and kept beside the new one as "<file>.corrupt"
// before the first save overwrites it.
//
// Thread affinity: the object belongs to the thread that constructs it; setConfigValue may be
// called from any thread. mutex_ (plain, not recursive) guards the documents, the touched paths,
// the bound keys, the subscription store and the save state; change callbacks and signals never run
// while it is held, so they may call back into the object.
class TqRemoteObject : public TqObject {
public:
    // One configuration key bound to a member of a derived class, kept by its full name.
    struct RegisteredConfigEntry {
        TqString key;
        TqString fullName;
        TqJsonValue defaultValue;
        // Called with mutex_ held: brings the member up to date from the merged configuration and
        // queues its change callback when the value changed.
        std::function<void(TqList<std::function<void()>>&)> apply;
        // Run after unlocking by a publishing setConfigValue of exactly this key.
        std::function<void()> onSet;
    };

    // One live channel or queue subscription kept by the object until its teardown.
    class IIpcSubscription {
    public:
        virtual ~IIpcSubscription() = default;
        // Ends the subscription; later calls do nothing.
        virtual void stop() = 0;
    };

    template <typename Sub> class IpcSubscriptionHolder : public IIpcSubscription {
    public:
        explicit IpcSubscriptionHolder(Sub&& subscription) : subscription_(std::move(subscription)) {}
        ~IpcSubscriptionHolder() override { stop(); }
        // The transport's end(): withdraws the subscribers-table entry when registered, removes the
        // poll task and leaves an empty record, so a second call does nothing.
        void stop() override { subscription_.end(); }
        const Sub& subscription() const { return subscription_; }

    private:
        Sub subscription_;
    };

    // Throws the transport's errors when the configuration channel cannot be opened.
    TqRemoteObject(const TqString& sys, const TqString& ns, const TqString& object, TqObject* parent = nullptr);
    ~TqRemoteObject() override;

    TQ_OBJECT_CLASS_NAMES(TqRemoteObject, TqObject)

    // The namespace without separators at its ends, "/", the object name; the object name alone
    // when that namespace is empty. Backslashes count as "/".
    static TqString buildObjectFqn(const TqString& ns, const TqString& object);
    // sys (cleaned like a namespace) + "/" + objectPath + "#" + key; objectPath + "#" + key for an
    // empty sys.
    static TqString buildFullName(const TqString& sys, const TqString& objectPath, const TqString& key);

    // File-name forms: letters, digits, "-", "." and "_" stay, every other byte becomes "_"; an
    // empty result is "root". sanitizeNsForFile_ first turns separators into "_" and strips "_"
    // and "/" at both ends.
    static TqString sanitizeSegment(const TqString& segment);
    static TqString sanitizeNsForFile_(const TqString& name);
    // Trimmed, backslashes as "/", runs of "/" collapsed, no "/" at either end.
    static TqString normalizeConfigPath_(const TqString& path);

    TqString configRootAbsolute_() const;
    TqString globalConfigPath() const;
    TqString localConfigPath() const;
    TqString userConfigPath() const;

    const TqString& systemName() const { return sys_; }
    const TqString& nameSpace() const { return ns_; }
    const tq::ipc::Registry& registry() const { return registry_; }
    std::uint64_t instanceId() const { return instanceId_; }

    // Writes one value at a key path into the user layer (touching the path), keeps only the
    // overrides, and when the user document changed: schedules its save (saveToDisk), publishes
    // the effective configuration (publishToShm), re-applies the bound keys and emits
    // configChanged. False only when saving was asked and the user document is not on disk: its
    // write failed (at once on a thread without a loop; otherwise the last deferred save failed,
    // which the next call reports while the failure lasts).
    bool setConfigValue(const TqString& path, const TqJsonValue& value, bool saveToDisk, bool publishToShm);

    // How ipcUpdateConfig stores a value: whether the user document is saved and whether the
    // effective configuration is published.
    enum class ConfigSavePolicy { SaveAndPublish, SaveNoPublish };

    // Adopts a whole configuration published by another process as this object's user overrides:
    // the user layer is rebuilt from the document alone (a value equal to the factory value stays
    // an override only at a touched path), saved, re-applied to the bound keys, and configChanged
    // then remoteConfigReceived are emitted. A text that is not one JSON object is ignored. Call on
    // the object's thread without mutex_ held; nothing is published.
    void applyRemoteConfig(unsigned long senderId, const TqString& json);

    // Stores one value (bool, int or TqString) at a key path through setConfigValue.
    template <typename T> bool ipcUpdateConfig(const TqString& key, const T& value, ConfigSavePolicy policy);

    // Folds the user overrides into the local document and writes its file, so the current values
    // become the factory values; the overrides stay. False when the local file cannot be written
    // (nothing changes then). Exposed to other processes as "system/saveAsFactory".
    bool saveAsFactory();
    // Throws the user layer away: a pending save is written, then the user file removed, the user
    // document emptied and the touched paths forgotten. False when the user file cannot be removed
    // (nothing changes in memory then). Exposed as "system/resetFactory".
    bool resetFactory();

    // Moves the configuration root (empty: "systemConfig"), creates its directories and reloads the
    // three documents from it; unsaved values are dropped. Emits configLoaded.
    void setConfigRootDirectory(const TqString& root);
    // The root as it was set ("systemConfig" by default), not made absolute.
    const TqString& configRootDirectory() const { return configRoot_; }

    // A copy of the merged configuration (no defaults of bound keys, no meta).
    TqJsonObject mergedConfig() const;
    // The default of the member bound to `key` (a Bool, Integer or String value, after the member's
    // type); false, leaving `output` as is, when no member is bound to that key.
    bool boundConfigDefault(const TqString& key, TqJsonValue& output) const;
    // The effective configuration text as other processes receive it.
    TqString effectiveConfigJson(TqJsonDocument::JsonFormat format = TqJsonDocument::Compact) const;

    // Signals.
    void configLoaded(const TqJsonObject& config);
    void configChanged(const TqJsonObject& config);
    void remoteConfigReceived(unsigned long senderId, const TqJsonObject& config);
    void remoteConfigValueReceived(unsigned long senderId, const TqString& keyPath);

    // Documents and values (static helpers, usable without an object).
    static void ensureObjectRoot(TqJsonDocument& doc);
    // Numbers compare by value (1 == 1.0, 1e300 != 1e20, NaN equals nothing); other kinds by kind
    // and content, objects ignoring key order, arrays in order.
    static bool jsonDeepEqual_(const TqJsonValue& a, const TqJsonValue& b);
    static void mergeObjectDeep_(TqJsonObject& destination, const TqJsonObject& source);
    static bool buildUserOverrideValue_(const TqJsonValue& wanted, const TqJsonValue& baseline, TqJsonValue& output,
                                        const TqMap<TqString, bool>* touched, const TqString& path);
    static void collectLeafConfigPaths_(const TqJsonValue& value, const TqString& path, TqMap<TqString, bool>& touched);
    static void mergeTouchedPathsFromMeta_(const TqJsonValue& meta, TqMap<TqString, bool>& touched);
    static void stripTouchedMetaFromDoc_(TqJsonDocument& doc, TqMap<TqString, bool>* touched);
    // Looks a "/"-separated path up ("\" as "/", empty pieces skipped); false leaves output as is.
    static bool tryFindValueNoLog_(const TqJsonValue& root, const TqString& path, TqJsonValue& output);
    // The value at the path as T (TqString, bool or int), else the default. An integer outside the
    // int range saturates; a TqString read of a number or a boolean gives its text.
    template <typename T> static T configValueFromDocs_(const TqJsonDocument& doc, const TqString& path, T def);
    // Text to bool ("true" only) or int (TqString::toInt); false leaves the output unchanged.
    template <typename T> static bool stringToValue_(const TqString& text, T& output);
    // A value received as text for a bound key: bool from "1", "true", "yes", "on" (true) or "0",
    // "false", "no", "off" (false), any letter case, blanks around ignored; int from a text that
    // TqString::toInt reads completely. False for any other text, leaving the output unchanged: such
    // a value is dropped rather than stored as false or 0.
    template <typename T> static bool receivedTextToValue_(const TqString& text, T& output);

    // Remote methods. A method exposed under `name` is served from the request queue
    // rpcRequestQueueName(name) on this object's address: each request (call id, caller pid,
    // context, arguments) runs the method on this object's thread and its result goes back on the
    // caller's reply queue rpcResponseQueueName(name, pid) as (call id, ok, error, value). Requests
    // left in the queue from an earlier run are discarded (and counted in a log line) when the
    // method is exposed. A call refused by a full loop, or a method that throws, is answered with ok
    // false and an error text. Returns the id of the stored subscription. Call without mutex_ held.
    template <typename Obj, typename R, typename... A>
    std::uint64_t ipcExposeRpcT(const TqString& name, Obj* object, R (Obj::*member)(A...), bool initialPoll);
    template <typename F> std::uint64_t ipcExposeRpcT(const TqString& name, F callable, bool initialPoll);
    // The method name in a spelled member reference: "(&Class::method)" gives "method", a quoted
    // text its bytes between the quotes.
    static TqString rpcMethodNameFromMacro_(TqString text);

    // Name of the member that carries the touched paths in the effective configuration text.
    static constexpr const char* kTouchedMetaKey = "__tqconfig__";
    // What other processes and the configuration files see of a secret key that holds a value.
    static constexpr const char* kMaskedSecret = "********";

protected:
    // Binds a member (bool, int or TqString, living as long as this object) to a configuration key:
    // the member takes the key's merged value (or the default) at once and after every change of
    // the merged configuration, and `onChange` (any callable taking const T&) runs after unlocking
    // whenever a change altered it. Another process sets the key by publishing (sender id, text) on
    // the channel "__cfg__|" + key; the value is stored as a saved, unpublished user override on
    // the object's thread. The default joins the published effective configuration, which the
    // binding publishes again. Call without mutex_ held; throws the transport's errors when the
    // key's channel cannot be opened (the binding itself is kept).
    template <typename T, typename F>
    void ipcRegisterConfigT(T& member, const TqString& key, const std::type_identity_t<T>& def, F onChange);
    template <typename T> void ipcRegisterConfigT(T& member, const TqString& key, const std::type_identity_t<T>& def) {
        ipcRegisterConfigT(member, key, def, std::function<void(const T&)>());
    }

    // Marks a text key as secret; call before binding it. Its value stays readable in this process
    // (bound member, mergedConfig) but is never handed out: the published effective configuration
    // and every configuration file written carry kMaskedSecret in place of a non-empty value. So a
    // document that comes back from another process, or from disk, may hold the mask: a bound secret
    // member follows only an explicit value other than the mask and keeps what it holds while the
    // merged configuration has the mask or no value at all (the owner keeps the real value in a
    // secret store and restores the member from there).
    void setConfigKeySecret_(const TqString& key);

    // Moves the subscription into the store (the caller's record is empty afterwards) and returns
    // its id (1, 2, ...). The caller must not hold mutex_.
    template <typename Sub> std::uint64_t storeIpcSubscription_(Sub&& subscription);

    // Lists of change callbacks queued by the bound keys while mutex_ is held.
    using CallbackList = TqList<std::function<void()>>;

private:
    friend struct TqRemoteObjectTestAccess;

    // The process that made a request, held by a pid file descriptor: unlike the pid, it never
    // comes to name another process, so a reply is not given to a successor that reuses the pid.
    class CallerWatch_ {
    public:
        // Null when the process cannot be watched; one that is already gone reads as ended.
        static std::shared_ptr<CallerWatch_> open(std::uint32_t pid);
        ~CallerWatch_();
        CallerWatch_(const CallerWatch_&) = delete;
        CallerWatch_& operator=(const CallerWatch_&) = delete;
        bool exited() const;

    private:
        explicit CallerWatch_(int fd) : fd_(fd) {}
        int fd_;
    };

    // One cached reply queue and the caller it belongs to: the queue of a caller that has exited is
    // dropped and removed; when its pid already names a new process, what was left is discarded.
    struct RpcReplyQueue_ {
        std::shared_ptr<void> queue;
        std::function<std::uint64_t()> discardPending;
        std::uint32_t pid = 0;
        std::shared_ptr<CallerWatch_> caller;
        TqString shmName;
    };

    template <typename R, typename... A>
    std::uint64_t exposeFunction_(const TqString& name, std::function<R(A...)> fn, bool initialPoll);
    template <std::size_t N, typename R, typename... A>
    std::uint64_t ipcExposeRpcNoCtxCap_(const TqString& name, std::function<R(A...)> fn, bool initialPoll);
    template <typename R, typename... A>
    void rpcInvokeNoCtx_(const std::function<R(A...)>& fn, const TqString& name, unsigned long callId,
                         unsigned int callerPid, const std::shared_ptr<CallerWatch_>& caller, const TqString& context,
                         const A&... args);
    // False when the reply was not queued: the caller has exited (nothing logged), or the queue
    // refused it (logged).
    template <typename R>
    bool rpcRespondValue_(const TqString& name, unsigned long callId, unsigned int callerPid,
                          const std::shared_ptr<CallerWatch_>& caller, bool ok, const TqString& error, const R& value);
    template <std::size_t N, typename R>
    bool rpcRespondValueCap_(const TqString& name, unsigned long callId, unsigned int callerPid,
                             const std::shared_ptr<CallerWatch_>& caller, bool ok, const TqString& error,
                             const R& value);
    // rpcMutex_ held: drops and removes the reply queues of callers that have exited.
    void dropDepartedCallers_locked_();
    static void logSkippedRequests_(const TqString& queue, std::uint64_t count);
    static void logReplyNotQueued_(const TqString& queue, unsigned long callId, const char* why);
    static void logMethodThrew_(const TqString& name, const TqString& what);

    // Documents and files; mutex_ held.
    bool loadDocFromFile_locked(const TqString& path, TqJsonDocument& doc) const;
    bool writeDocToFile_locked(const TqJsonDocument& doc, const TqString& path, bool indented) const;
    void recomputeMerged_locked();
    TqJsonValue baselineConfigValue_locked_() const;
    void injectTouchedMeta_locked_(TqJsonDocument& doc) const;
    TqString effectiveConfigJson_locked_(TqJsonDocument::JsonFormat format) const;
    TqJsonObject reloadConfigDocs_locked_(CallbackList& callbacks);
    // Loads one document; a file that is there but does not load is reported.
    bool loadReported_locked_(const TqString& path, TqJsonDocument& doc, bool* unloadable) const;
    void createRootDirectories_() const;
    void applyBoundKeys_locked_(CallbackList& callbacks);
    void publishConfig_locked_();
    bool isSecretKey_locked_(const TqString& key) const;
    // Replaces the non-empty values of the secret keys with kMaskedSecret.
    void maskSecrets_locked_(TqJsonDocument& doc) const;
    // Whether the merged configuration holds a value for the key that is not the mask.
    bool holdsExplicitSecret_locked_(const TqString& key) const;

    // Configuration over shared memory.
    void startShmConfigSubscription_locked();
    void onConfigMessage_(unsigned long senderId, const TqString& text);
    // The per-key channel of that full name, created and cached on first use; mutex_ held. Throws
    // the transport's errors when it cannot be opened (nothing is cached then).
    std::shared_ptr<tq::ipc::Signal<unsigned long, TqString>> ensureConfigSignal_(const TqString& name);
    // Runs `work` on this object's thread: at once when that is the calling thread or the object
    // has no live thread, otherwise posted on lane 2. `work` checks the liveness flag itself.
    void runOnObjectThread_(std::function<void()> work);
    static void logDroppedKeyValue_(const TqString& object, const TqString& key, const TqString& text);
    // The common end of saveAsFactory and resetFactory: publishes, re-applies the bound keys,
    // unlocks, runs the change callbacks and emits configChanged when the merged values changed.
    void finishFactoryChange_(TqMutexLocker& lock, bool mergedChanged);

    // Saving; mutex_ held.
    void scheduleUserDocSave_locked_();
    bool writeUserDocNow_locked_();
    // Keeps a user file that did not load as "<file>.corrupt" before it is first replaced.
    bool keepUnloadableUserFile_locked_();
    void onSaveTimer_();

    TqString sys_;
    TqString ns_;
    TqString configRoot_;
    tq::ipc::Registry registry_;
    mutable TqMutex mutex_;
    TqJsonDocument globalDoc_;
    TqJsonDocument localDoc_;
    TqJsonDocument userDoc_;
    TqJsonDocument mergedDoc_;
    TqMap<TqString, bool> touchedPaths_;
    bool shmConfigStarted_ = false;
    std::uint64_t instanceId_ = 0;
    tq::ipc::Signal<unsigned long, TqString> configSignal_;
    tq::ipc::Signal<unsigned long, TqString>::Subscription configSubscription_;
    std::shared_ptr<std::atomic<bool>> alive_;
    TqMap<TqString, RegisteredConfigEntry> registeredConfigs_;
    // Secret keys, by normalised path.
    TqMap<TqString, bool> secretKeys_;
    TqMap<TqString, std::shared_ptr<tq::ipc::Signal<unsigned long, TqString>>> configKeySignals_;
    std::uint64_t nextSubscriptionId_ = 1;
    TqMap<unsigned long, std::shared_ptr<IIpcSubscription>> subscriptions_;
    TqMutex rpcMutex_;
    TqMap<TqString, RpcReplyQueue_> rpcReplyQueues_;
    TqTimer* saveTimer_ = nullptr;
    bool savePending_ = false;
    int saveDelayMs_ = 100;
    // The last write of the user document failed (cleared by the next one that succeeds).
    bool saveFailed_ = false;
    // The user file of the current root is there but did not load; it is kept aside before the
    // first write replaces it.
    bool userFileUnloadable_ = false;
};

template <typename Sub> std::uint64_t TqRemoteObject::storeIpcSubscription_(Sub&& subscription) {
    TqMutexLocker lock(&mutex_);
    const std::uint64_t id = nextSubscriptionId_++;
    auto& entry = subscriptions_[id];
    entry = std::make_shared<IpcSubscriptionHolder<std::remove_cvref_t<Sub>>>(std::move(subscription));
    return id;
}

template <>
TqString TqRemoteObject::configValueFromDocs_<TqString>(const TqJsonDocument& doc, const TqString& path, TqString def);
template <> bool TqRemoteObject::configValueFromDocs_<bool>(const TqJsonDocument& doc, const TqString& path, bool def);
template <> int TqRemoteObject::configValueFromDocs_<int>(const TqJsonDocument& doc, const TqString& path, int def);
extern template bool TqRemoteObject::stringToValue_<bool>(const TqString&, bool&);
extern template bool TqRemoteObject::stringToValue_<int>(const TqString&, int&);
template <> bool TqRemoteObject::receivedTextToValue_<bool>(const TqString& text, bool& output);
template <> bool TqRemoteObject::receivedTextToValue_<int>(const TqString& text, int& output);
extern template bool TqRemoteObject::ipcUpdateConfig<bool>(const TqString&, const bool&, ConfigSavePolicy);
extern template bool TqRemoteObject::ipcUpdateConfig<int>(const TqString&, const int&, ConfigSavePolicy);
extern template bool TqRemoteObject::ipcUpdateConfig<TqString>(const TqString&, const TqString&, ConfigSavePolicy);

#include "core/remoteobject/tqremoteobject_keys.h"
#include "core/remoteobject/tqremoteobject_rpc.h"
