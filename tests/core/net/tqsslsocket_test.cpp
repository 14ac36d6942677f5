#include "core/net/tqsslsocket.h"

#include "support/tqloopbackpeer.h"
#include "support/tqrunon.h"
#include "support/tqnetloop.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"
#include "support/tqsanitizer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

using tqtest::EventLog;
using tqtest::waitFor;

namespace {

class TqSslSocketTest : public tqtest::NetLoopTest {
protected:
    static void SetUpTestSuite() {
        material_ = new tqtest::TlsMaterial();
        ready_ = material_->ok() && material_->makeLeaf("server", "localhost") &&
                 material_->makeLeaf("wrong", "wrong.example") && material_->makeLeaf("expired", "localhost", -1) &&
                 material_->makeCa("otherca") && material_->makeLeaf("foreign", "localhost", 3, "otherca");
    }
    static void TearDownTestSuite() {
        delete material_;
        material_ = nullptr;
    }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        NetLoopTest::SetUp();
    }
    void TearDown() override {
        if (socket_)
            on([this] { delete socket_; });
    }

    // openssl s_server with the leaf `name`, reversing each line it receives.
    std::unique_ptr<tqtest::BackgroundCommand> startServer(const std::string& name) {
        port_ = tqtest::closedPort("127.0.0.1");
        const std::string cert = material_->path(name + ".pem");
        const std::string key = material_->path(name + ".key");
        auto server = std::make_unique<tqtest::BackgroundCommand>(std::vector<std::string>{
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key, "-rev",
            "-servername", "localhost", "-cert2", cert, "-key2", key, "-naccept", "1"});
        EXPECT_TRUE(server->waitForOutput("ACCEPT")) << server->output();
        return server;
    }

    // A client socket on the loop that trusts `caFile`, connecting encrypted to the server.
    void connectClient(const std::string& caFile, const std::function<void(TqSslSocket*)>& prepare = {}) {
        bool writeDuringHandshake = true;
        bool started = false;
        on([&] {
            socket_ = new TqSslSocket();
            TqSslSocket* s = socket_;
            s->setCaFile(TqString(caFile));
            s->setPeerHostName("localhost");
            TqObject::connect(s, &TqAbstractSocket::connected, [this] { log_.add("connected"); });
            TqObject::connect(s, &TqSslSocket::encrypted, [this] { log_.add("encrypted"); });
            TqObject::connect(s, &TqAbstractSocket::disconnected, [this] { log_.add("disconnected"); });
            TqObject::connect(s, &TqAbstractSocket::errorOccurred,
                              [this](int code) { log_.add("error:" + std::to_string(code)); });
            TqObject::connect(s, &TqSslSocket::sslErrors, [this](const TqList<TqString>& errors) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const TqString& e : errors)
                    sslErrors_.push_back(e.toStdString());
            });
            TqObject::connect(s, &TqIODevice::readyRead, [this, s] {
                std::lock_guard<std::mutex> lock(mutex_);
                std::size_t announced = 0;
                for (;;) {
                    const TqString chunk = s->read(0);
                    if (chunk.isEmpty())
                        break;
                    received_.append(chunk.data(), chunk.size());
                    announced += chunk.size();
                }
                largestAnnounced_ = std::max(largestAnnounced_, announced);
            });
            if (prepare)
                prepare(s);
            started = s->connectToHostEncrypted("127.0.0.1", port_);
            writeDuringHandshake = s->write(TqString("early\n"));
        });
        EXPECT_TRUE(started);
        EXPECT_FALSE(writeDuringHandshake);
    }
    std::vector<std::string> sslErrors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sslErrors_;
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::size_t largestAnnounced() {
        std::lock_guard<std::mutex> lock(mutex_);
        return largestAnnounced_;
    }

    static inline tqtest::TlsMaterial* material_ = nullptr;
    static inline bool ready_ = false;
    std::uint16_t port_ = 0;
    TqSslSocket* socket_ = nullptr;
    EventLog log_;
    std::mutex mutex_;
    std::vector<std::string> sslErrors_;
    std::string received_;
    // The most bytes one readyRead() made readable.
    std::size_t largestAnnounced_ = 0;
};

TEST_F(TqSslSocketTest, VerifiedConnectionSendsSniAndCarriesData) {
    auto server = startServer("server");
    connectClient(material_->caFile());
    ASSERT_TRUE(log_.waitFor("encrypted")) << server->output();
    const auto events = log_.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "connected");
    EXPECT_EQ(events[1], "encrypted");

    bool written = false;
    bool encrypted = false;
    on([&] {
        encrypted = socket_->isEncrypted();
        written = socket_->write(TqString("hello\n"));
    });
    EXPECT_TRUE(encrypted);
    EXPECT_TRUE(written);
    EXPECT_TRUE(waitFor([&] { return received() == "olleh\n"; })) << received();
    EXPECT_TRUE(sslErrors().empty());
    // The server writes what it saw when its one connection ends.
    on([this] { socket_->close(); });
    EXPECT_TRUE(server->waitForOutput("Hostname in TLS extension: \"localhost\"")) << server->output();
}

TEST_F(TqSslSocketTest, UnverifiablePeersAreRefused) {
    struct Case {
        const char* leaf;
        const char* why;
    } cases[] = {
        {"wrong", "certificate for another host"},
        {"expired", "expired certificate"},
        {"foreign", "certificate from an untrusted CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto server = startServer(c.leaf);
        connectClient(material_->caFile());
        ASSERT_TRUE(log_.waitFor("disconnected")) << server->output();
        const auto events = log_.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], "error:" + std::to_string(TqSslSocket::kHandshakeFailed));
        EXPECT_EQ(events[1], "disconnected");
        const auto errors = sslErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("[TqSslSocket] OpenSSL handshake failed: ")) << errors[0];
        EXPECT_NE(errors[0].find("verify="), std::string::npos) << errors[0];
        on([this] {
            delete socket_;
            socket_ = nullptr;
        });
        log_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        sslErrors_.clear();
    }
}

TEST_F(TqSslSocketTest, MissingCaFileFailsBeforeTheHandshake) {
    auto server = startServer("server");
    connectClient("/nonexistent/tq-ca.pem");
    ASSERT_TRUE(log_.waitFor("disconnected"));
    const auto errors = sslErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[TqSslSocket] OpenSSL client init failed: Failed to load CA file: /nonexistent/tq-ca.pem "
                         "(file not found)");
    EXPECT_EQ(log_.count("connected"), 0u);
}

TEST_F(TqSslSocketTest, CloseDuringTheHandshakeReturnsToPlainTcp) {
    // A server that accepts and never answers: the handshake is still under way at the close, however
    // long this thread takes to get there.
    const int silent = tqtest::rawListen("127.0.0.1", 4, &port_);
    ASSERT_GE(silent, 0);
    connectClient(material_->caFile());
    const int accepted = tqtest::rawAccept(silent);
    ASSERT_GE(accepted, 0);
    // The ClientHello has left.
    ASSERT_FALSE(tqtest::recvUpTo(accepted, 5).empty());
    bool encrypted = true;
    on([&] {
        socket_->close();
        encrypted = socket_->isEncrypted();
    });
    EXPECT_FALSE(encrypted);
    EXPECT_EQ(log_.count("disconnected"), 1u);
    EXPECT_EQ(log_.count("encrypted"), 0u);
    EXPECT_TRUE(sslErrors().empty());
    ::close(accepted);
    ::close(silent);
}

} // namespace

namespace {

// A socket closed during its handshake leaves the library's refusal to shut down behind on the
// thread; another connection of the thread must not take it for a failure of its own.
TEST_F(TqSslSocketTest, AnotherConnectionsLeftoverErrorIsNotTakenForOwn) {
    auto server = startServer("server");
    connectClient(material_->caFile());
    ASSERT_TRUE(log_.waitFor("encrypted")) << server->output();

    // A server that accepts and never answers: the second socket stays inside its handshake.
    std::uint16_t silentPort = 0;
    const int silent = tqtest::rawListen("127.0.0.1", 4, &silentPort);
    ASSERT_GE(silent, 0);
    TqSslSocket* pending = nullptr;
    on([&] {
        pending = new TqSslSocket();
        pending->setCaFile(TqString(material_->caFile()));
        pending->setPeerHostName("localhost");
        ASSERT_TRUE(pending->connectToHostEncrypted("127.0.0.1", silentPort));
    });
    const int accepted = tqtest::rawAccept(silent);
    ASSERT_GE(accepted, 0);
    // The ClientHello has left: the handshake is under way.
    ASSERT_FALSE(tqtest::recvUpTo(accepted, 5).empty());
    on([&] {
        delete pending;
        ASSERT_TRUE(socket_->write(TqString("hello\n")));
    });
    EXPECT_TRUE(waitFor([&] { return received() == "olleh\n"; })) << received();
    on([] {});
    EXPECT_TRUE(sslErrors().empty());
    EXPECT_EQ(log_.count("disconnected"), 0u);
    ::close(accepted);
    ::close(silent);
}

TEST_F(TqSslSocketTest, PeerGoneWhileWritingEndsTheConnectionOnce) {
    auto server = startServer("server");
    connectClient(material_->caFile());
    ASSERT_TRUE(log_.waitFor("encrypted")) << server->output();
    server.reset();
    const std::string chunk(256 << 10, 'w');
    ASSERT_TRUE(waitFor([&] {
        on([&] { socket_->write(TqString(chunk.data(), chunk.size())); });
        return log_.count("disconnected") == 1;
    }));
    // A write or read that meets the dead connection reports it once (from the TLS layer or the
    // transport); when everything had been handed to the kernel already, the close alone ends it.
    std::size_t failures = 0;
    for (const std::string& event : log_.events())
        failures += event.starts_with("error:");
    EXPECT_LE(failures, 1u);
    EXPECT_EQ(log_.count("disconnected"), 1u);
}

TEST_F(TqSslSocketTest, LastRecordBeforeACloseWithoutCloseNotifyIsDelivered) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    // Sends "hi" (behind its session tickets) and reads one request; answers it with "ack" when told
    // to ("ack" as the fourth argument); then, once a file appears, sends one record and closes the
    // TCP connection without a close-notify.
    const char* script = R"(
import os, socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print("port", ls.getsockname()[1], flush=True)
s = ctx.wrap_socket(ls.accept()[0], server_side=True)
s.sendall(b"hi\n")
s.recv(16)
if sys.argv[4] == "ack":
    s.sendall(b"ack\n")
print("asked", flush=True)
for _ in range(6000):
    if os.path.exists(sys.argv[3]):
        break
    time.sleep(0.01)
s.sendall(b"last words\n")
os.close(s.detach())
print("closed", flush=True)
)";
    struct Case {
        const char* name;
        const char* answer; // "ack": the socket's last step before the end is a read, else a write
        const char* before; // what the socket has read when the end comes
    };
    const Case cases[] = {{"after a read", "ack", "hi\nack\n"}, {"after a finished write", "none", "hi\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string go = material_->path("go-" + std::to_string(::getpid()));
        ::unlink(go.c_str());
        tqtest::BackgroundCommand server({"/usr/bin/python3", "-c", script, material_->path("server.pem"),
                                          material_->path("server.key"), go, c.answer});
        port_ = server.waitForPort("port ");
        ASSERT_NE(port_, 0) << server.output();
        connectClient(material_->caFile());
        ASSERT_TRUE(log_.waitFor("encrypted")) << server.output();
        ASSERT_TRUE(waitFor([&] { return received() == "hi\n"; })) << received();
        on([this] { socket_->write(TqString("go\n")); });
        ASSERT_TRUE(server.waitForOutput("asked")) << server.output();
        ASSERT_TRUE(waitFor([&] { return received() == c.before; })) << received();
        {
            // The record and the end of the connection are both waiting when the socket looks next.
            tqtest::LoopGate gate(loop_);
            std::FILE* flag = std::fopen(go.c_str(), "w");
            ASSERT_NE(flag, nullptr);
            std::fclose(flag);
            ASSERT_TRUE(server.waitForOutput("closed")) << server.output();
        }
        ::unlink(go.c_str());
        ASSERT_TRUE(log_.waitFor("disconnected"));
        EXPECT_EQ(received(), std::string(c.before) + "last words\n");
        EXPECT_EQ(log_.count("error:-7"), 1u);

        on([this] {
            delete socket_;
            socket_ = nullptr;
        });
        log_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
        sslErrors_.clear();
    }
}

// A client that writes 4 MiB and closes while input it never read waits in its receive queue
// (the server's TLS 1.3 session tickets, or data) must still deliver every byte: a close over
// unread input would make the kernel reset the connection and drop what it had not sent yet.
// Against Python's TLS server, in two ways. "held": the server stops reading 1 MiB before the end
// and sends data the client's loop cannot read before it closes, so the close always meets unread
// input with bytes still unsent. "as it comes": the server reads as the bytes arrive and the client
// closes as soon as its last write is handed over, as a user would; the tickets may still be
// unread then.
TEST_F(TqSslSocketTest, CloseWithUnreadInputStillDeliversEverythingWritten) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    const char* script = R"(
import fcntl, os, socket, ssl, struct, sys, termios, time
cert, key, flags, rounds, mode = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(cert, key)
ls = socket.socket()
if mode == "held":
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 128 << 10)
ls.bind(("127.0.0.1", 0))
ls.listen(4)
print("port", ls.getsockname()[1], flush=True)
def wait_for(name):
    for _ in range(12000):
        if os.path.exists(os.path.join(flags, name)):
            return
        time.sleep(0.005)
    sys.exit("no " + name)
def delivered(s):
    # Everything sent has been acknowledged: it waits in the client's receive queue.
    for _ in range(12000):
        if struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
            return
        time.sleep(0.001)
    sys.exit("not delivered")
for r in range(rounds):
    s = ctx.wrap_socket(ls.accept()[0], server_side=True)
    delivered(s)
    print("tickets sent", r, flush=True)
    total, error = 0, "none"
    try:
        if mode == "held":
            while total < (3 << 20):
                total += len(s.recv(65536))
            print("held", r, flush=True)
            wait_for("send-%d" % r)
            s.sendall(b"u" * 1000)
            delivered(s)
            print("answered", r, flush=True)
            wait_for("closed-%d" % r)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            total += len(chunk)
    except OSError as e:
        error = type(e).__name__
    print("received", r, total, error, flush=True)
    s.close()
)";
    constexpr std::size_t kSize = 4 << 20;
    const std::string data = tqtest::patternBytes(kSize);
    struct Case {
        const char* mode;
        int rounds;
    };
    // Fewer rounds under ThreadSanitizer, which finds nothing more here and runs each 4 MiB round
    // many times slower.
    for (const Case& c : {Case{"held", tqtest::raceRounds(6, 2)}, Case{"as it comes", tqtest::raceRounds(20, 5)}}) {
        const bool held = std::string(c.mode) == "held";
        tqtest::TempDir flags;
        tqtest::BackgroundCommand server({"/usr/bin/python3", "-c", script, material_->path("server.pem"),
                                          material_->path("server.key"), flags.path().string(),
                                          std::to_string(c.rounds), held ? "held" : "plain"});
        port_ = server.waitForPort("port ");
        ASSERT_NE(port_, 0) << server.output();
        auto touch = [&](const std::string& name) { std::ofstream(flags.file(name)) << name; };
        int shortRounds = 0;
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(testing::Message() << c.mode << ", round " << round);
            const std::string r = std::to_string(round);
            log_.clear();
            connectClient(material_->caFile(), [&](TqSslSocket* s) {
                if (!held)
                    TqObject::connect(s, &TqAbstractSocket::writeFinished, [s] { s->close(); });
            });
            ASSERT_TRUE(log_.waitFor("encrypted")) << server.output();
            // Input that comes only after the close still meets a closed socket, which resets: the
            // tickets have arrived before the client writes.
            ASSERT_TRUE(server.waitForOutput("tickets sent " + r + "\n")) << server.output();
            int fd = -1;
            on([&] {
                fd = socket_->socketDescriptor();
                if (held) {
                    const int sendBuffer = 2 << 20; // holds what the server leaves unread
                    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
                }
                EXPECT_TRUE(socket_->write(TqString(data.data(), data.size())));
            });
            if (held) {
                ASSERT_TRUE(server.waitForOutput("held " + r + "\n")) << server.output();
                bool pending = true;
                ASSERT_TRUE(waitFor(
                    [&] {
                        on([&] { pending = socket_->hasPendingWrites(); });
                        return !pending;
                    },
                    std::chrono::seconds(30)));
                // One task: the loop cannot read the server's new bytes before the close.
                on([&] {
                    touch("send-" + r);
                    ASSERT_TRUE(server.waitForOutput("answered " + r + "\n")) << server.output();
                    // The whole record is there (a session ticket alone may be too).
                    ASSERT_TRUE(waitFor([&] {
                        int queued = 0;
                        return ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= 1000;
                    }));
                    socket_->close();
                });
                touch("closed-" + r);
            }
            const std::string mark = "received " + r + " ";
            ASSERT_TRUE(server.waitForOutput(mark)) << server.output();
            ASSERT_TRUE(waitFor([&] {
                const std::string out = server.output();
                return out.find('\n', out.find(mark)) != std::string::npos;
            }));
            const std::string out = server.output();
            const std::size_t at = out.find(mark) + mark.size();
            const std::string line = out.substr(at, out.find('\n', at) - at);
            EXPECT_EQ(line, std::to_string(kSize) + " none");
            shortRounds += line != std::to_string(kSize) + " none";
            EXPECT_TRUE(log_.waitFor("disconnected"));
            on([&] {
                delete socket_;
                socket_ = nullptr;
            });
        }
        EXPECT_EQ(shortRounds, 0) << c.mode << ": rounds short of " << kSize << " bytes, of " << c.rounds;
    }
}

// A peer that sends faster than its bytes are taken: the user hears of what arrived in parts of a
// bounded size, however much waits in the kernel, and gets all of it in order.
TEST_F(TqSslSocketTest, ABacklogIsAnnouncedInBoundedParts) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    const char* script = R"(
import fcntl, os, socket, ssl, struct, sys, termios, time
cert, key, flags, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print("port", ls.getsockname()[1], flush=True)
s = ctx.wrap_socket(ls.accept()[0], server_side=True)
for _ in range(12000):
    if os.path.exists(os.path.join(flags, "send")):
        break
    time.sleep(0.005)
data = bytes((i * 7 + 3) & 0xff for i in range(size))
s.sendall(data)
for _ in range(12000):
    if struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
        break
    time.sleep(0.001)
print("delivered", flush=True)
s.recv(1)
s.close()
)";
    constexpr std::size_t kSize = 4 << 20;
    std::string expected(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i)
        expected[i] = char((i * 7 + 3) & 0xff);
    tqtest::TempDir flags;
    tqtest::BackgroundCommand server({"/usr/bin/python3", "-c", script, material_->path("server.pem"),
                                      material_->path("server.key"), flags.path().string(), std::to_string(kSize)});
    port_ = server.waitForPort("port ");
    ASSERT_NE(port_, 0) << server.output();
    connectClient(material_->caFile());
    ASSERT_TRUE(log_.waitFor("encrypted")) << server.output();
    // The whole backlog arrives while the loop is busy: one task takes the loop until the kernel
    // holds every byte (its receive buffer made large enough to hold them all).
    bool forced = false;
    bool delivered = false;
    on([&] {
        const int size = 16 << 20;
        forced = ::setsockopt(socket_->socketDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
        if (!forced)
            return;
        std::ofstream(flags.file("send")) << "send";
        delivered = server.waitForOutput("delivered\n");
    });
    if (!forced)
        GTEST_SKIP() << "the receive buffer could not be made large enough to hold the backlog";
    ASSERT_TRUE(delivered) << server.output();
    ASSERT_TRUE(waitFor([&] { return received().size() >= kSize; })) << received().size() << " of " << kSize;
    EXPECT_TRUE(received() == expected);
    // A step stops once it has taken 1 MiB (within one read of the library).
    EXPECT_LE(largestAnnounced(), std::size_t(1 << 20) + 16384);
    on([this] { socket_->close(); });
}

} // namespace
