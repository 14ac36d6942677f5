#include "agent/orvexvpnagent.h"

#include "core/fs/tqvolt.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace {

// Shortest intervals a configuration may ask for: a ping every second at most, and the traffic
// figures at most twenty times a second; smaller values would only keep the loop busy.
constexpr int kMinPingIntervalSec = 1;
constexpr int kMinStatsRefreshMs = 50;

// Where a secret key's value is kept: a store of the agent's secret stores and the secret's name.
struct SecretPlace {
    const char* key;
    const char* store;
    const char* name;
};

constexpr SecretPlace kSecretPlaces[] = {
    {"build_agent/mcp_token", "buildAgent", "mcpToken"},
};

const SecretPlace* secretPlaceOf(TqString const& key) {
    for (const SecretPlace& place : kSecretPlaces)
        if (key == TqString(place.key))
            return &place;
    return nullptr;
}

TqVolt secretStore(SecretPlace const& place) {
    return TqVolt("ORVEX", "OrvexVpnAgent", place.store);
}

// Reading or removing would create the store's directory; a store that was never written holds
// nothing to read or remove.
bool storeExists(TqVolt const& store) {
    std::error_code ignored;
    return std::filesystem::is_directory(store.rootPath().toStdString(), ignored);
}

} // namespace

// The agent's configuration keys, bound to their members in table order with their defaults. No
// handler runs here: the members take the stored values (or the defaults) as they are, and the
// handlers react only to later changes.
void OrvexVpnAgent::registerConfigKeys_() {
    const auto publishClientState = [this](auto const&) { publishClientConfigState_(); };
    const auto rebuildUrl = [this](auto const&) { rebuildWsUrl_(); };
    const auto refreshOffline = [this](auto const&) { refreshMeshOfflineAnnouncementState_(); };
    const auto rebuildRanges = [this](TqString const&) { rebuildRangeFilters_(); };
    const auto syncBuildAgent = [this](auto const&) { syncBuildAgentRuntime_(); };

    ipcRegisterConfigT(tunIp_, "tun/ip", TqString("10.6.7.1"));
    ipcRegisterConfigT(tunMask_, "tun/mask", 24);
    ipcRegisterConfigT(tunMtu_, "tun/mtu", 1320);
    ipcRegisterConfigT(tunAdapterName_, "tun/adapter_name", TqString("TqVPN"));
    ipcRegisterConfigT(tunDns_, "tun/dns", TqString("8.8.8.8"));
    ipcRegisterConfigT(tunMetric_, "tun/metric", 10);
    ipcRegisterConfigT(tunUseServerAssignedNetwork_, "tun/use_server_assigned_network", true, publishClientState);
    ipcRegisterConfigT(clientId_, "client/id", TqString(), publishClientState);
    ipcRegisterConfigT(wsHost_, "ws/host", TqString(), rebuildUrl);
    ipcRegisterConfigT(wsPort_, "ws/port", 9800, rebuildUrl);
    ipcRegisterConfigT(wsSecure_, "ws/secure", false, rebuildUrl);
    ipcRegisterConfigT(wsHotspot_, "ws/hotspot", TqString(), rebuildUrl);
    ipcRegisterConfigT(wsCaFile_, "ws/ca_file", TqString());
    // The device token is a credential: other processes and the configuration files see it masked.
    // Its value lives in the secret store, which only the device-token code writes (a configuration
    // write changes the value in memory alone), restored by the constructor.
    setConfigKeySecret_("ws/device_token");
    ipcRegisterConfigT(wsDeviceToken_, "ws/device_token", TqString());
    ipcRegisterConfigT(wsDeviceTokenMasked_, "ws/device_token_masked", TqString());
    ipcRegisterConfigT(wsDeviceTokenIssuedAt_, "ws/device_token_issued_at", TqString());
    ipcRegisterConfigT(wsUrl_, "ws/url", TqString(), rebuildUrl);
    ipcRegisterConfigT(wsAutoReconnect_, "ws/auto_reconnect", true);
    ipcRegisterConfigT(wsReconnectDelaySec_, "ws/reconnect_delay_s", 5);
    ipcRegisterConfigT(wsPingIntervalSec_, "ws/ping_interval_s", 30,
                       [this](int seconds) { applyTimerInterval_(pingTimer_.get(), pingIntervalMs_(seconds)); });
    ipcRegisterConfigT(wsCompression_, "ws/compression", false);
    ipcRegisterConfigT(startupConnectWs_, "startup/connect_ws", true);
    ipcRegisterConfigT(vpnRequireSecureTransport_, "vpn/require_secure_transport", true);
    ipcRegisterConfigT(requireVerifiedPeers_, "mesh_v2/require_verified_peers", true);
    ipcRegisterConfigT(meshDataTransport_, "mesh_v2/data_transport", TqString("auto"));
    ipcRegisterConfigT(meshSupportedTransports_, "mesh_v2/supported_transports", TqString("wss,udp"));
    ipcRegisterConfigT(meshRekeyIntervalSec_, "mesh_v2/rekey_interval_sec", 300);
    ipcRegisterConfigT(meshRekeyPacketLimit_, "mesh_v2/rekey_packet_limit", 1048576);
    ipcRegisterConfigT(meshV2OfflineEnabled_, "mesh_v2/offline_enabled", false, refreshOffline);
    ipcRegisterConfigT(meshV2OfflineTrigger_, "mesh_v2/offline_trigger", TqString("server_unavailable"),
                       refreshOffline);
    ipcRegisterConfigT(meshV2OfflineMulticastGroup_, "mesh_v2/offline_multicast_group", TqString(), refreshOffline);
    ipcRegisterConfigT(meshV2OfflineMulticastPort_, "mesh_v2/offline_multicast_port", 0, refreshOffline);
    ipcRegisterConfigT(meshV2OfflineAnnounceIntervalMs_, "mesh_v2/offline_announce_interval_ms", 1000, refreshOffline);
    // The grace period is one single shot: a new length applies from its next start.
    ipcRegisterConfigT(meshV2OfflineServerLossGraceMs_, "mesh_v2/offline_server_loss_grace_ms", 10000, [this](int ms) {
        if (meshOfflineGraceTimer_)
            meshOfflineGraceTimer_->setInterval(ms);
    });
    ipcRegisterConfigT(filterProtocol_, "filter/protocol", 0);
    ipcRegisterConfigT(filterForwardMode_, "filter/forward_mode", 0);
    ipcRegisterConfigT(filterSrcIp_, "filter/src_ip", TqString());
    ipcRegisterConfigT(filterDstIp_, "filter/dst_ip", TqString());
    ipcRegisterConfigT(filterPortMin_, "filter/port_min", 0);
    ipcRegisterConfigT(filterPortMax_, "filter/port_max", 65535);
    ipcRegisterConfigT(vpnFullMode_, "vpn/full_mode", false, [this](bool on) { onFullModeChanged_(on); });
    ipcRegisterConfigT(vpnRangeMode_, "vpn/range_mode", 0);
    ipcRegisterConfigT(vpnAllowedRanges_, "vpn/allowed_ranges", TqString(), rebuildRanges);
    ipcRegisterConfigT(vpnBlockedRanges_, "vpn/blocked_ranges", TqString(), rebuildRanges);
    ipcRegisterConfigT(perfRingBufferKb_, "perf/ring_buffer_kb", 4096);
    ipcRegisterConfigT(perfMaxPacketQueue_, "perf/max_packet_queue", 4096);
    ipcRegisterConfigT(perfStatsRefreshMs_, "perf/stats_refresh_ms", 500,
                       [this](int ms) { applyTimerInterval_(statsTimer_.get(), statsIntervalMs_(ms)); });
    ipcRegisterConfigT(buildAgentEnabled_, "build_agent/enabled", false, syncBuildAgent);
    ipcRegisterConfigT(buildAgentBind_, "build_agent/bind", TqString("127.0.0.1"), syncBuildAgent);
    ipcRegisterConfigT(buildAgentPort_, "build_agent/port", 9000, syncBuildAgent);
    ipcRegisterConfigT(buildAgentFilesDir_, "build_agent/files_dir", TqString(), syncBuildAgent);
    ipcRegisterConfigT(buildAgentTlsCertPath_, "build_agent/tls_cert_path", TqString(), syncBuildAgent);
    ipcRegisterConfigT(buildAgentTlsKeyPath_, "build_agent/tls_key_path", TqString(), syncBuildAgent);
    ipcRegisterConfigT(buildAgentMcpPath_, "build_agent/mcp_path", TqString("/mcp"), syncBuildAgent);
    setConfigKeySecret_("build_agent/mcp_token");
    ipcRegisterConfigT(buildAgentMcpToken_, "build_agent/mcp_token", TqString(), [this](TqString const& token) {
        keepConfigSecret_("build_agent/mcp_token", token);
        syncBuildAgentRuntime_();
    });
    restoreConfigSecret_(buildAgentMcpToken_, "build_agent/mcp_token");
    ipcRegisterConfigT(buildAgentMcpAllowedOrigin_, "build_agent/mcp_allowed_origin", TqString(), syncBuildAgent);
    ipcRegisterConfigT(logVerbosity_, "log/verbosity", 1);
    ipcRegisterConfigT(logFilePath_, "log/file_path", TqString("orvex_vpn_agent.log"),
                       [this](TqString const& path) { onLogFilePathChanged_(path); });
    ipcRegisterConfigT(logToFile_, "log/to_file", false, [this](bool on) { onLogToFileChanged_(on); });
}

int OrvexVpnAgent::pingIntervalMs_(int seconds) {
    const std::int64_t ms = std::int64_t(std::max(seconds, kMinPingIntervalSec)) * 1000;
    return int(std::min<std::int64_t>(ms, INT_MAX));
}

int OrvexVpnAgent::statsIntervalMs_(int ms) {
    return std::max(ms, kMinStatsRefreshMs);
}

void OrvexVpnAgent::applyTimerInterval_(TqTimer* timer, int ms) {
    if (!timer)
        return;
    // A running timer keeps the interval it was started with, so it is started again to take the
    // new one; a stopped timer takes it at its next start.
    if (timer->isActive()) {
        timer->stop();
        timer->start(ms);
    } else {
        timer->setInterval(ms);
    }
}

void OrvexVpnAgent::onFullModeChanged_(bool on) {
    // With the TUN closed the value is read when it is next opened.
    if (!tun_ || !tun_->isOpen() || !networkConfigurator_)
        return;
    if (on)
        installVpnRoutes_();
    else
        removeVpnRoutes_();
}

void OrvexVpnAgent::onLogFilePathChanged_(TqString const& path) {
    // An open file stays open under its old name.
    if (!logToFile_ || logFileOpen_() || path.isEmpty())
        return;
    openLogFile_(path);
}

void OrvexVpnAgent::onLogToFileChanged_(bool on) {
    if (!on) {
        closeLogFile_();
        return;
    }
    if (logFileOpen_() || logFilePath_.isEmpty())
        return;
    openLogFile_(logFilePath_);
}

void OrvexVpnAgent::keepConfigSecret_(TqString const& key, TqString const& value) {
    const SecretPlace* place = secretPlaceOf(key);
    if (!place)
        return;
    const TqVolt store = secretStore(*place);
    const bool remove = value.trimmed().isEmpty();
    if (remove && !storeExists(store))
        return;
    TqString error;
    const bool ok = remove ? store.removeSecret(place->name, &error) : store.writeSecret(place->name, value, &error);
    // The value itself is never logged.
    if (!ok)
        log_("WARNING: Unable to keep " + key + " in protected storage: " + error);
}

void OrvexVpnAgent::restoreConfigSecret_(TqString& member, TqString const& key) {
    const SecretPlace* place = secretPlaceOf(key);
    if (!place)
        return;
    if (!member.isEmpty()) {
        // A value written into a configuration file by hand: the secret store takes it over, and the
        // files keep only the mask from their next save.
        keepConfigSecret_(key, member);
        return;
    }
    TqJsonValue stored;
    if (tryFindValueNoLog_(TqJsonValue(mergedConfig()), key, stored) && stored.isString() &&
        stored.toString().isEmpty()) {
        // Cleared in the configuration: the store follows.
        keepConfigSecret_(key, TqString());
        return;
    }
    const TqVolt store = secretStore(*place);
    TqString secret;
    if (storeExists(store) && store.readSecret(place->name, secret))
        member = secret;
}
