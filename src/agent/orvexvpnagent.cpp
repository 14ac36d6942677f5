/*
 * Builds the agent. The constructor creates the ten state channels on a copy of the remote
 * object's registry, then the control socket, timers, TUN device, UDP sockets and both worker
 * pools. It exposes the console's methods, connects the devices' signals to their handlers and
 * restores saved state in a fixed order. The first connection waits for a task on the event loop.
 */
#include "agent/orvexvpnagent.h"

#include "agent/buildagent/buildagentapp.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

// channelRegistry_ is declared before the signals, so it is initialised first and each signal is
// built on it under its channel name.
OrvexVpnAgent::OrvexVpnAgent(TqString const& sys, TqString const& ns, TqString const& name, TqObject* parent)
    : TqRemoteObject(sys, ns, name, parent), channelRegistry_(registry()), logLineSignal_(channelRegistry_, "logLine"),
      statsSignal_(channelRegistry_, "stats"), tunStateSignal_(channelRegistry_, "tunState"),
      wsStateSignal_(channelRegistry_, "wsState"), clientConfigStateSignal_(channelRegistry_, "clientConfigState"),
      assignedNetworkStateSignal_(channelRegistry_, "assignedNetworkState"),
      authStateSignal_(channelRegistry_, "authState"), vpnCatalogStateSignal_(channelRegistry_, "vpnCatalogState"),
      vpnEndpointsStateSignal_(channelRegistry_, "vpnEndpointsState"),
      buildAgentStateSignal_(channelRegistry_, "buildAgentState"), ws_(std::make_unique<TqWebSocket>()),
      pingTimer_(std::make_unique<TqTimer>(this)), tun_(std::make_unique<TqTun>()),
      tunWorkerPool_(std::make_unique<TqThreadPool>(this)), statsTimer_(std::make_unique<TqTimer>(this)),
      userDataPollTimer_(std::make_unique<TqTimer>(this)), meshUdpSocket_(std::make_unique<TqUdpSocket>()),
      meshOfflineSocket_(std::make_unique<TqUdpSocket>()), meshOfflineAnnounceTimer_(std::make_unique<TqTimer>()),
      meshOfflineGraceTimer_(std::make_unique<TqTimer>()) {
    // One worker that never expires, so tunnel tasks run strictly in the order they were queued.
    tunWorkerPool_->setMaxThreadCount(1);
    tunWorkerPool_->setExpiryTimeout(-1);
    // One worker, so large control texts are read, and cache files written, in the order they came.
    meshPeerListPool_ = std::make_unique<TqThreadPool>();
    meshPeerListPool_->setMaxThreadCount(1);

    // The configurator runs on the tunnel worker, so its lines go through postLogAsync_ rather
    // than log_.
    networkConfigurator_ =
        std::make_unique<NetworkConfigurator_>([this](TqString const& line) { postLogAsync_(line); });

    // Keys are bound before the members are read below, so the timer intervals and the restore
    // steps use the bound values.
    registerConfigKeys_();

    // Seventeen console methods are exposed by name; the two TUN-descriptor entry points are not
    // among them.
    ipcExposeRpcT("createTun", this, &OrvexVpnAgent::createTun, true);
    ipcExposeRpcT("closeTun", this, &OrvexVpnAgent::closeTun, true);
    ipcExposeRpcT("connectWs", this, &OrvexVpnAgent::connectWs, true);
    ipcExposeRpcT("disconnectWs", this, &OrvexVpnAgent::disconnectWs, true);
    ipcExposeRpcT("clearLog", this, &OrvexVpnAgent::clearLog, true);
    ipcExposeRpcT("tunIsOpen", this, &OrvexVpnAgent::tunIsOpen, true);
    ipcExposeRpcT("wsIsConnected", this, &OrvexVpnAgent::wsIsConnected, true);
    ipcExposeRpcT("setRemoteConfig", this, &OrvexVpnAgent::setRemoteConfig, true);
    ipcExposeRpcT("loginUser", this, &OrvexVpnAgent::loginUser, true);
    ipcExposeRpcT("logoutUser", this, &OrvexVpnAgent::logoutUser, true);
    ipcExposeRpcT("refreshVpnCatalog", this, &OrvexVpnAgent::refreshVpnCatalog, true);
    ipcExposeRpcT("refreshVpnEndpoints", this, &OrvexVpnAgent::refreshVpnEndpoints, true);
    ipcExposeRpcT("setInspectedHotspot", this, &OrvexVpnAgent::setInspectedHotspot, true);
    ipcExposeRpcT("setEndpointVpnState", this, &OrvexVpnAgent::setEndpointVpnState, true);
    ipcExposeRpcT("connectHotspot", this, &OrvexVpnAgent::connectHotspot, true);
    ipcExposeRpcT("disconnectHotspot", this, &OrvexVpnAgent::disconnectHotspot, true);
    ipcExposeRpcT("requestShutdown", this, &OrvexVpnAgent::requestShutdown, true);

    // TUN packets drive the outbound path; the WebSocket's five signals drive the control channel.
    TqObject::connect(tun_.get(), &TqTun::packetReceived, this, &OrvexVpnAgent::onTunPacket_);
    TqObject::connect(ws_.get(), &TqWebSocket::connected, this, &OrvexVpnAgent::onWsConnected_);
    TqObject::connect(ws_.get(), &TqWebSocket::disconnected, this, &OrvexVpnAgent::onWsDisconnected_);
    TqObject::connect(ws_.get(), &TqWebSocket::binaryMessageReceived, this, &OrvexVpnAgent::onWsBinaryReceived_);
    TqObject::connect(ws_.get(), &TqWebSocket::textMessageReceived, this, &OrvexVpnAgent::onWsTextReceived_);
    TqObject::connect(ws_.get(), &TqWebSocket::errorOccurred, this, &OrvexVpnAgent::onWsError_);
    TqObject::connect(meshUdpSocket_.get(), &TqUdpSocket::readyRead, this, &OrvexVpnAgent::onMeshUdpReadyRead_);
    TqObject::connect(meshOfflineSocket_.get(), &TqUdpSocket::readyRead, this, &OrvexVpnAgent::onMeshOfflineReadyRead_);

    statsTimer_->setSingleShot(false);
    // The same floors and overflow guard as a change at run time.
    statsTimer_->setInterval(statsIntervalMs_(perfStatsRefreshMs_));
    TqObject::connect(statsTimer_.get(), &TqTimer::timeout, this, &OrvexVpnAgent::onStatsTimer_);
    statsTimer_->start();

    // Unlike the stats timer, the ping, poll, announce and grace timers are only set up here and
    // left stopped.
    pingTimer_->setSingleShot(false);
    pingTimer_->setInterval(pingIntervalMs_(wsPingIntervalSec_));
    TqObject::connect(pingTimer_.get(), &TqTimer::timeout, this, &OrvexVpnAgent::onPingTimer_);

    userDataPollTimer_->setSingleShot(false);
    // Account data is polled every three seconds once polling starts.
    userDataPollTimer_->setInterval(3000);
    TqObject::connect(userDataPollTimer_.get(), &TqTimer::timeout, this, &OrvexVpnAgent::onUserDataPollTimer_);

    meshOfflineAnnounceTimer_->setSingleShot(false);
    meshOfflineAnnounceTimer_->setInterval(meshV2OfflineAnnounceIntervalMs_);
    TqObject::connect(meshOfflineAnnounceTimer_.get(), &TqTimer::timeout, this,
                      &OrvexVpnAgent::onMeshOfflineAnnounceTimer_);

    meshOfflineGraceTimer_->setSingleShot(true);
    meshOfflineGraceTimer_->setInterval(meshV2OfflineServerLossGraceMs_);
    TqObject::connect(meshOfflineGraceTimer_.get(), &TqTimer::timeout, this, &OrvexVpnAgent::onMeshOfflineGraceTimer_);

    // loadMeshOfflineCache_ runs before rebuildMeshPeerDirectory_, so the directory can be built
    // from a cached peer list before the server is reached.
    rebuildRangeFilters_();
    refreshSystemSleepState_();
    ensureClientIdentity_();
    restoreDeviceTokenSecret_();
    publishAssignedNetworkState_();
    restoreUserSession_();
    loadMeshOfflineCache_();
    rebuildMeshPeerDirectory_();

    // Runs on the first turn of the loop, after the launcher has applied its configuration.
    TqTimer::singleShot(0, [this, alive = agentAlive_] {
        if (!alive->load())
            return;
        if (startupConnectWs_ && ws_->state() != TqAbstractSocket::SocketConnected && hasConfiguredWsTarget_())
            connectWs();
        buildAgentArmed_ = true;
        syncBuildAgentRuntime_();
    });

    log_("OrvexVpnAgent started");
}
