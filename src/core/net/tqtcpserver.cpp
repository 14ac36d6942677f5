/*
 * Listens for TCP connections and accepts them without blocking, queueing each as a connected
 * TqTcpSocket. listen() resolves the address, then creates, binds and listens on a non-blocking
 * socket and registers a watch whose readiness runs onCheckEvents_. Each turn accepts up to a
 * bound, applies the optional filter, builds a socket through the overridable hooks and queues it,
 * emitting newConnection(). Accepting pauses by dropping the watch: while the queue is full
 * (taking a connection resumes it) or for a 100 ms backoff after a failed accept. close() resets
 * all listening state but leaves the queue alone.
 */
#include "core/net/tqtcpserver.h"

#include "core/iodevice/tqownerdelivery.h"
#include "core/net/tqnetdetail.h"
#include "core/net/tqsocketaddress.h"
#include "core/net/tqtcpsocket.h"
#include "core/base/tqdebug.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqtimer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kBacklog = 4096;
constexpr unsigned int kListenInterest = 13;
// How long accepting pauses after a failed accept (out of descriptors, out of memory) before the
// listener is watched again.
constexpr int kAcceptBackoffMs = 100;
// Connections taken per readiness of the listener. A listener whose connections are served at once
// (and whose clients come straight back) would otherwise keep accepting for ever, and the work of
// the connections already taken would wait behind it; the rest waits in the kernel's backlog for
// the next turn.
constexpr int kAcceptsPerReadiness = 32;

} // namespace

TqTcpServer::TqTcpServer(TqObject* parent) : TqObject(parent) {}

TqTcpServer::~TqTcpServer() {
    // Stopping the watch first means no readiness can add to the queue while it is being freed.
    close();
    // Nobody else can reach the sockets still queued.
    for (TqTcpSocket* socket : pending_)
        delete socket;
    pending_.clear();
}

void TqTcpServer::newConnection() {
    emitSignal(&TqTcpServer::newConnection, "newConnection");
}

void TqTcpServer::setMaxPendingConnections(int count) {
    // Clamped, so 0 or a negative count becomes 1; raising the limit above the current queue size
    // resumes a queue pause at once, while lowering it only takes effect at the next readiness
    // check.
    maxPending_ = count < 1 ? 1 : count;
    if (pausedForQueue_ && int(pending_.size()) < maxPending_) {
        pausedForQueue_ = false;
        resumeAccepting_();
    }
}

TqTcpSocket* TqTcpServer::nextPendingConnection() {
    if (pending_.empty())
        return nullptr;
    TqTcpSocket* socket = pending_.front();
    pending_.erase(pending_.begin());
    // resumeAccepting_ still holds off while a backoff runs, so the two pauses end independently.
    if (pausedForQueue_ && int(pending_.size()) < maxPending_) {
        pausedForQueue_ = false;
        resumeAccepting_();
    }
    return socket;
}

TqString TqTcpServer::normalizeAddressText_(const TqString& text) {
    const TqString trimmed = text.trimmed();
    // Brackets are stripped only around something: "[::1]" becomes "::1", but "[]" (size 2) is
    // kept as it is.
    if (trimmed.size() > 2 && trimmed.startsWith("[") && trimmed.endsWith("]"))
        return trimmed.mid(1, int(trimmed.size()) - 2);
    return trimmed;
}

TqString TqTcpServer::socketAddressToString_(const sockaddr_storage& address) {
    return tqSocketAddressText(address);
}

bool TqTcpServer::listen(const TqString& address, unsigned short port) {
    const TqString normalized = normalizeAddressText_(address);
    // The early return compares against the port the kernel actually bound, so a repeated
    // listen(addr, 0) mismatches and rebinds to a new port.
    if (listenFd_ >= 0 && boundPort_ == port && requestedAddress_ == normalized)
        return true;
    close();

    // The family is guessed from the text: any colon means IPv6, otherwise a dot means IPv4; empty
    // text or a host name stays AF_UNSPEC.
    int preferred = AF_UNSPEC;
    if (normalized.contains(":"))
        preferred = AF_INET6;
    else if (normalized.contains("."))
        preferred = AF_INET;

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = preferred;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const TqString service = TqString::number(static_cast<unsigned int>(port));
    // A null node together with AI_PASSIVE makes getaddrinfo return the wildcard addresses.
    const int rc = ::getaddrinfo(normalized.isEmpty() ? nullptr : normalized.constData(), service.constData(), &hints,
                                 &results);
    if (rc != 0 || !results) {
        if (results)
            ::freeaddrinfo(results);
        tqCriticalC("tq.core.io.tqtcpserver") << "invalid bind address: " << normalized.toStdString();
        return false;
    }

    const addrinfo* picked = nullptr;
    const addrinfo* fallback = nullptr;
    // The first IPv4 or IPv6 entry is the fallback; empty text takes the first IPv6 entry, other
    // text the first of the guessed family. With AF_UNSPEC no entry matches, so the fallback wins.
    for (const addrinfo* ai = results; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        if (!fallback)
            fallback = ai;
        if (normalized.isEmpty()) {
            if (ai->ai_family == AF_INET6) {
                picked = ai;
                break;
            }
        } else if (ai->ai_family == preferred || (normalized == TqString("::") && ai->ai_family == AF_INET6)) {
            picked = ai;
            break;
        }
    }
    if (!picked)
        picked = fallback;
    if (!picked) {
        ::freeaddrinfo(results);
        tqCriticalC("tq.core.io.tqtcpserver") << "invalid bind address: " << normalized.toStdString();
        return false;
    }
    // Dual stack is requested only for a wildcard IPv6 listener.
    const bool wantDualStack =
        picked->ai_family == AF_INET6 && (normalized.isEmpty() || normalized == TqString("::"));

    // createListenSocket_
    const int fd = ::socket(picked->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        ::freeaddrinfo(results);
        tqCriticalC("tq.core.io.tqtcpserver") << "socket failed: " << std::strerror(error);
        close();
        return false;
    }
    // Stored before the remaining steps so close() on any later failure also closes this
    // descriptor.
    listenFd_ = fd;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    tq::net::setNonBlocking(fd);
    family_ = picked->ai_family;
    dualStack_ = false;
    if (family_ == AF_INET6) {
        const int v6only = wantDualStack ? 0 : 1;
        const bool accepted = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0;
        // Reports dual stack only when it was wanted and the kernel accepted the option.
        dualStack_ = wantDualStack && accepted;
    }

    // bindResolvedAddress_
    if (::bind(fd, picked->ai_addr, picked->ai_addrlen) != 0) {
        const int error = errno;
        ::freeaddrinfo(results);
        tqCriticalC("tq.core.io.tqtcpserver") << "bind failed: " << std::strerror(error);
        close();
        return false;
    }
    ::freeaddrinfo(results);
    if (::listen(fd, kBacklog) != 0) {
        const int error = errno;
        tqCriticalC("tq.core.io.tqtcpserver") << "listen failed: " << std::strerror(error);
        close();
        return false;
    }
    // Registration failure undoes the listen, so a server with an open descriptor is always
    // watched.
    if (!registerDispatcher_()) {
        close();
        return false;
    }
    // Set only after success, so the early return at the top of listen() can match only a working
    // listener.
    requestedAddress_ = normalized;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // If getsockname fails, boundPort_ and boundAddress_ keep the empty values close() gave them.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        std::uint16_t boundPort = 0;
        boundAddress_ = tqSocketAddressText(bound, &boundPort);
        boundPort_ = boundPort;
    }
    return true;
}

void TqTcpServer::close() {
    // The watch goes before the descriptor is closed, so the dispatcher never watches a closed or
    // reused descriptor number.
    removeWatch_();
    if (backoffTimer_)
        backoffTimer_->stop();
    // Clearing every pause flag lets a later listen() start watching at once.
    backingOff_ = false;
    pausedForQueue_ = false;
    acceptFailing_ = false;
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    family_ = 0;
    dualStack_ = false;
    boundPort_ = 0;
    boundAddress_ = TqString();
    requestedAddress_ = TqString();
}

TqTcpSocket* TqTcpServer::createPendingSocket_() {
    // The default pending socket has no parent, so ownership can pass to whoever takes it.
    return new TqTcpSocket(nullptr);
}

bool TqTcpServer::shouldEmitConnectedOnAdopt_(TqTcpSocket*) const {
    return true;
}

// The base always succeeds; a false return from an override makes onCheckEvents_ close the socket
// and schedule its deletion.
bool TqTcpServer::finalizeAcceptedSocket_(TqTcpSocket* socket) {
    if (socket)
        queuePendingConnection_(socket);
    return true;
}

void TqTcpServer::queuePendingConnection_(TqTcpSocket* socket) {
    pending_.push_back(socket);
    newConnection();
}

void TqTcpServer::onCheckEvents_() {
    // The filter, connected() and newConnection() slots may delete the server; after each of them
    // isLive(self) is checked before any member is touched.
    const void* self = this;
    for (int taken = 0; listenFd_ >= 0 && taken < kAcceptsPerReadiness; ++taken) {
        // Checked before every accept, so the queue never grows past maxPending_; for example,
        // with 1024 queued and the default limit, nothing more is accepted.
        if (int(pending_.size()) >= maxPending_) {
            // The kernel's backlog holds what arrives meanwhile; taking a connection resumes.
            pausedForQueue_ = true;
            pauseAccepting_();
            return;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const bool filtered = bool(acceptFilter_);
        // The peer address is fetched only when a filter needs it.
        const int fd = ::accept4(listenFd_, filtered ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                                 filtered ? &peerLength : nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // EAGAIN ends the turn normally; EINTR retries but still counts against the
            // per-readiness bound.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            if (error == EINTR)
                continue;
            // Only the first failure of a run is logged; the next successful accept resets the
            // flag.
            if (!acceptFailing_) {
                acceptFailing_ = true;
                tqCriticalC("tq.core.io.tqtcpserver") << "accept failed: " << std::strerror(error);
            }
            startBackoff_();
            return;
        }
        acceptFailing_ = false;
        if (filtered) {
            std::uint16_t peerPort = 0;
            const TqString peerAddress = tqSocketAddressText(peer, &peerPort);
            const bool admitted = acceptFilter_(peerAddress, peerPort);
            if (!admitted) {
                ::close(fd);
                if (!TqObject::isLive(self))
                    return;
                continue;
            }
            // An admitted connection is still dropped if the filter deleted the server.
            if (!TqObject::isLive(self)) {
                ::close(fd);
                return;
            }
        }
        TqTcpSocket* socket = createPendingSocket_();
        // An override may decline by returning null; the descriptor is then closed and accepting
        // continues.
        if (!socket) {
            ::close(fd);
            continue;
        }
        const bool emitConnected = shouldEmitConnectedOnAdopt_(socket);
        // connected() is emitted only when adoption succeeded and the hook asked for it.
        if (socket->adoptDescriptor_(fd) && emitConnected) {
            socket->connected();
            if (!TqObject::isLive(self))
                return;
        }
        if (!finalizeAcceptedSocket_(socket)) {
            socket->close();
            socket->deleteLater();
        }
        if (!TqObject::isLive(self))
            return;
    }
}

bool TqTcpServer::registerDispatcher_() {
    removeWatch_();
    // The callback ignores the event bits and simply runs an accept turn.
    watchToken_ = tqWatchForObject(this, listenFd_, kListenInterest, [this](unsigned int) { onCheckEvents_(); });
    // A zero token means the dispatcher refused the watch.
    return watchToken_ != 0;
}

void TqTcpServer::removeWatch_() {
    if (watchToken_ != 0) {
        // Without an application instance there is no dispatcher to tell, but the token is still
        // cleared.
        if (TqCoreApplication* application = TqCoreApplication::instance(false))
            application->ioDispatcher().remove(watchToken_);
        watchToken_ = 0;
    }
}

void TqTcpServer::pauseAccepting_() {
    removeWatch_();
}

void TqTcpServer::resumeAccepting_() {
    // Resumes only when neither pause holds and no watch exists yet, which prevents a second
    // registration.
    if (listenFd_ < 0 || pausedForQueue_ || backingOff_ || watchToken_ != 0)
        return;
    registerDispatcher_();
}

void TqTcpServer::startBackoff_() {
    backingOff_ = true;
    pauseAccepting_();
    // Created once, with the server as parent, and reused for every backoff.
    if (!backoffTimer_) {
        backoffTimer_ = new TqTimer(this);
        backoffTimer_->setSingleShot(true);
        TqObject::connect(backoffTimer_, &TqTimer::timeout, this, [this] {
            backingOff_ = false;
            resumeAccepting_();
        });
    }
    // Stopping first restarts the full 100 ms period on each new failure.
    backoffTimer_->stop();
    backoffTimer_->start(kAcceptBackoffMs);
}
