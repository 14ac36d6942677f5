// A web application on loopback, plain and TLS (certificate made at test time), against a client
// script that misbehaves: request smuggling pairs, a body over the limit, oversized heads, too many
// pipelined requests, slowloris, a reader that stalls, and hundreds of connections dropped in the
// middle of their requests.

#include "core/httpserver/tqhttpapp.h"

#include "support/tqchildprocess.h"
#include "support/tqhttpapphost.h"
#include "support/tqhttprawclient.h"
#include "support/tqhttpsessionhost.h"
#include "support/tqnetloop.h"
#include "support/tqsanitizer.h"
#include "support/tqtempdir.h"
#include "support/tqtestpaths.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using tqtest::HttpReply;
using tqtest::httpGet;
using tqtest::parseReplies;
using tqtest::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class TqHttpAppRobustness : public tqtest::NetLoopTest, public ::testing::WithParamInterface<bool> {
protected:
    static void SetUpTestSuite() {
        material_ = new tqtest::TlsMaterial();
        tlsReady_ = material_->ok() && material_->makeLeaf("server", "localhost");
    }
    static void TearDownTestSuite() {
        delete material_;
        material_ = nullptr;
    }

    void SetUp() override {
        if (::access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3";
        if (tls() && !tlsReady_)
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        NetLoopTest::SetUp();
        limits_.maxBodyBytes = 1 << 20;
        limits_.multipartStreaming = true;
        limits_.multipartTempDirectory = TqString(dir_.file("parts"));
    }
    void TearDown() override { host_.destroy(); }

    bool tls() const { return GetParam(); }

    bool start() {
        const bool created = host_.create([this](TqHttpApp& app) {
            app.server().setLimits(limits_);
            app.server().setTimeouts(timeouts_);
            app.get("/count", [this](TqHttpContext& c) {
                const int n = ++handled_;
                c.setHeader("content-type", "text/plain");
                const std::string body = std::to_string(n);
                c.response.body = TqByteArray(body.data(), body.size());
            });
            app.post("/upload", [this](TqHttpContext& c) {
                ++handled_;
                c.noContent();
            });
            app.post("/form", [this](TqHttpContext& c) {
                ++handled_;
                c.noContent();
            });
            app.get("/big", [](TqHttpContext& c) {
                c.setHeader("content-type", "application/octet-stream");
                c.response.body = TqByteArray(std::string(16 << 20, 'b').c_str(), 16 << 20);
            });
        });
        return created && (tls() ? host_.listen(material_->path("server.pem"), material_->path("server.key"))
                                 : host_.listen());
    }

    std::vector<std::string> probe(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(tqtest::testsSourceDir()) +
                                                                 "/support/tqhttpprobe.py"};
        if (tls()) {
            argv.push_back("--ca");
            argv.push_back(material_->caFile());
        }
        argv.push_back(std::to_string(host_.port()));
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Sends the bytes, reads to the end of the connection, and returns what came back.
    // `pad` bytes "x" follow the given ones.
    std::string exchange(const std::string& bytes, std::size_t pad = 0) {
        const tqtest::ChildResult result =
            tqtest::runCommand(probe({"send", hex(bytes), std::to_string(pad)}), {}, std::chrono::seconds(60));
        EXPECT_TRUE(result.succeeded()) << result.err;
        return result.out;
    }

    // One refusal, whole, and then the end of the connection.
    void expectOneClosingReply(const std::string& raw, int status, const std::string& body) {
        const std::vector<HttpReply> replies = parseReplies(raw);
        ASSERT_EQ(replies.size(), 1u) << raw.substr(0, 300);
        EXPECT_EQ(replies[0].status, status);
        EXPECT_EQ(replies[0].body, body);
        EXPECT_EQ(replies[0].header("connection"), "close");
        EXPECT_EQ(replies[0].header("content-type"), "text/plain; charset=utf-8");
        // Nothing follows the one reply.
        const std::size_t end = raw.find("\r\n\r\n") + 4 + replies[0].body.size();
        EXPECT_EQ(raw.size(), end);
    }

    std::size_t partFiles() const {
        std::size_t n = 0;
        std::error_code ignored;
        for (auto it = std::filesystem::directory_iterator(dir_.file("parts"), ignored);
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    static tqtest::TlsMaterial* material_;
    static bool tlsReady_;

    tqtest::TempDir dir_;
    TqHttpLimits limits_;
    TqHttpTimeouts timeouts_;
    std::atomic<int> handled_{0};
    tqtest::HttpAppHost host_{loop_};
};

tqtest::TlsMaterial* TqHttpAppRobustness::material_ = nullptr;
bool TqHttpAppRobustness::tlsReady_ = false;

} // namespace

TEST_P(TqHttpAppRobustness, SmugglingPairsAreRefusedAndNothingBehindThemRuns) {
    ASSERT_TRUE(start());
    const std::string smuggled = httpGet("/count");
    struct Case {
        const char* what;
        std::string request;
        const char* body;
    } cases[] = {
        {"CL.TE",
         "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         "Conflicting body framing"},
        {"TE.CL",
         "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" +
             std::string("26\r\n") + smuggled + "\r\n0\r\n\r\n",
         "Conflicting body framing"},
        {"differing CL",
         "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd" + smuggled,
         "Invalid Content-Length"},
        {"obfuscated TE",
         "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\nContent-Length: 4\r\n\r\nabcd" +
             smuggled,
         "Unsupported Transfer-Encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectOneClosingReply(exchange(c.request), 400, c.body);
    }
    EXPECT_EQ(handled_.load(), 0);
}

TEST_P(TqHttpAppRobustness, BodyOverTheLimitIsRefusedBeforeAByteOfIt) {
    ASSERT_TRUE(start());
    // Only the head goes out: the answer comes without the client sending any of the body.
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n";
    expectOneClosingReply(exchange(head), 413, "Body too large");
    // One byte less is taken.
    const std::string fits = "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(1 << 20) + "\r\n\r\n";
    const std::vector<HttpReply> replies = parseReplies(exchange(fits, 1 << 20));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 204);
    EXPECT_EQ(handled_.load(), 1);
}

TEST_P(TqHttpAppRobustness, OversizedHeadsAreAnsweredInFull) {
    ASSERT_TRUE(start());
    std::string manyHeaders = "GET /count HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* body;
    } cases[] = {
        {"request line", "GET /" + std::string(8179, 'a') + " HTTP/1.1\r\n\r\n", 414, "Request line too long"},
        {"header count", manyHeaders + "\r\n", 431, "Too many headers"},
        {"header bytes", "GET /count HTTP/1.1\r\nX-Big: " + std::string(40000, 'h') + "\r\n\r\n", 431,
         "Headers too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectOneClosingReply(exchange(c.request), c.status, c.body);
    }
    EXPECT_EQ(handled_.load(), 0);
}

TEST_P(TqHttpAppRobustness, SeventeenPipelinedRequestsAreOneTooMany) {
    ASSERT_TRUE(start());
    std::string sixteen;
    for (int i = 0; i < 15; ++i)
        sixteen += httpGet("/count");
    sixteen += "GET /count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    std::vector<HttpReply> replies = parseReplies(exchange(sixteen));
    ASSERT_EQ(replies.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(replies[i].body, std::to_string(i + 1));
    EXPECT_EQ(handled_.load(), 16);

    handled_ = 0;
    std::string seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen += httpGet("/count");
    // Sent at once, all seventeen wait before the first is answered.
    expectOneClosingReply(exchange(seventeen), 400, "Too many pipelined requests");
    EXPECT_EQ(handled_.load(), 0);
}

TEST_P(TqHttpAppRobustness, SlowlorisIsAnsweredRequestTimeout) {
    timeouts_.headerTimeoutMs = 1000;
    ASSERT_TRUE(start());
    const auto started = Clock::now();
    const tqtest::ChildResult result = tqtest::runCommand(
        probe({"trickle", hex("GET /count HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(200, 's')), "300"}), {},
        std::chrono::seconds(60));
    const auto elapsed = Clock::now() - started;
    ASSERT_TRUE(result.succeeded()) << result.err;
    expectOneClosingReply(result.out, 408, "Request Timeout");
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(handled_.load(), 0);
}

TEST_P(TqHttpAppRobustness, StalledReaderIsDroppedAfterTheWriteTimeout) {
    timeouts_.writeTimeoutMs = 400;
    ASSERT_TRUE(start());
    const std::string go = dir_.file("go");
    // Taken before the request goes out: the write timeout cannot have run before this, however
    // late a slow build sees the session.
    const auto started = Clock::now();
    tqtest::BackgroundCommand reader(probe({"stall", hex(httpGet("/big")), go}));
    ASSERT_TRUE(reader.waitForOutput("sent")) << reader.output();
    // The request was answered (the session may be gone already in a slow build) ...
    ASSERT_TRUE(waitFor([&] { return host_.statistics().totalResponses == 1; }));
    // ... and its session ends well before the other timeouts (10 s and more) could have ended it.
    EXPECT_TRUE(waitFor([&] { return host_.sessionCount() == 0; }, std::chrono::seconds(8)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
    // Reading at last, the client finds its connection ended with the answer cut short: at most
    // what the socket buffers held of the 16 MiB body.
    std::ofstream(go) << "go";
    ASSERT_TRUE(reader.waitForOutput(" bytes", std::chrono::seconds(90))) << reader.output();
    const std::string out = reader.output();
    const std::size_t at = out.find("ended after ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::stoull(out.substr(at + 12)), std::uint64_t(16) << 20) << out;
}

TEST_P(TqHttpAppRobustness, ConnectionsDroppedMidRequestLeaveNothingBehind) {
    // Opening hundreds of TLS connections one after the other takes long in a sanitizer build: no
    // timeout may end the first ones before the last is open.
    timeouts_.headerTimeoutMs = timeouts_.bodyTimeoutMs = timeouts_.idleTimeoutMs = 300000;
    ASSERT_TRUE(start());
    // Still hundreds under the sanitizers, which check each session's teardown; a multiple of the
    // four kinds of unfinished request.
    constexpr int kConnections = tqtest::sanitizerRounds(500, 200);
    const std::string go = dir_.file("go");
    tqtest::BackgroundCommand dropper(probe({"drop", std::to_string(kConnections), go}));
    ASSERT_TRUE(dropper.waitForOutput("sent", std::chrono::seconds(180))) << dropper.output();
    // Every connection is in the middle of its request; the multipart ones hold a file each. The
    // connections wait in the listen queue until the server takes them, which a sanitizer build on
    // loaded cores does slowly.
    ASSERT_TRUE(waitFor([&] { return host_.sessionCount() == std::size_t(kConnections); }, std::chrono::seconds(120)))
        << host_.sessionCount();
    ASSERT_TRUE(waitFor([&] { return partFiles() == std::size_t(kConnections / 4); }, std::chrono::seconds(60)))
        << partFiles();
    std::ofstream(go) << "go";
    ASSERT_TRUE(dropper.waitForOutput("dropped", std::chrono::seconds(60))) << dropper.output();
    EXPECT_TRUE(waitFor([&] { return host_.sessionCount() == 0; }, std::chrono::seconds(20))) << host_.sessionCount();
    EXPECT_TRUE(waitFor([&] { return partFiles() == 0; }, std::chrono::seconds(10))) << partFiles();
    EXPECT_EQ(handled_.load(), 0);
    const TqHttpServer::Statistics stats = host_.statistics();
    EXPECT_EQ(stats.totalRequests, 0u);
    EXPECT_EQ(stats.inFlightRequests, 0);
}

INSTANTIATE_TEST_SUITE_P(Transport, TqHttpAppRobustness, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });
