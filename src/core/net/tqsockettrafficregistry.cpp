/*
 * Keeps one shared traffic record per registered socket object in a process-wide map guarded by
 * one mutex. Sockets register to get or reuse their record, bump its atomic counters from the data
 * path, and set endpoints under the record's own mutex. Samplers take a copy of every record
 * pointer through records_ and read the records after the registry mutex is released. The
 * remaining helpers format the labels, class names and endpoint text that samplers show.
 */
#include "core/net/tqsockettrafficregistry.h"

#include "core/loop/tqatomicthread.h"

#include "core/object/tqobject.h"

#include <chrono>

namespace tq_socket_traffic_monitor {

void SocketState_::addReceived(std::uint64_t count) {
    bytesReceived.fetch_add(count, std::memory_order_relaxed);
    // Each addition also stamps the steady-clock time, so samplers can tell when the socket last
    // moved data.
    lastActivityNs.store(steadyNowNs_(), std::memory_order_relaxed);
}

void SocketState_::addSent(std::uint64_t count) {
    bytesSent.fetch_add(count, std::memory_order_relaxed);
    lastActivityNs.store(steadyNowNs_(), std::memory_order_relaxed);
}

void SocketState_::setEndpoints(const TqString& local, std::uint16_t localPortValue, const TqString& peer,
                                std::uint16_t peerPortValue) {
    // Samplers copy these strings under the same mutex; the atomics are not touched here.
    std::lock_guard<std::mutex> lock(mutex);
    localAddress = local;
    localPort = localPortValue;
    peerAddress = peer;
    peerPort = peerPortValue;
}

TqMap<TqObject*, SocketStatePtr>& registry_() {
    // Destroyed at process exit, after every socket that could still unregister has gone.
    static TqMap<TqObject*, SocketStatePtr> map;
    return map;
}

std::mutex& registryMutex_() {
    static std::mutex mutex;
    return mutex;
}

SocketStatePtr registerSocket(TqObject* object, TqSocketTrafficTransportKind kind) {
    if (!object)
        return SocketStatePtr();
    SocketStatePtr state;
    {
        std::lock_guard<std::mutex> lock(registryMutex_());
        auto& map = registry_();
        auto it = map.find(object);
        if (it != map.end()) {
            state = it->second;
        } else {
            // On first registration the record is inserted with its class name already set, taking
            // the record mutex inside the registry mutex, as the lock order allows.
            state = std::make_shared<SocketState_>();
            state->object = object;
            {
                std::lock_guard<std::mutex> recordLock(state->mutex);
                state->className = object->className();
            }
            map.emplace(object, state);
        }
    }
    // Runs on every registration, new or reused, after the registry mutex is released: the open
    // flag starts cleared and kind, class name and thread are overwritten, while the counters keep
    // their totals.
    state->open.store(false, std::memory_order_relaxed);
    const TqString className = object->className();
    tq::atomic::Thread* thread = object->thread();
    std::lock_guard<std::mutex> recordLock(state->mutex);
    state->transportKind = kind;
    state->className = className;
    state->thread = thread;
    state->threadSerial = thread ? thread->serial() : 0;
    return state;
}

void unregisterSocket(TqObject* object) {
    // Declared before the lock, so the taken pointer is released after the registry mutex unlocks;
    // if it was the last holder, the record is destroyed outside that mutex.
    SocketStatePtr released;
    std::lock_guard<std::mutex> lock(registryMutex_());
    released = registry_().take(object);
}

std::vector<SocketStatePtr> records_() {
    // Copies of the shared pointers keep each record alive after the lock ends, even if its socket
    // unregisters while a sampler reads it.
    std::vector<SocketStatePtr> out;
    std::lock_guard<std::mutex> lock(registryMutex_());
    out.reserve(registry_().size());
    for (const auto& entry : registry_())
        out.push_back(entry.second);
    return out;
}

TqString transportName_(TqSocketTrafficTransportKind kind) {
    switch (kind) {
    case TqSocketTrafficTransportKind::Udp:
        return TqString("UDP");
    case TqSocketTrafficTransportKind::Tls:
        return TqString("TLS");
    // Tcp, and any value outside the three kinds, both read as TCP.
    default:
        return TqString("TCP");
    }
}

TqString preferredObjectLabel_(TqObject* object) {
    if (!object)
        return TqString();
    const TqString name = object->objectName();
    if (!name.isEmpty())
        return name;
    return object->className();
}

TqString objectClassName_(TqObject* object) {
    if (!object)
        return TqString("Unknown");
    const TqString name = object->className();
    return name.isEmpty() ? TqString("Unknown") : name;
}

namespace {

TqString endpointSide(const TqString& address, unsigned short port) {
    TqString side;
    if (!address.isEmpty())
        side = address;
    else if (port != 0)
        side = TqString("*");
    if (port != 0) {
        side.append(':');
        side.append(TqString::number(static_cast<unsigned int>(port)));
    }
    return side;
}

} // namespace

TqString endpointSummary_(const TqString& localAddress, unsigned short localPort, const TqString& peerAddress,
                          unsigned short peerPort) {
    const TqString local = endpointSide(localAddress, localPort);
    const TqString peer = endpointSide(peerAddress, peerPort);
    if (!local.isEmpty() && !peer.isEmpty()) {
        TqString both = local;
        both.append(" -> ");
        both.append(peer);
        return both;
    }
    // With one side known, that side alone is returned; with neither, empty text.
    return local.isEmpty() ? peer : local;
}

std::int64_t steadyNowNs_() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace tq_socket_traffic_monitor
