// The agent's account client against the stand-in account service over HTTPS: the request road,
// sign-in, the stored session, the state texts, the catalogue and endpoint lists and the polling.

#include "agent/orvexaccountapi.h"
#include "agent/orvexvpnagent.h"

#include "core/fs/tqvolt.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/accountagenttest.h"
#include "support/orvexagenttest.h"
#include "support/tqaccountserver.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqslotio.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The address the account server knows after seedServer; the tests expect it back in the sign-in
// body, the state texts and the stored session.
constexpr const char* kEmail = "ann@example.org";
// SignInLoadsTheProfileKeepsTheSessionAndStartsPolling checks that the login body carries it byte
// for byte, blanks included.
constexpr const char* kPassword = " p w "; // blanks stay: a password is never trimmed

// Each fixture gets a name of its own: the counter starts at 0, so the first fixture of the
// process is Account0 and the next Account1. The counter is static and atomic, so no two fixtures
// of this process share a name, whichever thread makes them.
TqString uniqueAccountObject() {
    static std::atomic<int> counter{0};
    return TqString("Account") + TqString::number(counter++);
}

// Turns a state text or the settings file into its top-level object for field checks.
TqJsonObject parseObject(const std::string& text) {
    return TqJsonDocument::fromJson(text).root().toObject();
}

// Reads a field as text with an empty default. An absent or non-text field therefore compares
// equal to "", so checks for an empty error or workspace also pass when the key is missing.
std::string str(const TqJsonValue& value) {
    return value.toString(TqString()).toStdString();
}

TqJsonArray hotspotList(std::initializer_list<const char*> ids) {
    TqJsonArray list;
    for (const char* id : ids) {
        TqJsonObject hotspot;
        hotspot["id"] = TqJsonValue(id);
        hotspot["name"] = TqJsonValue(std::string("Hotspot ") + id);
        hotspot["wsUrl"] = TqJsonValue(std::string("wss://hs.example/") + id);
        list.append(TqJsonValue(hotspot));
    }
    return list;
}

// Every device gets the same address; the tests count devices and read clientId, never the
// address.
TqJsonArray deviceList(std::initializer_list<const char*> ids) {
    TqJsonArray list;
    for (const char* id : ids) {
        TqJsonObject device;
        device["clientId"] = TqJsonValue(id);
        device["vpnIp"] = TqJsonValue("10.9.0.2");
        list.append(TqJsonValue(device));
    }
    return list;
}

// One agent on a loop thread with its HOME, configuration root and shared memory of its own, and
// the stand-in account service it talks to over HTTPS with a CA made for the test.
class OrvexVpnAgentAccountTest : public tqtest::AccountAgentTest {
protected:
    // Hands the base fixture a fresh object name and the name of the agent's loop thread.
    OrvexVpnAgentAccountTest() : AccountAgentTest(uniqueAccountObject(), "account-loop") {}

    // The workspace id holds a blank, so every path the agent builds from it must carry it as %20
    // ("ws%201"). h1 has two devices and h2 one; the endpoint tests count on exactly these
    // numbers, and on h2's only device being dev-c.
    void seedServer() override {
        ASSERT_TRUE(server.addUser(kEmail, kPassword, "ws 1", "member", displayName("Ann Lee")));
        ASSERT_TRUE(server.setHotspots("ws 1", hotspotList({"h1", "h2"})));
        ASSERT_TRUE(server.setDevices("ws 1", "h1", deviceList({"dev-a", "dev-b"})));
        ASSERT_TRUE(server.setDevices("ws 1", "h2", deviceList({"dev-c"})));
    }

    // Extra profile fields for addUser; the tests expect "Ann Lee" back in the auth text, the
    // agent's fields and the stored session.
    static TqJsonObject displayName(const char* name) {
        TqJsonObject extra;
        extra["displayName"] = TqJsonValue(name);
        return extra;
    }

    // Reads the field on the agent's thread through on(), so the read never races with the loop
    // that changes it.
    std::string status() {
        std::string s;
        on([&] { s = agent->userAuthStatus_.toStdString(); });
        return s;
    }
    // Same as status(): a read on the agent's thread.
    std::string authError() {
        std::string s;
        on([&] { s = agent->userAuthError_.toStdString(); });
        return s;
    }
    // An empty base means the server's HTTPS base URL. The wait ends when the status leaves
    // "authenticating". The result is true only if the status is then "ready", so "error",
    // "reconnecting" and "logged_out" all count as failure.
    bool signIn(const std::string& base = std::string()) {
        on([&] { agent->loginUser(TqString(base.empty() ? server.baseUrl() : base), kEmail, kPassword); });
        return until([&] { return agent->userAuthStatus_ != "authenticating"; }) && status() == "ready";
    }
    // The newest text on one of the agent's channels, as a console reads it from shared memory.
    std::string channelText(const char* name) {
        // The registry is built from the environment's system and the object's full name under
        // "tunvpn", the same name a console would build. A new Signal is made on each call, so
        // every call maps the channel afresh.
        tq::ipc::Registry registry{env.system(), TqRemoteObject::buildObjectFqn("tunvpn", object)};
        tq::ipc::Signal<TqString> channel(registry, name);
        // Stays a default TqString if no text is ever read, so the method then returns an empty
        // string.
        std::tuple<TqString> value;
        // With seen at 0, readSlot takes whatever text the slot holds at the time rather than
        // waiting for a newer one.
        std::uint64_t seen = 0;
        // The result of the wait is not checked: after 2 s without a readable slot the empty value
        // above is returned, and the caller's comparison fails on it.
        tqtest::waitFor([&] { return tqtest::readSlot(channel.mapping()->layout(), seen, value); }, 2s);
        return std::get<0>(value).toStdString();
    }
    // Parsed form of channelText, for field checks.
    TqJsonObject channelState(const char* name) { return parseObject(channelText(name)); }
    // Runs `action` on the agent's thread in the first look that finds `condition`, so that nothing
    // the agent does can come between the two.
    bool when(std::function<bool()> condition, std::function<void()> action) {
        // The flag keeps the action to one run, even if until() calls the lambda again after the
        // condition has held.
        bool done = false;
        // Returns false if the condition never holds before until() gives up; the action has then
        // never run.
        return until([&] {
            if (!done && condition()) {
                action();
                done = true;
            }
            return done;
        });
    }
    // The agent's log goes into the environment's directory; logText and logTextOnLoop read it
    // back.
    std::string logPath() override { return env.dir().file("agent.log"); }
    // A missing file reads as empty, so searching it for "userSession" finds nothing, and the
    // tests take that as no stored session.
    std::string settingsText() const {
        return tqtest::readFileBytes(home.file("ORVEX/OrvexVpnAgent/settings.json")).value_or("");
    }
    // Where the agent keeps the session token, apart from the settings; the tests check this
    // file's mode (0600) and its presence after a sign-out.
    std::string tokenFile() const {
        return TqVolt("ORVEX", "OrvexVpnAgent", "userSession").secretPath("token").toStdString();
    }
};

// Waits for a condition that asks the stand-in service: its answers cost the service a connection.
template <typename Condition> bool eventually(Condition&& condition, std::chrono::milliseconds timeout = 60s) {
    // Passes the condition on unchanged and polls every 10 ms; a full 60 s wait therefore asks the
    // server at most about 6000 times.
    return tqtest::waitFor(std::forward<Condition>(condition), timeout, 10ms);
}

// What one dispatched request ended with, noted on the agent's thread.
struct Ended {
    // Counts completions, so a test can tell a request that ended twice from one that ended once.
    int calls = 0;
    // The last result handed to the callback.
    OrvexVpnAgent::UserHttpResult_ result;
    // Set only by the tests that time a completion.
    std::chrono::steady_clock::time_point at;
};

} // namespace

// ---- The request road

TEST_F(OrvexVpnAgentAccountTest, RequestsCarryTheHeadersAndBodiesTheirMethodWants) {
    // Builds the agent on its loop; none of its own requests interfere, since no session is held
    // yet.
    construct();
    // One record per request, so each callback's count can be checked on its own.
    Ended get, post, signInPost, anonymous;
    on([&] {
        // The session's base is set equal to the request base; only then does the held token go
        // along with a request, as the checks below show.
        agent->userApiBaseUrl_ = TqString(server.baseUrl());
        agent->userSessionBaseUrl_ = agent->userApiBaseUrl_;
        // The blanks around the token are trimmed before use: the server sees "Bearer tok-1".
        agent->userSessionToken_ = "  tok-1  ";
        // Each callback holds a reference to its record. The records live on the test's stack and
        // outlive the requests, because the test waits for requestsSettled before it reads them.
        auto note = [](Ended& into) {
            return [&into](OrvexVpnAgent::UserHttpResult_ const& r) {
                ++into.calls;
                into.result = r;
            };
        };
        // A path without a leading slash still reaches /api/probe/get. The body and content type
        // given to a GET are dropped: the server sees an empty body and no content-type header.
        agent->dispatchUserHttpRequest_(TqHttpClient::Get, "api/probe/get", TqByteArray("ignored"), "text/plain",
                                        note(get));
        // With an empty content type a POST still goes as application/json.
        agent->dispatchUserHttpRequest_(TqHttpClient::Post, "/api/probe/post", TqByteArray("{\"a\": 1}"), TqString(),
                                        note(post));
        // The last argument false sends this one without authorization, the way a sign-in request
        // goes, even though a token is held for this very base.
        agent->dispatchUserHttpRequest_(TqHttpClient::Post, "/api/probe/login", TqByteArray("{}"), "application/json",
                                        note(signInPost), false);
    });
    // The first three must end before the token is cleared, so the clearing can only bear on the
    // DELETE below.
    ASSERT_TRUE(requestsSettled());
    on([&] {
        // With no token held, the DELETE carries no authorization even though it leaves the last
        // argument at its default.
        agent->userSessionToken_.clear();
        // Exercises a fourth method, so the server's record shows the verb is passed through as
        // given.
        agent->dispatchUserHttpRequest_(TqHttpClient::Delete, "/api/probe/anonymous", TqByteArray(), TqString(),
                                        [&](OrvexVpnAgent::UserHttpResult_ const& r) {
                                            ++anonymous.calls;
                                            anonymous.result = r;
                                        });
    });
    ASSERT_TRUE(requestsSettled());

    on([&] {
        // Each of the four requests reached the server and ended exactly once.
        for (Ended* e : {&get, &post, &signInPost, &anonymous}) {
            EXPECT_EQ(e->calls, 1);
            EXPECT_TRUE(e->result.transportOk);
            EXPECT_EQ(e->result.errorCode, 0);
            EXPECT_EQ(e->result.httpStatus, 404); // the service knows none of these paths
            EXPECT_EQ(e->result.body.toStdString(), R"({"error":"Not found"})");
            EXPECT_EQ(e->result.headers.value("content-type").toStdString(), "application/json");
            // The message comes from the "error" field of the JSON body; the fallback is used only
            // when the body gives none.
            EXPECT_EQ(agent->userResponseErrorMessage_(e->result, "Fallback").toStdString(), "Not found");
        }
    });
    // What the server recorded is checked apart from what the agent saw.
    const auto seenGet = server.requests("/api/probe/get");
    ASSERT_EQ(seenGet.size(), 1u);
    EXPECT_EQ(seenGet[0].method, "GET");
    // Trimmed token, and a JSON accept header even on a GET.
    EXPECT_EQ(seenGet[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seenGet[0].header("accept"), "application/json");
    EXPECT_EQ(seenGet[0].body, "");
    EXPECT_FALSE(seenGet[0].hasHeader("content-type"));

    const auto seenPost = server.requests("/api/probe/post");
    ASSERT_EQ(seenPost.size(), 1u);
    EXPECT_EQ(seenPost[0].header("content-type"), "application/json");
    EXPECT_EQ(seenPost[0].body, "{\"a\": 1}");
    EXPECT_EQ(seenPost[0].header("authorization"), "Bearer tok-1");

    // The token is held and the base matches, yet the request dispatched with false carries none.
    const auto seenLogin = server.requests("/api/probe/login");
    ASSERT_EQ(seenLogin.size(), 1u);
    EXPECT_FALSE(seenLogin[0].hasHeader("authorization"));

    const auto seenAnonymous = server.requests("/api/probe/anonymous");
    ASSERT_EQ(seenAnonymous.size(), 1u);
    EXPECT_EQ(seenAnonymous[0].method, "DELETE");
    EXPECT_FALSE(seenAnonymous[0].hasHeader("authorization"));
}

// Requests that cannot leave end before dispatchUserHttpRequest_ returns; one refused by the
// network ends later, once.
TEST_F(OrvexVpnAgentAccountTest, RequestsThatCannotBeSentEndAtOnce) {
    // No session is involved: every case below sets the base URL directly.
    construct();
    struct Case {
        const char* name;
        TqHttpClient::Method method;
        std::string base;
        bool requireSecure;
        int code;
        const char* text;
    } const cases[] = {
        {"options", TqHttpClient::Options, server.baseUrl(), true, -1, "Request transport failed"},
        {"unusable URL", TqHttpClient::Get, "https://localhost:99999", true, -1, "Request transport failed"},
        {"plain HTTP refused", TqHttpClient::Get, server.plainBaseUrl(), true, OrvexAccountApi::kInsecureTransportError,
         "Secure transport required"},
    };
    // Each case dispatches and checks in the same task, so calls being 1 before the task ends
    // shows the callback ran before dispatchUserHttpRequest_ returned.
    for (const Case& c : cases) {
        on([&] {
            agent->userApiBaseUrl_ = TqString(c.base);
            agent->vpnRequireSecureTransport_ = c.requireSecure;
            Ended ended;
            agent->dispatchUserHttpRequest_(c.method, "/api/app/me", TqByteArray(), TqString(),
                                            [&](OrvexVpnAgent::UserHttpResult_ const& r) {
                                                ++ended.calls;
                                                ended.result = r;
                                            });
            EXPECT_EQ(ended.calls, 1) << c.name;
            EXPECT_FALSE(ended.result.transportOk) << c.name;
            EXPECT_EQ(ended.result.errorCode, c.code) << c.name;
            EXPECT_EQ(ended.result.httpStatus, 0) << c.name;
            // With an empty fallback the message is the case's own text; for the insecure case it
            // is the one loginUser shows too.
            EXPECT_EQ(agent->userResponseErrorMessage_(ended.result, TqString()).toStdString(), c.text) << c.name;
        });
    }
    // None of the three cases reached the server.
    ASSERT_TRUE(requestsSettled());
    EXPECT_EQ(server.count("/api/app/me"), 0u);

    Ended refused;
    on([&] {
        // Nothing listens on the port from closedPort, so the connection is refused by the network
        // rather than rejected before sending.
        agent->userApiBaseUrl_ = TqString("https://127.0.0.1:" + std::to_string(tqtest::closedPort("127.0.0.1")));
        agent->dispatchUserHttpRequest_(TqHttpClient::Get, "/x", TqByteArray(), TqString(),
                                        [&](OrvexVpnAgent::UserHttpResult_ const& r) {
                                            ++refused.calls;
                                            refused.result = r;
                                        });
    });
    // Here the end comes from the loop later, so the test waits for it instead of checking inside
    // the dispatching task.
    ASSERT_TRUE(until([&] { return refused.calls > 0; }));
    on([&] {
        EXPECT_FALSE(refused.result.transportOk);
        EXPECT_NE(refused.result.errorCode, 0);
        // A refused connection has no body and is no time-out, so the fallback text comes back as
        // it is, without a "(timeout)" suffix.
        EXPECT_EQ(agent->userResponseErrorMessage_(refused.result, "Login request failed").toStdString(),
                  "Login request failed");
    });
}

// A reply held past 12 s is abandoned with the time-out; a request that failed at once is not
// completed again when its own timer would have fired meanwhile.
TEST_F(OrvexVpnAgentAccountTest, TimeOutAfterTwelveSecondsEndsTheRequestOnce) {
    construct();
    // One reply, held back 30000 ms, far past the agent's 12 s limit.
    ASSERT_TRUE(server.script("GET", "/api/slow", 200, R"({"late": true})", 1, 30000));
    Ended slow, failedEarly;
    // Taken in the same task as the dispatch, so the measured time runs from the dispatch to the
    // completion.
    std::chrono::steady_clock::time_point started;
    on([&] {
        agent->userApiBaseUrl_ = TqString(server.baseUrl());
        started = std::chrono::steady_clock::now();
        agent->dispatchUserHttpRequest_(TqHttpClient::Get, "/api/slow", TqByteArray(), TqString(),
                                        [&](OrvexVpnAgent::UserHttpResult_ const& r) {
                                            ++slow.calls;
                                            slow.result = r;
                                            slow.at = std::chrono::steady_clock::now();
                                        });
        // The base is switched to a refused port for one request and then set back, so the slow
        // request and the refused one run side by side.
        const TqString base = agent->userApiBaseUrl_;
        agent->userApiBaseUrl_ = TqString("https://127.0.0.1:" + std::to_string(tqtest::closedPort("127.0.0.1")));
        // This one fails soon; its count must still be 1 after the slow request's 12 s have
        // passed.
        agent->dispatchUserHttpRequest_(TqHttpClient::Get, "/api/refused", TqByteArray(), TqString(),
                                        [&](OrvexVpnAgent::UserHttpResult_ const&) { ++failedEarly.calls; });
        agent->userApiBaseUrl_ = base;
    });
    // Waits for the time-out; the refused request's count is read only after all requests settled.
    ASSERT_TRUE(until([&] { return slow.calls > 0; }));
    ASSERT_TRUE(requestsSettled());
    on([&] {
        EXPECT_EQ(slow.calls, 1);
        EXPECT_EQ(failedEarly.calls, 1);
        // A time-out reports no transport success, no status, no body and no headers; only the
        // code tells it apart.
        EXPECT_FALSE(slow.result.transportOk);
        EXPECT_EQ(slow.result.errorCode, OrvexAccountApi::kTimeoutError);
        EXPECT_EQ(slow.result.httpStatus, 0);
        EXPECT_TRUE(slow.result.body.isEmpty());
        EXPECT_TRUE(slow.result.headers.isEmpty());
        // With a fallback, " (timeout)" is appended to it; the program test looks for that suffix
        // in "authState".
        EXPECT_EQ(agent->userResponseErrorMessage_(slow.result, "Login request failed").toStdString(),
                  "Login request failed (timeout)");
        // With an empty fallback a time-out gets a text of its own.
        EXPECT_EQ(agent->userResponseErrorMessage_(slow.result, TqString()).toStdString(), "Request timed out");
    });
    const auto waited = slow.at - started;
    // The 12 s limit with 100 ms of slack for timer and clock granularity.
    EXPECT_GE(waited, 11900ms);
    EXPECT_LT(waited, 30000ms); // ended by the agent, not by the reply
}

// ---- Secure transport

TEST_F(OrvexVpnAgentAccountTest, PlainHttpIsRefusedUntilTheRequirementIsSwitchedOff) {
    construct();
    // The refusal happens inside loginUser: the status is read right after, without a wait, and is
    // already "error".
    on([&] { agent->loginUser(TqString(server.plainBaseUrl()), kEmail, kPassword); });
    EXPECT_EQ(status(), "error");
    EXPECT_EQ(authError(), "Secure transport required");
    // Nothing was sent, not even the sign-in.
    EXPECT_TRUE(server.requests().empty());

    // The change reaches vpnRequireSecureTransport_ later than the call, so the test waits for the
    // field itself.
    on([&] { EXPECT_TRUE(agent->setRemoteConfig("vpn/require_secure_transport", "0")); });
    ASSERT_TRUE(until([&] { return !agent->vpnRequireSecureTransport_; }));
    // Now a plain HTTP sign-in goes through and ends "ready".
    ASSERT_TRUE(signIn(server.plainBaseUrl())) << authError();
    EXPECT_EQ(server.count("/api/auth/login"), 1u);

    // Switched on again: the stored session is not checked over plain HTTP.
    on([&] { EXPECT_TRUE(agent->setRemoteConfig("vpn/require_secure_transport", "1")); });
    ASSERT_TRUE(until([&] { return agent->vpnRequireSecureTransport_; }));
    // The record is cleared, so a count of zero below can only mean the validation never left the
    // agent.
    server.clear();
    // Called directly; like the sign-in, the refusal is immediate, so status and error are read at
    // once.
    on([&] { agent->validateStoredSession_(); });
    EXPECT_EQ(status(), "error");
    EXPECT_EQ(authError(), "Secure transport required");
    // A session refused this way starts no polling.
    on([&] { EXPECT_FALSE(agent->userDataPollTimer_->isActive()); });
    EXPECT_EQ(server.count("/api/app/me"), 0u);
}

// ---- Sign-in

TEST_F(OrvexVpnAgentAccountTest, SignInLoadsTheProfileKeepsTheSessionAndStartsPolling) {
    // This device's record stays out of reach: a record would decide about the hotspot set below.
    ASSERT_TRUE(server.script("*", "/api/workspaces/ws%201/devices/*", 503, "{}", -1));
    construct();
    TqJsonObject during;
    on([&] {
        // Appears as activeHotspotId in the auth and catalogue texts checked below.
        agent->wsHotspot_ = "hq";
        // A session held for this very service still stays out of the sign-in.
        agent->userApiBaseUrl_ = TqString(server.baseUrl());
        agent->userSessionBaseUrl_ = agent->userApiBaseUrl_;
        agent->userSessionToken_ = "earlier-token";
        // The base has blanks and a trailing "//", and the email has leading blanks. The texts
        // show the base normalized to the server's base URL, and the login body shows the email
        // trimmed and the password left as it is.
        EXPECT_TRUE(agent->loginUser(TqString("  " + server.baseUrl() + "//  "), TqString("  ") + kEmail, kPassword));
        // Set within loginUser, before any reply.
        EXPECT_EQ(agent->userAuthStatus_.toStdString(), "authenticating");
        // Read in the same task: the replies may replace the text as soon as the loop turns.
        during = channelState("authState");
    });
    EXPECT_EQ(str(during["status"]), "authenticating");
    EXPECT_FALSE(during["loggedIn"].toBool());
    // No email is published while authenticating, although loginUser was given one.
    EXPECT_EQ(str(during["email"]), "");
    // Normalization is already visible here: blanks and trailing slashes are gone.
    EXPECT_EQ(str(during["baseUrl"]), server.baseUrl());

    // The wait is on the field, since "ready" and "error" both end the sign-in.
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ != "authenticating"; })) << authError();
    ASSERT_EQ(status(), "ready") << authError();
    // Exactly one token was issued, so tokens[0] is this sign-in's.
    const std::vector<std::string> tokens = server.tokens();
    ASSERT_EQ(tokens.size(), 1u);

    const auto login = server.requests("/api/auth/login");
    ASSERT_EQ(login.size(), 1u);
    // The earlier token held for this base is not sent with the sign-in.
    EXPECT_FALSE(login[0].hasHeader("authorization"));
    // The exact body: trimmed email, untouched password.
    EXPECT_EQ(login[0].body, R"({"email": "ann@example.org","password": " p w "})");
    const auto me = server.requests("/api/app/me");
    ASSERT_EQ(me.size(), 1u);
    // The app context request carries the new token, not "earlier-token".
    EXPECT_EQ(me[0].header("authorization"), "Bearer " + tokens[0]);

    // Read from shared memory, as a console would read it.
    const std::string authText = channelText("authState");
    EXPECT_EQ(authText.find(tokens[0]), std::string::npos) << "the token is never published";
    const TqJsonObject auth = parseObject(authText);
    // The ten fields are those of the construction text in StateTextsAfterConstruction, and no
    // more.
    EXPECT_EQ(auth.size(), 10u) << authText;
    EXPECT_EQ(str(auth["activeHotspotId"]), "hq");
    EXPECT_EQ(str(auth["displayName"]), "Ann Lee");
    EXPECT_EQ(str(auth["email"]), kEmail);
    EXPECT_EQ(str(auth["workspaceId"]), "ws 1");
    EXPECT_EQ(str(auth["role"]), "member");
    EXPECT_EQ(str(auth["error"]), "");
    EXPECT_TRUE(auth["loggedIn"].toBool());
    // Comes from the sign-in reply; the server issued an expiry.
    EXPECT_GT(auth["expiresAtMs"].toLongLong(), 0);

    // The first poll is forced; the timer repeats every 3000 ms.
    on([&] {
        EXPECT_TRUE(agent->userDataPollTimer_->isActive());
        // The interval is in microseconds: 3,000,000 µs is the 3000 ms period.
        EXPECT_EQ(agent->userDataPollTimer_->intervalUs(), 3'000'000);
    });
    // Only a poll fills the catalogue; the first one runs without waiting for the timer.
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; }));
    // The blank of "ws 1" travels percent-encoded.
    EXPECT_GE(server.count("/api/workspaces/ws%201/hotspots"), 1u);
    const TqJsonObject catalogue = channelState("vpnCatalogState");
    // Five fields: activeHotspotId, error, hotspots, status and workspaceId.
    EXPECT_EQ(catalogue.size(), 5u);
    EXPECT_EQ(str(catalogue["status"]), "ready");
    EXPECT_EQ(str(catalogue["workspaceId"]), "ws 1");
    EXPECT_EQ(str(catalogue["activeHotspotId"]), "hq");
    EXPECT_EQ(catalogue["hotspots"].toArray().size(), 2u);
    const TqJsonObject endpoints = channelState("vpnEndpointsState");
    // Six fields: activeHotspotId, devices, error, hotspotId, status and workspaceId.
    EXPECT_EQ(endpoints.size(), 6u);
    // Idle, since no hotspot is inspected; the device paths answer 503 but are not asked.
    EXPECT_EQ(str(endpoints["status"]), "idle");
    EXPECT_EQ(str(endpoints["workspaceId"]), "ws 1");
    // No id equals " Hotspot h2 ", so h2 is found through its name "Hotspot h2", with the
    // argument's blanks trimmed.
    on([&] { EXPECT_EQ(agent->findVpnCatalogHotspotById_(" Hotspot h2 ")["id"].toString().toStdString(), "h2"); });
}

// No sign-in in this test succeeds, so each case starts without a token.
TEST_F(OrvexVpnAgentAccountTest, SignInFailuresEndInError) {
    construct();
    struct Case {
        const char* name;
        // With 0 the server's own login logic answers; the "wrong password" case relies on it
        // rejecting "nope".
        int status; // 0: no script, the service's own answer
        const char* body;
        const char* password;
        const char* error;
    } const cases[] = {
        {"wrong password", 0, "", "nope", "Invalid email or password"},
        {"forbidden", 403, "", kPassword, "Login failed (HTTP 403)"},
        {"server error", 500, R"({"message": "  down for repairs "})", kPassword, "down for repairs"},
        {"not JSON", 200, "<html>ok</html>", kPassword, "Login response is invalid"},
        {"an array", 200, R"([{"token": "x"}])", kPassword, "Login response is invalid"},
        {"deeply nested", 200, "", kPassword, "Login response is invalid"},
        {"no token", 200, R"({"expiresAtMs": 5, "subject": {"email": "x@y"}})", kPassword,
         "Login token missing in response"},
        {"null token", 200, R"({"token": null})", kPassword, "Login token missing in response"},
        {"blank token", 200, R"({"token": "  "})", kPassword, "Login token missing in response"},
    };
    // 5000 opening brackets and then 5000 closing ones: 5000 nested arrays, which the agent must
    // treat as an invalid reply. Only the "deeply nested" case uses it.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status != 0) {
            // A scripted reply answers one request, so each case's script is used up by its own
            // sign-in.
            ASSERT_TRUE(server.script("POST", "/api/auth/login", c.status,
                                      std::string(c.name) == "deeply nested" ? deep : c.body));
        }
        on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, c.password); });
        // Every failure ends the authenticating state instead of leaving it hanging.
        ASSERT_TRUE(until([&] { return agent->userAuthStatus_ != "authenticating"; }));
        EXPECT_EQ(status(), "error");
        // A bare status gives "Login failed (HTTP n)"; a JSON message is trimmed and used; a reply
        // that is no object, or has no usable token, gets a fixed text.
        EXPECT_EQ(authError(), c.error);
        // A failed sign-in leaves no token behind.
        on([&] { EXPECT_TRUE(agent->userSessionToken_.isEmpty()); });
    }
    // No failure went on to ask for the app context.
    EXPECT_EQ(server.count("/api/app/me"), 0u);
    // No failure stored a session either.
    EXPECT_EQ(settingsText().find("userSession"), std::string::npos) << settingsText();

    on([&] {
        // A refused connection: the error is the plain fallback "Login request failed", with no
        // suffix.
        agent->loginUser(TqString("https://127.0.0.1:" + std::to_string(tqtest::closedPort("127.0.0.1"))), kEmail,
                         kPassword);
    });
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ != "authenticating"; }));
    EXPECT_EQ(authError(), "Login request failed");
}

TEST_F(OrvexVpnAgentAccountTest, ExpiryGivenAsAFractionIsTruncated) {
    // The fraction .75 is dropped, not rounded: 4102444800123.75 becomes 4102444800123, where
    // rounding would give ...124.
    ASSERT_TRUE(server.script("POST", "/api/auth/login", 200,
                              R"({"token": "t-frac", "expiresAtMs": 4102444800123.75, "subject": {"email": "f@x"}})"));
    // A 404 with "No workspace available" still ends "ready" (see AppContextOutcomes), so signIn
    // succeeds without polling.
    ASSERT_TRUE(server.script("GET", "/api/app/me", 404, R"({"error": "No workspace available"})"));
    construct();
    ASSERT_TRUE(signIn()) << authError();
    on([&] { EXPECT_EQ(agent->userSessionExpiresAtMs_, 4102444800123LL); });
    // The published value is the truncated one too.
    EXPECT_EQ(channelState("authState")["expiresAtMs"].toLongLong(), 4102444800123LL);
}

// A second sign-in before the first reply makes the first reply ineffective.
TEST_F(OrvexVpnAgentAccountTest, ANewerSignInSilencesTheOlderReply) {
    construct();
    // This reply waits in the server until the test releases it.
    ASSERT_TRUE(server.scriptHeld("first sign-in", "POST", "/api/auth/login", 200,
                                  R"({"token": "stale-token", "subject": {"email": "stale@example.org"}})"));
    // The first sign-in, for a different account.
    on([&] { agent->loginUser(TqString(server.baseUrl()), "stale@example.org", "x"); });
    // The held reply is the first sign-in's for sure once the service has seen it.
    ASSERT_TRUE(eventually([&] { return server.count("/api/auth/login") == 1; }));
    // The second sign-in starts while the first reply is still held.
    on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, kPassword); });
    // Only now does the first reply leave the server; it arrives after the second sign-in began.
    ASSERT_TRUE(server.release("first sign-in"));
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "ready"; })) << authError();
    // Both replies have come in by now, so the checks below see anything the older one could still
    // have done.
    ASSERT_TRUE(requestsSettled());
    on([&] {
        // The account and token are the newer sign-in's.
        EXPECT_EQ(agent->userEmail_.toStdString(), kEmail);
        EXPECT_NE(agent->userSessionToken_.toStdString(), "stale-token");
    });
    // The older reply asked for no app context of its own.
    EXPECT_EQ(server.count("/api/app/me"), 1u);
}

// A sign-in to another service that fails keeps the held session, but its token is shown to no
// other service: neither a request nor the sign-out hands it over.
TEST_F(OrvexVpnAgentAccountTest, AHeldTokenGoesOnlyToTheServiceThatIssuedIt) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // Polling is stopped so that its requests stay out of the server's record read below.
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    const std::vector<std::string> tokens = server.tokens();
    ASSERT_EQ(tokens.size(), 1u);
    // From here the record holds only what goes to the other base.
    server.clear();

    // The same stand-in below another base URL plays the other service; it knows no such paths.
    const std::string elsewhere = server.baseUrl() + "/elsewhere";
    // A failed sign-in to another base; the held session was issued for the server's base.
    on([&] { agent->loginUser(TqString(elsewhere), kEmail, kPassword); });
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ != "authenticating"; }));
    EXPECT_EQ(status(), "error");
    // The 404 body's error text.
    EXPECT_EQ(authError(), "Not found");
    Ended probe;
    on([&] {
        EXPECT_EQ(agent->userSessionToken_.toStdString(), tokens[0]); // held until a reply replaces it
        // Sent to the base of the failed sign-in: the record below shows it under /elsewhere/ and
        // without authorization, although a token is held.
        agent->dispatchUserHttpRequest_(TqHttpClient::Get, "/api/probe", TqByteArray(), TqString(),
                                        [&](OrvexVpnAgent::UserHttpResult_ const& r) {
                                            ++probe.calls;
                                            probe.result = r;
                                        });
    });
    ASSERT_TRUE(requestsSettled());
    on([&] {
        EXPECT_EQ(probe.calls, 1);
        // The sign-out ends at once as "logged_out", not "logging_out", because no sign-out
        // request goes to a service that did not issue the token.
        EXPECT_TRUE(agent->logoutUser());
        EXPECT_EQ(agent->userAuthStatus_.toStdString(), "logged_out");
    });
    ASSERT_TRUE(requestsSettled());
    // The failed sign-in's error is cleared by the sign-out.
    EXPECT_EQ(authError(), "");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u); // the failed sign-in and the probe; no sign-out
    for (const auto& request : seen) {
        // An rfind at position 0 is a prefix check.
        EXPECT_EQ(request.path.rfind("/elsewhere/", 0), 0u) << request.path;
        EXPECT_FALSE(request.hasHeader("authorization")) << request.path;
    }
    // The sign-out removes the stored token all the same.
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    on([&] { EXPECT_TRUE(agent->userSessionToken_.isEmpty()); });
}

// ---- The app context

TEST_F(OrvexVpnAgentAccountTest, AppContextOutcomes) {
    // One agent serves all cases; each case signs in again over the previous outcome.
    construct();
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* authStatus;
        const char* error;
        const char* workspace;
        // Whether the poll timer runs after the case.
        bool polling;
        // Whether the token is still held, and stored in the settings and the token file.
        bool tokenKept;
    } const cases[] = {
        {"no workspace", 404, R"({"error": "No workspace available"})", "ready", "", "", false, true},
        {"other 404", 404, R"({"error": "Workspace not found"})", "error", "Workspace not found", "", false, true},
        {"bare 404", 404, "", "error", "Unable to load workspace context (HTTP 404)", "", false, true},
        {"invalid body", 200, "[]", "error", "Workspace context response is invalid", "", false, true},
        {"forbidden", 403, R"({"message": "Suspended"})", "error", "Suspended", "", false, true},
        {"expired", 401, R"({"error": "expired"})", "logged_out", "Session expired", "", false, false},
        {"plain", 0, "", "ready", "", "ws 1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted reply answers that case's single app context request.
        if (c.status != 0) {
            ASSERT_TRUE(server.script("GET", "/api/app/me", c.status, c.body));
        }
        // Status 0 means the server's own app context, which gives workspace "ws 1".
        on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, kPassword); });
        ASSERT_TRUE(until([&] { return agent->userAuthStatus_ != "authenticating"; }));
        EXPECT_EQ(status(), c.authStatus);
        EXPECT_EQ(authError(), c.error);
        on([&] {
            EXPECT_EQ(agent->userWorkspaceId_.toStdString(), c.workspace);
            // Only the plain case starts polling; "no workspace" is ready but has nothing to poll.
            EXPECT_EQ(agent->userDataPollTimer_->isActive(), c.polling);
            // Only a 401 drops the token; other failures keep the session for a later try.
            EXPECT_EQ(!agent->userSessionToken_.isEmpty(), c.tokenKept);
            // The 404 body holds only an error, yet the display name is kept.
            if (std::string(c.name) == "no workspace") {
                EXPECT_EQ(agent->userDisplayName_.toStdString(), "Ann Lee");
            }
        });
        // The settings entry and the token file come and go together with the held token.
        EXPECT_EQ(settingsText().find("\"userSession\"") != std::string::npos, c.tokenKept) << settingsText();
        EXPECT_EQ(std::filesystem::exists(tokenFile()), c.tokenKept);
        // Lets nothing of this case reach the server while the next case's script is waiting.
        ASSERT_TRUE(requestsSettled());
    }
}

// A passing failure keeps the session and tries again every 4 s, "reconnecting" in between.
TEST_F(OrvexVpnAgentAccountTest, PassingFailuresOfTheAppContextAreRetried) {
    construct();
    // Two scripted replies, each used once in order: first a 503 with no body, then a 429 with a
    // message. The third request gets the server's real answer.
    ASSERT_TRUE(server.script("GET", "/api/app/me", 503, ""));
    ASSERT_TRUE(server.script("GET", "/api/app/me", 429, R"({"message": "  slow down "})"));
    // Taken before the sign-in, so the measured time covers both retry waits.
    const auto started = std::chrono::steady_clock::now();
    on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, kPassword); });
    // Between tries the status is "reconnecting", with no error shown and the token held.
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "reconnecting"; }));
    EXPECT_EQ(authError(), "");
    on([&] { EXPECT_FALSE(agent->userSessionToken_.isEmpty()); });
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "ready"; })) << authError();
    // Two 4 s waits make 8000 ms; 100 ms of slack is allowed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 7900ms);
    // 503, then 429, then success: three requests.
    EXPECT_EQ(server.count("/api/app/me"), 3u);
    const std::string log = logText();
    // A bare 503 is logged as "Unable to load workspace context (HTTP 503)"; the 429 message is
    // trimmed to "slow down".
    EXPECT_NE(log.find("  Saved user session retry in 4s: Unable to load workspace context (HTTP 503)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  Saved user session retry in 4s: slow down\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  Retrying saved user session\n"), std::string::npos) << log;
}

TEST_F(OrvexVpnAgentAccountTest, SignOutCancelsAPendingRetry) {
    construct();
    // Every app context request gets a 503, so without the sign-out the retries would go on.
    ASSERT_TRUE(server.script("GET", "/api/app/me", 503, "", -1));
    on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, kPassword); });
    // Signed out while a retry waits for its timer, with no request of the session outstanding; what
    // came before is noted in the same task, so only what follows the sign-out counts.
    const std::string retrying = "Retrying saved user session";
    std::size_t retriesBefore = 0;
    std::size_t before = 0;
    ASSERT_TRUE(when([&] { return agent->userAuthStatus_ == "reconnecting"; },
                     [&] {
                         // Counted on the agent's thread in the same task as the sign-out, so any
                         // retry logged earlier is left out of the comparison.
                         retriesBefore = tqtest::occurrences(logTextOnLoop(), retrying);
                         // Likewise for requests the server has already seen.
                         before = server.count("/api/app/me");
                         agent->logoutUser();
                     }));
    // The sign-out may end later than the task that called it.
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "logged_out"; }));
    // The retry would have run 4 s after it was scheduled.
    EXPECT_FALSE(eventually([&] { return server.count("/api/app/me") > before; }, 5500ms));
    // No retry line was logged after the sign-out either.
    EXPECT_EQ(tqtest::occurrences(logText(), retrying), retriesBefore);
    EXPECT_EQ(status(), "logged_out");
}

// ---- The workspace of a platform administrator

TEST_F(OrvexVpnAgentAccountTest, PlatformAdminWorksInTheFirstWorkspaceTheyOwn) {
    // The user's context workspace is "ctx"; the role is exactly "platform_admin".
    ASSERT_TRUE(server.addUser("Admin@Example.org", "pw", "ctx", "platform_admin"));
    TqJsonArray workspaces;
    // Workspace "other" belongs to someone else. The owner of own-1 matches once blanks are
    // trimmed and letter case is ignored, and own-2 matches exactly. own-1 is chosen because it
    // comes first in the list, even though own-2's owner is spelled the same as the sign-in.
    for (const auto& [id, owner] : std::vector<std::pair<const char*, const char*>>{
             {"other", "someone@example.org"}, {"own-1", "  ADMIN@example.org "}, {"own-2", "admin@example.org"}}) {
        TqJsonObject w;
        w["id"] = TqJsonValue(id);
        w["ownerEmail"] = TqJsonValue(owner);
        workspaces.append(TqJsonValue(w));
    }
    ASSERT_TRUE(server.setWorkspaces(workspaces));
    // Only own-1 has hotspots, so the catalogue can only come from there.
    ASSERT_TRUE(server.setHotspots("own-1", hotspotList({"x1"})));
    construct();
    on([&] { agent->loginUser(TqString(server.baseUrl()), "admin@example.org", "pw"); });
    // The wait is on the catalogue, which follows the workspace choice.
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; })) << authError();
    on([&] {
        EXPECT_EQ(agent->userWorkspaceId_.toStdString(), "own-1");
        EXPECT_TRUE(agent->userDataPollTimer_->isActive());
    });
    // The workspace list is asked once.
    EXPECT_EQ(server.count("/api/workspaces"), 1u);
    EXPECT_GE(server.count("/api/workspaces/own-1/hotspots"), 1u);
    // The context workspace is never asked for its hotspots.
    EXPECT_EQ(server.count("/api/workspaces/ctx/hotspots"), 0u);
    EXPECT_NE(logText().find("  Preferred workspace selected for VPN catalog: own-1\n"), std::string::npos);
    EXPECT_EQ(str(channelState("authState")["workspaceId"]), "own-1");
    // The chosen workspace is stored with the session.
    EXPECT_NE(settingsText().find("\"workspaceId\": \"own-1\""), std::string::npos) << settingsText();

    // Another letter case is another role: no choice is made.
    ASSERT_TRUE(server.addUser("case@example.org", "pw", "ctx", "Platform_Admin"));
    // ctx gets a hotspot, so the catalogue can become ready without a workspace choice.
    ASSERT_TRUE(server.setHotspots("ctx", hotspotList({"c1"})));
    // Lets the count of /api/workspaces below cover only the second sign-in.
    server.clear();
    on([&] { agent->loginUser(TqString(server.baseUrl()), "case@example.org", "pw"); });
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; })) << authError();
    on([&] { EXPECT_EQ(agent->userWorkspaceId_.toStdString(), "ctx"); });
    // With the role spelled in another case, the list is not even asked for.
    EXPECT_EQ(server.count("/api/workspaces"), 0u);
}

TEST_F(OrvexVpnAgentAccountTest, AFailedWorkspaceListKeepsTheAppContextsWorkspace) {
    ASSERT_TRUE(server.addUser("admin@example.org", "pw", "ctx", "platform_admin"));
    ASSERT_TRUE(server.setHotspots("ctx", hotspotList({"c1"})));
    // The list holds no workspace at all, so none is owned and the context's workspace stays.
    ASSERT_TRUE(server.script("GET", "/api/workspaces", 200, R"({"workspaces": []})"));
    construct();
    on([&] { agent->loginUser(TqString(server.baseUrl()), "admin@example.org", "pw"); });
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; })) << authError();
    on([&] { EXPECT_EQ(agent->userWorkspaceId_.toStdString(), "ctx"); });
}

// ---- The catalogue

TEST_F(OrvexVpnAgentAccountTest, CatalogueRepliesInEveryShape) {
    construct();
    // Signs in and waits for the first poll's catalogue.
    ASSERT_TRUE(signIn()) << authError();
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; }));
    // Stops polling so that only the test's refreshes reach the catalogue path.
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    const std::string path = "/api/workspaces/ws%201/hotspots";
    struct Case {
        const char* name;
        // setShape makes the server wrap its list as a bare array or under the given key.
        const char* shape; // the service's shape, or null for the scripted reply below
        int status;
        const char* body;
        const char* listStatus;
        const char* error;
        std::size_t shown;
    } const cases[] = {
        {"array", "array", 0, "", "ready", "", 2},
        {"under hotspots", "hotspots", 0, "", "ready", "", 2},
        {"under nodes", "nodes", 0, "", "ready", "", 2},
        {"nodes when hotspots is no list", nullptr, 200, R"({"hotspots": {"id": "x"}, "nodes": [{"id": "n1"}]})",
         "ready", "", 1},
        {"a string", nullptr, 200, R"("h1,h2")", "error", "VPN list response is invalid", 1},
        {"not JSON", nullptr, 200, "h1 h2", "error", "VPN list response is invalid", 1},
        {"server text", nullptr, 500, R"({"message": " down "})", "error", "down", 1},
        {"bare status", nullptr, 502, "", "error", "Unable to load VPN list (HTTP 502)", 1},
        {"empty list", nullptr, 200, "[]", "ready", "", 0},
    };
    // The cases depend on their order, since an error keeps the preceding list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shape) {
            ASSERT_TRUE(server.setShape("hotspots", c.shape));
        } else {
            // The scripted reply answers the next request, whatever shape is set.
            ASSERT_TRUE(server.script("GET", path, c.status, c.body));
        }
        // True because a request goes out.
        on([&] { EXPECT_TRUE(agent->refreshVpnCatalog()); });
        // Both "ready" and "error" end the request, so the wait is on the in-flight flag.
        ASSERT_TRUE(until([&] { return !agent->vpnCatalogRequestInFlight_; }));
        const TqJsonObject state = channelState("vpnCatalogState");
        EXPECT_EQ(str(state["status"]), c.listStatus);
        EXPECT_EQ(str(state["error"]), c.error);
        EXPECT_EQ(state["hotspots"].toArray().size(), c.shown);
    }
}

TEST_F(OrvexVpnAgentAccountTest, OneCatalogueRequestAtATime) {
    construct();
    // Without a session nothing is sent, and the refusal is shown in the auth state.
    on([&] { EXPECT_FALSE(agent->refreshVpnCatalog()); });
    EXPECT_EQ(status(), "logged_out");
    EXPECT_EQ(authError(), "Authentication required");
    ASSERT_TRUE(signIn()) << authError();
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; }));
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    server.clear();
    // One reply "[]", held back 800 ms, so the first refresh is still outstanding when the second
    // comes.
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots", 200, "[]", 1, 800));
    on([&] {
        EXPECT_TRUE(agent->refreshVpnCatalog());
        // Still true, but no second request goes out: the server counts one.
        EXPECT_TRUE(agent->refreshVpnCatalog());
        // A list on show keeps its status meanwhile.
        EXPECT_EQ(agent->vpnCatalogStatus_.toStdString(), "ready");
    });
    ASSERT_TRUE(requestsSettled());
    EXPECT_EQ(server.count("/api/workspaces/ws%201/hotspots"), 1u);

    on([&] {
        // A blank workspace counts as none after trimming.
        agent->userWorkspaceId_ = " ";
        EXPECT_FALSE(agent->refreshVpnCatalog());
        EXPECT_EQ(agent->vpnCatalogStatus_.toStdString(), "error");
        EXPECT_EQ(agent->vpnCatalogError_.toStdString(), "Workspace context unavailable");
        // The list is cleared, not kept as after a failed reply.
        EXPECT_TRUE(agent->vpnCatalogHotspots_.isEmpty());
    });
}

TEST_F(OrvexVpnAgentAccountTest, ACatalogueWithoutTheInspectedHotspotLetsItGo) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // Fetches h1's devices and makes h1 the inspected hotspot.
    on([&] { EXPECT_TRUE(agent->setInspectedHotspot("h1")); });
    ASSERT_TRUE(until([&] { return agent->vpnEndpointsStatus_ == "ready"; }));
    // The next catalogue no longer lists h1.
    ASSERT_TRUE(server.setHotspots("ws 1", TqJsonArray()));
    // Polling is stopped so that only the refresh below asks for the catalogue.
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    // A ready catalogue without the inspected hotspot clears the inspection, the endpoint hotspot
    // and the cache of devices per hotspot.
    on([&] { agent->refreshVpnCatalog(); });
    ASSERT_TRUE(until([&] { return !agent->vpnCatalogRequestInFlight_; }));
    on([&] {
        EXPECT_EQ(agent->vpnCatalogStatus_.toStdString(), "ready");
        EXPECT_TRUE(agent->inspectedHotspotId_.isEmpty());
        EXPECT_TRUE(agent->vpnEndpointsHotspotId_.isEmpty());
        EXPECT_TRUE(agent->vpnEndpointDevicesByHotspot_.empty());
    });
    const TqJsonObject endpoints = channelState("vpnEndpointsState");
    // The published endpoints text is back to idle with no devices.
    EXPECT_EQ(str(endpoints["status"]), "idle");
    EXPECT_TRUE(endpoints["devices"].toArray().isEmpty());
}

// ---- Endpoints and the inspected hotspot

TEST_F(OrvexVpnAgentAccountTest, EndpointListsFollowTheInspectedHotspot) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // Stops polling so that only the test's choices send device requests.
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    server.clear();

    on([&] {
        // The blanks are trimmed: the text shows hotspotId "h1".
        EXPECT_TRUE(agent->setInspectedHotspot(" h1 "));
        // "loading", since nothing is known of h1 yet.
        EXPECT_EQ(agent->vpnEndpointsStatus_.toStdString(), "loading");
    });
    ASSERT_TRUE(until([&] { return agent->vpnEndpointsStatus_ == "ready"; }));
    TqJsonObject state = channelState("vpnEndpointsState");
    EXPECT_EQ(str(state["hotspotId"]), "h1");
    EXPECT_EQ(state["devices"].toArray().size(), 2u);
    // The list is also cached under the hotspot's id.
    on([&] { EXPECT_EQ(agent->vpnEndpointDevicesByHotspot_["h1"].size(), 2u); });
    // Only one device request so far.
    EXPECT_EQ(server.count("/api/workspaces/ws%201/hotspots/h1/devices"), 1u);

    // The same hotspot again sends nothing.
    on([&] { EXPECT_TRUE(agent->setInspectedHotspot("h1")); });
    ASSERT_TRUE(requestsSettled());
    EXPECT_EQ(server.count("/api/workspaces/ws%201/hotspots/h1/devices"), 1u);

    // Another one, then back: the known list shows at once as "refreshing".
    on([&] { agent->setInspectedHotspot("h2"); });
    ASSERT_TRUE(until([&] { return agent->vpnEndpointsStatus_ == "ready"; })) << channelText("vpnEndpointsState");
    ASSERT_TRUE(requestsSettled());
    // h1's next reply is an empty list, held 600 ms, so the state between can be read.
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots/h1/devices", 200, "[]", 1, 600));
    on([&] {
        agent->setInspectedHotspot("h1");
        // h1's cached list is back at once, marked "refreshing" until the reply replaces it.
        EXPECT_EQ(agent->vpnEndpointsStatus_.toStdString(), "refreshing");
        EXPECT_EQ(agent->vpnEndpointDevices_.size(), 2u);
        // Read in the same task: the reply replaces the text once it comes.
        state = channelState("vpnEndpointsState");
    });
    EXPECT_EQ(str(state["status"]), "refreshing");
    EXPECT_EQ(state["devices"].toArray().size(), 2u);
    ASSERT_TRUE(until([&] { return agent->vpnEndpointsStatus_ == "ready"; }));
    // The empty reply replaces the two cached devices.
    on([&] { EXPECT_TRUE(agent->vpnEndpointDevices_.isEmpty()); });

    // An empty choice shows nothing and sends nothing.
    ASSERT_TRUE(requestsSettled());
    server.clear();
    // A blank choice returns true, goes idle and asks for nothing.
    on([&] { EXPECT_TRUE(agent->setInspectedHotspot("  ")); });
    state = channelState("vpnEndpointsState");
    EXPECT_EQ(str(state["status"]), "idle");
    EXPECT_TRUE(state["devices"].toArray().isEmpty());
    ASSERT_TRUE(requestsSettled());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OrvexVpnAgentAccountTest, EndpointRequestsForAnotherHotspotReplaceTheOutstandingOne) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    server.clear();
    // h1's reply is held back 1000 ms, so it is still outstanding when h2 is asked for.
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots/h1/devices", 200,
                              R"([{"clientId": "late"}])", 1, 1000));
    on([&] {
        EXPECT_TRUE(agent->refreshVpnEndpoints("h1"));
        // Returns true without sending: the count below is one.
        EXPECT_TRUE(agent->refreshVpnEndpoints("h1")); // already outstanding
        // Replaces the outstanding h1 request; h1's reply is then ignored when it comes.
        EXPECT_TRUE(agent->refreshVpnEndpoints("h2"));
    });
    ASSERT_TRUE(requestsSettled());
    // The repeated h1 call sent nothing of its own.
    EXPECT_EQ(server.count("/api/workspaces/ws%201/hotspots/h1/devices"), 1u);
    on([&] {
        EXPECT_EQ(agent->vpnEndpointsHotspotId_.toStdString(), "h2");
        ASSERT_EQ(agent->vpnEndpointDevices_.size(), 1u);
        // dev-c is h2's only device, so the list on show is h2's.
        EXPECT_EQ(agent->vpnEndpointDevices_[0].toObject()["clientId"].toString().toStdString(), "dev-c");
        // The late h1 reply is not even cached.
        EXPECT_FALSE(agent->vpnEndpointDevicesByHotspot_.contains("h1"));
    });

    // A reply for a hotspot that was let go meanwhile is dropped.
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots/h1/devices", 200,
                              R"([{"clientId": "late"}])", 1, 800));
    on([&] {
        EXPECT_TRUE(agent->refreshVpnEndpoints("h1"));
        // A blank hotspot ends the inspection at once; the h1 reply still on its way is dropped.
        EXPECT_TRUE(agent->refreshVpnEndpoints(" "));
        EXPECT_EQ(agent->vpnEndpointsStatus_.toStdString(), "idle");
    });
    ASSERT_TRUE(requestsSettled());
    on([&] {
        EXPECT_EQ(agent->vpnEndpointsStatus_.toStdString(), "idle");
        EXPECT_TRUE(agent->vpnEndpointDevices_.isEmpty());
        // Nothing is cached under an empty id either.
        EXPECT_FALSE(agent->vpnEndpointDevicesByHotspot_.contains(""));
        // The flag is clear, so a later request would go out.
        EXPECT_FALSE(agent->vpnEndpointsRequestInFlight_);
    });
    EXPECT_EQ(str(channelState("vpnEndpointsState")["status"]), "idle");
}

TEST_F(OrvexVpnAgentAccountTest, EndpointRepliesInEveryShape) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    // The slash in "h/1" is percent-encoded as %2F, so the id stays one path segment.
    const std::string path = "/api/workspaces/ws%201/hotspots/h%2F1/devices";
    // The server holds three devices under "h/1".
    ASSERT_TRUE(server.setDevices("ws 1", "h/1", deviceList({"d1", "d2", "d3"})));
    struct Case {
        const char* name;
        const char* shape;
        int status;
        const char* body;
        const char* listStatus;
        const char* error;
        std::size_t shown;
    } const cases[] = {
        {"array", "array", 0, "", "ready", "", 3},
        {"under clients", "clients", 0, "", "ready", "", 3},
        {"under devices", "devices", 0, "", "ready", "", 3},
        {"an object", nullptr, 200, R"({"clients": {}, "items": []})", "error", "Endpoint response is invalid", 3},
        {"server text", nullptr, 500, R"({"error": "hotspot offline"})", "error", "hotspot offline", 3},
        {"bare status", nullptr, 404, "", "error", "Unable to load endpoints (HTTP 404)", 3},
        {"devices key", nullptr, 200, R"({"devices": [{"clientId": "x"}]})", "ready", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shape) {
            ASSERT_TRUE(server.setShape("devices", c.shape));
        } else {
            ASSERT_TRUE(server.script("GET", path, c.status, c.body));
        }
        on([&] { EXPECT_TRUE(agent->refreshVpnEndpoints("h/1")); });
        // "ready" and "error" both end the request, so the wait is on the in-flight flag.
        ASSERT_TRUE(until([&] { return !agent->vpnEndpointsRequestInFlight_; }));
        const TqJsonObject state = channelState("vpnEndpointsState");
        EXPECT_EQ(str(state["status"]), c.listStatus);
        EXPECT_EQ(str(state["error"]), c.error);
        EXPECT_EQ(state["devices"].toArray().size(), c.shown);
        // The hotspot id is kept through errors.
        EXPECT_EQ(str(state["hotspotId"]), "h/1");
    }
    // One request per case, scripted or not: seven in all.
    EXPECT_EQ(server.count(path), std::size(cases));
}

// ---- Polling

TEST_F(OrvexVpnAgentAccountTest, PollingRepeatsEveryThreeSeconds) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // Makes every poll ask for h1's devices as well.
    on([&] { agent->setInspectedHotspot("h1"); });
    ASSERT_TRUE(requestsSettled());
    const auto started = std::chrono::steady_clock::now();
    const std::string catalogue = "/api/workspaces/ws%201/hotspots";
    const std::string devices = "/api/workspaces/ws%201/hotspots/h1/devices";
    // The polls counted so far, so the wait below needs two more.
    const std::size_t first = server.count(catalogue);
    // Two more polls take two ticks of the timer, wherever its phase stood.
    ASSERT_TRUE(eventually([&] { return server.count(catalogue) >= first + 2; }));
    // Two ticks of a 3000 ms timer take at least one full period, whatever its phase; 100 ms of
    // slack is allowed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    // Each poll asks for the inspected hotspot's devices too, on a connection of its own.
    EXPECT_TRUE(eventually([&] { return server.count(devices) >= 2u; }));

    // A second start keeps the running timer and its phase.
    on([&] {
        // The timer's id shows whether the timer was restarted.
        const int id = agent->userDataPollTimer_->timerId();
        agent->startUserDataPolling_();
        EXPECT_EQ(agent->userDataPollTimer_->timerId(), id);
    });
    // A poll while a list is outstanding starts no second request for it.
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    const std::size_t before = server.count(catalogue);
    // In one task, so that the request is outstanding when the poll comes, however soon it is answered.
    on([&] {
        EXPECT_TRUE(agent->refreshVpnCatalog());
        // The poll finds the catalogue request outstanding and sends no second one: exactly one
        // more request is counted.
        agent->pollUserData_(false);
    });
    ASSERT_TRUE(requestsSettled());
    EXPECT_EQ(server.count(catalogue), before + 1);
}

// ---- Resets and an expired session

// Replies to requests sent before a reset belong to a session that is gone.
TEST_F(OrvexVpnAgentAccountTest, RepliesFromBeforeASignOutAreDropped) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    // Both replies are held back 1000 ms and carry "late" entries, so their arrival after the
    // sign-out can be seen.
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots", 200, R"([{"id": "late"}])", 1, 1000));
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots/h1/devices", 200, R"([{"clientId": "late"}])",
                              1, 1000));
    on([&] {
        // All in one task: both requests are out, and the sign-out comes before either reply.
        agent->refreshVpnCatalog();
        agent->refreshVpnEndpoints("h1");
        agent->logoutUser();
    });
    ASSERT_TRUE(requestsSettled());
    EXPECT_EQ(status(), "logged_out");
    on([&] {
        // The late entries never show: both lists stay idle and empty, and the per-hotspot cache
        // is empty.
        EXPECT_EQ(agent->vpnCatalogStatus_.toStdString(), "idle");
        EXPECT_TRUE(agent->vpnCatalogHotspots_.isEmpty());
        EXPECT_EQ(agent->vpnEndpointsStatus_.toStdString(), "idle");
        EXPECT_TRUE(agent->vpnEndpointDevices_.isEmpty());
        EXPECT_TRUE(agent->vpnEndpointDevicesByHotspot_.empty());
    });
    // The published text agrees.
    EXPECT_EQ(str(channelState("vpnCatalogState")["status"]), "idle");
}

TEST_F(OrvexVpnAgentAccountTest, UnauthorizedAnywhereForgetsTheSession) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // The token file exists, so its removal below is a real change.
    ASSERT_TRUE(std::filesystem::exists(tokenFile()));
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    // The body says "token revoked", but the error shown is "Session expired".
    ASSERT_TRUE(server.script("GET", "/api/workspaces/ws%201/hotspots", 401, R"({"error": "token revoked"})"));
    // A 401 on the catalogue, not on the app context, ends the whole session.
    on([&] { agent->refreshVpnCatalog(); });
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "logged_out"; }));
    EXPECT_EQ(authError(), "Session expired");
    on([&] {
        EXPECT_TRUE(agent->userSessionToken_.isEmpty());
        EXPECT_TRUE(agent->userWorkspaceId_.isEmpty());
        // Polling stops with the session.
        EXPECT_FALSE(agent->userDataPollTimer_->isActive());
        EXPECT_EQ(agent->vpnCatalogStatus_.toStdString(), "idle");
    });
    // The stored token and the settings entry both go.
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_EQ(settingsText().find("userSession"), std::string::npos) << settingsText();
    const TqJsonObject auth = channelState("authState");
    EXPECT_EQ(str(auth["status"]), "logged_out");
    EXPECT_EQ(str(auth["error"]), "Session expired");
    EXPECT_FALSE(auth["loggedIn"].toBool());
}

// A 401 of another request silences a sign-in flow still waiting for its app context.
TEST_F(OrvexVpnAgentAccountTest, UnauthorizedSilencesTheRunningSignIn) {
    construct();
    // This reply waits in the server until released, so the sign-in stays between its token and
    // its app context.
    ASSERT_TRUE(server.scriptHeld("app context", "GET", "/api/app/me", 200,
                                  R"({"email": "ann@example.org", "workspaceId": "ws 1", "role": "member"})"));
    on([&] { agent->loginUser(TqString(server.baseUrl()), kEmail, kPassword); });
    // The token is taken in the same task that asks for the app context, which stays held.
    ASSERT_TRUE(until([&] { return !agent->userSessionToken_.isEmpty(); }));
    // Called directly, as if another request had got a 401.
    on([&] { agent->handleUserUnauthorized_("Session expired"); });
    // The app context reply arrives after the reset and must change nothing.
    ASSERT_TRUE(server.release("app context"));
    ASSERT_TRUE(requestsSettled());
    // Still logged out: the released reply did not restore the session.
    EXPECT_EQ(status(), "logged_out");
    on([&] {
        EXPECT_TRUE(agent->userWorkspaceId_.isEmpty());
        EXPECT_FALSE(agent->userDataPollTimer_->isActive());
    });
}

// ---- Sign-out

TEST_F(OrvexVpnAgentAccountTest, SignOutEndsTheSessionWhateverTheServiceSays) {
    construct();
    // 0 lets the server's own sign-out answer; 500 scripts a failure with a non-JSON body.
    for (int serverStatus : {0, 500}) {
        SCOPED_TRACE(serverStatus);
        ASSERT_TRUE(signIn()) << authError();
        const std::vector<std::string> tokens = server.tokens();
        ASSERT_FALSE(tokens.empty());
        if (serverStatus != 0) {
            ASSERT_TRUE(server.script("POST", "/api/auth/logout", serverStatus, "oops"));
        }
        // Lets the count below cover only this round's sign-out.
        server.clear();
        on([&] {
            EXPECT_TRUE(agent->logoutUser());
            // The status while the sign-out request is out.
            EXPECT_EQ(agent->userAuthStatus_.toStdString(), "logging_out");
        });
        // Logged out in both rounds, with no error, even when the server answered 500.
        ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "logged_out"; }));
        EXPECT_EQ(authError(), "");
        const auto logout = server.requests("/api/auth/logout");
        ASSERT_EQ(logout.size(), 1u);
        // The sign-out carries the session's bearer token (prefix check).
        EXPECT_EQ(logout[0].header("authorization").rfind("Bearer ", 0), 0u);
        // The token file goes whatever the server said.
        EXPECT_FALSE(std::filesystem::exists(tokenFile()));
        on([&] { EXPECT_FALSE(agent->userDataPollTimer_->isActive()); });
    }
    // Without a session no sign-out is sent. (A poll of the ended session that was already on its
    // way may still land, so only the sign-out is counted.)
    server.clear();
    on([&] {
        agent->logoutUser();
        // With no session the sign-out ends at once, without a request.
        EXPECT_EQ(agent->userAuthStatus_.toStdString(), "logged_out");
    });
    ASSERT_TRUE(requestsSettled());
    EXPECT_TRUE(server.requests("/api/auth/logout").empty());
}

// ---- The stored session

TEST_F(OrvexVpnAgentAccountTest, TheStoredSessionHoldsNoTokenInTheSettings) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // The agent is destroyed so that the settings file can be edited while no agent runs.
    destroy();
    // A token an older version left in the settings file goes with the next save.
    TqJsonObject stored = parseObject(settingsText());
    TqJsonObject session = stored["userSession"].toObject();
    ASSERT_FALSE(session.isEmpty()) << settingsText();
    // A token placed in the settings, where the agent no longer keeps one.
    session["token"] = TqJsonValue("old-secret");
    stored["userSession"] = TqJsonValue(session);
    TqJsonObject other;
    other["kept"] = TqJsonValue(1);
    // An unrelated key, to show that a save keeps what it does not own.
    stored["other"] = TqJsonValue(other);
    tqtest::writeFileBytes(home.file("ORVEX/OrvexVpnAgent/settings.json"), TqJsonDocument(stored).toJson().toStdString());
    // The new agent restores the session from the settings and the token file and checks it.
    construct();
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "ready"; })) << authError();
    const std::string settings = settingsText();
    session = parseObject(settings)["userSession"].toObject();
    // The agent's save dropped the token key and "old-secret" with it.
    EXPECT_FALSE(session.contains("token")) << settings;
    EXPECT_EQ(settings.find("old-secret"), std::string::npos) << settings;
    EXPECT_EQ(str(session["baseUrl"]), server.baseUrl());
    EXPECT_EQ(str(session["email"]), kEmail);
    EXPECT_EQ(str(session["displayName"]), "Ann Lee");
    EXPECT_EQ(str(session["workspaceId"]), "ws 1");
    EXPECT_EQ(str(session["role"]), "member");
    EXPECT_GT(session["expiresAtMs"].toLongLong(), 0);
    // The unrelated key survived the save.
    EXPECT_EQ(parseObject(settings)["other"].toObject()["kept"].toInt(), 1);

    struct stat fileInfo {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &fileInfo), 0);
    // Only the owner can read and write the token file, and the directory is 0700.
    EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
    struct stat dirInfo {};
    ASSERT_EQ(::stat(std::filesystem::path(tokenFile()).parent_path().c_str(), &dirInfo), 0);
    EXPECT_EQ(dirInfo.st_mode & 0777, 0700u);
    const std::vector<std::string> tokens = server.tokens();
    ASSERT_EQ(tokens.size(), 1u);
    // The file holds the token exactly, with nothing around it.
    EXPECT_EQ(tqtest::readFileBytes(tokenFile()).value_or(""), tokens[0]);
    const std::string log = logText();
    EXPECT_EQ(log.find(tokens[0]), std::string::npos) << "the token never reaches the log";
}

TEST_F(OrvexVpnAgentAccountTest, AStoredSessionIsValidatedByTheNextAgent) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    const std::vector<std::string> tokens = server.tokens();
    ASSERT_EQ(tokens.size(), 1u);
    // The agent is destroyed and the record cleared, so only the next agent's requests are
    // counted.
    destroy();
    server.clear();

    // Checked in the task that made the agent: the reply to its request ends "restoring".
    construct([](OrvexVpnAgent& a) { EXPECT_EQ(a.userAuthStatus_.toStdString(), "restoring"); });
    // Restored without a new sign-in.
    ASSERT_TRUE(until([&] { return agent->userAuthStatus_ == "ready"; })) << authError();
    EXPECT_EQ(server.count("/api/auth/login"), 0u);
    const auto me = server.requests("/api/app/me");
    ASSERT_EQ(me.size(), 1u);
    // The validation carries the stored token.
    EXPECT_EQ(me[0].header("authorization"), "Bearer " + tokens[0]);
    on([&] {
        EXPECT_EQ(agent->userApiBaseUrl_.toStdString(), server.baseUrl());
        EXPECT_EQ(agent->userDisplayName_.toStdString(), "Ann Lee");
        // A restored session polls like a fresh one.
        EXPECT_TRUE(agent->userDataPollTimer_->isActive());
    });
}

TEST_F(OrvexVpnAgentAccountTest, RestoreAtStartUp) {
    struct Case {
        const char* name;
        bool token;
        long long expiresAtMs; // 1: one hour ago
        const char* status;
        const char* error;
        bool requests;
    } const cases[] = {
        {"expired", true, 1, "logged_out", "Stored session expired", false},
        {"no expiry known", true, 0, "ready", "", true},
        {"no token", false, 0, "logged_out", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, with std::time giving 10,000 s, the expiry is (10,000 − 3,600) × 1000 =
        // 6,400,000 ms, one hour in the past.
        const long long expires = c.expiresAtMs == 1 ? (std::time(nullptr) - 3600) * 1000LL : c.expiresAtMs;
        // Creates the directory in case no agent has written there yet; nothing happens if it
        // exists.
        std::filesystem::create_directories(home.file("ORVEX/OrvexVpnAgent"));
        TqJsonObject session;
        session["baseUrl"] = TqJsonValue(server.baseUrl());
        session["email"] = TqJsonValue(kEmail);
        session["workspaceId"] = TqJsonValue("ws 1");
        session["expiresAtMs"] = TqJsonValue(expires);
        TqJsonObject root;
        root["userSession"] = TqJsonValue(session);
        // The stored session has no displayName or role, only what restoring needs.
        tqtest::writeFileBytes(home.file("ORVEX/OrvexVpnAgent/settings.json"),
                               TqJsonDocument(root).toJson().toStdString());
        const TqVolt volt("ORVEX", "OrvexVpnAgent", "userSession");
        if (c.token) {
            // A token the service knows: one it issued to a sign-in.
            ASSERT_TRUE(server.clear());
            construct();
            ASSERT_TRUE(signIn()) << authError();
            destroy();
            const std::string secret = server.tokens().back();
            // The sign-in's save replaced the settings, so the case's own session is written
            // again.
            tqtest::writeFileBytes(home.file("ORVEX/OrvexVpnAgent/settings.json"),
                                   TqJsonDocument(root).toJson().toStdString());
            // The token the server issued goes where the agent looks for it.
            ASSERT_TRUE(volt.writeSecret("token", TqString(secret)));
        } else {
            // Removes any token an earlier case left.
            volt.removeSecret("token");
        }
        // Only the restoring agent's requests are counted.
        server.clear();
        construct();
        // Restoring ends in "ready", or in "logged_out" for an expired or missing token.
        ASSERT_TRUE(until([&] { return agent->userAuthStatus_ != "restoring"; }));
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(authError(), c.error);
        ASSERT_TRUE(requestsSettled());
        // Only the case without a known expiry asks the server; an expired session is dropped
        // without a request.
        EXPECT_EQ(!server.requests().empty(), c.requests);
        // A session that ends logged out leaves neither a token file nor a settings entry.
        if (std::string(c.status) == "logged_out") {
            EXPECT_FALSE(std::filesystem::exists(tokenFile()));
            EXPECT_EQ(settingsText().find("userSession"), std::string::npos) << settingsText();
        }
        // Each case starts without an agent.
        destroy();
    }
}

// ---- State texts

TEST_F(OrvexVpnAgentAccountTest, StateTextsAfterConstruction) {
    construct();
    EXPECT_EQ(channelText("authState"),
              R"({"activeHotspotId": "","baseUrl": "https://account.orvex.invalid","displayName": "","email": "",)"
              R"("error": "","expiresAtMs": 0,"loggedIn": false,"role": "","status": "logged_out","workspaceId": ""})");
    EXPECT_EQ(channelText("vpnCatalogState"),
              R"({"activeHotspotId": "","error": "","hotspots": [],"status": "idle","workspaceId": ""})");
    EXPECT_EQ(channelText("vpnEndpointsState"),
              R"({"activeHotspotId": "","devices": [],"error": "","hotspotId": "","status": "idle",)"
              R"("workspaceId": ""})");
    // The default base is what normalization makes of an empty base.
    on([&] { EXPECT_EQ(agent->userApiBaseUrl_, OrvexAccountApi::normalizedBaseUrl(TqString())); });
}

// A text beyond the channel's limit is not published; it is logged once until one fits again.
TEST_F(OrvexVpnAgentAccountTest, AnOversizedStateTextIsLoggedOnce) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    ASSERT_TRUE(until([&] { return agent->vpnCatalogStatus_ == "ready"; }));
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    TqJsonArray big;
    // Forty hotspots with 120-character names make some 4800 characters of names alone; the test
    // expects that to exceed the channel's limit.
    for (int i = 0; i < 40; ++i) {
        TqJsonObject hotspot;
        hotspot["id"] = TqJsonValue("big-" + std::to_string(i));
        hotspot["name"] = TqJsonValue(std::string(120, 'n'));
        big.append(TqJsonValue(hotspot));
    }
    ASSERT_TRUE(server.setHotspots("ws 1", big));
    // Two oversized refreshes in a row, so a repeated warning would show.
    for (int round = 0; round < 2; ++round) {
        on([&] { agent->refreshVpnCatalog(); });
        ASSERT_TRUE(until([&] { return !agent->vpnCatalogRequestInFlight_; }));
    }
    // The agent holds all 40; only the publication was skipped.
    on([&] { EXPECT_EQ(agent->vpnCatalogHotspots_.size(), 40u); });
    // The catalogue on show is still the seeded one, with two hotspots.
    EXPECT_EQ(channelState("vpnCatalogState")["hotspots"].toArray().size(), 2u) << "the last text that fitted stays";
    std::string log = logText();
    const std::string warning = "WARNING: vpnCatalogState not published: its text of ";
    // Equal first and last positions mean at most one warning; together with the next check,
    // exactly one.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    EXPECT_NE(log.find(warning), std::string::npos) << log;

    // A small list fits again and is published, which re-arms the warning.
    ASSERT_TRUE(server.setHotspots("ws 1", hotspotList({"h1"})));
    on([&] { agent->refreshVpnCatalog(); });
    ASSERT_TRUE(until([&] { return !agent->vpnCatalogRequestInFlight_; }));
    EXPECT_EQ(channelState("vpnCatalogState")["hotspots"].toArray().size(), 1u);
    ASSERT_TRUE(server.setHotspots("ws 1", big));
    on([&] { agent->refreshVpnCatalog(); });
    ASSERT_TRUE(until([&] { return !agent->vpnCatalogRequestInFlight_; }));
    log = logText();
    // The next oversized text is warned about again.
    EXPECT_NE(log.find(warning), log.rfind(warning)) << "logged again after a text fitted";
}

// ---- Destruction with work in flight

// The agent goes while a request waits for its reply and a retry waits for its timer: neither
// reaches the destroyed agent.
TEST_F(OrvexVpnAgentAccountTest, DestroyedWithARequestAndARetryPending) {
    construct();
    ASSERT_TRUE(signIn()) << authError();
    // Polling is stopped so that only the requests below are in flight.
    on([&] { agent->stopUserDataPolling_(); });
    ASSERT_TRUE(requestsSettled());
    const std::string catalogue = "/api/workspaces/ws%201/hotspots";
    // The count so far, so the held request can be recognized when it arrives.
    const std::size_t catalogueBefore = server.count(catalogue);
    // This reply waits in the server until released, so it is still pending when the agent goes.
    ASSERT_TRUE(server.scriptHeld("catalogue", "GET", catalogue, 200, "[]"));
    // Every validation fails alike, so that a retry that came first leaves the agent waiting for another.
    ASSERT_TRUE(server.script("GET", "/api/app/me", 503, "", -1));
    on([&] {
        agent->refreshVpnCatalog();
        // Validation in the same task; its 503 puts the session into a retry.
        agent->validateStoredSession_();
    });
    // The held catalogue request has reached the server, so it is truly outstanding.
    ASSERT_TRUE(eventually([&] { return server.count(catalogue) == catalogueBefore + 1; }));
    // Destroyed in a task that finds a retry waiting for its timer, and no validation outstanding.
    std::size_t validations = 0;
    ASSERT_TRUE(when([&] { return agent->userAuthStatus_ == "reconnecting"; },
                     [&] {
                         // Taken in the same task as the destruction, so any later validation
                         // shows as a rise.
                         validations = server.count("/api/app/me");
                         // Destroys the agent on its own thread while the retry timer runs.
                         agent.reset();
                     }));
    // The held reply now goes to an agent that no longer exists.
    ASSERT_TRUE(server.release("catalogue"));
    // Past the reply and the retry's 4 s.
    EXPECT_FALSE(eventually([&] { return server.count("/api/app/me") > validations; }, 5s));
    // The loop must still run empty after the agent is gone.
    ASSERT_TRUE(tqtest::drain(loop));
}
