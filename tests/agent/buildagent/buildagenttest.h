#pragma once

// A BuildAgentApp on a loop thread of its own, listening on loopback, and curl as its client.

#include "agent/buildagent/buildagentapp.h"
#include "core/loop/tqatomicthread.h"
#include "support/tqchildprocess.h"
#include "support/tqfilecontent.h"
#include "support/tqloopbackpeer.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace buildagenttest {

// The file's bytes as the tests compare them; empty when it is missing.
inline std::string readFile(const std::string& path) {
    return tqtest::readFile(path).value_or(std::string());
}

// One answer as curl received it.
struct Reply {
    bool ok = false; // curl ran and got an answer
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::string error;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Request {
    std::string method = "GET";
    std::string path;
    std::string body;
    bool hasBody = false;
    std::vector<std::string> headers; // "name: value"
};

inline Reply parseReply(const std::string& raw) {
    Reply reply;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/", 0) != 0 || end == std::string::npos)
        return reply;
    reply.ok = true;
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const std::size_t next = raw.find("\r\n", line);
        const std::string header = raw.substr(line, next - line);
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            reply.headers[name] = value;
        }
        line = next + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

// Runs curl for one request against `base` ("http://127.0.0.1:port"); extra arguments go first.
inline Reply curl(const std::string& base, const Request& request, const std::vector<std::string>& extra = {},
                  const std::string& bodyFile = std::string()) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--path-as-is", "--max-time", "60", "-H", "Expect:"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("-X");
    argv.push_back(request.method);
    for (const std::string& header : request.headers) {
        argv.push_back("-H");
        argv.push_back(header);
    }
    tqtest::TempDir scratch;
    if (request.hasBody) {
        std::string file = bodyFile;
        if (file.empty()) {
            file = scratch.file("body");
            std::ofstream(file, std::ios::binary) << request.body;
        }
        argv.push_back("--data-binary");
        argv.push_back("@" + file);
    }
    argv.push_back(base + request.path);
    const tqtest::ChildResult result = tqtest::runCommand(argv, {}, std::chrono::seconds(90));
    Reply reply = parseReply(result.out);
    reply.error = result.err;
    return reply;
}

// The clock of the agent's failure penalties. Free running, it moves 61 s on at every reading, so no
// penalty outlasts the request that earned it and tests of other rules never meet one; a test of the
// penalties stops it and moves it by hand.
class TestClock {
public:
    std::chrono::steady_clock::time_point now() {
        if (freeRunning_.load())
            offset_.fetch_add(std::chrono::nanoseconds(std::chrono::seconds(61)).count());
        return start_ + std::chrono::nanoseconds(offset_.load());
    }
    void stop() { freeRunning_.store(false); }
    void advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<long long> offset_{0};
    std::atomic<bool> freeRunning_{true};
};

// The fixture: one agent with its files below a temporary directory.
class BuildAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tqtest::runCommand({"curl", "--version"}).succeeded())
            GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(loop_.start());
        filesDir_ = dir_.file("files");
    }
    void TearDown() override { destroy(); }

    // Creates the agent, lets `configure` set it up, and starts it on 127.0.0.1 (port by the kernel).
    bool startAgent(const std::function<void(BuildAgentApp&)>& configure = {}, const std::string& host = "127.0.0.1",
                    const std::string& cert = "", const std::string& key = "") {
        bool started = false;
        const bool ran = tqtest::runOn(loop_, [&] {
            agent_ = new BuildAgentApp();
            agent_->setFilesDir(TqString(filesDir_));
            agent_->setSteadyClock([this] { return clock_.now(); });
            if (configure)
                configure(*agent_);
            started = agent_->start(TqString(host), 0, TqString(cert), TqString(key));
            port_ = agent_->boundPort();
        });
        return ran && started;
    }
    void destroy() {
        if (!agent_)
            return;
        tqtest::runOn(loop_, [this] {
            delete agent_;
            agent_ = nullptr;
        });
        tqtest::drain(loop_);
    }
    void on(const std::function<void()>& fn) { ASSERT_TRUE(tqtest::runOn(loop_, fn)); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
        Request request;
        request.path = path;
        request.headers = headers;
        return curl(base(), request);
    }
    Reply send(const std::string& method, const std::string& path, const std::string& body,
               const std::vector<std::string>& headers = {}) {
        Request request;
        request.method = method;
        request.path = path;
        request.body = body;
        request.hasBody = true;
        request.headers = headers;
        return curl(base(), request);
    }
    Reply del(const std::string& path) {
        Request request;
        request.method = "DELETE";
        request.path = path;
        return curl(base(), request);
    }
    // One request on a connection of its own, without curl: for polling.
    Reply quickGet(const std::string& path) {
        const int fd = tqtest::rawConnect("127.0.0.1", port_);
        if (fd < 0)
            return Reply();
        tqtest::sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string raw = tqtest::recvUpTo(fd, 0);
        ::close(fd);
        return parseReply(raw);
    }
    // Waits until the topic's status answer holds `fragment` (for example "\"status\": \"done\"").
    bool waitForStatus(int id, const std::string& fragment) {
        return tqtest::waitFor([&] {
            return quickGet("/topics/" + std::to_string(id) + "/status").body.find(fragment) != std::string::npos;
        });
    }
    std::string file(const std::string& relative) const { return filesDir_ + "/" + relative; }

    TestClock clock_;
    tq::atomic::Thread loop_{"buildAgentLoop"};
    tqtest::TempDir dir_;
    std::string filesDir_;
    BuildAgentApp* agent_ = nullptr;
    std::uint16_t port_ = 0;
};

// The fixture with the agent already started with its defaults.
class StartedBuildAgentTest : public BuildAgentTest {
protected:
    void SetUp() override {
        BuildAgentTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(startAgent());
    }
};

} // namespace buildagenttest
