#pragma once

#include "agent/orvexnetworkconfigurator.h"
#include "core/net/tqtun.h"
#include "core/net/tqudpsocket.h"
#include "core/net/tqwebsocket.h"
#include "core/remoteobject/tqremoteobject.h"
#include "core/ipc/tqipcsignal.h"
#include "core/threads/tqthreadpool.h"
#include "core/threads/tqtimer.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class BuildAgentApp;

// One entry of "vpn/allowed_ranges" or "vpn/blocked_ranges": an IPv4 network in host byte order.
struct OrvexVpnCidrRange {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    int prefix = 0;
    TqString text;
};

// The device's published mesh identity as the server and the peers see it.
struct DeviceIdentitySnapshot {
    TqString deviceId;
    TqString identityPublicKey;
    TqString staticPublicKey;
    TqString identityPrivateKey;
    TqString staticPrivateKey;
    TqString transportPreference = "auto";
    TqString transports = "wss";
    int keyVersion = 0;
    bool e2eeCapable = false;
};

// The device's mesh identity: its snapshot, and whether it has been loaded or created.
struct OrvexMeshDeviceIdentity {
    DeviceIdentitySnapshot snapshot;
    bool loaded = false;
};

// The mesh peers of the current hotspot, keyed by client id.
struct OrvexMeshPeerDirectory {
    std::map<TqString, TqJsonObject> peersByClientId;
};

// An overlay assignment kept for the offline mesh.
struct OrvexMeshOfflineLocalAssignment {
    TqString ip;
    TqString subnet;
    TqString gateway;
    int prefix = 0;
    int mtu = 0;
};

// The agent: one remote object per process that keeps the control channel to the server, the TUN
// interface with its routes, and publishes its state on ten channels for the local console.
//
// Threads: the object and everything it owns belong to the thread that constructs it (the main
// loop), except the tunnel work: opening and closing the TUN device and changing routes run as
// named tasks on tunPool_'s single worker, one after another, and post their results back with
// postToObjectThread_. The network configurator and the TUN descriptor are used only on that worker;
// the destructor waits for the worker before it tears them down.
class OrvexVpnAgent : public TqRemoteObject {
public:
    using NetworkConfigurator_ = OrvexNetworkConfigurator;

    struct MeshSessionState_ {
        TqString peerClientId;
        TqString sessionId;
        bool established = false;
        std::int64_t createdAtSec = 0;
        std::uint64_t packetsSent = 0;
    };

    struct MeshOfflinePeerRuntime_ {
        TqString clientId;
        TqString address;
        int port = 0;
        std::int64_t lastSeenMs = 0;
    };

    // Throws the transport's errors when a channel or request queue cannot be opened.
    OrvexVpnAgent(TqString const& sys, TqString const& ns, TqString const& name, TqObject* parent = nullptr);
    ~OrvexVpnAgent() override;

    TqString className() const override;
    TqList<TqString> classHierarchy() const override;

    // Remote methods.
    bool createTun();
    bool closeTun();
    bool connectWs();
    bool disconnectWs();
    bool clearLog();
    bool tunIsOpen();
    bool wsIsConnected();
    bool setRemoteConfig(TqString key, TqString value);
    bool loginUser(TqString email, TqString password, TqString workspace);
    bool logoutUser();
    bool refreshVpnCatalog();
    bool refreshVpnEndpoints(TqString hotspotId);
    bool setInspectedHotspot(TqString hotspotId);
    bool setEndpointVpnState(TqString hotspotId, TqString clientId, bool enabled);
    bool connectHotspot(TqString hotspotId);
    bool disconnectHotspot();
    bool requestShutdown();

    // Adopts a TUN descriptor opened by another component (an Android VPN service).
    bool attachTunFileDescriptor(int descriptor, TqString const& address, int prefix, int mtu, bool fullTunnel);

    // The log file, for the "log/file_path" and "log/to_file" handlers. openLogFile_ opens `path` for
    // appending unless a file is already open (true, nothing done) or the path is empty (false, nothing
    // logged), and logs "Logging to file: " or "ERROR: Cannot open log file: "; closeLogFile_ flushes
    // and closes an open file and logs "File logging stopped", and does nothing when none is open.
    bool openLogFile_(TqString const& path);
    void closeLogFile_();
    bool logFileOpen_() const { return logFile_ != nullptr; }

    // The agent's own log; log_ only on the agent's thread, postLogAsync_ from any thread.
    void log_(TqString const& message);
    void postLogAsync_(TqString const& message);

    // Tunnel worker and hand-off.
    void enqueueBlockingTunTask_(TqString const& name, std::function<void()> task);
    void postToObjectThread_(std::function<void()> callable);
    void closeTunBlocking_();

    // Tunnel operations.
    // Queues "open-tun" for the overlay; the full tunnel follows "vpn/full_mode" as it is now.
    void openTunWithAddress_(TqString const& address, int prefix, int mtu, bool serverAssigned);
    void installVpnRoutes_();
    void removeVpnRoutes_();
    TqString extractWsServerIp_() const;
    // The control server's IPv4 address in `url` (see extractWsServerIp_); may resolve a host name, so
    // the tunnel worker calls it rather than the agent's thread.
    static TqString extractServerIpFromUrl_(TqString const& url);
    void onTunPacket_();

    // Control channel.
    void onWsConnected_();
    void onWsDisconnected_();
    void onWsBinaryReceived_(TqByteArray const& data);
    void onWsTextReceived_(TqString const& message);
    void onWsError_(int code);
    void applyAssignedOverlayFromWelcome_(TqJsonObject const& welcome);
    void sendClientState_();
    void onStatsTimer_();
    void onPingTimer_();
    void rebuildWsUrl_();
    void rebuildRangeFilters_();
    bool hasConfiguredWsTarget_() const;

    // Account client.
    void restoreDeviceTokenSecret_();
    void restoreUserSession_();
    void onUserDataPollTimer_();
    void refreshLocalDeviceAssignment_(bool force);
    void ensureLocalDeviceRegistered_(std::function<void(bool)> done);
    bool setEndpointVpnStateInternal_(TqString hotspotId, TqString clientId, bool enabled, bool fromPoll);
    void publishAuthState_();
    void publishVpnCatalogState_();
    void publishVpnEndpointsState_();

    // Mesh sessions and the offline mesh.
    void onMeshUdpReadyRead_();
    void onMeshOfflineReadyRead_();
    void onMeshOfflineAnnounceTimer_();
    void onMeshOfflineGraceTimer_();
    void refreshMeshOfflineAnnouncementState_();
    void loadMeshOfflineCache_();
    void rebuildMeshPeerDirectory_();
    void closeMeshUdpSocket_();
    void closeMeshOfflineSocket_();
    void restoreMeshOfflineLocalAssignment_(TqString const& hotspotId);

    // Build agent.
    void syncBuildAgentRuntime_();
    void stopBuildAgent_();
    void publishBuildAgentState_();

    // Client identity and published client state.
    void ensureClientIdentity_();
    TqString generateClientId_() const;
    TqString resolveMachineName_() const;
    // Always "linux"; kept apart from the platformName_ member that holds its last value.
    TqString currentPlatformName_() const;
    void publishClientConfigState_();
    void publishAssignedNetworkState_();
    bool shouldPreventSystemSleep_() const;
    void refreshSystemSleepState_();

    // Client id made from a machine name and a seed; generateClientId_ uses it with the resolved
    // name. Exposed for the identity's own checks.
    static TqString makeClientId_(TqString const& machineName, unsigned int seed);

    // Binds the 59 configuration keys to their members, in table order.
    void registerConfigKeys_();
    // Parses a comma- or blank-separated list of "a.b.c.d/prefix" (or a bare address as /32);
    // false, with the offending entry in `bad`, for the first entry that is not one.
    static bool parseCidrList_(TqString const& text, std::vector<OrvexVpnCidrRange>& out, TqString* bad);

    // The members below are shared by the agent's source files (one per concern) and its tests.

    // True from construction until the destructor begins; work posted to the agent's thread holds a
    // copy and checks it, so a late hand-off never reaches a destroyed agent (or a new object that
    // happens to live at the same address).
    std::shared_ptr<std::atomic<bool>> agentAlive_ = std::make_shared<std::atomic<bool>>(true);

    // The channels' address; a copy of the remote object's, which the channels refer to.
    tq::ipc::Registry channelRegistry_;

    // State channels.
    tq::ipc::Signal<TqString> logLineSignal_;
    tq::ipc::Signal<int, int, int> statsSignal_;
    tq::ipc::Signal<bool, TqString> tunStateSignal_;
    tq::ipc::Signal<int, TqString> wsStateSignal_;
    tq::ipc::Signal<TqString, bool> clientConfigStateSignal_;
    tq::ipc::Signal<TqString, TqString, TqString> assignedNetworkStateSignal_;
    tq::ipc::Signal<TqString> authStateSignal_;
    tq::ipc::Signal<TqString> vpnCatalogStateSignal_;
    tq::ipc::Signal<TqString> vpnEndpointsStateSignal_;
    tq::ipc::Signal<bool, TqString, int, TqString> buildAgentStateSignal_;

    // Configuration members, bound to their keys in registerConfigKeys_.
    TqString tunIp_ = "10.6.7.1";
    int tunMask_ = 24;
    int tunMtu_ = 1320;
    TqString tunAdapterName_ = "TqVPN";
    TqString tunDns_ = "8.8.8.8";
    int tunMetric_ = 10;
    bool tunUseServerAssignedNetwork_ = true;
    TqString clientId_;
    TqString wsHost_;
    int wsPort_ = 9800;
    bool wsSecure_ = false;
    TqString wsHotspot_;
    TqString wsCaFile_;
    TqString wsDeviceToken_;
    TqString wsDeviceTokenMasked_;
    TqString wsDeviceTokenIssuedAt_;
    TqString wsUrl_;
    bool wsAutoReconnect_ = true;
    int wsReconnectDelaySec_ = 5;
    int wsPingIntervalSec_ = 30;
    bool wsCompression_ = false;
    bool startupConnectWs_ = true;
    bool vpnRequireSecureTransport_ = true;
    bool meshV2RequireVerifiedPeers_ = true;
    TqString meshV2DataTransport_ = "auto";
    TqString meshV2SupportedTransports_ = "wss,udp";
    int meshV2RekeyIntervalSec_ = 300;
    int meshV2RekeyPacketLimit_ = 1048576;
    bool meshV2OfflineEnabled_ = false;
    TqString meshV2OfflineTrigger_ = "server_unavailable";
    TqString meshV2OfflineMulticastGroup_;
    int meshV2OfflineMulticastPort_ = 0;
    int meshV2OfflineAnnounceIntervalMs_ = 1000;
    int meshV2OfflineServerLossGraceMs_ = 10000;
    int filterProtocol_ = 0;
    int filterForwardMode_ = 0;
    TqString filterSrcIp_;
    TqString filterDstIp_;
    int filterPortMin_ = 0;
    int filterPortMax_ = 65535;
    bool vpnFullMode_ = false;
    int vpnRangeMode_ = 0;
    TqString vpnAllowedRanges_;
    TqString vpnBlockedRanges_;
    int perfRingBufferKb_ = 4096;
    int perfMaxPacketQueue_ = 4096;
    int perfStatsRefreshMs_ = 500;
    bool buildAgentEnabled_ = false;
    TqString buildAgentBind_ = "0.0.0.0";
    int buildAgentPort_ = 9000;
    TqString buildAgentFilesDir_;
    TqString buildAgentTlsCertPath_;
    TqString buildAgentTlsKeyPath_;
    TqString buildAgentMcpPath_ = "/mcp";
    TqString buildAgentMcpToken_;
    TqString buildAgentMcpAllowedOrigin_;
    bool buildAgentRunning_ = false;
    int logVerbosity_ = 1;
    bool logToFile_ = false;
    TqString logFilePath_ = "orvex_vpn_agent.log";

    // Devices (no parent).
    std::unique_ptr<TqTun> tun_;
    std::unique_ptr<TqUdpSocket> meshUdpSocket_;
    std::unique_ptr<TqUdpSocket> meshOfflineSocket_;
    std::unique_ptr<TqWebSocket> ws_;

    // Timers; the first three have the agent as parent, the last two none.
    std::unique_ptr<TqTimer> statsTimer_;
    std::unique_ptr<TqTimer> pingTimer_;
    std::unique_ptr<TqTimer> userDataPollTimer_;
    std::unique_ptr<TqTimer> meshOfflineAnnounceTimer_;
    std::unique_ptr<TqTimer> meshOfflineGraceTimer_;

    // The tunnel worker: one thread that never expires.
    std::unique_ptr<TqThreadPool> tunPool_;

    // Traffic counters, tunnel state and identity.
    std::uint64_t packetsSent_ = 0;
    std::uint64_t packetsReceived_ = 0;
    std::uint64_t tunDropBaseline_ = 0;
    std::FILE* logFile_ = nullptr;
    std::unique_ptr<NetworkConfigurator_> networkConfigurator_;
    std::atomic<bool> shuttingDown_{false};
    // True while a tunnel task's body runs on the worker; the destructor waits for it to clear.
    std::atomic<bool> tunTaskRunning_{false};
    std::atomic<bool> tunTransition_{false};
    std::atomic<std::uint64_t> tunGeneration_{0};
    // Atomic: the blocking close on the worker clears it, the agent's thread reads it.
    std::atomic<bool> tunExternalDescriptorMode_{false};
    std::vector<OrvexVpnCidrRange> allowedRanges_;
    std::vector<OrvexVpnCidrRange> blockedRanges_;
    TqString assignedIp_;
    TqString assignedSubnet_;
    TqString assignedGateway_;
    int assignedPrefix_ = 0;
    int assignedMtu_ = 0;
    TqString machineName_;
    TqString agentVersion_ = "1.1.8";
    TqString platformName_;

    // Control-channel state.
    bool wsAuthenticated_ = false;
    bool wsReconnectRequested_ = false;
    bool createTunAfterWelcome_ = false;
    bool wsManualDisconnect_ = false;
    bool wsNoReconnect_ = false;
    bool deviceTokenRefreshInFlight_ = false;
    std::uint64_t wsGeneration_ = 0;
    std::atomic<bool> wsConnectQueued_{false};
    std::atomic<bool> wsReconnectScheduled_{false};
    std::atomic<bool> tunCreateQueued_{false};
    bool systemSleepPrevented_ = false;
    std::int64_t packetLogLastSampleMs_[2] = {0, 0};
    std::uint32_t packetLogSuppressed_[2] = {0, 0};

    // Account-client state.
    TqString userApiBaseUrl_ = "https://account.orvex.example";
    TqString userSessionToken_;
    std::int64_t userSessionExpiresAtMs_ = 0;
    TqString userEmail_;
    TqString userDisplayName_;
    TqString userWorkspaceId_;
    TqString userRole_;
    TqString userAuthStatus_ = "logged_out";
    TqString userAuthError_;
    TqString vpnCatalogStatus_ = "idle";
    TqString vpnCatalogError_;
    std::vector<TqJsonValue> vpnCatalogHotspots_;
    bool vpnCatalogRequestInFlight_ = false;
    TqString vpnEndpointsStatus_ = "idle";
    TqString vpnEndpointsError_;
    TqString inspectedHotspotId_;
    TqString vpnEndpointsHotspotId_;
    std::vector<TqJsonValue> vpnEndpointDevices_;
    std::map<TqString, TqJsonArray> vpnEndpointDevicesByHotspot_;
    std::map<TqString, TqJsonArray> meshOfflineCachedPeers_;
    std::map<TqString, OrvexMeshOfflineLocalAssignment> meshOfflineLocalAssignments_;
    std::map<TqString, MeshOfflinePeerRuntime_> meshOfflinePeers_;
    std::map<TqString, TqString> clientIdByReservedIp_;
    std::map<TqString, std::int64_t> meshOfflineSeenRelayIds_;
    bool vpnEndpointsRequestInFlight_ = false;
    TqString vpnEndpointsRequestHotspotId_;
    bool deviceRegistrationInFlight_ = false;
    bool deviceAssignmentRequestInFlight_ = false;
    std::uint64_t userRequestSerial_ = 0;
    std::uint64_t userAuthRequestSerial_ = 0;
    std::uint64_t vpnCatalogRequestSerial_ = 0;
    std::uint64_t vpnEndpointsRequestSerial_ = 0;
    std::uint64_t deviceRegistrationRequestSerial_ = 0;
    std::uint64_t deviceAssignmentRequestSerial_ = 0;
    std::uint64_t endpointActionRequestSerial_ = 0;
    std::vector<std::function<void(bool)>> pendingRegistrationCallbacks_;

    // Mesh state.
    OrvexMeshDeviceIdentity meshIdentity_;
    OrvexMeshPeerDirectory meshPeerDirectory_;
    std::map<TqString, MeshSessionState_> meshSessions_;
    std::map<TqString, TqString> meshSessionPeers_;
    TqString meshIdentityError_;
    TqString meshUdpHost_;
    int meshUdpRelayPort_ = 0;
    TqString meshUdpBindToken_;
    bool meshUdpReady_ = false;
    bool meshOfflineActive_ = false;
    bool meshOfflineGroupJoined_ = false;
    bool meshOfflineServerLost_ = false;
    std::unique_ptr<BuildAgentApp> buildAgent_;

    // Configuration handlers
    // Milliseconds for the ping timer from "ws/ping_interval_s": at least one second, counted in 64
    // bits and capped at the largest int, so no value wraps round.
    static int pingIntervalMs_(int seconds);
    // Milliseconds for the stats timer from "perf/stats_refresh_ms", with a floor of 50.
    static int statsIntervalMs_(int ms);
    // Sets a timer's interval; a running timer is started again so that it applies at once. Nothing
    // for a timer that is already gone.
    static void applyTimerInterval_(TqTimer* timer, int ms);
    void onFullModeChanged_(bool on);
    void onLogFilePathChanged_(TqString const& path);
    void onLogToFileChanged_(bool on);
    // A secret key's new value goes to its secret store (an empty one removes it there); the value
    // is never logged.
    void keepConfigSecret_(TqString const& key, TqString const& value);
    // After binding a secret key: a value found in the configuration files moves to the store; a
    // key the files do not set takes the stored secret.
    void restoreConfigSecret_(TqString& member, TqString const& key);
};
