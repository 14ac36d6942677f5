// The WebSocket against independent implementations: Python's websockets module and Node's ws
// package, as servers and as clients, directly, over TLS and through an HTTP CONNECT proxy.

#include "core/net/tqtcpserver.h"
#include "core/net/tqtcpsocket.h"
#include "core/net/tqwebsocket.h"

#include "support/tqtestpaths.h"
#include "support/tqchildprocess.h"
#include "support/tqlogcapture.h"
#include "support/tqnetloop.h"
#include "support/tqtempdir.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwspeer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace tqtest;

namespace {

// Echo server: argv compression(on|off) [cert key]. "frag" is answered in three fragments,
// "close-4001" with a close of that code.
const char* kPythonServer = R"PY(
import asyncio, ssl, sys, websockets
async def echo(ws, path=None):
    try:
        async for m in ws:
            if m == "frag":
                await ws.send(["fr", "ag", "ment"])
            elif m == "close-4001":
                await ws.close(4001, "custom")
                return
            else:
                await ws.send(m)
    except websockets.ConnectionClosed:
        pass
async def main():
    ctx = None
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    comp = "deflate" if sys.argv[1] == "on" else None
    async with websockets.serve(echo, "127.0.0.1", 0, compression=comp, max_size=None, ssl=ctx) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Client of our server: argv url compression(on|off). Prints the negotiated extensions and OK.
const char* kPythonClient = R"PY(
import asyncio, sys, websockets
async def main():
    comp = "deflate" if sys.argv[2] == "on" else None
    async with websockets.connect(sys.argv[1], compression=comp, max_size=None) as ws:
        print("EXT", ws.response_headers.get("Sec-WebSocket-Extensions", ""), flush=True)
        big = "0123456789abcdef" * 65536
        blob = bytes(range(256)) * 4096
        for m in ["hello", "\u00e9t\u00e9 \u20ac", b"\x00\x01\x02", big, blob]:
            await ws.send(m)
            assert await ws.recv() == m, "echo mismatch"
        await ws.send(["fr", "ag", "ment"])
        assert await ws.recv() == "fragment"
        pong = await ws.ping(b"pp")
        await asyncio.wait_for(pong, 10)
        await ws.close(4002, "done")
        print("CLOSE", ws.close_code, flush=True)
    print("OK", flush=True)
asyncio.run(main())
)PY";

// A TLS server that never accepts an upgrade: argv cert key mode. Once the request is in,
// "close-notify" ends TLS with a close_notify, "tcp-close" closes the TCP connection under TLS,
// "silent" keeps the connection without a word, and "redirect" answers with a 302 to a plain ws://
// URL and keeps the connection until the client goes; "no-tls" accepts TCP and never starts TLS.
const char* kPythonTlsNoUpgrade = R"PY(
import os, socket, ssl, sys, threading, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
mode = sys.argv[3]
listener = socket.create_server(("127.0.0.1", 0))
print("PORT", listener.getsockname()[1], flush=True)
def serve(conn):
    try:
        if mode == "no-tls":
            time.sleep(120)
            return
        tls = ctx.wrap_socket(conn, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = tls.recv(4096)
            if not chunk:
                return
            head += chunk
        if mode == "redirect":
            tls.sendall(b"HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n")
            while tls.recv(4096):
                pass
        elif mode == "close-notify":
            tls.settimeout(5)
            try:
                tls.unwrap()
            except (OSError, ssl.SSLError):
                pass
            conn.close()
        elif mode == "tcp-close":
            os.close(tls.detach())
        else:
            time.sleep(120)
    except (OSError, ssl.SSLError):
        pass
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// Node echo server, run as: node script, directory holding node_modules/ws, compression on|off. It
// prints "PORT n" once listening, which is the line startServer waits for. "frag" is answered as
// three frames with fin false, false, true, so the client must join them into "fragment";
// "close-4001" closes with code 4001 and reason "custom"; anything else is echoed back as the same
// kind, text or binary. maxPayload is 64 << 20, or 64 MiB, which leaves room for the 3 MiB binary
// that exchange sends.
const char* kNodeServer = R"JS(
const { WebSocketServer } = require(process.argv[2] + '/node_modules/ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20,
    perMessageDeflate: process.argv[3] === 'on' });
wss.on('listening', () => console.log('PORT ' + wss.address().port));
wss.on('connection', (ws) => ws.on('message', (data, isBinary) => {
    const text = isBinary ? '' : data.toString();
    if (text === 'frag') {
        ws.send('fr', { fin: false }); ws.send('ag', { fin: false }); ws.send('ment', { fin: true });
    } else if (text === 'close-4001') {
        ws.close(4001, 'custom');
    } else {
        ws.send(data, { binary: isBinary });
    }
}));
)JS";

// Node client of our echo server, run as: node script, ws directory, url, compression on|off. It
// sends one script entry at a time and sends the next only after the echo matches: Buffers must
// come back binary and byte-equal, strings must come back as text. After the last echo it pings
// "pp", on the pong closes with 4002 "done", and on close prints "CLOSE <code>" and "OK" and exits
// 0. Any mismatch, error or the 20 s timer prints FAIL and exits 1. The 1 MiB blob (i & 255)
// equals the Python client's bytes(range(256)) * 4096.
const char* kNodeClient = R"JS(
const WebSocket = require(process.argv[2] + '/node_modules/ws');
const ws = new WebSocket(process.argv[3], { perMessageDeflate: process.argv[4] === 'on', maxPayload: 64 << 20 });
const big = '0123456789abcdef'.repeat(65536);
const blob = Buffer.alloc(1 << 20); for (let i = 0; i < blob.length; i++) blob[i] = i & 255;
const script = ['hello', '\u00e9t\u00e9 \u20ac', Buffer.from([0, 1, 2]), big, blob];
let i = 0;
function fail(m) { console.log('FAIL ' + m); process.exit(1); }
ws.on('open', () => { console.log('EXT ' + (ws.extensions || '')); ws.send(script[0]); });
ws.on('message', (data, isBinary) => {
    const want = script[i];
    const same = Buffer.isBuffer(want) ? (isBinary && Buffer.compare(data, want) === 0)
                                       : (!isBinary && data.toString() === want);
    if (!same) fail('echo mismatch at ' + i);
    if (++i < script.length) { ws.send(script[i]); return; }
    ws.ping('pp');
});
ws.on('pong', (d) => { if (d.toString() !== 'pp') fail('pong'); ws.close(4002, 'done'); });
ws.on('close', (code) => { console.log('CLOSE ' + code); console.log('OK'); process.exit(0); });
ws.on('error', (e) => fail(String(e)));
setTimeout(() => fail('timeout'), 20000);
)JS";

// Probes the same interpreter path that the tests later run the scripts with, so a pass here means
// those scripts can import websockets.
bool pythonPeerAvailable() {
    return runCommand({"/usr/bin/python3", "-c", "import websockets"}).succeeded();
}

// The directory whose node_modules/ws both Node scripts require; it is passed to them on the
// command line rather than resolved by node itself.
std::string nodeWsDir() {
    return tqtest::wsPeersDir();
}

// Asks node to require ws from nodeWsDir(); on failure the skip reason is written through why,
// which must not be null.
bool nodePeerAvailable(std::string* why) {
    if (!runCommand({"node", "-e", "require(process.argv[1] + '/node_modules/ws')", nodeWsDir()}).succeeded()) {
        *why = "node or the ws package under " + nodeWsDir() + " is missing (scripts/test installs it with npm)";
        return false;
    }
    return true;
}

// A CONNECT-only HTTP proxy on loopback, one thread per tunnel; it records the request heads.
class ConnectProxy {
public:
    // Binds the listener before starting the acceptor thread, so port() is valid as soon as the
    // constructor returns.
    ConnectProxy() {
        listener_ = rawListen("127.0.0.1", 16, &port_);
        acceptor_ = std::thread([this] { run(); });
    }
    // stop_ is set before any join, because run() and every tunnel loop wake at least every 50 ms
    // to check it. The acceptor is joined first since it is the only thread that appends to
    // tunnels_; the vector is walked only after that. The listener is closed last, once nothing
    // can still call rawAccept on it.
    ~ConnectProxy() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : tunnels_)
            t.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, because tunnel threads may still be appending heads.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

private:
    // The 50 ms accept timeout is what lets this loop notice stop_; a negative result, from a
    // timeout or an error, just retries.
    void run() {
        while (!stop_) {
            const int client = rawAccept(listener_, std::chrono::milliseconds(50));
            if (client < 0)
                continue;
            tunnels_.emplace_back([this, client] { tunnel(client); });
        }
    }
    // The head is recorded before it is parsed, so a test can inspect even a request the proxy
    // then fails to reach.
    void tunnel(int client) {
        const std::string head = readHead(client);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
        }
        // Parsing takes a request line of the form "CONNECT host:port ..." and skips the
        // 8-character "CONNECT " prefix: "CONNECT localhost:4433 HTTP/1.1" gives target
        // "localhost:4433", host "localhost" and port 4433. rfind splits at the last colon.
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        const std::size_t colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        if (host == "localhost")
            host = "127.0.0.1";
        const int upstream = rawConnect(host, std::uint16_t(std::stoi(target.substr(colon + 1))));
        if (upstream < 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            ::close(client);
            return;
        }
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        // Relays bytes both ways until either side ends. poll has a 50 ms timeout so stop_ is
        // rechecked, and it rewrites revents on each call. A hang-up or error also sets revents;
        // the recv that follows then returns 0 or -1, which ends the tunnel.
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[65536];
        while (!stop_) {
            if (::poll(fds, 2, 50) <= 0)
                continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // Data read from slot i goes to slot 1 - i, the other end. A failed forward ends
                // the tunnel just as an end of stream does.
                if (n <= 0 || !sendAll(fds[1 - i].fd, std::string(buffer, std::size_t(n))))
                    closed = true;
            }
            if (closed)
                break;
        }
        ::close(client);
        ::close(upstream);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor while the acceptor and tunnel threads read it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Appended only on the acceptor thread; read only after that thread has been joined.
    std::vector<std::thread> tunnels_;
    // Guards heads_ only.
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// Messages gathered by the client's signal handlers while the test body polls the counts; mutex
// guards both vectors. Binary payloads are kept as std::string so they can be compared byte for
// byte.
struct Received {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
};

// Every TqWebSocket and TqTcpServer call, including creation and deletion, is made inside on();
// results come back to the test body only through log_ and received_.
class TqWebSocketPeersTest : public NetLoopTest {
protected:
    // The client is deleted before the echo server is stopped.
    void TearDown() override {
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        stopEchoServer();
    }

    // Writes the script into the temporary directory and returns its path; writing the same name
    // again overwrites it.
    std::string writeScript(const std::string& name, const char* text) {
        const std::string path = dir_.file(name);
        std::ofstream(path) << text;
        return path;
    }

    // Blocks until the child prints a line starting "PORT ". A port of 0 means it never did; the
    // EXPECT records that together with the child's output, and callers then ASSERT to stop.
    std::unique_ptr<BackgroundCommand> startServer(const std::vector<std::string>& argv, std::uint16_t& port) {
        auto server = std::make_unique<BackgroundCommand>(argv);
        port = server->waitForPort("PORT ");
        EXPECT_NE(port, 0) << server->output();
        return server;
    }

    // Every signal is logged as a string: "connected", "disconnected", "error:<code>",
    // "state:<int>" and "pong:<payload>"; messages go to received_. configure runs last, before
    // any open(), so settings such as a CA file or a proxy apply from the first connection. ws_ is
    // overwritten without being deleted, so callers delete the previous client first.
    void makeClient(bool compression, const std::function<void(TqWebSocket*)>& configure = {}) {
        on([&] {
            ws_ = new TqWebSocket();
            TqWebSocket* w = ws_;
            w->setCompressionEnabled(compression);
            TqObject::connect(w, &TqWebSocket::connected, [this] { log_.add("connected"); });
            TqObject::connect(w, &TqWebSocket::disconnected, [this] { log_.add("disconnected"); });
            TqObject::connect(w, &TqWebSocket::errorOccurred, [this](int c) { log_.add("error:" + std::to_string(c)); });
            TqObject::connect(w, &TqWebSocket::stateChanged,
                              [this](TqAbstractSocket::SocketState s) { log_.add("state:" + std::to_string(int(s))); });
            TqObject::connect(w, &TqWebSocket::textMessageReceived, [this](const TqString& m) {
                std::lock_guard<std::mutex> lock(received_.mutex);
                received_.texts.push_back(m.toStdString());
            });
            TqObject::connect(w, &TqWebSocket::binaryMessageReceived, [this](const TqByteArray& m) {
                std::lock_guard<std::mutex> lock(received_.mutex);
                received_.binaries.push_back(m.toStdString());
            });
            TqObject::connect(w, &TqWebSocket::pong,
                              [this](unsigned long, const TqByteArray& p) { log_.add("pong:" + p.toStdString()); });
            if (configure)
                configure(w);
        });
    }
    // Read under the lock because the handlers append from inside on().
    std::size_t textCount() {
        std::lock_guard<std::mutex> lock(received_.mutex);
        return received_.texts.size();
    }
    std::size_t binaryCount() {
        std::lock_guard<std::mutex> lock(received_.mutex);
        return received_.binaries.size();
    }

    // Text, binary, large and fragmented messages, ping and a server-chosen close code against an
    // echo server at `url`.
    void exchange(const std::string& url, bool expectCompression) {
        // Nothing below may run before the opening handshake completes, hence the wait for
        // "connected".
        on([&] { ws_->open(TqString(url)); });
        ASSERT_TRUE(log_.waitFor("connected"));
        // Starts out opposite to the expectation, so the check fails unless the lambda actually
        // stored the client's answer.
        bool negotiated = !expectCompression;
        on([&] { negotiated = ws_->isCompressionNegotiated(); });
        EXPECT_EQ(negotiated, expectCompression);

        const std::string unicode = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac";
        // 65536 copies of 16 bytes, a 1 MiB text message.
        std::string bigText;
        for (int i = 0; i < 65536; ++i)
            bigText += "0123456789abcdef";
        // 3 << 20 bytes is 3 MiB, above the client scripts' 1 MiB blob.
        const std::string noise = patternBytes(3 << 20);
        // Everything is queued in one call. The peers echo in order, so texts end up as hello,
        // unicode, bigText, then "fragment" (the "frag" reply reassembled), and binaries as the
        // 3-byte message, then noise.
        on([&] {
            ws_->sendTextMessage("hello");
            ws_->sendTextMessage(TqString(unicode));
            ws_->sendBinaryMessage(TqByteArray("\x00\x01\x02", 3));
            ws_->sendTextMessage(TqString(bigText));
            ws_->sendBinaryMessage(TqByteArray(noise.data(), noise.size()));
            ws_->sendTextMessage("frag");
            ws_->ping(TqByteArray("pp"));
        });
        // Four texts and two binaries are the complete set of replies; the indexes below rely on
        // these counts.
        ASSERT_TRUE(waitFor([&] { return textCount() >= 4 && binaryCount() >= 2; }));
        {
            std::lock_guard<std::mutex> lock(received_.mutex);
            EXPECT_EQ(received_.texts[0], "hello");
            EXPECT_EQ(received_.texts[1], unicode);
            // EXPECT_TRUE with a size is used in place of EXPECT_EQ so a failure does not print
            // megabytes of text.
            EXPECT_TRUE(received_.texts[2] == bigText) << received_.texts[2].size();
            EXPECT_EQ(received_.texts[3], "fragment");
            EXPECT_EQ(received_.binaries[0], std::string("\x00\x01\x02", 3));
            EXPECT_TRUE(received_.binaries[1] == noise) << received_.binaries[1].size();
        }
        // The pong must carry back the ping's payload.
        EXPECT_TRUE(log_.waitFor("pong:pp"));

        // The peer answers this with a 4001 "custom" close; the client must report exactly that
        // code and reason, emit disconnected once, and log no error on the way.
        on([&] { ws_->sendTextMessage("close-4001"); });
        ASSERT_TRUE(log_.waitFor("disconnected"));
        unsigned short code = 0;
        TqString reason;
        on([&] {
            code = ws_->closeCode();
            reason = ws_->closeReason();
        });
        EXPECT_EQ(code, 4001);
        EXPECT_EQ(reason.toStdString(), "custom");
        EXPECT_EQ(log_.count("disconnected"), 1u);
        // rfind with position 0 is a prefix test: any event starting with "error:" fails.
        for (const std::string& e : log_.events())
            EXPECT_EQ(e.rfind("error:", 0), std::string::npos) << e;
    }

    // Runs our echo server on loopback; each accepted connection gets its own WebSocket.
    std::uint16_t startEchoServer(bool compression) {
        std::uint16_t port = 0;
        // An ASSERT inside the lambda only returns from the lambda, so a failed listen shows up to
        // the caller as port 0.
        on([&] {
            server_ = new TqTcpServer();
            ASSERT_TRUE(server_->listen("127.0.0.1", 0));
            port = server_->boundPort();
            TqObject::connect(server_, &TqTcpServer::newConnection, [this, compression] {
                // Takes every pending connection, since one signal may cover several accepted
                // sockets.
                while (TqTcpSocket* socket = server_->nextPendingConnection()) {
                    auto* ws = new TqWebSocket(server_);
                    ws->setCompressionEnabled(compression);
                    // Each message is echoed back as the same kind it arrived as, which is what
                    // the client scripts check.
                    TqObject::connect(ws, &TqWebSocket::textMessageReceived,
                                      [ws](const TqString& m) { ws->sendTextMessage(m); });
                    TqObject::connect(ws, &TqWebSocket::binaryMessageReceived,
                                      [ws](const TqByteArray& m) { ws->sendBinaryMessage(m); });
                    TqObject::connect(ws, &TqWebSocket::connected, [this] { log_.add("server-connected"); });
                    // The close code is logged so tests can wait for "server-disconnected:4002".
                    // deleteLater is used because the socket is still inside its own signal at
                    // this point.
                    TqObject::connect(ws, &TqWebSocket::disconnected, [this, ws] {
                        log_.add("server-disconnected:" + std::to_string(ws->closeCode()));
                        ws->deleteLater();
                    });
                    TqObject::connect(ws, &TqWebSocket::errorOccurred,
                                      [this](int c) { log_.add("server-error:" + std::to_string(c)); });
                    // acceptConnection is handed the raw socket; a failure is recorded, but the
                    // loop goes on with the next connection.
                    EXPECT_TRUE(ws->acceptConnection(socket));
                }
            });
        });
        return port;
    }
    // The pointer is reset, so the second call, made from TearDown after a test has already
    // stopped the server, does nothing.
    void stopEchoServer() {
        if (server_ != nullptr)
            on([this] { delete server_; });
        server_ = nullptr;
    }

    // Holds the written scripts for the life of the test.
    TempDir dir_;
    TqWebSocket* ws_ = nullptr;
    TqTcpServer* server_ = nullptr;
    EventLog log_;
    Received received_;
};

} // namespace

// Compression must be negotiated only when the client offers it and the server accepts it; each of
// the three cases checks one combination.
TEST_F(TqWebSocketPeersTest, PythonServer) {
    if (!pythonPeerAvailable())
        GTEST_SKIP() << "python3-websockets is not installed";
    const std::string script = writeScript("server.py", kPythonServer);
    struct Case {
        const char* name;
        const char* serverCompression;
        bool clientOffers;
        bool negotiated;
    };
    for (const Case& c : {Case{"both on", "on", true, true}, Case{"server refuses", "off", true, false},
                          Case{"client does not offer", "on", false, false}}) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        // A fresh server per case; the previous case's server is destroyed when its unique_ptr
        // leaves the loop body.
        auto server = startServer({"/usr/bin/python3", script, c.serverCompression}, port);
        ASSERT_NE(port, 0);
        // The old client is deleted before the log is cleared, so anything it emits while closing
        // does not leak into the next case.
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        received_.texts.clear();
        received_.binaries.clear();
        makeClient(c.clientOffers);
        exchange("ws://127.0.0.1:" + std::to_string(port) + "/echo", c.negotiated);
    }
}

// The client always offers compression, so negotiation follows the server's setting alone.
TEST_F(TqWebSocketPeersTest, NodeServer) {
    std::string why;
    if (!nodePeerAvailable(&why))
        GTEST_SKIP() << why;
    const std::string script = writeScript("server.js", kNodeServer);
    for (bool compression : {true, false}) {
        SCOPED_TRACE(compression);
        std::uint16_t port = 0;
        auto server = startServer({"node", script, nodeWsDir(), compression ? "on" : "off"}, port);
        ASSERT_NE(port, 0);
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        received_.texts.clear();
        received_.binaries.clear();
        makeClient(true);
        exchange("ws://127.0.0.1:" + std::to_string(port) + "/", compression);
    }
}

TEST_F(TqWebSocketPeersTest, PythonServerOverTlsDirectAndThroughProxy) {
    if (!pythonPeerAvailable())
        GTEST_SKIP() << "python3-websockets is not installed";
    TlsMaterial material;
    // The leaf is made for the name localhost, which is why the URLs below use localhost rather
    // than 127.0.0.1.
    if (!material.ok() || !material.makeLeaf("server", "localhost"))
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    const std::string script = writeScript("server.py", kPythonServer);
    std::uint16_t port = 0;
    auto server = startServer(
        {"/usr/bin/python3", script, "on", material.path("server.pem"), material.path("server.key")}, port);
    ASSERT_NE(port, 0);
    const std::string url = "wss://localhost:" + std::to_string(port) + "/echo";

    // Trusts the test CA that signed the server's leaf.
    makeClient(true, [&](TqWebSocket* w) { w->setCaFile(TqString(material.caFile())); });
    exchange(url, true);

    // The proxy exists only for the second half; the direct client must be gone and the log
    // cleared before the proxied client starts.
    ConnectProxy proxy;
    on([&] { delete ws_; });
    ws_ = nullptr;
    log_.clear();
    received_.texts.clear();
    received_.binaries.clear();
    makeClient(true, [&](TqWebSocket* w) {
        w->setCaFile(TqString(material.caFile()));
        w->setProxy(1, "127.0.0.1", proxy.port(), "u", "p");
    });
    exchange(url, true);
    // Exactly one tunnel must be requested, and it names the URL's host as written, localhost, not
    // an address; the proxy itself maps the name to 127.0.0.1.
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0].substr(0, proxy.heads()[0].find("\r\n")),
              "CONNECT localhost:" + std::to_string(port) + " HTTP/1.1");

    // A redirect from wss down to plain ws is refused.
    const std::string redirector = writeScript("redirect.py", kPythonTlsNoUpgrade);
    std::uint16_t redirectPort = 0;
    auto redirecting = startServer(
        {"/usr/bin/python3", redirector, material.path("server.pem"), material.path("server.key"), "redirect"},
        redirectPort);
    ASSERT_NE(redirectPort, 0);
    // Capturing starts before open(), so the refusal message is caught.
    TqLogCapture capture;
    log_.clear();
    // ws_ is still the proxied client, so this opening also goes through the CONNECT proxy and
    // trusts the same CA.
    on([&] { ws_->open(TqString("wss://localhost:" + std::to_string(redirectPort) + "/")); });
    ASSERT_TRUE(log_.waitFor("error:-102")) << ::testing::PrintToString(log_.events());
    EXPECT_EQ(capture.count("[TqWebSocket] Redirect refused: ws://127.0.0.1:1/"), 1u);
}

TEST_F(TqWebSocketPeersTest, OurServerWithPythonAndNodeClients) {
    const std::string python = writeScript("client.py", kPythonClient);
    const std::string node = writeScript("client.js", kNodeClient);
    std::string nodeWhy;
    const bool haveNode = nodePeerAvailable(&nodeWhy);
    const bool havePython = pythonPeerAvailable();
    // Skipped only when neither peer is present; otherwise whichever peers exist are run.
    if (!haveNode && !havePython)
        GTEST_SKIP() << "neither python3-websockets nor " << nodeWhy;
    struct Case {
        bool serverCompression;
        const char* clientCompression;
        bool negotiated;
    };
    // As in the server tests, negotiation must happen only when both sides enable it.
    for (const Case& c : {Case{true, "on", true}, Case{false, "on", false}, Case{true, "off", false}}) {
        // A fresh echo server per case, stopped at the end of the case so the next one gets a new
        // port.
        const std::uint16_t port = startEchoServer(c.serverCompression);
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/chat";
        std::vector<std::vector<std::string>> clients;
        if (havePython)
            clients.push_back({"/usr/bin/python3", python, url, c.clientCompression});
        if (haveNode)
            clients.push_back({"node", node, nodeWsDir(), url, c.clientCompression});
        for (const auto& argv : clients) {
            SCOPED_TRACE(argv[0] + " server compression " + std::to_string(c.serverCompression) + " client " +
                         c.clientCompression);
            log_.clear();
            // The client's exit status carries its own echo checks. Its output must show the 4002
            // close, and "permessage-deflate" must appear in the EXT line exactly when negotiation
            // is expected.
            const ChildResult result = runCommand(argv, {}, std::chrono::seconds(60));
            EXPECT_TRUE(result.succeeded()) << result.out << result.err;
            EXPECT_NE(result.out.find("CLOSE 4002"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("permessage-deflate") != std::string::npos, c.negotiated) << result.out;
            // Our server side must also see the client's 4002 close, with no server-side errors
            // along the way.
            ASSERT_TRUE(log_.waitFor("server-disconnected:4002"));
            for (const std::string& e : log_.events())
                EXPECT_EQ(e.find("server-error"), std::string::npos) << e;
        }
        stopEchoServer();
    }
}

// Over TLS too, an opening that the server ends or leaves unanswered fails with an error: a TLS
// close_notify or a bare TCP close in place of the answer, and silence before or after TLS.
TEST_F(TqWebSocketPeersTest, TlsOpeningThatEndsUnansweredFailsWithAnError) {
    TlsMaterial material;
    if (!material.ok() || !material.makeLeaf("server", "localhost"))
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    const std::string script = writeScript("unanswered.py", kPythonTlsNoUpgrade);
    // The bare close is a TLS failure of the transport (-7), the others the opening's own (-102). Only
    // the silent peers meet the short bound; where the peer ends the opening, the bound is one that
    // never comes first, however long the connection, the TLS handshake and the request take.
    struct Case {
        const char* mode;
        const char* error;
        bool silent;
        // An empty detail means the check below is skipped.
        const char* detail; // empty: the transport's failure, not checked
    };
    // close-notify and tcp-close end the opening themselves; silent stalls after TLS, and no-tls
    // stalls before TLS starts.
    const Case cases[] = {{"close-notify", "error:-102", false, "Connection closed during the opening handshake"},
                          {"tcp-close", "error:-7", false, ""},
                          {"silent", "error:-102", true, "Opening handshake timed out"},
                          {"no-tls", "error:-102", true, "Opening handshake timed out"}};
    // One client, without a compression offer, serves every case; each case reopens it.
    makeClient(false, [&](TqWebSocket* w) { w->setCaFile(TqString(material.caFile())); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::uint16_t port = 0;
        auto server = startServer(
            {"/usr/bin/python3", script, material.path("server.pem"), material.path("server.key"), c.mode}, port);
        ASSERT_NE(port, 0);
        log_.clear();
        on([&] {
            // Silent peers get a 500 ms bound so the timeout fires. The others get kPatience, long
            // enough that the server's own ending always comes first.
            ws_->setHandshakeTimeout(c.silent ? 500 : int(kPatience.count()));
            ws_->open(TqString("wss://localhost:" + std::to_string(port) + "/"));
        });
        // Waits for the final state event, then requires the whole log to be exactly a state 2
        // event, the expected error, and state 0.
        ASSERT_TRUE(log_.waitFor("state:0")) << server->output();
        EXPECT_EQ(log_.events(), (std::vector<std::string>{"state:2", c.error, "state:0"}));
        // Only the opening's own failures have a fixed errorString to compare.
        if (*c.detail != '\0') {
            TqString detail;
            on([&] { detail = ws_->errorString(); });
            EXPECT_EQ(detail.toStdString(), c.detail);
        }
    }
}
