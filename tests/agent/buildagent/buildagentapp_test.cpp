// The build agent's object: start and stop, the listener it picks, the route and error table, and the
// help text, answered to curl over plain TCP and TLS.

#include "buildagenttest.h"

#include "support/tqlogcapture.h"
#include "support/tqtlsmaterial.h"

#include <sys/stat.h>

using namespace buildagenttest;

namespace {

// Builds the exact help text the agent must serve; only the MCP section depends on the argument.
// Each of the three MCP lines puts the same fixed run of spaces after the path, whatever its
// length, so "/agent-mcp" and "/mcp" give differently aligned lines and the expectation has to
// match that.
std::string expectedHelp(const std::string& mcpPath) {
    std::string text =
        "OrvexBuildAgent API\n"
        "===================\n"
        "HTTP JSON API for running commands and managing build tasks.\n"
        "All request/response bodies are JSON (application/json).\n"
        "\n"
        "TOPICS\n"
        "------\n"
        "A topic is a named slot. Create it once, then run commands in it.\n"
        "\n"
        "  GET    /topics              List all topics\n"
        "  POST   /topics              Create topic\n"
        "                               Body: {\"name\":\"...\", \"description\":\"...\"}\n"
        "  GET    /topics/:id          Get topic detail\n"
        "  DELETE /topics/:id          Delete topic (kills process if running)\n"
        "\n"
        "COMMANDS\n"
        "--------\n"
        "  POST   /topics/:id/run      Launch a command\n"
        "                               Body: {\n"
        "                                 \"command\": \"ninja\",\n"
        "                                 \"args\":    [\"-j4\"],\n"
        "                                 \"cwd\":     \"C:/build\",\n"
        "                                 \"credentials\": {        (optional, Windows only)\n"
        "                                   \"username\": \"admin\",\n"
        "                                   \"password\": \"h1dd3n\",\n"
        "                                   \"domain\":   \".\"       (optional, defaults to '.')\n"
        "                                 }\n"
        "                               }\n"
        "  POST   /topics/:id/stop     Kill the running command\n"
        "  GET    /topics/:id/status   Status + exit code\n"
        "  GET    /topics/:id/logs     Accumulated output\n"
        "                               Query: ?from=N  (line offset)\n"
        "\n"
        "TOPIC STATUS VALUES: idle | running | done | failed\n"
        "\n"
        "FILES\n"
        "-----\n"
        "  GET    /files               List all files\n"
        "  GET    /files/*path         Download a file\n"
        "  POST   /files/*path         Upload a file (raw body = file content)\n"
        "  DELETE /files/*path         Delete a file\n"
        "\n"
        "MCP\n"
        "---\n";
    text += "  POST   " + mcpPath + "                Streamable HTTP MCP endpoint (JSON responses only)\n";
    text += "  GET    " + mcpPath + "                Returns 405 (SSE not implemented)\n";
    text += "  DELETE " + mcpPath + "                Ends an MCP session\n";
    return text;
}

} // namespace

// Start must make the files directory with all its missing parents. Stop must close the listener,
// and a second stop must do nothing. A failed start must leave nothing listening.
TEST_F(BuildAgentTest, StartCreatesTheFilesDirectoryAndStopEndsListening) {
    // Two levels below the temporary directory do not exist yet, so start has to create parents
    // and not just the last component.
    filesDir_ = dir_.file("deep/er/files");
    ASSERT_TRUE(startAgent());
    struct stat info{};
    ASSERT_EQ(::stat(filesDir_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(get("/topics").status, 200);

    // The agent is stopped through on(), on its loop thread, so the stop runs there and not on the
    // test thread.
    on([&] {
        agent_->stop();
        EXPECT_FALSE(agent_->isRunning());
        agent_->stop(); // a second stop does nothing
    });
    // After stop, the request fails to connect and ok is false, rather than getting an error
    // status.
    EXPECT_FALSE(get("/topics").ok) << "nothing listens after stop";
    destroy();

    // A files directory that cannot be made: nothing listens, no application exists.
    std::ofstream(dir_.file("plain")) << "x";
    // "plain" is a regular file, so a directory below it cannot be created and startAgent reports
    // failure.
    filesDir_ = dir_.file("plain/files");
    EXPECT_FALSE(startAgent());
    on([&] { EXPECT_FALSE(agent_->isRunning()); });
    destroy();

    // Never started: stop and destruction do nothing.
    on([] {
        // Built and destroyed on the loop without start: the destructor has to cope with a
        // listener that never existed.
        BuildAgentApp idle;
        idle.stop();
    });
}

// The key path decides whether TLS is chosen. Once TLS is chosen, a bad certificate fails start,
// and a working TLS listener replaces the plain one rather than running beside it.
TEST_F(BuildAgentTest, ListenerChoiceAndTlsFailures) {
    tqtest::TlsMaterial material;
    ASSERT_TRUE(material.ok() && material.makeLeaf("server", "localhost"));
    const std::string cert = material.path("server.pem");
    const std::string key = material.path("server.key");

    // A certificate without a key gives plain TCP.
    ASSERT_TRUE(startAgent({}, "127.0.0.1", cert, ""));
    EXPECT_EQ(get("/topics").status, 200);
    destroy();

    // Blank certificate path with a key: TLS chosen, no credential, no listener.
    TqLogCapture log;
    // A certificate path of only spaces counts as blank once trimmed. The log line must appear
    // exactly once, so a second report of the same failure would break the count.
    EXPECT_FALSE(startAgent({}, "127.0.0.1", "   ", key));
    EXPECT_EQ(log.count("TLS init failed: no certificate configured"), 1u);
    on([&] { EXPECT_FALSE(agent_->isRunning()); });
    destroy();
    // A certificate path that names no file also fails the start.
    EXPECT_FALSE(startAgent({}, "127.0.0.1", dir_.file("missing.pem"), key));
    destroy();

    // TLS: curl trusts the test CA.
    ASSERT_TRUE(startAgent({}, "127.0.0.1", " " + cert + " ", key));
    Request request;
    request.path = "/topics";
    const std::string tlsBase = "https://127.0.0.1:" + std::to_string(port_);
    Reply reply = curl(tlsBase, request, {"--cacert", material.caFile()});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "[]");
    request.method = "POST";
    request.body = R"({"name": "tls"})";
    request.hasBody = true;
    reply = curl(tlsBase, request, {"--cacert", material.caFile()});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"description": "","exitCode": -1,"id": 1,"name": "tls","status": "idle"})");
    EXPECT_FALSE(get("/topics").ok) << "no plain listener beside the TLS one";
    // The refused handshake is logged on the loop: done before the capture goes.
    destroy();
}

// The cases run in order and depend on each other. Ids 1 and 2 come from the creates. After topic
// 2 is deleted the next create gets id 3, so ids are not reused.
TEST_F(BuildAgentTest, RouteAndErrorTable) {
    ASSERT_TRUE(startAgent());
    struct Case {
        const char* method;
        const char* path;
        const char* body; // null: no body
        int status;
        const char* answer;
    };
    // "  a  " is stored trimmed. A number given as name or description is stored as text, and 1.5
    // becomes "1.500000". "/topics/1_0" is accepted as a well-formed id, so the answer is 404
    // rather than 400 "Invalid topic id". "/files/./.." is refused as a path.
    const Case cases[] = {
        {"GET", "/topics", nullptr, 200, "[]"},
        {"POST", "/topics", "{}", 400, R"({"error": "Field 'name' is required and must not be empty"})"},
        {"POST", "/topics", "[1]", 400, R"({"error": "Expected JSON object with {name, description}"})"},
        {"POST", "/topics", "not json", 400, R"({"error": "Expected JSON object with {name, description}"})"},
        {"POST", "/topics", R"({"name": "  a  "})", 201,
         R"({"description": "","exitCode": -1,"id": 1,"name": "a","status": "idle"})"},
        {"POST", "/topics", R"({"name": 5,"description": 1.5})", 201,
         R"({"description": "1.500000","exitCode": -1,"id": 2,"name": "5","status": "idle"})"},
        {"GET", "/topics/abc", nullptr, 400, R"({"error": "Invalid topic id"})"},
        {"GET", "/topics/99", nullptr, 404, R"({"error": "Topic not found"})"},
        {"GET", "/topics/1", nullptr, 200,
         R"({"args": [],"command": "","cwd": "","description": "","exitCode": -1,"id": 1,"logCount": 0,)"
         R"("name": "a","status": "idle"})"},
        {"GET", "/topics/2/status", nullptr, 200,
         R"({"args": [],"command": "","cwd": "","exitCode": -1,"id": 2,"status": "idle"})"},
        {"GET", "/topics/2/logs", nullptr, 200, R"({"entries": [],"from": 0,"id": 2,"status": "idle","total": 0})"},
        {"POST", "/topics/1/run", "[]", 400,
         R"({"error": "Expected JSON object with {command, args?, cwd?, credentials?}"})"},
        {"POST", "/topics/1/run", R"({"command": "  "})", 400, R"({"error": "Field 'command' is required"})"},
        {"POST", "/topics/7/run", "{}", 404, R"({"error": "Topic not found"})"},
        {"POST", "/topics/x/stop", nullptr, 400, R"({"error": "Invalid topic id"})"},
        {"POST", "/topics/1/stop", "ignored", 200, R"({"id": 1,"status": "stop_requested"})"},
        {"DELETE", "/topics/2", nullptr, 200,
         R"({"description": "1.500000","exitCode": -1,"id": 2,"name": "5","status": "idle"})"},
        {"DELETE", "/topics/2", nullptr, 404, R"({"error": "Topic not found"})"},
        {"POST", "/topics", R"({"name": "c"})", 201,
         R"({"description": "","exitCode": -1,"id": 3,"name": "c","status": "idle"})"},
        {"GET", "/topics/1_0", nullptr, 404, R"({"error": "Topic not found"})"},
        {"GET", "/files", nullptr, 200, R"({"files": []})"},
        {"GET", "/files/", nullptr, 200, R"({"files": []})"},
        {"GET", "/files/none.txt", nullptr, 404, R"({"error": "File not found"})"},
        {"DELETE", "/files/none.txt", nullptr, 404, R"({"error": "File not found or cannot be deleted"})"},
        {"GET", "/files/./..", nullptr, 400, R"({"error": "Invalid path"})"},
        {"PUT", "/topics", nullptr, 405, "Method Not Allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request request;
        request.method = c.method;
        request.path = c.path;
        if (c.body) {
            request.body = c.body;
            request.hasBody = true;
        }
        // curl is a real client, so ASSERT on ok first separates a refused connection from a wrong
        // status.
        const Reply reply = curl(base(), request);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        // The 405 answer has a plain text body, so only the other cases must be labelled
        // application/json.
        if (c.status != 405) {
            EXPECT_EQ(reply.header("content-type").rfind("application/json", 0), 0u) << reply.header("content-type");
        }
    }
    // Only topics 1 and 3 remain, listed in id order.
    const Reply list = get("/topics");
    EXPECT_EQ(list.body, R"([{"description": "","exitCode": -1,"id": 1,"name": "a","status": "idle"},)"
                         R"({"description": "","exitCode": -1,"id": 3,"name": "c","status": "idle"}])");
}

TEST_F(BuildAgentTest, HelpTextIsExact) {
    // The path given with spaces, no leading slash and a trailing slash is served as "/agent-mcp".
    // The help text shows the stored form, not the given one.
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpPath(" agent-mcp/ "); }));
    const Reply reply = get("/help");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, expectedHelp("/agent-mcp"));
    destroy();

    // With no path set, the default "/mcp" is used.
    ASSERT_TRUE(startAgent());
    EXPECT_EQ(get("/help").body, expectedHelp("/mcp"));
}

// Normalising trims the path, adds a leading slash and strips trailing slashes. Empty becomes the
// default "/mcp", while "//" reduces to "/" instead of to empty.
TEST(BuildAgentMcpPath, IsNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/mcp"}, {"mcp/", "/mcp"}, {"  /mcp  ", "/mcp"}, {"/mcp//", "/mcp"}, {"//", "/"}, {"/", "/"}, {"/a/b", "/a/b"},
    };
    for (const auto& [given, stored] : cases) {
        BuildAgentApp agent;
        agent.setMcpPath(TqString(given));
        EXPECT_EQ(agent.mcpPath().toStdString(), stored) << "'" << given << "'";
    }
}

// 256 MiB is 268435456 bytes; the declared length is one more, and no body is sent. So the 413 has
// to come from the header alone, and no file named "big" may appear.
TEST_F(BuildAgentTest, ABodyBeyond256MiBIsRefusedBeforeItArrives) {
    ASSERT_TRUE(startAgent());
    const int fd = tqtest::rawConnect("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tqtest::sendAll(fd, "POST /files/big HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 268435457\r\n\r\n"));
    const Reply reply = parseReply(tqtest::recvUpTo(fd, 0));
    ::close(fd);
    EXPECT_EQ(reply.status, 413);
    EXPECT_FALSE(std::ifstream(file("big")).good());
}
