// The agent program runs its build agent from the nine "build_agent/" keys: started by a node
// configuration, restarted by key changes from another process, refused for an invalid port or half
// a TLS pair, its state read from the "buildAgentState" channel by this (second) process, and its
// token kept out of every log, output and publication.

#include "agent/buildagent/buildagenttest.h"
#include "core/ipc/tqipcsignal.h"
#include "core/remoteobject/tqremoteobject.h"

#include "support/orvexagenttest.h"
#include "support/tqagentprocess.h"
#include "support/tqhttprawclient.h"
#include "support/tqloopbackpeer.h"
#include "support/tqmcpsdk.h"
#include "support/tqrpccaller.h"
#include "support/tqsanitizer.h"
#include "support/tqunprivileged.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using tqtest::AgentProcess;
using tqtest::AgentWorld;
using tqtest::runText;

namespace {

constexpr const char* kToken = "ba-tok-5f0e7c21a9d8";
constexpr const char* kNewToken = "ba-tok-new-77c1d2e0";

using State = std::tuple<bool, TqString, int, TqString>;

class OrvexVpnAgentBuildAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tqtest::runCommand({"curl", "--version"}).succeeded())
            GTEST_SKIP() << "curl is not installed";
        port_ = tqtest::closedPort("127.0.0.1");
        ASSERT_GT(port_, 0);
    }
    // Starts the program with the node configuration's parameters `params` (a JSON object's members).
    void launch(const std::string& params, std::vector<std::string> extra = {}) {
        const std::string node = R"({"params": {"log/to_file": true, "log/file_path": ")" + world_.file("agent.log") +
                                 R"(", )" + params + "}}";
        std::vector<std::string> args = {"--sys=" + world_.sys(), "--config_json=" + node};
        args.insert(args.end(), extra.begin(), extra.end());
        agent_ = std::make_unique<AgentProcess>(world_, args);
        ASSERT_TRUE(agent_->waitReady(address_, tqtest::kPatience)) << runText(*agent_);
    }
    bool set(const std::string& key, const std::string& value) {
        static std::atomic<unsigned long> callId{7000};
        const auto reply = tqtest::callRemote(address_, "setRemoteConfig", callId++, std::chrono::seconds(30),
                                              TqString(key), TqString(value));
        return reply.has_value();
    }
    State state() {
        State out;
        EXPECT_TRUE(tqtest::lastMessage(address_, "buildAgentState", out));
        return out;
    }
    bool waitForState(bool running, int port) {
        return tqtest::waitFor([&] {
            State out;
            return tqtest::lastMessage(address_, "buildAgentState", out) && std::get<0>(out) == running &&
                   std::get<2>(out) == port;
        });
    }
    // The agent's log file, written out: switching file logging off flushes and closes it, and
    // switching it on again appends.
    std::string log() {
        set("log/to_file", "false");
        std::string text = tqtest::readFileBytes(world_.file("agent.log")).value_or("");
        set("log/to_file", "true");
        return text;
    }
    bool waitForLog(const std::string& text, std::size_t count = 1) {
        return tqtest::waitFor([&] {
            const std::string all = log();
            std::size_t found = 0;
            for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                ++found;
            return found >= count;
        });
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    buildagenttest::Reply mcp(const std::string& body, const std::string& token,
                              const std::vector<std::string>& more = {}) {
        buildagenttest::Request request;
        request.method = "POST";
        request.path = "/mcp";
        request.body = body;
        request.hasBody = true;
        request.headers = {"Content-Type: application/json", "Authorization: Bearer " + token};
        request.headers.insert(request.headers.end(), more.begin(), more.end());
        return buildagenttest::curl(base(), request);
    }

    AgentWorld world_;
    tq::ipc::Registry address_ = world_.address();
    std::unique_ptr<AgentProcess> agent_;
    std::uint16_t port_ = 0;
};

// Sends the body of an announced upload in pieces until the server answers or `limit` bytes are
// sent; returns the bytes sent before the answer, or `limit` when none came.
std::size_t sendUntilAnswered(tqtest::HttpRawClient& client, std::size_t limit) {
    const int fd = client.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string piece(65536, 'x');
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + tqtest::kPatience;
    while (sent < limit && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 50) < 1)
            continue;
        if (p.revents & (POLLIN | POLLERR | POLLHUP))
            break;
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        sent += n > 0 ? std::size_t(n) : 0;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::min(sent, limit);
}

// Connections the process `pid` still holds open on its listening `port`: its side of an accepted
// connection is established, or waits in CLOSE_WAIT for it to close.
int acceptedConnections(pid_t pid, std::uint16_t port) {
    int count = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        const std::string text = tqtest::readFileBytes("/proc/" + std::to_string(pid) + table).value_or("");
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
                continue;
            if (state == "01" || state == "08")
                ++count;
        }
    }
    return count;
}

const char* const kInitialize =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})";

} // namespace

TEST_F(OrvexVpnAgentBuildAgent, KeysStartRestartAndStopIt) {
    const std::string port = std::to_string(port_);
    launch(R"("build_agent/enabled": true, "build_agent/port": )" + port + R"(, "build_agent/files_dir": "data",)"
           R"( "build_agent/mcp_token": ")" + kToken + R"(", "build_agent/mcp_path": " tools/ ")");
    ASSERT_TRUE(waitForState(true, port_)) << runText(*agent_);
    ASSERT_TRUE(waitForLog("Embedded build agent listening on 127.0.0.1:" + port + " with MCP path tools/"))
        << log();
    // The default bind text, and the files directory below the working directory (the default
    // configuration root names none), kept with the working directory's own "/".
    State s = state();
    EXPECT_EQ(std::get<1>(s).toStdString(), "127.0.0.1");
    EXPECT_EQ(std::get<3>(s).toStdString(), world_.path().string() + "//data");

    // It serves, with the token, at the normalised path.
    const buildagenttest::Reply help = buildagenttest::curl(base(), {"GET", "/help", "", false, {}});
    EXPECT_EQ(help.status, 200) << help.error;
    buildagenttest::Request mcpGet{"GET", "/tools", "", false, {"Authorization: Bearer " + std::string(kToken)}};
    EXPECT_EQ(buildagenttest::curl(base(), mcpGet).status, 405);
    buildagenttest::Request write{"POST", "/files/x.txt", "hello", true, {"Authorization: Bearer " + std::string(kToken)}};
    EXPECT_EQ(buildagenttest::curl(base(), write).status, 201);
    EXPECT_EQ(tqtest::readFileBytes(world_.file("data/x.txt")).value_or(""), "hello");

    // A new token from another process: stopped, then listening again with it.
    ASSERT_TRUE(set("build_agent/mcp_token", kNewToken));
    ASSERT_TRUE(waitForLog("Embedded build agent listening on", 2)) << log();
    EXPECT_TRUE(waitForLog("Embedded build agent stopped"));
    ASSERT_TRUE(waitForState(true, port_));
    mcpGet.headers = {"Authorization: Bearer " + std::string(kNewToken)};
    EXPECT_EQ(buildagenttest::curl(base(), mcpGet).status, 405);

    // An invalid port: stopped and refused, the channel shows the value as configured.
    for (const char* bad : {"0", "65536", "-1"}) {
        ASSERT_TRUE(set("build_agent/port", bad));
        ASSERT_TRUE(waitForState(false, std::stoi(bad))) << bad;
    }
    EXPECT_TRUE(waitForLog("Embedded build agent disabled: invalid build_agent/port", 3)) << log();
    EXPECT_FALSE(buildagenttest::curl(base(), {"GET", "/help", "", false, {}}).ok);

    // Half a TLS pair is refused; a bind of blanks listens on the default address and is shown as
    // configured.
    ASSERT_TRUE(set("build_agent/port", port.c_str()));
    ASSERT_TRUE(waitForLog("Embedded build agent listening on", 3)) << log();
    ASSERT_TRUE(set("build_agent/tls_cert_path", "cert.pem"));
    EXPECT_TRUE(waitForLog("Embedded build agent disabled: build_agent/tls_cert_path and build_agent/tls_key_path "
                           "must be set together"))
        << log();
    ASSERT_TRUE(waitForState(false, port_));
    ASSERT_TRUE(set("build_agent/tls_cert_path", "  "));
    ASSERT_TRUE(set("build_agent/bind", "  "));
    ASSERT_TRUE(waitForLog("Embedded build agent listening on 127.0.0.1:" + port, 3)) << log();
    ASSERT_TRUE(waitForState(true, port_));
    EXPECT_EQ(std::get<1>(state()).toStdString(), "  ");

    // A missing certificate fails the start and names the address.
    ASSERT_TRUE(set("build_agent/tls_cert_path", "missing-cert.pem"));
    ASSERT_TRUE(set("build_agent/tls_key_path", "missing-key.pem"));
    EXPECT_TRUE(waitForLog("Embedded build agent failed to start on 127.0.0.1:" + port)) << log();
    ASSERT_TRUE(waitForState(false, port_));

    // Disabled while running: stopped once, published not running.
    ASSERT_TRUE(set("build_agent/tls_cert_path", ""));
    ASSERT_TRUE(set("build_agent/tls_key_path", ""));
    ASSERT_TRUE(waitForLog("Embedded build agent listening on", 4)) << log();
    ASSERT_TRUE(set("build_agent/enabled", "false"));
    ASSERT_TRUE(waitForState(false, port_));
    EXPECT_TRUE(waitForLog("Embedded build agent stopped", 4)) << log();
    EXPECT_FALSE(buildagenttest::curl(base(), {"GET", "/help", "", false, {}}).ok);

    // Drive letters are plain text: such a path is taken as it is, with its backslashes turned.
    ASSERT_TRUE(set("build_agent/files_dir", "C:\\build\\files"));
    ASSERT_TRUE(tqtest::waitFor([&] { return std::get<3>(state()) == TqString("C:/build/files"); }))
        << std::get<3>(state()).toStdString();

    const auto shutdown = tqtest::callRemote(address_, "requestShutdown", 7999, std::chrono::seconds(30));
    ASSERT_TRUE(shutdown.has_value());
    ASSERT_TRUE(agent_->wait(tqtest::kPatience));
    // The token was never written out.
    const std::string written = tqtest::readFileBytes(world_.file("agent.log")).value_or("");
    EXPECT_NE(written.find("Embedded build agent stopped"), std::string::npos);
    for (const std::string& text : {written, agent_->out(), agent_->err()}) {
        EXPECT_EQ(text.find(kToken), std::string::npos);
        EXPECT_EQ(text.find(kNewToken), std::string::npos);
    }
}

TEST_F(OrvexVpnAgentBuildAgent, PathsResolveBesideTheConfigurationRoot) {
    const std::string root = world_.file("etc/agent/systemConfig");
    launch(R"("build_agent/tls_key_path": "k.pem")", {"--config_root=" + root});
    // Disabled at start: one publication with the defaults, no line.
    ASSERT_TRUE(tqtest::waitFor([&] {
        State s;
        return tqtest::lastMessage(address_, "buildAgentState", s) &&
               std::get<3>(s) == TqString(world_.file("etc/agent/build-agent-files"));
    }));
    State s = state();
    EXPECT_FALSE(std::get<0>(s));
    EXPECT_EQ(std::get<1>(s).toStdString(), "127.0.0.1");
    EXPECT_EQ(std::get<2>(s), 9000);
    ASSERT_TRUE(set("build_agent/files_dir", " data "));
    ASSERT_TRUE(tqtest::waitFor([&] { return std::get<3>(state()) == TqString(world_.file("etc/agent/data")); }))
        << std::get<3>(state()).toStdString();
    ASSERT_TRUE(set("build_agent/files_dir", "/srv/abs"));
    ASSERT_TRUE(tqtest::waitFor([&] { return std::get<3>(state()) == TqString("/srv/abs"); }));
    EXPECT_EQ(log().find("Embedded build agent"), std::string::npos) << log();
}

// The official MCP client lists the tools and runs a command on the running agent while curl drives
// the JSON API; each sees what the other did, and the SDK's wrong token costs the address its penalty.
TEST_F(OrvexVpnAgentBuildAgent, TheSdkClientAndCurlShareTheAgent) {
    ASSERT_TRUE(tqtest::mcpSdkInstalled()) << "the MCP SDK is not installed in " << tqtest::mcpSdkDir()
                                           << ": scripts/test installs it (tq_install_mcp_sdk)";
    launch(R"("build_agent/enabled": true, "build_agent/port": )" + std::to_string(port_) +
           R"(, "build_agent/files_dir": "files", "build_agent/mcp_token": ")" + kToken + R"(")");
    ASSERT_TRUE(waitForState(true, port_)) << runText(*agent_);
    const std::string bearer = "Authorization: Bearer " + std::string(kToken);

    buildagenttest::Request topic{"POST", "/topics", R"({"name": "from curl"})", true, {bearer}};
    EXPECT_EQ(buildagenttest::curl(base(), topic).status, 201);
    buildagenttest::Request upload{"POST", "/files/curl.txt", "uploaded", true, {bearer}};
    EXPECT_EQ(buildagenttest::curl(base(), upload).status, 201);

    const tqtest::McpSdkRun run = tqtest::runMcpSdkClient(base() + "/mcp", kToken, "session");
    ASSERT_TRUE(run.child.succeeded()) << run.text();
    EXPECT_EQ(run.summary["negotiated"].toString().toStdString(), "2025-06-18");
    EXPECT_EQ(run.summary["tools"].toArray().size(), 12u);
    EXPECT_EQ(run.summary["topicId"].toInt(), 2);
    EXPECT_TRUE(run.summary["readBack"].toBool());

    // curl sees the SDK's topic, its output and its file.
    const buildagenttest::Reply topics = buildagenttest::curl(base(), {"GET", "/topics", "", false, {bearer}});
    EXPECT_NE(topics.body.find("from curl"), std::string::npos) << topics.body;
    EXPECT_NE(topics.body.find("from the SDK"), std::string::npos) << topics.body;
    const buildagenttest::Reply logs = buildagenttest::curl(base(), {"GET", "/topics/2/logs", "", false, {bearer}});
    EXPECT_NE(logs.body.find("[out] hello from sdk"), std::string::npos) << logs.body;
    const buildagenttest::Reply file = buildagenttest::curl(base(), {"GET", "/files/sdk/all.bin", "", false, {bearer}});
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body.size(), 256u);
    EXPECT_EQ(tqtest::readFileBytes(world_.file("files/curl.txt")).value_or(""), "uploaded");

    // A wrong token: the SDK is refused, and the address waits before its next try.
    const tqtest::McpSdkRun refused = tqtest::runMcpSdkClient(base() + "/mcp", "not-the-token", "refused");
    ASSERT_TRUE(refused.child.succeeded()) << refused.text();
    EXPECT_TRUE(refused.summary["refused"].toBool()) << refused.text();
    const buildagenttest::Reply limited = buildagenttest::curl(base(), {"GET", "/topics", "", false, {bearer}});
    if (limited.status == 429) {
        const int seconds = std::stoi(limited.header("retry-after"));
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 5);
    } else {
        // Only a machine slower than the whole penalty gets past it.
        EXPECT_EQ(limited.status, 200) << limited.body;
    }
    ASSERT_TRUE(tqtest::callRemote(address_, "requestShutdown", 7998, std::chrono::seconds(30)).has_value());
    ASSERT_TRUE(agent_->wait(tqtest::kPatience));
    for (const std::string& text : {agent_->out(), agent_->err()})
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

// Without a configured token the agent makes one at its first start, keeps it in its secret store
// (0600, never written out) and requires it: another user of the machine can neither run a command
// nor write a file as the agent's user, while the owner reads the token and does both; a restart
// keeps the token.
TEST_F(OrvexVpnAgentBuildAgent, WithoutAConfiguredTokenItMakesOneAndRequiresIt) {
    launch(R"("build_agent/enabled": true, "build_agent/port": )" + std::to_string(port_) +
           R"(, "build_agent/files_dir": "files")");
    ASSERT_TRUE(waitForState(true, port_)) << runText(*agent_);

    const std::filesystem::path store = world_.path() / "ORVEX" / "OrvexVpnAgent" / "volt" / "buildAgent";
    std::vector<std::filesystem::path> secrets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store, error))
        secrets.push_back(entry.path());
    ASSERT_EQ(secrets.size(), 1u) << store;
    EXPECT_EQ(secrets[0].filename().string().rfind("mcpToken-", 0), 0u) << secrets[0];
    struct stat info {};
    ASSERT_EQ(::stat(secrets[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string token = tqtest::readFileBytes(secrets[0].string()).value_or("");
    ASSERT_GE(token.size(), 32u);
    const std::string bearer = "Authorization: Bearer " + token;

    // The owner runs a command with it.
    buildagenttest::Request create{"POST", "/topics", R"({"name": "owner"})", true, {bearer}};
    ASSERT_EQ(buildagenttest::curl(base(), create).status, 201);
    buildagenttest::Request run{"POST", "/topics/1/run", R"({"command": "id"})", true, {bearer}};
    ASSERT_EQ(buildagenttest::curl(base(), run).status, 202);
    EXPECT_TRUE(tqtest::waitFor([&] {
        return buildagenttest::curl(base(), {"GET", "/topics/1/logs", "", false, {bearer}}).body.find("uid=") !=
               std::string::npos;
    }));

    // Another user of the machine (or any client) without it: refused before anything runs, the
    // first time with the bearer challenge, then inside the penalty.
    const std::string url = base();
    const std::string stray = world_.file("files/stray.txt");
    const tqtest::ChildResult other = tqtest::runUnprivileged([&] {
        const buildagenttest::Reply first = buildagenttest::curl(url, {"GET", "/topics", "", false, {}});
        if (first.status != 401 || first.header("www-authenticate").find("Bearer") == std::string::npos)
            return 10;
        const std::vector<buildagenttest::Request> attempts = {
            {"POST", "/topics/1/run", R"({"command": "id"})", true, {"Content-Type: application/json"}},
            {"POST", "/topics", R"({"name": "stray"})", true, {}},
            {"POST", "/files/stray.txt", "written", true, {}},
            {"POST", "/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", true, {}},
        };
        int code = 20;
        for (const buildagenttest::Request& attempt : attempts) {
            const int status = buildagenttest::curl(url, attempt).status;
            if (status != 401 && status != 429)
                return code;
            ++code;
        }
        return 0;
    });
    EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
    EXPECT_FALSE(std::filesystem::exists(stray));

    // A restart reads the same token back.
    ASSERT_TRUE(set("build_agent/mcp_path", "/mcp2"));
    ASSERT_TRUE(waitForLog("Embedded build agent listening on", 2)) << log();
    ASSERT_TRUE(waitForState(true, port_));
    EXPECT_EQ(tqtest::readFileBytes(secrets[0].string()).value_or(""), token);
    EXPECT_EQ(buildagenttest::curl(base(), {"GET", "/topics", "", false, {bearer}}).status, 200);

    ASSERT_TRUE(tqtest::callRemote(address_, "requestShutdown", 7997, std::chrono::seconds(30)).has_value());
    ASSERT_TRUE(agent_->wait(tqtest::kPatience));
    const std::string written = tqtest::readFileBytes(world_.file("agent.log")).value_or("");
    for (const std::string& text : {written, agent_->out(), agent_->err()})
        EXPECT_EQ(text.find(token), std::string::npos);
}

// Access is decided on a request's head: uploads that announce 250 MiB each without the token get
// their 401 before they have sent a few MiB, and the agent keeps none of their bodies. Past its
// connection cap the agent closes a new connection at once without an answer, and serves again when
// one of the others ends.
TEST_F(OrvexVpnAgentBuildAgent, RefusesOnTheHeadAndCapsItsConnections) {
    launch(R"("build_agent/enabled": true, "build_agent/port": )" + std::to_string(port_) +
           R"(, "build_agent/files_dir": "files", "build_agent/mcp_token": ")" + kToken + R"(")");
    ASSERT_TRUE(waitForState(true, port_)) << runText(*agent_);

    const std::string help = tqtest::httpGet("/help");
    std::vector<std::unique_ptr<tqtest::HttpRawClient>> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<tqtest::HttpRawClient>(port_));
        ASSERT_TRUE(held.back()->send(help));
        const std::vector<tqtest::HttpReply> replies = held.back()->replies(1);
        ASSERT_EQ(replies.size(), 1u) << i;
        ASSERT_EQ(replies[0].status, 200) << i;
    }
    tqtest::HttpRawClient beyond(port_);
    beyond.send(help);
    EXPECT_TRUE(beyond.closedWithoutReply());
    held.front()->abort(false);
    EXPECT_TRUE(tqtest::waitFor([&] {
        tqtest::HttpRawClient next(port_);
        return next.send(help) && next.replies(1, std::chrono::seconds(2)).size() == 1;
    }));
    held.clear();
    // The agent learns of the closes on its own time; until it has, new connections may still find
    // the cap reached and be closed unanswered.
    ASSERT_TRUE(tqtest::waitFor([&] { return acceptedConnections(agent_->pid(), port_) == 0; }));

    const std::uint64_t before = agent_->residentKiB();
    ASSERT_GT(before, 0u);
    constexpr std::size_t kLimit = 16u << 20;
    std::vector<std::unique_ptr<tqtest::HttpRawClient>> uploads;
    for (int i = 0; i < 4; ++i) {
        uploads.push_back(std::make_unique<tqtest::HttpRawClient>(port_));
        ASSERT_TRUE(uploads.back()->send("POST /files/big" + std::to_string(i) +
                                         ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 262144000\r\n\r\n"));
    }
    for (auto& upload : uploads) {
        EXPECT_LT(sendUntilAnswered(*upload, kLimit), kLimit);
        const std::vector<tqtest::HttpReply> replies = upload->replies(1, std::chrono::seconds(5));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(replies[0].status == 401 || replies[0].status == 429) << replies[0].status;
    }
    if (!tqtest::kAddressSanitizer && !tqtest::kThreadSanitizer) {
        EXPECT_LT(agent_->residentKiB(), before + 32 * 1024) << "before: " << before << " KiB";
    }
    uploads.clear();
    EXPECT_FALSE(std::filesystem::exists(world_.file("files/big0.bin")));
}

// The end of a run whose command left a descendant holding its output open does not hold the agent's
// loop: a client asking for /help every 5 ms meanwhile is answered at once every time, and the run
// still ends with all of its output.
TEST_F(OrvexVpnAgentBuildAgent, ARunsEndDoesNotHoldTheLoop) {
    launch(R"("build_agent/enabled": true, "build_agent/port": )" + std::to_string(port_) +
           R"(, "build_agent/files_dir": "files", "build_agent/mcp_token": ")" + kToken + R"(")");
    ASSERT_TRUE(waitForState(true, port_)) << runText(*agent_);
    const std::string bearer = "Authorization: Bearer " + std::string(kToken);
    ASSERT_EQ(buildagenttest::curl(base(), {"POST", "/topics", R"({"name": "t"})", true, {bearer}}).status, 201);

    const std::string help = tqtest::httpGet("/help");
    const auto ask = [&] {
        const auto start = std::chrono::steady_clock::now();
        tqtest::HttpRawClient client(port_);
        const bool answered = client.send(help) && client.replies(1).size() == 1;
        EXPECT_TRUE(answered);
        return std::chrono::steady_clock::now() - start;
    };
    ask();
    const buildagenttest::Reply run =
        buildagenttest::curl(base(), {"POST",
                                      "/topics/1/run",
                                      R"({"command": "sh", "args": ["-c", "echo one; sleep 5 & echo two"]})",
                                      true,
                                      {bearer}});
    ASSERT_EQ(run.status, 202) << run.body;
    std::chrono::steady_clock::duration slowest{};
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        slowest = std::max(slowest, ask());
        std::this_thread::sleep_for(5ms);
    }
    // Held, the loop answers one of them after the 500 ms that the run's end waits for its output.
    // (A sanitized agent is too slow for the bound to tell anything.)
    if (!tqtest::kAddressSanitizer && !tqtest::kThreadSanitizer) {
        EXPECT_LT(slowest, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    }

    const buildagenttest::Request status{"GET", "/topics/1/status", "", false, {bearer}};
    EXPECT_TRUE(tqtest::waitFor(
        [&] { return buildagenttest::curl(base(), status).body.find("\"done\"") != std::string::npos; }));
    const buildagenttest::Reply logs = buildagenttest::curl(base(), {"GET", "/topics/1/logs", "", false, {bearer}});
    EXPECT_NE(logs.body.find("[out] one"), std::string::npos) << logs.body;
    EXPECT_NE(logs.body.find("[out] two"), std::string::npos) << logs.body;
}

// Connections that their clients close while they are being answered leave nothing behind: after
// thousands of them from four clients at once the agent's memory comes back to within a few MB of
// where it was (the allocator had kept the heap they grew; none of it was still in use).
TEST_F(OrvexVpnAgentBuildAgent, ConnectionsClosedWhileAnsweredLeaveNoMemoryBehind) {
    if (tqtest::kAddressSanitizer || tqtest::kThreadSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
    launch(R"("build_agent/enabled": true, "build_agent/port": )" + std::to_string(port_) +
           R"(, "build_agent/files_dir": "files", "build_agent/mcp_token": ")" + kToken + R"(")");
    ASSERT_TRUE(waitForState(true, port_)) << runText(*agent_);
    const std::string requests[] = {
        tqtest::httpGet("/help"), tqtest::httpGet("/topics", "Authorization: Bearer " + std::string(kToken) + "\r\n")};
    const auto churn = [&](int perClient) {
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, c] {
                for (int i = 0; i < perClient; ++i) {
                    tqtest::HttpRawClient client(port_);
                    client.send(requests[(c + i) % 2]);
                    // Gone before the answer, or in the middle of it.
                    if (i % 2 == 0) {
                        char byte;
                        ::recv(client.fd(), &byte, 1, 0);
                    }
                    client.abort(true);
                }
            });
        for (std::thread& t : clients)
            t.join();
    };
    churn(100);
    const std::uint64_t before = agent_->residentKiB();
    ASSERT_GT(before, 0u);
    churn(2000);
    std::uint64_t now = 0;
    EXPECT_TRUE(tqtest::waitFor([&] { return (now = agent_->residentKiB()) <= before + 2 * 1024; }, 10s))
        << "before: " << before << " KiB, now: " << now << " KiB";
}
