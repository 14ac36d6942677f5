// The web application layer through real requests on loopback: answers of handlers that produce
// nothing or throw, recovery, route time-outs, pattern normalisation and the mount prefix, and the
// middleware chain with its once-only next step.

#include "core/httpserver/tqhttpapp.h"

#include "core/object/tqobject.h"
#include "support/tqhttpapphost.h"
#include "support/tqhttprawclient.h"
#include "support/tqnetloop.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tqtest::HttpRawClient;
using tqtest::HttpReply;
using tqtest::httpGet;

namespace {

// Goes through setHeader, which counts as producing a response. Assigning the body alone does not
// count, as the /untouched case shows.
void answerText(TqHttpContext& context, const std::string& body) {
    context.setHeader("content-type", "text/plain");
    context.response.body = TqByteArray(body.data(), body.size());
}

// Serves a TqHttpApp on the fixture's loop_ through host_. Each test configures its routes with
// start(), and TearDown drops the application.
class TqHttpAppTest : public tqtest::NetLoopTest {
protected:
    // Destroys the hosted application after each test, so the next test builds its routes on a
    // fresh one.
    void TearDown() override { host_.destroy(); }

    // Sends `requests` on a new connection and returns the first `count` replies. With `closed`, also
    // finds out whether the server then ends the connection: by its end of stream, or by its answer to
    // one more request when it keeps the connection.
    std::vector<HttpReply> exchange(const std::string& requests, std::size_t count, bool* closed = nullptr) {
        // Each call opens its own connection, so the keep-alive state of one case never carries
        // into the next.
        HttpRawClient client(host_.port());
        EXPECT_TRUE(client.send(requests));
        std::vector<HttpReply> replies = client.replies(count);
        // The close probe runs only when every expected reply arrived. Otherwise `closed` keeps
        // the value the caller gave it, which the tests pick so that a missing reply fails the
        // check.
        if (closed && replies.size() == count) {
            // After a "connection: close" answer, the stream should end with no further bytes.
            if (replies.back().header("connection") == "close") {
                *closed = client.endsWithoutBytes();
            } else {
                // Drops what was already read so the probe's reply is counted on its own. An
                // unknown route still gets a 404 on a live connection, so a failed send or no
                // reply means the server closed it.
                client.clear();
                *closed = !(client.send(httpGet("/no-such-route")) && client.replies(1).size() == 1);
            }
        }
        // May hold fewer than `count` replies; every caller asserts the size before reading them.
        return replies;
    }

    // Builds the application with `configure` and starts listening. It is false if either step
    // fails, and the tests turn that into an ASSERT.
    bool start(const std::function<void(TqHttpApp&)>& configure) {
        return host_.create(configure) && host_.listen();
    }

    tqtest::HttpAppHost host_{loop_};
};

} // namespace

// Each route ends in a different way: it answers, answers nothing, throws after partial output, or
// throws a std or non-std exception, under the default and then a custom recovery handler.
TEST_F(TqHttpAppTest, HandlerAnswersAndTheirFailures) {
    std::vector<std::string> recovered;
    ASSERT_TRUE(start([&](TqHttpApp& app) {
        app.get("/ok", [](TqHttpContext& c) { answerText(c, "fine"); });
        // A handler that touches nothing gets a 500 "Route handler produced no response", and the
        // connection stays open.
        app.get("/nothing", [](TqHttpContext&) {});
        // Only the response, not `produced`: still nothing produced.
        app.get("/untouched", [](TqHttpContext& c) { c.response.body = TqByteArray("unseen"); });
        // The header already marks the response as produced, so the throw does not replace it. The
        // client gets 200 with an empty body and x-before, and the connection stays open.
        app.get("/header-then-throw", [](TqHttpContext& c) {
            c.setHeader("x-before", "1");
            throw std::runtime_error("late failure");
        });
        // Under the default recovery, both a std and a non-std throw give 500 "Internal Server
        // Error" and close the connection.
        app.get("/throw-std", [](TqHttpContext&) { throw std::runtime_error("boom"); });
        app.get("/throw-int", [](TqHttpContext&) { throw 42; });
        // The handler gets the exception's message, or "Unhandled non-std exception" for other
        // throws. Its 502 replaces the default answer, and unlike the default the connection stays
        // open.
        app.setRecoveryHandler([&](TqHttpContext& c, const TqString& message) {
            recovered.push_back(message.toStdString());
            answerText(c, "recovered: " + message.toStdString());
            c.response.statusCode = 502;
            c.response.reasonPhrase = "Bad Gateway";
        });
        // Registered after the change: this route keeps the custom recovery handler...
        app.get("/custom-std", [](TqHttpContext&) { throw std::invalid_argument("bad input"); });
        app.get("/custom-int", [](TqHttpContext&) { throw 1.5; });
        // ...and an empty one means the default.
        app.setRecoveryHandler(nullptr);
        // Registered after the reset, so this route falls back to the default 500 with a close,
        // and it never reaches `recovered`.
        app.get("/default-again", [](TqHttpContext&) { throw 3; });
    }));
    // One expected outcome per route: status, body, whether the server ends the connection, and a
    // header that must be present.
    struct Case {
        const char* target;
        int status;
        const char* body;
        bool closes;
        const char* header;
    } cases[] = {
        {"/ok", 200, "fine", false, nullptr},
        {"/nothing", 500, "Route handler produced no response", false, nullptr},
        {"/untouched", 500, "Route handler produced no response", false, nullptr},
        // What was produced before the throw goes out as it was.
        {"/header-then-throw", 200, "", false, "x-before"},
        {"/throw-std", 500, "Internal Server Error", true, nullptr},
        {"/throw-int", 500, "Internal Server Error", true, nullptr},
        {"/custom-std", 502, "recovered: bad input", false, nullptr},
        {"/custom-int", 502, "recovered: Unhandled non-std exception", false, nullptr},
        {"/default-again", 500, "Internal Server Error", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        bool closed = false;
        const std::vector<HttpReply> replies = exchange(httpGet(c.target), 1, &closed);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].body, c.body);
        // The announced connection header must agree with the closing that exchange actually
        // observed.
        EXPECT_EQ(replies[0].header("connection"), c.closes ? "close" : "keep-alive");
        EXPECT_EQ(closed, c.closes);
        if (c.header) {
            EXPECT_TRUE(replies[0].has(c.header));
        }
        // Every 500 here comes from the application itself and carries its own content type; the
        // 502s carry answerText's plain "text/plain".
        if (c.status == 500) {
            EXPECT_EQ(replies[0].header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // The custom handler was called once for each of the two routes registered while it was set,
    // in request order.
    EXPECT_EQ(recovered, (std::vector<std::string>{"bad input", "Unhandled non-std exception"}));
}

TEST_F(TqHttpAppTest, RouteTimeoutsMarkOrReplaceTheAnswer) {
    // Sleeps 150 ms, past the 100 ms limit of /mark and /replace, so the limit is crossed while
    // the handler still runs to its end.
    const auto slow = [](TqHttpContext& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        answerText(c, "slow");
    };
    ASSERT_TRUE(start([&](TqHttpApp& app) {
        // The second field is the limit in milliseconds. With the third false, the handler's
        // answer is kept and only marked with x-route-timeout-ms; with it true, a 504 replaces the
        // answer.
        app.addRoute("GET", "/mark", slow, {"", 100, false});
        app.addRoute("GET", "/replace", slow, {"", 100, true});
        app.addRoute("GET", "/unchecked", slow, {"", 0, true});
        app.addRoute("GET", "/in-time", [](TqHttpContext& c) { answerText(c, "quick"); }, {"", 5000, true});
        app.addRoute("GET", "/handler-closes",
                     [](TqHttpContext& c) {
                         answerText(c, "bye");
                         c.response.closeConnection = true;
                     },
                     {"", 5000, false});
    }));
    // atoll gives 0 when the header is missing, which then fails the lower-bound checks.
    const auto elapsedHeader = [](const HttpReply& reply) { return std::atoll(reply.header("x-route-timeout-ms").c_str()); };

    std::vector<HttpReply> replies = exchange(httpGet("/mark"), 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "slow");
    // The header holds the elapsed time, so it is at least the 150 ms sleep; the upper bound only
    // rejects a nonsense value.
    EXPECT_GE(elapsedHeader(replies[0]), 150);
    EXPECT_LT(elapsedHeader(replies[0]), 10000);

    // Keep-alive: the 504 leaves the connection open; otherwise it closes.
    bool closed = true;
    replies = exchange(httpGet("/replace"), 1, &closed);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 504);
    EXPECT_EQ(replies[0].body, "Route timeout");
    EXPECT_EQ(replies[0].header("content-type"), "text/plain; charset=utf-8");
    EXPECT_GE(elapsedHeader(replies[0]), 150);
    EXPECT_EQ(replies[0].header("connection"), "keep-alive");
    EXPECT_FALSE(closed);
    // The same timed-out route, but the request asks for close, so after the 504 the stream ends.
    replies = exchange(httpGet("/replace", "Connection: close\r\n"), 1, &closed);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 504);
    EXPECT_TRUE(closed);

    // /unchecked sleeps past 100 ms but has limit 0, so it is not checked. /in-time ends well
    // inside 5000 ms. Neither answer is marked.
    for (const char* target : {"/unchecked", "/in-time"}) {
        SCOPED_TRACE(target);
        replies = exchange(httpGet(target), 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_FALSE(replies[0].has("x-route-timeout-ms"));
    }
    // Any answer to a request that was not keep-alive closes, and a handler may ask for it.
    replies = exchange(httpGet("/in-time", "Connection: close\r\n"), 1, &closed);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(closed);
    // The handler set closeConnection on a keep-alive request: the reply says close and the stream
    // ends.
    replies = exchange(httpGet("/handler-closes"), 1, &closed);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header("connection"), "close");
    EXPECT_TRUE(closed);
}

TEST_F(TqHttpAppTest, PatternsAreNormalisedAndGetTheMountPrefix) {
    // Builds a handler that answers with its own name, so each reply shows which route matched.
    const auto named = [](const char* name) {
        return [name](TqHttpContext& c) { answerText(c, name); };
    };
    ASSERT_TRUE(start([&](TqHttpApp& app) {
        // Loses its trailing slash and becomes "/api/x". The mount prefix set later does not touch
        // routes registered before it.
        app.get("/api/x/", named("x"));
        app.get("  /spaced  ", named("spaced"));
        app.get("//double//slash", named("double"));
        // An empty method is stored as "*" and matches any method, here DELETE. The name
        // "anyRoute" maps to the normalised pattern in namedRoutes.
        app.addRoute("", "/any-method", named("any"), {"anyRoute", 0, false});
        // From here on patterns get "/api" in front: "/" becomes "/api" and "/y" becomes "/api/y".
        app.setMountPrefix("/api");
        app.get("/", named("prefix root"));
        app.post("/y", named("prefixed y"));
        // A prefix of "/" adds nothing, so "/z" stays "/z".
        app.setMountPrefix("/");
        app.get("/z", named("z"));
        // Registers nothing.
        app.get("/empty", nullptr);
        // Not accepted as a pattern: it is absent from the route list checked below.
        app.get("/bad/:(int)", named("bad"));
    }));
    TqList<TqString> patterns;
    TqMap<TqString, TqString> names;
    // Reads the route table through the host's on() after registration.
    host_.on([&](TqHttpApp& app) {
        for (const auto& route : app.server().router().routes())
            patterns.push_back(route.method + " " + route.pattern);
        names = app.server().router().namedRoutes();
    });
    // Sorted because only the set of routes is compared, not the order they are stored in.
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ(patterns, (TqList<TqString>{"* /any-method", "GET /api", "GET /api/x", "GET /double/slash",
                                          "GET /spaced", "GET /z", "POST /api/y"}));
    EXPECT_EQ(names.value("anyRoute"), "/any-method");

    struct Case {
        std::string request;
        int status;
        const char* body;
    } cases[] = {
        {httpGet("/api/x"), 200, "x"},
        {httpGet("/spaced"), 200, "spaced"},
        {httpGet("/double/slash"), 200, "double"},
        {"DELETE /any-method HTTP/1.1\r\n\r\n", 200, "any"},
        {httpGet("/api"), 200, "prefix root"},
        {"POST /api/y HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, "prefixed y"},
        {httpGet("/y"), 404, "Not Found"},
        {httpGet("/z"), 200, "z"},
        {httpGet("/empty"), 404, "Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::vector<HttpReply> replies = exchange(c.request, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].body, c.body);
    }
}

// Two middlewares, one null, around several routes. The x-order header records which middlewares
// ran, and handlerRuns counts the handler.
TEST_F(TqHttpAppTest, MiddlewareChainWithOnceOnlyNext) {
    // Reset before each case and compared after the reply arrives.
    std::atomic<int> handlerRuns{0};
    ASSERT_TRUE(start([&](TqHttpApp& app) {
        const auto handler = [&](TqHttpContext& c) {
            ++handlerRuns;
            answerText(c, "handler");
        };
        // Before any middleware: the chain is the handler alone, whatever is added later.
        app.get("/bare", handler);

        // The middlewares note their passage straight into the headers: setHeader would count as
        // producing a response.
        app.use([](TqHttpContext& c, const TqHttpApp::Next& next) {
            // Appends "a" to whatever the header held, so the final value shows the order in which
            // the middlewares ran.
            c.response.headers.insert(TqString("x-order"), c.response.headers.value("x-order") + "a");
            next();
            // Runs on after the rest of the chain, also after a handler that threw.
            c.response.headers.insert(TqString("x-after"), TqString("a"));
        });
        // A null middleware adds no step: the orders below show only "a" and "b".
        app.use(nullptr);
        app.use([](TqHttpContext& c, const TqHttpApp::Next& next) {
            c.response.headers.insert(TqString("x-order"), c.response.headers.value("x-order") + "b");
            // Returning without next and without an answer leaves nothing produced. The reply is
            // the 500 "no response", whose headers do not include the x-order written so far.
            if (c.request.path == "/stop")
                return;
            if (c.request.path == "/stop-answered") {
                // An answer produced here ends the chain: the handler never runs, and the reply
                // keeps x-order "ab".
                answerText(c, "stopped");
                return;
            }
            next();
            // The second call has no effect; the handler still runs once, as the /chain case
            // checks.
            next();
        });
        app.get("/chain", handler);
        app.get("/stop", handler);
        app.get("/stop-answered", handler);
        // The default recovery answers inside the handler's step, so both middlewares still show
        // in x-order and the first one still adds x-after.
        app.get("/throws", [](TqHttpContext&) { throw std::runtime_error("x"); });
    }));
    struct Case {
        const char* target;
        int status;
        const char* body;
        const char* order;
        int handlerRuns;
    } cases[] = {
        {"/bare", 200, "handler", "", 1},
        // Next called twice: the handler still runs once.
        {"/chain", 200, "handler", "ab", 1},
        {"/stop", 500, "Route handler produced no response", "", 0},
        {"/stop-answered", 200, "stopped", "ab", 0},
        // The recovery's 500 is made inside the handler's step; the middleware carries on after it.
        {"/throws", 500, "Internal Server Error", "ab", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        handlerRuns = 0;
        const std::vector<HttpReply> replies = exchange(httpGet(c.target), 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].body, c.body);
        EXPECT_EQ(replies[0].header("x-order"), c.order);
        EXPECT_EQ(handlerRuns.load(), c.handlerRuns);
        // x-after is checked only where both middlewares ran and the first one got past its
        // next().
        if (std::string(c.order) == "ab") {
            EXPECT_EQ(replies[0].header("x-after"), "a");
        }
    }
}

TEST_F(TqHttpAppTest, ParentGoingFirstLeavesTheServerToTheApplication) {
    bool served = false;
    on([&] {
        // The application is created with a TqObject parent that is deleted before it.
        auto* parent = new TqObject();
        auto* app = new TqHttpApp(parent);
        app->get("/x", [](TqHttpContext& c) { c.noContent(); });
        // After the parent is gone, the application must still hold a working server. The test
        // routes through it directly, then deletes the application itself.
        delete parent;
        // The server is still whole inside the application.
        TqHttpRequest request;
        request.method = "GET";
        request.path = "/x";
        TqHttpResponse response;
        // route() is true when a route matched; noContent() is expected to leave status 204.
        served = app->server().router().route(request, response) && response.statusCode == 204;
        delete app;
    });
    EXPECT_TRUE(served);
}
