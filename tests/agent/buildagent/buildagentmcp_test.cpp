// The MCP endpoint over curl: every answer of the endpoint, sessions and protocol versions, the
// failure penalties on the test clock, and the twelve tools on real topics, processes and files.

#include "buildagenttest.h"

#include "core/types/tqbytearray.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonobject.h"
#include "support/tqmcpsdk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

using namespace buildagenttest;

namespace {

// A JSON text read with its string values as sent: the answers hold client text, and the default
// reader would turn a quoted "7" into the number 7.
TqJsonValue read(const std::string& text) {
    // Drives the MCP endpoint over HTTP with the session and auth headers a client would send.
    // Answers are checked against expected texts after both sides are reduced to compact JSON by
    // canon. The fixture keeps the open session id in session_ and any Authorization headers in
    // auth_, and post adds both to each request, so open must run before rpc, tool or
    // expectToolError in tests that need a session. rpc wraps a method in a JSON-RPC envelope, and
    // tool wraps rpc for tools/call, also checking that the text content mirrors the structured
    // payload. The penalty tests stop the test clock and advance it by hand to step through the
    // retry windows.
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(text), error, TqString(), TqJsonDocument::PlainStrings);
    return document.root();
}

// The compact text of a JSON text, for comparing answers whatever their spacing.
std::string canon(const std::string& text) {
    return TqJsonDocument(read(text)).toJson().toStdString();
}

TqJsonObject objectOf(const std::string& text) {
    return read(text).toObject();
}

std::string textOf(const TqJsonValue& value) {
    return TqJsonDocument(value).toJson().toStdString();
}

// The handshake that open sends by default; its protocol version is the one the version test below
// expects back as the newest the endpoint speaks.
const char* const kInitialize =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18",)"
    R"( "capabilities": {}, "clientInfo": {"name": " test ", "version": "1"}}})";

class BuildAgentMcpTest : public BuildAgentTest {
protected:
    // One POST to the endpoint with the session header (when one is open) and `headers`.
    Reply post(const std::string& body, std::vector<std::string> headers = {}, bool withSession = true) {
        // Clearing session_ or passing withSession false sends the request as a client without a
        // session, which is how initialize and the missing-session cases are sent.
        if (withSession && !session_.empty())
            headers.push_back("Mcp-Session-Id: " + session_);
        // The content type is appended after the caller's headers and the auth_ headers last, so
        // every post carries the JSON type and any token set on the fixture.
        headers.push_back("Content-Type: application/json");
        for (const std::string& header : auth_)
            headers.push_back(header);
        return send("POST", "/mcp", body, headers);
    }
    // Sends a bodiless request of any method to the endpoint; unlike post it adds no session
    // header or content type, so callers such as DELETE pass Mcp-Session-Id themselves.
    Reply request(const std::string& method, std::vector<std::string> headers = {}) {
        Request r;
        r.method = method;
        r.path = "/mcp";
        r.headers = headers;
        for (const std::string& header : auth_)
            r.headers.push_back(header);
        return curl(base(), r);
    }
    // Opens a session and keeps its id for the later requests.
    void open(const char* initialize = kInitialize) {
        // withSession false: initialize goes out without a session id even when one is already
        // held.
        const Reply reply = post(initialize, {}, false);
        ASSERT_EQ(reply.status, 200) << reply.body;
        session_ = reply.header("mcp-session-id");
        // Session ids are 48 characters long; EveryAnswerOfTheEndpoint also checks that they are
        // lowercase hex.
        ASSERT_EQ(session_.size(), 48u);
    }
    // The result of a JSON-RPC request that must succeed.
    TqJsonObject rpc(const std::string& method, const std::string& params = "{}") {
        // The id is fixed at 9 because callers read only the result; an error member in the answer
        // fails the test.
        const Reply reply =
            post(R"({"jsonrpc": "2.0", "id": 9, "method": ")" + method + R"(", "params": )" + params + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const TqJsonObject answer = objectOf(reply.body);
        EXPECT_FALSE(answer.contains("error")) << reply.body;
        return answer["result"].toObject();
    }
    // A tool's structured payload; `isError` tells whether the tool failed.
    TqJsonObject tool(const std::string& name, const std::string& arguments, bool* isError = nullptr) {
        const TqJsonObject result = rpc("tools/call", R"({"name": ")" + name + R"(", "arguments": )" + arguments + "}");
        const TqJsonObject payload = result["structuredContent"].toObject();
        // The text content is always the compact text of the payload.
        EXPECT_EQ(canon(result["content"].toArray().at(0).toObject()["text"].toString().toStdString()),
                  TqJsonDocument(payload).toJson().toStdString());
        // With a pointer the caller reads isError itself. Without one the call must succeed, which
        // is shown by isError being absent, not merely false.
        if (isError)
            *isError = result["isError"].isBool() && result["isError"].toBool();
        else
            EXPECT_FALSE(result.contains("isError")) << textOf(TqJsonValue(result));
        return payload;
    }
    // A tool that must fail: its status and message.
    void expectToolError(const std::string& name, const std::string& arguments, int status, const std::string& error) {
        bool isError = false;
        const TqJsonObject payload = tool(name, arguments, &isError);
        EXPECT_TRUE(isError) << name << " " << arguments;
        EXPECT_EQ(payload["statusCode"].toInt(), status) << name << " " << arguments;
        EXPECT_EQ(payload["error"].toString().toStdString(), error) << name << " " << arguments;
    }
    // Polls command_status every 20 ms until the topic shows the given status or the patience runs
    // out; each poll is a full tool call in the open session.
    bool waitForTopic(int id, const std::string& status) {
        return tqtest::waitFor(
            [&] { return tool("command_status", R"({"id": )" + std::to_string(id) + "}")["status"].toString() == status; },
            tqtest::kPatience, std::chrono::milliseconds(20));
    }

    // Sent by post in the Mcp-Session-Id header; empty means no session is open.
    std::string session_;
    // Headers appended to every post and request, set once a test's agent requires a token.
    std::vector<std::string> auth_;
};

} // namespace

TEST_F(BuildAgentMcpTest, TheConfiguredPathIsNormalised) {
    struct Case {
        const char* configured;
        const char* served;
    };
    // Blanks are trimmed, a missing leading slash is added and trailing slashes are removed, but a
    // path made only of slashes keeps one.
    const Case cases[] = {{"", "/mcp"}, {"mcp/", "/mcp"}, {"  /mcp  ", "/mcp"}, {"/mcp//", "/mcp"}, {"/", "/"},
                          {"//", "/"},  {"/x/y/", "/x/y"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        BuildAgentApp agent;
        agent.setMcpPath(c.configured);
        EXPECT_EQ(agent.mcpPath().toStdString(), c.served);
    }
    // Starting with a padded path shows that the normalised /mcp is what gets served: GET there
    // gets the endpoint's own 405, not a missing route.
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpPath(" mcp/ "); }));
    EXPECT_EQ(request("GET").status, 405);
}

TEST_F(BuildAgentMcpTest, EveryAnswerOfTheEndpoint) {
    // The allowed origin is configured with blanks around it; the CORS checks below show they are
    // trimmed.
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpAllowedOrigin(" http://ui.local "); }));

    // Before any session.
    const Reply noSession = post(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})");
    EXPECT_EQ(noSession.status, 400);
    EXPECT_EQ(canon(noSession.body), canon(R"({"error": "Missing Mcp-Session-Id header"})"));
    EXPECT_EQ(noSession.header("cache-control"), "no-store");
    // An unknown session id gives 404, distinct from the 400 for a missing one.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", {"Mcp-Session-Id: nope"}).status, 404);

    // A session header sent with initialize is ignored, and a fresh id is issued in its place.
    const Reply opened = post(kInitialize, {"Mcp-Session-Id: ignored"}, false);
    ASSERT_EQ(opened.status, 200);
    session_ = opened.header("mcp-session-id");
    ASSERT_EQ(session_.size(), 48u);
    EXPECT_EQ(session_.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(session_, "ignored");
    EXPECT_EQ(canon(opened.body),
              canon(R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18",)"
                    R"( "capabilities": {"tools": {"listChanged": false}}, "serverInfo": {"name": "orvex-build-agent",)"
                    R"( "title": "Orvex Build Agent", "version": "0.1.0"}, "instructions": "Remote build and file)"
                    R"( management tools backed by OrvexBuildAgent. Command execution and file mutation are high-risk)"
                    R"( operations and should require explicit user confirmation in the MCP client."}})"));

    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> headers;
        int status;
        std::string answer; // empty: no body
    };
    const std::string ping = R"({"jsonrpc": "2.0", "id": 7, "method": "ping"})";
    // Most malformed requests get status 200 with a JSON-RPC error object. HTTP 400 is kept for
    // bodies that are not a single object and for a wrong version sent without an integral id. An
    // id that cannot be echoed (fractional, null or an object) is answered with a null id,
    // integral numbers such as 2.0 come back as integers, and responses and notifications get 202
    // with no body.
    const Case cases[] = {
        {"ping", ping, {}, 200, R"({"jsonrpc": "2.0", "id": 7, "result": {}})"},
        {"string id", R"({"jsonrpc": "2.0", "id": "a", "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": "a", "result": {}})"},
        {"id 2.0", R"({"jsonrpc": "2.0", "id": 2.0, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": 2, "result": {}})"},
        {"jsonrpc number", R"({"jsonrpc": 2, "id": 7, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": 7, "result": {}})"},
        {"jsonrpc blanks", R"({"jsonrpc": " 2.0 ", "id": 7, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": 7, "result": {}})"},
        {"batch", "[" + ping + "]", {}, 400, R"({"error": "Expected a single JSON-RPC object"})"},
        {"empty body", "", {}, 400, R"({"error": "Expected a single JSON-RPC object"})"},
        {"not json", "{ping", {}, 400, R"({"error": "Expected a single JSON-RPC object"})"},
        {"old version with id", R"({"jsonrpc": "1.0", "id": 7, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32600, "message": "Invalid Request"}})"},
        {"no version", R"({"id": 7.5, "method": "ping"})", {}, 400, R"({"error": "Invalid JSON-RPC version"})"},
        {"old version without id", R"({"jsonrpc": "1.0", "method": "ping"})", {}, 400,
         R"({"error": "Invalid JSON-RPC version"})"},
        {"fractional id", R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})"},
        {"null id", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})"},
        {"object id", R"({"jsonrpc": "2.0", "id": {}, "method": "ping"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})"},
        {"response", R"({"jsonrpc": "2.0", "id": 3, "result": {}})", {}, 202, ""},
        {"notification", R"({"jsonrpc": "2.0", "method": "notifications/cancelled"})", {}, 202, ""},
        {"initialized", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", {}, 202, ""},
        {"unknown method", R"({"jsonrpc": "2.0", "id": 4, "method": "resources/list"})", {}, 200,
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Method not found"}})"},
        {"header version", ping, {"MCP-Protocol-Version: 2025-06-18"}, 200,
         R"({"jsonrpc": "2.0", "id": 7, "result": {}})"},
        {"unsupported header", ping, {"MCP-Protocol-Version: 2025-11-25"}, 400,
         R"({"error": "Unsupported MCP protocol version"})"},
        {"other supported header", ping, {"MCP-Protocol-Version: 2025-03-26"}, 400,
         R"({"error": "MCP protocol version mismatch"})"},
        {"allowed origin", ping, {"Origin: http://ui.local"}, 200, R"({"jsonrpc": "2.0", "id": 7, "result": {}})"},
        {"foreign origin", ping, {"Origin: http://evil.example"}, 403, R"({"error": "Origin not allowed"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = post(c.body, c.headers);
        EXPECT_EQ(reply.status, c.status);
        // Every answer carries no-store, errors included.
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        if (c.answer.empty())
            EXPECT_EQ(reply.body, "");
        else
            EXPECT_EQ(canon(reply.body), canon(c.answer)) << reply.body;
        // Only the case that sends the configured origin gets the CORS headers; cases with no
        // origin or a foreign one must get none.
        const bool allowed = c.headers.size() == 1 && c.headers[0] == "Origin: http://ui.local";
        EXPECT_EQ(reply.header("access-control-allow-origin"), allowed ? "http://ui.local" : "");
        EXPECT_EQ(reply.header("access-control-allow-credentials"), allowed ? "true" : "");
        EXPECT_EQ(reply.header("vary"), allowed ? "origin" : "");
    }

    // Notifications that name no session: only "initialized" needs one.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", {}, false).status, 400);
    // Any other notification is accepted with 202 even without a session.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "method": "notifications/other"})", {}, false).status, 202);
    // An initialized notification naming an unknown session gets 404, as a request would.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", {"Mcp-Session-Id: nope"}, false)
                  .status,
              404);

    // GET never streams; OPTIONS is the preflight.
    const Reply get = request("GET");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(canon(get.body), canon(R"({"error": "SSE stream is not implemented on this endpoint"})"));
    // The Allow header of the 405 leaves out GET, while the preflight below lists it.
    EXPECT_EQ(get.header("allow"), "POST, DELETE, OPTIONS");
    const Reply options = request("OPTIONS", {"Origin: http://ui.local"});
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.body, "");
    EXPECT_EQ(options.header("allow"), "POST, GET, DELETE, OPTIONS");
    EXPECT_EQ(options.header("access-control-allow-methods"), "POST, GET, DELETE, OPTIONS");
    EXPECT_EQ(options.header("access-control-allow-headers"),
              "authorization, content-type, accept, mcp-protocol-version, mcp-session-id");
    EXPECT_EQ(options.header("access-control-allow-origin"), "http://ui.local");
    // The preflight also refuses a foreign origin with 403.
    EXPECT_EQ(request("OPTIONS", {"Origin: http://evil.example"}).status, 403);

    // DELETE ends the session once.
    const Reply missing = request("DELETE");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(canon(missing.body), canon(R"({"error": "Missing Mcp-Session-Id header"})"));
    EXPECT_EQ(request("DELETE", {"Mcp-Session-Id: " + session_}).status, 204);
    // The second DELETE finds no session, and a post on the ended session gets 404.
    EXPECT_EQ(request("DELETE", {"Mcp-Session-Id: " + session_}).status, 404);
    EXPECT_EQ(post(ping).status, 404);
}

TEST_F(BuildAgentMcpTest, ProtocolVersionsAndSessions) {
    ASSERT_TRUE(startAgent());
    struct Case {
        const char* name;
        std::string params;
        std::string answer; // the result's version, or the error's message
    };
    const Case cases[] = {
        {"older", R"({"protocolVersion": " 2025-03-26 "})", "2025-03-26"},
        {"newest", R"({"protocolVersion": "2025-06-18"})", "2025-06-18"},
        // A version not spoken here is answered with the newest one, which the session then speaks.
        {"newer", R"({"protocolVersion": "2025-11-25"})", "2025-06-18"},
        {"older still", R"({"protocolVersion": "2024-11-05"})", "2025-06-18"},
        {"missing", R"({})", "Missing params.protocolVersion"},
        {"blank", R"({"protocolVersion": "  "})", "Missing params.protocolVersion"},
        {"no params", "", "Missing params.protocolVersion"},
    };
    std::set<std::string> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize")";
        body += c.params.empty() ? "}" : R"(, "params": )" + c.params + "}";
        // The header of an initialize is not held against it.
        const Reply reply = post(body, {"MCP-Protocol-Version: 2025-11-25"}, false);
        ASSERT_EQ(reply.status, 200);
        const TqJsonObject answer = objectOf(reply.body);
        // Expected answers that begin with "20" are taken as versions, anything else as an error
        // message.
        if (c.answer.rfind("20", 0) == 0) {
            EXPECT_EQ(answer["result"].toObject()["protocolVersion"].toString().toStdString(), c.answer);
            const std::string id = reply.header("mcp-session-id");
            EXPECT_EQ(id.size(), 48u);
            // Each successful initialize must issue a new id.
            EXPECT_TRUE(ids.insert(id).second);
            // The session speaks the version it was opened at.
            session_ = id;
            EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})").status, 200);
            // A ping without a version header passes, and so does one naming the session's own
            // version.
            EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})", {"MCP-Protocol-Version: " + c.answer})
                          .status,
                      200);
            // The other version is one the endpoint also speaks, so the answer tests a mismatch
            // rather than an unsupported version.
            const std::string other = c.answer == "2025-06-18" ? "2025-03-26" : "2025-06-18";
            const Reply mismatch =
                post(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})", {"MCP-Protocol-Version: " + other});
            EXPECT_EQ(mismatch.status, 400);
            EXPECT_EQ(canon(mismatch.body), canon(R"({"error": "MCP protocol version mismatch"})"));
        } else {
            EXPECT_EQ(canon(reply.body), canon(R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32602, "message": ")" +
                                               c.answer + R"("}})"));
            // A failed initialize opens no session.
            EXPECT_EQ(reply.header("mcp-session-id"), "");
        }
    }
    // Every session stays open until it is ended.
    for (const std::string& id : ids) {
        // Opening later sessions did not end the earlier ones.
        session_ = id;
        EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 3, "method": "ping"})").status, 200);
    }
}

TEST_F(BuildAgentMcpTest, TheGateTakesTheTokenAndPenalisesFailures) {
    // The token is configured with blanks around it; the later passes with the bare token show
    // they are trimmed.
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpBearerToken(" t0ken "); }));
    // With the clock stopped, only clock_.advance moves time, so the penalty windows come out
    // exact.
    clock_.stop();
    const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";

    // The first failure starts a 5 s penalty: after the 1.5 s advanced below, 3.5 s remain, which
    // the header reports rounded up to 4.
    const Reply wrong = post(kInitialize, {"Authorization: Bearer wrong"}, false);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(canon(wrong.body), canon(R"({"error": "Authentication required"})"));
    EXPECT_EQ(wrong.header("www-authenticate"), "Bearer realm=\"orvex-build-agent-mcp\"");
    EXPECT_EQ(wrong.header("cache-control"), "no-store");

    // Within the penalty even the right token is refused, on the JSON API too, and retries do not
    // lengthen it.
    clock_.advance(std::chrono::milliseconds(1500));
    // Sending twice shows that requests refused during a penalty do not extend it, since both get
    // the same 4.
    for (int i = 0; i < 2; ++i) {
        const Reply limited = post(kInitialize, {"Authorization: Bearer t0ken"}, false);
        EXPECT_EQ(limited.status, 429);
        EXPECT_EQ(limited.header("retry-after"), "4");
        EXPECT_EQ(canon(limited.body), canon(R"({"error": "Too many failed MCP attempts", "retryAfterSeconds": 4})"));
    }
    // The penalty also covers the JSON API and other methods on the endpoint, but /help still
    // answers.
    EXPECT_EQ(get("/topics", {"Authorization: Bearer t0ken"}).status, 429);
    EXPECT_EQ(request("GET", {"Authorization: Bearer t0ken"}).status, 429);
    EXPECT_EQ(get("/help").status, 200);

    // Less than a millisecond left does not refuse.
    clock_.advance(std::chrono::milliseconds(3500) - std::chrono::microseconds(500));
    // A second failure costs 60 s; the record outlived the first penalty.
    EXPECT_EQ(request("GET", {"Authorization: bearer  wrong "}).status, 401);
    // That failure cost 60 s; after 59 s have passed, 1 s remains.
    clock_.advance(std::chrono::seconds(59));
    EXPECT_EQ(request("GET", {"Authorization: Bearer t0ken"}).header("retry-after"), "1");
    clock_.advance(std::chrono::seconds(1));

    // A pass clears the record: the next failure costs 5 s again.
    const Reply get405 = request("GET", {"Authorization: bEARER   t0ken  "});
    // The scheme is matched without regard to case and blanks are trimmed, so this request passes
    // the gate and reaches the 405 for GET.
    EXPECT_EQ(get405.status, 405);
    // A Bearer header with no token is a failure; because the pass just above cleared the record,
    // it costs 5 s.
    EXPECT_EQ(request("GET", {"Authorization: Bearer"}).status, 401);
    EXPECT_EQ(request("GET", {"Authorization: Bearer t0ken"}).header("retry-after"), "5");
    clock_.advance(std::chrono::seconds(5));

    // A JSON API failure counts in the same record; a preflight without an Origin neither fails
    // nor clears it.
    EXPECT_EQ(get("/topics", {"Authorization: Bearer no"}).status, 401);
    // The JSON API failure follows the one above in the same record, so it costs 60 s, shown here
    // on an OPTIONS request.
    EXPECT_EQ(request("OPTIONS").header("retry-after"), "60");
    clock_.advance(std::chrono::seconds(60));
    // A preflight without an Origin gets 204 once the penalty has ended.
    EXPECT_EQ(request("OPTIONS").status, 204);
    // Because the preflight above did not clear the record, this 403 for a disallowed origin costs
    // 60 s rather than 5.
    EXPECT_EQ(request("OPTIONS", {"Origin: http://a.example"}).status, 403);
    EXPECT_EQ(request("OPTIONS").header("retry-after"), "60");
    clock_.advance(std::chrono::seconds(60));

    // A foreign Origin is refused even with the right token.
    auth_ = {"Authorization: Bearer t0ken"};
    // No origin is configured in this test, so any Origin is foreign; the 403 is itself penalised,
    // hence the wait before open.
    EXPECT_EQ(post(kInitialize, {"Origin: http://ui.local"}, false).status, 403);
    clock_.advance(std::chrono::seconds(60));
    open();
    EXPECT_EQ(post(ping).status, 200);
    EXPECT_EQ(request("DELETE", {"Mcp-Session-Id: " + session_}).status, 204);
}

TEST_F(BuildAgentMcpTest, WithoutTokenOrOriginNothingIsPenalised) {
    ASSERT_TRUE(startAgent());
    clock_.stop();
    open();
    // Three rounds of protocol errors and unknown sessions start no penalty: the ping in the third
    // round still succeeds.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(post("[]").status, 400);
        EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", {"Mcp-Session-Id: x"}, false).status, 404);
        EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})").status, 200);
    }
    // Without a token, a Host that names another machine is refused and counts as a failure.
    EXPECT_EQ(request("GET", {"Host: evil.example"}).status, 403);
    // The Host refusal just above counted as a failure, so the next request is held back with 429.
    EXPECT_EQ(request("GET").status, 429);
}

TEST_F(BuildAgentMcpTest, ToolsListAndCallParameters) {
    ASSERT_TRUE(startAgent());
    open();
    const TqJsonArray tools = rpc("tools/list")["tools"].toArray();
    const char* const names[] = {"topic_list",   "topic_create", "topic_get",   "topic_delete",
                                 "command_stop", "command_status", "command_logs", "command_run",
                                 "file_list",    "file_read",    "file_write",  "file_delete"};
    // The list order is fixed, and each tool's title equals its name.
    ASSERT_EQ(tools.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        const TqJsonObject tool = tools.at(i).toObject();
        EXPECT_EQ(tool["name"].toString().toStdString(), names[i]);
        EXPECT_EQ(tool["title"].toString().toStdString(), names[i]);
        EXPECT_EQ(tool["inputSchema"].toObject()["type"].toString().toStdString(), "object");
    }
    EXPECT_EQ(textOf(tools.at(0)), canon(R"({"name": "topic_list", "title": "topic_list", "description":)"
                                         R"( "List all build topics.", "inputSchema": {"type": "object", "properties": {}}})"));
    // Index 7 is command_run; its credentials object requires a username and a password.
    EXPECT_EQ(textOf(tools.at(7).toObject()["inputSchema"]),
              canon(R"({"type": "object", "properties": {"topicId": {"type": "integer", "description": "Topic identifier."},)"
                    R"( "command": {"type": "string", "description": "Executable or shell command."},)"
                    R"( "args": {"type": "array", "items": {"type": "string"}},)"
                    R"( "cwd": {"type": "string", "description": "Working directory."},)"
                    R"( "credentials": {"type": "object", "properties": {"username": {"type": "string", "description":)"
                    R"( "Windows username."}, "password": {"type": "string", "description": "Windows password."},)"
                    R"( "domain": {"type": "string", "description": "Windows domain, default '.'."}},)"
                    R"( "required": ["username", "password"]}}, "required": ["topicId", "command"]})"));
    // Index 10 is file_write, which requires both path and content.
    EXPECT_EQ(textOf(tools.at(10).toObject()["inputSchema"].toObject()["required"]), canon(R"(["path", "content"])"));

    struct Case {
        const char* params;
        const char* message;
    };
    // Malformed tools/call params get JSON-RPC error -32602 inside a 200 answer, unlike an unknown
    // tool, which is reported as a failed tool call.
    const Case refused[] = {
        {R"([])", "tools/call requires an object params payload"},
        {R"("x")", "tools/call requires an object params payload"},
        {R"({"name": "   "})", "tools/call requires params.name"},
        {R"({"arguments": {}})", "tools/call requires params.name"},
        {R"({"name": "topic_list", "arguments": []})", "tools/call params.arguments must be an object"},
        {R"({"name": "topic_list", "arguments": 3})", "tools/call params.arguments must be an object"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.params);
        const Reply reply = post(std::string(R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": )") +
                                 c.params + "}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(canon(reply.body), canon(std::string(R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32602, "message": ")") +
                                           c.message + R"("}})"));
    }
    // Tool names are trimmed, and missing or null arguments act as an empty object.
    EXPECT_EQ(textOf(rpc("tools/call", R"({"name": " topic_list "})")["structuredContent"]), canon(R"({"topics": []})"));
    EXPECT_EQ(textOf(rpc("tools/call", R"({"name": "file_list", "arguments": null})")["structuredContent"]),
              canon(R"({"files": []})"));
    expectToolError("nope", "{}", 404, "Unknown tool: nope");
}

TEST_F(BuildAgentMcpTest, TopicToolsRunCommands) {
    ASSERT_TRUE(startAgent());
    open();
    // The name is trimmed, a description that is not text becomes empty, and a new topic starts
    // idle with exit code -1.
    EXPECT_EQ(textOf(tool("topic_create", R"({"name": " build ", "description": 5})")),
              canon(R"({"id": 1, "name": "build", "description": "", "status": "idle", "exitCode": -1})"));
    EXPECT_EQ(tool("topic_create", R"({"name": "build", "description": " d "})")["id"].toInt(), 2);
    // A numeric name is turned into text.
    EXPECT_EQ(tool("topic_create", R"({"name": 3})")["name"].toString().toStdString(), "3");
    expectToolError("topic_create", R"({"name": "  "})", 400, "Field 'name' is required and must not be empty");
    EXPECT_EQ(tool("topic_list", "{}")["topics"].toArray().size(), 3u);

    // An integral number such as 3.0 is taken as an integer id; fractions, text, null, absence and
    // arrays are all refused.
    EXPECT_EQ(tool("topic_get", R"({"id": 3.0})")["name"].toString().toStdString(), "3");
    for (const char* bad : {R"({"id": 3.5})", R"({"id": "x3"})", R"({})", R"({"id": null})", R"({"id": [3]})"}) {
        for (const char* name : {"topic_get", "topic_delete", "command_stop", "command_status"})
            expectToolError(name, bad, 400, "Field 'id' must be an integer");
    }
    // These tools take the topic as topicId, so an id field alone is refused.
    for (const char* name : {"command_run", "command_logs"})
        expectToolError(name, R"({"id": 1})", 400, "Field 'topicId' must be an integer");
    for (const char* name : {"topic_get", "topic_delete", "command_stop", "command_status"})
        expectToolError(name, R"({"id": 99})", 404, "Topic not found");
    expectToolError("command_run", R"({"topicId": 99, "command": "true"})", 404, "Topic not found");
    // An integer id is taken by its low 32 bits.
    EXPECT_EQ(tool("topic_get", R"({"id": 4294967297})")["id"].toInt(), 1);

    // A run, its output and its end.
    EXPECT_EQ(textOf(tool("command_run", R"({"topicId": 1, "command": " /bin/sh ", "args": ["-c", "echo one; echo two >&2; echo three"], "cwd": 7})")),
              canon(R"({"id": 1, "status": "running"})"));
    // The run starts without waiting for the process: the answer says running, and the end is
    // polled for.
    ASSERT_TRUE(waitForTopic(1, "done"));
    // The command is trimmed, and a cwd that is not text becomes empty.
    EXPECT_EQ(textOf(tool("command_status", R"({"id": 1})")),
              canon(R"({"id": 1, "status": "done", "exitCode": 0, "command": "/bin/sh", "cwd": "",)"
                    R"( "args": ["-c", "echo one; echo two >&2; echo three"]})"));
    const TqJsonObject logs = tool("command_logs", R"({"topicId": 1})");
    // stdout and stderr are read separately, so their relative order may vary; a multiset compares
    // the lines without regard to order.
    EXPECT_EQ(logs["total"].toInt(), 3);
    std::multiset<std::string> lines;
    for (const TqJsonValue& line : logs["entries"].toArray())
        lines.insert(line.toString().toStdString());
    EXPECT_EQ(lines, (std::multiset<std::string>{"[out] one", "[err] two", "[out] three"}));
    // A from that is negative or not an integer is ignored, and all three lines come back.
    for (const char* from : {R"(-3)", R"("x")", R"(2.5)", R"(null)", R"(true)"})
        EXPECT_EQ(tool("command_logs", std::string(R"({"topicId": 1, "from": )") + from + "}")["entries"].toArray().size(), 3u) << from;
    // from 2.0 skips the first two lines, leaving one.
    EXPECT_EQ(tool("command_logs", R"({"topicId": 1, "from": 2.0})")["entries"].toArray().size(), 1u);
    const TqJsonObject beyond = tool("command_logs", R"({"topicId": 1, "from": 10})");
    // A from past the end gives no entries but still reports the total.
    EXPECT_EQ(textOf(beyond), canon(R"({"id": 1, "status": "done", "total": 3, "from": 10, "entries": []})"));

    // A running topic takes no second run; a stop kills it and it runs again.
    tool("command_run", R"({"topicId": 2, "command": "sleep", "args": ["30"]})");
    // The sleep is still running, so a second run is refused with 409.
    expectToolError("command_run", R"({"topicId": 2, "command": "true"})", 409, "Topic is already running. Stop it first.");
    // The stop answers stop_requested, and by the next call the status already reads failed.
    EXPECT_EQ(textOf(tool("command_stop", R"({"id": 2})")), canon(R"({"id": 2, "status": "stop_requested"})"));
    EXPECT_EQ(tool("command_status", R"({"id": 2})")["status"].toString().toStdString(), "failed");
    // A refused run leaves the topic's previous command in place.
    expectToolError("command_run", R"({"topicId": 2, "command": "  "})", 400, "Field 'command' is required");
    EXPECT_EQ(tool("command_status", R"({"id": 2})")["command"].toString().toStdString(), "sleep");
    // Stopping an idle topic still answers stop_requested, and the topic stays idle.
    EXPECT_EQ(textOf(tool("command_stop", R"({"id": 3})")), canon(R"({"id": 3, "status": "stop_requested"})"));
    EXPECT_EQ(tool("command_status", R"({"id": 3})")["status"].toString().toStdString(), "idle");

    // A program that does not exist starts and ends with 127; credentials are refused and the topic
    // takes a new run.
    tool("command_run", R"({"topicId": 2, "command": "/nonexistent/program"})");
    // A missing program does not count as a failed start: the topic ends failed with exit code
    // 127.
    ASSERT_TRUE(waitForTopic(2, "failed"));
    EXPECT_EQ(tool("command_status", R"({"id": 2})")["exitCode"].toInt(), 127);
    // A run with both username and password is refused with 501, and the topic is marked failed.
    expectToolError("command_run", R"({"topicId": 3, "command": "true", "credentials": {"username": "u", "password": "p"}})",
                    501, "Credential-based execution is only supported on Windows");
    EXPECT_EQ(tool("command_status", R"({"id": 3})")["status"].toString().toStdString(), "failed");
    // Credentials without a password are not refused, and the run goes ahead.
    tool("command_run", R"({"topicId": 3, "command": "true", "credentials": {"username": "u"}})");
    ASSERT_TRUE(waitForTopic(3, "done"));

    // A working directory that does not exist fails the start itself.
    expectToolError("command_run", R"({"topicId": 3, "command": "true", "cwd": "/nonexistent/dir"})", 500,
                    "Failed to start process");
    // The failed start leaves a single stderr line in the logs, naming the command.
    const TqJsonObject failed = tool("command_logs", R"({"topicId": 3})");
    EXPECT_EQ(failed["status"].toString().toStdString(), "failed");
    ASSERT_EQ(failed["entries"].toArray().size(), 1u);
    EXPECT_EQ(failed["entries"].toArray().at(0).toString().toStdString(), "[err] Failed to start process: true");

    // Deleting a running topic kills its process.
    tool("command_run", R"({"topicId": 1, "command": "sleep", "args": ["30"]})");
    // topic_delete answers with the removed topic, here the first one, named build.
    EXPECT_EQ(tool("topic_delete", R"({"id": 1})")["name"].toString().toStdString(), "build");
    expectToolError("topic_get", R"({"id": 1})", 404, "Topic not found");
    EXPECT_EQ(tool("topic_list", "{}")["topics"].toArray().size(), 2u);
}

// Text that spells a number, a boolean or null stays the text sent on every road in: files written,
// command arguments, stored descriptions and JSON-RPC ids; a quoted id is not an integer.
TEST_F(BuildAgentMcpTest, ClientTextArrivesAsSent) {
    ASSERT_TRUE(startAgent());
    open();
    // None of these texts would come back unchanged if it were read as a number, boolean or null
    // and written out again.
    const char* const texts[] = {"1.50", "null", "-0", "true", "007", "2.0"};
    // args collects the quoted texts for a JSON array, and echoed is what echo prints for them,
    // joined by single spaces.
    std::string args;
    std::string echoed;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string quoted = std::string("\"") + text + "\"";
        args += (args.empty() ? "" : ", ") + quoted;
        echoed += (echoed.empty() ? "" : " ") + std::string(text);

        // The content lands as exactly the bytes of the text.
        tool("file_write", R"({"path": "f.txt", "content": )" + quoted + "}");
        EXPECT_EQ(readFile(file("f.txt")), text);

        const Reply ping = post(R"({"jsonrpc": "2.0", "id": )" + quoted + R"(, "method": "ping"})");
        EXPECT_EQ(ping.status, 200);
        const TqJsonObject answer = objectOf(ping.body);
        EXPECT_FALSE(answer.contains("error")) << ping.body;
        // The id comes back as a string, even when its text reads as a number.
        EXPECT_TRUE(answer["id"].isString()) << ping.body;
        EXPECT_EQ(answer["id"].toString().toStdString(), text) << ping.body;

        // The same text is stored as a topic description, once through the JSON API and once
        // through the tool.
        const Reply created = send("POST", "/topics", R"({"name": "t", "description": )" + quoted + "}");
        ASSERT_EQ(created.status, 201) << created.body;
        const int id = objectOf(created.body)["id"].toInt();
        EXPECT_EQ(objectOf(get("/topics/" + std::to_string(id)).body)["description"].toString().toStdString(), text);
        const int viaTool = tool("topic_create", R"({"name": "t", "description": )" + quoted + "}")["id"].toInt();
        EXPECT_EQ(
            tool("topic_get", R"({"id": )" + std::to_string(viaTool) + "}")["description"].toString().toStdString(),
            text);
    }

    // The same texts as arguments of a run, through the HTTP API and through the tool.
    const std::string run = R"({"command": "echo", "args": [)" + args + "]";
    // The JSON API answers 202 and runs echo with all six texts in the first topic.
    ASSERT_EQ(send("POST", "/topics/1/run", run + "}").status, 202);
    ASSERT_TRUE(waitForStatus(1, R"("status": "done")"));
    tool("command_run", run + R"(, "topicId": 2})");
    ASSERT_TRUE(waitForTopic(2, "done"));
    // Both runs print a single line of the texts separated by spaces, so each argument arrived as
    // sent.
    for (int id : {1, 2}) {
        const TqJsonArray entries =
            tool("command_logs", R"({"topicId": )" + std::to_string(id) + "}")["entries"].toArray();
        ASSERT_EQ(entries.size(), 1u) << id;
        EXPECT_EQ(entries.at(0).toString().toStdString(), "[out] " + echoed) << id;
    }

    // A quoted id is text, not an integer.
    expectToolError("topic_get", R"({"id": "3"})", 400, "Field 'id' must be an integer");
    expectToolError("command_logs", R"({"topicId": "1"})", 400, "Field 'topicId' must be an integer");
}

TEST_F(BuildAgentMcpTest, FileToolsStayBelowTheFilesDirectory) {
    ASSERT_TRUE(startAgent());
    open();
    std::string all;
    // Every byte value from 0 to 255, so the base64 round trip covers bytes that are not valid
    // text.
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    const std::string encoded = TqByteArray(all).toBase64().toStdString();

    // The encoding name is trimmed and matched without regard to case.
    EXPECT_EQ(textOf(tool("file_write", R"({"path": "a/b/all.bin", "encoding": " BASE64 ", "content": ")" + encoded + R"("})")),
              canon(R"({"path": "a/b/all.bin", "bytes": 256})"));
    std::ifstream in(file("a/b/all.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), all);
    // file_read answers with the encoding name in lower case.
    EXPECT_EQ(textOf(tool("file_read", R"({"path": "a/b/all.bin", "encoding": "Base64"})")),
              canon(R"({"path": "a/b/all.bin", "encoding": "base64", "content": ")" + encoded + R"("})"));

    // Text both ways; any other encoding is echoed and read as text.
    tool("file_write", R"({"path": "t.txt", "content": "h\u00e9\n"})");
    // Without an encoding the file is read as text, and the escaped character arrives as its UTF-8
    // bytes.
    EXPECT_EQ(tool("file_read", R"({"path": "t.txt"})")["content"].toString().toStdString(), "h\xc3\xa9\n");
    // An encoding other than base64 is echoed in lower case, and the file is read as text.
    EXPECT_EQ(textOf(tool("file_read", R"({"path": "t.txt", "encoding": "UTF-8"})")),
              canon(R"({"path": "t.txt", "encoding": "utf-8", "content": "h\u00e9\n"})"));
    // Base64 decoding stops at the first character outside the alphabet; no content is an empty file.
    EXPECT_EQ(tool("file_write", R"({"path": "p", "encoding": "base64", "content": "aGVsbG8*d29ybGQ="})")["bytes"].toInt(), 5);
    EXPECT_EQ(tool("file_read", R"({"path": "p"})")["content"].toString().toStdString(), "hello");
    EXPECT_EQ(tool("file_write", R"({"path": "empty"})")["bytes"].toInt(), 0);
    EXPECT_EQ(tool("file_read", R"({"path": "empty"})")["content"].toString().toStdString(), "");

    const TqJsonArray files = tool("file_list", "{}")["files"].toArray();
    std::set<std::string> names;
    for (const TqJsonValue& name : files)
        names.insert(name.toString().toStdString());
    // The listing holds files only, with nested names joined by slashes.
    EXPECT_EQ(names, (std::set<std::string>{"t.txt", "p", "empty", "a/b/all.bin"}));

    // Dot segments are dropped, not applied; a link out of the directory is refused.
    EXPECT_EQ(tool("file_read", R"({"path": "../a/./b/../all.bin"})")["content"].toString().size(), 256u);
    ASSERT_EQ(::symlink("/etc", file("out").c_str()), 0);
    // Every file tool refuses a path through a link that leaves, a name made only of dot segments,
    // and a blank or missing path.
    for (const char* name : {"file_read", "file_write", "file_delete"}) {
        expectToolError(name, R"({"path": "out/passwd", "content": "x"})", 400, "Invalid path");
        expectToolError(name, R"({"path": "../.."})", 400, "Invalid path");
        expectToolError(name, R"({"path": "  "})", 400, "Field 'path' is required");
        expectToolError(name, R"({})", 400, "Field 'path' is required");
    }
    expectToolError("file_read", R"({"path": "missing"})", 404, "File not found");
    // a is a directory, which file_read reports as not found.
    expectToolError("file_read", R"({"path": "a"})", 404, "File not found");
    ASSERT_EQ(::mkdir(file("dir").c_str(), 0755), 0);
    expectToolError("file_write", R"({"path": "dir", "content": "x"})", 500, "Cannot write file");

    // A second delete of the same name finds nothing and gets 404.
    EXPECT_EQ(textOf(tool("file_delete", R"({"path": "p"})")), canon(R"({"path": "p", "deleted": true})"));
    expectToolError("file_delete", R"({"path": "p"})", 404, "File not found or cannot be deleted");
    EXPECT_FALSE(std::ifstream(file("p")).good());
    // The link itself goes, not what it points to.
    EXPECT_EQ(tool("file_delete", R"({"path": "out"})")["deleted"].toBool(), true);
}

// The official SDK's client: it asks for its newest version and goes on with the one offered, lists
// the tools, runs a command, moves all byte values through a file, meets an unknown tool and ends
// its session; a wrong token is refused.
TEST_F(BuildAgentMcpTest, TheOfficialSdkClientWorksAgainstTheEndpoint) {
    // The test fails, rather than skips, when the SDK is not installed.
    ASSERT_TRUE(tqtest::mcpSdkInstalled()) << "the MCP SDK is not installed in " << tqtest::mcpSdkDir()
                                           << ": scripts/test installs it (tq_install_mcp_sdk)";
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpBearerToken("sdk-token"); }));
    const std::string url = base() + "/mcp";
    // Runs the SDK client as a child process; its summary holds what the client saw at each step.
    const tqtest::McpSdkRun run = tqtest::runMcpSdkClient(url, "sdk-token", "session");
    ASSERT_TRUE(run.child.succeeded()) << run.text();
    const TqJsonObject& s = run.summary;
    // The client asks for a version this endpoint does not speak and carries on with the one it is
    // offered.
    EXPECT_EQ(s["asked"].toString().toStdString(), "2025-11-25");
    EXPECT_EQ(s["negotiated"].toString().toStdString(), "2025-06-18");
    EXPECT_EQ(textOf(s["tools"]),
              canon(R"(["topic_list", "topic_create", "topic_get", "topic_delete", "command_stop", "command_status",)"
                    R"( "command_logs", "command_run", "file_list", "file_read", "file_write", "file_delete"])"));
    EXPECT_EQ(s["status"].toObject()["status"].toString().toStdString(), "done") << run.text();
    EXPECT_EQ(textOf(s["logs"]), canon(R"(["[out] hello from sdk"])"));
    EXPECT_EQ(s["written"].toInt(), 256);
    EXPECT_TRUE(s["readBack"].toBool());
    EXPECT_TRUE(s["unknown"].toObject()["isError"].toBool());
    EXPECT_EQ(s["unknown"].toObject()["payload"].toObject()["statusCode"].toInt(), 404);
    // The client's closing DELETE was answered 204.
    EXPECT_EQ(textOf(s["terminate"]), "[204]");

    // What the client did is there, and its session is gone.
    std::ifstream in(file("sdk/all.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).size(), 256u);
    auth_ = {"Authorization: Bearer sdk-token"};
    session_ = s["sessionId"].toString().toStdString();
    // The SDK's session has ended, so a ping on its id gets 404.
    EXPECT_EQ(post(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})").status, 404);

    // With a wrong token, the client's only request is answered 401.
    const tqtest::McpSdkRun refused = tqtest::runMcpSdkClient(url, "wrong", "refused");
    ASSERT_TRUE(refused.child.succeeded()) << refused.text();
    EXPECT_TRUE(refused.summary["refused"].toBool()) << refused.text();
    EXPECT_EQ(textOf(refused.summary["statuses"]), "[401]") << refused.text();
}

// The agent's side destroys a running build agent whenever a key changes: a half-sent MCP request
// and a finished one whose connection stays open go with it, and a process still running in a topic
// is killed.
TEST_F(BuildAgentMcpTest, DestroyedWithRequestsInFlight) {
    ASSERT_TRUE(startAgent());
    open();
    tool("topic_create", R"({"name": "long"})");
    tool("command_run", R"({"topicId": 1, "command": "sleep", "args": ["30"]})");
    const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Mcp-Session-Id: " + session_ + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    // half will hold a request cut off inside its body; kept gets a whole request and stays open
    // after the answer.
    const int half = tqtest::rawConnect("127.0.0.1", port_);
    const int kept = tqtest::rawConnect("127.0.0.1", port_);
    ASSERT_GE(half, 0);
    ASSERT_GE(kept, 0);
    // Only the first 10 body bytes are sent, short of the declared Content-Length.
    ASSERT_TRUE(tqtest::sendAll(half, head + body.substr(0, 10)));
    ASSERT_TRUE(tqtest::sendAll(kept, head + body));
    std::string answer;
    // Reads one byte at a time until the result arrives, so the complete request is known to be
    // handled before destroy.
    while (answer.find("\"result\"") == std::string::npos) {
        const std::string more = tqtest::recvUpTo(kept, 1);
        ASSERT_FALSE(more.empty()) << answer;
        answer += more;
    }
    // destroy runs with both connections open and the sleep still running in the topic.
    destroy();
    // Both connections end; nothing more is answered.
    for (int fd : {half, kept}) {
        // On half, the rest of the body would complete the cut-off request; no 200 may follow on
        // either connection.
        tqtest::sendAll(fd, body);
        const std::string rest = tqtest::recvUpTo(fd, 0);
        EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << rest;
        ::close(fd);
    }
}
