/*
 * Tests the socket traffic registry. Each object has one shared record: registering it again
 * returns the same record with its byte counts kept, open cleared and transport and class
 * refreshed, while null registers nothing. A TqTcpSocket registers on construction and leaves the
 * registry on deletion, yet a copy of its record stays readable. The endpoint summary and name
 * helpers are checked case by case.
 */
#include "core/net/tqsockettrafficregistry.h"

#include "core/net/tqtcpsocket.h"
#include "core/object/tqobject.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace traffic = tq_socket_traffic_monitor;

namespace {

bool registered(const TqObject* object) {
    // records_ gives a snapshot, and records are matched only by comparing object pointers.
    const auto records = traffic::records_();
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r->object == object; });
}

TEST(TqSocketTrafficRegistry, RegisteringAgainReusesTheRecord) {
    TqObject object;
    const auto first = traffic::registerSocket(&object, TqSocketTrafficTransportKind::Tcp);
    ASSERT_TRUE(first);
    first->addSent(42);
    first->open.store(true);
    const auto second = traffic::registerSocket(&object, TqSocketTrafficTransportKind::Tls);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->bytesSent.load(), 42u);
    // Set true above, yet cleared by the second registration.
    EXPECT_FALSE(second->open.load());
    {
        std::lock_guard<std::mutex> lock(second->mutex);
        EXPECT_EQ(second->transportKind, TqSocketTrafficTransportKind::Tls);
        EXPECT_EQ(second->className, TqString("TqObject"));
    }
    traffic::unregisterSocket(&object);
    EXPECT_FALSE(registered(&object));
}

TEST(TqSocketTrafficRegistry, NullObjectRegistersNothing) {
    const std::size_t before = traffic::records_().size();
    EXPECT_FALSE(traffic::registerSocket(nullptr, TqSocketTrafficTransportKind::Udp));
    EXPECT_EQ(traffic::records_().size(), before);
}

TEST(TqSocketTrafficRegistry, CopiedRecordOutlivesItsSocket) {
    auto* socket = new TqTcpSocket();
    ASSERT_TRUE(registered(socket));
    // The copied list holds shared pointers, which keep the record alive after the socket is
    // deleted.
    const auto copied = traffic::records_();
    const auto it = std::find_if(copied.begin(), copied.end(), [&](const auto& r) { return r->object == socket; });
    ASSERT_NE(it, copied.end());
    const traffic::SocketStatePtr record = *it;
    delete socket;
    // The stale pointer is only compared, never dereferenced.
    EXPECT_FALSE(registered(record->object));
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->className, TqString("TqTcpSocket"));
    EXPECT_EQ(record->transportKind, TqSocketTrafficTransportKind::Tcp);
}

TEST(TqSocketTrafficRegistry, EndpointSummary) {
    struct Case {
        const char* local;
        unsigned short localPort;
        const char* peer;
        unsigned short peerPort;
        const char* expected;
    } cases[] = {
        {"10.0.0.2", 50000, "192.0.2.1", 443, "10.0.0.2:50000 -> 192.0.2.1:443"},
        {"", 5353, "", 0, "*:5353"},
        {"", 0, "192.0.2.1", 443, "192.0.2.1:443"},
        {"", 0, "", 0, ""},
        {"::1", 0, "", 0, "::1"},
        {"", 0, "", 80, "*:80"},
    };
    // Both sides give "local -> peer"; only a local port gives "*:port"; only a peer gives the
    // peer alone; an address without a port prints bare; and a lone peer port 80 is shown as
    // "*:80".
    for (const Case& c : cases)
        EXPECT_EQ(traffic::endpointSummary_(c.local, c.localPort, c.peer, c.peerPort), TqString(c.expected))
            << c.local << ":" << c.localPort << " " << c.peer << ":" << c.peerPort;
}

TEST(TqSocketTrafficRegistry, Names) {
    EXPECT_EQ(traffic::transportName_(TqSocketTrafficTransportKind::Tcp), TqString("TCP"));
    EXPECT_EQ(traffic::transportName_(TqSocketTrafficTransportKind::Udp), TqString("UDP"));
    EXPECT_EQ(traffic::transportName_(TqSocketTrafficTransportKind::Tls), TqString("TLS"));
    // A kind outside the known values falls back to "TCP".
    EXPECT_EQ(traffic::transportName_(static_cast<TqSocketTrafficTransportKind>(7)), TqString("TCP"));

    TqTcpSocket socket;
    // The object name, once set, is preferred over the class name; null gives an empty label but
    // the class name "Unknown".
    EXPECT_EQ(traffic::preferredObjectLabel_(&socket), TqString("TqTcpSocket"));
    socket.setObjectName("control");
    EXPECT_EQ(traffic::preferredObjectLabel_(&socket), TqString("control"));
    EXPECT_EQ(traffic::preferredObjectLabel_(nullptr), TqString());
    EXPECT_EQ(traffic::objectClassName_(&socket), TqString("TqTcpSocket"));
    EXPECT_EQ(traffic::objectClassName_(nullptr), TqString("Unknown"));
}

} // namespace
