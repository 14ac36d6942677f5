/*
 * These tests run a TLS server on the loop thread and probe it with openssl s_client, a TLS client
 * socket and raw connections. Test certificates are made once per suite; if that fails, every test
 * is skipped. Each accepted connection echoes its input and is counted in announced_, so a count
 * of zero shows that no failed handshake ever reached newConnection. Credentials are loaded
 * through reload() before listen(), and peerSubject() reports which certificate a server name got.
 */
#include "core/net/tqsslserver.h"

#include "core/net/tqsslsocket.h"
#include "support/tqchildprocess.h"
#include "support/tqlogcapture.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using tqtest::EventLog;
using tqtest::waitFor;

namespace {

class TqSslServerTest : public tqtest::NetLoopTest {
protected:
    static void SetUpTestSuite() {
        material_ = new tqtest::TlsMaterial();
        // Every leaf must be made, or ready_ stays false and SetUp skips the test before the
        // server exists.
        ready_ = material_->ok() && material_->makeLeaf("alpha", "alpha.example") &&
                 material_->makeLeaf("beta", "beta.alpha.example") && material_->makeLeaf("gamma", "gamma.example");
    }
    static void TearDownTestSuite() {
        delete material_;
        material_ = nullptr;
    }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        NetLoopTest::SetUp();
        on([this] {
            server_ = new TqSslServer();
            // Accepted connections echo what they receive.
            TqObject::connect(server_, &TqTcpServer::newConnection, [this] {
                while (TqTcpSocket* socket = server_->nextPendingConnection()) {
                    accepted_.push_back(socket);
                    // Atomic because the test thread polls it while the loop thread increments it.
                    ++announced_;
                    TqObject::connect(socket, &TqIODevice::readyRead, [socket] {
                        // Reads until an empty chunk, echoing everything buffered, so no input
                        // waits for another readyRead.
                        for (;;) {
                            const TqString chunk = socket->read(0);
                            if (chunk.isEmpty())
                                break;
                            socket->write(chunk);
                        }
                    });
                }
            });
        });
    }
    void TearDown() override {
        // A skipped test never made the server, so there is nothing to delete.
        if (!server_)
            return;
        on([this] {
            for (TqTcpSocket* socket : accepted_)
                delete socket;
            delete server_;
        });
    }

    // Builds an entry from server name, certificate path, key path and default flag.
    static TqTlsCredentialEntry entry(const std::string& host, const std::string& leaf, bool isDefault = false) {
        return {TqString(host), TqString(material_->path(leaf + ".pem")), TqString(material_->path(leaf + ".key")),
                isDefault};
    }
    bool reload(const TqList<TqTlsCredentialEntry>& entries) {
        bool ok = false;
        on([&] { ok = server_->reloadLocalCredentials(entries); });
        return ok;
    }
    bool listen() {
        bool ok = false;
        on([&] {
            // Port 0 picks a free port; boundPort() records it for the clients.
            ok = server_->listen("127.0.0.1", 0);
            port_ = server_->boundPort();
        });
        return ok;
    }
    // The subject line openssl s_client reports for a connection naming `serverName` (none: empty).
    std::string peerSubject(const std::string& serverName) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                         "-CAfile", material_->caFile(), "-brief"};
        if (serverName.empty()) {
            // Without a server name the client sends no name at all, so the server's fallback
            // choice is tested.
            argv.push_back("-noservername");
        } else {
            argv.push_back("-servername");
            argv.push_back(serverName);
        }
        const tqtest::ChildResult result = tqtest::runCommand(argv, {}, std::chrono::seconds(20));
        const std::string all = result.out + result.err;
        const std::size_t at = all.find("Peer certificate: ");
        // On failure the whole output is returned, so the failed expectation shows what openssl
        // said.
        if (at == std::string::npos)
            return "no certificate: " + all;
        // 18 is the length of "Peer certificate: "; the text up to the next newline, such as "CN =
        // alpha.example", is the subject.
        return all.substr(at + 18, all.find('\n', at) - at - 18);
    }

    static inline tqtest::TlsMaterial* material_ = nullptr;
    static inline bool ready_ = false;
    TqSslServer* server_ = nullptr;
    std::vector<TqTcpSocket*> accepted_;
    std::atomic<int> announced_{0};
    unsigned short port_ = 0;
};

TEST_F(TqSslServerTest, ServerNamePicksTheCertificate) {
    // The first entry is written in mixed case with a trailing dot, and the first case expects it
    // still to match "alpha.example".
    ASSERT_TRUE(reload({entry("Alpha.Example.", "alpha"), entry("beta.alpha.example", "beta")}));
    ASSERT_TRUE(listen());
    struct Case {
        const char* name;
        const char* subject;
    } cases[] = {
        {"alpha.example", "CN = alpha.example"},
        {"beta.alpha.example", "CN = beta.alpha.example"},
        {"other.example", "CN = alpha.example"},
        {"", "CN = alpha.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peerSubject(c.name), c.subject) << "server name '" << c.name << "'";
    }
}

TEST_F(TqSslServerTest, DefaultEntryServesUnknownNames) {
    // The empty-host entry marked as default serves names that no other entry matches.
    ASSERT_TRUE(reload({entry("alpha.example", "alpha"), entry("", "gamma", true)}));
    ASSERT_TRUE(listen());
    EXPECT_EQ(peerSubject("alpha.example"), "CN = alpha.example");
    EXPECT_EQ(peerSubject("unknown.example"), "CN = gamma.example");
}

TEST_F(TqSslServerTest, ReloadKeepsOpenConnectionsAndServesNewOnes) {
    ASSERT_TRUE(reload({entry("", "alpha")}));
    ASSERT_TRUE(listen());
    EventLog log;
    std::string received;
    std::mutex mutex;
    TqSslSocket* client = nullptr;
    on([&] {
        client = new TqSslSocket();
        client->setCaFile(TqString(material_->caFile()));
        client->setPeerHostName("alpha.example");
        TqObject::connect(client, &TqSslSocket::encrypted, [&log] { log.add("encrypted"); });
        TqObject::connect(client, &TqIODevice::readyRead, [&, client] {
            std::lock_guard<std::mutex> lock(mutex);
            for (TqString chunk = client->read(0); !chunk.isEmpty(); chunk = client->read(0))
                received.append(chunk.data(), chunk.size());
        });
        ASSERT_TRUE(client->connectToHostEncrypted("127.0.0.1", port_));
    });
    ASSERT_TRUE(log.waitFor("encrypted"));
    ASSERT_TRUE(waitFor([&] { return announced_.load() == 1; }));

    // The reload applies to new handshakes only: s_client now sees gamma while the open connection
    // carries on.
    ASSERT_TRUE(reload({entry("", "gamma")}));
    EXPECT_EQ(peerSubject("alpha.example"), "CN = gamma.example");

    // Both ways at once over the connection made with the old credentials.
    const std::string payload = tqtest::patternBytes(2 << 20, 5);
    on([&] { ASSERT_TRUE(client->write(TqString(payload.data(), payload.size()))); });
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size() == payload.size();
        },
        std::chrono::seconds(30)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(received == payload);
    on([&] { delete client; });
}

TEST_F(TqSslServerTest, FailedHandshakesAreNeverAnnounced) {
    ASSERT_TRUE(reload({entry("", "alpha")}));
    ASSERT_TRUE(listen());
    // Only the silent client meets the short bound; the plain-text client's failure comes first
    // however long this thread takes to send after connecting.
    struct Case {
        const char* what;
        std::string send;
        int handshakeTimeoutMs;
        const char* logged;
    } cases[] = {
        {"plain-text client", "GET / HTTP/1.0\r\n\r\n", int(tqtest::kPatience.count()),
         "TLS handshake failed or socket closed before encryption"},
        {"silent client", "", 300, "TLS handshake timed out, closing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The timeout is set per case before connecting, so each connection uses the value of its
        // own case.
        on([&] { server_->setHandshakeTimeout(c.handshakeTimeoutMs); });
        // A fresh capture each round, so the counts below cover one connection only.
        TqLogCapture capture;
        const int fd = tqtest::rawConnect("127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        if (!c.send.empty()) {
            ASSERT_TRUE(tqtest::sendAll(fd, c.send));
        }
        // The server ends the connection: the client reads to the end of stream.
        tqtest::recvUpTo(fd, 0, std::chrono::seconds(10));
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return capture.count(c.logged) == 1; }));
        ASSERT_TRUE(tqtest::drain(loop_));
        // Exactly one handshake line per failed connection: neither case logs both a failure and a
        // timeout.
        EXPECT_EQ(capture.count("[TqSslServer] TLS handshake"), 1u);
        // Failed handshakes never reach nextPendingConnection, so the echo handler never counts
        // them.
        EXPECT_EQ(announced_.load(), 0);
    }
}

// A client that speaks plain text to the TLS port, as scanners and misdirected clients do: the
// server ends the connection after reading it.
void plainTextConnect(std::uint16_t port) {
    const int fd = tqtest::rawConnect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tqtest::sendAll(fd, "GET / HTTP/1.0\r\n\r\n"));
    tqtest::recvUpTo(fd, 0, std::chrono::seconds(10));
    ::close(fd);
}

TEST_F(TqSslServerTest, FailedHandshakeLinesAreRateLimited) {
    ASSERT_TRUE(reload({entry("", "alpha")}));
    ASSERT_TRUE(listen());
    const std::string line = "[TqSslServer] TLS handshake failed or socket closed before encryption";
    TqLogCapture capture;
    const auto started = std::chrono::steady_clock::now();
    plainTextConnect(port_);
    ASSERT_TRUE(waitFor([&] { return capture.count(line) == 1; }));
    for (int i = 0; i < 300; ++i)
        plainTextConnect(port_);
    ASSERT_TRUE(tqtest::drain(loop_));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    // For example, if the 301 connections took 3 s, at most 5 lines may appear; the extra
    // allowance covers the first line and a partial second.
    EXPECT_LE(capture.count(line), std::size_t(seconds) + 2);

    // A later line counts the failures it stands for.
    ASSERT_TRUE(waitFor(
        [&] {
            plainTextConnect(port_);
            // A line with " (" after the message carries the count of failures it stands for.
            return capture.count(line + " (") >= 1;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(announced_.load(), 0);
}

TEST_F(TqSslServerTest, RefusedCredentials) {
    TqLogCapture capture;
    bool listening = true;
    // No credentials have been loaded yet, so listen must fail and log why.
    on([&] { listening = server_->listen("127.0.0.1", 0); });
    EXPECT_FALSE(listening);
    EXPECT_EQ(capture.count("[ERROR] [tq.core.io.tqtcpserver] TLS credentials not configured"), 1u);

    // Entries whose certificate or key path is blank count as none.
    EXPECT_FALSE(reload({{TqString("x"), TqString("  "), TqString("k")}, {TqString("y"), TqString("c"), TqString(" ")}}));
    EXPECT_EQ(capture.count("TLS init failed: no certificate configured"), 1u);

    ASSERT_TRUE(reload({entry("", "alpha")}));
    TqTlsCredentialEntry mismatched = entry("", "alpha");
    mismatched.privateKeyFile = TqString(material_->path("beta.key"));
    EXPECT_FALSE(reload({mismatched}));
    // The library may already refuse a key of another certificate while loading it.
    EXPECT_EQ(capture.count("TLS init failed: Private key does not match certificate") +
                  capture.count("TLS init failed: Failed to load private key: " + material_->path("beta.key")),
              1u);
    // The earlier credentials stay in service.
    ASSERT_TRUE(listen());
    EXPECT_EQ(peerSubject("alpha.example"), "CN = alpha.example");
}

TEST_F(TqSslServerTest, ShutdownWriteSendsCloseNotifyAndKeepsReading) {
    ASSERT_TRUE(reload({entry("", "alpha")}));
    ASSERT_TRUE(listen());
    EventLog log;
    std::string received;
    std::mutex mutex;
    TqSslSocket* client = nullptr;
    on([&] {
        client = new TqSslSocket();
        client->setCaFile(TqString(material_->caFile()));
        client->setPeerHostName("alpha.example");
        TqObject::connect(client, &TqSslSocket::encrypted, [&log] { log.add("encrypted"); });
        TqObject::connect(client, &TqAbstractSocket::disconnected, [&log] { log.add("client disconnected"); });
        TqObject::connect(client, &TqIODevice::readyRead, [&, client] {
            std::lock_guard<std::mutex> lock(mutex);
            for (TqString chunk = client->read(0); !chunk.isEmpty(); chunk = client->read(0))
                received.append(chunk.data(), chunk.size());
        });
        ASSERT_TRUE(client->connectToHostEncrypted("127.0.0.1", port_));
    });
    ASSERT_TRUE(log.waitFor("encrypted"));
    ASSERT_TRUE(waitFor([&] { return announced_.load() == 1; }));
    TqTcpSocket* served = nullptr;
    on([&] {
        served = accepted_.front();
        TqObject::connect(served, &TqAbstractSocket::disconnected, [&log] { log.add("server disconnected"); });
        served->write(TqString("bye"));
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received == "bye";
    }));
    bool shut = false;
    bool open = false;
    on([&] {
        // shutdownWrite only ends the sending direction: the socket stays open and can still read.
        shut = served->shutdownWrite();
        open = served->isOpen();
    });
    EXPECT_TRUE(shut);
    EXPECT_TRUE(open);
    // The client reads the close-notify as the end of the connection and closes; the served side,
    // still reading, sees that close in turn.
    EXPECT_TRUE(log.waitFor("client disconnected"));
    EXPECT_TRUE(log.waitFor("server disconnected"));
    on([&] { delete client; });
}

} // namespace
