#pragma once

#include "core/net/tqsockettrafficregistry.h"
#include "core/loop/tqruntimeprofiler.h"

#include <cstdint>
#include <map>
#include <vector>

// One sample of the process's socket traffic.
struct TqSocketTrafficSample {
    std::int64_t timeNs = 0;
    bool firstSample = false;
    TqRuntimeIterationSnapshot iteration;
    std::uint64_t receiveRate = 0;
    std::uint64_t sendRate = 0;
    std::uint64_t totalRate = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t openSockets = 0;
    std::uint64_t activeSockets = 0;
    std::uint64_t consumerCount = 0;
    std::uint64_t topConsumerId = 0;
    TqString topConsumerLabel;
    double topConsumerShare = 0.0;
    std::vector<TqSocketTrafficConsumerSnapshot> consumers;
    std::vector<TqSocketTrafficSocketSnapshot> sockets;
};

// Receives the samples of a session, synchronously on the session's loop thread; it keeps only
// what it copies.
class TqSocketTrafficSampleSink {
public:
    virtual ~TqSocketTrafficSampleSink() = default;
    virtual void onSocketTrafficSample(const TqSocketTrafficSample& sample) = 0;
};

namespace tq_socket_traffic_monitor {
struct SocketBaseline_ {
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
};
} // namespace tq_socket_traffic_monitor

// Turns the socket traffic registry into periodic samples: per socket its rates since the previous
// sample, totals, datagram figures, endpoints and status, grouped by consumer (the nearest ancestor
// that is not itself a socket), sorted by traffic, with process-wide sums. Attached to a loop
// (TqCoreApplication::attachTelemetrySession), it is offered every iteration and samples when its
// minimum interval has passed. It is idle until it has a sink and is enabled.
//
// Socket objects are only asked for their names, parents and class lists on their own thread: the
// sockets of other threads are described there, the loop waiting a bounded time for the answer; a
// socket whose thread does not answer in time is shown from its traffic record alone.
//
// Thread affinity: used on the thread of the loop it is attached to; configure it before attaching.
class TqSocketTrafficTelemetrySession : public TqRuntimeTelemetrySession {
public:
    TqSocketTrafficTelemetrySession() = default;

    void setSink(TqSocketTrafficSampleSink* sink) { sink_ = sink; }
    // Microseconds between samples; 0 or less samples on every iteration.
    void setMinimumIntervalUs(std::int64_t us) { minimumIntervalUs_ = us; }
    void setIncludeTcp(bool on) { includeTcp_ = on; }
    void setIncludeUdp(bool on) { includeUdp_ = on; }
    void setIncludeTls(bool on) { includeTls_ = on; }
    void setEnabled(bool on) { enabled_ = on; }
    // The next sample starts afresh (zero rates) and ignores the minimum interval.
    void requestReset() { resetPending_ = true; }
    // How long a sample waits for another thread to describe its sockets.
    void setDescribeTimeoutMs(int ms) { describeTimeoutMs_ = ms; }

    void onDetached() override;
    void updateIterationSnapshot(const TqRuntimeIterationSnapshot& snapshot) override;

    void buildSample_(TqSocketTrafficSample& sample);

private:
    TqSocketTrafficSampleSink* sink_ = nullptr;
    std::int64_t minimumIntervalUs_ = 0;
    bool includeTcp_ = true;
    bool includeUdp_ = true;
    bool includeTls_ = true;
    bool enabled_ = true;
    bool resetPending_ = false;
    std::int64_t lastSampleNs_ = 0;
    int describeTimeoutMs_ = 200;
    std::map<std::uint64_t, tq_socket_traffic_monitor::SocketBaseline_> baselines_;
};
