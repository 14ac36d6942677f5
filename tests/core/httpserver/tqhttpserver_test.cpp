// The server through real requests on loopback: the connection, in-flight and queue limits with
// their answers, the connection filter, statistics, close() with open sessions, dispatch inline and
// on a thread pool, pre-route hooks, and work that is still in flight when the server goes.

#include "core/httpserver/tqhttpserver.h"

#include "core/httpserver/tqhttpapp.h"
#include "core/httpserver/tqhttpsession.h"
#include "core/threads/tqrunnable.h"
#include "core/threads/tqthreadpool.h"
#include "support/tqhttpapphost.h"
#include "support/tqhttprawclient.h"
#include "support/tqlogcapture.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqtempdir.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tqtest::HttpRawClient;
using tqtest::HttpReply;
using tqtest::httpGet;
using tqtest::waitFor;

namespace {

// Sets the body on the context's response and labels it text/plain; the handlers given to
// app.get() and app.post() answer through it.
void answerText(TqHttpContext& context, const std::string& body) {
    context.setHeader("content-type", "text/plain");
    context.response.body = TqByteArray(body.data(), body.size());
}

// Builds a bare response for routes and hooks that deal in TqHttpResponse directly; only the body
// is set, and every other member keeps its default.
TqHttpResponse textResponse(const std::string& body) {
    TqHttpResponse response;
    response.body = TqByteArray(body.data(), body.size());
    return response;
}

// Completions of an asynchronous route, kept until the test answers them (from its own thread).
class HeldAnswers {
public:
    // The handler runs on whichever thread the server dispatches from, while the test calls
    // count() and releaseAll() from its own thread, so both sides take the mutex.
    TqHttpRouter::AsyncHandler handler() {
        return [this](const TqHttpRequest&, TqHttpRouter::Completion completion) {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::move(completion));
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    // Answers every held request with `body`, in arrival order.
    void releaseAll(const std::string& body) {
        // Only the swap happens under the lock, and the completions run after it is released. A
        // request that arrives meanwhile is kept for the next releaseAll() rather than answered
        // now.
        std::vector<TqHttpRouter::Completion> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        for (const auto& completion : held)
            completion(textResponse(body));
    }

private:
    std::mutex mutex_;
    std::vector<TqHttpRouter::Completion> held_;
};

// A door that handlers wait at until the test opens it.
class Gate {
public:
    // Counting the arrival and notifying before blocking lets waitForWaiters() see that a handler
    // has reached the gate. Once opened, the gate stays open, and later callers pass at once.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Returns false if fewer than count handlers arrived within the timeout, so a test can assert
    // on it instead of hanging.
    bool waitForWaiters(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Each test gets a loop from NetLoopTest and an app host on that loop. TearDown destroys the host,
// so no server or session outlives its test.
class TqHttpServerTest : public tqtest::NetLoopTest {
protected:
    void TearDown() override { host_.destroy(); }

    // Runs a lambda on the loop's thread and returns its id, relying on on() having run the lambda
    // before it returns. Tests compare handler threads against this id.
    std::thread::id loopThreadId() {
        std::thread::id id;
        on([&] { id = std::this_thread::get_id(); });
        return id;
    }

    tqtest::HttpAppHost host_{loop_};
};

// A limit of zero means no limit, as ZeroLimitsLetEverythingThrough shows.
TqHttpLimits limitsWith(std::uint64_t connections, std::uint64_t inFlight, std::uint64_t queued) {
    TqHttpLimits limits;
    limits.maxConnections = connections;
    limits.maxInFlightRequests = inFlight;
    limits.maxQueuedRequests = queued;
    return limits;
}

} // namespace

TEST_F(TqHttpServerTest, ConnectionBeyondTheLimitIsClosedWithoutAnAnswer) {
    ASSERT_TRUE(host_.create([](TqHttpApp& app) {
        // Only two connections are allowed at once; requests and the queue are unlimited.
        app.server().setLimits(limitsWith(2, 0, 0));
        app.get("/hello", [](TqHttpContext& c) { answerText(c, "hello"); });
    }));
    ASSERT_TRUE(host_.listen());
    auto first = std::make_unique<HttpRawClient>(host_.port());
    HttpRawClient second(host_.port());
    // Each of the first two clients is served once, so both hold a session when the third arrives.
    for (HttpRawClient* client : {first.get(), &second}) {
        ASSERT_TRUE(client->send(httpGet("/hello")));
        ASSERT_EQ(client->replies(1).size(), 1u);
    }
    {
        // The third connect succeeds at the TCP level and is then closed without an answer, which
        // counts once in rejectedConnections.
        HttpRawClient third(host_.port());
        ASSERT_TRUE(third.ok());
        EXPECT_TRUE(third.closedWithoutReply());
    }
    EXPECT_EQ(host_.statistics().rejectedConnections, 1u);

    // Once one of the two has gone, its place is free again.
    first.reset();
    // The server learns of the close asynchronously, so the test waits for the session count to
    // fall before connecting again.
    ASSERT_TRUE(waitFor([&] { return host_.sessionCount() == 1; }));
    HttpRawClient fourth(host_.port());
    ASSERT_TRUE(fourth.send(httpGet("/hello")));
    const std::vector<HttpReply> replies = fourth.replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "hello");
    // The fourth client is admitted, so the counter stays at one.
    EXPECT_EQ(host_.statistics().rejectedConnections, 1u);
}

TEST_F(TqHttpServerTest, ConnectionFilterRefusesBeforeAnythingIsRead) {
    tqtest::TlsMaterial material;
    // The certificates are made by an outside command; without it the test is skipped rather than
    // failed.
    if (!material.ok() || !material.makeLeaf("server", "localhost"))
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    // admit is atomic and seen is guarded because the filter runs on the server's thread while the
    // test reads and changes both.
    std::atomic<bool> admit{false};
    std::mutex seenMutex;
    std::vector<std::string> seen;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        // Each pass creates a fresh host and destroys it at the end, so the second pass starts
        // with zeroed statistics and no sessions.
        ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
            app.get("/hello", [](TqHttpContext& c) { answerText(c, "hello"); });
            app.server().setConnectionFilter([&](const TqString& address, std::uint16_t port) {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.push_back(address.toStdString() + " " + std::to_string(port));
                return admit.load();
            });
        }));
        ASSERT_TRUE(tls ? host_.listen(material.path("server.pem"), material.path("server.key")) : host_.listen());
        admit = false;
        {
            HttpRawClient refused(host_.port());
            ASSERT_TRUE(refused.ok());
            // Plain: no answer to the request. TLS: not even a handshake answer to these bytes.
            refused.send(httpGet("/hello"));
            EXPECT_TRUE(refused.closedWithoutReply());
            std::lock_guard<std::mutex> lock(seenMutex);
            ASSERT_EQ(seen.size(), 1u);
            // The filter gets the peer's address and port, the port being the client's own local
            // port. It runs before any byte is read, even before a TLS handshake.
            EXPECT_EQ(seen[0], "127.0.0.1 " + std::to_string(tqtest::localPort(refused.fd())));
        }
        EXPECT_EQ(host_.statistics().rejectedConnections, 1u);
        // A refused connection never becomes a session.
        EXPECT_EQ(host_.sessionCount(), 0u);
        admit = true;
        if (!tls) {
            HttpRawClient admitted(host_.port());
            ASSERT_TRUE(admitted.send(httpGet("/hello")));
            ASSERT_EQ(admitted.replies(1).size(), 1u);
        } else {
            // An admitted connection waits for its handshake instead of being closed.
            HttpRawClient admitted(host_.port());
            // The raw client never starts a handshake, so an admitted TLS connection just stays
            // open; 300 ms without a close is taken as admission.
            EXPECT_FALSE(admitted.closedWithoutReply(std::chrono::milliseconds(300)));
        }
        EXPECT_EQ(host_.statistics().rejectedConnections, 1u);
        // seen is cleared so that the next pass can again expect exactly one entry.
        seen.clear();
        host_.destroy();
    }
}

// The head filter sees each request's head with its peer before the body is read: a refused one gets
// the filter's answer at once, although its announced body never comes, and the connection ends; an
// admitted one is served as usual.
TEST_F(TqHttpServerTest, HeadFilterRefusesBeforeTheBodyIsRead) {
    std::atomic<int> routed{0};
    std::mutex seenMutex;
    std::vector<std::string> seen;
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        TqHttpLimits limits;
        // The body limit of 256 MiB is well above the 200000000 bytes announced below, so the
        // refusal comes from the filter and not from the size limit.
        limits.maxBodyBytes = 268435456;
        app.server().setLimits(limits);
        app.post("/upload", [&](TqHttpContext& c) {
            ++routed;
            answerText(c, std::to_string(c.request.body.size()));
        });
        app.server().setHeadFilter([&](const TqHttpRequest& head, TqHttpResponse& refusal) {
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.push_back(head.peerAddress.toStdString() + " " + head.path.toStdString());
            }
            // The lower-case lookup finds the "X-Key" header the client sends, so the filter does
            // not depend on how the client cases header names.
            if (head.headers.value("x-key") == TqString("open"))
                return true;
            refusal = textResponse("no");
            refusal.statusCode = 401;
            // The filter builds the refusal in full: its status, body and extra header all reach
            // the client as set here.
            refusal.headers["www-authenticate"] = "Bearer";
            return false;
        });
    }));
    ASSERT_TRUE(host_.listen());

    HttpRawClient refused(host_.port());
    // Only 4096 of the 200000000 announced body bytes are sent, so getting any answer shows the
    // server did not wait for the body.
    ASSERT_TRUE(
        refused.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 200000000\r\n\r\n" + std::string(4096, 'x')));
    const std::vector<HttpReply> answer = refused.replies(1, std::chrono::seconds(5));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].status, 401);
    EXPECT_EQ(answer[0].body, "no");
    EXPECT_EQ(answer[0].header("www-authenticate"), "Bearer");
    // The rest of the body is never read, so the connection is closed; readToEnd returning shows
    // the server ended it.
    EXPECT_EQ(answer[0].header("connection"), "close");
    EXPECT_NE(refused.readToEnd(std::chrono::seconds(5)).find("no"), std::string::npos);

    HttpRawClient admitted(host_.port());
    ASSERT_TRUE(admitted.send("POST /upload HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 3\r\n\r\nabc"));
    const std::vector<HttpReply> served = admitted.replies(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].body, "3");
    EXPECT_EQ(routed.load(), 1);
    std::lock_guard<std::mutex> lock(seenMutex);
    // Both heads reached the filter, each with the loopback peer and its path, but only the
    // admitted one reached the route.
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1 /upload", "127.0.0.1 /upload"}));
}

TEST_F(TqHttpServerTest, InFlightLimitAnswersServerBusyAndKeepsKeptAliveConnections) {
    HeldAnswers held;
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        // One request may be in flight at a time; connections and the queue are unlimited.
        app.server().setLimits(limitsWith(0, 1, 0));
        app.server().router().addNamedAsyncRoute("", "GET", "/hold", held.handler());
        app.get("/quick", [](TqHttpContext& c) { answerText(c, "quick"); });
    }));
    ASSERT_TRUE(host_.listen());
    HttpRawClient holder(host_.port());
    ASSERT_TRUE(holder.send(httpGet("/hold")));
    // The held request now occupies the only in-flight place until the test answers it.
    ASSERT_TRUE(waitFor([&] { return held.count() == 1; }));

    HttpRawClient keptAlive(host_.port());
    ASSERT_TRUE(keptAlive.send(httpGet("/quick")));
    std::vector<HttpReply> replies = keptAlive.replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 503);
    EXPECT_EQ(replies[0].body, "Server busy");
    EXPECT_EQ(replies[0].header("content-type"), "text/plain; charset=utf-8");
    // A busy refusal keeps a kept-alive connection open, so the same client can ask again once the
    // place is free.
    EXPECT_EQ(replies[0].header("connection"), "keep-alive");

    HttpRawClient closing(host_.port());
    // With Connection: close the refusal says close, and the server ends the connection, which
    // readToEnd waits for.
    ASSERT_TRUE(closing.send(httpGet("/quick", "Connection: close\r\n")));
    const std::string raw = closing.readToEnd();
    replies = tqtest::parseReplies(raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 503);
    EXPECT_EQ(replies[0].header("connection"), "close");

    // The held answer comes from this thread, not the server's.
    held.releaseAll("held");
    replies = holder.replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "held");

    // The earlier reply is cleared so that the next replies(1) looks only at the new answer.
    keptAlive.clear();
    ASSERT_TRUE(keptAlive.send(httpGet("/quick")));
    replies = keptAlive.replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);

    const TqHttpServer::Statistics stats = host_.statistics();
    // Refused requests count as responses and by status, but not in totalRequests: two 503s and
    // two 200s make four responses from two requests.
    EXPECT_EQ(stats.rejectedInFlight, 2u);
    EXPECT_EQ(stats.totalRequests, 2u);
    EXPECT_EQ(stats.totalResponses, 4u);
    EXPECT_EQ(stats.statusCounts.value("503"), 2u);
    EXPECT_EQ(stats.statusCounts.value("200"), 2u);
    EXPECT_EQ(stats.inFlightRequests, 0);
}

TEST_F(TqHttpServerTest, NotFoundClosesOnlyConnectionsThatWereNotKeptAlive) {
    // The host has no routes at all, so the server itself answers every path with 404.
    ASSERT_TRUE(host_.create());
    ASSERT_TRUE(host_.listen());
    struct Case {
        std::string request;
        const char* connection;
        bool closes;
    } cases[] = {
        {httpGet("/nothing"), "keep-alive", false},
        {httpGet("/nothing", "Connection: close\r\n"), "close", true},
        {"GET /nothing HTTP/1.0\r\n\r\n", "close", true},
    };
    // An HTTP/1.0 request with no Connection header is closed like one that sends Connection:
    // close. Only the plain HTTP/1.1 request keeps its connection, which a second request on it
    // proves.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HttpRawClient client(host_.port());
        ASSERT_TRUE(client.send(c.request));
        const std::vector<HttpReply> replies = client.replies(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 404);
        EXPECT_EQ(replies[0].body, "Not Found");
        EXPECT_EQ(replies[0].header("connection"), c.connection);
        if (c.closes) {
            EXPECT_TRUE(client.endsWithoutBytes());
        } else {
            client.clear();
            ASSERT_TRUE(client.send(httpGet("/again")));
            EXPECT_EQ(client.replies(1).size(), 1u);
        }
    }
}

TEST_F(TqHttpServerTest, ZeroLimitsLetEverythingThrough) {
    HeldAnswers held;
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        app.server().setLimits(limitsWith(0, 0, 0));
        app.server().router().addNamedAsyncRoute("", "GET", "/hold", held.handler());
    }));
    ASSERT_TRUE(host_.listen());
    // Forty clients each park a request at the same time; with every limit at zero, none is turned
    // away.
    constexpr int kClients = 40;
    std::vector<std::unique_ptr<HttpRawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<HttpRawClient>(host_.port()));
        ASSERT_TRUE(clients.back()->send(httpGet("/hold")));
    }
    ASSERT_TRUE(waitFor([&] { return held.count() == kClients; }));
    // All forty count as in flight while their completions are held.
    EXPECT_EQ(host_.statistics().inFlightRequests, kClients);
    held.releaseAll("done");
    for (auto& client : clients) {
        const std::vector<HttpReply> replies = client->replies(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, "done");
    }
    const TqHttpServer::Statistics stats = host_.statistics();
    EXPECT_EQ(stats.rejectedConnections + stats.rejectedInFlight + stats.rejectedQueueFull, 0u);
    EXPECT_EQ(stats.inFlightRequests, 0);
}

TEST_F(TqHttpServerTest, StatisticsCountStatusesBodiesAndLatency) {
    tqtest::TempDir dir;
    const std::string file = dir.file("f.bin");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the server reads it.
    std::ofstream(file, std::ios::binary) << std::string(1000, 'f');
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        app.get("/ok", [](TqHttpContext& c) { answerText(c, "abcd"); });
        app.get("/slow", [](TqHttpContext& c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            answerText(c, "slow!");
        });
        app.get("/file", [file](TqHttpContext& c) { c.sendFile(TqString(file)); });
        app.get("/chunks", [](TqHttpContext& c) {
            answerText(c, "");
            c.response.chunked = true;
            c.response.chunks = {TqByteArray("12345"), TqByteArray("678")};
        });
        app.post("/upload", [](TqHttpContext& c) { c.noContent(); });
    }));
    ASSERT_TRUE(host_.listen());
    HttpRawClient client(host_.port());
    // Four pipelined requests on one connection: two to "/ok", one slow and one with no route.
    ASSERT_TRUE(client.send(httpGet("/ok") + httpGet("/ok") + httpGet("/slow") + httpGet("/missing")));
    ASSERT_EQ(client.replies(4).size(), 4u);

    TqHttpServer::Statistics stats = host_.statistics();
    EXPECT_EQ(stats.statusCounts.size(), 2u);
    EXPECT_EQ(stats.statusCounts.value("200"), 3u);
    EXPECT_EQ(stats.statusCounts.value("404"), 1u);
    EXPECT_EQ(stats.totalRequests, 4u);
    EXPECT_EQ(stats.totalResponses, 4u);
    // Only body bytes count: "abcd" twice, "slow!" and the 9 bytes of "Not Found" give 22.
    EXPECT_EQ(stats.totalResponseBytes, 4u + 4u + 5u + 9u);
    // Whole milliseconds from the start of the dispatch: the slow route's 40 at least.
    EXPECT_GE(stats.maxLatencyMs, 40);
    EXPECT_LT(stats.maxLatencyMs, 10000);
    // Total latency is a sum over requests, so it cannot be less than their maximum.
    EXPECT_GE(stats.totalLatencyMs, stats.maxLatencyMs);
    EXPECT_EQ(stats.inFlightRequests, 0);

    client.clear();
    // The upload's 10-byte body is the only request body in either batch, which gives
    // totalRequestBytes 10.
    ASSERT_TRUE(client.send(httpGet("/file") + httpGet("/chunks") +
                            "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"));
    const std::vector<HttpReply> replies = client.replies(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].body.size(), 1000u);
    EXPECT_EQ(replies[1].body, "12345678");
    stats = host_.statistics();
    // A file answer counts its range, a chunked one its chunks, requests their bodies.
    EXPECT_EQ(stats.totalResponseBytes, 22u + 1000u + 8u);
    EXPECT_EQ(stats.totalRequestBytes, 10u);
    // noContent() answers 204 with no body, adding nothing to the 1030 bytes.
    EXPECT_EQ(stats.statusCounts.value("204"), 1u);
}

TEST_F(TqHttpServerTest, CloseEndsEverySessionAndDeletesThemLater) {
    ASSERT_TRUE(host_.create([](TqHttpApp& app) { app.get("/hello", [](TqHttpContext& c) { answerText(c, "hi"); }); }));
    ASSERT_TRUE(host_.listen());
    std::vector<std::unique_ptr<HttpRawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HttpRawClient>(host_.port()));
        ASSERT_TRUE(clients.back()->send(httpGet("/hello")));
        ASSERT_EQ(clients.back()->replies(1).size(), 1u);
    }
    std::vector<TqHttpSession*> sessions;
    bool liveAfterClose = true;
    bool listening = true;
    // host_.on runs the lambda on the loop's thread with the app, so reading the sessions, calling
    // close() and checking liveness all happen there in one go.
    ASSERT_TRUE(host_.on([&](TqHttpApp& app) {
        for (TqHttpSession* session : app.server().sessions())
            sessions.push_back(session);
        // close() stops listening and closes each session at once but only schedules their
        // deletion: right after it every session is closed yet still live, and the server's list
        // is already empty.
        app.server().close();
        listening = app.server().tcpServer().isListening();
        for (TqHttpSession* session : sessions)
            liveAfterClose = liveAfterClose && TqObject::isLive(session) && session->isClosed();
        EXPECT_TRUE(app.server().sessions().empty());
    }));
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_TRUE(liveAfterClose);
    EXPECT_FALSE(listening);
    for (auto& client : clients)
        EXPECT_TRUE(client->closedWithoutReply());
    // Deletions later are delivered once the loop has no posted work left: wait for them.
    const auto anyLive = [&] {
        bool live = false;
        // Each poll checks liveness on the loop's thread, where the sessions are deleted.
        on([&] {
            for (TqHttpSession* session : sessions)
                live = live || TqObject::isLive(session);
        });
        return live;
    };
    EXPECT_TRUE(waitFor([&] { return !anyLive(); }));
    // With the listener gone a new connect fails, which rawConnect reports as -1.
    EXPECT_EQ(tqtest::rawConnect("127.0.0.1", host_.port()), -1);
}

// Answers go out in pieces that follow each other at once (a head and file pieces): with Nagle's
// algorithm on, each piece behind a small one would wait for the client's delayed acknowledgement.
TEST_F(TqHttpServerTest, AcceptedConnectionsSendWithoutDelay) {
    ASSERT_TRUE(host_.create([](TqHttpApp& app) { app.get("/hello", [](TqHttpContext& c) { answerText(c, "hi"); }); }));
    ASSERT_TRUE(host_.listen());
    HttpRawClient client(host_.port());
    ASSERT_TRUE(client.send(httpGet("/hello")));
    ASSERT_EQ(client.replies(1).size(), 1u);
    // -1 is a marker: a value still -1 afterwards would mean getsockopt was never reached.
    int noDelay = -1;
    ASSERT_TRUE(host_.on([&](TqHttpApp& app) {
        ASSERT_EQ(app.server().sessions().size(), 1u);
        // The option is read inside on() because the sessions belong to the loop's thread.
        socklen_t length = sizeof noDelay;
        ::getsockopt(app.server().sessions().front()->socket()->socketDescriptor(), IPPROTO_TCP, TCP_NODELAY,
                     &noDelay, &length);
    }));
    EXPECT_EQ(noDelay, 1);
}

TEST_F(TqHttpServerTest, PoolModeRoutesSynchronousRequestsOnWorkers) {
    TqThreadPool pool;
    // One pool serves every case and outlives each host created below.
    pool.setMaxThreadCount(2);
    const std::thread::id loopId = loopThreadId();
    // Names the thread a handler runs on by comparing it with the loop's id.
    const auto where = [loopId] { return std::this_thread::get_id() == loopId ? std::string("loop") : "worker"; };
    // Pool dispatch happens only when the mode is ThreadPool, a pool is set and no asynchronous
    // pre-route hook exists. Otherwise, as with an unknown mode value, synchronous routes and
    // hooks run on the loop.
    struct Case {
        const char* what;
        TqHttpServer::DispatchMode mode;
        bool withPool;
        bool withAsyncHook;
        const char* sync;
        const char* hooked;
    } cases[] = {
        {"pool", TqHttpServer::ThreadPool, true, false, "worker", "worker"},
        {"pool mode without a pool", TqHttpServer::ThreadPool, false, false, "loop", "loop"},
        {"inline with a pool set", TqHttpServer::Inline, true, false, "loop", "loop"},
        {"an asynchronous hook keeps everything inline", TqHttpServer::ThreadPool, true, true, "loop", "loop"},
        {"an unknown mode is inline", static_cast<TqHttpServer::DispatchMode>(7), true, false, "loop", "loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
            app.server().setDispatchMode(c.mode);
            if (c.withPool)
                app.server().setThreadPool(&pool);
            app.get("/sync", [&](TqHttpContext& ctx) { answerText(ctx, where()); });
            app.server().router().addNamedAsyncRoute(
                "", "GET", "/async",
                [&](const TqHttpRequest&, TqHttpRouter::Completion done) { done(textResponse(where())); });
            // The synchronous hook answers only "/hooked" and declines everything else, so the
            // other requests go on to the router.
            app.server().addPreRouteHook([&](const TqHttpRequest& request, TqHttpResponse& response) {
                if (request.path != "/hooked")
                    return false;
                response = textResponse(where());
                return true;
            });
            if (c.withAsyncHook)
                app.server().addAsyncPreRouteHook(
                    [](const TqHttpRequest&, std::function<void(bool, const TqHttpResponse&)> next) {
                        // The asynchronous hook always declines; only its presence matters, which
                        // the fourth case measures.
                        next(false, TqHttpResponse());
                    });
        }));
        ASSERT_TRUE(host_.listen());
        HttpRawClient client(host_.port());
        // Four pipelined requests; the replies come back in request order, whichever thread
        // answered each one.
        ASSERT_TRUE(client.send(httpGet("/sync") + httpGet("/async") + httpGet("/hooked") + httpGet("/missing")));
        const std::vector<HttpReply> replies = client.replies(4);
        ASSERT_EQ(replies.size(), 4u);
        EXPECT_EQ(replies[0].body, c.sync);
        // An asynchronous route never goes to the pool.
        EXPECT_EQ(replies[1].body, "loop");
        EXPECT_EQ(replies[2].body, c.hooked);
        EXPECT_EQ(replies[3].status, 404);
        // A 404 from the router keeps the connection alive.
        EXPECT_EQ(replies[3].header("connection"), "keep-alive");
        const TqHttpServer::Statistics stats = host_.statistics();
        EXPECT_EQ(stats.totalResponses, 4u);
        EXPECT_EQ(stats.inFlightRequests, 0);
        EXPECT_EQ(stats.queuedRequests, 0);
        // The host is destroyed on each pass, so the next pass registers its routes and hooks
        // afresh.
        host_.destroy();
    }
}

TEST_F(TqHttpServerTest, PoolRefusalsAreAnswered503) {
    TqThreadPool pool;
    pool.setMaxThreadCount(1);
    Gate gate;
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        // A server queue of one and a single worker: the blocked request takes both.
        app.server().setLimits(limitsWith(0, 0, 1));
        app.server().setDispatchMode(TqHttpServer::ThreadPool);
        app.server().setThreadPool(&pool);
        app.get("/block", [&](TqHttpContext& c) {
            gate.wait();
            answerText(c, "unblocked");
        });
        app.get("/quick", [](TqHttpContext& c) { answerText(c, "quick"); });
    }));
    ASSERT_TRUE(host_.listen());
    HttpRawClient blocked(host_.port());
    ASSERT_TRUE(blocked.send(httpGet("/block")));
    // The worker is now inside the handler, so any further pool request has to queue.
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The blocked request counts as queued until its route has answered.
    EXPECT_EQ(host_.statistics().queuedRequests, 1);

    // Each call uses a new connection and returns an empty HttpReply when nothing came back, so a
    // missing answer fails the status check instead of indexing an empty vector.
    const auto ask = [&](const std::string& extra = "") {
        HttpRawClient client(host_.port());
        client.send(httpGet("/quick", extra));
        const std::vector<HttpReply> replies = client.replies(1);
        return replies.empty() ? HttpReply() : replies[0];
    };
    HttpReply reply = ask();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "ThreadPool saturated");
    EXPECT_EQ(reply.header("connection"), "keep-alive");
    EXPECT_EQ(host_.statistics().rejectedQueueFull, 1u);

    // The pool's own queue full: the same answer, not counted as the server's queue limit.
    host_.on([](TqHttpApp& app) { app.server().setLimits(limitsWith(0, 0, 0)); });
    // The server's queue limit is now lifted, so the next refusal can only come from the pool's
    // own queue.
    std::vector<TqRunnable*> fillers;
    std::atomic<int> fillersRun{0};
    // The worker is stuck at the gate, so runnables pile up in the pool's queue until tryStart
    // refuses with saturated set; the count of 1000 only bounds the loop.
    for (int i = 0; i < 1000; ++i) {
        auto* filler = new TqCallableRunnable([&fillersRun] { ++fillersRun; });
        bool saturated = false;
        // On refusal the filler was not taken, so the test deletes it; accepted fillers are kept
        // only to count them.
        if (!pool.tryStart(filler, 0, &saturated)) {
            delete filler;
            ASSERT_TRUE(saturated);
            break;
        }
        fillers.push_back(filler);
    }
    reply = ask("Connection: close\r\n");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "ThreadPool saturated");
    EXPECT_EQ(reply.header("connection"), "close");
    // Still one: a refusal by the pool's own queue gets the same answer but is not counted as the
    // server's queue limit.
    EXPECT_EQ(host_.statistics().rejectedQueueFull, 1u);

    // A pool inside waitForDone takes nothing new.
    std::thread waiter([&] { pool.waitForDone(); });
    // Refusals name a full queue until the wait has begun.
    ASSERT_TRUE(waitFor([&] {
        // A probe refused without saturated set means the pool now refuses because of the wait,
        // not because its queue is full.
        auto* probe = new TqCallableRunnable([] {});
        bool saturated = false;
        if (pool.tryStart(probe, 0, &saturated))
            return false;
        delete probe;
        return !saturated;
    }));
    reply = ask();
    EXPECT_EQ(reply.status, 503);
    // A pool inside waitForDone refuses with a body of its own.
    EXPECT_EQ(reply.body, "ThreadPool unavailable");

    // Opening the gate lets the worker finish the blocked request and then the queued fillers,
    // after which waitForDone, blocking on its own thread, returns.
    gate.open();
    waiter.join();
    const std::vector<HttpReply> replies = blocked.replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "unblocked");
    EXPECT_EQ(fillersRun.load(), int(fillers.size()));
    const TqHttpServer::Statistics stats = host_.statistics();
    // Three 503s: the server's queue, the pool's queue and the unavailable pool.
    EXPECT_EQ(stats.statusCounts.value("503"), 3u);
    EXPECT_EQ(stats.inFlightRequests, 0);
    EXPECT_EQ(stats.queuedRequests, 0);
}

TEST_F(TqHttpServerTest, ServerDestroyedWhilePoolWorkIsInFlight) {
    TqThreadPool pool;
    // With one worker the first request runs and the second queues in the pool.
    pool.setMaxThreadCount(1);
    Gate gate;
    std::atomic<int> entered{0};
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        app.server().setDispatchMode(TqHttpServer::ThreadPool);
        app.server().setThreadPool(&pool);
        app.get("/block", [&](TqHttpContext& c) {
            ++entered;
            gate.wait();
            answerText(c, "late");
        });
    }));
    ASSERT_TRUE(host_.listen());
    // The first runs on the one worker and waits; the second waits in the pool's queue.
    HttpRawClient running(host_.port());
    HttpRawClient queued(host_.port());
    ASSERT_TRUE(running.send(httpGet("/block")));
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(queued.send(httpGet("/block")));
    // Both count as queued: the running one until its route answers, the other while it waits.
    ASSERT_TRUE(waitFor([&] { return host_.statistics().queuedRequests == 2; }));

    // The destructor ends the connections, then waits for the running handler.
    std::thread destroyer([&] { host_.destroy(); });
    // destroy() runs on another thread because it blocks until the running handler returns, which
    // needs the gate opened. Meanwhile both connections are ended without an answer.
    EXPECT_TRUE(running.closedWithoutReply());
    EXPECT_TRUE(queued.closedWithoutReply());
    gate.open();
    destroyer.join();
    pool.waitForDone();
    // The pool and the loop are both drained before counting, so a late entry could not be missed.
    ASSERT_TRUE(tqtest::drain(loop_));
    // The queued request found the server gone and never reached its handler.
    EXPECT_EQ(entered.load(), 1);
}

TEST_F(TqHttpServerTest, AnswerOfAnAsynchronousRouteAfterTheServerIsGoneIsDropped) {
    HeldAnswers held;
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        app.server().router().addNamedAsyncRoute("", "GET", "/hold", held.handler());
    }));
    ASSERT_TRUE(host_.listen());
    HttpRawClient client(host_.port());
    ASSERT_TRUE(client.send(httpGet("/hold")));
    ASSERT_TRUE(waitFor([&] { return held.count() == 1; }));
    // The server goes while the completion is still held.
    host_.destroy();
    // From another thread than the server's, and from its own, after the server is gone.
    held.releaseAll("too late");
    // The late completions find no server and send nothing, so the client sees its connection
    // closed without a reply.
    EXPECT_TRUE(client.closedWithoutReply());
}

TEST_F(TqHttpServerTest, ThrowingRoutesAndHooksAreAnswered500AndFreeTheirSlot) {
    TqThreadPool pool;
    TqLogCapture capture;
    // Start time for the bound on log lines checked at the end.
    const auto started = std::chrono::steady_clock::now();
    for (bool onPool : {false, true}) {
        SCOPED_TRACE(onPool ? "pool" : "inline");
        ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
            // There is one in-flight place, so a slot not freed by a throwing request would make
            // "/quick" busy.
            app.server().setLimits(limitsWith(0, 1, 0));
            if (onPool) {
                app.server().setDispatchMode(TqHttpServer::ThreadPool);
                app.server().setThreadPool(&pool);
            }
            app.server().router().addNamedRoute("", "GET", "/throw", [](const TqHttpRequest&) -> TqHttpResponse {
                throw std::runtime_error("route failed");
            });
            app.server().router().addNamedRoute("", "GET", "/throw-int",
                                                [](const TqHttpRequest&) -> TqHttpResponse { throw 7; });
            app.server().addPreRouteHook([](const TqHttpRequest& request, TqHttpResponse&) -> bool {
                if (request.path == "/hook-throws")
                    throw std::logic_error("hook failed");
                return false;
            });
            app.get("/quick", [](TqHttpContext& c) { answerText(c, "quick"); });
        }));
        ASSERT_TRUE(host_.listen());
        for (const char* target : {"/throw", "/throw-int", "/hook-throws"}) {
            SCOPED_TRACE(target);
            HttpRawClient client(host_.port());
            ASSERT_TRUE(client.send(httpGet(target)));
            // Each failure closes the connection, so readToEnd returns after the single 500.
            const std::vector<HttpReply> replies = tqtest::parseReplies(client.readToEnd());
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, 500);
            EXPECT_EQ(replies[0].body, "Internal Server Error");
            EXPECT_EQ(replies[0].header("connection"), "close");
        }
        // The one in-flight place is free again.
        HttpRawClient client(host_.port());
        ASSERT_TRUE(client.send(httpGet("/quick")));
        const std::vector<HttpReply> replies = client.replies(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_EQ(host_.statistics().inFlightRequests, 0);
        // The host is destroyed between passes, while the pool is kept and reused by the second
        // pass.
        host_.destroy();
    }
    // Rate-limited: the first line, then at most one a second, however slowly the machine ran the six
    // failures.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(capture.count("[TqHttpServer] a hook or route handler threw"), 1u);
    // Six throws in all, three per pass: at least one log line, and at most two plus one per whole
    // second elapsed.
    EXPECT_LE(capture.count("[TqHttpServer] a hook or route handler threw"), 2u + std::size_t(seconds.count()));
}

TEST_F(TqHttpServerTest, PreRouteHooksRunInOrderBeforeTheRouter) {
    const std::thread::id loopId = loopThreadId();
    std::mutex threadsMutex;
    std::vector<std::thread> threads;
    std::atomic<int> routed{0};
    ASSERT_TRUE(host_.create([&](TqHttpApp& app) {
        // The synchronous hook runs first, so "/sync-hook" is answered before any asynchronous
        // hook is called.
        app.server().addPreRouteHook([](const TqHttpRequest& request, TqHttpResponse& response) {
            if (request.path != "/sync-hook")
                return false;
            response = textResponse("sync hook");
            return true;
        });
        // Declines from another thread; the next hook and the router then run on the server's thread.
        app.server().addAsyncPreRouteHook(
            [&](const TqHttpRequest&, std::function<void(bool, const TqHttpResponse&)> next) {
                std::lock_guard<std::mutex> lock(threadsMutex);
                // next is copied into a new thread that declines later; the thread is kept so it
                // can be joined at the end.
                threads.emplace_back([next] { next(false, TqHttpResponse()); });
            });
        // A null hook is accepted and skipped, and requests still flow past it.
        app.server().addAsyncPreRouteHook(nullptr);
        app.server().addAsyncPreRouteHook(
            [](const TqHttpRequest& request, std::function<void(bool, const TqHttpResponse&)> next) {
                // Accepts only "/async-hook", passing a response it builds even when it declines.
                next(request.path == "/async-hook", textResponse("async hook"));
            });
        app.get("/route", [&](TqHttpContext& c) {
            ++routed;
            // The route reports its thread: after a decline from another thread it still runs on
            // the loop.
            answerText(c, std::this_thread::get_id() == loopId ? "route on loop" : "route elsewhere");
        });
    }));
    ASSERT_TRUE(host_.listen());
    HttpRawClient client(host_.port());
    ASSERT_TRUE(client.send(httpGet("/sync-hook") + httpGet("/async-hook") + httpGet("/route") + httpGet("/none")));
    const std::vector<HttpReply> replies = client.replies(4);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].body, "sync hook");
    EXPECT_EQ(replies[1].body, "async hook");
    EXPECT_EQ(replies[2].body, "route on loop");
    EXPECT_EQ(replies[3].status, 404);
    // "/none" passes every hook and gets the router's 404, so only "/route" reached a handler.
    EXPECT_EQ(routed.load(), 1);
    // The host is destroyed first so that no hook can start another thread while the threads are
    // counted.
    host_.destroy();
    std::lock_guard<std::mutex> lock(threadsMutex);
    // The synchronous hook answered before any asynchronous one ran.
    EXPECT_EQ(threads.size(), 3u);
    // The threads may still be running when counted, so each is joined before the vector is
    // destroyed.
    for (std::thread& thread : threads)
        thread.join();
}
