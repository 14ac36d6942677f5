/*
 * Builds TLS server contexts from credential entries and runs the server side of the handshake on
 * each accepted socket. reloadLocalCredentials turns the usable entries into a reference-counted
 * bundle and swaps it into bundle_, and listen refuses to start until one is installed. For each
 * accepted descriptor the base server adopts a fresh TqSslSocket, and finalizeAcceptedSocket_
 * starts encryption with the current bundle. The socket is queued for newConnection() only after
 * encrypted(); an error, a disconnect or the time-out closes and deletes it instead. A shared flag
 * lets exactly one of those outcomes act, and handshakeLogs_ throttles the resulting log lines per
 * server.
 */
#include "core/net/tqsslserver.h"

#include "core/base/tqdebug.h"
#include "core/base/tqlogthrottle.h"
#include "core/net/tqbackendssl.h"
#include "core/net/tqsslsocket.h"
#include "core/object/tqpointer.h"
#include "core/threads/tqtimer.h"

#include <memory>

namespace {

// bundle_ is kept as void* in the header, so every use casts it back here.
TqBackendSsl::ServerContextBundle* asBundle(void* bundle) {
    return static_cast<TqBackendSsl::ServerContextBundle*>(bundle);
}

} // namespace

// Peers decide how often a handshake fails or stalls (a plain-text client, a port scanner).
struct TqSslServer::HandshakeLogs_ {
    // Throttles lines for handshakes that fail or whose socket closes first; timedOut throttles
    // the time-out line separately.
    TqLogThrottle failed;
    TqLogThrottle timedOut;
};

// One pair of throttles per server, so a noisy listener does not silence the lines of another.
TqSslServer::TqSslServer(TqObject* parent) : TqTcpServer(parent), handshakeLogs_(std::make_shared<HandshakeLogs_>()) {}

TqSslServer::~TqSslServer() {
    // Accepting stops before the reference is dropped; sockets still handshaking took their own
    // reference in startServerEncryption_.
    close();
    TqBackendSsl::releaseServerContextBundle_(asBundle(bundle_));
    bundle_ = nullptr;
}

// Entries are trimmed, and one with an empty certificate or key path is skipped: an entry whose
// key is "  " contributes nothing. With no usable entry, or if the bundle cannot be built, false
// is returned and the installed bundle stays.
bool TqSslServer::reloadLocalCredentials(const TqList<TqTlsCredentialEntry>& entries) {
    std::vector<TqBackendSsl::ServerCertificateConfig> configs;
    for (const TqTlsCredentialEntry& entry : entries) {
        const TqString certificate = entry.certificateFile.trimmed();
        if (certificate.isEmpty())
            continue;
        const TqString key = entry.privateKeyFile.trimmed();
        if (key.isEmpty())
            continue;
        configs.push_back({entry.hostName.trimmed(), certificate, key, entry.isDefault});
    }
    if (configs.empty()) {
        tqCriticalC("tq.core.io.tqtcpserver") << "TLS init failed: no certificate configured";
        return false;
    }
    TqString error;
    TqBackendSsl::ServerContextBundle* bundle = TqBackendSsl::createServerContextSet(configs, error);
    if (!bundle) {
        tqCriticalC("tq.core.io.tqtcpserver") << "TLS init failed: " << error.toStdString();
        return false;
    }
    TqBackendSsl::ServerContextBundle* previous = asBundle(bundle_);
    // The new bundle is installed before the old one is released, so bundle_ never names a
    // released bundle; connections holding the old one keep it alive.
    bundle_ = bundle;
    TqBackendSsl::releaseServerContextBundle_(previous);
    return true;
}

bool TqSslServer::listen(const TqString& address, unsigned short port) {
    if (!bundle_) {
        tqCriticalC("tq.core.io.tqtcpserver") << "TLS credentials not configured";
        return false;
    }
    return TqTcpServer::listen(address, port);
}

TqTcpSocket* TqSslServer::createPendingSocket_() {
    // Without a parent; on failure the handshake's fail path disposes of it with deleteLater().
    return new TqSslSocket(nullptr);
}

bool TqSslServer::shouldEmitConnectedOnAdopt_(TqTcpSocket*) const {
    // connected() is not sent on adoption; the socket emits it itself once the handshake
    // completes.
    return false;
}

// Returns false when the socket is not a TqSslSocket or encryption cannot start; otherwise the
// outcome arrives later through the signals connected here.
bool TqSslServer::finalizeAcceptedSocket_(TqTcpSocket* socket) {
    auto* ssl = dynamic_cast<TqSslSocket*>(socket);
    if (!ssl)
        return false;
    // Shared by the time-out, error, disconnect and encrypted handlers so that only the first of
    // them acts.
    auto done = std::make_shared<bool>(false);
    tqDebugC("tq.core.io.tqtcpserver") << "[TqSslServer] accepted TCP socket, starting TLS handshake";

    // `line` null: the reason is logged every time.
    auto fail = [done, ssl](const char* reason, TqLogThrottle* line) {
        // A later signal (the disconnect that close() causes, say) finds the outcome settled and
        // does nothing.
        if (*done)
            return;
        *done = true;
        std::uint64_t since = 0;
        // since receives the number of suppressed lines, which sinceSuffix appends.
        if (!line || line->admit(&since))
            tqCriticalC("tq.core.io.tqtcpserver") << reason << TqLogThrottle::sinceSuffix(since, "since the last line");
        ssl->close();
        ssl->deleteLater();
    };
    const std::shared_ptr<HandshakeLogs_> logs = handshakeLogs_;
    TqTimer* limit = nullptr;
    // A time-out below 1 installs no timer. The timer is a child of the socket and goes with it.
    if (handshakeTimeoutMs_ >= 1) {
        // A peer that connects and never finishes its handshake must not hold the socket for ever.
        limit = new TqTimer(ssl);
        limit->setSingleShot(true);
        TqObject::connect(limit, &TqTimer::timeout, ssl,
                          [fail, logs] { fail("[TqSslServer] TLS handshake timed out, closing", &logs->timedOut); });
    }
    // Tracks the server's lifetime, since the handshake can finish after the server is destroyed.
    TqPointer<TqSslServer> server(this);
    TqObject::connect(ssl, &TqSslSocket::encrypted, [done, ssl, server, limit, fail] {
        if (*done)
            return;
        // Stopped first so the time-out cannot fire after success.
        if (limit)
            limit->stop();
        TqSslServer* owner = server.data();
        if (!owner) {
            fail("[TqSslServer] TLS handshake completed after the server was gone", nullptr);
            return;
        }
        *done = true;
        tqDebugC("tq.core.io.tqtcpserver") << "[TqSslServer] TLS handshake completed, queueing connection";
        owner->queuePendingConnection_(ssl);
    });
    auto failed = [fail, logs] {
        fail("[TqSslServer] TLS handshake failed or socket closed before encryption", &logs->failed);
    };
    // Errors and disconnects both mean failure; done keeps a second one from acting.
    TqObject::connect(ssl, &TqAbstractSocket::errorOccurred, [failed](int) { failed(); });
    TqObject::connect(ssl, &TqAbstractSocket::disconnected, failed);
    // When start fails through failSsl_, its errorOccurred() has already run fail(), and this call
    // returns early; a failed precondition emits nothing, so this call does the closing.
    if (!ssl->startServerEncryption_(bundle_)) {
        failed();
        return false;
    }
    // Started only after encryption began, and only if no outcome has been reached meanwhile.
    if (limit && !*done)
        limit->start(handshakeTimeoutMs_);
    return true;
}
