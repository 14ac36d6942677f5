/*
 * These tests check the socket traffic telemetry session, which turns the live sockets into
 * samples of per-socket rates and per-consumer totals and hands each sample to a sink. The fixture
 * sets a Recorder as the sink, and sample() makes the session take exactly one sample on the loop
 * thread and returns it. Rates are byte differences between two samples divided by the time
 * between them, so each test first takes a baseline sample, then sends traffic, then samples
 * again. Consumers are the owning parent object or, for a socket without a parent, the socket
 * itself.
 */
#include "core/net/tqsockettraffictelemetrysession.h"

#include "core/net/tqhttpclient.h"
#include "core/net/tqudpsocket.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

using tqtest::waitFor;

namespace {

// Collects every sample under a mutex, because the session calls it on the loop thread while the
// test thread reads size() and last().
struct Recorder : TqSocketTrafficSampleSink {
    std::mutex mutex;
    std::vector<TqSocketTrafficSample> samples;
    void onSocketTrafficSample(const TqSocketTrafficSample& sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(sample);
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    // Only valid once at least one sample has arrived; back() on an empty vector is undefined.
    TqSocketTrafficSample last() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.back();
    }
};

// A socket's id is its object address as an integer, so lookup is by pointer; nullptr when the
// sample has no such socket, which callers guard with ASSERT_TRUE.
const TqSocketTrafficSocketSnapshot* findSocket(const TqSocketTrafficSample& sample, const TqObject* socket) {
    for (const auto& s : sample.sockets)
        if (s.socketId == reinterpret_cast<std::uintptr_t>(socket))
            return &s;
    return nullptr;
}

const TqSocketTrafficConsumerSnapshot* findConsumer(const TqSocketTrafficSample& sample, const TqObject* consumer) {
    for (const auto& c : sample.consumers)
        if (c.consumerId == reinterpret_cast<std::uintptr_t>(consumer))
            return &c;
    return nullptr;
}

class TqSocketTrafficTelemetryTest : public tqtest::NetLoopTest {
protected:
    void SetUp() override {
        NetLoopTest::SetUp();
        // The sink is set before any sample is taken, so the first recorded sample is the
        // session's first.
        session_.setSink(&recorder_);
    }
    void TearDown() override {
        // The objects were made on the loop thread, so they are deleted there too.
        on([this] {
            delete owner_;
            delete loose_;
            owner_ = nullptr;
            loose_ = nullptr;
        });
    }
    // A sample taken now on the loop thread.
    TqSocketTrafficSample sample() {
        const std::size_t before = recorder_.size();
        // An empty iteration snapshot is enough to drive a sample; the session reads the sockets
        // itself.
        on([this] { session_.updateIterationSnapshot(TqRuntimeIterationSnapshot{}); });
        // Exactly one new sample: a missed or doubled sample here would make last() return the
        // wrong one.
        EXPECT_EQ(recorder_.size(), before + 1);
        return recorder_.last();
    }
    // A consumer "meshRelay" owning a bound UDP socket, and a socket without parent sending to it.
    void makeSockets() {
        on([this] {
            owner_ = new TqObject();
            owner_->setObjectName("meshRelay");
            owned_ = new TqUdpSocket(owner_);
            // Port 0 lets the system pick a free port, read back through localPort().
            ASSERT_TRUE(owned_->bind("127.0.0.1", 0));
            loose_ = new TqUdpSocket();
            // The loose socket targets the owned one, so the same bytes count once as sent and
            // once as received.
            ASSERT_TRUE(loose_->connectToHost("127.0.0.1", owned_->localPort()));
        });
    }

    TqSocketTrafficTelemetrySession session_;
    Recorder recorder_;
    TqObject* owner_ = nullptr;
    TqUdpSocket* owned_ = nullptr;
    TqUdpSocket* loose_ = nullptr;
};

TEST_F(TqSocketTrafficTelemetryTest, EmptyRegistryGivesAnEmptySample) {
    const TqSocketTrafficSample s = sample();
    EXPECT_TRUE(s.firstSample);
    EXPECT_TRUE(s.sockets.empty());
    EXPECT_TRUE(s.consumers.empty());
    EXPECT_EQ(s.totalRate, 0u);
    EXPECT_EQ(s.consumerCount, 0u);
    EXPECT_EQ(s.topConsumerId, 0u);
    EXPECT_TRUE(s.topConsumerLabel.isEmpty());
}

TEST_F(TqSocketTrafficTelemetryTest, RatesConsumersSharesAndOrder) {
    makeSockets();
    const TqSocketTrafficSample first = sample();
    ASSERT_EQ(first.sockets.size(), 2u);
    EXPECT_TRUE(first.firstSample);
    for (const auto& s : first.sockets) {
        EXPECT_EQ(s.totalRate, 0u);
        // With no baseline, every rate in the first sample is zero and each socket is idle.
        EXPECT_EQ(s.status.toStdString(), "idle");
    }

    const std::string payload(1000, 'x');
    on([&] { ASSERT_EQ(loose_->writeDatagram(payload.data(), 1000), 1000); });
    // Sampling before the receiver has counted the datagram would give it a zero rate.
    ASSERT_TRUE(waitFor([&] { return owned_->bytesReceived() == 1000; }));
    const TqSocketTrafficSample second = sample();
    EXPECT_FALSE(second.firstSample);
    const double elapsed = double(second.timeNs - first.timeNs) / 1e9;
    // For example, 1000 bytes over 0.25 s gives 4000 bytes per second; the cast truncates like the
    // session's own result must for the exact comparisons below.
    const std::uint64_t expected = std::uint64_t(1000.0 / elapsed);

    const auto* receiver = findSocket(second, owned_);
    const auto* sender = findSocket(second, loose_);
    ASSERT_TRUE(receiver && sender);
    EXPECT_EQ(receiver->receiveRate, expected);
    EXPECT_EQ(sender->sendRate, expected);
    EXPECT_EQ(receiver->status.toStdString(), "active");
    EXPECT_EQ(receiver->consumerLabel.toStdString(), "meshRelay");
    EXPECT_EQ(receiver->transportName.toStdString(), "UDP");
    EXPECT_EQ(receiver->datagramsReceived, 1u);
    EXPECT_EQ(receiver->label.toStdString(),
              "TqUdpSocket  127.0.0.1:" + std::to_string(owned_->localPort()));
    // A socket without parent is its own consumer, named by its class.
    EXPECT_EQ(sender->consumerId, reinterpret_cast<std::uintptr_t>(loose_));
    EXPECT_EQ(sender->consumerLabel.toStdString(), "TqUdpSocket");

    ASSERT_EQ(second.consumers.size(), 2u);
    EXPECT_DOUBLE_EQ(second.consumers[0].share + second.consumers[1].share, 100.0);
    // The total adds the sender's send rate and the receiver's receive rate: 4000 + 4000 = 8000 in
    // the example above.
    EXPECT_EQ(second.totalRate, 2 * expected);
    EXPECT_EQ(second.activeSockets, 2u);
    EXPECT_EQ(second.openSockets, 2u);
    // Equal rates: consumers are ordered by label.
    EXPECT_EQ(second.consumers[0].label.toStdString(), "TqUdpSocket");
    EXPECT_EQ(second.topConsumerLabel.toStdString(), "TqUdpSocket");

    // Without traffic since: idle with no share; once closed: closed.
    on([&] { owned_->close(); });
    const TqSocketTrafficSample third = sample();
    const auto* relay = findConsumer(third, owner_);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->status.toStdString(), "closed");
    // A consumer whose only socket is closed gets no share of the total.
    EXPECT_EQ(relay->share, 0.0);
    const auto* looseConsumer = findConsumer(third, loose_);
    ASSERT_TRUE(looseConsumer);
    // The loose socket is still open but sent nothing since the second sample, so it is idle
    // rather than closed.
    EXPECT_EQ(looseConsumer->status.toStdString(), "idle");
}

TEST_F(TqSocketTrafficTelemetryTest, ExcludedSocketsKeepNoBaseline) {
    makeSockets();
    sample();
    const std::string payload(500, 'y');
    on([&] { ASSERT_EQ(loose_->writeDatagram(payload.data(), 500), 500); });
    ASSERT_TRUE(waitFor([&] { return owned_->bytesReceived() == 500; }));
    // While UDP is excluded, the sample leaves out both sockets and so both consumers.
    session_.setIncludeUdp(false);
    const TqSocketTrafficSample without = sample();
    EXPECT_TRUE(without.sockets.empty());
    EXPECT_TRUE(without.consumers.empty());
    // Sampled again, the counter has no baseline: all of it counts as new.
    session_.setIncludeUdp(true);
    const TqSocketTrafficSample again = sample();
    const double elapsed = double(again.timeNs - without.timeNs) / 1e9;
    const auto* receiver = findSocket(again, owned_);
    ASSERT_TRUE(receiver);
    // The receiver's whole 500 bytes count over the time since the excluded sample: with 0.5 s
    // between them, the rate is 1000.
    EXPECT_EQ(receiver->receiveRate, std::uint64_t(500.0 / elapsed));
}

TEST_F(TqSocketTrafficTelemetryTest, MinimumIntervalAndReset) {
    // One hour, so any second sample within this test would be too early.
    session_.setMinimumIntervalUs(3600LL * 1000 * 1000);
    on([this] {
        session_.updateIterationSnapshot({});
        session_.updateIterationSnapshot({});
    });
    // The second call falls inside the minimum interval and yields nothing.
    EXPECT_EQ(recorder_.size(), 1u);
    session_.requestReset();
    on([this] { session_.updateIterationSnapshot({}); });
    ASSERT_EQ(recorder_.size(), 2u);
    // A reset sample bypasses the interval and starts again without a baseline.
    EXPECT_TRUE(recorder_.last().firstSample);
    session_.setEnabled(false);
    session_.requestReset();
    on([this] { session_.updateIterationSnapshot({}); });
    // A disabled session records nothing, not even a requested reset.
    EXPECT_EQ(recorder_.size(), 2u);
}

TEST_F(TqSocketTrafficTelemetryTest, SocketsOfAnotherThreadAreDescribedThereAndLoopsDriveTheSession) {
    tq::atomic::Thread other("telemetryOther");
    ASSERT_TRUE(other.start());
    TqObject* remoteOwner = nullptr;
    ASSERT_TRUE(tqtest::runOn(other, [&] {
        remoteOwner = new TqObject();
        remoteOwner->setObjectName("offlineMesh");
        auto* socket = new TqUdpSocket(remoteOwner);
        // The socket is made and bound on the other thread, so it is never the loop thread's own.
        ASSERT_TRUE(socket->bind("127.0.0.1", 0));
    }));
    auto session = std::make_shared<TqSocketTrafficTelemetrySession>();
    Recorder recorder;
    session->setSink(&recorder);
    // Once attached, the application's loop drives the session itself, with no direct
    // updateIterationSnapshot call.
    on([&] { ASSERT_TRUE(TqCoreApplication::instance(false)->attachTelemetrySession(session)); });
    // The loop offers its sessions a snapshot after it has worked.
    ASSERT_TRUE(waitFor([&] {
        // Draining makes the loop do work, after which it offers the session a snapshot.
        tqtest::drain(loop_);
        return recorder.size() >= 1;
    }));
    // Detaching before reading stops further samples from arriving while the test inspects last().
    on([&] { TqCoreApplication::instance(false)->detachTelemetrySession(session); });
    const TqSocketTrafficSample s = recorder.last();
    ASSERT_TRUE(findConsumer(s, remoteOwner));
    EXPECT_EQ(findConsumer(s, remoteOwner)->label.toStdString(), "offlineMesh");
    // The remote owner and its socket belong to the other thread and are deleted there.
    ASSERT_TRUE(tqtest::runOn(other, [&] { delete remoteOwner; }));
}

TEST_F(TqSocketTrafficTelemetryTest, AnHttpClientIsTheConsumerOfItsConnection) {
    std::uint16_t port = 0;
    const int listener = tqtest::rawListen("127.0.0.1", 4, &port);
    ASSERT_GE(listener, 0);
    TqHttpClient* client = nullptr;
    on([&] {
        client = new TqHttpClient();
        client->setObjectName("accountApi");
        ASSERT_TRUE(client->request(TqHttpClient::Get, TqString("http://127.0.0.1:" + std::to_string(port) + "/")));
    });
    const TqSocketTrafficSample s = sample();
    const TqSocketTrafficConsumerSnapshot* consumer = findConsumer(s, client);
    ASSERT_TRUE(consumer);
    EXPECT_EQ(consumer->label.toStdString(), "accountApi");
    // The client already has one TCP connection to the listener, even though nothing accepts it.
    ASSERT_EQ(consumer->sockets.size(), 1u);
    EXPECT_EQ(consumer->sockets[0].transportName.toStdString(), "TCP");
    on([&] { delete client; });
    ::close(listener);
}

} // namespace
