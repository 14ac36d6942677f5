#pragma once

// Removes what the processes of one system (an IPC domain) left in shared memory: every channel and
// queue its channel table lists, the domain's tables and change channel, and the wake-up dispatch
// tables of the given processes. For tests and benchmarks that run a program that cannot join an
// IpcSandbox: they give it a system name of their own and clean up by that name afterwards.

#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqlooppoller.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tqtest {

inline void removeDomainSharedMemory(const std::string& domain, std::vector<pid_t> pids) {
    using namespace tq::ipc::detail;
    // A heartbeat of this process would otherwise create the tables again.
    stopAllHeartbeats_();
    const TqString name(domain);
    if (auto table = RegistryTable::openOrCreate_(name)) {
        for (const ChannelEntry& entry : table->layout->entries)
            if (entry.shmName[0] && std::string(entry.domain) == domain)
                ::shm_unlink(entry.shmName);
    }
    ::shm_unlink(RegistryTable::name(name).c_str());
    ::shm_unlink(SubscribersRegistryTable::name(name).c_str());
    ::shm_unlink(make_shm_name(name, "__tq_ipc__", "__registryChanged__").c_str());
    pids.push_back(::getpid());
    for (pid_t pid : pids)
        ::shm_unlink(LoopPollerDispatchRegistry::tableName(static_cast<std::uint32_t>(pid)).c_str());
}

} // namespace tqtest
