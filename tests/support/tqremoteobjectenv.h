#pragma once

// A place for remote objects in tests: a temporary working directory (the configuration root
// "systemConfig" lands in it), a sandbox for the shared-memory tables, and objects whose
// configuration channels are removed again when the environment goes.

#include "core/remoteobject/tqremoteobject.h"
#include "support/tqipcsandbox.h"
#include "support/tqtempdir.h"

#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Reaches the parts of a remote object that only its derived classes and its own operations use.
struct TqRemoteObjectTestAccess {
    static TqMap<TqString, TqRemoteObject::RegisteredConfigEntry>& boundKeys(TqRemoteObject& o) {
        return o.registeredConfigs_;
    }
    // Binds `key` with a default and an apply function, as a derived class does.
    static void bindKey(TqRemoteObject& o, const TqString& key, const TqJsonValue& def,
                        std::function<void(TqList<std::function<void()>>&)> apply = {}) {
        TqRemoteObject::RegisteredConfigEntry entry;
        entry.key = key;
        entry.fullName = TqRemoteObject::buildFullName(o.sys_, o.registry_.object, key);
        entry.defaultValue = def;
        entry.apply = std::move(apply);
        TqMutexLocker lock(&o.mutex_);
        o.registeredConfigs_[entry.fullName] = entry;
    }
    static TqMutex& mutex(TqRemoteObject& o) { return o.mutex_; }
    // For apply functions, which run with the mutex held.
    static const TqJsonDocument& merged_locked(TqRemoteObject& o) { return o.mergedDoc_; }
    static TqJsonDocument userDoc(TqRemoteObject& o) {
        TqMutexLocker lock(&o.mutex_);
        return o.userDoc_;
    }
    static TqMap<TqString, bool> touched(TqRemoteObject& o) {
        TqMutexLocker lock(&o.mutex_);
        return o.touchedPaths_;
    }
    static TqJsonValue baseline(TqRemoteObject& o) {
        TqMutexLocker lock(&o.mutex_);
        return o.baselineConfigValue_locked_();
    }
    static bool load(TqRemoteObject& o, const TqString& path, TqJsonDocument& doc) {
        TqMutexLocker lock(&o.mutex_);
        return o.loadDocFromFile_locked(path, doc);
    }
    static bool write(TqRemoteObject& o, const TqJsonDocument& doc, const TqString& path) {
        TqMutexLocker lock(&o.mutex_);
        return o.writeDocToFile_locked(doc, path, true);
    }
    static bool savePending(TqRemoteObject& o) {
        TqMutexLocker lock(&o.mutex_);
        return o.savePending_;
    }
    static std::size_t storedSubscriptions(TqRemoteObject& o) {
        TqMutexLocker lock(&o.mutex_);
        return o.subscriptions_.size();
    }
    // Reply queues the object keeps, by name.
    static std::vector<std::string> cachedReplyQueues(TqRemoteObject& o) {
        TqMutexLocker lock(&o.rpcMutex_);
        std::vector<std::string> names;
        for (const auto& [name, entry] : o.rpcReplyQueues_)
            names.push_back(name.toStdString());
        return names;
    }
    template <typename Sub> static std::uint64_t store(TqRemoteObject& o, Sub&& subscription) {
        return o.storeIpcSubscription_(std::move(subscription));
    }
};

namespace tqtest {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class RemoteObjectEnv {
public:
    RemoteObjectEnv() : system_(sandbox_.domain("ro")) {
        char buffer[4096];
        if (!::getcwd(buffer, sizeof buffer))
            throw std::runtime_error("getcwd failed");
        previous_ = buffer;
        if (::chdir(dir_.path().c_str()) != 0)
            throw std::runtime_error("chdir failed");
    }
    ~RemoteObjectEnv() {
        if (::chdir(previous_.c_str()) != 0) {
        }
    }
    RemoteObjectEnv(const RemoteObjectEnv&) = delete;
    RemoteObjectEnv& operator=(const RemoteObjectEnv&) = delete;

    // The system name of this environment's objects (unique to the test process).
    const TqString& system() const { return system_; }
    TempDir& dir() { return dir_; }
    IpcSandbox& sandbox() { return sandbox_; }
    // Below the working directory's configuration root.
    std::string root(const std::string& relative = "") const { return dir_.file("systemConfig/" + relative); }

    std::unique_ptr<TqRemoteObject> make(const TqString& ns = "tunvpn", const TqString& object = "Agent") {
        adopt(ns, object);
        return std::make_unique<TqRemoteObject>(system_, ns, object);
    }
    // Marks what every object of these names creates in shared memory (its configuration channel,
    // the request queues of its factory methods, the channels of `keys`) for removal at the end.
    void adopt(const TqString& ns, const TqString& object, std::initializer_list<const char*> keys = {}) {
        const TqString path = TqRemoteObject::buildObjectFqn(ns, object);
        sandbox_.channel(system_, path, TqString("__config__|") + object);
        for (const char* method : {"system/saveAsFactory", "system/resetFactory"})
            sandbox_.channel(system_, path, tq::ipc::rpcRequestQueueName(method));
        for (const char* key : keys)
            sandbox_.channel(system_, path, TqString("__cfg__|") + key);
    }
    // The user file of make()'s default names.
    std::string userFile() const {
        return root("user/" + TqRemoteObject::sanitizeNsForFile_(system_).toStdString() + "_tunvpn_Agent.json");
    }
    std::string localFile() const {
        return root("local/" + TqRemoteObject::sanitizeNsForFile_(system_).toStdString() + "_tunvpn_Agent.json");
    }
    std::string globalFile() const { return root("global/Agent.json"); }

private:
    IpcSandbox sandbox_;
    TempDir dir_;
    TqString system_;
    std::string previous_;
};

} // namespace tqtest
