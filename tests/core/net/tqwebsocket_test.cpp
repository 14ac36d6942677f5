/*
 * Tests TqWebSocket at three levels: its static parsers and encoders called directly, the client
 * role against a raw socket peer that this thread drives byte by byte, and the server role fed by
 * a raw client through a TqTcpServer. The fixtures keep the socket on the event loop and reach it
 * only inside on(). Every signal is turned into a short text such as "state:N", "error:N" or
 * "text:..." in an EventLog, and the tests wait on that log and compare event sequences. Between
 * cases the peer tests either reuse one socket or delete it and build a new one with make(), so
 * each case starts from a known state.
 */
#include "core/net/tqtcpserver.h"
#include "core/net/tqwebsocket.h"

#include "support/tqlogcapture.h"
#include "support/tqnetloop.h"
#include "support/tqwspeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

using namespace tqtest;

// ---- parsers and encoders ----

TEST(TqWebSocketUrl, ParsesAndRefuses) {
    // One row per URL: whether parseUrl accepts it, and the parts it must fill in. The parts of a
    // refused row are never compared.
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        unsigned short port;
        const char* resource;
    };
    const Case cases[] = {
        {"ws://h", true, "ws", "h", 80, "/"},
        {"wss://h:443/a?b=1", true, "wss", "h", 443, "/a?b=1"},
        {"wss://h:8443", true, "wss", "h", 8443, "/"},
        {"WSS://Host/Path", true, "wss", "Host", 443, "/Path"},
        {"ws://h:8080/a/b?x#f", true, "ws", "h", 8080, "/a/b?x#f"},
        {"ws://h:0/", false, "", "", 0, ""},
        {"ws://h:65536/", false, "", "", 0, ""},
        {"ws://h:/", false, "", "", 0, ""},
        {"ws://h:abc/", false, "", "", 0, ""},
        {"ws:///path", false, "", "", 0, ""},
        {"http://h/", false, "", "", 0, ""},
        {"ws://[::1]:80/", false, "", "", 0, ""},
    };
    // Every row goes through parseUrl, so one table checks both accepted and refused URLs.
    for (const Case& c : cases) {
        TqString scheme, host, resource;
        unsigned short port = 0;
        // parseUrl reports success in its return value and fills the four outputs through
        // references.
        const bool ok = TqWebSocket::parseUrl(c.url, scheme, host, port, resource);
        EXPECT_EQ(ok, c.ok) << c.url;
        // Parts are compared only when both sides expect success. A mismatch in ok has already
        // failed on the line above, and the outputs of a refused parse mean nothing.
        if (ok && c.ok) {
            EXPECT_EQ(scheme.toStdString(), c.scheme) << c.url;
            EXPECT_EQ(host.toStdString(), c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(resource.toStdString(), c.resource) << c.url;
        }
    }
}

// The accept key is derived from the client's key. The server-role test reuses this same key and
// accept pair through kBasicHeaders, so both roles are checked against one known value.
TEST(TqWebSocketHandshake, AcceptKeyAndReplyHead) {
    EXPECT_EQ(TqWebSocket::computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ==").toStdString(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    int status = 0;
    TqMap<TqString, TqString> headers;
    // The head has no trailing blank line and still parses. Names become lowercase map keys, and "
    // /x " is trimmed to "/x". The line without a colon is skipped rather than failing the parse,
    // and of "X-A: 1" and "x-a: 2" the later one wins, giving "2".
    ASSERT_TRUE(TqWebSocket::parseHttpResponseHeaders_(
        "HTTP/1.1 302 Found\r\nLocation:  /x \r\nno colon line\r\nX-A: 1\r\nx-a: 2", status, headers));
    EXPECT_EQ(status, 302);
    EXPECT_EQ(headers.value("location").toStdString(), "/x");
    EXPECT_EQ(headers.value("x-a").toStdString(), "2");
    // Text with no status line fails, and so does a status code that is not all digits ("1x1").
    EXPECT_FALSE(TqWebSocket::parseHttpResponseHeaders_("garbage", status, headers));
    EXPECT_FALSE(TqWebSocket::parseHttpResponseHeaders_("HTTP/1.1 1x1 What", status, headers));
}

TEST(TqWebSocketDeflateParameters, ExtensionsHeaderAndWindowBits) {
    // The header holds two entries separated by a comma. Parameter names are lowercased
    // ("Server_Max_Window_Bits" is looked up as "server_max_window_bits"), a quoted value loses
    // its quotes, and a parameter with no value is still present as a key.
    const auto entries =
        TqWebSocket::parseExtensionsHeader_("x-foo, permessage-deflate; Server_Max_Window_Bits=\"10\"; client_no_context_takeover");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name.toStdString(), "x-foo");
    EXPECT_EQ(entries[1].name.toStdString(), "permessage-deflate");
    EXPECT_EQ(entries[1].params.value("server_max_window_bits").toStdString(), "10");
    EXPECT_TRUE(entries[1].params.contains("client_no_context_takeover"));
    // An empty header yields no entries rather than one entry with an empty name.
    EXPECT_TRUE(TqWebSocket::parseExtensionsHeader_("").isEmpty());

    // Each row is a window-bits text and whether parseWindowBits_ accepts it.
    struct Bits {
        const char* text;
        bool ok;
    };
    // zlib cannot run a raw stream with an 8-bit window, so 8 is refused like the out-of-range sizes.
    for (const Bits& b : {Bits{"9", true}, Bits{"15", true}, Bits{"8", false}, Bits{"16", false}, Bits{"7", false},
                          Bits{"abc", false}, Bits{"0x0f", false}, Bits{"12abc", false}}) {
        // bits starts at -1 so a refused text can be shown to leave the output untouched.
        int bits = -1;
        // Only plain decimal text from 9 to 15 is accepted. A hex form ("0x0f") and trailing
        // garbage ("12abc") are refused even though they begin with digits.
        EXPECT_EQ(TqWebSocket::parseWindowBits_(b.text, bits), b.ok) << b.text;
        if (!b.ok) {
            EXPECT_EQ(bits, -1) << b.text;
        }
    }
}

// buildFrame's flags are shown by the expected first bytes. The call with (false, true, false,
// nullptr) yields 0x82, the final bit 0x80 plus opcode 2, unmasked. The call with (true, false,
// true, key) yields 0x41, RSV1 0x40 plus opcode 1 with the final bit clear, masked with key.
TEST(TqWebSocketFrames, LengthFormsAndMasking) {
    // Payload size, the header length expected for it, and the second header byte expected before
    // the mask bit.
    struct Case {
        std::size_t size;
        std::size_t header;
        unsigned char second;
    };
    // Sizes up to 125 fit in the second byte itself, giving a 2-byte header. Sizes 126 and 65535
    // put marker 126 there plus a 2-byte length, for 4 bytes. Size 65536 needs marker 127 plus an
    // 8-byte length, for 10 bytes. The rows sit on each side of both switch points.
    for (const Case& c : {Case{0, 2, 0}, Case{125, 2, 125}, Case{126, 4, 126}, Case{65535, 4, 126},
                          Case{65536, 10, 127}}) {
        // patternBytes gives a payload of the requested size, so the masking loop below can
        // compare byte by byte.
        const std::string payload = patternBytes(c.size);
        // This is an unmasked, final binary frame with no RSV1, so its size is exactly header plus
        // payload.
        const TqByteArray plain =
            TqWebSocket::buildFrame(2, TqByteArray(payload.data(), payload.size()), false, true, false, nullptr);
        ASSERT_EQ(plain.size(), c.header + c.size) << c.size;
        EXPECT_EQ(static_cast<unsigned char>(plain[0]), 0x82);
        EXPECT_EQ(static_cast<unsigned char>(plain[1]), c.second);
        // Fixed key bytes, so the expected masked bytes can be worked out here.
        const unsigned char key[4] = {1, 2, 3, 4};
        // This is a masked, non-final text frame with RSV1 set. It checks that each flag lands in
        // its own bit.
        const TqByteArray masked =
            TqWebSocket::buildFrame(1, TqByteArray(payload.data(), payload.size()), true, false, true, key);
        // A mask adds its 4 key bytes between the length field and the payload.
        ASSERT_EQ(masked.size(), c.header + 4 + c.size);
        EXPECT_EQ(static_cast<unsigned char>(masked[0]), 0x41);
        // The mask bit 0x80 is ORed onto the same length byte, for example 0x80|126 = 0xfe for the
        // 126-byte case.
        EXPECT_EQ(static_cast<unsigned char>(masked[1]), 0x80 | c.second);
        // Unmasking is an XOR with key[i % 4]. Payload byte 5, for example, is XORed with key[1] =
        // 2, so XORing the wire byte with it again must give the original byte.
        for (std::size_t i = 0; i < c.size; ++i)
            ASSERT_EQ(char(masked[c.header + 4 + i] ^ key[i % 4]), payload[i]) << c.size << " at " << i;
    }
}

TEST(TqWebSocketUtf8, WellFormedOnly) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    // The labelled rows cover overlong forms, a surrogate, a code point past the top of the range
    // and a truncated sequence. The ASCII-run row ends in a lone continuation byte, so a quick
    // pass over a run of plain bytes must still check the byte that follows it. The empty string
    // counts as valid.
    const Case cases[] = {
        {"", true},
        {"plain ascii text, longer than eight", true},
        {"\xc3\xa9t\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\xaf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xe2\x82", false},         // cut short
        {"abcdefgh\x80", false},     // stray continuation after a fast run
        {"\xff", false},
    };
    // The failure message prints the size, not the bytes, because the bytes may not print.
    for (const Case& c : cases)
        EXPECT_EQ(TqWebSocket::isValidUtf8_(TqByteArray(c.bytes.data(), c.bytes.size())), c.ok) << c.bytes.size();
}

// ---- against a hand-driven peer ----

namespace {

// The listener plays the WebSocket server. This thread accepts, reads the upgrade request and
// writes replies and frames with raw calls, while ws_ lives on the event loop and is touched only
// inside on(). peer_ is the connection of the latest established handshake.
class TqWebSocketPeerTest : public NetLoopTest {
protected:
    // The listener is bound on loopback and its port comes back through port_, which base() uses
    // to build URLs.
    void SetUp() override {
        NetLoopTest::SetUp();
        listener_ = rawListen("127.0.0.1", 16, &port_);
        ASSERT_GE(listener_, 0);
    }
    // ws_ is deleted on the loop before the raw descriptors are closed. Descriptors that a test
    // already closed itself are erased from fds_ so they are not closed twice.
    void TearDown() override {
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        for (int fd : fds_)
            ::close(fd);
        ::close(listener_);
    }

    // A ws URL for the listener with no path. Callers append a path or query.
    std::string base() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    // Creates a fresh socket on the loop and turns every signal into a log line. Compression is
    // switched off before configure runs, so frames stay plain unless configure turns it back on,
    // as the deflate tests do. The logging slots are connected first, so any slot connected later
    // in configure runs after the log line of the same signal.
    void make(const std::function<void(TqWebSocket*)>& configure = {}) {
        on([&] {
            ws_ = new TqWebSocket();
            TqWebSocket* w = ws_;
            TqObject::connect(w, &TqWebSocket::connected, [this] { log_.add("connected"); });
            TqObject::connect(w, &TqWebSocket::disconnected, [this] { log_.add("disconnected"); });
            TqObject::connect(w, &TqWebSocket::aboutToClose, [this] { log_.add("aboutToClose"); });
            TqObject::connect(w, &TqWebSocket::errorOccurred, [this](int c) { log_.add("error:" + std::to_string(c)); });
            TqObject::connect(w, &TqWebSocket::stateChanged,
                              [this](TqAbstractSocket::SocketState s) { log_.add("state:" + std::to_string(int(s))); });
            TqObject::connect(w, &TqWebSocket::textMessageReceived,
                              [this](const TqString& m) { log_.add("text:" + m.toStdString()); });
            TqObject::connect(w, &TqWebSocket::binaryMessageReceived,
                              [this](const TqByteArray& m) { log_.add("binary:" + std::to_string(m.size())); });
            TqObject::connect(w, &TqWebSocket::pong, [this](unsigned long, const TqByteArray& p) {
                log_.add("pong:" + p.toStdString());
            });
            w->setCompressionEnabled(false);
            if (configure)
                configure(w);
        });
    }
    // Opening happens on the loop. The connection is then answered by this thread through
    // accept().
    void open(const std::string& url) {
        on([&] { ws_->open(TqString(url)); });
    }
    // Every accepted descriptor goes into fds_ so TearDown closes it even when a test stops early.
    int accept() {
        const int fd = rawAccept(listener_);
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }
    // Opens, accepts and answers the upgrade; the request head is returned.
    std::string establish(const std::string& path = "/", const std::string& extraReply = std::string(),
                          const std::string& afterReply = std::string()) {
        // Opening, accepting and reading the request run in this order. The accept blocks until
        // the socket's connection arrives, and readHead then takes the whole request head.
        open(base() + path);
        peer_ = accept();
        EXPECT_GE(peer_, 0);
        const std::string head = readHead(peer_);
        // afterReply goes out in the same write as the 101 reply, so frames can reach the socket
        // in the same read as the handshake answer.
        EXPECT_TRUE(sendAll(peer_, switchingReply(head, extraReply) + afterReply));
        // Returning only after "connected" lets callers send frames or call methods knowing the
        // handshake is done.
        EXPECT_TRUE(log_.waitFor("connected"));
        return head;
    }
    // The state is read on the loop and copied out, so the caller never touches ws_ from this
    // thread.
    TqAbstractSocket::SocketState state() {
        TqAbstractSocket::SocketState s{};
        on([&] { s = ws_->state(); });
        return s;
    }

    // Raw descriptor of the listening socket, or -1 before SetUp.
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Descriptor of the connection made by the latest establish(). It is also listed in fds_.
    int peer_ = -1;
    std::vector<int> fds_;
    TqWebSocket* ws_ = nullptr;
    // The signals of ws_ are recorded here in order, as text, and tests wait on it from this
    // thread.
    EventLog log_;
};

} // namespace

TEST_F(TqWebSocketPeerTest, UpgradeRequestAndFramesInTheSameRead) {
    // The Host entry among the extra headers checks that a user header cannot replace the one
    // built from the URL.
    make([](TqWebSocket* w) {
        w->setOrigin("https://origin.example");
        w->setRequestedSubprotocols({"chat", "superchat"});
        w->setExtraRequestHeaders({{"X-Extra", "1"}, {"Host", "evil"}});
    });
    // The reply names the subprotocols in the reverse of the requested order, and a text and a
    // binary frame follow the 101 reply in the same write.
    const std::string head = establish("/a?b=1", "Sec-WebSocket-Protocol: superchat, chat\r\n",
                                       frame(1, "first") + frame(2, std::string(3, '\0')));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /a?b=1 HTTP/1.1");
    // Host is the URL's host and port, and the "evil" value from the extra headers appears nowhere
    // in the head.
    EXPECT_EQ(headerValue(head, "host"), "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(headerValue(head, "sec-websocket-version"), "13");
    // The client key is 24 characters long, the base64 length of 16 random bytes.
    EXPECT_EQ(headerValue(head, "sec-websocket-key").size(), 24u);
    EXPECT_EQ(headerValue(head, "origin"), "https://origin.example");
    // The requested subprotocols go out in the order they were set, joined with ", ".
    EXPECT_EQ(headerValue(head, "sec-websocket-protocol"), "chat, superchat");
    EXPECT_EQ(headerValue(head, "x-extra"), "1");
    // With compression off no extension is offered, so no extensions header appears.
    EXPECT_EQ(headerValue(head, "sec-websocket-extensions"), "");
    EXPECT_EQ(head.find("evil"), std::string::npos);

    ASSERT_TRUE(log_.waitFor("binary:3"));
    const auto events = log_.events();
    // The exact order: two state changes, then "connected", then both frames in wire order. Frames
    // that came with the reply are delivered only after the socket reports it is connected.
    EXPECT_EQ(events, (std::vector<std::string>{"state:2", "state:3", "connected", "text:first", "binary:3"}));
    TqString selected;
    on([&] { selected = ws_->selectedSubprotocol(); });
    // The selected subprotocol is "superchat", the server's first choice, even though "chat" was
    // requested first.
    EXPECT_EQ(selected.toStdString(), "superchat");
}

TEST_F(TqWebSocketPeerTest, RefusedRepliesAreHandshakeErrorsWithoutDisconnected) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> reply;
    };
    // Each row is a reply that must fail the handshake: a non-101 status, a wrong Connection
    // header, a wrong accept key, an extension or subprotocol that was never requested, and a head
    // that never ends.
    const Case cases[] = {
        {"403", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); }},
        {"keep-alive only",
         [](const std::string& h) {
             std::string r = switchingReply(h);
             // 19 is the length of "Connection: Upgrade" (11 + 1 + 7), so the whole header value
             // is replaced.
             return r.replace(r.find("Connection: Upgrade"), 19, "Connection: keep-alive");
         }},
        {"accept mismatch",
         [](const std::string&) {
             // This accept value cannot match the random key the client sent.
             return std::string("HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
         }},
        {"unrequested deflate",
         [](const std::string& h) { return switchingReply(h, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); }},
        {"unknown subprotocol",
         [](const std::string& h) { return switchingReply(h, "Sec-WebSocket-Protocol: other\r\n"); }},
        {"endless head", [](const std::string&) { return "HTTP/1.1 101 X\r\nX: " + std::string(70000, 'a'); }},
    };
    // One socket serves every row. Each failed opening returns it to unconnected, so it can be
    // opened again.
    make([](TqWebSocket* w) { w->setRequestedSubprotocols({"chat"}); });
    for (const Case& c : cases) {
        log_.clear();
        open(base());
        const int fd = accept();
        ASSERT_GE(fd, 0) << c.name;
        const std::string head = readHead(fd);
        ASSERT_TRUE(sendAll(fd, c.reply(head))) << c.name;
        // "state:0" marks the end of each failed attempt. Each attempt must give exactly one -102
        // and neither "connected" nor "disconnected", because a failed opening never reports a
        // disconnect.
        ASSERT_TRUE(log_.waitFor("state:0")) << c.name;
        EXPECT_EQ(log_.count("error:-102"), 1u) << c.name;
        EXPECT_EQ(log_.count("connected"), 0u) << c.name;
        EXPECT_EQ(log_.count("disconnected"), 0u) << c.name;
    }
}

TEST_F(TqWebSocketPeerTest, RedirectsResolveCountAndNeverDowngradeOrChangeHost) {
    make();
    // Three hops: relative, path-relative and absolute on the same host; the last one is accepted.
    open(base() + "/a/b?x");
    // Each hop is a new TCP connection to the same listener, so every redirect is answered on a
    // freshly accepted descriptor.
    int fd = accept();
    std::string head = readHead(fd);
    // "/c" replaces both the path and the query of "/a/b?x".
    ASSERT_TRUE(sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /c\r\n\r\n"));
    fd = accept();
    head = readHead(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /c HTTP/1.1");
    // "d/e" is resolved against the directory of "/c", which is "/", giving "/d/e".
    ASSERT_TRUE(sendAll(fd, "HTTP/1.1 301 Moved\r\nLocation: d/e\r\n\r\n"));
    fd = accept();
    head = readHead(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /d/e HTTP/1.1");
    // An absolute http URL for the same host and port is followed. The next request still arrives
    // on this listener as a WebSocket upgrade for "/f".
    ASSERT_TRUE(sendAll(fd, "HTTP/1.1 307 Again\r\nLocation: http://127.0.0.1:" + std::to_string(port_) + "/f\r\n\r\n"));
    fd = accept();
    head = readHead(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /f HTTP/1.1");
    ASSERT_TRUE(sendAll(fd, switchingReply(head)));
    ASSERT_TRUE(log_.waitFor("connected"));
    int count = 0;
    // redirectCount is read before abort() so the count of the successful opening is seen, and
    // abort() frees the socket for the refused cases below.
    on([&] {
        count = ws_->redirectCount();
        ws_->abort();
    });
    EXPECT_EQ(count, 3);

    struct Refused {
        const char* location;
        int error;
    };
    // A scheme-relative location for another host and an absolute URL for another host both fail
    // with -102. An empty Location fails with -112.
    const Refused refused[] = {
        {"//elsewhere.example/p", -102},
        {"ws://localhost.invalid/p", -102},
        {"", -112},
    };
    for (const Refused& r : refused) {
        log_.clear();
        open(base());
        fd = accept();
        readHead(fd);
        ASSERT_TRUE(sendAll(fd, std::string("HTTP/1.1 302 Found\r\nLocation: ") + r.location + "\r\n\r\n"));
        ASSERT_TRUE(log_.waitFor("error:" + std::to_string(r.error))) << r.location;
        EXPECT_TRUE(log_.waitFor("state:0"));
        // A refused redirect is a failed opening, so no disconnect is reported.
        EXPECT_EQ(log_.count("disconnected"), 0u);
    }
}

TEST_F(TqWebSocketPeerTest, RedirectLimit) {
    struct Case {
        int max;
        int followed;
        bool refusedAtEnd;
    };
    // A limit of 5 follows five redirects and refuses the sixth with -111, and a limit of 0
    // refuses the first. With -1 seven redirects are followed, and the eighth answer, a 403, fails
    // with -102 instead. The loop handles followed + 1 connections, for example six for the limit
    // of 5.
    for (const Case& c : {Case{5, 5, true}, Case{0, 0, true}, Case{-1, 7, false}}) {
        // A new socket per row, so each row starts with its own limit and a redirect count of
        // zero.
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        make([&](TqWebSocket* w) { w->setMaxRedirects(c.max); });
        open(base());
        // For the -1 row the last connection gets the 403 rather than another redirect.
        for (int i = 0; i <= c.followed; ++i) {
            const int fd = accept();
            ASSERT_GE(fd, 0) << c.max << " hop " << i;
            readHead(fd);
            if (i == c.followed && !c.refusedAtEnd) {
                ASSERT_TRUE(sendAll(fd, "HTTP/1.1 403 No\r\n\r\n"));
                break;
            }
            // Each hop points to a different path, /n0, /n1 and so on.
            ASSERT_TRUE(sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /n" + std::to_string(i) + "\r\n\r\n"));
        }
        // A row ends with exactly one -111 when the limit stopped it, and none otherwise.
        ASSERT_TRUE(log_.waitFor(c.refusedAtEnd ? "error:-111" : "error:-102")) << c.max;
        EXPECT_EQ(log_.count("error:-111"), c.refusedAtEnd ? 1u : 0u);
    }
}

TEST_F(TqWebSocketPeerTest, HeaderInjectionIsRefused) {
    struct Case {
        const char* name;
        std::function<void(TqWebSocket*)> configure;
        std::string path;
        int error;
    };
    // CR or LF in the resource fails at open with -100, before any connection. In a header name or
    // value, or in the origin, it fails with -102 after the TCP connection is made.
    const Case cases[] = {
        {"resource", {}, "/a\r\nX-Injected: 1", -100},
        {"header value", [](TqWebSocket* w) { w->setExtraRequestHeaders({{"X-A", "1\r\nX-Injected: 1"}}); }, "/", -102},
        {"header name", [](TqWebSocket* w) { w->setExtraRequestHeaders({{"X-A\nB", "1"}}); }, "/", -102},
        {"origin", [](TqWebSocket* w) { w->setOrigin("o\r\nX-Injected: 1"); }, "/", -102},
    };
    for (const Case& c : cases) {
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        make(c.configure);
        open(base() + c.path);
        // For the -102 rows a connection arrives, but none of the request may be written before it
        // ends, so the peer receives nothing.
        if (c.error == -102) {
            const int fd = accept();
            ASSERT_GE(fd, 0) << c.name;
            EXPECT_EQ(recvUpTo(fd, 0, std::chrono::seconds(5)), "") << c.name;
        }
        ASSERT_TRUE(log_.waitFor("error:" + std::to_string(c.error))) << c.name;
    }
}

TEST_F(TqWebSocketPeerTest, FragmentsControlFramesAndPongMatching) {
    make();
    establish();
    // A multi-byte character split across fragments, a ping between them.
    ASSERT_TRUE(sendAll(peer_, frame(1, "caf\xc3", false) + frame(9, "abc") + frame(0, "\xa9!", false) +
                                   frame(0, "", true)));
    ReadFrame pongFrame = readFrame(peer_);
    ASSERT_TRUE(pongFrame.ok);
    EXPECT_EQ(pongFrame.opcode(), 10);
    // Frames from the client are masked, and the pong carries the ping's payload unchanged.
    EXPECT_TRUE(pongFrame.masked);
    EXPECT_EQ(pongFrame.payload, "abc");
    // The fragments are joined before UTF-8 is checked, so the split character arrives whole.
    ASSERT_TRUE(log_.waitFor("text:caf\xc3\xa9!"));

    // A 16-bit length form for a 5-byte payload is accepted; a frame split over writes is decoded.
    const std::string longForm = rawFrame(0x81, "hello", false, 16);
    // The split after 3 bytes falls inside the length field, so the decoder must wait for the rest
    // of the header.
    ASSERT_TRUE(sendAll(peer_, longForm.substr(0, 3)));
    ASSERT_TRUE(sendAll(peer_, longForm.substr(3)));
    ASSERT_TRUE(log_.waitFor("text:hello"));

    on([&] {
        ws_->ping(TqByteArray("a"));
        ws_->ping(TqByteArray("b"));
    });
    // The pings go out in call order, each with its payload.
    ReadFrame p1 = readFrame(peer_);
    ReadFrame p2 = readFrame(peer_);
    EXPECT_EQ(p1.opcode(), 9);
    EXPECT_EQ(p1.payload, "a");
    EXPECT_EQ(p2.payload, "b");
    // The three pongs are "b" matching the second ping, and "z" and "q" matching no ping. Each one
    // is reported with its payload once, and none of them ends the connection.
    ASSERT_TRUE(sendAll(peer_, frame(10, "b") + frame(10, "z") + frame(10, "q")));
    ASSERT_TRUE(log_.waitFor("pong:q"));
    EXPECT_EQ(log_.count("pong:b"), 1u);
    EXPECT_EQ(log_.count("disconnected"), 0u);
}

TEST_F(TqWebSocketPeerTest, ViolationsCloseWithTheirCode) {
    struct Case {
        const char* name;
        std::string bytes;
        int error;
        unsigned closeCode;
    };
    // Each row is a frame that breaks a rule but can still be framed, with the error it raises and
    // the close code the socket sends. Invalid UTF-8, in a text message or in a close reason,
    // gives -107 and 1007. The other rows give -103 and 1002.
    const Case cases[] = {
        {"masked from server", frame(1, "x", true, true), -103, 1002},
        {"reserved opcode", frame(3, "x"), -103, 1002},
        {"fragmented ping", frame(9, "x", false), -103, 1002},
        {"invalid utf-8", frame(1, "\xc0\xaf"), -107, 1007},
        {"bad close code", frame(8, closePayload(1005)), -103, 1002},
        {"one-byte close", frame(8, "x"), -103, 1002},
        {"close reason not utf-8", frame(8, closePayload(1000, "\xff")), -107, 1007},
    };
    for (const Case& c : cases) {
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        // The peer's reply ends each closing handshake: neither the wait for an answer to our close
        // nor, after a close of the peer's, the wait for the peer to hang up ends it first.
        make([](TqWebSocket* w) {
            w->setMaxMessageSize(1000);
            w->setCloseTimeout(int(kPatience.count()));
            w->setCloseReplyTimeout(int(kPatience.count()));
        });
        establish();
        ASSERT_TRUE(sendAll(peer_, c.bytes)) << c.name;
        // The socket answers each violation with a close frame carrying the code from the table.
        const ReadFrame f = readFrame(peer_);
        ASSERT_TRUE(f.ok) << c.name;
        EXPECT_EQ(f.opcode(), 8) << c.name;
        EXPECT_EQ(f.closeCode(), c.closeCode) << c.name;
        EXPECT_TRUE(log_.waitFor("error:" + std::to_string(c.error))) << c.name;
        // After sending its close the socket stays in the closing state until the peer answers.
        EXPECT_EQ(state(), TqAbstractSocket::SocketClosing) << c.name;
        // The peer answers; the connection ends once, with the code kept.
        sendAll(peer_, frame(8, closePayload(c.closeCode)));
        ASSERT_TRUE(log_.waitFor("disconnected")) << c.name;
        unsigned short code = 0;
        on([&] { code = ws_->closeCode(); });
        EXPECT_EQ(code, c.closeCode) << c.name;
        EXPECT_EQ(log_.count("disconnected"), 1u) << c.name;
        EXPECT_EQ(log_.count("aboutToClose"), 1u) << c.name;
    }
}

TEST_F(TqWebSocketPeerTest, BrokenFramingAbortsAndStillReportsDisconnectedOnce) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // These break the framing itself: a reserved bit with no extension to explain it, a
    // continuation with no message to continue, a control frame longer than the 125 bytes a
    // control payload may hold, and a new data frame while a fragmented message is still open.
    const Case cases[] = {
        {"rsv2", rawFrame(0xa1, "x")},
        {"rsv1 without deflate", rawFrame(0xc1, "x")},
        {"continuation without start", frame(0, "x")},
        {"long control frame", rawFrame(0x89, std::string(126, 'p'))},
        {"data inside fragmented message", frame(1, "a", false) + frame(1, "b")},
    };
    for (const Case& c : cases) {
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        make();
        establish();
        ASSERT_TRUE(sendAll(peer_, c.bytes)) << c.name;
        // Here the socket aborts: exactly one -103, it is unconnected as soon as "disconnected" is
        // seen, and it sends no close frame.
        ASSERT_TRUE(log_.waitFor("disconnected")) << c.name;
        EXPECT_EQ(log_.count("error:-103"), 1u) << c.name;
        EXPECT_EQ(state(), TqAbstractSocket::SocketUnconnected) << c.name;
        // No close frame: the connection just ends.
        EXPECT_EQ(recvUpTo(peer_, 0, std::chrono::seconds(5)), "") << c.name;
        // Counted again after the peer has seen the end, so no second disconnect came late.
        EXPECT_EQ(log_.count("disconnected"), 1u) << c.name;
    }
}

TEST_F(TqWebSocketPeerTest, ClosingHandshakes) {
    // The peer closes first: echoed payload, aboutToClose and the closing state first, then
    // disconnected once the peer drops the connection.
    make();
    establish();
    // The peer closes first with code 1000 and reason "bye". The socket echoes the same payload
    // back.
    ASSERT_TRUE(sendAll(peer_, frame(8, closePayload(1000, "bye"))));
    ReadFrame echo = readFrame(peer_);
    EXPECT_EQ(echo.opcode(), 8);
    EXPECT_EQ(echo.payload, closePayload(1000, "bye"));
    ::shutdown(peer_, SHUT_RDWR);
    ASSERT_TRUE(log_.waitFor("disconnected"));
    auto events = log_.events();
    // The last four events are taken. establish() already logged more than four, so end() - 4
    // stays in range.
    const std::vector<std::string> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"aboutToClose", "state:6", "state:0", "disconnected"}));
    TqString reason;
    unsigned short code = 0;
    on([&] {
        code = ws_->closeCode();
        reason = ws_->closeReason();
    });
    EXPECT_EQ(code, 1000);
    EXPECT_EQ(reason.toStdString(), "bye");

    // We close first with an over-long reason: only the code goes out; the reply ends it at once, and
    // a second close sends nothing. The reply, not the close timer, ends it however late it comes.
    log_.clear();
    // The close timer is made longer than any wait here, so only the peer's reply can end the next
    // closing handshake.
    on([&] { ws_->setCloseTimeout(int(kPatience.count())); });
    // The same socket is opened again after its disconnect, which also checks that it can be
    // reused.
    establish();
    on([&] {
        // A close payload holds at most 125 bytes: 2 for the code plus 123 of reason. A 124-byte
        // reason makes 126, so only the code goes out. The second close, with another code, sends
        // nothing.
        ws_->close(TqWebSocket::CloseCodeNormal, TqString(std::string(124, 'r')));
        ws_->close(TqWebSocket::CloseCodePolicyViolated, TqString());
    });
    ReadFrame ours = readFrame(peer_);
    EXPECT_EQ(ours.payload, closePayload(1000));
    ASSERT_TRUE(sendAll(peer_, frame(8, closePayload(1000))));
    ASSERT_TRUE(log_.waitFor("disconnected"));
    // The reply ended the handshake before the timer, so no -106 is raised.
    EXPECT_EQ(log_.count("error:-106"), 0u);

    // No reply within the close timeout: -106, code 1006, disconnected.
    log_.clear();
    // A 200 ms close timeout, and the peer stays silent.
    on([&] { ws_->setCloseTimeout(200); });
    establish();
    // 2 + 123 = 125 bytes fits exactly, so this time the reason goes out whole.
    on([&] { ws_->close(TqWebSocket::CloseCodeNormal, TqString(std::string(123, 'r'))); });
    ours = readFrame(peer_);
    EXPECT_EQ(ours.payload, closePayload(1000, std::string(123, 'r')));
    ASSERT_TRUE(log_.waitFor("disconnected"));
    EXPECT_EQ(log_.count("error:-106"), 1u);
    on([&] { code = ws_->closeCode(); });
    // An ended close wait gives -106 and sets the close code to 1006, not to the 1000 that was
    // sent.
    EXPECT_EQ(code, 1006);
}

TEST_F(TqWebSocketPeerTest, TextSendTellsWhetherTheFrameWasHandedOver) {
    make();
    bool sent = true;
    // sendTextMessage returns false when the socket has no connection.
    on([&] { sent = ws_->sendTextMessage("before any connection"); });
    EXPECT_FALSE(sent);

    establish();
    on([&] { sent = ws_->sendTextMessage("taken"); });
    EXPECT_TRUE(sent);
    // The returned true matches a frame the peer really reads.
    EXPECT_EQ(readFrame(peer_).payload, "taken");

    // Once the closing handshake began the socket takes no more data messages.
    on([&] {
        ws_->close(TqWebSocket::CloseCodeNormal, TqString());
        // After close() even a send in the same task is refused, and the next frame the peer reads
        // is the close, not the text.
        sent = ws_->sendTextMessage("too late");
    });
    EXPECT_FALSE(sent);
    EXPECT_EQ(readFrame(peer_).opcode(), 8);
}

TEST_F(TqWebSocketPeerTest, MessageSizeLimitBoundary) {
    // An announced frame over the limit is refused from its header alone, and only once; its body
    // can never be framed, so the close reply is not read and the close timer ends the connection.
    make([](TqWebSocket* w) {
        w->setMaxMessageSize(1000);
        w->setCloseTimeout(300);
    });
    establish();
    // A binary frame header whose 16-bit length announces a frame larger than the 1000-byte limit.
    // It is refused from these 4 bytes alone.
    ASSERT_TRUE(sendAll(peer_, std::string("\x82\x7e\x03\xe9", 4)));
    EXPECT_EQ(readFrame(peer_).closeCode(), 1009u);
    // Half of the body follows the header. That frame can never finish, so the peer's close reply
    // behind it is never parsed, and the 300 ms close timer ends the connection.
    ASSERT_TRUE(sendAll(peer_, std::string(500, 'x')));
    ASSERT_TRUE(log_.waitFor("disconnected"));
    EXPECT_EQ(log_.count("error:-104"), 1u);
    // The limit error is raised only once even though more bytes of the same frame arrive, and
    // -106 shows that the timer, not a reply, ended the connection.
    EXPECT_EQ(log_.count("error:-106"), 1u);

    log_.clear();
    // A limit equal to the message size, which shows the limit is inclusive.
    on([&] { ws_->setMaxMessageSize(70000); });
    establish();
    ASSERT_TRUE(sendAll(peer_, frame(2, std::string(70000, 'a'))));
    ASSERT_TRUE(log_.waitFor("binary:70000"));
    // Fragments that sum past the limit.
    ASSERT_TRUE(sendAll(peer_, frame(2, std::string(40000, 'a'), false) + frame(0, std::string(40000, 'b'), false)));
    const ReadFrame f = readFrame(peer_);
    EXPECT_EQ(f.closeCode(), 1009u);
    EXPECT_TRUE(log_.waitFor("error:-104"));
}

// A peer that sends faster than messages are handled: whatever has arrived, a message is handled as
// soon as its frame is read, not after everything waiting in the kernel has been read into the
// socket's buffer. Nothing is lost or reordered meanwhile.
TEST_F(TqWebSocketPeerTest, FramesAreHandledAsTheyAreReadNotAfterTheWholeBacklog) {
    // 64 frames of 64 KiB, about 4 MiB of payload in all.
    constexpr int kFrames = 64;
    constexpr std::size_t kFrameBytes = 64 * 1024;
    std::vector<int> waitingAtFirst; // bytes the kernel still held when the first message came
    std::string received;
    make([&](TqWebSocket* w) {
        // The slot runs on the loop for each binary message. On the first one it records how many
        // bytes the kernel still holds unread on the socket.
        TqObject::connect(w, &TqWebSocket::binaryMessageReceived, [&, w](const TqByteArray& m) {
            if (received.empty()) {
                int queued = -1;
                ::ioctl(w->transport()->socketDescriptor(), FIONREAD, &queued);
                waitingAtFirst.push_back(queued);
            }
            received.append(m.constData(), m.size());
        });
    });
    establish();
    std::string sent;
    std::string wire;
    for (int i = 0; i < kFrames; ++i) {
        // Each frame gets a different seed, so a lost or swapped frame shows up in the byte
        // comparison.
        const std::string payload = patternBytes(kFrameBytes, unsigned(i + 1));
        sent += payload;
        wire += frame(2, payload);
    }
    // The whole backlog arrives while the loop is busy: one task takes the loop until the kernel
    // holds every byte (its receive buffer made large enough to hold them all).
    bool arrived = false;
    // Everything in this task runs before the loop can read. The receive buffer is forced to 16
    // MiB (16 << 20), the whole wire is written, and the task waits until the kernel holds all of
    // it.
    on([&] {
        const int fd = ws_->transport()->socketDescriptor();
        const int size = 16 << 20;
        // SO_RCVBUFFORCE goes past the system's normal limit and needs extra privilege. If it is
        // refused, arrived stays false and the test is skipped.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            return;
        if (!sendAll(peer_, wire))
            return;
        arrived = waitFor([&] {
            int queued = 0;
            return ::ioctl(fd, FIONREAD, &queued) == 0 && std::size_t(queued) == wire.size();
        });
    });
    if (!arrived)
        GTEST_SKIP() << "the receive buffer could not be made large enough to hold the backlog";
    // The wait asks for 64 log entries of the same message size, one per frame.
    ASSERT_TRUE(log_.waitFor("binary:" + std::to_string(kFrameBytes), kFrames));
    // The fixture's logging slot runs before this test's slot, so the last log line can appear
    // before the last append. An empty task waits for the loop to finish the one in progress.
    on([] {});
    ASSERT_EQ(waitingAtFirst.size(), 1u);
    // The wire is 64 frames of 65536 payload bytes plus a 10-byte header each. More than half of
    // that still in the kernel when the first message was handled shows the socket handled frames
    // as it read them.
    EXPECT_GT(std::size_t(waitingAtFirst[0]), wire.size() / 2);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST_F(TqWebSocketPeerTest, TransportLossEndsAnOpenConnectionOnceAndAFailedOpenNever) {
    make();
    establish();
    ::close(peer_);
    fds_.erase(std::find(fds_.begin(), fds_.end(), peer_));
    ASSERT_TRUE(log_.waitFor("disconnected"));
    EXPECT_EQ(state(), TqAbstractSocket::SocketUnconnected);

    // The server drops the connection during the handshake: a failed opening, never a disconnect.
    log_.clear();
    // The server drops the connection after reading the request, before any reply.
    open(base());
    int fd = accept();
    readHead(fd);
    ::shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(log_.waitFor("state:0"));
    EXPECT_EQ(log_.count("error:-102"), 1u);
    EXPECT_EQ(log_.count("disconnected"), 0u);

    // A refused connection arrives with the transport's code.
    log_.clear();
    // closedPort gives a port where no one listens, and the error carries the transport's code,
    // which is positive, unlike the socket's own negative codes.
    open("ws://127.0.0.1:" + std::to_string(closedPort("127.0.0.1")));
    ASSERT_TRUE(log_.waitFor("state:0"));
    EXPECT_EQ(log_.count("error:111"), 1u);
    EXPECT_EQ(log_.count("disconnected"), 0u);

    // abort() on an idle socket emits nothing; on an open one it ends the connection once.
    log_.clear();
    // abort() on an unconnected socket changes nothing and emits no signal.
    on([&] { ws_->abort(); });
    EXPECT_TRUE(log_.events().empty());
    establish();
    log_.clear();
    on([&] { ws_->abort(); });
    // An abort on an open socket emits exactly a change to unconnected and one disconnect, with no
    // error.
    EXPECT_EQ(log_.events(), (std::vector<std::string>{"state:0", "disconnected"}));
}

// With bytes from the peer waiting unread, abort() resets the connection at once, while releasing
// the socket by destroying it takes them off first and ends with an end of stream.
TEST_F(TqWebSocketPeerTest, AbortResetsAndDestructionEndsCleanlyOverUnreadInput) {
    // The same unread backlog is ended once with abort() and once by deleting the socket.
    for (bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "destruction");
        log_.clear();
        make();
        establish();
        // One task, so the loop cannot read the bytes before the end.
        on([&] {
            // The peer writes 1000 bytes, and the task waits until the kernel has queued them all,
            // so none has been read when the socket is ended.
            ASSERT_TRUE(sendAll(peer_, std::string(1000, 'u')));
            const int fd = ws_->transport()->socketDescriptor();
            ASSERT_TRUE(waitFor([&] {
                int queued = 0;
                return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 1000;
            }));
            if (abort) {
                ws_->abort();
            } else {
                delete ws_;
                ws_ = nullptr;
            }
        });
        // The peer waits up to 10 s for the end to show up as readable.
        char byte = 0;
        pollfd p{peer_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1);
        const ssize_t n = ::recv(peer_, &byte, 1, MSG_DONTWAIT);
        if (abort) {
            // abort() ends with a reset, so recv fails with ECONNRESET. On deletion the unread
            // bytes are taken off first, because closing a TCP socket that still holds unread
            // input sends a reset, so the peer sees recv return 0 instead.
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ECONNRESET);
        } else {
            EXPECT_EQ(n, 0) << "an end of stream";
        }
        // In the abort case the socket still exists and is deleted here, so the next pass of the
        // loop starts with ws_ empty.
        if (ws_ != nullptr) {
            on([&] { delete ws_; });
            ws_ = nullptr;
        }
    }
}

TEST_F(TqWebSocketPeerTest, SlotThatDeletesTheSocketMidRead) {
    make();
    on([&] {
        // This slot is connected after make's logging slot, so "text:a" is logged before the
        // socket is deleted.
        TqObject::connect(ws_, &TqWebSocket::textMessageReceived, [this](const TqString&) {
            delete ws_;
            ws_ = nullptr;
            log_.add("deleted");
        });
    });
    establish();
    // Several frames in one read: the first one's slot deletes the socket, the rest must not be touched.
    ASSERT_TRUE(sendAll(peer_, frame(1, "a") + frame(1, "b") + frame(9, "p")));
    ASSERT_TRUE(log_.waitFor("deleted"));
    // No pong goes out after the deletion and the connection ends, so the ping behind the deleted
    // socket was never handled, and neither was "b".
    EXPECT_EQ(recvUpTo(peer_, 0, std::chrono::seconds(5)), "");
    EXPECT_EQ(log_.count("text:b"), 0u);
}

TEST_F(TqWebSocketPeerTest, OwnerThatDeletesTheSocketOnErrorOrDisconnect) {
    // Each way of ending has a case: a refused reply, the server closing during the handshake, a
    // silent server past the handshake timeout, a framing violation and a peer that goes away.
    enum Provoke { RefusedReply, ClosedUnanswered, Unanswered, FramingViolation, PeerGone };
    struct Case {
        const char* name;
        bool onError;
        Provoke provoke;
    };
    const Case cases[] = {
        {"refused reply", true, RefusedReply},
        {"closed unanswered", true, ClosedUnanswered},
        {"unanswered past the bound", true, Unanswered},
        {"framing violation", true, FramingViolation},
        {"peer gone", false, PeerGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        make([&](TqWebSocket* w) {
            // The owner's slot deletes the socket from inside its own signal. ws_ is cleared so
            // TearDown and the next make() do not delete it again.
            auto drop = [this] {
                delete ws_;
                ws_ = nullptr;
                log_.add("deleted");
            };
            // Only the silent case needs a short handshake timeout, 100 ms, to produce its error.
            if (c.provoke == Unanswered)
                w->setHandshakeTimeout(100);
            // The first four cases delete on errorOccurred. The peer-gone case raises no error, so
            // it deletes on disconnected.
            if (c.onError)
                TqObject::connect(w, &TqWebSocket::errorOccurred, [drop](int) { drop(); });
            else
                TqObject::connect(w, &TqWebSocket::disconnected, drop);
        });
        // For the unanswered case nothing is sent after the request, and the handshake timeout
        // ends it.
        if (c.provoke == RefusedReply || c.provoke == ClosedUnanswered || c.provoke == Unanswered) {
            open(base());
            const int fd = accept();
            readHead(fd);
            if (c.provoke == RefusedReply)
                sendAll(fd, "HTTP/1.1 403 No\r\n\r\n");
            else if (c.provoke == ClosedUnanswered)
                ::shutdown(fd, SHUT_WR);
        } else {
            establish();
            if (c.provoke == FramingViolation)
                sendAll(peer_, rawFrame(0xa1, "x"));
            else
                ::shutdown(peer_, SHUT_RDWR);
        }
        // The case passes if the deleting slot ran and nothing that runs after the signal touched
        // the deleted socket.
        ASSERT_TRUE(log_.waitFor("deleted"));
    }
}

// Every way an opening can end without an answer is a failure the owner hears of, with the code of
// the phase it ended in, never a silent return to unconnected (an owner that waits for an outcome
// would wait for ever) and never a disconnect.
TEST_F(TqWebSocketPeerTest, OpeningThatEndsUnansweredFailsWithAnError) {
    // The ways an opening can end without an answer: the peer closes, closes partway through the
    // 101 head, resets, or says nothing.
    enum class End { Close, CloseAfterPartAnswer, Reset, Silence };
    struct Case {
        const char* name;
        bool proxy;
        End end;
        std::string error;
        const char* detail;
    };
    // A reset reports the transport's code, ECONNRESET, with no fixed error text, so its detail is
    // left empty and skipped. With a proxy in front, the same endings give -110 instead of -102.
    const Case cases[] = {
        {"closed after the request", false, End::Close, "error:-102", "Connection closed during the opening handshake"},
        {"closed inside the answer's head", false, End::CloseAfterPartAnswer, "error:-102",
         "Connection closed during the opening handshake"},
        {"reset after the request", false, End::Reset, "error:" + std::to_string(ECONNRESET), ""},
        {"never answered", false, End::Silence, "error:-102", "Opening handshake timed out"},
        {"proxy closed after the CONNECT", true, End::Close, "error:-110",
         "Connection closed during the opening handshake"},
        {"proxy never answered", true, End::Silence, "error:-110", "Opening handshake timed out"},
    };
    // Only the silent peers meet the short bound; where the peer ends the opening, the bound is one
    // that never comes first, however long this thread takes to play the peer.
    constexpr int kBoundMs = 300;
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The listener is reached as a proxy when c.proxy is set, so the request read below is the
        // CONNECT.
        on([&] {
            ws_->setProxy(c.proxy ? 1 : 0, "127.0.0.1", port_);
            // Only the silent rows use the short bound. Every other row waits kPatience, so a slow
            // thread here cannot let the timer win.
            ws_->setHandshakeTimeout(c.end == End::Silence ? kBoundMs : int(kPatience.count()));
        });
        const auto started = std::chrono::steady_clock::now();
        open(c.proxy ? "ws://backend.example/" : base());
        const int fd = accept();
        ASSERT_GE(fd, 0);
        readHead(fd);
        switch (c.end) {
        case End::Close:
            ::shutdown(fd, SHUT_WR);
            break;
        case End::CloseAfterPartAnswer:
            // The head stops after two lines, with no blank line, before the end of stream.
            sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
            ::shutdown(fd, SHUT_WR);
            break;
        case End::Reset: {
            // SO_LINGER with a zero timeout makes close() send a reset instead of an end of
            // stream.
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            // The descriptor is already closed, so it leaves fds_ to avoid a second close in
            // TearDown.
            fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
            break;
        }
        case End::Silence:
            break;
        }
        ASSERT_TRUE(log_.waitFor("state:0"));
        // The whole sequence is one state change, the error, then unconnected. The error comes
        // before the return to unconnected, and no disconnect is reported.
        EXPECT_EQ(log_.events(), (std::vector<std::string>{"state:2", c.error, "state:0"}));
        if (c.end == End::Silence) {
            // A silent opening must not fail before its bound. 50 ms of slack allows for timer
            // granularity.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kBoundMs - 50));
        }
        TqString detail;
        int lastError = 0;
        on([&] {
            detail = ws_->errorString();
            lastError = ws_->lastError();
        });
        // The error text is checked only where the row gives one, because the reset row's text
        // comes from the transport.
        if (*c.detail != '\0') {
            EXPECT_EQ(detail.toStdString(), c.detail);
        }
        // lastError() holds the same code the signal carried.
        EXPECT_EQ("error:" + std::to_string(lastError), c.error);
    }

    // The bound ends with the opening: a connection that opened in time stays open past it. Whether
    // this thread answers within a short bound is up to the machine; an opening that the bound ended
    // first is tried again with twice the bound, until one opens in time.
    int bound = kBoundMs;
    // The bound doubles, 300, 600, 1200 ms and so on, but never past kPatience.
    for (;; bound *= 2) {
        ASSERT_LE(std::chrono::milliseconds(bound), kPatience);
        log_.clear();
        on([&] {
            ws_->setProxy(0, "127.0.0.1", port_);
            ws_->setHandshakeTimeout(bound);
        });
        open(base());
        const int fd = accept();
        ASSERT_GE(fd, 0);
        sendAll(fd, switchingReply(readHead(fd)));
        // The wait ends on either outcome: the socket connected, or the bound ended the opening
        // first.
        ASSERT_TRUE(waitFor([&] { return log_.count("connected") + log_.count("state:0") > 0; }));
        if (log_.count("connected") == 1)
            break;
        // An opening that lost to the bound must have failed in the usual way before the next,
        // longer try.
        EXPECT_EQ(log_.events(), (std::vector<std::string>{"state:2", "error:-102", "state:0"}));
    }
    // waitFor must stay false for three bounds: the socket stays connected well past the bound, so
    // the timer stopped when the opening finished.
    EXPECT_FALSE(
        waitFor([&] { return state() != TqAbstractSocket::SocketConnected; }, std::chrono::milliseconds(3 * bound)));
    EXPECT_EQ(log_.count("error:-102"), 0u);
}

namespace {

// Reads TCP_NODELAY from the socket's descriptor. It returns -1 when there is no transport or
// getsockopt fails, so such a case fails the tests' check for 1 instead of passing.
int noDelayOf(TqWebSocket* ws) {
    int value = -1;
    socklen_t size = sizeof value;
    if (ws->transport() == nullptr ||
        ::getsockopt(ws->transport()->socketDescriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0)
        return -1;
    return value;
}

} // namespace

// Small frames go out at once, not behind the peer's acknowledgement of the one before.
TEST_F(TqWebSocketPeerTest, ClientTransportSendsWithoutNagleDelay) {
    make();
    establish();
    int noDelay = -1;
    on([&] { noDelay = noDelayOf(ws_); });
    EXPECT_EQ(noDelay, 1);
}

// ---- proxy tunnel ----

TEST_F(TqWebSocketPeerTest, ProxyConnectRequestAndRefusal) {
    // The listener plays the proxy: it checks the CONNECT request, opens the tunnel and then speaks
    // as the WebSocket server on the same connection.
    make([&](TqWebSocket* w) { w->setProxy(1, "127.0.0.1", port_, "user", "pa:ss"); });
    // The URL has no port, so the CONNECT target gets the ws default of 80.
    open("ws://backend.example/chat");
    int fd = accept();
    std::string head = readHead(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "CONNECT backend.example:80 HTTP/1.1");
    EXPECT_EQ(headerValue(head, "host"), "backend.example:80");
    // The expected header for the user and password given to setProxy, including a password that
    // contains a colon.
    EXPECT_EQ(headerValue(head, "proxy-authorization"), "Basic dXNlcjpwYTpzcw==");
    // After the 200 the same descriptor carries the tunnel, and the next head read from it is the
    // upgrade request.
    ASSERT_TRUE(sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n"));
    head = readHead(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /chat HTTP/1.1");
    // The upgrade's Host omits the default port, while the CONNECT line and its Host include
    // ":80".
    EXPECT_EQ(headerValue(head, "host"), "backend.example");
    ASSERT_TRUE(sendAll(fd, switchingReply(head)));
    ASSERT_TRUE(log_.waitFor("connected"));

    // TqLogCapture collects log lines from this point, so the 407 log line below can be counted.
    TqLogCapture capture;
    on([&] {
        // The open connection is dropped, and the proxy is set again without credentials.
        ws_->abort();
        ws_->setProxy(1, "127.0.0.1", port_);
    });
    log_.clear();
    // For wss the CONNECT targets port 443. The refusal comes in the proxy's plain HTTP answer,
    // before the tunnel carries anything else.
    open("wss://backend.example:443/");
    fd = accept();
    head = readHead(fd);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "CONNECT backend.example:443 HTTP/1.1");
    // Without credentials no Proxy-Authorization header is sent.
    EXPECT_EQ(headerValue(head, "proxy-authorization"), "");
    ASSERT_TRUE(sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
    // A refused CONNECT is an opening failure, -110, with no disconnect.
    ASSERT_TRUE(log_.waitFor("error:-110"));
    ASSERT_TRUE(log_.waitFor("state:0"));
    EXPECT_EQ(capture.count("[TqWebSocket] Proxy CONNECT failed status=407"), 1u);
    EXPECT_EQ(log_.count("disconnected"), 0u);

    log_.clear();
    // With a proxy port of 0 the open fails at once, while still inside open(). The only event is
    // -109, with no state change.
    on([&] { ws_->setProxy(1, "127.0.0.1", 0); });
    open("ws://backend.example/");
    EXPECT_EQ(log_.events(), (std::vector<std::string>{"error:-109"}));
    log_.clear();
    // CR LF in the proxy user still lets the TCP connection to the proxy open, but the CONNECT is
    // never written, so the proxy reads nothing and the socket reports -110.
    on([&] { ws_->setProxy(1, "127.0.0.1", port_, "us\r\ner", "x"); });
    open("ws://backend.example/");
    fd = accept();
    ASSERT_TRUE(log_.waitFor("error:-110"));
    EXPECT_EQ(recvUpTo(fd, 0, std::chrono::seconds(5)), "");
}

// ---- permessage-deflate ----

namespace {

// Raw deflate with a sync flush and the trailing empty block taken off, as the peer side does it.
class PeerDeflater {
public:
    // A negative window bits value asks zlib for a raw stream with no header or trailer, with
    // memory level 8 and the default strategy.
    explicit PeerDeflater(int windowBits = 15) {
        deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY);
    }
    ~PeerDeflater() { deflateEnd(&z_); }
    // Compresses one message on the kept stream. The output buffer is the input size plus 1024
    // bytes.
    std::string compress(const std::string& in) {
        std::string out(in.size() + 1024, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = uInt(in.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = uInt(out.size());
        // A sync flush ends the output on a byte boundary and appends an empty stored block.
        deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        // The last 4 bytes are that empty block's tail, which the wire form leaves out.
        return out.substr(0, out.size() - 4);
    }

private:
    // The stream lives as long as the object, so later messages can refer back to earlier ones.
    z_stream z_{};
};

// Inflates one message on the caller's stream, so passing the same z_stream for several messages
// keeps the window between them.
std::string peerInflate(z_stream& z, const std::string& in) {
    // Puts back the 4-byte tail that the sender removed, so inflate sees the flushed block
    // complete.
    const std::string input = in + std::string("\x00\x00\xff\xff", 4);
    // A 1 MiB output buffer, larger than any message these tests inflate.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = uInt(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
}

} // namespace

TEST_F(TqWebSocketPeerTest, DeflateWithKeptStreamsBothWays) {
    make([](TqWebSocket* w) { w->setCompressionEnabled(true); });
    // The server answers plain "permessage-deflate" without the no-context-takeover parameters, so
    // both sides keep their compression context between messages.
    const std::string head = establish("/", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    // With compression on, the client offers both no-context-takeover parameters.
    EXPECT_EQ(headerValue(head, "sec-websocket-extensions"),
              "permessage-deflate; client_no_context_takeover; server_no_context_takeover");
    bool negotiated = false;
    on([&] { negotiated = ws_->isCompressionNegotiated(); });
    ASSERT_TRUE(negotiated);

    // Our side keeps its compressor: the second of two equal messages refers back to the first.
    std::string message;
    for (int i = 0; i < 20; ++i)
        message += "line " + std::to_string(i * 7919 % 1000) + " of a compressible message; ";
    on([&] {
        ws_->sendTextMessage(TqString(message));
        ws_->sendTextMessage(TqString(message));
    });
    const ReadFrame first = readFrame(peer_);
    const ReadFrame second = readFrame(peer_);
    ASSERT_TRUE(first.ok && second.ok);
    // 0xc1 is a final text frame with RSV1 set, which marks a compressed message.
    EXPECT_EQ(first.byte0, 0xc1);
    EXPECT_EQ(second.byte0, 0xc1);
    // Only a compressor that kept the first message's window makes the second copy shorter.
    EXPECT_LT(second.payload.size(), first.payload.size());
    z_stream z{};
    // One raw inflater with a 15-bit window reads both messages, as a peer that keeps its context
    // would.
    inflateInit2(&z, -15);
    EXPECT_EQ(peerInflate(z, first.payload), message);
    EXPECT_EQ(peerInflate(z, second.payload), message);
    inflateEnd(&z);

    // The peer keeps its compressor too; an uncompressed message between compressed ones is fine.
    PeerDeflater peer;
    const std::string a = peer.compress("repeat repeat repeat");
    const std::string b = peer.compress("repeat repeat repeat");
    // The plain frame between the two compressed ones must not disturb the inflater the socket
    // keeps for this peer.
    ASSERT_TRUE(sendAll(peer_, rawFrame(0xc1, a) + frame(1, "plain") + rawFrame(0xc1, b)));
    ASSERT_TRUE(log_.waitFor("text:repeat repeat repeat", 2));
    EXPECT_EQ(log_.count("text:plain"), 1u);

    // A compressed message split into fragments: RSV1 on the first frame only.
    const std::string c = peer.compress(std::string(3000, 'f'));
    ASSERT_TRUE(sendAll(peer_, rawFrame(0x42, c.substr(0, 5)) + frame(0, c.substr(5))));
    ASSERT_TRUE(log_.waitFor("binary:3000"));
}

TEST_F(TqWebSocketPeerTest, DeflateAnswersAccepted) {
    struct Case {
        const char* answer;
        bool handshakeOk;
        bool negotiated;
        const char* logged;
    };
    // Accepted answers include client_max_window_bits without a value, explicit window sizes, an
    // unknown extension alone (compression stays off) and an unknown extension before deflate.
    // Window sizes outside 9 to 15, including 8 and non-numbers, fail the handshake and log the
    // parameter with its text.
    const Case cases[] = {
        {"permessage-deflate; client_no_context_takeover; server_no_context_takeover", true, true, ""},
        {"permessage-deflate; client_max_window_bits", true, true, ""},
        {"permessage-deflate; client_max_window_bits=9; server_max_window_bits=10", true, true, ""},
        {"x-foo", true, false, ""},
        {"x-foo, permessage-deflate; server_max_window_bits=\"12\"", true, true, ""},
        {"permessage-deflate; client_max_window_bits=16", false, false, "Invalid client_max_window_bits: 16"},
        {"permessage-deflate; client_max_window_bits=7", false, false, "Invalid client_max_window_bits: 7"},
        {"permessage-deflate; client_max_window_bits=abc", false, false, "Invalid client_max_window_bits: abc"},
        {"permessage-deflate; client_max_window_bits=8", false, false, "Invalid client_max_window_bits: 8"},
        {"permessage-deflate; server_max_window_bits=99", false, false, "Invalid server_max_window_bits: 99"},
    };
    make([](TqWebSocket* w) { w->setCompressionEnabled(true); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A fresh capture per row, so each logged line is counted for its own row only.
        TqLogCapture capture;
        // This ends the previous row's connection. On the first row the socket is idle, so it does
        // nothing.
        on([&] { ws_->abort(); });
        log_.clear();
        open(base());
        const int fd = accept();
        const std::string head = readHead(fd);
        ASSERT_TRUE(sendAll(fd, switchingReply(head, std::string("Sec-WebSocket-Extensions: ") + c.answer + "\r\n")));
        if (!c.handshakeOk) {
            // A refused answer fails with -102 and logs its reason exactly once.
            ASSERT_TRUE(log_.waitFor("error:-102"));
            EXPECT_EQ(capture.count(c.logged), 1u);
            continue;
        }
        ASSERT_TRUE(log_.waitFor("connected"));
        bool negotiated = false;
        on([&] {
            negotiated = ws_->isCompressionNegotiated();
            // The same text goes out on every row, so the RSV1 bit alone shows whether it was
            // compressed.
            ws_->sendTextMessage("round trip text round trip text");
        });
        EXPECT_EQ(negotiated, c.negotiated);
        const ReadFrame f = readFrame(fd);
        ASSERT_TRUE(f.ok);
        // RSV1 (0x40) is set exactly when compression was negotiated.
        EXPECT_EQ((f.byte0 & 0x40) != 0, c.negotiated);
        if (c.negotiated) {
            z_stream z{};
            // A raw inflater with a 15-bit window reads the data even when a smaller window was
            // agreed, since it accepts any smaller window.
            inflateInit2(&z, -15);
            EXPECT_EQ(peerInflate(z, f.payload), "round trip text round trip text");
            inflateEnd(&z);
        }
    }
}

TEST_F(TqWebSocketPeerTest, InflateFailuresCloseTheConnection) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        std::vector<std::string> errors;
        unsigned closeCode;
    };
    // Corrupt compressed bytes give -103 and close 1002. 1001 bytes after inflating, one over the
    // limit of 1000, give -104 and then -103 with close 1009. Invalid UTF-8 found after inflating
    // gives -107 and close 1007.
    const Case cases[] = {
        {"corrupt data", [] { return rawFrame(0xc2, std::string("\xff\xff\xff\xff\xff", 5)); }, {"error:-103"}, 1002},
        {"one byte over the limit",
         [] { return rawFrame(0xc2, PeerDeflater().compress(std::string(1001, 'z'))); },
         {"error:-104", "error:-103"},
         1009},
        {"invalid utf-8 after inflating", [] { return rawFrame(0xc1, PeerDeflater().compress("\xc0\xaf")); },
         {"error:-107"},
         1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (ws_ != nullptr)
            on([this] { delete ws_; });
        log_.clear();
        make([](TqWebSocket* w) {
            w->setCompressionEnabled(true);
            w->setMaxMessageSize(1000);
        });
        // establish() logs handshake events, so the log is cleared again to leave only what the
        // bad frame causes.
        establish("/", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
        log_.clear();
        ASSERT_TRUE(sendAll(peer_, c.bytes()));
        const ReadFrame f = readFrame(peer_);
        EXPECT_EQ(f.opcode(), 8);
        EXPECT_EQ(f.closeCode(), c.closeCode);
        // The wait is for the last expected error, so all the errors of the row have been logged
        // before the list is collected.
        ASSERT_TRUE(log_.waitFor(c.errors.back()));
        std::vector<std::string> errors;
        // Only the error lines, in their order, are compared with the row's list.
        for (const std::string& e : log_.events())
            if (e.rfind("error:", 0) == 0)
                errors.push_back(e);
        EXPECT_EQ(errors, c.errors);
        // Exactly one close frame went out.
        ::shutdown(peer_, SHUT_WR);
        EXPECT_EQ(recvUpTo(peer_, 0, std::chrono::seconds(5)), "");
    }
}

// ---- server role ----

namespace {

class TqWebSocketServerRoleTest : public NetLoopTest {
protected:
    // The WebSocket is deleted before the server that handed it the connection. Both deletions run
    // on the loop.
    void TearDown() override {
        on([this] {
            delete ws_;
            delete server_;
        });
        for (int fd : fds_)
            ::close(fd);
    }
    // Listens, connects a raw client and hands the accepted socket to a server-role WebSocket.
    int connect(const std::function<void(TqWebSocket*)>& configure = {}) {
        std::uint16_t port = 0;
        on([&] {
            if (server_ == nullptr) {
                server_ = new TqTcpServer();
                ASSERT_TRUE(server_->listen("127.0.0.1", 0));
            }
            port = server_->boundPort();
        });
        const int fd = rawConnect("127.0.0.1", port);
        fds_.push_back(fd);
        // The raw connect can return before the server has queued the connection, so this waits
        // until it shows as pending.
        EXPECT_TRUE(waitFor([&] {
            int pending = 0;
            on([&] { pending = server_->pendingConnectionCount(); });
            return pending > 0;
        }));
        on([&] {
            // Each call replaces the previous WebSocket, so a row's socket lives until the next
            // connect() or TearDown.
            delete ws_;
            ws_ = new TqWebSocket();
            TqWebSocket* w = ws_;
            TqObject::connect(w, &TqWebSocket::connected, [this] { log_.add("connected"); });
            TqObject::connect(w, &TqWebSocket::errorOccurred, [this](int c) { log_.add("error:" + std::to_string(c)); });
            TqObject::connect(w, &TqWebSocket::textMessageReceived,
                              [this](const TqString& m) { log_.add("text:" + m.toStdString()); });
            // configure runs before acceptConnection, so settings such as subprotocols and the
            // handshake timeout apply to this handshake.
            if (configure)
                configure(w);
            EXPECT_TRUE(w->acceptConnection(server_->nextPendingConnection()));
        });
        return fd;
    }
    // Builds a request head: the request line, the headers each ending in CRLF, and the blank
    // line.
    static std::string request(const std::string& requestLine, const std::string& headers) {
        return requestLine + "\r\n" + headers + "\r\n";
    }

    TqTcpServer* server_ = nullptr;
    TqWebSocket* ws_ = nullptr;
    std::vector<int> fds_;
    EventLog log_;
};

// The client key here is the one whose accept value is checked in TqWebSocketHandshake, so the
// server's reply can be compared byte for byte.
const std::string kBasicHeaders = "Host: example.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

} // namespace

TEST_F(TqWebSocketServerRoleTest, AnswersAndThenSpeaksUnmasked) {
    const int fd = connect([](TqWebSocket* w) { w->setCompressionEnabled(false); });
    // The request and a first masked frame in one write.
    ASSERT_TRUE(sendAll(fd, request("GET /chat HTTP/1.1", kBasicHeaders) + frame(1, "hi", true, true)));
    // With compression off and no subprotocols set, the reply holds exactly the three upgrade
    // headers and a blank line.
    EXPECT_EQ(readHead(fd), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    ASSERT_TRUE(log_.waitFor("text:hi"));
    TqString url;
    on([&] {
        url = ws_->url();
        ws_->sendTextMessage("back");
    });
    // The URL is built from the request's Host and path with the ws scheme.
    EXPECT_EQ(url.toStdString(), "ws://example.test/chat");
    const ReadFrame f = readFrame(fd);
    // In the server role frames go out unmasked.
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.payload, "back");
    // An unmasked frame from a client is a violation.
    ASSERT_TRUE(sendAll(fd, frame(1, "bare")));
    // A client frame with no mask is answered with close 1002.
    EXPECT_EQ(readFrame(fd).closeCode(), 1002u);
}

TEST_F(TqWebSocketServerRoleTest, NegotiatesSubprotocolAndCompression) {
    struct Case {
        std::string extra;
        std::string protocolLine;
        std::string extensionsLine;
    };
    // The client's order picks the subprotocol: it lists superchat first, so superchat wins though
    // the server set chat first. An unknown name gets no protocol header. client_max_window_bits
    // with no value gets a bare deflate answer, and x-foo is dropped while the requested deflate
    // parameters are echoed back.
    const Case cases[] = {
        {"Sec-WebSocket-Protocol: superchat, chat\r\n", "superchat", ""},
        {"Sec-WebSocket-Protocol: other\r\n", "", ""},
        {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n", "", "permessage-deflate"},
        {"Sec-WebSocket-Extensions: x-foo, permessage-deflate; client_no_context_takeover; server_max_window_bits=10\r\n",
         "", "permessage-deflate; client_no_context_takeover; server_max_window_bits=10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // Each row opens a new client connection and a new WebSocket through connect().
        const int fd = connect([](TqWebSocket* w) { w->setAcceptedSubprotocols({"chat", "superchat"}); });
        ASSERT_TRUE(sendAll(fd, request("GET / HTTP/1.1", kBasicHeaders + c.extra)));
        const std::string head = readHead(fd);
        // The reply must be a 101 before its headers are checked.
        ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
        EXPECT_EQ(headerValue(head, "sec-websocket-protocol"), c.protocolLine);
        EXPECT_EQ(headerValue(head, "sec-websocket-extensions"), c.extensionsLine);
    }
}

TEST_F(TqWebSocketServerRoleTest, ServerTransportSendsWithoutNagleDelay) {
    connect();
    int noDelay = -1;
    on([&] { noDelay = noDelayOf(ws_); });
    EXPECT_EQ(noDelay, 1);
}

// A client that goes away before its request, or never sends one, ends the server's opening too.
TEST_F(TqWebSocketServerRoleTest, ClientThatLeavesOrNeverAsksFailsTheOpening) {
    // The leaving client sends only a request line and then shuts its write side. The other client
    // sends nothing and meets the 200 ms handshake timeout.
    for (const bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "leaves" : "never asks");
        log_.clear();
        const int fd = connect([](TqWebSocket* w) { w->setHandshakeTimeout(200); });
        if (leaves) {
            ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n"));
            ::shutdown(fd, SHUT_WR);
        }
        ASSERT_TRUE(log_.waitFor("error:-102"));
        EXPECT_EQ(log_.count("connected"), 0u);
        TqAbstractSocket::SocketState state{};
        on([&] { state = ws_->state(); });
        // Both endings leave the socket unconnected after a single -102 and no "connected".
        EXPECT_EQ(state, TqAbstractSocket::SocketUnconnected);
    }
}

TEST_F(TqWebSocketServerRoleTest, RefusedRequestsGetNoAnswer) {
    // Refused requests: version 8, no key, no Upgrade header, a POST, a request line without an
    // HTTP version, and a window size of 20.
    const std::string cases[] = {
        request("GET /chat HTTP/1.1", "Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: k\r\n"),
        request("GET /chat HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"),
        request("GET /chat HTTP/1.1", "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n"),
        request("POST /chat HTTP/1.1", kBasicHeaders),
        request("GET /chat", kBasicHeaders),
        request("GET / HTTP/1.1", kBasicHeaders + "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=20\r\n"),
    };
    for (const std::string& r : cases) {
        SCOPED_TRACE(r);
        log_.clear();
        const int fd = connect();
        ASSERT_TRUE(sendAll(fd, r));
        // A refused request gets no answer at all. The client reads nothing before the connection
        // ends, and the socket reports -102.
        EXPECT_EQ(recvUpTo(fd, 0, std::chrono::seconds(5)), "");
        EXPECT_TRUE(log_.waitFor("error:-102"));
        EXPECT_EQ(log_.count("connected"), 0u);
    }
}
