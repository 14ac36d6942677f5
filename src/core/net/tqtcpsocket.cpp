#include "core/net/tqtcpsocket.h"

#include "core/iodevice/tqownerdelivery.h"
#include "core/net/tqnetdetail.h"
#include "core/net/tqsocketaddress.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqeventloop.h"
#include "core/threads/tqtimer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using tq::net::LiveGuard;
using tq::net::setNonBlocking;

namespace {

// The most one read() returns: one receive into a per-thread buffer, large enough that bulk
// transfers do not pay a system call per kilobyte.
constexpr long kReadChunk = 64 * 1024;
// The most the reads of one readiness report return. An owner reads until read() comes back empty,
// and a peer that sends as fast as the connection carries it would otherwise keep the loop on this
// socket for as long as it goes on; what is left in the kernel is reported again on the next turn.
constexpr std::size_t kReadStepBytes = 1u << 20;
// While draining after the peer's end of stream, the pace of the send attempts.
constexpr int kDrainStepMs = 1;
// The most a close reads and drops before it closes the descriptor: a full receive window of a
// default Linux connection.
constexpr std::size_t kCloseDiscardLimit = 4u << 20;

// Shared by the sockets of the thread: a read never runs inside another one.
char* threadReceiveBuffer() {
    static thread_local std::unique_ptr<char[]> storage;
    if (!storage)
        storage = std::make_unique<char[]>(kReadChunk);
    return storage.get();
}

// A descriptor closed over input nobody read makes the kernel answer with a reset instead of an
// end of stream: it drops what it had not sent yet, and the peer may drop what it had received
// but not read. So what has arrived is read and dropped first, without waiting and up to a bound.
void discardPendingInput(int fd) {
    const int savedErrno = errno;
    char* buffer = threadReceiveBuffer();
    std::size_t total = 0;
    while (total < kCloseDiscardLimit) {
        const ssize_t n = ::recv(fd, buffer, std::size_t(kReadChunk), MSG_DONTWAIT);
        if (n > 0)
            total += std::size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // nothing more now, end of stream, or an error the close would meet anyway
    }
    errno = savedErrno;
}

} // namespace

TqTcpSocket::TqTcpSocket(TqObject* parent) : TqAbstractSocket(parent) {
    trafficEntry_ = tq_socket_traffic_monitor::registerSocket(this, TqSocketTrafficTransportKind::Tcp);
}

TqTcpSocket::~TqTcpSocket() {
    TqTcpSocket::close();
    if (trafficEntry_)
        trafficEntry_->open.store(false, std::memory_order_relaxed);
    tq_socket_traffic_monitor::unregisterSocket(this);
    trafficEntry_.reset();
}

void TqTcpSocket::close() {
    const LiveGuard guard(this);
    const bool aborting = aborting_;
    aborting_ = false;
    // A close from a disconnected() slot of the close in progress must not announce it again.
    const SocketState old = closing_ ? SocketUnconnected : state_;
    removeWatch_();
    draining_ = false;
    if (drainTimer_)
        drainTimer_->stop();
    if (trafficEntry_)
        trafficEntry_->open.store(false, std::memory_order_relaxed);
    if (descriptor_ >= 0) {
        if (!aborting && (state_ == SocketConnected || state_ == SocketClosing))
            discardPendingInput(descriptor_);
        linger off{};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::close(descriptor_);
        descriptor_ = -1;
    }
    connectPending_ = false;
    writeBuffer_.clear();
    remoteClosed_ = false;
    if (old == SocketConnecting || old == SocketConnected || old == SocketClosing) {
        closing_ = true;
        disconnected();
        if (guard.gone())
            return;
        closing_ = false;
        // A slot that connected again owns the state now.
        if (state_ != old)
            return;
    }
    state_ = SocketUnconnected;
}

void TqTcpSocket::abort() {
    aborting_ = true; // taken by the close of the TCP part, whatever a subclass does before it
    close();
}

TqString TqTcpSocket::read(long maxSize) {
    if (descriptor_ < 0 || state_ != SocketConnected)
        return TqString();
    if (stepReadBytes_ >= kReadStepBytes)
        return TqString();
    char* buffer = threadReceiveBuffer();
    const std::size_t want = (maxSize >= 1 && maxSize < kReadChunk) ? std::size_t(maxSize) : std::size_t(kReadChunk);
    const ssize_t n = ::recv(descriptor_, buffer, want, 0);
    if (n > 0) {
        stepReadBytes_ += std::size_t(n);
        countReceived_(std::uint64_t(n));
        return TqString(buffer, std::size_t(n));
    }
    if (n == 0) {
        // The close is reported once the socket has sent what it owes: the hang-up readiness that
        // follows an end of stream closes it when idle, or starts draining the queue.
        remoteClosed_ = true;
        return TqString();
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        errorOccurred(errno);
    return TqString();
}

bool TqTcpSocket::write(const TqString& data) {
    if (descriptor_ < 0 || state_ != SocketConnected)
        return false;
    writeBuffer_.append(data.data(), data.size());
    onWriteQueued_();
    return true;
}

bool TqTcpSocket::connectToHost(const TqString& host, unsigned short port) {
    const LiveGuard guard(this);
    close();
    if (guard.gone())
        return false;
    host_ = host;
    remoteClosed_ = false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const TqString service = TqString::number(static_cast<unsigned int>(port));
    const int rc = ::getaddrinfo(host.constData(), service.constData(), &hints, &results);
    if (rc != 0 || !results) {
        const int code = (rc == EAI_SYSTEM && errno != 0) ? errno : EHOSTUNREACH;
        if (results)
            ::freeaddrinfo(results);
        errorOccurred(code);
        return false;
    }

    int lastError = EHOSTUNREACH;
    bool pending = false;
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        setNonBlocking(fd);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            descriptor_ = fd;
            pending = false;
            break;
        }
        if (errno == EINPROGRESS) {
            descriptor_ = fd;
            pending = true;
            break;
        }
        lastError = errno;
        ::close(fd);
    }
    ::freeaddrinfo(results);

    if (descriptor_ < 0) {
        errorOccurred(lastError);
        return false;
    }
    connectPending_ = pending;
    if (!registerDispatcher_()) {
        close();
        return false;
    }
    state_ = SocketConnecting;
    if (!pending) {
        if (!handleTransportConnectedEvent_()) {
            if (!guard.gone())
                close();
            return false;
        }
    }
    return true;
}

bool TqTcpSocket::waitForConnected(int timeoutMs) {
    if (state_ == SocketConnected)
        return true;
    const LiveGuard guard(this);
    bool done = false;
    TqEventLoop loop;
    TqObject::connect(this, &TqAbstractSocket::connected, &loop, [this, &done, &loop] {
        done = state_ == SocketConnected;
        loop.quit();
    });
    TqObject::connect(this, &TqAbstractSocket::disconnected, &loop, [&loop] { loop.quit(); });
    TqObject::connect(this, &TqAbstractSocket::errorOccurred, &loop, [&loop](int) { loop.quit(); });
    loop.exec(timeoutMs < 0 ? -1 : timeoutMs);
    if (guard.gone())
        return false;
    return done || state_ == SocketConnected;
}

bool TqTcpSocket::waitForBytesWritten(int timeoutMs) {
    if (writeBuffer_.isEmpty())
        return true;
    const LiveGuard guard(this);
    bool written = false;
    TqEventLoop loop;
    TqObject::connect(this, &TqAbstractSocket::writeFinished, &loop, [this, &written, &loop] {
        if (writeBuffer_.isEmpty()) {
            written = true;
            loop.quit();
        }
    });
    TqObject::connect(this, &TqAbstractSocket::disconnected, &loop, [&loop] { loop.quit(); });
    TqObject::connect(this, &TqAbstractSocket::errorOccurred, &loop, [&loop](int) { loop.quit(); });
    onWriteQueued_();
    if (guard.gone())
        return false;
    if (writeBuffer_.isEmpty())
        return true;
    loop.exec(timeoutMs < 0 ? -1 : timeoutMs);
    if (guard.gone())
        return false;
    return written;
}

bool TqTcpSocket::isRemoteClosed() const {
    return remoteClosed_;
}

bool TqTcpSocket::hasPendingWrites() const {
    return !writeBuffer_.isEmpty();
}

bool TqTcpSocket::shutdownWrite() {
    if (descriptor_ < 0 || state_ != SocketConnected || !writeBuffer_.isEmpty())
        return false;
    return ::shutdown(descriptor_, SHUT_WR) == 0;
}

bool TqTcpSocket::handleTransportConnectedEvent_() {
    state_ = SocketConnected;
    if (trafficEntry_)
        trafficEntry_->open.store(true, std::memory_order_relaxed);
    refreshTrafficMonitorEndpoints_();
    connected();
    return true;
}

bool TqTcpSocket::handleTransportReadableEvent_() {
    readyRead();
    return true;
}

bool TqTcpSocket::handleTransportWritableEvent_() {
    tryFlushWriteBuffer_();
    return true;
}

void TqTcpSocket::handleTransportCloseEvent_() {
    // The peer's end comes after its data: while an owner that reads at its own pace (or whose share
    // of this turn is spent) has left input in the kernel, the hang-up is reported again with it on
    // the next turn, and the end of stream counts once the input is read. An owner that reads
    // nothing would keep it reported forever, so that one still meets the end now.
    int unread = 0;
    if (stepReadBytes_ > 0 && ::ioctl(descriptor_, FIONREAD, &unread) == 0 && unread > 0)
        return;
    remoteClosed_ = true;
    readyRead();
}

bool TqTcpSocket::shouldCloseAfterTransportClose_() const {
    return remoteClosed_ && writeBuffer_.isEmpty();
}

void TqTcpSocket::onWriteQueued_() {
    const LiveGuard guard(this);
    tryFlushWriteBuffer_();
    if (guard.gone())
        return;
    updateDispatcherInterest_();
}

void TqTcpSocket::tryFlushWriteBuffer_() {
    if (descriptor_ < 0 || state_ != SocketConnected || writeBuffer_.isEmpty())
        return;
    const ssize_t n = ::send(descriptor_, writeBuffer_.constData(), writeBuffer_.size(), MSG_NOSIGNAL);
    if (n > 0) {
        countSent_(std::uint64_t(n));
        if (std::size_t(n) >= writeBuffer_.size())
            writeBuffer_.clear();
        else
            writeBuffer_.remove(0, int(n));
        if (writeBuffer_.isEmpty())
            writeFinished();
        return;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return;
    const int error = errno;
    const LiveGuard guard(this);
    errorOccurred(error);
    if (!guard.gone())
        close();
}

unsigned int TqTcpSocket::desiredDispatcherEvents_() const {
    return (connectPending_ || !writeBuffer_.isEmpty()) ? 15u : 13u;
}

bool TqTcpSocket::registerDispatcher_() {
    removeWatch_();
    if (descriptor_ < 0)
        return false;
    watchedInterest_ = desiredDispatcherEvents_();
    const unsigned long token =
        tqWatchForObject(this, descriptor_, watchedInterest_, [this](unsigned int bits) { onDispatcherEvent_(bits); });
    setDispatcherRegistration_(token);
    return token != 0;
}

void TqTcpSocket::updateDispatcherInterest_() {
    const unsigned long token = dispatcherRegistration_();
    if (token == 0)
        return;
    // An unchanged interest is not sent again: each change costs the dispatcher two system calls,
    // and a watch that is being delivered is armed again by the dispatcher when the delivery ends.
    const unsigned int interest = desiredDispatcherEvents_();
    if (interest == watchedInterest_)
        return;
    if (TqCoreApplication* application = TqCoreApplication::instance(false)) {
        application->ioDispatcher().updateFd(token, interest);
        watchedInterest_ = interest;
    }
}

void TqTcpSocket::removeWatch_() {
    releaseWatches_();
}

void TqTcpSocket::onDispatcherEvent_(unsigned int bits) {
    const LiveGuard guard(this);
    stepReadBytes_ = 0;
    if (descriptor_ >= 0) {
        bool closed = false;
        // Runs one transport step; a step that fails closes the socket. False once the socket is gone.
        const auto step = [&](bool (TqTcpSocket::*handler)()) {
            const bool ok = (this->*handler)();
            if (guard.gone())
                return false;
            if (!ok) {
                close();
                closed = true;
            }
            return !guard.gone();
        };
        if (connectPending_ && (bits & (2u | 4u | 8u))) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error != 0) {
                errorOccurred(error);
                if (guard.gone())
                    return;
                close();
                closed = true;
            } else {
                connectPending_ = false;
                if (!step(&TqTcpSocket::handleTransportConnectedEvent_))
                    return;
            }
            if (guard.gone())
                return;
        }
        if (!closed && (bits & 1u) && !step(&TqTcpSocket::handleTransportReadableEvent_))
            return;
        if (!closed && (bits & 2u) && !step(&TqTcpSocket::handleTransportWritableEvent_))
            return;
        if (!closed && (bits & (4u | 8u)) && !connectPending_) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                errorOccurred(error);
                if (guard.gone())
                    return;
                close();
            } else {
                handleTransportCloseEvent_();
                if (guard.gone())
                    return;
                closeIfRemoteClosedAndIdle_();
            }
            if (guard.gone())
                return;
        }
    }
    updateDispatcherInterest_();
}

void TqTcpSocket::closeIfRemoteClosedAndIdle_() {
    if (!remoteClosed_ || state_ == SocketUnconnected || draining_)
        return;
    if (shouldCloseAfterTransportClose_()) {
        close();
        return;
    }
    if (drainsPlainWrites_())
        startDraining_();
}

bool TqTcpSocket::drainsPlainWrites_() const {
    return true;
}

void TqTcpSocket::startDraining_() {
    // The hang-up stays reported for as long as the descriptor is open, so the watch is paused and
    // the queue is pushed out by a short timer until it is empty or the write time-out passes.
    draining_ = true;
    removeWatch_();
    drainDeadlineNs_ = writeTimeoutMs_ >= 1
                           ? tq_socket_traffic_monitor::steadyNowNs_() + std::int64_t(writeTimeoutMs_) * 1'000'000
                           : 0;
    if (!drainTimer_) {
        drainTimer_ = new TqTimer(this);
        TqObject::connect(drainTimer_, &TqTimer::timeout, this, [this] { drainStep_(); });
    }
    drainTimer_->setSingleShot(false);
    drainTimer_->start(kDrainStepMs);
}

void TqTcpSocket::drainStep_() {
    if (!draining_)
        return;
    const LiveGuard guard(this);
    tryFlushWriteBuffer_();
    if (guard.gone() || !draining_ || state_ == SocketUnconnected)
        return;
    if (shouldCloseAfterTransportClose_()) {
        close();
        return;
    }
    if (drainDeadlineNs_ != 0 && tq_socket_traffic_monitor::steadyNowNs_() >= drainDeadlineNs_)
        close();
}

void TqTcpSocket::refreshTrafficMonitorEndpoints_() {
    if (!trafficEntry_)
        return;
    TqString local;
    TqString peer;
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
    if (descriptor_ >= 0) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            local = tqSocketAddressText(address, &localPort);
        address = sockaddr_storage{};
        length = sizeof address;
        if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            peer = tqSocketAddressText(address, &peerPort);
    }
    trafficEntry_->setEndpoints(local, localPort, peer, peerPort);
}

void TqTcpSocket::countReceived_(std::uint64_t count) {
    bytesReceived_.fetch_add(count, std::memory_order_relaxed);
    if (trafficEntry_)
        trafficEntry_->addReceived(count);
}

void TqTcpSocket::countSent_(std::uint64_t count) {
    bytesSent_.fetch_add(count, std::memory_order_relaxed);
    if (trafficEntry_)
        trafficEntry_->addSent(count);
}

bool TqTcpSocket::adoptDescriptor_(int fd) {
    const LiveGuard guard(this);
    close();
    if (guard.gone())
        return false;
    descriptor_ = fd;
    setNonBlocking(fd);
    connectPending_ = false;
    if (!registerDispatcher_()) {
        close();
        return false;
    }
    state_ = SocketConnected;
    if (trafficEntry_)
        trafficEntry_->open.store(true, std::memory_order_relaxed);
    refreshTrafficMonitorEndpoints_();
    return true;
}
