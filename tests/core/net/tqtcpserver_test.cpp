/*
 * Tests a TCP server that lives on an event loop thread. The tests cover the address forms it can
 * listen on, refused binds, listening again, the order and batching of accepted connections,
 * closing with connections still queued, the pending-queue cap, deleting the server from its own
 * signal, and running out of descriptors in a child process. The fixture's server and its taken
 * sockets are touched only inside on() calls. Raw client descriptors stay on the test thread in
 * clients_. Each test creates the server, listens, connects raw clients and then waits until the
 * server has accepted or announced them.
 */
#include "core/net/tqtcpserver.h"

#include "core/net/tqsockettrafficregistry.h"
#include "core/net/tqtcpsocket.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqchildprocess.h"
#include "support/tqlogcapture.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using tqtest::waitFor;

namespace {

// Takes every announced connection into `taken` (on the server's thread).
void takeAll(TqTcpServer* server, std::vector<TqTcpSocket*>& taken) {
    // The slot pulls connections until nextPendingConnection returns null, so each announcement
    // leaves the queue empty. `taken` is captured by reference and must outlive the connection.
    TqObject::connect(server, &TqTcpServer::newConnection, [server, &taken] {
        while (TqTcpSocket* socket = server->nextPendingConnection())
            taken.push_back(socket);
    });
}

class TqTcpServerTest : public tqtest::NetLoopTest {
protected:
    // Sockets are deleted before the server, and both are deleted inside on(). Client descriptors
    // are closed only afterwards, on the test thread.
    void TearDown() override {
        on([this] {
            for (TqTcpSocket* socket : taken_)
                delete socket;
            taken_.clear();
            delete server_;
            server_ = nullptr;
        });
        for (int fd : clients_)
            ::close(fd);
    }
    // With take false nothing drains the queue, so accepted connections wait in the server until a
    // test pulls them itself.
    void makeServer(bool take = true) {
        on([&] {
            server_ = new TqTcpServer();
            if (take)
                takeAll(server_, taken_);
        });
    }
    // Port 0 asks for any free port; tests read the chosen one back through boundPort().
    bool listen(const std::string& address, unsigned short port = 0) {
        bool ok = false;
        on([&] { ok = server_->listen(TqString(address), port); });
        return ok;
    }
    std::size_t takenCount() {
        std::size_t n = 0;
        on([&] { n = taken_.size(); });
        return n;
    }

    TqTcpServer* server_ = nullptr;
    std::vector<TqTcpSocket*> taken_;
    std::vector<int> clients_;
};

// A single server listens on each address form in turn, and each listen replaces the previous
// binding. An empty text and "::" both give a dual-stack IPv6 listener, and brackets and spaces
// around "::1" are accepted.
TEST_F(TqTcpServerTest, ListenAddressForms) {
    const bool v6 = tqtest::hasIpv6Loopback();
    struct Case {
        const char* text;
        int family;
        bool dualStack;
        const char* bound;
        std::vector<const char*> reachable;
    } cases[] = {
        {"", AF_INET6, true, "::", {"127.0.0.1", "::1"}},
        {" [::1] ", AF_INET6, false, "::1", {"::1"}},
        {"0.0.0.0", AF_INET, false, "0.0.0.0", {"127.0.0.1"}},
        {"::", AF_INET6, true, "::", {"127.0.0.1", "::1"}},
        {"127.0.0.1", AF_INET, false, "127.0.0.1", {"127.0.0.1"}},
    };
    makeServer();
    for (const Case& c : cases) {
        // IPv6 cases are skipped when the host has no IPv6 loopback, and only IPv4 forms run.
        if (c.family == AF_INET6 && !v6)
            continue;
        SCOPED_TRACE(std::string("address '") + c.text + "'");
        ASSERT_TRUE(listen(c.text));
        unsigned short port = 0;
        int family = 0;
        bool dual = false;
        std::string bound;
        on([&] {
            port = server_->boundPort();
            family = server_->addressFamily();
            dual = server_->isDualStack();
            bound = server_->boundAddress().toStdString();
        });
        EXPECT_NE(port, 0);
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(dual, c.dualStack);
        EXPECT_EQ(bound, c.bound);
        // taken_ keeps growing across cases, so each case counts only what exceeds `before`.
        const std::size_t before = takenCount();
        std::vector<std::string> peers;
        for (const char* host : c.reachable) {
            const int fd = tqtest::rawConnect(host, port);
            ASSERT_GE(fd, 0) << host;
            clients_.push_back(fd);
        }
        // Exactly one accepted socket is expected per reachable host. For "" that is two: one IPv4
        // and one IPv6 client.
        ASSERT_TRUE(waitFor([&] { return takenCount() == before + c.reachable.size(); }));
        on([&] {
            for (std::size_t i = before; i < taken_.size(); ++i) {
                EXPECT_TRUE(taken_[i]->isOpen());
                // peerAddress lives in the traffic entry and is read under that entry's mutex.
                std::lock_guard<std::mutex> lock(taken_[i]->trafficEntry()->mutex);
                peers.push_back(taken_[i]->trafficEntry()->peerAddress.toStdString());
            }
        });
        // An IPv4 client of a dual-stack listener shows as its IPv4 address.
        for (std::size_t i = 0; i < peers.size(); ++i)
            EXPECT_EQ(peers[i], c.reachable[i]);
        // Applies to " [::1] ": the listener is IPv6 without dual stack, so an IPv4 connect to the
        // same port must fail.
        if (c.family == AF_INET6 && !c.dualStack) {
            const int v4 = tqtest::rawConnect("127.0.0.1", port);
            EXPECT_LT(v4, 0) << "an IPv6-only listener takes no IPv4 client";
            if (v4 >= 0)
                ::close(v4);
        }
    }
}

// A raw listener with backlog 1 holds busyPort, so the second case hits EADDRINUSE. Each refusal
// must log exactly one error line under the server's category and leave the server neither
// listening nor bound.
TEST_F(TqTcpServerTest, RefusedAddresses) {
    std::uint16_t busyPort = 0;
    const int busy = tqtest::rawListen("127.0.0.1", 1, &busyPort);
    ASSERT_GE(busy, 0);
    struct Case {
        std::string text;
        unsigned short port;
        std::string logged;
    } cases[] = {
        {"[]", 0, "invalid bind address: []"},
        {"127.0.0.1", busyPort, std::string("bind failed: ") + std::strerror(EADDRINUSE)},
    };
    makeServer();
    for (const Case& c : cases) {
        TqLogCapture log;
        EXPECT_FALSE(listen(c.text, c.port)) << c.text;
        // The full line, with level and category, is matched, so a change in message wording
        // breaks this check.
        EXPECT_EQ(log.count("[ERROR] [tq.core.io.tqtcpserver] " + c.logged), 1u) << c.text;
        bool listening = true;
        on([&] { listening = server_->isListening() || server_->boundPort() != 0; });
        EXPECT_FALSE(listening);
    }
    ::close(busy);
}

// Listening again on the same address with the port already bound keeps the existing listener, and
// a connection still arrives. Passing port 0 instead rebinds to a new port and closes the old one.
TEST_F(TqTcpServerTest, ListenAgainKeepsOrRebinds) {
    makeServer();
    ASSERT_TRUE(listen("127.0.0.1"));
    unsigned short port = 0;
    on([&] { port = server_->boundPort(); });
    ASSERT_TRUE(listen("127.0.0.1", port));
    const int fd = tqtest::rawConnect("127.0.0.1", port);
    ASSERT_GE(fd, 0) << "the same listener is still there";
    clients_.push_back(fd);
    ASSERT_TRUE(waitFor([&] { return takenCount() == 1; }));

    ASSERT_TRUE(listen("127.0.0.1", 0));
    unsigned short second = 0;
    on([&] { second = server_->boundPort(); });
    EXPECT_NE(second, port);
    EXPECT_LT(tqtest::rawConnect("127.0.0.1", port), 0) << "the old port is closed";
}

// makeServer(false) keeps the three connections queued, so the test can pull them in order and
// match each peer port against the client's local port.
TEST_F(TqTcpServerTest, ConnectionsOfOneReadinessQueueInAcceptOrder) {
    makeServer(false);
    ASSERT_TRUE(listen("127.0.0.1"));
    unsigned short port = 0;
    int announced = 0;
    on([&] {
        port = server_->boundPort();
        // An empty queue yields null, not an error.
        EXPECT_EQ(server_->nextPendingConnection(), nullptr);
        TqObject::connect(server_, &TqTcpServer::newConnection, [&announced] { ++announced; });
    });
    std::vector<std::uint16_t> clientPorts;
    {
        // The loop is held while the three connect, so one readiness run accepts them all. Each is
        // in the kernel's accept queue before the next connects, so the queue's order is theirs.
        tqtest::LoopGate gate(loop_);
        for (int i = 0; i < 3; ++i) {
            const int fd = tqtest::rawConnect("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            clients_.push_back(fd);
            clientPorts.push_back(tqtest::localPort(fd));
            // Waiting until the kernel's accept queue holds i+1 entries fixes the order before the
            // next client connects.
            ASSERT_TRUE(waitFor([&] { return tqtest::acceptQueueLength(port) == i + 1; }));
        }
    }
    // newConnection fires once per accepted connection, even when all three come from one
    // readiness.
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        on([&] { n = announced; });
        return n == 3;
    }));
    on([&] {
        for (std::uint16_t expected : clientPorts) {
            TqTcpSocket* socket = server_->nextPendingConnection();
            ASSERT_NE(socket, nullptr);
            std::lock_guard<std::mutex> lock(socket->trafficEntry()->mutex);
            EXPECT_EQ(socket->trafficEntry()->peerPort, expected);
            taken_.push_back(socket);
        }
        EXPECT_EQ(server_->nextPendingConnection(), nullptr);
    });
}

// A server that takes and serves each connection at once, with clients that come straight back,
// never finds the backlog empty: one readiness of the listener takes a bounded batch, so work posted
// meanwhile (here: by the first announcement) runs before the rest of the backlog is accepted.
TEST_F(TqTcpServerTest, OneReadinessTakesABoundedBatch) {
    // announcedWhenOtherWorkRan stays -1 until the posted work runs. Once it runs, it records how
    // many connections had been announced at that moment.
    constexpr int kClients = 100;
    makeServer(false);
    ASSERT_TRUE(listen("127.0.0.1"));
    unsigned short port = 0;
    int announced = 0;
    int announcedWhenOtherWorkRan = -1;
    on([&] {
        port = server_->boundPort();
        TqObject::connect(server_, &TqTcpServer::newConnection, [&] {
            while (TqTcpSocket* socket = server_->nextPendingConnection()) {
                taken_.push_back(socket);
                // Work is posted only on the first announcement. If one readiness accepted all 100
                // before the posted work ran, seen would be 100 and fail the upper bound.
                if (++announced == 1)
                    TqCoreApplication::instance()->postEventOnLane(
                        [&] { announcedWhenOtherWorkRan = announced; }, TqFiberLane::Lane2);
            }
        });
    });
    {
        tqtest::LoopGate gate(loop_);
        for (int i = 0; i < kClients; ++i) {
            const int fd = tqtest::rawConnect("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            clients_.push_back(fd);
        }
    }
    // All 100 must still be announced eventually, batch after batch.
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        on([&] { n = announced; });
        return n == kClients;
    }));
    int seen = -1;
    on([&] { seen = announcedWhenOtherWorkRan; });
    EXPECT_GE(seen, 1);
    EXPECT_LT(seen, kClients);
}

// close() stops listening and resets boundPort to 0. An already accepted socket stays queued in
// the server and remains writable.
TEST_F(TqTcpServerTest, CloseLeavesQueuedConnectionsUsable) {
    makeServer(false);
    ASSERT_TRUE(listen("127.0.0.1"));
    unsigned short port = 0;
    on([&] { port = server_->boundPort(); });
    const int fd = tqtest::rawConnect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    clients_.push_back(fd);
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        on([&] { n = server_->pendingConnectionCount(); });
        return n == 1;
    }));
    on([&] {
        server_->close();
        EXPECT_FALSE(server_->isListening());
        EXPECT_EQ(server_->boundPort(), 0);
        TqTcpSocket* socket = server_->nextPendingConnection();
        ASSERT_NE(socket, nullptr);
        taken_.push_back(socket);
        EXPECT_TRUE(socket->write(TqString("still here")));
    });
    // The client reads the 10 bytes written by the queued socket after the server was closed.
    EXPECT_EQ(tqtest::recvUpTo(fd, 10), "still here");
}

// The cap of 2 is set before listen. All five connects still succeed because the kernel backlog
// holds the connections the server leaves unaccepted.
TEST_F(TqTcpServerTest, FullQueueStopsAcceptingUntilAConnectionIsTaken) {
    makeServer(false);
    unsigned short port = 0;
    on([&] { server_->setMaxPendingConnections(2); });
    ASSERT_TRUE(listen("127.0.0.1"));
    on([&] { port = server_->boundPort(); });
    for (int i = 0; i < 5; ++i) {
        const int fd = tqtest::rawConnect("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        clients_.push_back(fd);
    }
    auto pending = [&] {
        int n = 0;
        on([&] { n = server_->pendingConnectionCount(); });
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return pending() == 2; }));
    // The other three wait in the kernel's backlog; a few more turns of the loop take none of them.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_EQ(pending(), 2);

    // Each take frees one slot, and the server must resume accepting. Five rounds of waiting for
    // one pending connection and taking it empty the backlog.
    for (int taken = 0; taken < 5; ++taken) {
        ASSERT_TRUE(waitFor([&] { return pending() >= 1; })) << "after " << taken;
        on([&] { taken_.push_back(server_->nextPendingConnection()); });
    }
    EXPECT_EQ(pending(), 0);
}

// The slot deletes the server on the first announcement. The other two connections must never be
// announced, and the first one, still queued, is destroyed with the server.
TEST_F(TqTcpServerTest, ServerDeletedFromItsNewConnectionSlot) {
    makeServer(false);
    ASSERT_TRUE(listen("127.0.0.1"));
    unsigned short port = 0;
    std::atomic<int> announced{0};
    on([&] {
        port = server_->boundPort();
        TqObject::connect(server_, &TqTcpServer::newConnection, [this, &announced] {
            ++announced;
            delete server_;
            server_ = nullptr;
        });
    });
    {
        tqtest::LoopGate gate(loop_);
        for (int i = 0; i < 3; ++i) {
            const int fd = tqtest::rawConnect("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            clients_.push_back(fd);
        }
    }
    ASSERT_TRUE(waitFor([&] { return announced.load() == 1; }));
    // Draining after the first announcement shows that no further signal reaches the deleted
    // server.
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_EQ(announced.load(), 1);
    // The queued socket went with the server: its client sees the end of stream.
    EXPECT_EQ(tqtest::recvUpTo(clients_[0], 0), "");
}

// ---------------------------------------------------------------------------------------------
// Out of descriptors: run in a fresh child process whose descriptor limit leaves room for only two
// accepted connections.

// The descriptor limit at which exactly `free` descriptor numbers are unused.
rlim_t limitLeaving(int free) {
    // Counts closed descriptor numbers upward from 0, where fcntl F_GETFD fails, until `free` are
    // found, then returns the next number. For example, with 0–4 open and free 3, numbers 5, 6 and
    // 7 are counted and 8 is returned, so a limit of 8 leaves exactly those three usable.
    int unused = 0;
    int fd = 0;
    for (; unused < free; ++fd)
        unused += ::fcntl(fd, F_GETFD) == -1;
    return rlim_t(fd);
}

// Adds user and system CPU time of this process, in seconds.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each distinct nonzero return marks the step that failed, and the parent reports it as the exit
// code.
TQ_CHILD_ENTRY(serverAtDescriptorLimit) {
    constexpr int kClients = 6;
    TqLogCapture log;
    tq::atomic::Thread loop("fdLimitLoop");
    if (!loop.start())
        return 2;
    TqTcpServer* server = nullptr;
    std::vector<TqTcpSocket*> taken;
    unsigned short port = 0;
    tqtest::runOn(loop, [&] {
        server = new TqTcpServer();
        takeAll(server, taken);
        if (server->listen("127.0.0.1", 0))
            port = server->boundPort();
    });
    if (port == 0)
        return 3;
    // A few spare descriptors for the loop's own needs, the clients, and two accepted connections.
    tqtest::drain(loop);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered. It leaves kClients+2 free numbers, and the six clients below
    // use six of them.
    limit.rlim_cur = limitLeaving(kClients + 2);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 4;
    // The client descriptors exist before the first connect, so the server can only ever take the
    // two left over.
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 5;
        clients.push_back(fd);
    }
    sockaddr_storage address;
    socklen_t length;
    tqtest::loopbackAddress("127.0.0.1", port, address, length);
    for (int fd : clients) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            return 5;
    }
    auto takenCount = [&] {
        std::size_t n = 0;
        tqtest::runOn(loop, [&] { n = taken.size(); });
        return n;
    };
    // The first accept that finds no descriptor must be logged.
    if (!waitFor([&] { return log.count("accept failed: ") >= 1; }))
        return 6;
    // Exactly the two leftover descriptors can hold accepted connections.
    if (takenCount() != 2) {
        std::fprintf(stderr, "accepted %zu before running out\n", takenCount());
        return 7;
    }
    // While out of descriptors the server neither spins nor logs on every turn.
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    // For 600 ms no second failure line may appear while the remaining connections wait.
    const bool relogged = waitFor([&] { return log.count("accept failed: ") > 1; }, std::chrono::milliseconds(600));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    if (relogged) {
        std::fprintf(stderr, "logged %zu times\n", log.count("accept failed: "));
        return 8;
    }
    // Using more than half the wall time in CPU counts as spinning on a listener that stays
    // readable.
    if (cpu > wall * 0.5) {
        std::fprintf(stderr, "cpu %.3f s in %.3f s\n", cpu, wall);
        return 9;
    }
    // The one failure logged must carry EMFILE's message.
    if (log.count(std::string("accept failed: ") + std::strerror(EMFILE)) != 1)
        return 10;
    // Freeing descriptors lets the waiting connections in.
    tqtest::runOn(loop, [&] {
        for (TqTcpSocket* socket : taken)
            delete socket;
        taken.clear();
    });
    // total starts at 2 for the connections counted and deleted just before.
    std::size_t total = 2;
    const bool rest = waitFor([&] {
        std::size_t n = 0;
        // Each poll deletes the sockets accepted since the last one, which frees descriptors for
        // the next accepts, and adds their count until all six are seen.
        tqtest::runOn(loop, [&] {
            n = taken.size();
            for (TqTcpSocket* socket : taken)
                delete socket;
            taken.clear();
        });
        total += n;
        return total == std::size_t(kClients);
    });
    if (!rest) {
        std::fprintf(stderr, "accepted %zu of %d\n", total, kClients);
        return 11;
    }
    // The server is deleted on its own loop before the clients close and the loop thread stops.
    tqtest::runOn(loop, [&] { delete server; });
    for (int fd : clients)
        ::close(fd);
    loop.quit();
    loop.join();
    return 0;
}

TEST(TqTcpServerLimits, OutOfDescriptorsBacksOffAndRecovers) {
#ifdef TQ_SANITIZE
    // The sanitizers' own checks open descriptors (a pipe to probe memory) and fail, reporting
    // errors of their own, while the child is out of descriptors.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    // The scenario runs in a child so that the lowered descriptor limit does not affect the rest
    // of the test run. A failure shows the child's exit code, signal and stderr.
    const tqtest::ChildResult result = tqtest::runChildEntry("serverAtDescriptorLimit");
    EXPECT_TRUE(result.succeeded()) << "exit " << result.exitCode << " signal " << result.termSignal << "\n"
                                    << result.err;
}

} // namespace
