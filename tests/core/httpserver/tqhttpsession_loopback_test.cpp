// Sessions over real loopback connections, driven by clients written with plain sockets: pipelining,
// refusals of oversized input answered in full before the close, the four timeouts, and the facts
// the session records about the connection.

#include "core/httpserver/tqhttpsession.h"

#include "support/tqhttprawclient.h"
#include "support/tqhttpsessionhost.h"
#include "support/tqlogcapture.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using tqtest::HttpReply;
using tqtest::httpGet;
using Client = tqtest::HttpRawClient;
using tqtest::parseReplies;
using tqtest::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

TqHttpResponse text(const std::string& body) {
    TqHttpResponse response;
    response.headers.insert(TqString("content-type"), TqString("text/plain"));
    response.body = TqByteArray(body.data(), body.size());
    return response;
}

class TqHttpSessionLoopback : public tqtest::NetLoopTest {
protected:
    void SetUp() override {
        NetLoopTest::SetUp();
        host_.router.addNamedRoute("", "GET", "/echo",
                                   [](const TqHttpRequest& r) { return text(r.queryString.toStdString()); });
        host_.router.addNamedRoute("", "GET", "/peer", [](const TqHttpRequest& r) {
            return text(r.peerAddress.toStdString() + " " + std::to_string(r.peerPort) + " " +
                        std::to_string(r.localPort) + " " + (r.isTls ? "tls" : "plain"));
        });
        host_.router.addNamedRoute("", "GET", "/own-connection", [](const TqHttpRequest&) {
            TqHttpResponse response = text("x");
            response.headers.insert(TqString("connection"), TqString("Upgrade"));
            return response;
        });
        host_.router.addNamedRoute("", "POST", "/upload",
                                   [](const TqHttpRequest& r) { return text(std::to_string(r.body.size())); });
    }
    void TearDown() override { host_.stop(); }

    tqtest::HttpSessionHost host_{loop_};
};

// What a client reads when the server refuses its request and closes: one whole reply, then the end
// of stream, never a reset in between.
void expectOneClosingReply(Client& client, int status, const std::string& body) {
    const std::string raw = client.readToEnd();
    const std::vector<HttpReply> replies = parseReplies(raw);
    ASSERT_EQ(replies.size(), 1u) << raw.substr(0, 300);
    EXPECT_EQ(replies[0].status, status);
    EXPECT_EQ(replies[0].body, body);
    EXPECT_EQ(replies[0].header("connection"), "close");
    EXPECT_EQ(replies[0].header("content-type"), "text/plain; charset=utf-8");
}

} // namespace

TEST_F(TqHttpSessionLoopback, SixteenPipelinedAreAnsweredInOrderSeventeenAreRefused) {
    ASSERT_TRUE(host_.start());
    {
        Client client(host_.port());
        std::string burst;
        for (int i = 0; i < 16; ++i)
            burst += httpGet("/echo?i=" + std::to_string(i));
        ASSERT_TRUE(client.send(burst));
        std::vector<HttpReply> replies = client.replies(16);
        ASSERT_EQ(replies.size(), 16u);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(replies[i].body, "i=" + std::to_string(i));
            EXPECT_EQ(replies[i].header("connection"), "keep-alive");
        }
        // Still open for more.
        client.clear();
        ASSERT_TRUE(client.send(httpGet("/echo?after")));
        replies = client.replies(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, "after");
    }
    {
        Client client(host_.port());
        std::string burst;
        for (int i = 0; i < 17; ++i)
            burst += httpGet("/echo?i=" + std::to_string(i));
        ASSERT_TRUE(client.send(burst));
        expectOneClosingReply(client, 400, "Too many pipelined requests");
    }
}

TEST_F(TqHttpSessionLoopback, OversizedHeadsAreAnsweredInFullBeforeTheClose) {
    ASSERT_TRUE(host_.start());
    // Much more follows what the server refuses, so unread input is waiting when it closes.
    const std::string trailer = "X-Filler: " + std::string(200000, 'f') + "\r\n\r\n";
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* body;
    } cases[] = {
        // "GET /" + 8179 bytes + " HTTP/1.1": a line of 8193 bytes, one over the limit.
        {"request line", "GET /" + std::string(8179, 'a') + " HTTP/1.1\r\n" + trailer, 414, "Request line too long"},
        {"header count", manyHeaders + trailer, 431, "Too many headers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 5; ++round) {
            Client client(host_.port());
            ASSERT_TRUE(client.ok());
            client.send(c.request);
            expectOneClosingReply(client, c.status, c.body);
        }
    }
}

TEST_F(TqHttpSessionLoopback, RefusedBodyAndRequestsBehindAnErrorLeaveTheAnswerWhole) {
    ASSERT_TRUE(host_.start());
    {
        // Declared larger than the limit: refused before the body, which still arrives.
        Client client(host_.port());
        const std::string body(9 << 20, 'b');
        ASSERT_TRUE(
            client.send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        client.send(body);
        expectOneClosingReply(client, 413, "Body too large");
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Client client(host_.port());
        ASSERT_TRUE(client.send("NOT-HTTP\r\n\r\n"));
        client.send(httpGet("/echo?second"));
        client.send(httpGet("/echo?third"));
        expectOneClosingReply(client, 400, "Malformed request line");
    }
    EXPECT_TRUE(waitFor([&] { return host_.finished() == 21; }));
}

TEST_F(TqHttpSessionLoopback, ClosingAnswerSurvivesInputSentBehindIt) {
    // The answer is still in the kernel's buffers, not yet taken by a client that reads slowly, when
    // the connection closes after it; the client had sent more behind its request meanwhile. A close
    // with that input unread would reset the connection and throw the rest of the answer away.
    static const std::string big = tqtest::patternBytes(3 << 20, 2);
    host_.router.addNamedRoute("", "GET", "/big", [](const TqHttpRequest&) { return text(big); });
    ASSERT_TRUE(host_.start());
    Client client(host_.port(), "127.0.0.1", 16384);
    ASSERT_TRUE(client.send(httpGet("/big", "Connection: close\r\n") + httpGet("/echo?behind")));
    // Once the whole answer is with the kernel the session ends its part; more input arrives then.
    ASSERT_TRUE(waitFor([&] { return host_.bytesSentByOpenSessions() > big.size() || host_.finished() == 1; }));
    client.send(httpGet("/echo?later"));
    const std::string raw = client.readToEnd(std::chrono::seconds(30));
    const std::vector<HttpReply> replies = parseReplies(raw);
    ASSERT_EQ(replies.size(), 1u) << raw.size();
    EXPECT_EQ(replies[0].header("connection"), "close");
    EXPECT_EQ(replies[0].body.size(), big.size());
    EXPECT_TRUE(replies[0].body == big);
}

TEST_F(TqHttpSessionLoopback, AnUploadEndedByTheClientsHangUpIsTakenWhole) {
    // A client that sends its request and ends its direction at once (as a one-shot sender does)
    // leaves most of a large body in the kernel behind its end of stream, while the session reads a
    // share per turn: the whole body is taken and answered before the session meets the end.
    ASSERT_TRUE(host_.start());
    const std::string body = tqtest::patternBytes(6 << 20, 4);
    Client client(host_.port());
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    const std::vector<HttpReply> replies = parseReplies(client.readToEnd(std::chrono::seconds(30)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, std::to_string(body.size()));
}

TEST_F(TqHttpSessionLoopback, ResponseHeadsForCloseAndKeepAlive) {
    ASSERT_TRUE(host_.start());
    struct Case {
        std::string request;
        const char* connection;
        bool closes;
    } cases[] = {
        {"GET /echo?a HTTP/1.0\r\n\r\n", "close", true},
        {"GET /echo?a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {httpGet("/echo?a", "Connection: close\r\n"), "close", true},
        {httpGet("/echo?a"), "keep-alive", false},
        // The handler's own header is written as given.
        {httpGet("/own-connection"), "Upgrade", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(host_.port());
        ASSERT_TRUE(client.send(c.request));
        const std::vector<HttpReply> replies = client.replies(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].header("connection"), c.connection);
        if (c.closes) {
            EXPECT_TRUE(client.endsWithoutBytes());
        }
    }
    // HEAD: the head only, announcing the length the body would have had.
    Client client(host_.port());
    ASSERT_TRUE(client.send("HEAD /echo?hello HTTP/1.1\r\n\r\n" + httpGet("/echo?next")));
    const std::vector<HttpReply> replies = client.replies(2, std::chrono::seconds(20), {true});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].header("content-length"), "5");
    EXPECT_EQ(replies[0].body, "");
    EXPECT_EQ(replies[1].body, "next");
}

TEST_F(TqHttpSessionLoopback, SlowHeadersAndBodiesAreAnswered408) {
    host_.timeouts.headerTimeoutMs = 1000;
    host_.timeouts.bodyTimeoutMs = 800;
    ASSERT_TRUE(host_.start());
    {
        // One header byte every 300 ms keeps the connection busy but never finishes the head.
        Client client(host_.port());
        const auto start = Clock::now();
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nX-Slow: "));
        pollfd p{client.fd(), POLLIN, 0};
        while (::poll(&p, 1, 300) == 0 && Clock::now() - start < std::chrono::seconds(15))
            client.send("a");
        expectOneClosingReply(client, 408, "Request Timeout");
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(950));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
    {
        // The body timeout counts from the start of the request, however the body trickles in.
        Client client(host_.port());
        const auto start = Clock::now();
        ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
        expectOneClosingReply(client, 408, "Request Timeout");
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(750));
    }
}

TEST_F(TqHttpSessionLoopback, IdleConnectionsCloseWithoutAnswer) {
    host_.timeouts.headerTimeoutMs = 0;
    host_.timeouts.idleTimeoutMs = 400;
    ASSERT_TRUE(host_.start());
    {
        // Taken before the connect: the session's idle clock starts when the server accepts, which
        // may come before this thread is back from connecting.
        const auto start = Clock::now();
        Client client(host_.port());
        EXPECT_TRUE(client.endsWithoutBytes());
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(350));
    }
    {
        Client client(host_.port());
        ASSERT_TRUE(client.send(httpGet("/echo?x")));
        ASSERT_EQ(client.replies(1).size(), 1u);
        EXPECT_TRUE(client.endsWithoutBytes());
    }
    EXPECT_TRUE(waitFor([&] { return host_.finished() == 2; }));
}

TEST_F(TqHttpSessionLoopback, KeptAliveTimeoutsCountFromTheEndOfTheLastAnswer) {
    tqtest::TempDir dir;
    const std::string path = dir.file("big.bin");
    const std::string content = tqtest::patternBytes(2 << 20, 9);
    std::ofstream(path, std::ios::binary) << content;
    host_.router.addNamedRoute("", "GET", "/file", [&](const TqHttpRequest&) {
        TqHttpResponse response;
        response.streamFile = true;
        response.filePath = TqString(path);
        response.fileLength = response.fileSize = content.size();
        return response;
    });
    struct Case {
        const char* what;
        int headerMs;
        int idleMs;
    } cases[] = {
        {"header timeout", 4000, 0},
        {"idle timeout", 0, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.stop();
        host_.timeouts.headerTimeoutMs = c.headerMs;
        host_.timeouts.idleTimeoutMs = c.idleMs;
        // Small buffers on both sides: the session, not the kernel, holds what is not read yet, so
        // the answer ends only shortly before the client has read it.
        host_.sendBuffer = 65536;
        ASSERT_TRUE(host_.start());
        Client client(host_.port(), "127.0.0.1", 65536);
        ASSERT_TRUE(client.send(httpGet("/file")));
        // The answer stays stuck for longer than the timeout while nobody reads it.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        const std::vector<HttpReply> first = client.replies(1, std::chrono::seconds(30));
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(first[0].body == content);
        // The client reuses the connection a little later: longer than the session's watchdog period,
        // so a timeout counted from the wrong moment would have fired, yet well within the timeout
        // counted from the end of the answer (which went to the kernel shortly before it was read).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        client.clear();
        ASSERT_TRUE(client.send(httpGet("/echo?again")));
        const std::vector<HttpReply> second = client.replies(1);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].status, 200);
        EXPECT_EQ(second[0].body, "again");
    }
}

TEST_F(TqHttpSessionLoopback, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
    // With small buffers on both sides most of the answer stays queued in the session's socket.
    static const std::string big(2 << 20, 'w');
    host_.router.addNamedRoute("", "GET", "/big", [](const TqHttpRequest&) { return text(big); });
    host_.timeouts.writeTimeoutMs = 400;
    host_.sendBuffer = 65536;
    ASSERT_TRUE(host_.start());
    TqLogCapture capture;
    Client client(host_.port(), "127.0.0.1", 4096);
    const auto start = Clock::now();
    ASSERT_TRUE(client.send(httpGet("/big")));
    ASSERT_TRUE(waitFor([&] { return host_.finished() == 1; }, std::chrono::seconds(15)));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(350));
    // Well before the header timeout (10 s) could have ended it instead.
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    EXPECT_EQ(capture.count("[WARNING] [tq.core.io.tqhttpsession] [TqHttpSession] write timeout, closing"), 1u);
}

TEST_F(TqHttpSessionLoopback, ConnectionFactsOfAnIpv4ClientOnADualStackListener) {
    ASSERT_TRUE(host_.start(""));
    if (!host_.isDualStack())
        GTEST_SKIP() << "no dual-stack listener on this host";
    Client client(host_.port(), "127.0.0.1");
    ASSERT_TRUE(client.send(httpGet("/peer")));
    const std::vector<HttpReply> replies = client.replies(1);
    ASSERT_EQ(replies.size(), 1u);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(replies[0].body,
              "127.0.0.1 " + std::to_string(ntohs(local.sin_port)) + " " + std::to_string(host_.port()) + " plain");
}

TEST_F(TqHttpSessionLoopback, NoRequestPassesAZeroPipeliningLimit) {
    host_.limits.maxPipelinedRequests = 0;
    ASSERT_TRUE(host_.start());
    Client client(host_.port());
    ASSERT_TRUE(client.send(httpGet("/echo?never")));
    expectOneClosingReply(client, 400, "Too many pipelined requests");
}

TEST_F(TqHttpSessionLoopback, HeadBreakingTextIsNeverWritten) {
    host_.router.addNamedRoute("", "GET", "/forge", [](const TqHttpRequest&) {
        TqHttpResponse response = text("ok");
        response.reasonPhrase = "Fine\r\nx-forged: 1";
        response.headers.insert(TqString("x-bad"), TqString("a\r\nset-cookie: s=1"));
        response.headers.insert(TqString("x-lf"), TqString("a\nb"));
        response.headers.insert(TqString("x-nul"), TqString(std::string("a\0b", 3)));
        response.headers.insert(TqString("x-name\r\nx-forged"), TqString("1"));
        response.headers.insert(TqString(" X-Good "), TqString("v"));
        return response;
    });
    host_.router.addNamedRoute("", "GET", "/chunked", [](const TqHttpRequest&) {
        TqHttpResponse response = text("abc");
        response.chunked = true;
        response.headers.insert(TqString("content-length"), TqString("3"));
        return response;
    });
    ASSERT_TRUE(host_.start());
    TqLogCapture capture;
    Client client(host_.port());
    ASSERT_TRUE(client.send(httpGet("/forge") + httpGet("/chunked", "Connection: close\r\n")));
    // In the map's order of the stored names (" X-Good " sorts first); the chunked answer carries no
    // length beside its coding.
    EXPECT_EQ(client.readToEnd(), "HTTP/1.1 200 OK\r\nx-good: v\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n"
                                  "connection: keep-alive\r\n\r\nok"
                                  "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n"
                                  "connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    // Rate-limited: four dropped headers in one answer give at most one line.
    EXPECT_LE(capture.count("[TqHttpSession] response header dropped"), 1u);
}

TEST_F(TqHttpSessionLoopback, DetachHandsTheOpenSocketOver) {
    // The handler takes the connection and speaks on it itself.
    std::vector<TqAbstractSocket*> taken;
    const auto route = [&](bool immediately) {
        return [&taken, immediately](const TqHttpRequest&) {
            TqHttpResponse response = text("never sent");
            response.statusCode = 101;
            response.reasonPhrase.clear();
            response.headers.remove(TqString("content-type"));
            response.headers.insert(TqString("upgrade"), TqString("x"));
            response.detach = true;
            response.detachImmediately = immediately;
            response.detachHandler = [&taken](TqAbstractSocket* socket) {
                taken.push_back(socket);
                socket->write(TqString(socket->parent() == nullptr ? "mine" : "still owned"));
            };
            return response;
        };
    };
    host_.router.addNamedRoute("", "GET", "/now", route(true));
    host_.router.addNamedRoute("", "GET", "/after-head", route(false));
    ASSERT_TRUE(host_.start());
    struct Case {
        const char* target;
        const char* expected;
    } cases[] = {
        {"/now", "mine"},
        {"/after-head",
         "HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\nmine"},
    };
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Client client(host_.port());
        ASSERT_TRUE(client.send(httpGet(c.target)));
        ++ended;
        ASSERT_TRUE(waitFor([&] { return host_.finished() == ended; }));
        const std::string expected = c.expected;
        std::string got;
        pollfd p{client.fd(), POLLIN, 0};
        while (got.size() < expected.size() && ::poll(&p, 1, 10000) == 1) {
            char buffer[512];
            const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, std::size_t(n));
        }
        EXPECT_EQ(got, expected);
        // The socket is the handler's: still open after its session ended.
        bool open = false;
        on([&] { open = taken.size() == std::size_t(ended) && taken.back()->isOpen(); });
        EXPECT_TRUE(open);
    }
    on([&] {
        for (TqAbstractSocket* socket : taken)
            delete socket;
    });
}

TEST_F(TqHttpSessionLoopback, TeardownRemovesTheFilesOfAnsweredAndQueuedUploads) {
    tqtest::TempDir dir;
    host_.limits.multipartStreaming = true;
    host_.limits.multipartTempDirectory = TqString(dir.file("parts"));
    std::atomic<int> dispatched{0};
    // The answer never comes: the first upload is held by the handler, the second waits behind it.
    host_.dispatch = [&](const TqHttpRequest&, TqHttpSession::Completion) { ++dispatched; };
    ASSERT_TRUE(host_.start());
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                             std::string(3000, 'z') + "\r\n--b--\r\n";
    const std::string upload = "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto files = [&] {
        std::size_t n = 0;
        std::error_code ignored;
        for (auto it = std::filesystem::directory_iterator(dir.file("parts"), ignored);
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    };
    {
        Client client(host_.port());
        ASSERT_TRUE(client.send(upload + upload));
        ASSERT_TRUE(waitFor([&] { return dispatched.load() == 1 && files() == 2; }));
    }
    ASSERT_TRUE(waitFor([&] { return host_.finished() == 1; }));
    EXPECT_EQ(files(), 0u);
}
