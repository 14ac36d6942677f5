/*
 * Builds each traffic sample from the registry records. It copies the shared fields of every live
 * record under the record mutex and keeps the transports that are switched on. It then describes
 * each socket on its own thread, posting one task per other thread and waiting at most
 * describeTimeoutMs_. Byte counters are turned into rates against the totals kept in baselines_
 * from the previous sample, and summed per socket, per consumer and for the process. Consumers and
 * sockets are sorted by total rate, and the new totals become the next baselines.
 */
#include "core/net/tqsockettraffictelemetrysession.h"

#include "core/object/tqobject.h"
#include "core/loop/tqatomicthread.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

using namespace tq_socket_traffic_monitor;

namespace {

// What a sample needs to know of a socket object and its owners; filled on the socket's thread.
struct Description {
    // False when the object was already gone; such sockets are left out of the sample.
    bool live = false;
    std::uint64_t consumerId = 0;
    TqString consumerLabel; // preferred label of the consumer; may be empty
    TqString consumerClassName;
    TqString socketLabel; // preferred label of the socket; may be empty
    TqString socketClassName;
};

// True when any name in the object's class list is one of the four socket classes.
bool isSocketClass(TqObject* object) {
    const TqList<TqString> names = object->classHierarchy();
    for (const TqString& name : names) {
        if (name == "TqAbstractSocket" || name == "TqTcpSocket" || name == "TqSslSocket" || name == "TqUdpSocket")
            return true;
    }
    return false;
}

Description describe(TqObject* socket) {
    Description d;
    if (!socket || !TqObject::isLive(socket))
        return d;
    d.live = true;
    TqObject* consumer = nullptr;
    // The consumer is the nearest ancestor that is not a socket. For a TqTcpSocket whose parent is
    // a TqSslSocket owned by a client object, it is the client; with no such ancestor, the socket
    // is its own consumer.
    for (TqObject* ancestor = socket->parent(); ancestor; ancestor = ancestor->parent()) {
        if (!isSocketClass(ancestor)) {
            consumer = ancestor;
            break;
        }
    }
    if (!consumer)
        consumer = socket;
    d.consumerId = reinterpret_cast<std::uintptr_t>(consumer);
    d.consumerLabel = preferredObjectLabel_(consumer);
    d.consumerClassName = objectClassName_(consumer);
    d.socketLabel = preferredObjectLabel_(socket);
    d.socketClassName = objectClassName_(socket);
    return d;
}

struct Pending {
    SocketStatePtr record;
    TqObject* object = nullptr;
    TqSocketTrafficTransportKind kind = TqSocketTrafficTransportKind::Tcp;
    TqString className;
    TqString localAddress;
    std::uint16_t localPort = 0;
    TqString peerAddress;
    std::uint16_t peerPort = 0;
    tq::atomic::Thread* thread = nullptr;
    std::uint64_t threadSerial = 0;
    Description description;
};

// Higher rate first; equal rates fall back to ascending label text, so their order does not depend
// on registry order.
bool byRateThenLabel(std::uint64_t rateA, const TqString& labelA, std::uint64_t rateB, const TqString& labelB) {
    if (rateA != rateB)
        return rateA > rateB;
    return labelA.toStdString() < labelB.toStdString();
}

void sortSockets(std::vector<TqSocketTrafficSocketSnapshot>& sockets) {
    std::sort(sockets.begin(), sockets.end(), [](const auto& a, const auto& b) {
        return byRateThenLabel(a.totalRate, a.label, b.totalRate, b.label);
    });
}

} // namespace

void TqSocketTrafficTelemetrySession::onDetached() {
    // The next sample counts as first and has no elapsed time, so all its rates are zero.
    lastSampleNs_ = 0;
    resetPending_ = true;
    baselines_.clear();
}

void TqSocketTrafficTelemetrySession::updateIterationSnapshot(const TqRuntimeIterationSnapshot& snapshot) {
    if (!enabled_ || !sink_)
        return;
    const std::int64_t now = steadyNowNs_();
    // The interval is in microseconds and the clock in nanoseconds. With 500000, an iteration 300
    // ms after the last sample returns without sampling; a pending reset or the first sample skips
    // the check.
    if (!resetPending_ && lastSampleNs_ != 0 && minimumIntervalUs_ > 0 &&
        now - lastSampleNs_ < minimumIntervalUs_ * 1000)
        return;
    TqSocketTrafficSample sample;
    sample.timeNs = now;
    sample.firstSample = resetPending_ || lastSampleNs_ == 0;
    sample.iteration = snapshot;
    buildSample_(sample);
    sink_->onSocketTrafficSample(sample);
}

void TqSocketTrafficTelemetrySession::buildSample_(TqSocketTrafficSample& sample) {
    const std::vector<SocketStatePtr> records = records_();
    double elapsed = 0.0;
    // Elapsed stays 0 on the first sample, after a reset, or if the clock did not advance, and
    // then every rate is 0.
    if (!resetPending_ && lastSampleNs_ != 0 && sample.timeNs > lastSampleNs_)
        elapsed = double(sample.timeNs - lastSampleNs_) / 1e9;

    // Filter on the record alone, then describe the objects on their own threads.
    std::vector<Pending> pending;
    for (const SocketStatePtr& record : records) {
        if (!record || !record->object || !TqObject::isLive(record->object))
            continue;
        Pending p;
        p.record = record;
        p.object = record->object;
        {
            // The strings and thread are copied under the record mutex, because the socket's
            // thread may change them through setEndpoints or a new registration.
            std::lock_guard<std::mutex> lock(record->mutex);
            p.kind = record->transportKind;
            p.className = record->className;
            p.localAddress = record->localAddress;
            p.localPort = record->localPort;
            p.peerAddress = record->peerAddress;
            p.peerPort = record->peerPort;
            p.thread = record->thread;
            p.threadSerial = record->threadSerial;
        }
        const bool included = p.kind == TqSocketTrafficTransportKind::Udp   ? includeUdp_
                              : p.kind == TqSocketTrafficTransportKind::Tls ? includeTls_
                                                                            : includeTcp_;
        if (included)
            pending.push_back(std::move(p));
    }

    tq::atomic::Thread* current = tq::atomic::Thread::currentThread();
    std::map<tq::atomic::Thread*, std::vector<std::size_t>> byThread;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        // A task is posted only to a thread that is not this one and is still live with the serial
        // recorded at registration. Sockets with no thread, on this thread, or whose thread has
        // ended are described here.
        const bool foreign = p.thread && p.thread != current && tq::atomic::Thread::isLive(p.thread, p.threadSerial);
        if (foreign)
            byThread[p.thread].push_back(i);
        else
            p.description = describe(p.object);
    }
    for (auto& [thread, indexes] : byThread) {
        std::vector<TqObject*> objects;
        for (std::size_t i : indexes)
            objects.push_back(pending[i].object);
        // The promise is shared with the task, so a task that runs after the wait gave up still
        // fills a live promise and its answer is dropped.
        auto promise = std::make_shared<std::promise<std::vector<Description>>>();
        std::future<std::vector<Description>> answer = promise->get_future();
        const bool posted = thread->postTask([promise, objects] {
            std::vector<Description> out;
            for (TqObject* object : objects)
                out.push_back(describe(object));
            promise->set_value(std::move(out));
        });
        if (posted && answer.wait_for(std::chrono::milliseconds(describeTimeoutMs_)) == std::future_status::ready) {
            const std::vector<Description> out = answer.get();
            // Answers come in the order of the posted objects, so the k-th answer belongs to
            // indexes[k]; both sizes bound the loop.
            for (std::size_t k = 0; k < indexes.size() && k < out.size(); ++k)
                pending[indexes[k]].description = out[k];
        } else {
            // Not answered in time: shown from the record, as its own consumer.
            for (std::size_t i : indexes) {
                Description& d = pending[i].description;
                d.live = true;
                d.consumerId = reinterpret_cast<std::uintptr_t>(pending[i].object);
                // Each unanswered socket becomes its own consumer with the recorded class name;
                // its labels stay empty and are filled below from the endpoints or transport.
                d.consumerClassName = pending[i].className.isEmpty() ? TqString("Unknown") : pending[i].className;
                d.socketClassName = d.consumerClassName;
            }
        }
    }

    std::map<std::uint64_t, SocketBaseline_> newBaselines;
    std::map<std::uint64_t, std::size_t> consumerIndex;
    std::uint64_t receiveSum = 0;
    std::uint64_t sendSum = 0;
    for (Pending& p : pending) {
        const Description& d = p.description;
        if (!d.live)
            continue;
        const SocketState_& r = *p.record;
        const std::uint64_t received = r.bytesReceived.load(std::memory_order_relaxed);
        const std::uint64_t sent = r.bytesSent.load(std::memory_order_relaxed);
        const std::uint64_t socketId = reinterpret_cast<std::uintptr_t>(p.object);
        SocketBaseline_ base;
        // A socket seen for the first time has a zero baseline, so its rate is its whole total
        // over the elapsed time.
        if (auto it = baselines_.find(socketId); it != baselines_.end())
            base = it->second;
        // Only sockets in this sample carry totals forward; those of vanished sockets are dropped
        // when baselines_ is replaced.
        newBaselines[socketId] = SocketBaseline_{received, sent};

        TqSocketTrafficSocketSnapshot s;
        if (elapsed > 0.0) {
            // With a baseline of 1000 and 4000 received over 0.5 s, the rate is 6000 bytes per
            // second. A total below its baseline counts in full.
            const std::uint64_t dr = received >= base.bytesReceived ? received - base.bytesReceived : received;
            const std::uint64_t ds = sent >= base.bytesSent ? sent - base.bytesSent : sent;
            s.receiveRate = std::uint64_t(double(dr) / elapsed);
            s.sendRate = std::uint64_t(double(ds) / elapsed);
        }
        s.totalRate = s.receiveRate + s.sendRate;
        const TqString transport = transportName_(p.kind);
        const TqString summary = endpointSummary_(p.localAddress, p.localPort, p.peerAddress, p.peerPort);
        s.socketId = socketId;
        s.consumerId = d.consumerId;
        s.consumerLabel = d.consumerLabel;
        // The consumer label falls back to the endpoint summary, then to the transport name, as in
        // 'UDP consumer'.
        if (s.consumerLabel.isEmpty())
            s.consumerLabel = summary;
        if (s.consumerLabel.isEmpty())
            s.consumerLabel = transport + TqString(" consumer");
        s.consumerClassName = d.consumerClassName;
        // The registered class name wins; the described one is used only when none was recorded.
        s.className = p.className.isEmpty() ? d.socketClassName : p.className;
        s.transportKind = p.kind;
        s.transportName = transport;
        s.localAddress = p.localAddress;
        s.localPort = p.localPort;
        s.peerAddress = p.peerAddress;
        s.peerPort = p.peerPort;
        s.endpointSummary = summary;
        s.bytesReceived = received;
        s.bytesSent = sent;
        s.datagramsReceived = r.datagramsReceived.load(std::memory_order_relaxed);
        s.datagramsSent = r.datagramsSent.load(std::memory_order_relaxed);
        s.datagramsDropped = r.datagramsDropped.load(std::memory_order_relaxed);
        s.peakQueueDepth = r.peakQueueDepth.load(std::memory_order_relaxed);
        s.queueDepth = r.queueDepth.load(std::memory_order_relaxed);
        s.lastActivityNs = r.lastActivityNs.load(std::memory_order_relaxed);
        s.open = r.open.load(std::memory_order_relaxed);
        // The status reads closed when the open flag is clear, idle when open with no traffic
        // since the last sample, and active otherwise.
        s.status = !s.open ? TqString("closed") : (s.totalRate == 0 ? TqString("idle") : TqString("active"));
        TqString label = d.socketLabel;
        if (label.isEmpty())
            label = s.className;
        if (label.isEmpty())
            label = transport + TqString(" socket");
        // Endpoints are appended after two spaces unless they equal the label: 'TqUdpSocket' with
        // '*:5353' becomes 'TqUdpSocket  *:5353'.
        if (!summary.isEmpty() && summary != label)
            label = label + TqString("  ") + summary;
        s.label = label;

        receiveSum += s.receiveRate;
        sendSum += s.sendRate;
        sample.bytesReceived += s.bytesReceived;
        sample.bytesSent += s.bytesSent;
        if (s.open)
            ++sample.openSockets;
        if (s.totalRate != 0)
            ++sample.activeSockets;

        // Maps a consumer id to its position in sample.consumers; those positions hold only until
        // the consumers are sorted after this loop.
        auto found = consumerIndex.find(s.consumerId);
        if (found == consumerIndex.end()) {
            TqSocketTrafficConsumerSnapshot c;
            c.consumerId = s.consumerId;
            c.label = s.consumerLabel;
            c.className = d.consumerClassName;
            sample.consumers.push_back(std::move(c));
            found = consumerIndex.emplace(s.consumerId, sample.consumers.size() - 1).first;
        }
        TqSocketTrafficConsumerSnapshot& c = sample.consumers[found->second];
        ++c.socketCount;
        if (s.open)
            ++c.openSocketCount;
        c.receiveRate += s.receiveRate;
        c.sendRate += s.sendRate;
        c.totalRate += s.totalRate;
        c.bytesReceived += s.bytesReceived;
        c.bytesSent += s.bytesSent;
        // A consumer's last activity is that of its most recently active socket.
        c.lastActivityNs = std::max(c.lastActivityNs, s.lastActivityNs);
        c.sockets.push_back(s);
        sample.sockets.push_back(std::move(s));
    }
    sample.receiveRate = receiveSum;
    sample.sendRate = sendSum;
    sample.totalRate = receiveSum + sendSum;
    sample.consumerCount = sample.consumers.size();
    for (TqSocketTrafficConsumerSnapshot& c : sample.consumers) {
        // The share is a percentage of the process total: a consumer at 300 of 1200 bytes per
        // second gets 25.0, and with no traffic every share is 0.
        c.share = sample.totalRate == 0 ? 0.0 : double(c.totalRate) * 100.0 / double(sample.totalRate);
        // A consumer reads closed only when none of its sockets is open.
        c.status = c.openSocketCount == 0 ? TqString("closed")
                                          : (c.totalRate == 0 ? TqString("idle") : TqString("active"));
        sortSockets(c.sockets);
    }
    std::sort(sample.consumers.begin(), sample.consumers.end(), [](const auto& a, const auto& b) {
        return byRateThenLabel(a.totalRate, a.label, b.totalRate, b.label);
    });
    sortSockets(sample.sockets);
    if (!sample.consumers.empty()) {
        sample.topConsumerId = sample.consumers.front().consumerId;
        sample.topConsumerLabel = sample.consumers.front().label;
        sample.topConsumerShare = sample.consumers.front().share;
    }
    // Committed only after the sample is complete, so the next sample measures its rates from this
    // one.
    baselines_ = std::move(newBaselines);
    resetPending_ = false;
    lastSampleNs_ = sample.timeNs;
}
