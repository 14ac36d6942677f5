// Who may use the build agent: the bearer token, browser Origins, the Host header against DNS
// rebinding, and peers of another address (in a network namespace of the test's own).

#include "buildagenttest.h"

#include "support/tqnetns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace buildagenttest;

namespace {

const char* const kAuthRequired = R"({"error": "Authentication required"})";

// A GET of /topics from `source`, any address of 127/8, on a connection of its own.
Reply getFrom(const std::string& source, std::uint16_t port, const std::string& headers = std::string()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Reply();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(port);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply reply;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) == 0 &&
        tqtest::sendAll(fd, "GET /topics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n"))
        reply = parseReply(tqtest::recvUpTo(fd, 0));
    ::close(fd);
    return reply;
}

} // namespace

TEST_F(BuildAgentTest, TheTokenGuardsEveryRouteButHelp) {
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpBearerToken("  s3cret  "); }));
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {{}, 401},
        {{"Authorization: Bearer wrong"}, 401},
        {{"Authorization: Bearer s3cret2"}, 401},
        {{"Authorization: Bearer"}, 401},
        {{"Authorization: Basic s3cret"}, 401},
        {{"Authorization: s3cret"}, 401},
        {{"Authorization: Bearer s3cret"}, 200},
        {{"Authorization: bEARER    s3cret   "}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "none" : c.headers.front());
        for (const char* path : {"/topics", "/files", "/topics/1/logs"}) {
            const Reply reply = get(path, c.headers);
            if (c.status == 401) {
                EXPECT_EQ(reply.status, 401) << path;
                EXPECT_EQ(reply.body, kAuthRequired);
                EXPECT_EQ(reply.header("www-authenticate"), "Bearer realm=\"orvex-build-agent-mcp\"");
            } else {
                EXPECT_NE(reply.status, 401) << path;
            }
        }
    }
    EXPECT_EQ(get("/help").status, 200);
    // A refused request changes nothing.
    EXPECT_EQ(send("POST", "/topics", R"({"name": "x"})").status, 401);
    EXPECT_EQ(send("POST", "/files/f", "x").status, 401);
    EXPECT_FALSE(std::ifstream(file("f")).good());
    EXPECT_EQ(get("/topics", {"Authorization: Bearer s3cret"}).body, "[]");
}

TEST_F(BuildAgentTest, ForeignOriginsAndHostsAreRefused) {
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpAllowedOrigin(" http://ui.local "); }));
    struct Case {
        std::vector<std::string> headers;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {{"Origin: http://evil.example"}, 403, R"({"error": "Origin not allowed"})"},
        {{"Origin: http://ui.local.evil"}, 403, R"({"error": "Origin not allowed"})"},
        {{"Origin: http://ui.local"}, 200, "[]"},
        {{"Origin:  "}, 200, "[]"},
        {{"Host: evil.example"}, 403, R"({"error": "Host not allowed"})"},
        {{"Host: evil.example:80"}, 403, R"({"error": "Host not allowed"})"},
        {{"Host: 10.1.2.3"}, 403, R"({"error": "Host not allowed"})"},
        {{"Host: localhost"}, 200, "[]"},
        {{"Host: LOCALHOST:9000"}, 200, "[]"},
        {{"Host: 127.0.0.1:9000"}, 200, "[]"},
        {{"Host: [::1]:9000"}, 200, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.front());
        const Reply reply = get("/topics", c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(get("/help", {"Host: evil.example", "Origin: http://evil.example"}).status, 200);
    destroy();

    // Without an allowed origin every Origin is foreign, whatever the token says.
    ASSERT_TRUE(startAgent([](BuildAgentApp& agent) { agent.setMcpBearerToken("t"); }));
    EXPECT_EQ(get("/topics", {"Authorization: Bearer t", "Origin: http://ui.local"}).status, 403);
    // With a token the Host is not looked at: a remote client may name the agent as it likes.
    EXPECT_EQ(get("/topics", {"Authorization: Bearer t", "Host: agent.example"}).status, 200);
}

// Every source address of a client can earn a record; only the latest ones are kept, and the kept
// ones follow the 5 s and 60 s penalties.
TEST_F(BuildAgentTest, PenaltyRecordsAreBoundedOldestFirst) {
    ASSERT_TRUE(startAgent());
    clock_.stop();
    const std::string foreign = "Origin: http://evil.example\r\n";
    auto source = [](std::size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
    const std::size_t count = BuildAgentApp::kMaxPenaltyRecords + 1;
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(getFrom(source(i), port_, foreign).status, 403) << source(i);

    // The first address was forgotten; the others wait out their first penalty.
    EXPECT_EQ(getFrom(source(0), port_).status, 200);
    for (std::size_t i : {std::size_t(1), count / 2, count - 1}) {
        const Reply reply = getFrom(source(i), port_);
        EXPECT_EQ(reply.status, 429) << source(i);
        EXPECT_EQ(reply.header("retry-after"), "5") << source(i);
    }
    // A kept record outlives its penalty: the next refusal costs 60 s and makes the record the newest.
    clock_.advance(std::chrono::seconds(5));
    EXPECT_EQ(getFrom(source(1), port_, foreign).status, 403);
    EXPECT_EQ(getFrom(source(1), port_).header("retry-after"), "60");
    // A new address pushes out the oldest record, now source 2's: its next refusal is a first one.
    ASSERT_EQ(getFrom(source(count), port_, foreign).status, 403);
    EXPECT_EQ(getFrom(source(2), port_, foreign).status, 403);
    EXPECT_EQ(getFrom(source(2), port_).header("retry-after"), "5");
    EXPECT_EQ(getFrom(source(count - 1), port_, foreign).status, 403);
    EXPECT_EQ(getFrom(source(count - 1), port_).header("retry-after"), "60");
    EXPECT_EQ(getFrom(source(1), port_).status, 429);
}

// A peer of another address: two addresses on the namespace's lo, the agent on one of them.
TEST(BuildAgentRemote, PeersOfAnotherAddressNeedTheToken) {
    const std::string why = tqtest::netnsUnavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (!tqtest::runCommand({"curl", "--version"}).succeeded())
        GTEST_SKIP() << "curl is not installed";
    tqtest::TempDir dir;
    std::string error;
    const bool ran = tqtest::runInNetns(
        [&] {
            ASSERT_TRUE(tqtest::runIp({"addr", "add", "10.77.0.1/24", "dev", "lo"}));
            ASSERT_TRUE(tqtest::runIp({"addr", "add", "10.77.0.2/24", "dev", "lo"}));
            // Made here, so the loop and its sockets belong to the namespace.
            tq::atomic::Thread loop("buildAgentNetns");
            ASSERT_TRUE(loop.start());
            BuildAgentApp* agent = nullptr;
            TestClock clock;
            auto startOn = [&](const std::string& host, const std::string& token) {
                std::uint16_t port = 0;
                EXPECT_TRUE(tqtest::runOn(loop, [&] {
                    delete agent;
                    agent = new BuildAgentApp();
                    agent->setFilesDir(TqString(dir.file("files")));
                    agent->setMcpBearerToken(TqString(token));
                    agent->setSteadyClock([&clock] { return clock.now(); });
                    if (agent->start(TqString(host), 0, TqString(), TqString()))
                        port = agent->boundPort();
                }));
                return port;
            };
            auto fetch = [](const std::string& from, const std::string& url, const std::vector<std::string>& headers) {
                Request request;
                request.path = "";
                request.headers = headers;
                return curl(url, request, {"--interface", from});
            };

            // No token: the foreign peer is closed at accept, even for the help text.
            std::uint16_t port = startOn("0.0.0.0", "");
            ASSERT_GT(port, 0);
            const std::string remote = "http://10.77.0.1:" + std::to_string(port);
            Reply reply = fetch("10.77.0.2", remote + "/topics", {});
            EXPECT_FALSE(reply.ok) << reply.status;
            EXPECT_FALSE(fetch("10.77.0.2", remote + "/help", {}).ok);
            EXPECT_EQ(fetch("127.0.0.1", "http://127.0.0.1:" + std::to_string(port) + "/topics", {}).status, 200);

            // A token lets it in, with the token only.
            port = startOn("0.0.0.0", "tok");
            const std::string remote2 = "http://10.77.0.1:" + std::to_string(port);
            reply = fetch("10.77.0.2", remote2 + "/topics", {});
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(fetch("10.77.0.2", remote2 + "/topics", {"Authorization: Bearer tok"}).status, 200);
            EXPECT_EQ(fetch("10.77.0.2", remote2 + "/help", {}).status, 200);

            // An empty host serves loopback only.
            port = startOn("", "");
            ASSERT_GT(port, 0);
            EXPECT_FALSE(fetch("10.77.0.2", "http://10.77.0.1:" + std::to_string(port) + "/help", {}).ok);
            EXPECT_EQ(fetch("127.0.0.1", "http://127.0.0.1:" + std::to_string(port) + "/help", {}).status, 200);

            tqtest::runOn(loop, [&] {
                delete agent;
                agent = nullptr;
            });
            tqtest::drain(loop);
        },
        &error);
    ASSERT_TRUE(ran) << error;
}
