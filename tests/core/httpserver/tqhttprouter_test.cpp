/*
 * Exercises TqHttpRouter without any network: routes are registered with small handlers, and
 * requests are built by hand and passed to route(), routeAsync() or willRouteAsync(). The helpers
 * turn every outcome into one string, so each test can keep its cases in a table and compare
 * strings. The tests cover ordering by score, parameter constraints, normalising and refusing
 * patterns, wildcards, method matching with 405 answers, trailing-slash redirects, asynchronous
 * routes and lookups from several threads at once. Each test builds its own router, so no state
 * passes between tests.
 */
#include "core/httpserver/tqhttprouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A handler whose body names the route and the parameters it was given: "tag{k=v,k=v}".
TqHttpRouter::Handler tagged(const std::string& tag) {
    // The tag is captured by value, so the handler keeps its own copy after the argument string is
    // gone. Every route in these tests captures at most one parameter, so the iteration order of
    // pathParams never changes an expected string.
    return [tag](const TqHttpRequest& request) {
        std::string body = tag + "{";
        bool first = true;
        for (const auto& [k, v] : request.pathParams) {
            // The comma goes before every pair but the first, so two pairs give "t{a=1,b=2}" and
            // an empty map gives "t{}".
            body += (first ? "" : ",") + k.toStdString() + "=" + v.toStdString();
            first = false;
        }
        body += "}";
        TqHttpResponse response;
        response.body = TqByteArray(body.data(), body.size());
        return response;
    };
}

// The query defaults to empty; only the trailing-slash tests set one, to see it carried into the
// redirect location.
TqHttpRequest makeRequest(const std::string& method, const std::string& path, const std::string& query = "") {
    TqHttpRequest request;
    request.method = TqString(method);
    request.path = TqString(path);
    request.queryString = TqString(query);
    return request;
}

// What the router answers for method and path: the body for a selected route, "405 allow=..." for a
// method mismatch, "fallback" from the fallback handler, or "none" when route() returns false.
std::string answer(const TqHttpRouter& router, const std::string& method, const std::string& path) {
    TqHttpResponse response;
    // When route() returns false the response is not read at all, so nothing it holds can leak
    // into the answer.
    if (!router.route(makeRequest(method, path), response))
        return "none";
    // A 405 is told apart by its status alone, and its allow header is compared exactly as
    // written, e.g. "GET, POST".
    if (response.statusCode == 405)
        return "405 allow=" + response.headers.value("allow").toStdString();
    return response.body.toStdString();
}

} // namespace

TEST(TqHttpRouter, MostSpecificRouteWinsWhateverTheOrder) {
    TqHttpRouter router;
    // Routes are added least specific first, so a passing test shows that the table is sorted by
    // score rather than kept in registration order.
    router.addNamedRoute("", "GET", "/users/:id", tagged("param"));
    router.addNamedRoute("", "GET", "/users/:id(int)", tagged("int"));
    router.addNamedRoute("", "GET", "/users/me", tagged("me"));
    router.addNamedRoute("", "GET", "/files/*path", tagged("files"));
    router.addNamedRoute("", "GET", "/", tagged("root"));
    // This duplicates "/users/:id", yet "/users/abc" is still answered "param", so of two entries
    // with equal scores the earlier one is selected.
    router.addNamedRoute("", "GET", "/users/:id", tagged("second"));
    // The fallback answers every path that nothing matches, including "/users", which is one
    // segment shorter than each users pattern.
    router.setFallbackHandler(tagged("fallback"));

    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/users/me", "me{}"},
        {"/users/42", "int{id=42}"},
        {"/users/abc", "param{id=abc}"},
        {"/users/-1", "param{id=-1}"},
        {"/users/4a", "param{id=4a}"},
        // A trailing slash is ignored while no redirect mode is set.
        {"/users/42/", "int{id=42}"},
        {"/users", "fallback{}"},
        {"/files", "files{path=}"},
        {"/files/a/b/c", "files{path=a/b/c}"},
        {"//files//a", "files{path=a}"},
        {"/", "root{}"},
        {"", "root{}"},
        {"/nothing/here", "fallback{}"},
    };
    // Every case runs on the same router, and streaming the path names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(answer(router, "GET", c.path), c.expected) << c.path;

    // Scores sort the table: literal 100, constrained parameter 50, parameter 30, wildcard 1.
    std::vector<std::pair<std::string, int>> table;
    // routes() exposes the stored table in its sorted order, with each entry's computed score.
    for (const auto& entry : router.routes())
        table.emplace_back(entry.pattern.toStdString(), entry.score);
    const std::vector<std::pair<std::string, int>> expected = {
        {"/users/me", 200},  {"/users/:id(int)", 150}, {"/users/:id", 130},
        {"/users/:id", 130}, {"/files/*path", 101},    {"/", 0},
    };
    EXPECT_EQ(table, expected);
}

// uuid accepts hex digits of either case, even mixed, in groups of 8-4-4-4-12. One digit too few
// or too many, a hyphen out of place, or a non-hex digit fails. The last two cases show that bytes
// outside ASCII fail alpha and slug.
TEST(TqHttpRouter, ConstraintsAcceptExactlyTheirCharacterClass) {
    const struct {
        const char* kind;
        const char* segment;
        bool passes;
    } cases[] = {
        {"int", "0123456789", true},
        {"int", "-1", false},
        {"int", "1.5", false},
        {"int", "4a", false},
        {"alpha", "abcXYZ", true},
        {"alpha", "abc1", false},
        {"alnum", "a1B2", true},
        {"alnum", "a-1", false},
        {"hex", "09afAF", true},
        {"hex", "0g", false},
        {"slug", "my-file.v2_final", true},
        {"slug", "a+b", false},
        {"slug", "a~b", false},
        {"uuid", "123e4567-e89b-12d3-a456-426614174000", true},
        {"uuid", "123E4567-E89B-12D3-A456-426614174000", true},
        {"uuid", "123e4567-E89B-12d3-A456-426614174000", true},
        {"uuid", "123e4567-e89b-12d3-a456-42661417400", false},
        {"uuid", "123e4567-e89b-12d3-a456-4266141740000", false},
        {"uuid", "123e4567e-89b-12d3-a456-426614174000", false},
        {"uuid", "123e4567-e89b-12d3-a456-42661417400g", false},
        {"alpha", "caf\xc3\xa9", false},
        {"slug", "\xff", false},
    };
    // Each case gets a fresh router with one constrained route and a fallback, so a refused
    // segment shows as "miss{}" instead of falling through to another route.
    for (const auto& c : cases) {
        TqHttpRouter router;
        // For the first case the pattern reads "/x/:v(int)": the constraint name is spliced
        // between the parentheses.
        router.addNamedRoute("", "GET", TqString("/x/:v(") + c.kind + ")", tagged("hit"));
        router.setFallbackHandler(tagged("miss"));
        // A segment that passes comes back whole as the parameter's value, e.g.
        // "hit{v=0123456789}".
        const std::string expected = c.passes ? "hit{v=" + std::string(c.segment) + "}" : "miss{}";
        EXPECT_EQ(answer(router, "GET", std::string("/x/") + c.segment), expected) << c.kind << " " << c.segment;
    }
}

TEST(TqHttpRouter, PatternsAreNormalisedOrRefused) {
    const struct {
        const char* pattern;
        const char* stored; // nullptr: not registered
        int score;
    } cases[] = {
        {"", "/", 0},
        {"  ", "/", 0},
        {"a//b/", "/a/b", 200},
        {" /x/ ", "/x", 100},
        {"/:id(INT)", "/:id(INT)", 50},
        {"/:id( uuid )", "/:id( uuid )", 50},
        {"/a/*rest/b", "/a/*rest/b", 101},
        {"/:(int)", nullptr, 0},
        {"/:id(int", nullptr, 0},
        {"/:id(float)", nullptr, 0},
        {"/:id(int)x", nullptr, 0},
        {"/:id()", nullptr, 0},
        {"/:", nullptr, 0},
    };
    for (const auto& c : cases) {
        TqHttpRouter router;
        // The name " name " and the method "get" are stored trimmed and upper-cased, as the checks
        // below show.
        router.addNamedRoute(" name ", "get", c.pattern, tagged("r"));
        if (!c.stored) {
            // A refused pattern leaves both the table and the name map empty, so nothing is ever
            // half-registered.
            EXPECT_TRUE(router.routes().empty()) << c.pattern;
            EXPECT_TRUE(router.namedRoutes().isEmpty()) << c.pattern;
            continue;
        }
        ASSERT_EQ(router.routes().size(), 1u) << c.pattern;
        const auto& entry = router.routes().front();
        EXPECT_EQ(entry.pattern, TqString(c.stored)) << c.pattern;
        EXPECT_EQ(entry.score, c.score) << c.pattern;
        EXPECT_EQ(entry.method, TqString("GET"));
        EXPECT_EQ(entry.name, TqString("name"));
        // namedRoutes() maps each name to the pattern as stored, not as given.
        EXPECT_EQ(router.namedRoutes().value("name"), TqString(c.stored));
    }

    // An empty handler registers nothing either.
    TqHttpRouter router;
    // A default-constructed Handler is empty, and the router refuses it just as it refuses a bad
    // pattern.
    router.addNamedRoute("x", "GET", "/x", TqHttpRouter::Handler());
    EXPECT_TRUE(router.routes().empty());
}

TEST(TqHttpRouter, WildcardTakesTheRestAndIgnoresWhatFollowsIt) {
    TqHttpRouter router;
    // Once the wildcard is reached it takes every remaining segment. For "/a/x/b" the trailing "b"
    // is captured rather than matched as the literal, and "/a" captures an empty rest.
    router.addNamedRoute("", "GET", "/a/*rest/b", tagged("a"));
    // A wildcard with no name stores its capture under "wildcard", as the "/z/q" case shows.
    router.addNamedRoute("", "GET", "/z/*", tagged("z"));
    EXPECT_EQ(answer(router, "GET", "/a/x/y"), "a{rest=x/y}");
    EXPECT_EQ(answer(router, "GET", "/a/x/b"), "a{rest=x/b}");
    EXPECT_EQ(answer(router, "GET", "/a"), "a{rest=}");
    EXPECT_EQ(answer(router, "GET", "/z/q"), "z{wildcard=q}");
}

TEST(TqHttpRouter, MethodsHeadAnyAndMethodNotAllowed) {
    TqHttpRouter router;
    // Registered POST first: the allow list is sorted anyway.
    router.addNamedRoute("", "POST", "/items", tagged("post"));
    // The method is trimmed and upper-cased at registration, and a request's "get" matches it as
    // well, so the comparison ignores case.
    router.addNamedRoute("", " get ", "/items", tagged("get"));
    // An empty method registers for every method, so PATCH and HEAD both reach "any".
    router.addNamedRoute("", "", "/any", tagged("any"));
    router.addNamedRoute("", "PUT", "/items/:a", tagged("put"));
    router.addNamedRoute("", "GET", "/items/:b", tagged("get-item"));

    EXPECT_EQ(answer(router, "GET", "/items"), "get{}");
    EXPECT_EQ(answer(router, "get", "/items"), "get{}");
    // HEAD, which has no route of its own, is served by the GET route.
    EXPECT_EQ(answer(router, "HEAD", "/items"), "get{}");
    EXPECT_EQ(answer(router, "POST", "/items"), "post{}");
    // The allow list comes out sorted and joined with ", ", whatever the registration order.
    EXPECT_EQ(answer(router, "DELETE", "/items"), "405 allow=GET, POST");
    EXPECT_EQ(answer(router, "PATCH", "/any"), "any{}");
    EXPECT_EQ(answer(router, "HEAD", "/any"), "any{}");
    // Only the selected entry's parameters reach the handler.
    EXPECT_EQ(answer(router, "GET", "/items/7"), "get-item{b=7}");
    // Both "/items/:a" and "/items/:b" match this path, so the allow list gathers the methods of
    // each matching entry.
    EXPECT_EQ(answer(router, "DELETE", "/items/7"), "405 allow=GET, PUT");

    // The 405 carries a plain-text body, and it closes the connection exactly when the request did
    // not ask to keep it alive.
    for (const bool keepAlive : {true, false}) {
        TqHttpRequest request = makeRequest("DELETE", "/items");
        request.keepAlive = keepAlive;
        TqHttpResponse response;
        ASSERT_TRUE(router.route(request, response));
        EXPECT_EQ(response.statusCode, 405);
        EXPECT_EQ(response.reasonPhrase, TqString("Method Not Allowed"));
        EXPECT_EQ(response.body.toStdString(), "Method Not Allowed");
        EXPECT_EQ(response.headers.value("content-type"), TqString("text/plain; charset=utf-8"));
        EXPECT_EQ(response.closeConnection, !keepAlive);
    }
}

TEST(TqHttpRouter, HandlerSeesCapturedParametersInPlaceOfOldOnes) {
    TqHttpRouter router;
    router.addNamedRoute("", "GET", "/plain", tagged("plain"));
    router.addNamedRoute("", "GET", "/p/:x", tagged("p"));
    TqHttpRequest request = makeRequest("GET", "/plain");
    // The stale entry is set before routing; the answer "plain{}" then shows that the handler sees
    // only captured parameters.
    request.pathParams.insert(TqString("stale"), TqString("1"));
    TqHttpResponse response;
    ASSERT_TRUE(router.route(request, response));
    EXPECT_EQ(response.body.toStdString(), "plain{}");
    // The same request and response objects are reused, and the second answer overwrites the
    // first.
    request.path = "/p/9";
    ASSERT_TRUE(router.route(request, response));
    EXPECT_EQ(response.body.toStdString(), "p{x=9}");
    // The caller's request is left as it was.
    EXPECT_EQ(request.pathParams.size(), 1u);
}

TEST(TqHttpRouter, WithoutMatchOrFallbackNothingIsAnswered) {
    TqHttpRouter router;
    router.addNamedRoute("", "GET", "/only", tagged("only"));
    TqHttpRequest request = makeRequest("GET", "/other");
    TqHttpResponse response;
    // 299 is a marker: it is still there afterwards, so a false return leaves the response
    // untouched.
    response.statusCode = 299;
    EXPECT_FALSE(router.route(request, response));
    EXPECT_EQ(response.statusCode, 299);
    bool called = false;
    // When routeAsync returns false, the completion is never called.
    EXPECT_FALSE(router.routeAsync(request, [&](const TqHttpResponse&) { called = true; }));
    EXPECT_FALSE(called);
    // An empty Completion makes routeAsync refuse even a path that has a route.
    EXPECT_FALSE(router.routeAsync(makeRequest("GET", "/only"), TqHttpRouter::Completion()));
    EXPECT_FALSE(router.willRouteAsync(request));
}

TEST(TqHttpRouter, TrailingSlashRedirectModes) {
    TqHttpRouter router;
    router.addNamedRoute("", "GET", "/a", tagged("a"));
    router.addNamedRoute("", "GET", "/", tagged("root"));

    // RedirectToNoSlash strips every trailing slash ("/a//" becomes "/a") and redirects even paths
    // with no route, but never the root. RedirectToSlash appends one slash and keeps the query
    // after "?", but leaves the empty path alone. Ignore never redirects.
    const struct {
        TqHttpRouter::TrailingSlashMode mode;
        const char* path;
        const char* query;
        const char* location; // nullptr: no redirect
    } cases[] = {
        {TqHttpRouter::RedirectToNoSlash, "/a/", "x=1", "/a?x=1"},
        {TqHttpRouter::RedirectToNoSlash, "/a//", "", "/a"},
        {TqHttpRouter::RedirectToNoSlash, "/nowhere/", "", "/nowhere"},
        {TqHttpRouter::RedirectToNoSlash, "/a", "", nullptr},
        {TqHttpRouter::RedirectToNoSlash, "/", "", nullptr},
        {TqHttpRouter::RedirectToSlash, "/a", "q", "/a/?q"},
        {TqHttpRouter::RedirectToSlash, "/a/", "", nullptr},
        {TqHttpRouter::RedirectToSlash, "", "", nullptr},
        {TqHttpRouter::Ignore, "/a/", "", nullptr},
    };
    for (const auto& c : cases) {
        router.setTrailingSlashMode(c.mode);
        for (const bool keepAlive : {true, false}) {
            TqHttpRequest request = makeRequest("GET", c.path, c.query);
            request.keepAlive = keepAlive;
            TqHttpResponse response;
            // A marker header is set before routing and checked afterwards, to show that the
            // redirect adds to the response rather than replacing it.
            response.headers.insert(TqString("x-kept"), TqString("yes"));
            ASSERT_TRUE(router.route(request, response)) << c.path;
            TqHttpResponse viaAsync;
            // viaAsync is read right after this call on the same thread, so the redirect's
            // completion has already run by then.
            ASSERT_TRUE(router.routeAsync(request, [&](const TqHttpResponse& r) { viaAsync = r; }));
            // No route here is asynchronous, so willRouteAsync is false whether or not a redirect
            // happens.
            EXPECT_FALSE(router.willRouteAsync(request));
            if (!c.location) {
                // Without a redirect, only the absence of 308 is checked; the routed answers
                // themselves are covered by the other tests.
                EXPECT_NE(response.statusCode, 308) << c.path;
                continue;
            }
            for (const TqHttpResponse* r : {&response, &viaAsync}) {
                EXPECT_EQ(r->statusCode, 308) << c.path;
                EXPECT_EQ(r->reasonPhrase, TqString("Permanent Redirect"));
                EXPECT_EQ(r->headers.value("location"), TqString(c.location)) << c.path;
                EXPECT_EQ(r->headers.value("content-length"), TqString("0"));
                EXPECT_TRUE(r->body.isEmpty());
                EXPECT_EQ(r->closeConnection, !keepAlive);
            }
            // The redirect fills the response it is given and leaves its other members alone.
            EXPECT_EQ(response.headers.value("x-kept"), TqString("yes"));
        }
    }
}

TEST(TqHttpRouter, AsynchronousRoutes) {
    TqHttpRouter router;
    TqHttpRouter::Completion parked;
    TqHttpRequest seen;
    // The handler keeps the request and parks the completion instead of answering, so the test can
    // give the answer later.
    router.addNamedAsyncRoute("", "GET", "/slow/:n(int)",
                              [&](const TqHttpRequest& request, TqHttpRouter::Completion done) {
                                  seen = request;
                                  parked = std::move(done);
                              });
    router.addNamedRoute("", "GET", "/fast", tagged("fast"));

    EXPECT_TRUE(router.willRouteAsync(makeRequest("GET", "/slow/3")));
    EXPECT_FALSE(router.willRouteAsync(makeRequest("GET", "/fast")));
    // willRouteAsync is true only when both method and path select the asynchronous entry; a POST
    // to the same path gives false.
    EXPECT_FALSE(router.willRouteAsync(makeRequest("POST", "/slow/3")));

    // Synchronous routing cannot serve it.
    for (const bool keepAlive : {true, false}) {
        TqHttpRequest request = makeRequest("GET", "/slow/3");
        request.keepAlive = keepAlive;
        TqHttpResponse response;
        ASSERT_TRUE(router.route(request, response));
        // route() cannot wait for a completion, so it answers 500 itself and, as with 405, closes
        // the connection when the request was not kept alive.
        EXPECT_EQ(response.statusCode, 500);
        EXPECT_EQ(response.body.toStdString(), "Async route requires async dispatch");
        EXPECT_EQ(response.closeConnection, !keepAlive);
    }

    std::vector<std::string> answers;
    auto record = [&](const TqHttpResponse& r) { answers.push_back(r.body.toStdString()); };
    // routeAsync returns true while the answer is still outstanding, so answers stays empty until
    // the parked completion is called.
    ASSERT_TRUE(router.routeAsync(makeRequest("GET", "/slow/3"), record));
    EXPECT_TRUE(answers.empty());
    // The asynchronous handler gets the captured "n" just as a synchronous one would.
    EXPECT_EQ(seen.pathParams.value("n"), TqString("3"));
    ASSERT_TRUE(parked);
    TqHttpResponse late;
    late.body = TqByteArray("later", 5);
    parked(late);
    // A synchronous route and a method mismatch are answered through the same completion, so
    // answers records all three in the order they were given.
    ASSERT_TRUE(router.routeAsync(makeRequest("GET", "/fast"), record));
    ASSERT_TRUE(router.routeAsync(makeRequest("PUT", "/fast"), record));
    EXPECT_EQ(answers, (std::vector<std::string>{"later", "fast{}", "Method Not Allowed"}));
}

TEST(TqHttpRouter, ConcurrentLookupsShareTheTable) {
    TqHttpRouter router;
    for (int i = 0; i < 50; ++i) {
        // Fifty GET routes with an int parameter and fifty POST wildcard routes share one table.
        // The table is complete before any thread starts, so the threads only read it.
        router.addNamedRoute("", "GET", TqString("/r") + TqString::number(i) + "/:id(int)",
                             tagged("r" + std::to_string(i)));
        router.addNamedRoute("", "POST", TqString("/r") + TqString::number(i) + "/*rest",
                             tagged("w" + std::to_string(i)));
    }
    // Mismatches are counted in the threads rather than asserted there, and the count is checked
    // once every thread is joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread starts at a different offset, e.g. t=1 and i=49 give n=0, so all
                // four threads spread over all fifty prefixes.
                const int n = (i + t) % 50;
                const std::string expected = "r" + std::to_string(n) + "{id=" + std::to_string(i) + "}";
                if (answer(router, "GET", "/r" + std::to_string(n) + "/" + std::to_string(i)) != expected)
                    ++wrong;
                // "/rN/x" fails the int constraint and matches only the POST wildcard, so DELETE
                // must be answered 405 with allow "POST".
                if (answer(router, "DELETE", "/r" + std::to_string(n) + "/x") != "405 allow=POST")
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
