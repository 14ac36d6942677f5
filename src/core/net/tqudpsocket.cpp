/*
 * Wraps a nonblocking UDP descriptor that is created lazily for the family a bind or destination
 * resolves to, with IPv6 made dual-stack for the wildcard or "::" so that IPv4 peers are reached
 * through IPv4-mapped addresses. Readiness from the owner's loop drives pollSocket_, which drains
 * the kernel with recvmmsg and copies each datagram, with its sender, into a mutex-guarded queue
 * capped at queueLimit_, then schedules a single readyRead on the owner. read and readDatagram pop
 * from that queue under the same mutex. Sending goes through send_ or sendmmsg, with an address on
 * every datagram unless restrictToRemote has connected the descriptor. Counters are relaxed
 * atomics that copyDatagramFigures_ mirrors into a traffic-monitor entry.
 */
#include "core/net/tqudpsocket.h"

#include "core/iodevice/tqownerdelivery.h"
#include "core/net/tqnetdetail.h"
#include "core/net/tqsocketaddress.h"
#include "core/base/tqdebug.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

using tq::net::LiveGuard;
using tq::net::setNonBlocking;

// The vectors of one receiving system call, kept with the socket between passes.
struct TqUdpSocket::ReceiveBatch_ {
    // The upper bound for receiveSlots_. pollSocket_ doubles receiveSlots_ toward this value
    // whenever a call fills every slot it asked for.
    static constexpr unsigned kSlots = 16;
    mmsghdr messages[kSlots]{};
    iovec vectors[kSlots]{};
    // One sender buffer per message, large enough for either family. recvmmsg writes each
    // message's real address length back into msg_namelen.
    sockaddr_storage senders[kSlots]{};
};

// The socket is registered with the traffic monitor before any descriptor exists. Its entry is
// marked open later by createDescriptor_, bind or connectToHost.
TqUdpSocket::TqUdpSocket(TqObject* parent) : TqIODevice(parent) {
    trafficEntry_ = tq_socket_traffic_monitor::registerSocket(this, TqSocketTrafficTransportKind::Udp);
    receiveBuffer_.reserve(std::size_t(maxDatagramSize_));
}

TqUdpSocket::~TqUdpSocket() {
    // The qualified call runs this class's close without virtual dispatch, so watches are released
    // and the queue emptied before the monitor entry is marked closed and unregistered.
    TqUdpSocket::close();
    if (trafficEntry_)
        trafficEntry_->open.store(false, std::memory_order_relaxed);
    tq_socket_traffic_monitor::unregisterSocket(this);
    trafficEntry_.reset();
}

void TqUdpSocket::errorOccurred(int code) {
    emitSignal(&TqUdpSocket::errorOccurred, "errorOccurred", code);
}

void TqUdpSocket::setSocketError(SocketError code, const TqString& text) {
    // errno is captured before anything else runs. Callers that want a particular code set errno
    // just before the call, as restrictToRemote and onDispatcherEvent_ do. The signal is emitted
    // last, so handlers can read the code and the text.
    errorNumber_ = errno;
    lastError_ = code;
    errorText_ = text;
    errorOccurred(int(code));
}

TqString TqUdpSocket::normalizeAddressText_(const TqString& text) const {
    // Trims whitespace and removes one pair of brackets, so " [::1] " becomes "::1". "[]" has size
    // 2 and is kept as it is.
    TqString result = text.trimmed();
    if (result.size() > 2 && result.startsWith("[") && result.endsWith("]"))
        result = result.mid(1, int(result.size()) - 2);
    return result;
}

TqString TqUdpSocket::socketAddressToString_(const sockaddr_storage& address) const {
    return tqSocketAddressText(address);
}

// Takes the first IPv4 or IPv6 entry that fits: the requested family, or with family 0 any entry.
// For a wildcard with family 0 only an IPv6 entry qualifies, so a single dual-stack socket serves
// both families. Fails when nothing fits or the address does not fit sockaddr_storage. After a
// successful lookup the list is freed on every path.
bool TqUdpSocket::resolveAddress_(const TqString& text, std::uint16_t port, bool wildcardWhenEmpty,
                                  std::int32_t family, ResolvedAddress& result, bool* dualStack) const {
    const TqString node = normalizeAddressText_(text);
    const bool wildcard = wildcardWhenEmpty && node.isEmpty();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    if (wildcard)
        hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    // The port is passed as a numeric service string so that getaddrinfo fills sin_port or
    // sin6_port itself.
    const TqString service = TqString::number(unsigned(port));
    if (::getaddrinfo(wildcard ? nullptr : node.constData(), service.constData(), &hints, &list) != 0 || !list)
        return false;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        if (family != 0) {
            if (ai->ai_family == family) {
                chosen = ai;
                break;
            }
        } else if (wildcard) {
            if (ai->ai_family == AF_INET6) {
                chosen = ai;
                break;
            }
        } else {
            chosen = ai;
            break;
        }
    }
    if (!chosen || chosen->ai_addrlen > sizeof(sockaddr_storage)) {
        ::freeaddrinfo(list);
        return false;
    }
    result.address = sockaddr_storage{};
    std::memcpy(&result.address, chosen->ai_addr, chosen->ai_addrlen);
    result.length = std::int32_t(chosen->ai_addrlen);
    result.family = chosen->ai_family;
    // The text and port are derived from the stored address, so they show what was actually
    // resolved.
    result.text = tqSocketAddressText(result.address, &result.port);
    if (dualStack)
        *dualStack = wildcard && chosen->ai_family == AF_INET6;
    ::freeaddrinfo(list);
    return true;
}

bool TqUdpSocket::resolveHost_(const TqString& host, std::uint16_t port, ResolvedAddress& result) const {
    return resolveAddress_(host, port, false, 0, result, nullptr);
}

// Family 0 means a dual-stack IPv6 socket. If a descriptor already exists, nothing is created, and
// the result says whether that socket can reach the family: the same family, or IPv4 through a
// dual-stack IPv6 socket.
bool TqUdpSocket::ensureSocketForFamily_(std::int32_t family, bool dualStack) {
    if (family == 0) {
        family = AF_INET6;
        dualStack = true;
    }
    if (descriptor_ >= 0)
        return family_ == family || (family_ == AF_INET6 && dualStack_ && family == AF_INET);
    if (!createDescriptor_(family, dualStack)) {
        setSocketError(SocketCreateError, "Socket creation failed");
        return false;
    }
    return true;
}

// IPV6_V6ONLY is set explicitly either way. dualStack_ becomes true only when the kernel accepted
// 0, so a refused option leaves the socket treated as IPv6-only. Each new descriptor starts from
// zeroed receive counters and queue depth, is then watched on the owner's loop, and is reported to
// the monitor.
bool TqUdpSocket::createDescriptor_(std::int32_t family, bool dualStack) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    setNonBlocking(fd);
    descriptor_ = fd;
    family_ = family;
    dualStack_ = false;
    if (family == AF_INET6) {
        const int v6only = dualStack ? 0 : 1;
        const bool set = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0;
        dualStack_ = set && dualStack;
    }
    // A size that setReceiveBufferSize stored before the socket existed is applied here.
    if (kernelReceiveBuffer_ > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kernelReceiveBuffer_, sizeof kernelReceiveBuffer_);
    const int broadcast = broadcast_ ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);
    datagramsReceived_.store(0, std::memory_order_relaxed);
    datagramsDropped_.store(0, std::memory_order_relaxed);
    peakQueueDepth_.store(0, std::memory_order_relaxed);
    {
        TqMutexLocker lock(&queueMutex_);
        queueDepth_ = 0;
    }
    registerDispatcher_();
    if (trafficEntry_)
        trafficEntry_->open.store(true, std::memory_order_relaxed);
    refreshTrafficMonitorEndpoints_(true);
    return true;
}

bool TqUdpSocket::registerDispatcher_() {
    // Any earlier registration is dropped before the new descriptor is watched. A token of 0 from
    // the loop is reported as false.
    releaseWatches_();
    const unsigned long token =
        tqWatchOnOwnerLoop(this, descriptor_, 1u, [this](unsigned int bits) { onDispatcherEvent_(bits); });
    setDispatcherRegistration_(token);
    return token != 0;
}

// Bit 1 drains the socket. The guard is checked after polling so that, if the object was destroyed
// or closed during the poll, nothing below touches it. Bit 8 with no pending error is reported as
// a hang-up.
void TqUdpSocket::onDispatcherEvent_(unsigned int bits) {
    if (descriptor_ < 0)
        return;
    if (bits & 1u) {
        const LiveGuard guard(this);
        pollSocket_();
        if (guard.gone() || descriptor_ < 0)
            return;
    }
    if (bits & (4u | 8u)) {
        // The owner must learn that its socket is gone rather than find it closed later: read (and
        // clear) the pending error, close, then report.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        // Readable data with a pending error only: the error was consumed by the reads above.
        if (error == 0 && (bits & 8u) == 0)
            return;
        // close() runs before the signal, so handlers see a closed socket. errno is set again
        // afterwards because ::close may change it and setSocketError records it.
        close();
        errno = error;
        setSocketError(ReceiveError, error != 0 ? TqString("Socket error: ") + TqString(std::strerror(error))
                                                : TqString("Socket hang-up"));
    }
}

// Receives up to readsPerEvent_ datagrams in recvmmsg calls of receiveSlots_ messages each. Every
// message gets its own stride-sized slice of receiveBuffer_. For example, with a budget of 40 and
// 16 slots, the calls ask for 16, 16 and then 8.
void TqUdpSocket::pollSocket_() {
    if (descriptor_ < 0)
        return;
    if (!receiveBatch_)
        receiveBatch_ = std::make_unique<ReceiveBatch_>();
    ReceiveBatch_& batch = *receiveBatch_;
    // Each slot holds a whole datagram of the maximum size, so a longer one is cut as with a single
    // buffer.
    const std::size_t stride = std::max<std::size_t>(std::size_t(maxDatagramSize_), 1);
    bool queued = false;
    std::uint64_t left = readsPerEvent_;
    while (left > 0) {
        if (receiveBuffer_.size() < std::size_t(receiveSlots_) * stride) {
            try {
                receiveBuffer_.reserve(std::size_t(receiveSlots_) * stride);
            } catch (const std::bad_alloc&) {
                receiveSlots_ = unsigned(receiveBuffer_.size() / stride);
                if (receiveSlots_ == 0)
                    break;
            }
        }
        // The call never asks for more than the remaining budget: with left at 5 and 16 slots,
        // only 5 messages are requested.
        const unsigned slots = unsigned(std::min<std::uint64_t>(receiveSlots_, left));
        for (unsigned i = 0; i < slots; ++i) {
            batch.vectors[i].iov_base = receiveBuffer_.data() + std::size_t(i) * stride;
            batch.vectors[i].iov_len = stride;
            msghdr& header = batch.messages[i].msg_hdr;
            // Each header is rebuilt because the previous call overwrote msg_namelen and the
            // message flags.
            header = msghdr{};
            header.msg_name = &batch.senders[i];
            header.msg_namelen = sizeof batch.senders[i];
            header.msg_iov = &batch.vectors[i];
            header.msg_iovlen = 1;
            batch.messages[i].msg_len = 0;
        }
        // MSG_DONTWAIT returns whatever is queued without blocking. With a null timeout, the call
        // does not wait for more messages.
        const int count = ::recvmmsg(descriptor_, batch.messages, slots, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                tqCriticalC("tq.core.io.tqudpsocket") << "[TqUdpSocket] recvmmsg error=" << errno;
            break;
        }
        for (int i = 0; i < count; ++i) {
            // An empty datagram carries nothing to queue.
            if (batch.messages[i].msg_len == 0)
                continue;
            // queueDatagram_ copies the bytes out before the next recvmmsg reuses the same slice.
            queueDatagram_(receiveBuffer_.constData() + std::size_t(i) * stride, batch.messages[i].msg_len,
                           batch.senders[i], batch.messages[i].msg_hdr.msg_namelen);
            queued = true;
        }
        // count is at most slots, which is at most left, so the budget cannot wrap below zero.
        left -= std::uint64_t(count);
        // A short batch emptied the kernel's queue (what arrives since is a new readiness).
        if (unsigned(count) < slots)
            break;
        // The batch grows only when every allowed slot was filled, not when the budget cut the
        // request short. For example, 4 slots grow to 8 and then to 16.
        if (unsigned(count) == receiveSlots_ && receiveSlots_ < ReceiveBatch_::kSlots)
            receiveSlots_ = std::min(receiveSlots_ * 2, ReceiveBatch_::kSlots);
    }
    // If nothing was queued, the endpoint lookup, the figure copy and the readyRead are all
    // skipped.
    if (!queued)
        return;
    // Receiving moves no endpoint: only a first look is needed (bind and connect refresh it).
    bool changed = false;
    if (localText_.isEmpty() || localPort_ == 0)
        changed = refreshLocalEndpoint_();
    copyDatagramFigures_();
    if (changed)
        refreshTrafficMonitorEndpoints_(false);
    // Only one readyRead is scheduled per pass, however many datagrams arrived.
    scheduleReadyRead_();
}

// After each push the queue keeps the newest datagram and pops the oldest once it exceeds
// queueLimit_. For example, with a limit of 1000, the 1001st push drops the front entry. The peak
// is taken before the drop, so it can reach queueLimit_ + 1. queueDepth_ mirrors the size under
// the same mutex for copyDatagramFigures_.
void TqUdpSocket::queueDatagram_(const char* data, std::size_t size, const sockaddr_storage& sender,
                                 socklen_t senderLength) {
    datagramsReceived_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(size, std::memory_order_relaxed);
    if (trafficEntry_)
        trafficEntry_->addReceived(size);
    std::uint16_t senderPort = 0;
    // The sender text is produced, through its cache, outside the mutex.
    const TqString senderText = senderText_(sender, senderLength, &senderPort);
    TqByteArray payload(data, size);
    {
        TqMutexLocker lock(&queueMutex_);
        queue_.emplace_back(std::move(payload), std::make_pair(senderText, senderPort));
        if (queue_.size() > peakQueueDepth_.load(std::memory_order_relaxed))
            peakQueueDepth_.store(queue_.size(), std::memory_order_relaxed);
        if (queue_.size() > queueLimit_) {
            const std::size_t dropped = queue_.front().first.size();
            queue_.pop_front();
            datagramsDropped_.fetch_add(1, std::memory_order_relaxed);
            std::uint64_t since = 0;
            // The throttle admits only some warnings. Each admitted warning carries the number of
            // drops since the previous one.
            if (dropLog_.admit(&since)) {
                tqWarningC("tq.core.io.tqudpsocket")
                    << "[TqUdpSocket] Dropping oldest datagram (" << dropped << " bytes) due to queue pressure (limit="
                    << queueLimit_ << ")"
                    << TqLogThrottle::sinceSuffix(since, "dropped since the last warning");
            }
        }
        queueDepth_ = queue_.size();
    }
    // lifetimeReceived_ is never reset by close. Only the first five datagrams and every hundredth
    // after that are logged: 1 to 5, then 100, 200 and so on.
    const std::uint64_t lifetime = lifetimeReceived_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (lifetime <= 5 || lifetime % 100 == 0)
        tqDebugC("tq.core.io.tqudpsocket") << "[TqUdpSocket] rx bytes=" << size << " from=" << senderText.toStdString()
                                           << ":" << senderPort;
}

// Reuses the formatted text and port when a datagram comes from the same address as the previous
// one. The conditions short-circuit, so memcmp only reads a length that fits. A zero or oversized
// length always formats afresh and stores length 0, so such senders are never served from the
// cache.
TqString TqUdpSocket::senderText_(const sockaddr_storage& sender, socklen_t length, std::uint16_t* port) {
    if (length == 0 || length > socklen_t(sizeof sender) || length != lastSenderLength_ ||
        std::memcmp(&sender, &lastSender_, length) != 0) {
        lastSenderText_ = tqSocketAddressText(sender, &lastSenderPort_);
        lastSenderLength_ = length <= socklen_t(sizeof sender) ? length : 0;
        std::memcpy(&lastSender_, &sender, lastSenderLength_);
    }
    *port = lastSenderPort_;
    return lastSenderText_;
}

void TqUdpSocket::scheduleReadyRead_() {
    // exchange(true) lets only the first caller schedule, so a burst of polls produces one
    // delivery.
    if (readyReadPending_->exchange(true))
        return;
    auto run = [this, pending = TqPendingFlagRelease(readyReadPending_)] {
        if (!TqObject::isLive(this))
            return;
        // The flag is released before the queue is checked. A datagram queued after the check
        // therefore schedules a fresh delivery instead of being missed. The check itself skips
        // readyRead when reads have already emptied the queue.
        pending.release();
        bool any = false;
        {
            TqMutexLocker lock(&queueMutex_);
            any = !queue_.empty();
        }
        if (any)
            readyRead();
    };
    TqOwnerDelivery(this).run(std::move(run));
}

// The values are read and stored separately with relaxed ordering, so the monitor can briefly show
// figures that do not agree with one another.
void TqUdpSocket::copyDatagramFigures_() {
    if (!trafficEntry_)
        return;
    std::uint64_t depth = 0;
    {
        TqMutexLocker lock(&queueMutex_);
        depth = queueDepth_;
    }
    trafficEntry_->datagramsReceived.store(datagramsReceived_.load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    trafficEntry_->datagramsSent.store(datagramsSent_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    trafficEntry_->datagramsDropped.store(datagramsDropped_.load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
    trafficEntry_->peakQueueDepth.store(peakQueueDepth_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    trafficEntry_->queueDepth.store(depth, std::memory_order_relaxed);
}

// Text containing ':' resolves as IPv6, text containing '.' as IPv4, and other text as either;
// empty text means the wildcard. An existing descriptor must already fit the resolved family. An
// IPv4 address on a dual-stack IPv6 socket is bound in its mapped IPv6 form.
bool TqUdpSocket::bind(const TqString& address, std::uint16_t port, std::uint32_t shareFlags) {
    const TqString text = normalizeAddressText_(address);
    const std::int32_t hint = text.contains(":") ? AF_INET6 : (text.contains(".") ? AF_INET : 0);
    ResolvedAddress resolved;
    bool wildcardDual = false;
    if (!resolveAddress_(text, port, true, hint, resolved, &wildcardDual)) {
        setSocketError(AddressError, "Invalid bind address");
        return false;
    }
    // For example, bind("", 5000) picks the IPv6 wildcard and makes one socket that also receives
    // IPv4.
    const bool dual = wildcardDual || (text == "::" && resolved.family == AF_INET6);
    if (descriptor_ < 0) {
        if (!createDescriptor_(resolved.family, dual)) {
            setSocketError(SocketCreateError, "Socket creation failed");
            setSocketError(SocketCreateError, "Socket creation failed");
            return false;
        }
    } else if (!(family_ == resolved.family || (family_ == AF_INET6 && dualStack_ && resolved.family == AF_INET))) {
        setSocketError(SocketCreateError, "Socket creation failed");
        return false;
    }
    ResolvedAddress target = resolved;
    if (family_ == AF_INET6 && resolved.family == AF_INET) {
        if (!matchDestination_(target))
            return false;
    }
    // Bit 1 or bit 4 sets SO_REUSEADDR, and bit 4 also sets SO_REUSEPORT. Both must be set before
    // ::bind because they only affect binding.
    if (shareFlags & (1u | 4u)) {
        const int on = 1;
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (shareFlags & 4u)
            ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&target.address), socklen_t(target.length)) != 0) {
        const int error = errno;
        setSocketError(BindError, "Bind operation failed");
        errno = error;
        setSocketError(BindError, "Failed to bind socket");
        return false;
    }
    // getsockname then replaces the stored address with the kernel's, so binding to port 0 reports
    // the port that was assigned.
    localAddress_ = target.address;
    localLength_ = target.length;
    refreshLocalEndpoint_();
    // Binding sets state 1. connectToHost later sets 2 only from state 0, so a bound socket stays
    // at 1.
    state_ = 1;
    if (trafficEntry_)
        trafficEntry_->open.store(true, std::memory_order_relaxed);
    refreshTrafficMonitorEndpoints_(true);
    return true;
}

bool TqUdpSocket::matchDestination_(ResolvedAddress& destination) {
    if (descriptor_ < 0) {
        if (!ensureSocketForFamily_(destination.family, false)) {
            setSocketError(SocketCreateError, "Socket creation failed");
            return false;
        }
        return true;
    }
    if (family_ == destination.family)
        return true;
    if (family_ == AF_INET6 && dualStack_ && destination.family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&destination.address);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = v4->sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
        destination.address = sockaddr_storage{};
        std::memcpy(&destination.address, &mapped, sizeof mapped);
        destination.length = std::int32_t(sizeof mapped);
        destination.family = AF_INET6;
        return true;
    }
    setSocketError(SocketCreateError, "Socket creation failed");
    return false;
}

// Stores the default remote without a connect call; the descriptor stays unconnected until
// restrictToRemote. remoteText_ keeps the text as resolved, so it stays in IPv4 form even when the
// stored address was mapped to IPv6.
bool TqUdpSocket::connectToHost(const TqString& host, std::uint16_t port) {
    ResolvedAddress destination;
    if (!resolveHost_(host, port, destination)) {
        setSocketError(AddressError, "Invalid host address");
        return false;
    }
    if (!matchDestination_(destination))
        return false;
    // A new default remote is addressed explicitly until it is connected in turn.
    if (restrictedToRemote_ && (remoteLength_ != destination.length ||
                                std::memcmp(&remoteAddress_, &destination.address, std::size_t(remoteLength_)) != 0))
        restrictedToRemote_ = false;
    remoteAddress_ = destination.address;
    remoteLength_ = destination.length;
    remoteText_ = destination.text;
    remotePort_ = destination.port;
    hasDefaultRemote_ = true;
    if (state_ == 0)
        state_ = 2;
    if (trafficEntry_)
        trafficEntry_->open.store(true, std::memory_order_relaxed);
    refreshTrafficMonitorEndpoints_(true);
    return true;
}

// Connects the descriptor to the stored default remote. writeDatagram then sends without an
// address, and the kernel passes on only datagrams from that peer. The local endpoint is refreshed
// because connecting can choose the local address and port.
bool TqUdpSocket::restrictToRemote() {
    if (descriptor_ < 0 || !hasDefaultRemote_) {
        errno = ENOTCONN;
        setSocketError(AddressError, "No remote host set");
        return false;
    }
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&remoteAddress_), socklen_t(remoteLength_)) != 0) {
        setSocketError(AddressError, TqString("connect failed: ") + TqString(std::strerror(errno)));
        return false;
    }
    restrictedToRemote_ = true;
    if (refreshLocalEndpoint_())
        refreshTrafficMonitorEndpoints_(false);
    return true;
}

// The destination must already match the socket's family, as matchDestination_ ensures.
std::int64_t TqUdpSocket::sendDatagram(const char* data, std::uint64_t length, const ResolvedAddress& destination) {
    return send_(data, length, reinterpret_cast<const sockaddr*>(&destination.address), socklen_t(destination.length));
}

// Returns -1 without recording an error when there is no descriptor, no data or a zero length. A
// result of 0 is returned uncounted. Only a positive send updates the counters. The local endpoint
// is looked up while it is still unknown, because the first send binds an ephemeral port.
std::int64_t TqUdpSocket::send_(const char* data, std::uint64_t length, const sockaddr* destination,
                                socklen_t destinationLength) {
    if (descriptor_ < 0 || !data || length == 0)
        return -1;
    // Without an address the kernel sends on the connected socket's cached route; with one it looks
    // the route up for every datagram.
    const ssize_t n = destination ? ::sendto(descriptor_, data, std::size_t(length), MSG_NOSIGNAL, destination,
                                             destinationLength)
                                  : ::send(descriptor_, data, std::size_t(length), MSG_NOSIGNAL);
    if (n < 0) {
        setSocketError(SendError, "sendto failed");
        return -1;
    }
    if (n == 0)
        return 0;
    bool changed = false;
    if (localText_.isEmpty() || localPort_ == 0)
        changed = refreshLocalEndpoint_();
    bytesSent_.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
    datagramsSent_.fetch_add(1, std::memory_order_relaxed);
    if (trafficEntry_)
        trafficEntry_->addSent(std::uint64_t(n));
    copyDatagramFigures_();
    if (changed)
        refreshTrafficMonitorEndpoints_(false);
    return n;
}

// Sends in sendmmsg calls of up to 64 messages. Each call's messages stop before the first
// datagram that is empty, null, or has neither a destination nor a default remote. That datagram's
// code is held in result.error, and the loop ends once everything before it has gone. For example,
// with 100 datagrams where index 70 is empty, the calls send 0 to 63 and then 64 to 69, ending
// with taken 70 and EINVAL.
TqUdpSocket::BatchResult TqUdpSocket::writeDatagrams(const OutgoingDatagram* datagrams, std::size_t count) {
    BatchResult result;
    if (count == 0)
        return result;
    if (descriptor_ < 0 || !datagrams) {
        result.error = EBADF;
        errno = result.error;
        setSocketError(SendError, "sendmmsg failed");
        return result;
    }
    constexpr std::size_t kPerCall = 64;
    mmsghdr messages[kPerCall];
    iovec vectors[kPerCall];
    std::uint64_t bytes = 0;
    while (result.taken < count) {
        // The messages up to the first that cannot be sent at all; that one is refused in place.
        std::size_t n = 0;
        const std::size_t wanted = std::min(count - result.taken, kPerCall);
        for (; n < wanted; ++n) {
            const OutgoingDatagram& d = datagrams[result.taken + n];
            if (!d.data || d.length == 0) {
                result.error = EINVAL;
                break;
            }
            // A zeroed header leaves msg_name null, which is what a connected default remote
            // needs.
            messages[n] = mmsghdr{};
            vectors[n].iov_base = const_cast<char*>(d.data);
            vectors[n].iov_len = std::size_t(d.length);
            messages[n].msg_hdr.msg_iov = &vectors[n];
            messages[n].msg_hdr.msg_iovlen = 1;
            if (d.destination) {
                messages[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&d.destination->address);
                messages[n].msg_hdr.msg_namelen = socklen_t(d.destination->length);
            } else if (!hasDefaultRemote_) {
                result.error = ENOTCONN;
                break;
            } else if (!restrictedToRemote_) {
                // Like writeDatagram: an unconnected default remote is addressed on every datagram.
                messages[n].msg_hdr.msg_name = &remoteAddress_;
                messages[n].msg_hdr.msg_namelen = socklen_t(remoteLength_);
            }
        }
        // n is 0 when the first datagram of a round is itself refused; nothing is sent.
        if (n == 0)
            break;
        const int sent = ::sendmmsg(descriptor_, messages, unsigned(n), MSG_NOSIGNAL);
        if (sent < 0) {
            // An interrupted call sent nothing, so the same messages are built and tried again.
            if (errno == EINTR)
                continue;
            // The kernel reports a refusal only when it is the first datagram of the call; a call cut
            // short is followed by one that starts at the refused datagram, so this is its error.
            result.error = errno;
            break;
        }
        // Zero sent is treated as a full socket buffer.
        if (sent == 0) {
            result.error = EAGAIN;
            break;
        }
        for (int i = 0; i < sent; ++i) {
            bytes += messages[i].msg_len;
            if (trafficEntry_)
                trafficEntry_->addSent(messages[i].msg_len);
        }
        result.taken += std::size_t(sent);
        if (result.error != 0 && std::size_t(sent) == n)
            break; // the invalid datagram that ended this call's messages is next
    }
    // The byte and datagram totals are added once per batch, not once per call.
    if (result.taken > 0) {
        bool changed = false;
        if (localText_.isEmpty() || localPort_ == 0)
            changed = refreshLocalEndpoint_();
        bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
        datagramsSent_.fetch_add(result.taken, std::memory_order_relaxed);
        copyDatagramFigures_();
        if (changed)
            refreshTrafficMonitorEndpoints_(false);
    }
    // result.error stays nonzero only when some datagrams were not taken.
    if (result.taken < count) {
        errno = result.error;
        setSocketError(SendError,
                       result.error == ENOTCONN ? TqString("No remote host set") : TqString("sendmmsg failed"));
    } else {
        result.error = 0;
    }
    return result;
}

// A connected socket sends without an address on its cached route. Otherwise every datagram is
// addressed to the stored remote.
std::int64_t TqUdpSocket::writeDatagram(const char* data, std::int64_t length) {
    if (!hasDefaultRemote_) {
        setSocketError(SendError, "No remote host set");
        return -1;
    }
    if (length <= 0)
        return -1;
    if (restrictedToRemote_)
        return send_(data, std::uint64_t(length), nullptr, 0);
    return send_(data, std::uint64_t(length), reinterpret_cast<const sockaddr*>(&remoteAddress_),
                 socklen_t(remoteLength_));
}

// Resolves the host on every call and leaves the default remote untouched.
std::int64_t TqUdpSocket::writeDatagram(const char* data, std::int64_t length, const TqString& host,
                                        std::uint16_t port) {
    if (!data || length <= 0)
        return -1;
    ResolvedAddress destination;
    if (!resolveHost_(host, port, destination)) {
        setSocketError(AddressError, "Invalid host address");
        return -1;
    }
    if (!matchDestination_(destination))
        return -1;
    return sendDatagram(data, std::uint64_t(length), destination);
}

// The whole text goes out as one datagram. An empty string has length 0, so the call returns
// false.
bool TqUdpSocket::write(const TqString& data) {
    if (!hasDefaultRemote_) {
        setSocketError(SendError, "No remote host set");
        return false;
    }
    return writeDatagram(data.constData(), std::int64_t(data.size())) >= 0;
}

// Pops one whole datagram and drops its sender. When maxSize is smaller than the datagram, the
// bytes beyond it are discarded with the entry. An empty queue gives an empty string.
TqString TqUdpSocket::read(long maxSize) {
    TqByteArray payload;
    {
        TqMutexLocker lock(&queueMutex_);
        if (queue_.empty())
            return TqString();
        payload = std::move(queue_.front().first);
        queue_.pop_front();
        queueDepth_ = queue_.size();
    }
    std::size_t size = payload.size();
    if (maxSize > 0 && std::size_t(maxSize) < size)
        size = std::size_t(maxSize);
    // Datagrams are binary: the text keeps zero bytes.
    return TqString(payload.constData(), size);
}

// The payload is moved out under the lock. Either output pointer may be null.
TqByteArray TqUdpSocket::readDatagram(TqString* senderAddress, std::uint16_t* senderPort) {
    TqMutexLocker lock(&queueMutex_);
    if (queue_.empty())
        return TqByteArray();
    auto entry = std::move(queue_.front());
    queue_.pop_front();
    queueDepth_ = queue_.size();
    if (senderAddress)
        *senderAddress = entry.second.first;
    if (senderPort)
        *senderPort = entry.second.second;
    return std::move(entry.first);
}

bool TqUdpSocket::hasPendingDatagrams() const {
    TqMutexLocker lock(&queueMutex_);
    return !queue_.empty();
}

// For an IPv4 group, interface text that parses as an IPv4 address selects by address; any other
// text is looked up as a name, and an unknown name fails. Empty text leaves the choice to the
// system. For IPv6, numeric text such as "3" is used directly as the index, and anything else is
// looked up as a name.
bool TqUdpSocket::updateMulticastMembership_(const TqString& group, const TqString& interfaceText, bool join) {
    ResolvedAddress resolved;
    if (!resolveAddress_(group, 0, false, 0, resolved, nullptr))
        return false;
    // A dual-stack IPv6 socket receives IPv4 groups too; the system takes the IPv4 options on it.
    const bool v4OnDualStack = resolved.family == AF_INET && family_ == AF_INET6 && dualStack_;
    if (descriptor_ < 0 || (family_ != resolved.family && !v4OnDualStack))
        return false;
    if (resolved.family == AF_INET) {
        // The interface is an IPv4 address or, failing that, an interface name.
        ip_mreqn request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&resolved.address)->sin_addr;
        request.imr_address.s_addr = htonl(INADDR_ANY);
        if (!interfaceText.isEmpty()) {
            ResolvedAddress local;
            in_addr numeric{};
            if (::inet_pton(AF_INET, interfaceText.trimmed().constData(), &numeric) == 1 &&
                resolveAddress_(interfaceText, 0, false, AF_INET, local, nullptr) && local.family == AF_INET) {
                request.imr_address = reinterpret_cast<const sockaddr_in*>(&local.address)->sin_addr;
            } else {
                const unsigned index = ::if_nametoindex(interfaceText.trimmed().constData());
                if (index == 0)
                    return false;
                request.imr_ifindex = int(index);
            }
        }
        return ::setsockopt(descriptor_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                            sizeof request) == 0;
    }
    if (resolved.family == AF_INET6) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&resolved.address)->sin6_addr;
        request.ipv6mr_interface = 0;
        const TqString name = interfaceText.trimmed();
        if (!name.isEmpty()) {
            bool ok = false;
            const int index = name.toInt(&ok);
            if (ok && index >= 0)
                request.ipv6mr_interface = unsigned(index);
            else
                request.ipv6mr_interface = ::if_nametoindex(name.constData());
        }
        return ::setsockopt(descriptor_, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                            sizeof request) == 0;
    }
    return false;
}

// The interface is taken only by name, and empty text gives index 0. IPv4 and dual-stack sockets
// set IP_MULTICAST_IF. IPv6 sockets also set IPV6_MULTICAST_IF, so a dual-stack socket gets both,
// and the second runs only if the first succeeded.
bool TqUdpSocket::setMulticastInterface(const TqString& interfaceText) {
    if (descriptor_ < 0)
        return false;
    const TqString name = interfaceText.trimmed();
    const unsigned index = name.isEmpty() ? 0u : ::if_nametoindex(name.constData());
    if (!name.isEmpty() && index == 0)
        return false;
    bool ok = true;
    if (family_ == AF_INET || dualStack_) {
        ip_mreqn request{};
        request.imr_ifindex = int(index);
        ok = ::setsockopt(descriptor_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
    }
    if (ok && family_ == AF_INET6) {
        const int value = int(index);
        ok = ::setsockopt(descriptor_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof value) == 0;
    }
    return ok;
}

// Returns whether the text or port changed, so callers update the monitor only on a change.
bool TqUdpSocket::refreshLocalEndpoint_() {
    if (descriptor_ < 0)
        return false;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    localAddress_ = address;
    localLength_ = std::int32_t(length);
    std::uint16_t port = 0;
    const TqString text = tqSocketAddressText(address, &port);
    const bool changed = text != localText_ || port != localPort_;
    localText_ = text;
    localPort_ = port;
    return changed;
}

void TqUdpSocket::refreshTrafficMonitorEndpoints_(bool force) {
    // Without force, the monitor is updated only when an endpoint differs from what was last
    // reported. Create, bind and connect pass force.
    if (!force && localText_ == reportedLocalText_ && localPort_ == reportedLocalPort_ &&
        remoteText_ == reportedRemoteText_ && remotePort_ == reportedRemotePort_)
        return;
    if (trafficEntry_)
        trafficEntry_->setEndpoints(localText_, localPort_, remoteText_, remotePort_);
    reportedLocalText_ = localText_;
    reportedLocalPort_ = localPort_;
    reportedRemoteText_ = remoteText_;
    reportedRemotePort_ = remotePort_;
}

// The new size takes effect on the next poll, where each receive slot is this many bytes long.
void TqUdpSocket::setMaxDatagramSize(std::uint64_t size) {
    receiveBuffer_.reserve(std::size_t(size));
    maxDatagramSize_ = size;
}

// The size is kept for later descriptors and applied now if one is open. Zero or a negative size
// is stored but never set.
void TqUdpSocket::setReceiveBufferSize(std::int32_t size) {
    kernelReceiveBuffer_ = size;
    if (descriptor_ >= 0 && size > 0)
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void TqUdpSocket::close() {
    // Watches are released first, so no event arrives for the closed descriptor.
    releaseWatches_();
    if (trafficEntry_)
        trafficEntry_->open.store(false, std::memory_order_relaxed);
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
        TqMutexLocker lock(&queueMutex_);
        queue_.clear();
    }
    {
        TqMutexLocker lock(&queueMutex_);
        queueDepth_ = 0;
    }
    // The final figures are copied to the monitor before the counters are zeroed, so the monitor
    // keeps the last values. Sent totals, byte totals and lifetimeReceived_ are not reset here.
    copyDatagramFigures_();
    datagramsReceived_.store(0, std::memory_order_relaxed);
    datagramsDropped_.store(0, std::memory_order_relaxed);
    peakQueueDepth_.store(0, std::memory_order_relaxed);
    // Clearing the flag lets the next descriptor's first datagram schedule a readyRead.
    readyReadPending_->store(false);
    hasDefaultRemote_ = false;
    restrictedToRemote_ = false;
    remoteText_ = TqString();
    remotePort_ = 0;
    localText_ = TqString();
    localPort_ = 0;
    remoteLength_ = 0;
    localLength_ = 0;
    state_ = 0;
    family_ = 0;
    dualStack_ = false;
}
