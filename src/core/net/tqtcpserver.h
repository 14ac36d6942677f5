#pragma once

#include "core/object/tqobject.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

#include <sys/socket.h>

#include <cstdint>
#include <functional>

class TqTcpSocket;
class TqTimer;

// Listens on one TCP address and port, accepts every connection that arrives, adopts each accepted
// descriptor into a connected TqTcpSocket and queues it for its owner, announcing it with
// newConnection(). Never blocks: the listening descriptor is watched by the I/O dispatcher of the
// thread that called listen(), and all accepting happens on the server's thread.
//
// The queue of accepted connections is bounded (maxPendingConnections); while it is full the server
// stops accepting and the kernel's backlog holds further connections until the owner takes one.
// An accept that fails for another reason than "try again" (out of descriptors, for example) is
// logged once per episode and pauses accepting briefly instead of spinning on the listener.
//
// The TLS server derives from this class and replaces the three hooks that create, announce and
// finish an accepted socket. Pending sockets have no parent: nextPendingConnection() hands
// ownership to the caller; the server deletes those still queued when it is destroyed.
class TqTcpServer : public TqObject {
public:
    // Decides on a connection by its peer's numeric address (as tqSocketAddressText shows it) and
    // port, right after the accept and before anything is read or sent on it (before a TLS
    // handshake too); false closes the descriptor at once.
    using AcceptFilter = std::function<bool(const TqString& address, std::uint16_t port)>;

    explicit TqTcpServer(TqObject* parent = nullptr);
    ~TqTcpServer() override;

    TQ_OBJECT_CLASS_NAMES(TqTcpServer, TqObject)

    // The oldest accepted connection not yet taken, or null; the caller owns it.
    virtual TqTcpSocket* nextPendingConnection();

    // Listens on `address` (empty: any address, IPv6 with IPv4 when the host offers it; "[::1]"
    // style brackets are accepted) and `port` (0: the kernel's choice). True when listening; a
    // second call with the same address text and port keeps the current socket. Failures are logged.
    bool listen(const TqString& address, unsigned short port);
    // Stops listening; queued connections stay queued and usable. Emits nothing.
    void close();
    bool isListening() const { return listenFd_ >= 0; }

    unsigned short boundPort() const { return boundPort_; }
    TqString boundAddress() const { return boundAddress_; }
    TqString requestedAddress() const { return requestedAddress_; }
    int addressFamily() const { return family_; }
    bool isDualStack() const { return dualStack_; }
    int pendingConnectionCount() const { return int(pending_.size()); }
    // Empty (the default) accepts every connection. Called on the server's thread.
    void setAcceptFilter(AcceptFilter filter) { acceptFilter_ = std::move(filter); }
    // At least 1; default 1024.
    void setMaxPendingConnections(int count);
    int maxPendingConnections() const { return maxPending_; }

    // Signal: one emission per queued connection.
    void newConnection();

    static TqString normalizeAddressText_(const TqString& text);
    static TqString socketAddressToString_(const sockaddr_storage& address);

protected:
    virtual TqTcpSocket* createPendingSocket_();
    virtual bool shouldEmitConnectedOnAdopt_(TqTcpSocket* socket) const;
    // Queues a non-null socket and announces it; true (also for null).
    virtual bool finalizeAcceptedSocket_(TqTcpSocket* socket);

    void onCheckEvents_();
    bool registerDispatcher_();
    // Appends a ready connection to the queue and announces it.
    void queuePendingConnection_(TqTcpSocket* socket);

private:
    void removeWatch_();
    // Stops watching the listener until resumeAccepting_(): for a full queue or after a failure.
    void pauseAccepting_();
    void resumeAccepting_();
    void startBackoff_();

    TqList<TqTcpSocket*> pending_;
    int listenFd_ = -1;
    unsigned long watchToken_ = 0;
    int family_ = 0;
    bool dualStack_ = false;
    unsigned short boundPort_ = 0;
    TqString boundAddress_;
    TqString requestedAddress_;

    int maxPending_ = 1024;
    // Accepting is paused while the queue is full or a failed accept backs off.
    bool pausedForQueue_ = false;
    bool backingOff_ = false;
    // One log line per run of failing accepts; a successful accept ends the run.
    bool acceptFailing_ = false;
    TqTimer* backoffTimer_ = nullptr;
    AcceptFilter acceptFilter_;
};
