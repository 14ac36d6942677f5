#include "agent/orvexvpnagent.h"

#include "core/types/tqjsonvalue.h"

// The UDP relay that a welcome may announce: one socket connected to the relay, registered with a
// bind message and ready once the relay echoes it. The socket is connected in the kernel, so only
// the relay's datagrams reach it and nobody else can make it ready.

using orvex::meshv2::DataTransport;

namespace {

// "udpPort" as the welcome gives it: an integer, a floating value (truncated) or a bool; anything
// else is 0. Kept in 64 bits so that a value beyond the port range is seen as such.
long long welcomePort(TqJsonValue const& value) {
    if (value.isBool() || value.isInteger() || value.isDouble())
        return static_cast<long long>(value.toLongLong());
    return 0;
}

// true, or a non-zero number.
bool welcomeFlag(TqJsonValue const& value) {
    return (value.isBool() || value.isInteger() || value.isDouble()) && value.toBool();
}

TqString welcomeText(TqJsonObject const& object, char const* key) {
    if (!object.contains(key))
        return TqString();
    return object[key].toString().trimmed();
}

} // namespace

bool OrvexVpnAgent::configureMeshUdpFromWelcome_(TqJsonObject const& welcome) {
    const auto refuse = [this] {
        closeMeshUdpSocket_();
        return false;
    };
    bool ownWss = false, ownUdp = false;
    orvex::meshv2::parseSupportedDataTransports(meshSupportedTransports_, ownWss, ownUdp);
    if (!ownUdp)
        return refuse();
    if (orvex::meshv2::parseDataTransport(orvex::meshv2::normalizeDataTransport(meshDataTransport_)) ==
        DataTransport::Wss)
        return refuse();
    if (!welcome["meshV2"].isObject())
        return refuse();
    const TqJsonObject mesh = welcome["meshV2"].toObject();
    const TqJsonObject transport = mesh["transport"].toObject();
    const bool supportsUdp = welcomeFlag(transport["supportsUdp"]);
    const long long port = welcomePort(mesh["udpPort"]);
    const TqString token = welcomeText(mesh, "udpBindToken");
    const TqString host = mesh.contains("udpHost") ? welcomeText(mesh, "udpHost") : extractWsServerHost_().trimmed();
    if (!supportsUdp || token.isEmpty() || host.isEmpty())
        return refuse();
    if (port < 1 || port > 65535) {
        // Cut to 16 bits a larger value would name some other port.
        if (mesh.contains("udpPort"))
            log_("Mesh V2 UDP relay port " + mesh["udpPort"].toString() + " is out of range; the relay stays off");
        return refuse();
    }

    closeMeshUdpSocket_();
    meshUdpHost_ = host;
    meshUdpRelayPort_ = static_cast<int>(port);
    meshUdpBindToken_ = token;

    meshUdpSocket_->setMaxDatagramSize(65536);
    meshUdpSocket_->setReceiveBufferSize(1048576);
    meshUdpSocket_->setMaxPendingDatagrams(512);
    if (!meshUdpSocket_->connectToHost(host, static_cast<std::uint16_t>(port)) ||
        !meshUdpSocket_->restrictToRemote()) {
        log_("Mesh V2 UDP connect failed to " + host + ":" + TqString::number(static_cast<int>(port)) + ": " +
             meshUdpSocket_->errorString());
        return refuse();
    }
    sendMeshUdpBind_();
    return true;
}

void OrvexVpnAgent::sendMeshUdpBind_() {
    if (clientId_.trimmed().isEmpty() || meshUdpBindToken_.trimmed().isEmpty() || meshUdpHost_.trimmed().isEmpty() ||
        meshUdpRelayPort_ <= 0 || meshUdpSocket_->state() == 0)
        return;
    orvex::meshv2::UdpBindMessage bind;
    bind.clientId = clientId_;
    bind.bindToken = meshUdpBindToken_;
    const TqByteArray bytes = orvex::meshv2::encodeUdpBindMessage(bind);
    if (bytes.isEmpty()) {
        log_("Mesh V2 UDP bind encode failed");
        return;
    }
    if (meshUdpSocket_->writeDatagram(bytes.constData(), std::int64_t(bytes.size())) < 0) {
        log_("Mesh V2 UDP bind send failed: " + meshUdpSocket_->errorString());
        return;
    }
    log_("Mesh V2 UDP bind sent to " + meshUdpHost_ + ":" + TqString::number(meshUdpRelayPort_));
}

void OrvexVpnAgent::onMeshUdpReadyRead_() {
    // Each datagram is handled on its own; a handler may close the socket (a welcome or a disconnect
    // reached from the frame path), which empties the queue and ends the loop. The packets go into
    // the TUN together once the queue is drained.
    const MeshRxPass_ pass(*this);
    while (meshUdpSocket_->hasPendingDatagrams()) {
        TqString address;
        std::uint16_t port = 0;
        const TqByteArray datagram = meshUdpSocket_->readDatagram(&address, &port);
        if (datagram.isEmpty())
            continue;
        orvex::meshv2::UdpBindMessage bind;
        if (orvex::meshv2::decodeUdpBindMessage(datagram, bind)) {
            if (bind.clientId == clientId_ && bind.bindToken == meshUdpBindToken_ && !meshUdpReady_) {
                log_("Mesh V2 UDP relay ready via " + address + ":" + TqString::number(static_cast<int>(port)));
                meshUdpReady_ = true;
            }
            continue;
        }
        if (!handleMeshBinaryFrame_(datagram))
            logLimited_(meshUdpDropLogLimit_, "Mesh V2 UDP dropped unexpected datagram from " + address + ":" +
                                                  TqString::number(static_cast<int>(port)));
    }
}

void OrvexVpnAgent::closeMeshUdpSocket_() {
    meshUdpHost_ = TqString();
    meshUdpRelayPort_ = 0;
    meshUdpBindToken_ = TqString();
    meshUdpReady_ = false;
    if (meshUdpSocket_->state() != 0 || meshUdpSocket_->isOpen())
        meshUdpSocket_->close();
}
