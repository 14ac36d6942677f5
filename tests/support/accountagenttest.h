#pragma once

// An agent on a loop thread with its HOME, configuration root and shared memory of its own, and the
// stand-in account service it talks to over HTTPS with a CA made for the test. A fixture derives,
// seeds the service in seedServer() and names the agent's log in logPath().

#include "agent/orvexvpnagent.h"

#include "core/net/tqhttpclient.h"
#include "core/loop/tqatomicthread.h"
#include "support/orvexagenttest.h"
#include "support/tqaccountserver.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace tqtest {

class AccountAgentTest : public ::testing::Test {
protected:
    AccountAgentTest(TqString objectName, const char* loopName)
        : object(std::move(objectName)), loop(TqString(loopName)) {}

    void SetUp() override {
        ASSERT_TRUE(tls.ok()) << "the openssl command could not make the test CA";
        ASSERT_TRUE(server.ok()) << server.output();
        // Read by each TLS connection; set before any thread of the test runs.
        ::setenv("TQ_SSL_CA_FILE", tls.caFile().c_str(), 1);
        seedServer();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(loop.start());
    }
    void TearDown() override {
        destroy();
        loop.quit();
        loop.join();
        ::unsetenv("TQ_SSL_CA_FILE");
    }
    // The users, hotspots and devices the service starts with.
    virtual void seedServer() = 0;
    virtual std::string logPath() = 0;

    // The agent, made on the loop with its log open; `configure` runs after.
    void construct(const std::function<void(OrvexVpnAgent&)>& configure = {}) {
        // Generous: a sanitizer build on a loaded machine takes seconds to set an agent up.
        ASSERT_TRUE(runOn(
            loop,
            [&] {
                agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
                agent->openLogFile_(TqString(logPath()));
                if (configure)
                    configure(*agent);
            },
            std::chrono::seconds(60)));
        ASSERT_TRUE(agent);
        adoptAgentNames(env.sandbox(), env.system(), object, agent.get());
    }
    void destroy() {
        if (agent) {
            ASSERT_TRUE(runOn(
                loop, [this] { agent.reset(); }, std::chrono::seconds(30)));
        }
    }
    void on(std::function<void()> fn) { ASSERT_TRUE(runOn(loop, std::move(fn), std::chrono::seconds(60))); }
    // Waits until `condition`, evaluated on the agent's thread, holds. Each look is a task on the
    // agent's loop, so the looks are spaced out.
    bool until(std::function<bool()> condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return waitFor(
            [&] {
                // Shared, so a look that outlasts its wait still writes somewhere valid.
                auto holds = std::make_shared<std::atomic<bool>>(false);
                runOn(loop, [holds, condition] { holds->store(condition()); }, std::chrono::seconds(60));
                return holds->load();
            },
            timeout, std::chrono::milliseconds(5));
    }
    // Every account request has ended and its client is gone.
    bool requestsSettled(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return until(
            [&] {
                for (TqObject* child : agent->children())
                    if (dynamic_cast<TqHttpClient*>(child))
                        return false;
                return true;
            },
            timeout);
    }
    std::string logText() {
        std::string text;
        on([&] { text = logTextOnLoop(); });
        return text;
    }
    // The agent's log so far, for a task already on the agent's thread.
    std::string logTextOnLoop() {
        if (agent && agent->logFile_)
            std::fflush(agent->logFile_);
        return readText(logPath());
    }

    ScopedHome home;
    TlsMaterial tls;
    AccountServer server{tls};
    RemoteObjectEnv env;
    TqString object;
    tq::atomic::Thread loop;
    std::unique_ptr<OrvexVpnAgent> agent;
};

} // namespace tqtest
