#pragma once

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshdeviceidentity.h"
#include "agent/mesh/orvexmeshofflinecache.h"
#include "agent/mesh/orvexmeshpeerdirectory.h"
#include "agent/orvexagentlog.h"
#include "agent/orvexcontrolmessages.h"
#include "agent/orvexnetworkconfigurator.h"
#include "agent/orvexpacketinspect.h"
#include "core/ipc/tqipcsignal.h"
#include "core/net/tqhttpclient.h"
#include "core/net/tqtun.h"
#include "core/net/tqudpsocket.h"
#include "core/net/tqwebsocket.h"
#include "core/remoteobject/tqremoteobject.h"
#include "core/threads/tqthreadpool.h"
#include "core/threads/tqtimer.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class BuildAgentApp;
class TqSettings;
class TqVolt;

// The offline mesh's messages that the agent's declarations name; the files that use them include
// their header.
namespace orvex::meshv2 {
struct OfflinePeerBundle;
struct OfflineAnnounceMessage;
struct OfflineNegotiateMessage;
struct OfflineGossipMessage;
struct OfflineRelayMessage;
} // namespace orvex::meshv2

// The agent: one remote object per process that keeps the control channel to the server, the TUN
// interface with its routes, the account client and the mesh sessions with the device's peers, and
// publishes its state on ten channels for the local console.
//
// Threads: the object and everything it owns belong to the thread that constructs it (the main
// loop), except the tunnel work: opening and closing the TUN device and changing routes run as
// named tasks on tunWorkerPool_'s single worker, one after another, and post their results back with
// postToObjectThread_. The network configurator and the TUN descriptor are used only on that worker;
// the destructor waits for the worker before it tears them down. Large control texts (peer lists)
// are read on meshPeerListPool_'s worker from copies and applied back on the agent's thread; the
// same worker writes the offline cache file. Its jobs touch nothing of the agent.
//
// Every member is reachable from the agent's source files (one per concern) and from its tests.
class OrvexVpnAgent : public TqRemoteObject {
public:
    using NetworkConfigurator_ = OrvexNetworkConfigurator;

    // ---- Construction, remote methods of the console ----

    // Throws the transport's errors when a channel or request queue cannot be opened.
    OrvexVpnAgent(TqString const& sys, TqString const& ns, TqString const& name, TqObject* parent = nullptr);
    ~OrvexVpnAgent() override;

    TqString className() const override;
    TqList<TqString> classHierarchy() const override;

    bool createTun();
    bool closeTun();
    bool connectWs();
    bool disconnectWs();
    bool clearLog();
    bool tunIsOpen();
    bool wsIsConnected();
    bool setRemoteConfig(TqString key, TqString value);
    bool loginUser(TqString baseUrl, TqString email, TqString password);
    bool logoutUser();
    bool refreshVpnCatalog();
    bool refreshVpnEndpoints(TqString hotspotId);
    bool setInspectedHotspot(TqString hotspotId);
    bool setEndpointVpnState(TqString hotspotId, TqString clientId, bool enabled);
    bool connectHotspot(TqString hotspotId);
    bool disconnectHotspot();
    bool requestShutdown();

    // Entry points for a platform wrapper that hands over a TUN descriptor it opened (an Android VPN
    // service); nothing inside the program calls them. `takeOwnership` makes the device close the
    // descriptor when it closes.
    bool attachTunFileDescriptor(int descriptor, TqString const& address, int prefix, int mtu, bool takeOwnership);
    bool startWithTunFileDescriptor(int descriptor, TqString const& address, int prefix, int mtu, bool takeOwnership);

    // ---- Log, log file, hand-offs between threads, client identity ----

    // The agent's own log; log_ only on the agent's thread, postLogAsync_ from any thread.
    void log_(TqString const& message);
    void postLogAsync_(TqString const& message);

    // The log file, for the "log/file_path" and "log/to_file" handlers. openLogFile_ opens `path` for
    // appending unless a file is already open (true, nothing done) or the path is empty (false, nothing
    // logged), and logs "Logging to file: " or "ERROR: Cannot open log file: "; closeLogFile_ flushes
    // and closes an open file and logs "File logging stopped", and does nothing when none is open.
    bool openLogFile_(TqString const& path);
    void closeLogFile_();
    bool logFileOpen_() const { return logFile_ != nullptr; }

    void enqueueBlockingTunTask_(TqString const& name, std::function<void()> task);
    void postToObjectThread_(std::function<void()> callable);

    void ensureClientIdentity_();
    TqString generateClientId_() const;
    TqString resolveMachineName_() const;
    // Always "linux"; kept apart from the platform_ member that holds its last value.
    TqString currentPlatformName_() const;
    void publishClientConfigState_();
    void publishAssignedNetworkState_();
    bool shouldPreventSystemSleep_() const;
    void refreshSystemSleepState_();

    // Client id made from a machine name and a seed; generateClientId_ uses it with the resolved
    // name. Exposed for the identity's own checks.
    static TqString makeClientId_(TqString const& machineName, unsigned int seed);

    // ---- Configuration keys and their handlers ----

    // Binds the 59 configuration keys to their members, in table order.
    void registerConfigKeys_();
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

    // ---- Control channel: connection, reconnection, messages, welcome, remote configuration ----

    void beginControlledReconnect_(bool createTun);
    void scheduleWsReconnect_();
    bool shouldAutoReconnectWs_() const;
    // "ws/url" from "ws/host", "ws/port", "ws/secure" and "ws/hotspot"; only the member changes.
    void rebuildWsUrl_();
    bool hasConfiguredWsTarget_() const;
    void onWsConnected_();
    void onWsDisconnected_();
    void onWsError_(int code);
    void onPingTimer_();
    void onWsTextReceived_(TqString const& message);
    void onWsBinaryReceived_(TqByteArray const& data);
    // Always true.
    bool applyAssignedOverlayFromWelcome_(TqJsonObject const& welcome);
    // The prefix after the first "/" of a CIDR text, 1..32, or 0 when there is none.
    int parsePrefixFromSubnet_(TqString const& subnet) const;
    void applyMeshPeerList_(TqString const& hotspot, TqJsonArray const& peers);
    // Answers a "control" message; nothing unless the WebSocket is connected.
    void sendControlAck_(TqString const& requestId, bool ok, TqString const& error);
    // Nothing unless the WebSocket is connected and authenticated.
    void sendClientState_();
    // The "meshV2" member of the authentication message: the transport capabilities, the protocol
    // version and, with a valid identity, the device's public identity.
    TqJsonObject authMeshV2_();
    // What the authentication and state messages say about this client.
    OrvexControlMessages::Client controlClient_() const;
    // Sends one text on the control channel; false when the socket did not take it.
    bool sendControlText_(TqString const& text);
    void sendPeerListRequest_();
    void handleWelcome_(TqJsonObject const& welcome);
    void handleServerError_(TqString const& error);
    void handleControlMessage_(TqJsonObject const& message);
    void applyConfigFromServer_(OrvexControlMessages::Control const& control);
    // One log line of a kind that outside input can repeat, through its rate limit.
    void logLimited_(OrvexLogLimiter& limiter, TqString const& message);
    // Whether a line of the limiter's kind may be written now (for a group of lines that go
    // together); `suppressed` as in OrvexLogLimiter::allow.
    bool logAllowed_(OrvexLogLimiter& limiter, std::uint32_t& suppressed);

    // ---- Tunnel device and full-tunnel routes (run on the tunnel worker) ----

    // True when the open was queued (or an adopted descriptor was kept).
    bool openTunWithAddress_(TqString const& address, int prefix, int mtu, bool serverAssigned);
    int effectiveTunMtu_() const;
    // The overlay address in use; empty while the TUN is closed.
    TqString currentVpnIp_() const;
    void closeTunBlocking_();
    // True when the task was queued.
    bool installVpnRoutes_();
    void removeVpnRoutes_();
    TqString extractWsServerIp_() const;
    TqString extractWsServerHost_() const;
    // The control server's IPv4 address in `url` (see extractWsServerIp_); may resolve a host name, so
    // the tunnel worker calls it rather than the agent's thread.
    static TqString extractServerIpFromUrl_(TqString const& url);

    // ---- Outbound packet path: filters, ranges, statistics ----

    void onTunPacket_();
    bool matchesFilter_(TqByteArray const& packet) const;
    static bool ipMatchesRanges_(std::uint32_t address, std::vector<OrvexVpnCidrRange> const& ranges);
    // Parses a comma-separated list of "a.b.c.d/prefix" (or a bare address as /32) into `out`
    // (cleared first). Blank items are ignored; an item whose address is not four numbers 0..255,
    // whose prefix is not 0..32, or a bare 0.0.0.0, is skipped (appended to `skipped`) and makes the
    // result false.
    static bool parseRanges_(TqString const& text, std::vector<OrvexVpnCidrRange>& out,
                             std::vector<std::string>* skipped = nullptr);
    void rebuildRangeFilters_();
    void onStatsTimer_();

    // ---- Packet log ----

    // `inbound` picks the direction: the mesh's received packets, else the TUN's outbound ones.
    bool shouldLogPacketSample_(bool inbound);
    std::uint32_t takeSuppressedPacketLogCount_(bool inbound);
    // The lines of one packet as the verbosity asks: the sampled summary with the count of lines left
    // out since the last one, then, above verbosity 3, the payload preview. Nothing below verbosity 3.
    void logPacketLines_(TqByteArray const& packet, TqString const& label, bool inbound);
    TqString describePacketSummary_(TqByteArray const& packet, TqString const& label) const;
    // Empty when the payload is of no protocol worth a preview.
    TqString inspectApplicationPayloadSummary_(TqByteArray const& packet, TqString const& label) const;
    static TqString formatIpv4_(unsigned char const* bytes);
    static TqString sanitizeAsciiPreview_(unsigned char const* bytes, int length, int limit);

    // ---- Account client: requests ----

    // The one outcome of an account-service request. errorCode: 0 with a response (whatever its
    // status); OrvexAccountApi::kTimeoutError after 12 s without one; kInsecureTransportError when a
    // plain-HTTP request was refused; -1 for a method that is not sent or a URL the client cannot
    // use, -2 when the connection cannot be started, otherwise the client's own code.
    struct UserHttpResult_ {
        bool transportOk = false;
        std::int32_t errorCode = 0;
        std::int32_t httpStatus = 0;
        TqMap<TqString, TqString> headers;
        TqByteArray body;
    };
    using UserHttpCallback_ = std::function<void(UserHttpResult_ const&)>;

    // Sends one request; `done` runs exactly once, at once when the request cannot be sent (also
    // when refusesPlainUserApi_ holds). The session's bearer token goes with it when the base URL is
    // the one that issued it (userSessionBaseUrl_), unless `withSessionToken` is false (the sign-in,
    // which must not hand one server's token to another).
    void dispatchUserHttpRequest_(TqHttpClient::Method method, TqString const& path, TqByteArray const& body,
                                  TqString const& contentType, UserHttpCallback_ done, bool withSessionToken = true);
    // True while "vpn/require_secure_transport" is on and the base URL is plain "http://".
    bool refusesPlainUserApi_() const;
    // True when a session token is held and the base URL is the service that issued it.
    bool sessionTokenIsForBaseUrl_() const;
    std::uint64_t nextUserRequestSerial_();
    TqString normalizedUserApiBaseUrl_(TqString const& url) const;
    TqString buildUserApiUrl_(TqString const& path) const;
    TqString userResponseErrorMessage_(UserHttpResult_ const& result, TqString const& fallback) const;

    // ---- Account client: sign-in, stored session, account state ----

    void restoreUserSession_();
    void validateStoredSession_();
    void requestUserAppContext_(std::uint64_t authSerial, TqString const& fallbackError);
    void scheduleStoredSessionRetry_(std::uint64_t authSerial, TqString const& reason);
    void handleUserUnauthorized_(TqString const& error);
    void saveUserSession_() const;
    void clearUserSession_(bool removeStored);
    static std::unique_ptr<TqSettings> makeUserSessionSettings_();
    static TqVolt makeUserSessionVolt_();
    void publishAuthState_();
    // Publishes one account state text; a text beyond the channel's limit is not published and is
    // logged once, until a text of that channel fits again.
    void publishAccountStateText_(tq::ipc::Signal<TqString>& channel, char const* name, TqString const& text,
                                  bool& oversizeLogged);

    // ---- Account client: workspace, catalogue, endpoints, polling ----

    void publishVpnCatalogState_();
    void publishVpnEndpointsState_();
    void resetUserDataStates_();
    void resolvePreferredWorkspaceForCatalog_(std::uint64_t authSerial);
    // A copy of the catalogue's hotspot with that id (or name), or an empty object.
    TqJsonObject findVpnCatalogHotspotById_(TqString const& idOrName) const;
    void startUserDataPolling_();
    void stopUserDataPolling_();
    void pollUserData_(bool force);
    void onUserDataPollTimer_();

    // ---- Account client: device registration, device token, hotspot assignment, actions ----

    // False when the preconditions fail (`done` already called with false).
    bool ensureLocalDeviceRegistered_(std::function<void(bool)> done);
    bool refreshLocalDeviceAssignment_(bool registerWhenMissing);
    // True when a token refresh was started or is running.
    bool recoverAssignedDeviceToken_(TqString const& reason);
    bool persistDeviceTokenSecret_(TqString const& token);
    void clearDeviceTokenSecret_();
    void restoreDeviceTokenSecret_();
    static TqVolt makeDeviceTokenVolt_();
    // The in-memory "ws/device_token": neither saved nor published (the key is secret, so a later
    // save or publication of the configuration carries its mask).
    void setDeviceTokenInMemory_(TqString const& token);
    // Saves an empty "ws/device_token" (not published); the secret store is not touched.
    void saveEmptyDeviceToken_();
    void reconcileLocalDeviceAssignment_(TqJsonObject const& record);
    bool applyRemoteHotspotAssignment_(TqString hotspot, TqString url, TqString token, TqString maskedToken,
                                       TqString issuedAt, bool enabled);
    static TqString normalizeWsUrl_(TqString const& url);
    static TqString jsonString_(TqJsonObject const& object, char const* key);
    // True when the request was sent.
    bool setEndpointVpnStateInternal_(TqString hotspotId, TqString clientId, bool enabled, bool retryAllowed);

    // ---- Mesh sessions: table and handshake ----

    // The agent's record of one peer's session.
    struct MeshSessionState_ {
        TqString peerId;
        TqString sessionId;
        OrvexMeshKeyPair ephemeral;
        TqString remoteEphemeralPublicKey;
        OrvexMeshNoiseHandshakeState handshake;
        TqByteArray txKey;
        TqByteArray rxKey;
        TqList<TqByteArray> pendingPackets;
        std::uint64_t txSequence = 1;
        // Frames of this session waiting in the open send batch, sealed with txSequence and the
        // numbers after it; txSequence moves only once the kernel has taken them.
        std::uint32_t txBatched = 0;
        std::uint64_t rxHighestSequence = 0;
        std::uint64_t rxWindow = 0;
        std::int64_t handshakeStartedAt = 0;
        std::int64_t establishedAt = 0;
        bool initiator = false;
        bool handshakePending = false;
        bool established = false;
        bool peerReady = false;
        bool offline = false;
        bool offlineEndpointKnown = false;
        TqString offlineHost;
        std::uint16_t offlinePort = 0;
        // The offline endpoint as the offline socket sends to it, resolved once rather than for
        // every frame; it stands for the host, port and socket family it was resolved with.
        TqUdpSocket::ResolvedAddress offlineDestination;
        TqString offlineDestinationHost;
        std::uint16_t offlineDestinationPort = 0;
        std::int32_t offlineDestinationFamily = 0;
    };

    bool establishMeshSession_(MeshSessionState_& session, OrvexMeshNoiseHandshakeState const& handshake,
                               bool initiator, TqString* error);
    void forgetMeshSession_(TqString const& peerId, TqString const& sessionId);
    void clearMeshSessions_();
    // 0 disables the packet-count rekey.
    int effectiveMeshRekeyPacketLimit_() const;
    // Where a control message reached this device on the offline mesh: the address of a direct
    // sender, or none for one that a relaying peer carried. Such an address proves nothing by itself:
    // an open's becomes the candidate endpoint of the handshake it starts, and the message that
    // completes a handshake gives the session its endpoint (settleMeshOfflineEndpoint_).
    struct MeshControlOrigin_ {
        TqString host;
        std::uint16_t port = 0;
    };
    // False when the object is not a valid control message. `origin` is null for the control channel.
    bool handleMeshControlMessage_(TqJsonObject const& message, MeshControlOrigin_ const* origin = nullptr);
    void startMeshSession_(OrvexMeshPeerRecord const& peer, bool rekey);
    bool sendMeshControlMessage_(orvex::meshv2::SessionControlMessage const& message);
    void sendMeshClose_(TqString const& peerId, TqString const& sessionId, TqString const& reason);
    void sendMeshReady_(TqString const& peerId, TqString const& sessionId);
    // The steps of handleMeshControlMessage_, once the sender has passed the directory, key-version
    // and own-identity checks (the close needs none of them).
    void handleMeshClose_(TqString const& src, TqString const& sessionId, TqString const& error);
    void handleMeshOpen_(orvex::meshv2::SessionControlMessage const& m, TqString const& src,
                         OrvexMeshPeerRecord const& record, DeviceIdentitySnapshot const& own,
                         MeshControlOrigin_ const* origin);
    void handleMeshAck_(orvex::meshv2::SessionControlMessage const& m, TqString const& src,
                        OrvexMeshPeerRecord const& record, DeviceIdentitySnapshot const& own,
                        MeshControlOrigin_ const* origin);
    void handleMeshFinalize_(orvex::meshv2::SessionControlMessage const& m, TqString const& src,
                             OrvexMeshPeerRecord const& record, MeshControlOrigin_ const* origin);
    void finishMeshSideResponder_(orvex::meshv2::SessionControlMessage const& m, TqString const& src,
                                  OrvexMeshPeerRecord const& record, MeshControlOrigin_ const* origin);
    // Checks a session-finalize against the responder's handshake and splits the keys into
    // `session`; false with the close reason in `reason`.
    bool verifyMeshFinalize_(orvex::meshv2::SessionControlMessage const& m, TqString const& src,
                             OrvexMeshPeerRecord const& record, MeshSessionState_& session,
                             MeshControlOrigin_ const* origin, TqString& reason);

    // ---- Mesh data plane and UDP relay ----

    // What became of one frame handed to a path. Refused: the path was momentarily full (socket
    // buffer, EAGAIN, ENOBUFS): the packet is lost but the session is sound. Failed: the path or the
    // session cannot carry frames.
    // Flush: (batched sends only) the open send batch must go out before this packet is handled.
    enum class MeshSendResult_ { Sent, Refused, Failed, Flush };

    // False when the packet is not for the mesh (the caller drops it).
    bool trySendMeshPacket_(TqByteArray const& packet);
    // True when the frame was sent; the sequence number and the sent counter move only then.
    bool sendEncryptedMeshPacket_(MeshSessionState_& session, TqByteArray const& packet);
    MeshSendResult_ sendMeshPacketOnSession_(MeshSessionState_& session, TqByteArray const& packet);
    // The same once the caller has the peer's record (E2EE-ready) and its parsed transports. With
    // `batch` and the send batch open, a frame for a UDP path joins the batch (Sent means queued).
    MeshSendResult_ sealAndSendMeshPacket_(MeshSessionState_& session, TqByteArray const& packet, bool peerWss,
                                           bool peerUdp, bool batch = false);
    // Sends the frames of the send batch with one system call, moves the sequence numbers and the
    // sent counter of the frames the kernel took, and handles the first refusal as a single send's
    // (dropped when transient, the session reset when not); the frames after it are dropped.
    void flushMeshTxBatch_();
    // A session whose frame could not be sent: forgotten, and a new one opened that carries its
    // waiting packets and `packet`.
    void resetMeshSessionAfterSendFailure_(TqString const& peerId, TqByteArray const& packet);
    // Hands a sealed frame to the UDP relay or the control channel.
    MeshSendResult_ sendMeshFrameToServer_(MeshSessionState_ const& session, orvex::meshv2::DataTransport transport,
                                           TqByteArray const& frame);
    void flushMeshPendingPackets_(MeshSessionState_& session);
    // False when the bytes are not a mesh frame addressed to this device.
    bool handleMeshBinaryFrame_(TqByteArray const& bytes);
    // The buffers one received frame is decoded and opened into, kept between frames.
    struct MeshRxBuffers_ {
        orvex::meshv2::DataFrame frame;
        TqByteArray aad;
        TqByteArray plaintext;
    };
    bool handleMeshBinaryFrameWith_(TqByteArray const& bytes, MeshRxBuffers_& buffers);
    // The frame handler's work after the decode, on the frame and header bytes in `buffers`.
    bool handleMeshDecodedFrame_(MeshRxBuffers_& buffers);
    // A datagram of the offline socket that is not an offline message: decoded once, its sender
    // checked against the offline endpoint of its source's session, then handled as any frame
    // (Refused: the frame handler's false). For WrongEndpoint, `source` names the session's peer
    // until the session table changes.
    enum class MeshOfflineFrame_ { NotFrame, WrongEndpoint, Refused, Handled };
    MeshOfflineFrame_ handleMeshOfflineFrame_(TqByteArray const& datagram, TqString const& address, std::uint16_t port,
                                              TqString const*& source);
    // The session record of a decoded frame's source (trimmed), through the session-id index when
    // it has the frame's session; null when the source has none. `id` names the source as the table
    // holds it.
    MeshSessionState_ const* meshFrameSourceSession_(orvex::meshv2::DataFrameHeader const& header,
                                                     TqString const*& id) const;
    // A pass over received frames (a socket's pending datagrams, a control-channel frame): the
    // packets it opens are queued on the TUN and written together when the outermost pass ends, so
    // a flow's segments go in as one and no packet waits for the next datagram.
    struct MeshRxPass_ {
        explicit MeshRxPass_(OrvexVpnAgent& owner) : agent(owner) { ++agent.meshRxPassDepth_; }
        ~MeshRxPass_() {
            if (--agent.meshRxPassDepth_ == 0)
                agent.flushMeshRxWrites_();
        }
        MeshRxPass_(MeshRxPass_ const&) = delete;
        MeshRxPass_& operator=(MeshRxPass_ const&) = delete;
        OrvexVpnAgent& agent;
    };
    void flushMeshRxWrites_();
    bool configureMeshUdpFromWelcome_(TqJsonObject const& welcome);
    void sendMeshUdpBind_();
    void onMeshUdpReadyRead_();
    void closeMeshUdpSocket_();
    // The rate limit of one kind of per-packet drop line for one peer: true when the line may be
    // written, with the count held back since the last one. Only directory peers get a limit of
    // their own; every other sender shares one, so a flood of made-up ids cannot grow the table.
    bool meshDropLogAllowed_(char kind, TqString const& peer, std::uint32_t& suppressed);
    // A frame from a directory peer for a session this device does not hold: the peer still has a
    // session that this device lost, so a handshake starts (at most once per 4 s per peer).
    void startMeshSessionForUnknownFrame_(TqString const& peerId);

    // The per-packet indexes beside the text maps, so a packet formats no text and looks nothing up
    // by text: a destination overlay address (host order) to its peer and session record, and a
    // session id's hash to the session and its peer. Entries point into the directory and the session
    // table, so whatever removes records from either drops both indexes; a record's content that
    // changed in place is caught by comparing the ids an entry stands for.
    struct MeshRoute_ {
        OrvexMeshPeerRecord const* peer = nullptr;
        MeshSessionState_* session = nullptr; // null until the peer has a record
        bool peerWss = false;
        bool peerUdp = false;
    };
    struct MeshRxRoute_ {
        MeshSessionState_* session = nullptr;
        OrvexMeshPeerRecord const* peer = nullptr;
        std::uint32_t peerAddress = 0;
        bool peerAddressKnown = false; // the peer's reserved address is a canonical dotted one
    };
    void dropMeshRoutes_();
    // The local transport preference and list, parsed again only when their texts changed.
    void refreshMeshTransportSettings_();

    // ---- Mesh identity and peer directory ----

    // True when the identity is loaded and its snapshot is valid.
    bool ensureMeshIdentity_();
    void rebuildMeshPeerDirectory_();
    void clearMeshPeerDirectory_();
    // A peer-list message that repeats the last one word for word while nothing it was applied to has
    // changed since: logged as received and otherwise skipped (true). The server repeats its list on
    // every request, and reading a list of a thousand devices costs far more than comparing its text.
    bool skipRepeatedPeerListText_(TqString const& message);
    void rememberPeerListText_(TqString message, TqString const& hotspot, std::uint64_t devices);
    // The directory from a list read elsewhere (`prepared` is swapped in and holds the old content
    // afterwards), with the same care for sessions as a rebuild; null rebuilds from the list in force.
    void replaceMeshPeerDirectory_(OrvexMeshPeerDirectory* prepared);
    // True when a rebuild now would read vpnEndpointDevicesByHotspot_[hotspot].
    bool meshPeerDirectoryReadsListOf_(TqString const& hotspot) const;
    // What a session with a peer was set up against: the directory entry's keys and address.
    struct PeerBinding_ {
        TqString peerId;
        TqString staticKey;
        int keyVersion = 0;
        TqString reservedIp;
        bool known = false;
    };
    // After the directory changed: the peer's session and side handshake stay when the peer is still
    // listed as `old` and ready for end-to-end sessions; otherwise they go (an established offline
    // session stays as long as the offline mesh carries it).
    void keepOrDropMeshSession_(PeerBinding_ const& old);
    // The directory after `peer` (expiring at `expiresAt`) took its place in the cached list of
    // `hotspot`, `sole` when no other element of that list carries its id: the peer alone is refiled
    // where the directory was built from that list and nothing else in it expired since; otherwise
    // the directory is rebuilt.
    void refileMeshPeer_(TqString const& hotspot, TqJsonObject const& peer, std::int64_t expiresAt, bool sole);

    // ---- Large control texts off the agent's thread ----

    // A control text at least meshPeerListOffThreadBytes_ long is read on meshPeerListPool_: parsed
    // there and, when it is a peer list, its bundles checked, its verified part written out as text
    // and its directory built, so that the agent's thread only swaps the results in. Nothing of the
    // agent is touched on the pool: the job takes copies of what it needs and is checked against the
    // agent's state when it is applied; where that state moved meanwhile the message goes the inline
    // way with the object already parsed.
    struct MeshPeerListJob_ {
        // Set on the agent's thread before the job runs.
        std::uint64_t ticket = 0;
        std::uint64_t connection = 0; // wsConnectionSerial_ when its text came
        TqString text;
        TqString activeHotspot;
        TqString ownClientId;
        TqMap<TqString, OrvexMeshOfflineLocalAssignment> assignments;
        std::uint64_t assignmentGeneration = 0;
        // Set by run().
        TqJsonObject message; // without its "peers" when it is a peer list
        bool peerList = false;
        TqString hotspot; // the list's own hotspot, trimmed
        TqString target;  // where the job filed it: that hotspot, else activeHotspot
        TqJsonArray peers;
        TqJsonArray verified;
        TqString verifiedText;
        OrvexMeshPeerDirectory directory;
        // What the agent's thread swapped out, freed with the job on the pool.
        std::vector<TqJsonArray> leftovers;
        TqString leftoverText;

        void run();
    };
    // A control text waiting behind one read off the thread, with the connection it came on.
    struct MeshControlText_ {
        TqString text;
        std::uint64_t connection = 0;
        bool peerList = false; // a large text that peekPeerList() takes for a list
        TqString hotspot;      // that list's own hotspot
    };
    // The text in the order of the control channel: behind the texts still read off the thread.
    void receiveControlText_(TqString const& message);
    // Queues a text behind the one read off the thread, within meshControlBacklogMaxBytes_ and
    // meshControlBacklogMaxTexts_: past them, a waiting list that a newer one of its hotspot
    // replaces goes first, then the oldest waiting lists, and then the text itself.
    void queueControlText_(TqString const& message);
    // The control connection ended or a new one began: what waits of the old one is dropped, and a
    // list of it still being read is dropped when it comes back (no text of an ended connection
    // changes anything).
    void endControlTexts_();
    // Skips a repeated list, hands a large text to the pool, handles any other text at once.
    void handleControlText_(TqString const& message);
    // What a control message does, once its text is parsed.
    void dispatchControlMessage_(TqString const& message, TqJsonObject const& object);
    // The job for `message`, ticketed and with the agent's state it depends on; startMeshPeerListJob_
    // hands it to the pool (false, with nothing changed, when the pool refuses it).
    std::shared_ptr<MeshPeerListJob_> prepareMeshPeerListJob_(TqString const& message);
    bool startMeshPeerListJob_(TqString const& message);
    // On the agent's thread once the job ran: applies it (or the message the inline way), hands the
    // job back to the pool to be freed and goes on with the texts that waited behind it.
    void finishMeshPeerListJob_(std::shared_ptr<MeshPeerListJob_> job);
    void applyMeshPeerListJob_(MeshPeerListJob_& job);
    // The hotspot's cache entries (its list, with meshOfflineCachedText_ as its text where there is
    // one, and its own assignment, each or none) are handed to the cache writer; the file is written
    // on meshPeerListPool_ a little later, with whatever else changed meanwhile.
    void saveMeshOfflineCache_(TqString const& hotspot);

    // ---- Offline mesh: mode, LAN messages, cache ----

    // The agent's record of one peer met on the local network.
    struct MeshOfflinePeerRuntime_ {
        TqString clientId;
        TqString fingerprint;
        TqString groupHash;
        TqString host;
        TqString relayViaClientId;
        std::uint16_t port = 0;
        std::int64_t lastSeenAt = 0;
        TqJsonObject bundle;
        bool bundleKnown = false;
        bool endpointKnown = false;
        bool relayed = false;
    };

    TqString activeMeshHotspot_() const;
    bool isMeshOfflineConfigured_() const;
    bool hasActiveOfflineMeshSession_() const;
    bool canUseMeshOfflineTransport_() const;
    bool shouldUseOfflineTransportForSession_(MeshSessionState_ const& session) const;
    void armMeshOfflineGraceTimer_();
    void cancelMeshOfflineGraceTimer_();
    void onMeshOfflineGraceTimer_();
    // True when the mode was entered.
    bool activateMeshOfflineMode_();
    void deactivateMeshOfflineMode_(bool keepEstablished);
    void refreshMeshOfflineAnnouncementState_();
    bool openMeshOfflineSocket_();
    void closeMeshOfflineSocket_();
    void onMeshOfflineAnnounceTimer_();
    void clearTransientMeshSessions_(bool keepOffline);
    void rememberMeshOfflineEndpoint_(MeshSessionState_& session, TqString const& host, unsigned short port);
    // The endpoint of a session whose handshake the message from `origin` completes.
    void settleMeshOfflineEndpoint_(MeshSessionState_& session, MeshControlOrigin_ const& origin);

    void onMeshOfflineReadyRead_();
    bool handleMeshOfflineAnnounce_(orvex::meshv2::OfflineAnnounceMessage const& message, TqString const& address,
                                    unsigned short port);
    bool handleMeshOfflineNegotiate_(orvex::meshv2::OfflineNegotiateMessage const& message, TqString const& address,
                                     unsigned short port);
    bool handleMeshOfflineGossip_(orvex::meshv2::OfflineGossipMessage const& message, TqString const& address,
                                  unsigned short port);
    bool handleMeshOfflineRelay_(orvex::meshv2::OfflineRelayMessage const& message, TqString const& address,
                                 unsigned short port);
    void sendMeshOfflineAnnounce_();
    // An address text and port as the offline socket sends to them (an IPv4 address mapped on a
    // dual-stack socket); false, with the socket's error set, when they do not resolve or fit it.
    bool resolveMeshOfflineDestination_(TqString const& host, unsigned short port,
                                        TqUdpSocket::ResolvedAddress& destination);
    bool sendMeshOfflineGossip_(TqString const& address, unsigned short port, bool withPeers);
    bool sendMeshOfflineControlMessage_(orvex::meshv2::SessionControlMessage const& message, bool viaRelay);
    bool sendMeshOfflineRelayControl_(orvex::meshv2::SessionControlMessage const& message);
    bool sendMeshOfflineRelayData_(TqString const& peerId, TqByteArray const& frame);
    // The relay message with its payload filled in, addressed and sent to the peer that relays for
    // `target`.
    bool sendMeshOfflineRelay_(TqString const& target, orvex::meshv2::OfflineRelayMessage message);
    bool localMeshOfflineBundle_(orvex::meshv2::OfflinePeerBundle& bundle) const;
    bool verifyMeshOfflineBundle_(orvex::meshv2::OfflinePeerBundle const& bundle, TqString* reason) const;
    bool acceptMeshOfflineBundle_(orvex::meshv2::OfflinePeerBundle const& bundle, TqString const& relayPeerId,
                                  TqString const& address, unsigned short port);

    void loadMeshOfflineCache_();
    void persistMeshOfflinePeers_(TqString const& hotspot, TqJsonArray const& peers);
    void persistMeshOfflineLocalAssignment_(TqString const& hotspot, TqJsonObject const& bundle);
    bool restoreMeshOfflineLocalAssignment_(TqString const& hotspot);
    // What senders on the LAN may make this device do: one turn per sender per interval, and at most
    // `perSecond` turns a second for all senders together, spoofed ones included. The senders
    // remembered are bounded: those not heard for an interval are forgotten first, then the oldest.
    struct MeshOfflineSenderBudget_ {
        MeshOfflineSenderBudget_(std::int64_t interval, int turnsPerSecond, std::size_t senders)
            : intervalMs(interval), perSecond(turnsPerSecond), maxSenders(senders) {}

        std::int64_t intervalMs;
        int perSecond;
        std::size_t maxSenders;
        TqMap<TqString, std::int64_t> lastAt; // sender -> steady ms of its last turn
        std::int64_t windowMs = 0;
        int inWindow = 0;

        // True, and the turn counted, when the sender may have one now.
        bool allow(TqString const& sender, std::int64_t nowMs);
    };
    // After a list of the hotspot was filed (`changed`: its cache entry is new or differs): the
    // hotspot counts as the newest; a cache entry without peers and without an own assignment is not
    // kept; hotspots beyond the bound are forgotten, oldest first.
    void fileMeshOfflineCacheEntry_(TqString const& hotspot, bool changed);
    void forgetSurplusMeshHotspots_();
    // The cache writer's task is queued on the pool, unless one is queued already or nothing waits.
    void armMeshOfflineCacheWrite_();
    void startMeshOfflineCacheWrite_();
    // At the agent's end: whatever waits is written now, on this thread, after a write in flight.
    void finishMeshOfflineCacheWrites_();
    // True while changes of the cache wait for their write (tests).
    bool meshOfflineCacheWritePending_() const;
    // True when an answer to this sender's announcement may go out now.
    bool meshOfflineAnswerAllowed_(TqString const& address, unsigned short port);
    // True when a gossip from this sender may be handled now; one with a peer list and one without
    // count apart, so the list a peer sends once its session stands never waits behind its answer.
    bool meshOfflineGossipAllowed_(TqString const& address, unsigned short port, bool listed);
    // Files an accepted peer object in the hotspot's cached list (and the live list) in place of the
    // element with its client id, or after the last; the directory follows for that peer alone where
    // it was built from this list. Nothing happens when the element holds the same bundle already.
    void fileMeshOfflinePeer_(TqString const& hotspot, TqJsonObject peer,
                              orvex::meshv2::OfflinePeerBundle const& bundle);
    // Leaves the group that was joined (if any) with the values it was joined with.
    void leaveMeshOfflineGroup_();
    // Drops the oldest runtime records, relay routes and seen relay ids beyond their bounds.
    void boundMeshOfflineTables_();

    // ---- Build agent ----

    void syncBuildAgentRuntime_();
    void stopBuildAgent_();
    void publishBuildAgentState_();
    // The directory that holds the configuration root; the working directory (with its "/") when
    // the root names none.
    TqString buildAgentBaseDir_() const;
    TqString resolvedBuildAgentFilesDir_() const;

    // ==== Members ====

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
    bool requireVerifiedPeers_ = true;
    TqString meshDataTransport_ = "auto";
    TqString meshSupportedTransports_ = "wss,udp";
    int meshRekeyIntervalSec_ = 300;
    int meshRekeyPacketLimit_ = 1048576;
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
    TqString buildAgentBind_ = "127.0.0.1";
    int buildAgentPort_ = 9000;
    TqString buildAgentFilesDir_;
    TqString buildAgentTlsCertPath_;
    TqString buildAgentTlsKeyPath_;
    TqString buildAgentMcpPath_ = "/mcp";
    TqString buildAgentMcpToken_;
    TqString buildAgentMcpAllowedOrigin_;
    bool buildAgentRunning_ = false;
    // Set by the start-up task: before it, key changes (the launcher's values among them) start
    // nothing, so a node configuration does not start and stop the build agent once per key.
    bool buildAgentArmed_ = false;
    int logVerbosity_ = 1;
    bool logToFile_ = false;
    TqString logFilePath_ = "orvex_vpn_agent.log";

    // Log file and client identity.
    std::FILE* logFile_ = nullptr;
    TqString machineName_;
    TqString agentVersion_ = "1.1.8";
    TqString platform_;
    bool systemSleepPrevented_ = false;
    std::atomic<bool> shuttingDown_{false};

    // Control channel. wsGeneration_ makes a pending reconnect timer stale once a newer attempt,
    // connect, schedule or shutdown happened.
    std::unique_ptr<TqWebSocket> ws_;
    std::unique_ptr<TqTimer> pingTimer_;
    bool wsAuthenticated_ = false;
    bool wsReconnectRequested_ = false;
    bool createTunAfterWelcome_ = false;
    bool wsManualDisconnect_ = false;
    bool wsNoReconnect_ = false;
    bool deviceTokenRefreshInFlight_ = false;
    bool wsAuthRejected_ = false;
    std::uint64_t wsGeneration_ = 0;
    std::atomic<bool> wsConnectQueued_{false};
    std::atomic<bool> wsReconnectScheduled_{false};
    // Rate limits of the log lines that the server or the console can repeat at will, one per kind.
    OrvexLogLimiter serverTextLogLimit_;
    OrvexLogLimiter binaryDropLogLimit_;
    OrvexLogLimiter meshUdpDropLogLimit_;
    OrvexLogLimiter peerListLogLimit_;
    OrvexLogLimiter configRefusedLogLimit_;
    OrvexLogLimiter configValueLogLimit_;
    OrvexLogLimiter welcomeLogLimit_;
    OrvexLogLimiter controlTextDropLogLimit_;
    OrvexLogLimiter endedTextDropLogLimit_;
    // The overlay the server's welcome assigned.
    TqString assignedIp_;
    TqString assignedSubnet_;
    TqString assignedGateway_;
    int assignedPrefix_ = 0;
    int assignedMtu_ = 0;

    // Tunnel. The worker writes the open flag, tunTransition_ and externalTunFdMode_ while the agent's
    // thread reads them, hence the atomics. Completions act only while tunOperationGeneration_ still
    // holds the value their operation set.
    std::unique_ptr<TqTun> tun_;
    std::unique_ptr<TqThreadPool> tunWorkerPool_;
    std::unique_ptr<NetworkConfigurator_> networkConfigurator_;
    std::atomic<std::uint64_t> tunOperationGeneration_{0};
    std::atomic<bool> tunTransition_{false};
    std::atomic<bool> tunCreateQueued_{false};
    std::atomic<bool> externalTunFdMode_{false};
    // True while a tunnel task's body runs on the worker; the destructor waits for it to clear.
    std::atomic<bool> tunTaskRunning_{false};

    // Packet path and its counters.
    std::unique_ptr<TqTimer> statsTimer_;
    std::vector<OrvexVpnCidrRange> allowedRanges_;
    std::vector<OrvexVpnCidrRange> blockedRanges_;
    std::uint64_t meshRxPackets_ = 0;
    std::uint64_t meshTxPackets_ = 0;
    std::uint64_t tunDropBaseline_ = 0;

    // Packet log sampling, one set per direction (steady-clock milliseconds, 0 = none yet).
    std::int64_t lastTxPacketLogMs_ = 0;
    std::int64_t lastRxPacketLogMs_ = 0;
    std::uint32_t suppressedTxPacketLogs_ = 0;
    std::uint32_t suppressedRxPacketLogs_ = 0;

    // Account client: the session and its requests. Replies compare their serial with these and
    // drop themselves when a newer request replaced theirs.
    // Until the user names the service: a placeholder in a reserved domain (OrvexAccountApi's
    // default), so nothing is contacted on a guess.
    TqString userApiBaseUrl_ = "https://account.orvex.invalid";
    TqString userSessionToken_;
    // The base URL of the service that issued userSessionToken_: the token is shown to no other.
    // A sign-in to another service keeps the held session until its reply, and if that sign-in
    // fails the user may still sign out; neither may hand the old token to the new service.
    TqString userSessionBaseUrl_;
    std::int64_t userSessionExpiresAtMs_ = 0;
    TqString userEmail_;
    TqString userDisplayName_;
    TqString userWorkspaceId_;
    TqString userRole_;
    TqString userAuthStatus_ = "logged_out";
    TqString userAuthError_;
    std::uint64_t userRequestSerial_ = 0;
    std::uint64_t userAuthRequestSerial_ = 0;
    // Set while the state text of that channel is too long to publish and has been logged so.
    bool authStateOversize_ = false;
    bool vpnCatalogStateOversize_ = false;
    bool vpnEndpointsStateOversize_ = false;

    // Account client: catalogue, endpoints and polling.
    std::unique_ptr<TqTimer> userDataPollTimer_;
    TqString vpnCatalogStatus_ = "idle";
    TqString vpnCatalogError_;
    TqJsonArray vpnCatalogHotspots_;
    bool vpnCatalogRequestInFlight_ = false;
    std::uint64_t vpnCatalogRequestSerial_ = 0;
    TqString vpnEndpointsStatus_ = "idle";
    TqString vpnEndpointsError_;
    TqString inspectedHotspotId_;
    TqString vpnEndpointsHotspotId_;
    TqJsonArray vpnEndpointDevices_;
    // Peer or device list per hotspot id, from the account service or the control server.
    TqMap<TqString, TqJsonArray> vpnEndpointDevicesByHotspot_;
    bool vpnEndpointsRequestInFlight_ = false;
    TqString vpnEndpointsRequestHotspotId_;
    std::uint64_t vpnEndpointsRequestSerial_ = 0;

    // Account client: device registration, token and endpoint actions.
    bool deviceRegistrationInFlight_ = false;
    bool deviceAssignmentRequestInFlight_ = false;
    std::uint64_t deviceRegistrationRequestSerial_ = 0;
    std::uint64_t deviceAssignmentRequestSerial_ = 0;
    std::uint64_t endpointActionRequestSerial_ = 0;
    std::vector<std::function<void(bool)>> pendingRegistrationCallbacks_;

    // Mesh identity, peer directory and sessions (peer client id -> session; session id -> peer).
    OrvexMeshDeviceIdentity meshIdentity_;
    TqString meshIdentityError_;
    OrvexMeshPeerDirectory meshPeerDirectory_;
    TqMap<TqString, MeshSessionState_> meshSessions_;
    TqMap<TqString, TqString> meshSessionPeers_;
    // Counts the changes of what the directory is built from (each rebuild or clear, a new own
    // assignment, a device list dropped without a rebuild); the last
    // peer-list text, the hotspot it was filed for and its device count, and the mesh's hotspot and
    // that count when it was applied.
    std::uint64_t meshDirectoryGeneration_ = 0;
    // The hotspot whose cached peer list the directory was last rebuilt from (empty when it came from
    // another list), and the earliest expiry of the bundles it kept then.
    TqString meshDirectoryCacheHotspot_;
    std::int64_t meshDirectoryExpiresAt_ = 0;
    TqString meshPeerListText_;
    TqString meshPeerListHotspot_;
    TqString meshPeerListMeshHotspot_;
    std::uint64_t meshPeerListDevices_ = 0;
    std::uint64_t meshPeerListGeneration_ = 0;
    // Large control texts: the pool that reads them (one worker, so jobs finish in order), the texts
    // that came while one was read (handled after it, in order; their bytes and the bounds on them),
    // the jobs not yet applied, the last ticket given and per hotspot the ticket of the list applied
    // last (an older list that finishes later is dropped), and the size from which a text goes to
    // the pool. wsConnectionSerial_ counts the control connections' starts and ends: a text carries
    // the value it came under and is dropped once it changed.
    std::unique_ptr<TqThreadPool> meshPeerListPool_;
    std::deque<MeshControlText_> meshControlBacklog_;
    std::uint64_t meshControlBacklogBytes_ = 0;
    std::uint64_t meshControlBacklogMaxBytes_ = 32 * 1024 * 1024;
    std::size_t meshControlBacklogMaxTexts_ = 8192;
    std::uint64_t wsConnectionSerial_ = 0;
    int meshPeerListJobsInFlight_ = 0;
    std::uint64_t meshPeerListTickets_ = 0;
    TqMap<TqString, std::uint64_t> meshPeerListAppliedTicket_;
    std::uint64_t meshPeerListOffThreadBytes_ = 32 * 1024;
    // Runs on the pool at the start of every job (tests hold a job there).
    std::function<void()> meshPeerListJobHook_;
    // A responder handshake answered beside a peer's usable session (peer client id -> record): it
    // replaces the session once its finalize verifies, and is dropped when it fails or is not
    // finalized within 4 s. Kept out of meshSessionPeers_ until then.
    TqMap<TqString, MeshSessionState_> meshSideResponders_;
    // Refusals and failures of the handshake, which any peer can provoke at will.
    OrvexLogLimiter meshHandshakeLogLimit_;
    // Where control messages go instead of the control channel when set: tests and benchmarks pass
    // them between agents of one process. Unset in the program.
    std::function<bool(orvex::meshv2::SessionControlMessage const&)> meshControlSendOverride_;

    // Where data frames go instead of the UDP relay or the control channel when set: tests and
    // benchmarks pass them between agents of one process. Unset in the program.
    std::function<MeshSendResult_(TqString const& peerId, TqByteArray const& frame)> meshFrameSendOverride_;
    // Per-packet drop lines, limited per kind and peer (kind letter + peer id -> limit).
    TqMap<TqString, OrvexLogLimiter> meshDropLogLimits_;
    // When a frame of an unknown session last started a handshake with its peer (steady ms).
    TqMap<TqString, std::int64_t> meshUnknownFrameHandshakeAt_;
    std::unordered_map<std::uint32_t, MeshRoute_> meshRoutes_;
    std::unordered_map<std::uint64_t, MeshRxRoute_> meshRxRoutes_;
    TqString meshTransportPreferenceText_;
    TqString meshTransportSupportedText_;
    bool meshTransportSettingsParsed_ = false;
    orvex::meshv2::DataTransport meshTransportPreference_ = orvex::meshv2::DataTransport::Auto;
    bool meshOwnWss_ = false;
    bool meshOwnUdp_ = false;
    // The texts of the offline trigger and group as last judged, and the verdict: every packet asks
    // whether the offline mesh is configured, and trims and lower-cases nothing unless they changed.
    mutable TqString meshOfflineTriggerText_;
    mutable TqString meshOfflineGroupText_;
    mutable bool meshOfflineTextsJudged_ = false;
    mutable bool meshOfflineTextsUsable_ = false;
    // The own overlay address as parsed from assignedIp_, with the text it came from.
    TqString meshOwnAddressText_;
    std::uint32_t meshOwnAddress_ = 0;
    bool meshOwnAddressKnown_ = false;
    // The buffers a sent frame is built in and the received one's, kept between packets; a frame
    // handled while one is under way (a peer answering in the same call stack) uses its own.
    orvex::meshv2::DataFrame meshTxFrame_;
    TqByteArray meshTxAad_;
    TqByteArray meshTxBytes_;
    bool meshTxBusy_ = false;
    // The frames sealed during one drain of the TUN device for one UDP socket (and, on the unconnected
    // offline socket, one destination): sent with one system call when full, before a frame that goes
    // elsewhere or anything else the drain does, and at its end. Open only during the drain.
    struct MeshTxBatch_ {
        static constexpr std::size_t kFrames = 32;
        struct Entry {
            MeshSessionState_* session = nullptr;
            std::uint64_t sequence = 0;
            TqByteArray frame;
            // The plaintext, for the new session of a hard failure (as a single send keeps it).
            TqByteArray packet;
        };
        bool open = false;
        TqUdpSocket* socket = nullptr;
        // The offline socket's destination (the relay socket is connected).
        bool addressed = false;
        TqUdpSocket::ResolvedAddress destination;
        std::size_t count = 0;
        std::array<Entry, kFrames> entries;
        std::array<TqUdpSocket::OutgoingDatagram, kFrames> datagrams;
    };
    MeshTxBatch_ meshTxBatch_;
    MeshRxBuffers_ meshRxBuffers_;
    bool meshRxBusy_ = false;
    int meshRxPassDepth_ = 0;

    // UDP relay announced by the welcome; port 0 means none.
    std::unique_ptr<TqUdpSocket> meshUdpSocket_;
    TqString meshUdpHost_;
    int meshUdpRelayPort_ = 0;
    TqString meshUdpBindToken_;
    bool meshUdpReady_ = false;

    // Offline mesh: socket, timers, mode, peers met on the LAN and the cache per hotspot.
    std::unique_ptr<TqUdpSocket> meshOfflineSocket_;
    std::unique_ptr<TqTimer> meshOfflineAnnounceTimer_;
    std::unique_ptr<TqTimer> meshOfflineGraceTimer_;
    bool meshOfflineActive_ = false;
    bool meshOfflineGroupJoined_ = false;
    TqMap<TqString, MeshOfflinePeerRuntime_> meshOfflinePeers_;
    TqMap<TqString, TqString> meshOfflineRelayVia_;
    TqMap<TqString, std::int64_t> meshOfflineSeenRelayIds_;
    TqMap<TqString, TqJsonArray> meshOfflineCachedPeers_;
    TqMap<TqString, OrvexMeshOfflineLocalAssignment> meshOfflineLocalAssignments_;
    // What the socket is bound to and joined with, so a changed group or port leaves what was joined.
    // True while the automatic reconnect calls connectWs().
    bool wsAutoReconnecting_ = false;
    int meshOfflineBoundPort_ = 0;
    TqString meshOfflineJoinedGroup_;
    // The LAN interfaces the group is joined on, the default route's first.
    std::vector<TqString> meshOfflineJoinedInterfaces_;
    // Answers to announcements, so a flood of announcements cannot make this device a reflector; and
    // received gossip, which anyone can replay at will.
    MeshOfflineSenderBudget_ meshOfflineAnswerBudget_{500, 32, 256};
    MeshOfflineSenderBudget_ meshOfflineGossipBudget_{500, 64, 256};
    // The last peer list offered per hotspot and what it was filed as, so an unchanged list is
    // neither checked again nor written again.
    TqMap<TqString, TqJsonArray> meshOfflinePeerInput_;
    // Per hotspot, the compact text of meshOfflineCachedPeers_'s list where a job made it (dropped
    // whenever the list changes otherwise): a list whose text is the same needs no write.
    TqMap<TqString, TqString> meshOfflineCachedText_;
    // Per hotspot, the value of meshOfflineAssignmentGeneration_ when the cached list was last found to
    // hold only peers of the own bundle's signer and group (a peer filed from gossip checks only itself
    // while that value holds).
    TqMap<TqString, std::uint64_t> meshOfflineAnchorChecked_;
    // Counts the changes of meshOfflineLocalAssignments_: a job checked against an older one is not
    // applied as it is.
    std::uint64_t meshOfflineAssignmentGeneration_ = 0;
    // The cache file's writer: changes wait there per hotspot until a task on meshPeerListPool_ (or
    // the agent's end) writes them all at once; it outlives the agent while a write is queued.
    struct MeshOfflineCacheWriter_;
    std::shared_ptr<MeshOfflineCacheWriter_> meshOfflineCacheWriter_;
    bool meshOfflineCacheWriteArmed_ = false;
    // How long changes gather before their write is queued.
    int meshOfflineCacheWriteDelayMs_ = 200;
    // Runs on the pool inside every write, before the file is made (tests hold a write there).
    std::function<void()> meshOfflineCacheWriteHook_;
    // Hotspots named by peer lists or cached, with the serial of their latest list: at most
    // kMaxMeshHotspots_ are kept, in the cache and in the per-hotspot lists.
    static constexpr std::size_t kMaxMeshHotspots_ = 64;
    TqMap<TqString, std::uint64_t> meshHotspotListedAt_;
    std::uint64_t meshHotspotListSerial_ = 0;
    OrvexLogLimiter meshHotspotDropLogLimit_;
    OrvexLogLimiter meshOfflineDropLogLimit_;
    OrvexLogLimiter meshOfflineEndpointLogLimit_;
    OrvexLogLimiter meshOfflineGossipLogLimit_;
    OrvexLogLimiter meshOfflineSendLogLimit_;

    // Build agent, while it runs.
    std::unique_ptr<BuildAgentApp> buildAgent_;
};
