#pragma once

#include "core/iodevice/tqiodevice.h"
#include "core/net/tqpagebuffer.h"
#include "core/net/tqsockettrafficregistry.h"
#include "core/base/tqlogthrottle.h"
#include "core/base/tqmutex.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

// The framework's datagram socket. It holds at most one descriptor, IPv4 or IPv6 (an IPv6 socket may
// be dual-stack and then serves IPv4 peers through IPv4-mapped addresses). A descriptor comes into
// being by bind, connectToHost, the host form of writeDatagram or ensureSocketForFamily_; recording a
// default remote makes no system connect, so datagrams from any sender keep arriving.
//
// Receiving: readiness from the dispatcher of the thread that created the descriptor drains up to
// 128 datagrams per event into a bounded queue (payload, sender text, sender port), dropping the
// oldest entry when full. A socket that keeps finding several datagrams waiting takes them in
// batches of up to 16 per system call, and a batch that comes back short ends the pass without
// another call only to hear that nothing is left; readyRead() is emitted once per batch, never while an earlier one is
// pending, so the slot drains the queue (readDatagram while hasPendingDatagrams()). An error or
// hang-up on the descriptor closes the socket and is reported with errorOccurred(ReceiveError).
//
// Thread affinity: created, bound, closed and destroyed on one thread (the dispatcher watch belongs
// to that thread); its signals are emitted on the object's own thread. The queue may be read from
// any thread. Every socket keeps its record in the socket traffic registry from construction to
// destruction.
class TqUdpSocket : public TqIODevice {
public:
    enum SocketError : std::int32_t {
        NoError = 0,
        SocketCreateError = 1,
        BindError = 2,
        AddressError = 3,
        SendError = 4,
        // The descriptor reported an error or a hang-up; the socket has been closed.
        ReceiveError = 5,
    };

    struct ResolvedAddress {
        sockaddr_storage address{};
        std::int32_t length = 0;
        std::int32_t family = 0;
        TqString text;
        std::uint16_t port = 0;
    };

    explicit TqUdpSocket(TqObject* parent = nullptr);
    ~TqUdpSocket() override;

    TQ_OBJECT_CLASS_NAMES(TqUdpSocket, TqIODevice)

    using TqIODevice::write;

    // Share flags: bit 1 or 4 sets SO_REUSEADDR; bit 4 also SO_REUSEPORT. The empty address or "::"
    // makes a dual-stack IPv6 socket where the system has IPv6.
    bool bind(const TqString& address, std::uint16_t port, std::uint32_t shareFlags = 0);
    // Records the default remote; no system connect.
    bool connectToHost(const TqString& host, std::uint16_t port);
    // Connects the descriptor to the default remote that connectToHost recorded: the kernel then
    // delivers only that peer's datagrams and reports its ICMP errors. False (error recorded) without
    // a descriptor and a default remote, or when connect() fails.
    bool restrictToRemote();
    // Bytes sent, or -1 (with an error recorded when a SocketError names the cause).
    std::int64_t writeDatagram(const char* data, std::int64_t length);
    std::int64_t writeDatagram(const char* data, std::int64_t length, const TqString& host, std::uint16_t port);
    std::int64_t sendDatagram(const char* data, std::uint64_t length, const ResolvedAddress& destination);

    // One datagram of a batched send: its bytes and where it goes, an address fitted to the socket as
    // sendDatagram takes it, or the default remote when null.
    struct OutgoingDatagram {
        const char* data = nullptr;
        std::uint64_t length = 0;
        const ResolvedAddress* destination = nullptr;
    };
    // What a batched send came to: the kernel took the first `taken` datagrams, in order; when it
    // took fewer than all, `error` is the errno of the first one it refused (EAGAIN or ENOBUFS when
    // the send buffer was full), which is also recorded as a SendError.
    struct BatchResult {
        std::size_t taken = 0;
        int error = 0;
    };
    // Sends the datagrams in order with as few system calls as the kernel allows (sendmmsg, up to 64
    // datagrams each), stopping at the first one refused: nothing after it is tried. The counters
    // move for the datagrams taken only.
    BatchResult writeDatagrams(const OutgoingDatagram* datagrams, std::size_t count);
    bool write(const TqString& data) override;
    // The oldest datagram, at most maxSize bytes of it (all when maxSize < 1); the rest is lost.
    TqString read(long maxSize) override;
    // The oldest datagram and its sender; empty (outputs untouched) when nothing is queued.
    TqByteArray readDatagram(TqString* senderAddress = nullptr, std::uint16_t* senderPort = nullptr);
    bool hasPendingDatagrams() const;

    // Joins or leaves a multicast group; an IPv4 interface is an address or a name, an IPv6 one an
    // index or a name. An IPv4 group may be joined on a dual-stack IPv6 socket. Failure is only
    // reported through the result.
    bool updateMulticastMembership_(const TqString& group, const TqString& interfaceText, bool join);
    // The interface (a name; empty: the system's choice) that multicast datagrams leave by, for IPv4
    // and, on an IPv6 socket, IPv6 groups. False without a descriptor or for an unknown name.
    bool setMulticastInterface(const TqString& interfaceText);
    // Family 0 means IPv6 with dual stack. With a descriptor: whether it serves the family.
    bool ensureSocketForFamily_(std::int32_t family, bool dualStack);
    bool resolveAddress_(const TqString& text, std::uint16_t port, bool wildcardWhenEmpty, std::int32_t family,
                         ResolvedAddress& result, bool* dualStack = nullptr) const;
    TqString normalizeAddressText_(const TqString& text) const;
    TqString socketAddressToString_(const sockaddr_storage& address) const;
    bool refreshLocalEndpoint_();
    void refreshTrafficMonitorEndpoints_(bool force);
    void setSocketError(SocketError code, const TqString& text);

    void close() override;
    bool isOpen() const override { return descriptor_ >= 0; }

    // 0 unconnected, 1 bound, 2 connected (a default remote recorded on a socket that was not bound).
    std::int32_t state() const { return state_; }
    SocketError error() const { return lastError_; }
    TqString errorString() const { return errorText_; }
    int errorNumber() const { return errorNumber_; }
    TqString localAddress() const { return localText_; }
    std::uint16_t localPort() const { return localPort_; }
    std::int32_t family() const { return family_; }
    bool isDualStack() const { return dualStack_; }

    void setMaxDatagramSize(std::uint64_t size);
    void setReceiveBufferSize(std::int32_t size);
    void setMaxPendingDatagrams(std::uint64_t limit) { queueLimit_ = limit; }
    void setBroadcast(bool on) { broadcast_ = on; }

    std::uint64_t bytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
    std::uint64_t bytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
    std::uint64_t datagramsReceived() const { return datagramsReceived_.load(std::memory_order_relaxed); }
    std::uint64_t datagramsSent() const { return datagramsSent_.load(std::memory_order_relaxed); }
    std::uint64_t datagramsDropped() const { return datagramsDropped_.load(std::memory_order_relaxed); }
    std::uint64_t peakQueueDepth() const { return peakQueueDepth_.load(std::memory_order_relaxed); }
    const tq_socket_traffic_monitor::SocketStatePtr& trafficEntry() const { return trafficEntry_; }

    // Signal: a SocketError code.
    void errorOccurred(int code);

private:
    struct ReceiveBatch_;

    bool registerDispatcher_();
    void onDispatcherEvent_(unsigned int bits);
    void pollSocket_();
    // Queues one received datagram (the queue bound and its warning included).
    void queueDatagram_(const char* data, std::size_t size, const sockaddr_storage& sender, socklen_t senderLength);
    void scheduleReadyRead_();
    bool createDescriptor_(std::int32_t family, bool dualStack);
    // One datagram to `destination`, or on the connected descriptor when it is null.
    std::int64_t send_(const char* data, std::uint64_t length, const sockaddr* destination,
                       socklen_t destinationLength);
    // Fits a destination to the socket (creating one when there is none); false with errors recorded.
    bool matchDestination_(ResolvedAddress& destination);
    bool resolveHost_(const TqString& host, std::uint16_t port, ResolvedAddress& result) const;
    void copyDatagramFigures_();
    // The text and port of a datagram's sender; the last sender's are kept, since a socket mostly
    // hears the same one (a connected socket only ever does).
    TqString senderText_(const sockaddr_storage& sender, socklen_t length, std::uint16_t* port);

    int descriptor_ = -1;
    std::int32_t family_ = 0;
    bool dualStack_ = false;
    sockaddr_storage remoteAddress_{};
    std::int32_t remoteLength_ = 0;
    sockaddr_storage localAddress_{};
    std::int32_t localLength_ = 0;
    bool hasDefaultRemote_ = false;
    // The descriptor is connected to the default remote (restrictToRemote).
    bool restrictedToRemote_ = false;
    mutable TqMutex queueMutex_;
    std::deque<std::pair<TqByteArray, std::pair<TqString, std::uint16_t>>> queue_; // under queueMutex_
    TqString localText_;
    std::uint16_t localPort_ = 0;
    TqString remoteText_;
    std::uint16_t remotePort_ = 0;
    std::int32_t state_ = 0;
    SocketError lastError_ = NoError;
    TqString errorText_;
    int errorNumber_ = 0;
    std::atomic<std::uint64_t> lifetimeReceived_{0};
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<std::uint64_t> datagramsSent_{0};
    std::atomic<std::uint64_t> datagramsReceived_{0};
    std::atomic<std::uint64_t> datagramsDropped_{0};
    TqLogThrottle dropLog_; // senders decide how often the queue overflows
    std::atomic<std::uint64_t> peakQueueDepth_{0};
    std::uint64_t queueDepth_ = 0;
    // Shared with the scheduled delivery, which clears it even when its thread drops it unrun.
    std::shared_ptr<std::atomic<bool>> readyReadPending_ = std::make_shared<std::atomic<bool>>(false);
    std::int32_t kernelReceiveBuffer_ = 0;
    std::uint64_t maxDatagramSize_ = 2048;
    std::uint64_t queueLimit_ = 512;
    std::uint64_t readsPerEvent_ = 128;
    bool broadcast_ = false;
    // Sized for receiveSlots_ datagrams of maxDatagramSize_ each; pages on demand, so a large maximum
    // costs only what datagrams use.
    TqPageBuffer receiveBuffer_;
    // Datagrams taken per system call: one until a call fills them all, then doubled up to the
    // batch's size, so a quiet socket keeps a single slot resident.
    unsigned receiveSlots_ = 1;
    std::unique_ptr<ReceiveBatch_> receiveBatch_; // made by the first pass
    sockaddr_storage lastSender_{}; // the receive path's (one watch callback at a time)
    socklen_t lastSenderLength_ = 0;
    TqString lastSenderText_;
    std::uint16_t lastSenderPort_ = 0;
    tq_socket_traffic_monitor::SocketStatePtr trafficEntry_;
    TqString reportedLocalText_;
    std::uint16_t reportedLocalPort_ = 0;
    TqString reportedRemoteText_;
    std::uint16_t reportedRemotePort_ = 0;
};
