#pragma once

// What the agent's tests share: the names of the agent's channels and remote methods, so that a
// sandbox removes everything an agent creates in shared memory, and a look at a channel's newest
// value as any process of the host reads it.

#include "agent/orvexvpnagent.h"
#include "support/tqipcsandbox.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqslotio.h"

#include <cstdint>
#include <tuple>

namespace tqtest {

inline constexpr const char* kAgentChannels[] = {
    "logLine",   "stats",           "tunState",          "wsState",        "clientConfigState", "assignedNetworkState",
    "authState", "vpnCatalogState", "vpnEndpointsState", "buildAgentState"};
inline constexpr const char* kAgentMethods[] = {"createTun",
                                                "closeTun",
                                                "connectWs",
                                                "disconnectWs",
                                                "clearLog",
                                                "tunIsOpen",
                                                "wsIsConnected",
                                                "setRemoteConfig",
                                                "loginUser",
                                                "logoutUser",
                                                "refreshVpnCatalog",
                                                "refreshVpnEndpoints",
                                                "setInspectedHotspot",
                                                "setEndpointVpnState",
                                                "connectHotspot",
                                                "disconnectHotspot",
                                                "requestShutdown",
                                                "system/saveAsFactory",
                                                "system/resetFactory"};

// Marks every shared-memory name an agent of this name creates for removal with the sandbox; with
// the agent, also the channels of its bound keys.
inline void adoptAgentNames(IpcSandbox& sandbox, const TqString& system, const TqString& object,
                            OrvexVpnAgent* agent = nullptr) {
    const TqString path = TqRemoteObject::buildObjectFqn("tunvpn", object);
    for (const char* channel : kAgentChannels)
        sandbox.channel(system, path, channel);
    for (const char* method : kAgentMethods)
        sandbox.channel(system, path, tq::ipc::rpcRequestQueueName(method));
    sandbox.channel(system, path, TqString("__config__|") + object);
    if (agent)
        for (const auto& [name, entry] : TqRemoteObjectTestAccess::boundKeys(*agent))
            sandbox.channel(system, path, TqString("__cfg__|") + entry.key);
}

// The newest message of a channel, as any process of the host reads it; false when none was
// published.
template <typename... Args>
bool lastMessage(const tq::ipc::Registry& address, const TqString& name, std::tuple<Args...>& out) {
    tq::ipc::Registry copy = address;
    tq::ipc::Signal<Args...> channel(copy, name);
    std::uint64_t seq = 0;
    return readSlot(channel.mapping()->layout(), seq, out);
}

} // namespace tqtest
