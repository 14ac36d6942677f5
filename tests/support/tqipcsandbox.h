#pragma once

// Keeps an IPC test's shared memory apart from the host's and from other test runs: the registry
// tables get a tag with this process's pid, domains carry the pid, and everything the test and its
// children created under those names is unlinked when the sandbox goes (also when the test fails).
// Children started with env() use the same tag.

#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqlooppoller.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqtest {

class IpcSandbox {
public:
    static constexpr const char* kTagVariable = "TQ_TEST_REGISTRY_TAG";

    // Each sandbox has its own tag: the process keeps its tables mapped by name, so a later test
    // must not meet the names of an earlier one that were unlinked meanwhile.
    IpcSandbox()
        : tag_(makeTag_()), previousTag_(tq::ipc::detail::registryNameTag_()) {
        tq::ipc::detail::registryNameTag_() = TqString(tag_);
    }
    ~IpcSandbox() {
        using namespace tq::ipc::detail;
        // A heartbeat would otherwise create the tables again after they were unlinked.
        stopAllHeartbeats_();
        unlink(AppsRegistryTable::name());
        for (const TqString& domain : domains_) {
            unlink(RegistryTable::name(domain));
            unlink(SubscribersRegistryTable::name(domain));
            unlink(make_shm_name(domain, "__tq_ipc__", "__registryChanged__"));
        }
        for (const TqString& name : names_)
            unlink(name);
        pids_.push_back(std::uint32_t(::getpid()));
        for (std::uint32_t pid : pids_)
            unlink(LoopPollerDispatchRegistry::tableName(pid));
        // A later test of the same process without a sandbox speaks to other processes under the
        // host's own table names again.
        registryNameTag_() = previousTag_;
    }
    IpcSandbox(const IpcSandbox&) = delete;
    IpcSandbox& operator=(const IpcSandbox&) = delete;

    const std::string& tag() const { return tag_; }

    // A domain unique to this sandbox.
    TqString domain(const std::string& name) {
        TqString d(name + "_" + tag_);
        domains_.push_back(d);
        return d;
    }
    // A channel whose slot region is to be removed at the end.
    void channel(const TqString& domain, const TqString& object, const TqString& name) {
        names_.push_back(tq::ipc::detail::make_shm_name(domain, object, name));
    }
    // A child process whose dispatch table is to be removed at the end.
    void adoptPid(std::uint32_t pid) { pids_.push_back(pid); }

    std::vector<std::pair<std::string, std::optional<std::string>>> env() const { return {{kTagVariable, tag_}}; }

    // In a child started with env(): use the parent's tables.
    static void joinFromEnvironment() {
        if (const char* tag = std::getenv(kTagVariable))
            tq::ipc::detail::registryNameTag_() = TqString(tag);
    }

private:
    // Built by appending: an optimised build warns (falsely) about the concatenation of temporaries.
    static std::string makeTag_() {
        std::string tag = "t";
        tag.append(std::to_string(::getpid())).append("_").append(std::to_string(nextSerial_()++));
        return tag;
    }
    static int& nextSerial_() {
        static int serial = 0;
        return serial;
    }
    static void unlink(const TqString& name) { ::shm_unlink(name.c_str()); }

    std::string tag_;
    TqString previousTag_;
    std::vector<TqString> domains_;
    std::vector<TqString> names_;
    std::vector<std::uint32_t> pids_;
};

} // namespace tqtest
