// The device side of the account client against the stand-in account service over HTTPS:
// registration with the mesh identity, the device record and its hotspot assignment, the device
// token in the secret store (and nowhere in the configuration), endpoint actions and the hotspot
// commands.

#include "agent/orvexvpnagent.h"

#include "core/fs/tqvolt.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/accountagenttest.h"
#include "support/orvexagenttest.h"
#include "support/tqaccountserver.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kEmail = "dev@example.org";
constexpr const char* kPassword = "pw";
// The workspace name has a space in it, so every path built from it below carries it
// percent-encoded as "ws%201".
constexpr const char* kWorkspace = "ws 1";
constexpr const char* kClientId = "client-dev-1";
// Path of this device's record. The tests read it with GET and register the device with POST; its
// "/actions" child takes endpoint actions.
constexpr const char* kDevicePath = "/api/workspaces/ws%201/devices/client-dev-1";

// Each fixture gets an object name of its own, so the log and user files of one test never meet
// those of another.
TqString uniqueDeviceObject() {
    // Shared by all fixtures in the process. The post-increment hands out the old value, so the
    // first name is "Device0", then "Device1", and so on.
    static std::atomic<int> counter{0};
    return TqString("Device") + TqString::number(counter++);
}

// Reads a JSON text, such as the body the agent POSTed, and returns its root as an object.
TqJsonObject parseObject(const std::string& text) {
    return TqJsonDocument::fromJson(text).root().toObject();
}

// Counts matches that do not overlap. The search resumes just past the end of each match, so
// "aaaa" holds "aa" twice, not three times.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Runtime URLs on loopback ports where nothing listens: a reconnect fails at once and reaches no
// other host.
TqJsonArray hotspots() {
    TqJsonArray list;
    for (const char* id : {"h1", "h2"}) {
        TqJsonObject hotspot;
        hotspot["id"] = TqJsonValue(id);
        hotspot["name"] = TqJsonValue(std::string("Hotspot ") + id);
        hotspot["wsUrl"] = TqJsonValue(std::string("https://127.0.0.1:1/") + id + "/");
        list.append(TqJsonValue(hotspot));
    }
    return list;
}

class OrvexVpnAgentDeviceTest : public tqtest::AccountAgentTest {
protected:
    // Builds the shared account fixture with this test's fresh object name.
    OrvexVpnAgentDeviceTest() : AccountAgentTest(uniqueDeviceObject(), "device-loop") {}

    // One user owns the workspace, which holds both hotspots, each with an empty device list. This
    // device has no record yet, so the first forced poll after sign-in registers it.
    void seedServer() override {
        ASSERT_TRUE(server.addUser(kEmail, kPassword, kWorkspace));
        ASSERT_TRUE(server.setHotspots(kWorkspace, hotspots()));
        ASSERT_TRUE(server.setDevices(kWorkspace, "h1", TqJsonArray()));
        ASSERT_TRUE(server.setDevices(kWorkspace, "h2", TqJsonArray()));
    }

    // The client id is set before the agent does anything, so the device paths the agent requests
    // end in kClientId and match kDevicePath.
    void construct() {
        AccountAgentTest::construct([](OrvexVpnAgent& agent) {
            agent.setConfigValue("client/id", TqJsonValue(TqString(kClientId)), true, false);
            // Nothing connects by itself between the steps of a test.
            agent.wsAutoReconnect_ = false;
        });
    }
    // Signed in, the first forced poll over (it registers the device), polling stopped.
    bool signInQuietly() {
        // Every step runs on the agent's thread through on(), and until() polls a condition there.
        // The first failing wait ends the sign-in with false.
        on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, kPassword); });
        if (!until([&] { return agent->userAuthStatus_ == "ready"; }))
            return false;
        if (!until([&] { return agent->vpnCatalogStatus_ == "ready"; }) || !requestsSettled())
            return false;
        // Stopping the poll timer keeps later polls out of the request counts. The second
        // requestsSettled lets any request begun before the stop finish.
        on([&] { agent->userDataPollTimer_->stop(); });
        return requestsSettled();
    }
    // The agent's log file is named after the object, inside the environment's directory.
    std::string logPath() override { return env.dir().file(object.toStdString() + ".log"); }
    // The saved user configuration is stored under the environment root as "<sanitized
    // system>_tunvpn_<object>.json".
    std::string userFile() const {
        return env.root("user/" + TqRemoteObject::sanitizeNsForFile_(env.system()).toStdString() + "_tunvpn_" +
                        object.toStdString() + ".json");
    }
    // Returns the text of the last "__config__|<object>" message at the agent's registry address,
    // or an empty string if none was published.
    std::string publishedConfig() {
        tq::ipc::Registry address{env.system(), TqRemoteObject::buildObjectFqn("tunvpn", object)};
        std::tuple<unsigned long, TqString> message;
        return tqtest::lastMessage(address, TqString("__config__|") + object, message)
                   ? std::get<1>(message).toStdString()
                   : std::string();
    }
    // Where the secret store keeps the device token. The file exists only while a token is stored.
    static std::string secretFile() {
        return TqVolt("ORVEX", "OrvexVpnAgent", "vpnDeviceToken").secretPath("deviceToken").toStdString();
    }
    std::string issuedToken() const { return server.device(kWorkspace, kClientId)["deviceToken"].toString().toStdString(); }
    // The token is read on the agent's thread, like every other agent member here.
    std::string memoryToken() {
        std::string token;
        on([&] { token = agent->wsDeviceToken_.toStdString(); });
        return token;
    }
    // The token appears in neither the saved user configuration (once its deferred save ran) nor
    // the published configuration.
    void expectTokenOnlyInTheStore(const std::string& token) {
        // An empty token would make every "not found" check below pass trivially.
        ASSERT_FALSE(token.empty());
        // Changing the verbosity forces a save. Once "verbosity" shows up in the file, the
        // deferred save has run, so the token's absence from the file means something.
        on([&] { agent->setConfigValue("log/verbosity", TqJsonValue(2), true, true); });
        ASSERT_TRUE(tqtest::waitFor([&] { return tqtest::readText(userFile()).find("verbosity") != std::string::npos; }));
        EXPECT_EQ(tqtest::readText(userFile()).find(token), std::string::npos) << tqtest::readText(userFile());
        const std::string published = publishedConfig();
        EXPECT_NE(published.find("verbosity"), std::string::npos) << published;
        EXPECT_EQ(published.find(token), std::string::npos) << published;
        EXPECT_EQ(logText().find(token), std::string::npos);
        // The secret file must hold exactly the token and nothing else. readFileBytes gives no
        // value when the file is missing, which fails the check.
        EXPECT_EQ(tqtest::readFileBytes(secretFile()).value_or(""), token);
    }
};

} // namespace

TEST_F(OrvexVpnAgentDeviceTest, RegistrationCarriesTheIdentityAndServesEveryCallerOnce) {
    construct();
    ASSERT_TRUE(signInQuietly());
    // The forced first poll found no record and registered the device.
    EXPECT_EQ(server.device(kWorkspace, kClientId)["registrations"].toInt(), 1);
    EXPECT_EQ(occurrences(logText(), "Registered local device in workspace"), 1u) << logText();
    // Drops the requests recorded so far, so the counts below see only the two calls that follow.
    server.clear();

    std::vector<std::string> outcomes;
    on([&] {
        // Both callers start before any reply arrives. The checks below expect one POST in all,
        // with true reported to each caller in call order.
        EXPECT_TRUE(agent->ensureLocalDeviceRegistered_([&](bool ok) { outcomes.push_back(ok ? "1:true" : "1:false"); }));
        EXPECT_TRUE(agent->ensureLocalDeviceRegistered_([&](bool ok) { outcomes.push_back(ok ? "2:true" : "2:false"); }));
    });
    ASSERT_TRUE(requestsSettled());
    on([&] { EXPECT_EQ(outcomes, (std::vector<std::string>{"1:true", "2:true"})); });
    const auto posts = server.requests(kDevicePath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(occurrences(logText(), "Local device already registered in workspace"), 1u);

    // The e2ee members are the device's identity.
    const TqJsonObject body = parseObject(posts[0].body);
    on([&] {
        const DeviceIdentitySnapshot& identity = agent->meshIdentity_.snapshot();
        EXPECT_EQ(body["e2eeIdentityPubKey"].toString(), identity.identityPublicKey);
        EXPECT_EQ(body["e2eeStaticEncPubKey"].toString(), identity.staticEncryptionPublicKey);
        EXPECT_EQ(body["e2eeFingerprint"].toString(), identity.fingerprint);
        EXPECT_EQ(body["e2eeKeyVersion"].toInt(), identity.keyVersion);
        EXPECT_TRUE(body["e2eeCapable"].toBool());
        EXPECT_EQ(body["e2eeDataTransportPreference"].toString().toStdString(), "auto");
        EXPECT_EQ(body["e2eeSupportedTransports"].toString().toStdString(), "wss,udp");
        EXPECT_EQ(body["machineName"].toString(), agent->machineName_);
        EXPECT_EQ(body["platform"].toString().toStdString(), "linux");
        // Exactly ten members, so the body carries nothing beyond the identity, capability and
        // machine fields checked above.
        EXPECT_EQ(body.size(), 10u);
    });
    // A disabled record stores no token, however many it carries.
    EXPECT_TRUE(memoryToken().empty());
    EXPECT_FALSE(std::filesystem::exists(secretFile()));

    // A failing registration reports false to each caller and logs the service's text.
    ASSERT_TRUE(server.script("POST", kDevicePath, 500, R"({"error":"Registry offline"})"));
    outcomes.clear();
    on([&] { agent->ensureLocalDeviceRegistered_([&](bool ok) { outcomes.push_back(ok ? "true" : "false"); }); });
    ASSERT_TRUE(requestsSettled());
    on([&] { EXPECT_EQ(outcomes, std::vector<std::string>{"false"}); });
    EXPECT_NE(logText().find("Unable to register local device: Registry offline"), std::string::npos);

    // Signed out: false at once, nothing sent, nothing logged.
    on([&] {
        // Clearing the session token stands in for being signed out. The callback runs before
        // ensureLocalDeviceRegistered_ returns, since "called" is already true within the same
        // on().
        agent->userSessionToken_.clear();
        bool called = false;
        EXPECT_FALSE(agent->ensureLocalDeviceRegistered_([&](bool ok) { called = !ok; }));
        EXPECT_TRUE(called);
        // The word "signed out" is passed as a reason. Checking afterwards that it never reached
        // the log shows the call gave up before logging.
        EXPECT_FALSE(agent->recoverAssignedDeviceToken_("signed out"));
    });
    EXPECT_EQ(logText().find("signed out"), std::string::npos);
}

TEST_F(OrvexVpnAgentDeviceTest, AssignmentStoresTheTokenOnlyInTheSecretStoreAndFollowsActions) {
    construct();
    ASSERT_TRUE(signInQuietly());
    server.clear();
    // The hotspot id is padded with spaces. The action body checked below carries it trimmed to
    // "h1".
    on([&] { EXPECT_TRUE(agent->setEndpointVpnState(" h1 ", kClientId, true)); });
    // The action is followed by the record, which selects h1 with the issued token.
    ASSERT_TRUE(until([&] { return agent->wsHotspot_ == "h1" && !agent->wsDeviceToken_.isEmpty(); })) << logText();
    ASSERT_TRUE(requestsSettled());
    const auto actions = server.requests(std::string(kDevicePath) + "/actions");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].body, R"({"action": "vpn-start","hotspotId": "h1"})");
    const std::string token = issuedToken();
    EXPECT_EQ(memoryToken(), token);
    on([&] {
        EXPECT_EQ(agent->wsHost_.toStdString(), "wss://127.0.0.1:1/h1");
        EXPECT_TRUE(agent->startupConnectWs_);
        EXPECT_FALSE(agent->wsDeviceTokenIssuedAt_.isEmpty());
        // The masked form keeps the first three characters and the last four, with four asterisks
        // between; for example, "abcdefghij" becomes "abc****ghij".
        EXPECT_EQ(agent->wsDeviceTokenMasked_.toStdString(), token.substr(0, 3) + "****" + token.substr(token.size() - 4));
    });
    EXPECT_NE(logText().find("Remote policy selected hotspot: h1"), std::string::npos);
    expectTokenOnlyInTheStore(token);

    // A restart reads the token back from the secret store alone.
    destroy();
    EXPECT_EQ(tqtest::readText(userFile()).find(token), std::string::npos);
    construct();
    EXPECT_EQ(memoryToken(), token);
    on([&] { EXPECT_EQ(agent->wsHotspot_.toStdString(), "h1"); });
    expectTokenOnlyInTheStore(token);

    // vpn-stop: the record disables the session, the token and the target go.
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "ready"; }));
    on([&] { agent->userDataPollTimer_->stop(); });
    ASSERT_TRUE(requestsSettled());
    // vpn-stop for h1 on this device. The record that follows disables the session and clears the
    // target, the token and the secret file.
    on([&] { EXPECT_TRUE(agent->setEndpointVpnState("h1", kClientId, false)); });
    ASSERT_TRUE(until([&] { return agent->wsHotspot_.isEmpty() && agent->wsDeviceToken_.isEmpty(); })) << logText();
    EXPECT_NE(logText().find("Remote policy disabled local VPN session"), std::string::npos);
    EXPECT_NE(logText().find("Disconnecting local hotspot"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(secretFile()));
    on([&] {
        EXPECT_TRUE(agent->wsHost_.isEmpty());
        EXPECT_FALSE(agent->startupConnectWs_);
        EXPECT_TRUE(agent->wsDeviceTokenMasked_.isEmpty());
        EXPECT_TRUE(agent->wsDeviceTokenIssuedAt_.isEmpty());
    });
}

TEST_F(OrvexVpnAgentDeviceTest, ARotatedTokenIsFetchedByARegistration) {
    construct();
    ASSERT_TRUE(signInQuietly());
    on([&] { agent->setEndpointVpnState("h1", kClientId, true); });
    ASSERT_TRUE(until([&] { return !agent->wsDeviceToken_.isEmpty(); }));
    ASSERT_TRUE(requestsSettled());
    const std::string first = memoryToken();
    const int registrations = server.device(kWorkspace, kClientId)["registrations"].toInt();

    // Same issued-at, no token in the record: the stored token stays, nothing is saved.
    ASSERT_TRUE(server.rotateToken(kWorkspace, kClientId));
    // The argument true asks for a forced refresh. The wait below ends only once the agent holds a
    // token that differs from the first one.
    on([&] { EXPECT_TRUE(agent->refreshLocalDeviceAssignment_(true)); });
    ASSERT_TRUE(until([&] { return agent->wsDeviceToken_.toStdString() != first && !agent->wsDeviceToken_.isEmpty(); }))
        << logText();
    ASSERT_TRUE(requestsSettled());
    EXPECT_NE(logText().find("Refreshing device-scoped VPN token: Workspace rotated the VPN device token"),
              std::string::npos);
    EXPECT_NE(logText().find("Device token refresh completed"), std::string::npos);
    // Exactly one more registration shows that the new token was fetched by a registration POST.
    EXPECT_EQ(server.device(kWorkspace, kClientId)["registrations"].toInt(), registrations + 1);
    EXPECT_EQ(memoryToken(), issuedToken());
    expectTokenOnlyInTheStore(issuedToken());
}

TEST_F(OrvexVpnAgentDeviceTest, EndpointActionsRetryOnceAfterRegisteringThisDevice) {
    construct();
    ASSERT_TRUE(signInQuietly());
    const std::string actions = std::string(kDevicePath) + "/actions";
    struct Case {
        const char* name;
        const char* device;
        // Scripted 404 answers given before the service's own answer. In the first case, one 404
        // is followed by the service's own success.
        int notFound; // scripted 404 answers before the service's own
        std::size_t actionPosts;
        std::size_t registrations;
        const char* status;
        const char* error;
    } cases[] = {
        {"this device, one 404", kClientId, 1, 2, 1, "ready", ""},
        {"this device, two 404", kClientId, 2, 2, 1, "error", "Unable to update endpoint (HTTP 404)"},
        {"another device", "other-dev", 1, 1, 0, "error", "Unable to update endpoint (HTTP 404)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear();
        const std::string path = "/api/workspaces/ws%201/devices/" + std::string(c.device) + "/actions";
        ASSERT_TRUE(server.script("POST", path, 404, "{}", c.notFound));
        on([&] { EXPECT_TRUE(agent->setEndpointVpnState("h2", c.device, false)); });
        // The action's status leaves "loading" only once an outcome is known.
        ASSERT_TRUE(until([&] { return agent->vpnEndpointsStatus_ != "loading"; }));
        ASSERT_TRUE(requestsSettled());
        EXPECT_EQ(server.count(path), c.actionPosts);
        std::size_t registrations = 0;
        // Only POSTs to the device path are registrations. GETs of the record are not counted.
        for (const auto& r : server.requests(kDevicePath))
            registrations += r.method == "POST";
        EXPECT_EQ(registrations, c.registrations);
        on([&] {
            EXPECT_EQ(agent->vpnEndpointsStatus_.toStdString(), c.status);
            EXPECT_EQ(agent->vpnEndpointsError_.toStdString(), c.error);
        });
    }
    // Two actions at once: only the second one's reply counts; an empty hotspot sends the action alone.
    // (The first goes to another device, so that its scripted, slower failure is told apart.)
    server.clear();
    const std::string otherActions = "/api/workspaces/ws%201/devices/other-dev/actions";
    // The other device's action fails once with HTTP 500 and answers late, so a reply from the
    // first call would show up as the error "first".
    ASSERT_TRUE(server.script("POST", otherActions, 500, R"({"error":"first"})", 1, 300));
    on([&] {
        agent->setEndpointVpnState("h1", "other-dev", true);
        // A hotspot of only spaces sends the action with no hotspotId, as the exact body below
        // shows.
        agent->setEndpointVpnState("  ", kClientId, false);
    });
    ASSERT_TRUE(requestsSettled());
    ASSERT_EQ(server.count(otherActions), 1u);
    const auto sent = server.requests(actions);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"action": "vpn-stop"})");
    // The first call's failure must not show through: the error stays empty and the status is not
    // "error".
    on([&] {
        EXPECT_EQ(agent->vpnEndpointsError_.toStdString(), "");
        EXPECT_NE(agent->vpnEndpointsStatus_.toStdString(), "error");
    });
}

TEST_F(OrvexVpnAgentDeviceTest, SignOutDuringATokenRefreshLeavesNothingBlocked) {
    construct();
    ASSERT_TRUE(signInQuietly());
    // Scripted as one reply, delayed by 1500, so the sign-out below lands while the refresh is
    // still in flight.
    ASSERT_TRUE(server.script("POST", kDevicePath, 201, R"({"desiredVpnEnabled": true, "assignedHotspotId": "h1",
        "assignedHotspotDeviceToken": "late-token"})", 1, 1500));
    on([&] {
        EXPECT_TRUE(agent->recoverAssignedDeviceToken_("test refresh"));
        EXPECT_TRUE(agent->deviceTokenRefreshInFlight_);
        // Signing out while the refresh is pending must clear the in-flight flag, so a later
        // refresh is not refused.
        EXPECT_TRUE(agent->logoutUser());
    });
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "logged_out"; }));
    on([&] { EXPECT_FALSE(agent->deviceTokenRefreshInFlight_); });
    ASSERT_TRUE(requestsSettled());
    // The late reply was dropped: no token, no target.
    EXPECT_EQ(memoryToken(), "");
    EXPECT_EQ(logText().find("late-token"), std::string::npos);
    // No refresh line at all, neither completion nor failure, comes from the dropped reply.
    EXPECT_EQ(occurrences(logText(), "Device token refresh"), 0u) << logText();

    // Signed in again, a refresh runs to its end.
    ASSERT_TRUE(signInQuietly());
    // After signing in again the flag is clear, so a new refresh starts and reaches "completed".
    on([&] { EXPECT_TRUE(agent->recoverAssignedDeviceToken_("again")); });
    ASSERT_TRUE(until([&] { return !agent->deviceTokenRefreshInFlight_; }));
    EXPECT_NE(logText().find("Device token refresh completed"), std::string::npos) << logText();
}

TEST_F(OrvexVpnAgentDeviceTest, HostileRecordsStoreNoToken) {
    construct();
    ASSERT_TRUE(signInQuietly());
    // Each record gives a field of the wrong JSON kind, or is not an object at all: a string flag,
    // an object id, a null or array token, an array id, or an array or string root.
    const char* records[] = {
        R"({"desiredVpnEnabled": "yes", "assignedHotspotId": "h1", "assignedHotspotDeviceToken": "t-string-flag"})",
        R"({"desiredVpnEnabled": true, "assignedHotspotId": {"id": "h1"}, "assignedHotspotDeviceToken": "t-object"})",
        R"({"desiredVpnEnabled": true, "assignedHotspotId": "h1", "assignedHotspotDeviceToken": null,
            "assignedHotspotWsUrl": [1]})",
        R"({"desiredVpnEnabled": [], "vpnEnabled": true, "assignedHotspotId": "h1", "assignedHotspotDeviceToken": [1]})",
        R"([1, 2, 3])",
        R"("text")",
    };
    for (const char* text : records) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(server.script("GET", kDevicePath, 200, text));
        on([&] { agent->refreshLocalDeviceAssignment_(false); });
        ASSERT_TRUE(requestsSettled());
        // Whatever follows (a registration may be asked for), "null" and the texts of the
        // record's wrong kinds never become the token.
        ASSERT_TRUE(requestsSettled());
        const std::string token = memoryToken();
        // A registration that follows may legitimately bring the service's issued token; anything
        // else must leave the token empty.
        EXPECT_TRUE(token.empty() || token == issuedToken()) << token;
        EXPECT_NE(token, "null");
    }
}

TEST_F(OrvexVpnAgentDeviceTest, AHandWrittenTokenIsDiscardedAtStartUp) {
    std::filesystem::create_directories(std::filesystem::path(userFile()).parent_path());
    // Writes a token into the user configuration by hand, where a stored token should never be
    // kept.
    tqtest::writeText(userFile(), R"({"ws": {"device_token": "hand-written-token"}})");
    construct();
    EXPECT_EQ(memoryToken(), "");
    EXPECT_FALSE(std::filesystem::exists(secretFile()));
    // The next save rewrites the file without the hand-written token.
    ASSERT_TRUE(tqtest::waitFor([&] { return tqtest::readText(userFile()).find("hand-written") == std::string::npos; }));
    // Only spaces clear a stored token.
    on([&] {
        // Surrounding spaces are trimmed, both in memory and in the stored secret.
        EXPECT_TRUE(agent->persistDeviceTokenSecret_("  tok-77  "));
        EXPECT_EQ(agent->wsDeviceToken_.toStdString(), "tok-77");
    });
    EXPECT_EQ(tqtest::readFileBytes(secretFile()).value_or(""), "tok-77");
    on([&] {
        // A value of only spaces trims to empty, which clears the token and deletes the secret
        // file.
        EXPECT_TRUE(agent->persistDeviceTokenSecret_("   "));
        EXPECT_TRUE(agent->wsDeviceToken_.isEmpty());
    });
    EXPECT_FALSE(std::filesystem::exists(secretFile()));
}

TEST_F(OrvexVpnAgentDeviceTest, HotspotCommands) {
    construct();
    ASSERT_TRUE(signInQuietly());
    on([&] {
        // The catalogue's "https://127.0.0.1:1/h1/" becomes the runtime URL without a warning.
        EXPECT_TRUE(agent->connectHotspot("Hotspot h1"));
        EXPECT_EQ(agent->wsHost_.toStdString(), "wss://127.0.0.1:1/h1");
        EXPECT_EQ(agent->wsHotspot_.toStdString(), "h1");
        // An unknown hotspot fails and sets the catalogue error rather than the auth error.
        EXPECT_FALSE(agent->connectHotspot("nope"));
        EXPECT_EQ(agent->vpnCatalogError_.toStdString(), "Selected VPN not found in this workspace");
    });
    EXPECT_NE(logText().find("Activating local hotspot: h1"), std::string::npos);
    EXPECT_EQ(logText().find("WARNING: Runtime URL does not include"), std::string::npos);
    on([&] {
        // Disconnecting clears the target, marks the disconnect as manual and turns off connecting
        // at startup.
        EXPECT_TRUE(agent->disconnectHotspot());
        EXPECT_FALSE(agent->hasConfiguredWsTarget_());
        EXPECT_TRUE(agent->wsManualDisconnect_);
        EXPECT_FALSE(agent->startupConnectWs_);
        agent->wsHotspot_ = "only-a-hotspot";
        // A hotspot alone, with no host, already counts as a configured target.
        EXPECT_TRUE(agent->hasConfiguredWsTarget_());
        agent->userSessionToken_.clear();
        // Without a session token, even a known hotspot is refused, with an authentication error.
        EXPECT_FALSE(agent->connectHotspot("h1"));
        EXPECT_EQ(agent->userAuthError_.toStdString(), "Authentication required");
    });
}
