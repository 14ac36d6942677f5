#pragma once

#include "core/net/tqtcpserver.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

#include <memory>

// One server credential: the host name it answers for (by SNI; empty: only as a default), the PEM
// certificate file (optionally followed by its chain) and the PEM private-key file. A default
// entry serves connections whose name matches no entry; without one, the first usable entry does.
struct TqTlsCredentialEntry {
    TqString hostName;
    TqString certificateFile;
    TqString privateKeyFile;
    bool isDefault = false;
};

// A TCP server whose connections are TLS: each accepted descriptor is adopted into a TqSslSocket,
// the server side of the handshake runs on it, and only a socket whose handshake completed is
// queued and announced with newConnection(); one whose handshake fails, that closes first, or that
// does not finish within the handshake time-out is closed and deleted.
//
// Certificates come from credential entries: one server context per usable entry, a default one, and
// a host-name table the server-name callback consults during each handshake. The contexts form a
// reference-counted bundle, so credentials can be reloaded while connections made with the old
// ones stay open. Logs go to "tq.core.io.tqtcpserver"; a failed or timed-out handshake is logged the
// first time, then at most once a second per server with the count since the line before.
class TqSslServer : public TqTcpServer {
public:
    explicit TqSslServer(TqObject* parent = nullptr);
    ~TqSslServer() override;

    TQ_OBJECT_CLASS_NAMES(TqSslServer, TqTcpServer)

    // Builds and installs a new context bundle; on failure (logged) the current one stays in use.
    bool reloadLocalCredentials(const TqList<TqTlsCredentialEntry>& entries);
    // As TqTcpServer::listen; fails (logged "TLS credentials not configured") without credentials.
    bool listen(const TqString& address, unsigned short port);
    bool hasCredentials() const { return bundle_ != nullptr; }

    // How long an accepted connection may take to complete its handshake; below 1: no limit.
    // Default 10000 ms.
    void setHandshakeTimeout(int ms) { handshakeTimeoutMs_ = ms; }
    int handshakeTimeout() const { return handshakeTimeoutMs_; }

protected:
    TqTcpSocket* createPendingSocket_() override;
    bool shouldEmitConnectedOnAdopt_(TqTcpSocket* socket) const override;
    bool finalizeAcceptedSocket_(TqTcpSocket* socket) override;

private:
    struct HandshakeLogs_;

    void* bundle_ = nullptr;
    // Shared with the handshakes in flight, which may end after the server is gone.
    std::shared_ptr<HandshakeLogs_> handshakeLogs_;
    int handshakeTimeoutMs_ = 10000;
};
