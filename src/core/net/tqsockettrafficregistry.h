#pragma once

#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TqObject;
namespace tq::atomic {
class Thread;
}

// Transport of a socket as the traffic registry names it.
enum class TqSocketTrafficTransportKind : std::int32_t { Tcp = 0, Udp = 1, Tls = 2 };

// The figures of one socket in a traffic sample.
struct TqSocketTrafficSocketSnapshot {
    std::uint64_t socketId = 0;
    std::uint64_t consumerId = 0;
    TqString consumerLabel;
    TqString consumerClassName;
    TqString label;
    TqString className;
    TqSocketTrafficTransportKind transportKind = TqSocketTrafficTransportKind::Tcp;
    TqString transportName;
    TqString localAddress;
    std::uint16_t localPort = 0;
    TqString peerAddress;
    std::uint16_t peerPort = 0;
    TqString endpointSummary;
    TqString status;
    std::uint64_t receiveRate = 0;
    std::uint64_t sendRate = 0;
    std::uint64_t totalRate = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t datagramsReceived = 0;
    std::uint64_t datagramsSent = 0;
    std::uint64_t datagramsDropped = 0;
    std::uint64_t peakQueueDepth = 0;
    std::uint64_t queueDepth = 0;
    std::int64_t lastActivityNs = 0;
    bool open = false;
};

// The figures of one consumer (the object on whose behalf sockets work) in a traffic sample.
struct TqSocketTrafficConsumerSnapshot {
    std::uint64_t consumerId = 0;
    TqString label;
    TqString className;
    TqString status;
    std::uint64_t socketCount = 0;
    std::uint64_t openSocketCount = 0;
    std::uint64_t receiveRate = 0;
    std::uint64_t sendRate = 0;
    std::uint64_t totalRate = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    double share = 0.0;
    std::int64_t lastActivityNs = 0;
    std::vector<TqSocketTrafficSocketSnapshot> sockets;
};

// The process-wide table of socket traffic: one shared record per live socket object. Sockets
// register from their constructor, update their record on their own thread and unregister when
// destroyed; samplers on other threads copy the record pointers under the registry mutex and read
// the records afterwards.
//
// Lock order: the registry mutex may be held while a record's mutex is taken, never the reverse.
// The counters, the last-activity time and the open flag are relaxed atomics: a reader may see
// figures that are not consistent with each other.
namespace tq_socket_traffic_monitor {

struct SocketState_ {
    TqObject* object = nullptr; // identity only, never dereferenced here
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> datagramsReceived{0};
    std::atomic<std::uint64_t> datagramsSent{0};
    std::atomic<std::uint64_t> datagramsDropped{0};
    std::atomic<std::uint64_t> peakQueueDepth{0};
    std::atomic<std::uint64_t> queueDepth{0};
    std::atomic<std::int64_t> lastActivityNs{0};
    std::atomic<bool> open{false};

    std::mutex mutex; // guards the members below
    TqSocketTrafficTransportKind transportKind = TqSocketTrafficTransportKind::Tcp;
    TqString className;
    TqString localAddress;
    std::uint16_t localPort = 0;
    TqString peerAddress;
    std::uint16_t peerPort = 0;
    // The socket's own thread as it was at registration (samplers describe the object there).
    tq::atomic::Thread* thread = nullptr;
    std::uint64_t threadSerial = 0;

    // Data-path updates of the owning socket: one relaxed addition and one store of the time.
    void addReceived(std::uint64_t count);
    void addSent(std::uint64_t count);
    void setEndpoints(const TqString& local, std::uint16_t localPortValue, const TqString& peer,
                      std::uint16_t peerPortValue);
};

using SocketStatePtr = std::shared_ptr<SocketState_>;

TqMap<TqObject*, SocketStatePtr>& registry_();
std::mutex& registryMutex_();

// The record of `object`, created on first registration and reused afterwards (its counters stay;
// its open flag is cleared and its kind and class name replaced). Null for a null object.
SocketStatePtr registerSocket(TqObject* object, TqSocketTrafficTransportKind kind);
// Drops the registry's pointer to the record of `object`; holders of the record keep it alive.
void unregisterSocket(TqObject* object);
// Every record, copied under the registry mutex.
std::vector<SocketStatePtr> records_();

TqString transportName_(TqSocketTrafficTransportKind kind);
TqString preferredObjectLabel_(TqObject* object);
TqString objectClassName_(TqObject* object);
TqString endpointSummary_(const TqString& localAddress, unsigned short localPort, const TqString& peerAddress,
                          unsigned short peerPort);

// Steady-clock now in nanoseconds, the time base of the last-activity stamps.
std::int64_t steadyNowNs_();

} // namespace tq_socket_traffic_monitor
