/*
 * Checks the pure helpers of the account API client: base URL normalisation and URL building,
 * percent-encoding of path segments, email normalisation and JSON bodies, error text from server
 * replies and transport failures, readers for sign-in and app-context replies, list lookup by key,
 * hotspot lookup and workspace choice. The local helpers parse JSON text straight into objects or
 * arrays for the readers, while findList and errorMessage receive documents from
 * OrvexAccountApi::parse. The last test feeds deeply nested, oversized and malformed bodies to
 * show that they read as invalid without a crash.
 */
#include "agent/orvexaccountapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each caller passes the text of a JSON object.
TqJsonObject object(const std::string& json) {
    return TqJsonDocument::fromJson(json).root().toObject();
}

TqJsonArray array(const std::string& json) {
    return TqJsonDocument::fromJson(json).root().toArray();
}

std::string text(const TqString& s) {
    return s.toStdString();
}

} // namespace

TEST(OrvexAccountApi, BaseUrlIsNormalised) {
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"accounts.example.org//", "https://accounts.example.org"},
        {"  https://accounts.example.org/api/ ", "https://accounts.example.org/api"},
        {"HTTP://Accounts.Example.org/", "HTTP://Accounts.Example.org"},
        {"http://10.0.0.1:8080", "http://10.0.0.1:8080"},
        {"HttpS://x", "HttpS://x"},
        {"ftp://x", "https://ftp://x"},
        {"", "https://account.orvex.invalid"},
        {" \t\r\n", "https://account.orvex.invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(OrvexAccountApi::normalizedBaseUrl(c.in)), c.out) << "[" << c.in << "]";
    // Ties the empty-input result to the declared default constant rather than to a copy of its
    // text.
    EXPECT_EQ(text(OrvexAccountApi::normalizedBaseUrl("")), OrvexAccountApi::kDefaultBaseUrl);
}

TEST(OrvexAccountApi, UrlsArePathsBelowTheBase) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    } const cases[] = {
        {"https://a.example", "api/app/me", "https://a.example/api/app/me"},
        {"https://a.example", "/api/app/me", "https://a.example/api/app/me"},
        {"https://a.example", "", "https://a.example"},
        {" https://a.example ", "/x", " https://a.example /x"}, // the base is used as stored
    };
    // The path is joined with exactly one slash whether or not it starts with one, an empty path
    // returns the base alone, and the base is not trimmed.
    for (const Case& c : cases)
        EXPECT_EQ(text(OrvexAccountApi::buildUrl(c.base, c.path)), c.url) << c.path;
    // The plain-http check ignores letter case and leading whitespace.
    EXPECT_TRUE(OrvexAccountApi::isPlainHttp("HTTP://x"));
    EXPECT_TRUE(OrvexAccountApi::isPlainHttp(" http://x"));
    EXPECT_FALSE(OrvexAccountApi::isPlainHttp("https://x"));
}

TEST(OrvexAccountApi, PathSegmentsArePercentEncoded) {
    struct Case {
        std::string in;
        const char* out;
    } const cases[] = {
        {"ws 1", "ws%201"},
        {"a/b", "a%2Fb"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"?#%", "%3F%23%25"},
        {" x ", "%20x%20"},
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
    };
    // Only letters, digits and "-_.~" pass through; every other byte, including each byte of a
    // UTF-8 character and an embedded NUL, becomes %XX in uppercase hex. The NUL case uses
    // std::string so the length of 3 survives.
    for (const Case& c : cases)
        EXPECT_EQ(text(OrvexAccountApi::percentEncodeSegment(TqString(c.in))), c.out) << c.in;
}

TEST(OrvexAccountApi, EmailsAndBodies) {
    // Only ASCII letters are lowered: the accented capital stays as it is.
    EXPECT_EQ(text(OrvexAccountApi::normalizedEmail("  Ann.Lee@Example.ORG \n")), "ann.lee@example.org");
    EXPECT_EQ(text(OrvexAccountApi::normalizedEmail("\xc3\x89t\xc3\xa9@x")), "\xc3\x89t\xc3\xa9@x");
    TqJsonObject body;
    body["password"] = TqJsonValue(" p\"w ");
    body["email"] = TqJsonValue("a@b");
    // Keys come out in sorted order with ": " after each key and a bare comma between members;
    // values keep their spaces and have quotes escaped.
    EXPECT_EQ(OrvexAccountApi::jsonBody(body).toStdString(), R"({"email": "a@b","password": " p\"w "})");
}

TEST(OrvexAccountApi, ServerErrorText) {
    struct Case {
        const char* body;
        const char* message;
    } const cases[] = {
        {R"({"message": "  Workspace locked  "})", "Workspace locked"},
        {R"({"error": "bad", "message": "other"})", "bad"},
        {R"({"error": "", "message": "other"})", ""},          // "error" wins even when empty
        {R"({"error": {"code": 1}, "message": "other"})", ""}, // and when it has no text form
        {R"({"error": null})", "null"},
        {R"({"error": 42})", "42"},
        {R"({"error": true})", "true"},
        {R"(["error"])", ""},
        {R"("error")", ""},
        {"not json", ""},
        {"", ""},
        {"\xef\xbb\xbf{\"error\": \"bom\"}", "bom"},
        {R"({"error": "first"} trailing text)", "first"},
    };
    // "error" wins over "message" whenever the key is present: an empty string or an object gives
    // empty text, other scalars give their text form. A non-object root, bad JSON or empty input
    // gives empty text, while a leading byte-order mark and trailing text are tolerated. Messages
    // are trimmed.
    for (const Case& c : cases)
        EXPECT_EQ(text(OrvexAccountApi::errorMessage(OrvexAccountApi::parse(TqByteArray(c.body)))), c.message)
            << c.body;
}

TEST(OrvexAccountApi, UserFacingErrorText) {
    struct Case {
        bool transportOk;
        int code;
        int status;
        const char* body;
        const char* fallback;
        const char* shown;
    } const cases[] = {
        {true, 0, 500, R"({"message": " Server down "})", "Unable to load VPN list", "Server down"},
        {true, 0, 500, "", "Unable to load VPN list", "Unable to load VPN list (HTTP 500)"},
        {true, 0, 503, "<html>busy</html>", "", "HTTP request failed (HTTP 503)"},
        {true, 0, 302, "", "Unable to load VPN list", "Unable to load VPN list"},
        {true, 0, 302, "", "", ""},
        {true, 0, 404, R"({"error": "No workspace available"})", "x", "No workspace available"},
        {false, -1001, 0, "", "Login request failed", "Login request failed (timeout)"},
        {false, -1001, 0, "", "", "Request timed out"},
        {false, 111, 0, "", "Login request failed", "Login request failed"},
        {false, -2, 0, "", "", "Request transport failed"},
        {false, -1002, 0, "", "Login request failed", "Secure transport required"},
        {false, 111, 0, R"({"error": "not read"})", " spaced ", " spaced "},
    };
    // With a working transport, a server message wins; otherwise a 4xx/5xx status appends " (HTTP
    // n)" to the fallback, or to a generic text when the fallback is empty, while 302 gives the
    // fallback alone. On a transport failure the body is ignored: -1001 adds "(timeout)", -1002
    // replaces the fallback, and other codes give the fallback verbatim or a generic text.
    for (const Case& c : cases)
        EXPECT_EQ(text(OrvexAccountApi::userErrorText(c.transportOk, c.code, c.status, TqByteArray(c.body),
                                                      c.fallback)),
                  c.shown)
            << c.status << " " << c.body;
}

TEST(OrvexAccountApi, SignInReply) {
    struct Case {
        const char* reply;
        const char* token;
        long long expires;
        const char* email;
        const char* name;
    } const cases[] = {
        {R"({"token": " t1 ", "expiresAtMs": 1700000000123, "auth": {"email": " a@x "},
             "subject": {"email": "s@x", "displayName": " Ann ", "name": "N"}})",
         "t1", 1700000000123LL, "a@x", "Ann"},
        {R"({"token": "t", "expiresAtMs": 1700000000123.9, "subject": {"email": "s@x", "name": "Nia"}})", "t",
         1700000000123LL, "s@x", "Nia"},
        {R"({"token": "t", "expiresAtMs": -5.7, "email": "top@x"})", "t", -5, "", ""},
        {R"({"token": "t", "expiresAtMs": true, "auth": "x", "subject": {"email": "s@x"}})", "t", 1, "s@x", "s@x"},
        {R"({"token": "t", "expiresAtMs": "soon", "auth": {"name": "x"}, "subject": {"email": "s@x"}})", "t", 0,
         "s@x", "s@x"},
        {R"({"token": "t", "auth": {"email": ""}, "subject": {"email": "s@x"}})", "t", 0, "", ""},
        {R"({"token": null})", "", 0, "", ""},
        {R"({"token": {"value": "x"}})", "", 0, "", ""},
        {R"({"token": ["x"]})", "", 0, "", ""},
        {R"({"token": 12345})", "12345", 0, "", ""},
        {R"({"expiresAtMs": 5})", "", 5, "", ""},
        {R"({"token": "t", "subject": ["not", "an", "object"]})", "t", 0, "", ""},
    };
    // Token: trimmed, a number becomes its text, and null, an object or an array gives empty.
    // Expiry: truncated toward zero (123.9 to 123, -5.7 to -5), true to 1, a string to 0. Email:
    // auth.email when auth is an object holding that key, even an empty one; otherwise
    // subject.email; the top-level email is ignored. Name: subject.displayName, then subject.name,
    // then the email, each trimmed.
    for (const Case& c : cases) {
        const auto s = OrvexAccountApi::readSignIn(object(c.reply));
        EXPECT_EQ(text(s.token), c.token) << c.reply;
        EXPECT_EQ(s.expiresAtMs, c.expires) << c.reply;
        EXPECT_EQ(text(s.email), c.email) << c.reply;
        EXPECT_EQ(text(s.displayName), c.name) << c.reply;
    }
}

TEST(OrvexAccountApi, AppContextReply) {
    struct Case {
        const char* reply;
        const char* email;
        const char* name;
        const char* workspace;
        const char* role;
    } const cases[] = {
        {R"({"email": " e@x ", "displayName": " Eve ", "workspaceId": " ws-1 ", "role": "admin"})", "e@x", "Eve",
         "ws-1", "admin"},
        {R"({"auth": {"email": "a@x"}, "subject": {"email": "s@x", "name": "Sam"}})", "a@x", "Sam", "", ""},
        {R"({"subject": {"email": "s@x"}, "displayName": ""})", "s@x", "s@x", "", ""},
        {R"({"email": "", "subject": {"email": "s@x"}})", "", "", "", ""},
        {R"({"email": "e@x", "workspaceId": null, "role": 7})", "e@x", "e@x", "", "7"},
        {R"({"email": "e@x", "workspaceId": 42})", "e@x", "e@x", "42", ""},
        {R"({})", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // Email: a top-level email wins even when empty, then auth.email, then subject.email.
        // Name: an empty top-level displayName falls through to subject.name and then to the
        // email. A null workspace id gives empty, while numbers become their text, as 42 and role
        // 7 show.
        const auto a = OrvexAccountApi::readAppContext(object(c.reply));
        EXPECT_EQ(text(a.email), c.email) << c.reply;
        EXPECT_EQ(text(a.displayName), c.name) << c.reply;
        EXPECT_EQ(text(a.workspaceId), c.workspace) << c.reply;
        EXPECT_EQ(text(a.role), c.role) << c.reply;
    }
}

TEST(OrvexAccountApi, ListShapes) {
    struct Case {
        const char* body;
        bool found;
        std::size_t size;
    } const cases[] = {
        {R"([{"id": "a"}, {"id": "b"}])", true, 2},
        {R"({"hotspots": [{"id": "a"}]})", true, 1},
        {R"({"nodes": [{"id": "a"}, 3]})", true, 2},
        {R"({"hotspots": {"id": "a"}, "nodes": [{"id": "n"}]})", true, 1}, // "nodes" when "hotspots" is none
        {R"({"hotspots": [], "nodes": [{"id": "n"}]})", true, 0},
        {R"([])", true, 0},
        {R"("a string")", false, 0},
        {R"({"clients": []})", false, 0},
        {R"(42)", false, 0},
        {"<html>", false, 0},
        {"", false, 0},
    };
    // A root array is the list itself; otherwise the first key's value is used if it is an array,
    // even an empty one, else the second key's. Elements are not filtered, so the stray 3 is
    // counted.
    for (const Case& c : cases) {
        TqJsonArray list;
        EXPECT_EQ(OrvexAccountApi::findList(OrvexAccountApi::parse(TqByteArray(c.body)).root(), "hotspots", "nodes",
                                            list),
                  c.found)
            << c.body;
        EXPECT_EQ(list.size(), c.size) << c.body;
    }
    TqJsonArray devices;
    // The key order is the one the caller gives: the first key here is not an array, so the second
    // one is used.
    ASSERT_TRUE(OrvexAccountApi::findList(TqJsonDocument::fromJson(R"({"devices": [1], "clients": "x"})").root(),
                                          "clients", "devices", devices));
    EXPECT_EQ(devices.size(), 1u);
}

TEST(OrvexAccountApi, HotspotsAreFoundByIdOrName) {
    const TqJsonArray hotspots = array(R"(["skip", {"name": "only-name"}, {"id": " h-1 ", "name": "Lab"},
                                          {"id": "h-2", "name": "h-1"}, {"id": null}])");
    // Needle, ids and names are trimmed; non-object entries are skipped; the first entry whose id
    // or name matches wins, so "h-1" finds index 2 by id before index 3 by name. A blank needle
    // never matches, and no match gives -1.
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, "h-1"), 2);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, " Lab "), 2);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, "only-name"), 1);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, "h-2"), 3);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, "skip"), -1);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, ""), -1);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, "  "), -1);
    EXPECT_EQ(OrvexAccountApi::indexOfIdOrName(hotspots, "missing"), -1);
}

TEST(OrvexAccountApi, PlatformAdminWorksInTheFirstWorkspaceTheyOwn) {
    const TqJsonArray workspaces = array(R"([
        "not an object",
        {"id": "other", "ownerEmail": "someone@x"},
        {"id": "", "ownerEmail": "ann@x"},
        {"id": " mine-1 ", "ownerEmail": "  ANN@X "},
        {"id": "mine-2", "ownerEmail": "ann@x"}])");
    // The first object whose trimmed ownerEmail matches without regard to case and whose id is
    // non-empty wins, and its id is returned trimmed; otherwise the trimmed fallback is returned.
    EXPECT_EQ(text(OrvexAccountApi::preferredWorkspace(workspaces, "Ann@x", "ctx")), "mine-1");
    EXPECT_EQ(text(OrvexAccountApi::preferredWorkspace(workspaces, "bob@x", " ctx ")), "ctx");
    EXPECT_EQ(text(OrvexAccountApi::preferredWorkspace(workspaces, "", "ctx")), "ctx");
    // An empty email does not match an empty owner, so the empty fallback is returned.
    EXPECT_EQ(text(OrvexAccountApi::preferredWorkspace(array(R"([{"id": "w", "ownerEmail": ""}])"), "", "")), "");
}

// Replies a hostile or broken service may send: read without a crash, as invalid where they are.
TEST(OrvexAccountApi, HostileRepliesReadAsInvalid) {
    // Nested 100000 arrays deep and 20000 objects deep, next to bytes that are not text and a
    // truncated object.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObject = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i)
            s += "{\"a\":";
        s += "1";
        s += std::string(20000, '}');
        return s;
    }();
    const std::string huge = "{\"error\": \"" + std::string(8 * 1024 * 1024, 'x') + "\"}";
    for (const std::string& body : {deep, deepObject, std::string("\xff\xfe\x00\x01", 4), std::string("{\"a\":")}) {
        const TqJsonDocument document = OrvexAccountApi::parse(TqByteArray(body));
        TqJsonArray list;
        EXPECT_FALSE(OrvexAccountApi::findList(document.root(), "hotspots", "nodes", list)) << body.substr(0, 20);
        EXPECT_TRUE(OrvexAccountApi::errorMessage(document).isEmpty());
    }
    // An 8 MiB message comes back whole, so errorMessage imposes no length cap on it.
    EXPECT_EQ(OrvexAccountApi::errorMessage(OrvexAccountApi::parse(TqByteArray(huge))).size(), 8u * 1024 * 1024);
    // A body too deep to read gives no message, so the fallback is shown with the status.
    EXPECT_EQ(text(OrvexAccountApi::userErrorText(true, 0, 500, TqByteArray(deep), "Login failed")),
              "Login failed (HTTP 500)");
}
