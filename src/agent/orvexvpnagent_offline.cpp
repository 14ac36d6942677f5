#include "agent/orvexvpnagent.h"

#include "agent/mesh/offlineprotocol.h"
#include "core/types/tqjsonvalue.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// The offline mesh mode: when the control server is lost, the agent finds the peers of its hotspot
// by multicast on the local network and keeps its sessions over unicast datagrams; and the offline
// cache that lets the mode start without the server (the own signed assignment and the verified peer
// lists per hotspot).

namespace {

// The interface of the IPv4 default route with the lowest metric; empty when there is none. The
// multicast group belongs to the LAN: the tunnel routes 224.0.0.0/4 into itself, so the system's own
// choice of interface would send announcements into the tunnel.
TqString defaultRouteInterface() {
    std::FILE* file = std::fopen("/proc/net/route", "r");
    if (!file)
        return TqString();
    char line[512];
    TqString best;
    long bestMetric = -1;
    bool header = true;
    while (std::fgets(line, sizeof line, file)) {
        if (header) {
            header = false;
            continue;
        }
        char name[64] = {};
        unsigned long destination = 1, gateway = 0, mask = 1;
        unsigned flags = 0;
        long refs = 0, use = 0, metric = 0;
        if (std::sscanf(line, "%63s %lx %lx %x %ld %ld %ld %lx", name, &destination, &gateway, &flags, &refs, &use,
                        &metric, &mask) != 8)
            continue;
        // RTF_UP
        if (destination != 0 || mask != 0 || !(flags & 0x1))
            continue;
        if (bestMetric < 0 || metric < bestMetric) {
            best = TqString(name);
            bestMetric = metric;
        }
    }
    std::fclose(file);
    return best;
}

// The LAN interfaces to meet peers on: the default route's first, then every other interface that is
// up, multicast-capable and holds an IPv4 address, leaving out loopback, point-to-point links and
// the tunnel. A device on two LANs must hear the announcements of both to relay between them.
std::vector<TqString> lanMulticastInterfaces(TqString const& tunName) {
    std::vector<TqString> names;
    const TqString primary = defaultRouteInterface();
    if (!primary.isEmpty() && primary != tunName)
        names.push_back(primary);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return names;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        const TqString name(entry->ifa_name);
        if (name == tunName)
            continue;
        bool known = false;
        for (TqString const& existing : names)
            known = known || existing == name;
        if (!known)
            names.push_back(name);
    }
    ::freeifaddrs(list);
    return names;
}

// Equal JSON values, member by member; cheaper than writing both as text.
bool sameJson(TqJsonValue const& a, TqJsonValue const& b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case TqJsonValue::Null:
        return true;
    case TqJsonValue::Bool:
        return a.toBool() == b.toBool();
    case TqJsonValue::Integer:
        return a.toLongLong() == b.toLongLong();
    case TqJsonValue::Double:
        return a.toDouble() == b.toDouble();
    case TqJsonValue::String:
        return a.toString() == b.toString();
    case TqJsonValue::Object: {
        TqJsonObject const& x = *a.objectIfObject();
        TqJsonObject const& y = *b.objectIfObject();
        if (x.size() != y.size())
            return false;
        auto i = x.begin();
        auto j = y.begin();
        for (; i != x.end(); ++i, ++j)
            if (!(i->first == j->first) || !sameJson(i->second, j->second))
                return false;
        return true;
    }
    case TqJsonValue::Array: {
        TqJsonArray const& x = *a.arrayIfArray();
        TqJsonArray const& y = *b.arrayIfArray();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!sameJson(x[i], y[i]))
                return false;
        return true;
    }
    }
    return false;
}

bool sameList(TqJsonArray const& a, TqJsonArray const& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameJson(a[i], b[i]))
            return false;
    return true;
}

// Bounds of the tables that peers on the LAN fill.
constexpr std::size_t kMaxOfflinePeers = 1024;
constexpr std::size_t kMaxRelayRoutes = 1024;
constexpr std::size_t kMaxSeenRelayIds = 4096;

bool blankChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the text, trimmed, is `word` in any case; asked for every packet, so without copies.
bool trimmedEqualsIgnoringCase(TqString const& text, std::string_view word) {
    std::size_t first = 0, last = text.size();
    while (first < last && blankChar(text[first]))
        ++first;
    while (last > first && blankChar(text[last - 1]))
        --last;
    if (last - first != word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[first + i])) != static_cast<unsigned char>(word[i]))
            return false;
    return true;
}

bool blankText(TqString const& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!blankChar(text[i]))
            return false;
    return true;
}

std::int64_t steadyMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// ---- Mode ----

TqString OrvexVpnAgent::activeMeshHotspot_() const {
    for (TqString const* candidate : {&wsHotspot_, &vpnEndpointsHotspotId_, &inspectedHotspotId_}) {
        const TqString hotspot = candidate->trimmed();
        if (!hotspot.isEmpty())
            return hotspot;
    }
    return TqString();
}

bool OrvexVpnAgent::isMeshOfflineConfigured_() const {
    if (!meshV2OfflineEnabled_ || meshV2OfflineMulticastPort_ < 1 || meshV2OfflineMulticastPort_ > 65535)
        return false;
    if (!meshOfflineTextsJudged_ || meshOfflineTriggerText_ != meshV2OfflineTrigger_ ||
        meshOfflineGroupText_ != meshV2OfflineMulticastGroup_) {
        meshOfflineTriggerText_ = meshV2OfflineTrigger_;
        meshOfflineGroupText_ = meshV2OfflineMulticastGroup_;
        meshOfflineTextsUsable_ = trimmedEqualsIgnoringCase(meshV2OfflineTrigger_, "server_unavailable") &&
                                  !blankText(meshV2OfflineMulticastGroup_);
        meshOfflineTextsJudged_ = true;
    }
    return meshOfflineTextsUsable_;
}

bool OrvexVpnAgent::hasActiveOfflineMeshSession_() const {
    for (auto const& [peerId, session] : meshSessions_)
        if (session.offline && session.established)
            return true;
    return false;
}

bool OrvexVpnAgent::canUseMeshOfflineTransport_() const {
    return isMeshOfflineConfigured_() && (meshOfflineActive_ || hasActiveOfflineMeshSession_());
}

bool OrvexVpnAgent::shouldUseOfflineTransportForSession_(MeshSessionState_ const& session) const {
    return session.offline && session.offlineEndpointKnown && !blankText(session.offlineHost) &&
           session.offlinePort != 0 && meshOfflineSocket_->isOpen();
}

void OrvexVpnAgent::armMeshOfflineGraceTimer_() {
    if (!isMeshOfflineConfigured_() || wsAuthRejected_ || wsAuthenticated_)
        return;
    const TqString hotspot = activeMeshHotspot_();
    if (hotspot.isEmpty() || !meshOfflineCachedPeers_.contains(hotspot))
        return;
    meshOfflineGraceTimer_->setSingleShot(true);
    if (!meshOfflineGraceTimer_->isActive())
        meshOfflineGraceTimer_->setInterval(meshV2OfflineServerLossGraceMs_ < 1 ? 10000
                                                                                 : meshV2OfflineServerLossGraceMs_);
    meshOfflineGraceTimer_->start();
}

void OrvexVpnAgent::cancelMeshOfflineGraceTimer_() {
    meshOfflineGraceTimer_->stop();
}

void OrvexVpnAgent::onMeshOfflineGraceTimer_() {
    if (wsAuthenticated_ || meshOfflineActive_)
        return;
    activateMeshOfflineMode_();
}

bool OrvexVpnAgent::activateMeshOfflineMode_() {
    if (!isMeshOfflineConfigured_() || wsAuthRejected_ || wsAuthenticated_)
        return false;
    const TqString hotspot = activeMeshHotspot_();
    if (hotspot.isEmpty() || !meshOfflineCachedPeers_.contains(hotspot))
        return false;
    if (!ensureMeshIdentity_())
        return false;
    orvex::meshv2::OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own)) {
        log_("Mesh offline skipped: no valid signed local bundle for hotspot " + hotspot);
        return false;
    }
    if (!restoreMeshOfflineLocalAssignment_(hotspot) && assignedIp_.trimmed().isEmpty()) {
        log_("Mesh offline skipped: no cached local assignment for hotspot " + hotspot);
        return false;
    }
    if (!openMeshOfflineSocket_())
        return false;
    meshOfflineActive_ = true;
    meshOfflinePeers_.clear();
    meshOfflineRelayVia_.clear();
    meshOfflineSeenRelayIds_.clear();
    rebuildMeshPeerDirectory_();
    refreshMeshOfflineAnnouncementState_();
    if (!tun_->isOpen() && !assignedIp_.trimmed().isEmpty())
        createTun();
    log_("Mesh offline discovery enabled for hotspot " + hotspot);
    return true;
}

void OrvexVpnAgent::leaveMeshOfflineGroup_() {
    if (meshOfflineGroupJoined_)
        for (TqString const& interface : meshOfflineJoinedInterfaces_)
            meshOfflineSocket_->updateMulticastMembership_(meshOfflineJoinedGroup_, interface, false);
    meshOfflineGroupJoined_ = false;
    meshOfflineJoinedGroup_ = TqString();
    meshOfflineJoinedInterfaces_.clear();
}

void OrvexVpnAgent::deactivateMeshOfflineMode_(bool keepEstablished) {
    meshOfflineActive_ = false;
    meshOfflineAnnounceTimer_->stop();
    cancelMeshOfflineGraceTimer_();
    leaveMeshOfflineGroup_();

    TqMap<TqString, MeshOfflinePeerRuntime_> kept;
    if (keepEstablished)
        for (auto const& [peerId, runtime] : meshOfflinePeers_) {
            const auto session = meshSessions_.find(peerId);
            if (session != meshSessions_.end() && session->second.offline && session->second.established)
                kept.emplace(peerId, runtime);
        }
    meshOfflinePeers_ = std::move(kept);

    if (keepEstablished) {
        if (!hasActiveOfflineMeshSession_())
            closeMeshOfflineSocket_();
        return;
    }
    meshOfflineRelayVia_.clear();
    meshOfflineSeenRelayIds_.clear();
    // The per-packet indexes point into the session table.
    dropMeshRoutes_();
    for (auto it = meshSessions_.begin(); it != meshSessions_.end();)
        if (it->second.offline)
            it = meshSessions_.erase(it);
        else
            ++it;
    meshSessionPeers_.clear();
    for (auto const& [peerId, session] : meshSessions_)
        if (!session.sessionId.isEmpty())
            meshSessionPeers_[session.sessionId] = peerId;
    closeMeshOfflineSocket_();
}

void OrvexVpnAgent::refreshMeshOfflineAnnouncementState_() {
    if (!isMeshOfflineConfigured_()) {
        deactivateMeshOfflineMode_(false);
        return;
    }
    // A socket bound or joined with other values than the configured ones starts again with the new
    // ones: leave what was joined, close, and let the open below bind and join afresh.
    if (meshOfflineSocket_->isOpen() &&
        (meshOfflineBoundPort_ != meshV2OfflineMulticastPort_ ||
         (meshOfflineGroupJoined_ && meshOfflineJoinedGroup_ != meshV2OfflineMulticastGroup_))) {
        leaveMeshOfflineGroup_();
        meshOfflineSocket_->close();
        meshOfflineBoundPort_ = 0;
        // Lingering sessions keep a socket to talk on.
        if (!meshOfflineActive_ && hasActiveOfflineMeshSession_())
            openMeshOfflineSocket_();
    }
    if (!meshOfflineActive_) {
        meshOfflineAnnounceTimer_->stop();
        return;
    }
    if (!openMeshOfflineSocket_())
        return;
    meshOfflineAnnounceTimer_->setSingleShot(false);
    if (!meshOfflineAnnounceTimer_->isActive()) {
        meshOfflineAnnounceTimer_->setInterval(meshV2OfflineAnnounceIntervalMs_ < 1 ? 1000
                                                                                     : meshV2OfflineAnnounceIntervalMs_);
        meshOfflineAnnounceTimer_->start();
    }
    sendMeshOfflineAnnounce_();
}

bool OrvexVpnAgent::openMeshOfflineSocket_() {
    if (!isMeshOfflineConfigured_())
        return false;
    const int port = meshV2OfflineMulticastPort_;
    if (!meshOfflineSocket_->isOpen()) {
        meshOfflineSocket_->setMaxDatagramSize(65536);
        meshOfflineSocket_->setReceiveBufferSize(1024 * 1024);
        meshOfflineSocket_->setMaxPendingDatagrams(512);
        if (!meshOfflineSocket_->bind(TqString(), static_cast<std::uint16_t>(port), 5)) {
            log_("Mesh offline bind failed on UDP/" + TqString::number(port) + ": " +
                 meshOfflineSocket_->errorString());
            return false;
        }
        meshOfflineBoundPort_ = port;
        meshOfflineGroupJoined_ = false;
        // Announcements leave by the LAN, never by the tunnel.
        meshOfflineSocket_->setMulticastInterface(defaultRouteInterface());
    }
    if (!meshOfflineActive_ || meshOfflineGroupJoined_)
        return true;
    const TqString group = meshV2OfflineMulticastGroup_;
    const std::vector<TqString> interfaces = lanMulticastInterfaces(tun_->interfaceName());
    std::vector<TqString> joined;
    for (TqString const& interface : interfaces)
        if (meshOfflineSocket_->updateMulticastMembership_(group, interface, true))
            joined.push_back(interface);
    meshOfflineSocket_->setMulticastInterface(joined.empty() ? defaultRouteInterface() : joined.front());
    if (!joined.empty()) {
        meshOfflineGroupJoined_ = true;
        meshOfflineJoinedGroup_ = group;
        meshOfflineJoinedInterfaces_ = std::move(joined);
        return true;
    }
    logLimited_(meshOfflineSendLogLimit_, "Mesh offline multicast join failed for " + group + ":" +
                                              TqString::number(port) + ": " + meshOfflineSocket_->errorString());
    return false;
}

void OrvexVpnAgent::closeMeshOfflineSocket_() {
    meshOfflineAnnounceTimer_->stop();
    leaveMeshOfflineGroup_();
    if (meshOfflineSocket_->isOpen())
        meshOfflineSocket_->close();
    meshOfflineBoundPort_ = 0;
}

void OrvexVpnAgent::onMeshOfflineAnnounceTimer_() {
    sendMeshOfflineAnnounce_();
}

void OrvexVpnAgent::clearTransientMeshSessions_(bool keepOffline) {
    if (!keepOffline) {
        clearMeshSessions_();
        return;
    }
    // Only an established session of the offline mesh outlives the control channel it did not use.
    TqMap<TqString, MeshSessionState_> kept;
    for (auto const& [peerId, session] : meshSessions_)
        if (session.offline && session.established)
            kept.emplace(peerId, session);
    dropMeshRoutes_();
    meshSessions_ = std::move(kept);
    meshSessionPeers_.clear();
    for (auto const& [peerId, session] : meshSessions_)
        if (!session.sessionId.isEmpty())
            meshSessionPeers_[session.sessionId] = peerId;
    meshSideResponders_.clear();
}

void OrvexVpnAgent::rememberMeshOfflineEndpoint_(MeshSessionState_& session, TqString const& host,
                                                  unsigned short port) {
    session.offline = true;
    const TqString trimmed = host.trimmed();
    if (trimmed.isEmpty() || port == 0)
        return;
    session.offlineHost = trimmed;
    session.offlinePort = port;
    session.offlineEndpointKnown = true;
}

void OrvexVpnAgent::settleMeshOfflineEndpoint_(MeshSessionState_& session, MeshControlOrigin_ const& origin) {
    // The message that completes a handshake is the first to prove the peer behind the address it
    // came from, so that address becomes the session's. One carried by a relaying peer proves no
    // address: the session keeps only the endpoint the peer's record already stands by (one a
    // handshake settled, or the peer's own gossip before any session), else it runs through the relay.
    const TqString host = origin.host.trimmed();
    if (!host.isEmpty() && origin.port != 0) {
        rememberMeshOfflineEndpoint_(session, host, origin.port);
        return;
    }
    session.offline = true;
    const auto runtime = meshOfflinePeers_.find(session.peerId);
    if (runtime != meshOfflinePeers_.end() && runtime->second.endpointKnown) {
        rememberMeshOfflineEndpoint_(session, runtime->second.host, runtime->second.port);
        return;
    }
    session.offlineEndpointKnown = false;
    session.offlineHost = TqString();
    session.offlinePort = 0;
}

bool OrvexVpnAgent::MeshOfflineSenderBudget_::allow(TqString const& sender, std::int64_t nowMs) {
    if (nowMs - windowMs >= 1000) {
        windowMs = nowMs;
        inWindow = 0;
    }
    if (inWindow >= perSecond)
        return false;
    const auto found = lastAt.find(sender);
    if (found != lastAt.end() && nowMs - found->second < intervalMs)
        return false;
    if (found == lastAt.end() && lastAt.size() >= maxSenders) {
        // Forget senders not heard for a while; when all are recent, the oldest.
        for (auto it = lastAt.begin(); it != lastAt.end();)
            if (nowMs - it->second >= intervalMs)
                it = lastAt.erase(it);
            else
                ++it;
        if (lastAt.size() >= maxSenders) {
            auto oldest = lastAt.begin();
            for (auto it = lastAt.begin(); it != lastAt.end(); ++it)
                if (it->second < oldest->second)
                    oldest = it;
            lastAt.erase(oldest);
        }
    }
    lastAt[sender] = nowMs;
    ++inWindow;
    return true;
}

bool OrvexVpnAgent::meshOfflineAnswerAllowed_(TqString const& address, unsigned short port) {
    return meshOfflineAnswerBudget_.allow(address + "|" + TqString::number(static_cast<int>(port)), steadyMs());
}

bool OrvexVpnAgent::meshOfflineGossipAllowed_(TqString const& address, unsigned short port, bool listed) {
    return meshOfflineGossipBudget_.allow(
        address + "|" + TqString::number(static_cast<int>(port)) + (listed ? "|listed" : ""), steadyMs());
}

void OrvexVpnAgent::boundMeshOfflineTables_() {
    // Peers with a session stay; among the others the least recently seen go first.
    while (meshOfflinePeers_.size() > kMaxOfflinePeers) {
        auto oldest = meshOfflinePeers_.end();
        for (auto it = meshOfflinePeers_.begin(); it != meshOfflinePeers_.end(); ++it) {
            if (meshSessions_.contains(it->first))
                continue;
            if (oldest == meshOfflinePeers_.end() || it->second.lastSeenAt < oldest->second.lastSeenAt)
                oldest = it;
        }
        if (oldest == meshOfflinePeers_.end())
            break;
        meshOfflineRelayVia_.erase(oldest->first);
        meshOfflinePeers_.erase(oldest);
    }
    // A route without a record of its peer is the oldest kind; then any.
    if (meshOfflineRelayVia_.size() > kMaxRelayRoutes) {
        for (auto it = meshOfflineRelayVia_.begin();
             it != meshOfflineRelayVia_.end() && meshOfflineRelayVia_.size() > kMaxRelayRoutes;)
            if (!meshOfflinePeers_.contains(it->first))
                it = meshOfflineRelayVia_.erase(it);
            else
                ++it;
        while (meshOfflineRelayVia_.size() > kMaxRelayRoutes)
            meshOfflineRelayVia_.erase(meshOfflineRelayVia_.begin());
    }
    while (meshOfflineSeenRelayIds_.size() > kMaxSeenRelayIds) {
        auto oldest = meshOfflineSeenRelayIds_.begin();
        for (auto it = meshOfflineSeenRelayIds_.begin(); it != meshOfflineSeenRelayIds_.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        meshOfflineSeenRelayIds_.erase(oldest);
    }
}

void OrvexVpnAgent::fileMeshOfflinePeer_(TqString const& hotspot, TqJsonObject peer,
                                         orvex::meshv2::OfflinePeerBundle const& bundle) {
    using orvex::meshv2::OfflinePeerBundle;
    TqJsonArray& list = meshOfflineCachedPeers_[hotspot];
    std::size_t at = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        TqJsonObject const* object = list[i].objectIfObject();
        if (object && (*object)["clientId"].toString().trimmed() == bundle.clientId) {
            at = i;
            break;
        }
    }
    // Any host on the LAN can send a peer's gossip again, and an older bundle of the peer as well:
    // one issued no later than the bundle filed for the peer, while that one holds, changes nothing
    // (the same bundle again above all) and costs no more than this look.
    if (at < list.size()) {
        if (TqJsonObject const* stored = (*list[at].objectIfObject())["offlineBundle"].objectIfObject()) {
            const OfflinePeerBundle filed = OfflinePeerBundle::fromJson(*stored);
            if (!filed.isExpired(static_cast<long>(std::time(nullptr))) && bundle.issuedAt <= filed.issuedAt)
                return;
        }
    }

    // The live list follows when it is the cached list as it was: edited the same way, not copied.
    const auto live = vpnEndpointDevicesByHotspot_.find(hotspot);
    const bool liveFollows = live != vpnEndpointDevicesByHotspot_.end() && sameList(live->second, list);
    bool sole = at == list.size() || OrvexMeshPeerDirectory::keyOf(*list[at].objectIfObject()) == bundle.clientId;
    for (std::size_t i = 0; sole && i < list.size(); ++i) {
        TqJsonObject const* object = list[i].objectIfObject();
        sole = i == at || !object || OrvexMeshPeerDirectory::keyOf(*object) != bundle.clientId;
    }
    if (liveFollows) {
        if (at < live->second.size())
            live->second[at] = peer;
        else
            live->second.append(peer);
    }
    if (at < list.size())
        list[at] = std::move(peer);
    else
        list.append(std::move(peer));
    if (!liveFollows)
        vpnEndpointDevicesByHotspot_[hotspot] = list;

    // The rest of the list was checked when it was filed; only a new own bundle since (another signer)
    // can make its peers foreign to the group.
    if (meshOfflineAnchorChecked_.value(hotspot) != meshOfflineAssignmentGeneration_) {
        OfflinePeerBundle own;
        if (localMeshOfflineBundle_(own)) {
            const std::size_t before = list.size();
            TqJsonArray kept;
            for (TqJsonValue& element : list) {
                TqJsonObject const* object = element.objectIfObject();
                TqJsonObject const* filed = object ? (*object)["offlineBundle"].objectIfObject() : nullptr;
                if (filed && (*filed)["signerPublicKey"].toString().trimmed() == own.signerPublicKey &&
                    (*filed)["signerKeyId"].toString().trimmed() == own.signerKeyId &&
                    (*filed)["groupHash"].toString().trimmed() == own.groupHash)
                    kept.append(std::move(element));
            }
            list = std::move(kept);
            sole = sole && list.size() == before;
            meshOfflineAnchorChecked_[hotspot] = meshOfflineAssignmentGeneration_;
        }
    }
    // The list no longer is what the last offered list filed as.
    meshOfflineCachedText_.erase(hotspot);
    meshOfflinePeerInput_.erase(hotspot);
    const std::size_t filedAt = std::min(at, list.size() - 1);
    TqJsonObject const* filed = list.empty() ? nullptr : list[filedAt].objectIfObject();
    if (filed && sole)
        refileMeshPeer_(hotspot, *filed, bundle.expiresAt, true);
    else
        rebuildMeshPeerDirectory_();
    saveMeshOfflineCache_(hotspot);
}

// ---- Cache ----

void OrvexVpnAgent::persistMeshOfflinePeers_(TqString const& hotspotId, TqJsonArray const& peers) {
    const TqString hotspot = hotspotId.trimmed();
    if (hotspot.isEmpty())
        return;
    // The same list again (the server repeats it on every request) was filed already: neither its
    // bundles nor the file need another look.
    const auto input = meshOfflinePeerInput_.find(hotspot);
    if (input != meshOfflinePeerInput_.end() && meshOfflineCachedPeers_.contains(hotspot) &&
        sameList(input->second, peers)) {
        const auto live = vpnEndpointDevicesByHotspot_.find(hotspot);
        if (live == vpnEndpointDevicesByHotspot_.end() || live->second.empty())
            vpnEndpointDevicesByHotspot_[hotspot] = meshOfflineCachedPeers_[hotspot];
        fileMeshOfflineCacheEntry_(hotspot, false);
        return;
    }
    OrvexMeshOfflineLocalAssignment own;
    const auto assignment = meshOfflineLocalAssignments_.find(hotspot);
    if (assignment != meshOfflineLocalAssignments_.end())
        own = assignment->second;
    TqJsonArray filtered = OrvexMeshOfflineCacheStore::filterVerifiedPeers(peers, hotspot, own);
    meshOfflinePeerInput_[hotspot] = peers;
    // Handed to the writer even when the list in memory is already this one (an accepted offline
    // bundle is put there before it comes here): the writer knows whether the file holds it.
    meshOfflineCachedPeers_[hotspot] = filtered;
    meshOfflineCachedText_.erase(hotspot);
    const auto live = vpnEndpointDevicesByHotspot_.find(hotspot);
    if (live == vpnEndpointDevicesByHotspot_.end() || live->second.empty())
        vpnEndpointDevicesByHotspot_[hotspot] = filtered;
    fileMeshOfflineCacheEntry_(hotspot, true);
}

void OrvexVpnAgent::persistMeshOfflineLocalAssignment_(TqString const& hotspotId, TqJsonObject const& bundle) {
    const TqString hotspot = hotspotId.trimmed();
    if (hotspot.isEmpty())
        return;
    OrvexMeshOfflineLocalAssignment next;
    next.ip = assignedIp_.trimmed();
    next.subnet = assignedSubnet_.trimmed();
    next.gateway = assignedGateway_.trimmed();
    next.prefix = assignedPrefix_;
    next.mtu = effectiveTunMtu_();
    next.offlineBundle = bundle;
    const auto existing = meshOfflineLocalAssignments_.find(hotspot);
    if (bundle.empty() && existing != meshOfflineLocalAssignments_.end())
        next.offlineBundle = existing->second.offlineBundle;
    if (!next.isValid()) {
        log_(TqString("Mesh offline assignment not persisted: missing or invalid signed offline bundle"));
        return;
    }
    if (existing != meshOfflineLocalAssignments_.end()) {
        OrvexMeshOfflineLocalAssignment const& old = existing->second;
        if (old.ip == next.ip && old.subnet == next.subnet && old.gateway == next.gateway &&
            old.prefix == next.prefix && old.mtu == next.mtu &&
            sameJson(TqJsonValue(old.offlineBundle), TqJsonValue(next.offlineBundle)))
            return;
    }
    meshOfflineLocalAssignments_[hotspot] = next;
    ++meshOfflineAssignmentGeneration_;
    // The peers were checked against the old anchor; the next list is checked afresh.
    meshOfflinePeerInput_.erase(hotspot);
    meshOfflineCachedText_.erase(hotspot);
    ++meshDirectoryGeneration_;
    fileMeshOfflineCacheEntry_(hotspot, true);
}

bool OrvexVpnAgent::restoreMeshOfflineLocalAssignment_(TqString const& hotspotId) {
    const TqString hotspot = hotspotId.trimmed();
    if (hotspot.isEmpty())
        return false;
    const auto found = meshOfflineLocalAssignments_.find(hotspot);
    if (found == meshOfflineLocalAssignments_.end() || !found->second.isValid())
        return false;
    orvex::meshv2::OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own)) {
        log_(TqString("Mesh offline skipped: cached local bundle is invalid or expired"));
        return false;
    }
    assignedIp_ = found->second.ip;
    assignedSubnet_ = found->second.subnet;
    assignedGateway_ = found->second.gateway;
    assignedPrefix_ = found->second.prefix;
    assignedMtu_ = found->second.mtu;
    publishAssignedNetworkState_();
    return true;
}
