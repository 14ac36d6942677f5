// The account client of the agent program run as a real process: a session signed in through the
// console's remote method survives a restart of the process, and its state texts reach another
// process (this one) through shared memory, the way the console reads them.

#include "core/fs/tqvolt.h"
#include "core/ipc/tqipcsignal.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/tqaccountserver.h"
#include "support/tqagentprocess.h"
#include "support/tqrpccaller.h"
#include "support/tqrunon.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kEmail = "ann@example.org";
constexpr const char* kPassword = "correct horse";

// Subscribes, on a loop thread of this process, to the agent's three account channels and keeps
// every text it is handed.
class AccountStateReader {
public:
    explicit AccountStateReader(tq::ipc::Registry address) : address_(std::move(address)) {}
    ~AccountStateReader() { stop(); }

    bool start() {
        if (!loop_.start())
            return false;
        return tqtest::runOn(loop_, [this] {
            for (const char* name : {"authState", "vpnCatalogState", "vpnEndpointsState"}) {
                channels_.push_back(std::make_unique<tq::ipc::Signal<TqString>>(address_, name));
                subscriptions_.push_back(std::make_unique<tq::ipc::Signal<TqString>::Subscription>(
                    channels_.back()->connect(
                        [this, name](TqString text) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            seen_[name].push_back(text.toStdString());
                        },
                        true)));
            }
        });
    }
    void stop() {
        if (!started_())
            return;
        tqtest::runOn(loop_, [this] {
            subscriptions_.clear();
            channels_.clear();
        });
        loop_.quit();
        loop_.join();
    }
    // Waits until a text of the channel satisfies `test`; that text, or empty.
    std::string waitFor(const std::string& channel, const std::function<bool(const TqJsonObject&)>& test,
                        std::chrono::milliseconds timeout = 60s) {
        std::string found;
        tqtest::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const std::string& text : seen_[channel])
                    if (test(TqJsonDocument::fromJson(text).root().toObject())) {
                        found = text;
                        return true;
                    }
                return false;
            },
            timeout, 2ms);
        return found;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    bool started_() { return loop_.isRunning(); }

    tq::ipc::Registry address_;
    tq::atomic::Thread loop_{TqString("state-reader")};
    std::vector<std::unique_ptr<tq::ipc::Signal<TqString>>> channels_;
    std::vector<std::unique_ptr<tq::ipc::Signal<TqString>::Subscription>> subscriptions_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> seen_;
};

bool statusIs(const TqJsonObject& state, const char* status) {
    return state["status"].toString(TqString()).toStdString() == status;
}

} // namespace

TEST(OrvexVpnAgentAccountProgram, SessionSurvivesARestartAndStateTextsReachAnotherProcess) {
    tqtest::TlsMaterial tls;
    ASSERT_TRUE(tls.ok()) << "the openssl command could not make the test CA";
    tqtest::AccountServer server(tls);
    ASSERT_TRUE(server.ok()) << server.output();
    TqJsonObject profile;
    profile["displayName"] = TqJsonValue("Ann Lee");
    ASSERT_TRUE(server.addUser(kEmail, kPassword, "ws-1", "member", profile));
    TqJsonArray hotspots;
    for (const char* id : {"hq", "lab"}) {
        TqJsonObject hotspot;
        hotspot["id"] = TqJsonValue(id);
        hotspot["name"] = TqJsonValue(id);
        hotspots.append(TqJsonValue(hotspot));
    }
    ASSERT_TRUE(server.setHotspots("ws-1", hotspots));

    tqtest::AgentWorld world;
    const tqtest::EnvChanges env{{"TQ_SSL_CA_FILE", tls.caFile()}};
    tq::ipc::Registry address = world.address();
    AccountStateReader reader(address);
    std::vector<std::string> tokens;
    {
        tqtest::AgentProcess agent(world, {"--sys=" + world.sys()}, env);
        ASSERT_TRUE(agent.waitReady(address, 60s)) << tqtest::runText(agent);
        ASSERT_TRUE(reader.start());
        // The agent gives up on a request after its twelve-second timeout and says so in
        // "authState". A sign-in right after start-up is its first HTTPS request: it loads the TLS
        // library and the system's certificates while start-up work still runs on the same loop,
        // which in a ThreadSanitizer build on a loaded machine can take longer than that. Such a
        // sign-in is made again; any other outcome ends the attempts.
        std::string auth;
        for (unsigned long attempt = 0; attempt < 4 && auth.empty(); ++attempt) {
            reader.clear();
            const auto reply = tqtest::callRemote(address, "loginUser", 700001 + attempt, 30s,
                                                  TqString(server.baseUrl()), TqString(kEmail), TqString(kPassword));
            ASSERT_TRUE(reply.has_value()) << "attempt " << attempt << "\n" << tqtest::runText(agent);
            EXPECT_TRUE(reply->ok);
            EXPECT_TRUE(reply->value);
            const std::string outcome = reader.waitFor(
                "authState", [](const TqJsonObject& s) { return statusIs(s, "ready") || statusIs(s, "error"); });
            ASSERT_FALSE(outcome.empty()) << tqtest::runText(agent);
            const TqJsonObject state = TqJsonDocument::fromJson(outcome).root().toObject();
            if (statusIs(state, "ready"))
                auth = outcome;
            else
                ASSERT_NE(state["error"].toString().toStdString().find("(timeout)"), std::string::npos) << outcome;
        }
        ASSERT_FALSE(auth.empty()) << "every sign-in timed out\n" << tqtest::runText(agent);
        const TqJsonObject state = TqJsonDocument::fromJson(auth).root().toObject();
        EXPECT_TRUE(state["loggedIn"].toBool());
        EXPECT_EQ(state["displayName"].toString().toStdString(), "Ann Lee");
        EXPECT_EQ(state["workspaceId"].toString().toStdString(), "ws-1");
        EXPECT_EQ(state["baseUrl"].toString().toStdString(), server.baseUrl());
        const std::string catalogue = reader.waitFor("vpnCatalogState", [](const TqJsonObject& s) {
            return statusIs(s, "ready") && s["hotspots"].toArray().size() == 2;
        });
        EXPECT_FALSE(catalogue.empty()) << tqtest::runText(agent);
        EXPECT_FALSE(reader.waitFor("vpnEndpointsState", [](const TqJsonObject& s) {
                               return statusIs(s, "idle") && s["workspaceId"].toString().toStdString() == "ws-1";
                           }).empty());

        // A sign-in the agent gave up on may still have been granted a token: none may show.
        tokens = server.tokens();
        ASSERT_FALSE(tokens.empty());
        ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        ASSERT_TRUE(agent.wait(30s)) << tqtest::runText(agent);
        EXPECT_EQ(agent.exitCode(), 0) << tqtest::runText(agent);
        for (const std::string& granted : tokens) {
            EXPECT_EQ(auth.find(granted), std::string::npos);
            EXPECT_EQ(agent.out().find(granted), std::string::npos);
            EXPECT_EQ(agent.err().find(granted), std::string::npos);
        }
    }

    // What the process left: the session in the settings file without its token, the token alone
    // in a file only its owner can read.
    const std::string settings =
        tqtest::readFileBytes(world.file("ORVEX/OrvexVpnAgent/settings.json")).value_or("(missing)");
    const TqJsonObject session = TqJsonDocument::fromJson(settings).root().toObject()["userSession"].toObject();
    EXPECT_EQ(session["email"].toString().toStdString(), kEmail) << settings;
    EXPECT_FALSE(session.contains("token")) << settings;
    for (const std::string& granted : tokens)
        EXPECT_EQ(settings.find(granted), std::string::npos);
    const std::string volt = world.file("ORVEX/OrvexVpnAgent/volt/userSession");
    std::vector<std::filesystem::path> secrets;
    for (const auto& entry : std::filesystem::directory_iterator(volt))
        secrets.push_back(entry.path());
    ASSERT_EQ(secrets.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(secrets[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The token of the sign-in the agent took: one the server granted.
    const std::string token = tqtest::readFileBytes(secrets[0].string()).value_or("");
    ASSERT_FALSE(token.empty());
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), token), tokens.end()) << token;

    // The next process takes the session up again without a sign-in.
    server.clear();
    reader.clear();
    {
        tqtest::AgentProcess agent(world, {"--sys=" + world.sys()}, env);
        ASSERT_TRUE(agent.waitReady(address, 60s)) << tqtest::runText(agent);
        // A validation that timed out (as a sign-in can, above) is tried again by the agent a few
        // seconds later: every one of them carries the stored token, and none signs in anew.
        ASSERT_TRUE(tqtest::waitFor([&] { return server.count("/api/app/me") >= 1; }, 60s, 20ms))
            << tqtest::runText(agent);
        const std::string auth = reader.waitFor("authState", [](const TqJsonObject& s) { return statusIs(s, "ready"); });
        EXPECT_FALSE(auth.empty()) << tqtest::runText(agent);
        EXPECT_FALSE(reader.waitFor("vpnCatalogState", [](const TqJsonObject& s) {
                               return statusIs(s, "ready") && s["hotspots"].toArray().size() == 2;
                           }).empty());
        EXPECT_EQ(server.count("/api/auth/login"), 0u);
        const auto me = server.requests("/api/app/me");
        ASSERT_FALSE(me.empty());
        for (const auto& request : me)
            EXPECT_EQ(request.header("authorization"), "Bearer " + token);
        reader.stop();
        ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        ASSERT_TRUE(agent.wait(30s)) << tqtest::runText(agent);
        EXPECT_EQ(agent.exitCode(), 0) << tqtest::runText(agent);
    }
}
