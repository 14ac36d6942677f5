/*
 * Tests TqHttpClient from end to end: URL parsing, the exact request text it writes, how it frames
 * response bodies, which error codes end broken exchanges, how a second request or abort() ends
 * the one in flight, and real HTTP and HTTPS exchanges against a Python server. A ScriptedServer
 * thread accepts loopback connections one at a time, records each request and lets a per-test
 * handler write raw bytes back. The client is built, used and deleted only inside on(...) blocks
 * on the loop thread. The test thread waits on an Outcome that the client's finished and
 * errorOccurred signals fill. The fixture's fetch reuses client_ after disconnecting its slots, so
 * cases that need fresh headers delete the client first.
 */
#include "core/net/tqhttpclient.h"

#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqsanitizer.h"
#include "support/tqtempdir.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tqtest::waitFor;

namespace {

// A loopback HTTP server for the tests: it accepts connections one after another, reads each
// request (head and a Content-Length body), keeps its text and answers through the test's handler,
// which writes raw bytes and decides whether the connection closes.
class ScriptedServer {
public:
    using Handler = std::function<void(int fd, const std::string& request)>;

    // The listener and port_ are set before the serving thread starts, so port() and url() can be
    // used as soon as construction returns.
    explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = tqtest::rawListen("127.0.0.1", 16, &port_);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is only seen between connections, once per 50 ms poll timeout; a handler still
    // blocked, for example on a release flag, holds up the join until it returns.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, because run() appends from the server thread while
    // tests read from theirs.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Serves connections strictly one after another, so a handler that blocks keeps every later
    // connection waiting in the listen queue.
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request;
            // Reading one byte per call stops exactly at the blank line, so no body bytes are
            // taken early; an empty read ends the loop and keeps the partial text.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const std::string more = tqtest::recvUpTo(fd, 1, std::chrono::seconds(10));
                if (more.empty())
                    break;
                request += more;
            }
            // The match is case-sensitive and needs one space; 16 is the length of
            // "Content-Length: ", so stoul parses the digits and stops at "\r". For example,
            // "Content-Length: 3" with body "abc" gives have 0 after the head, so 3 more bytes are
            // read.
            const auto lengthAt = request.find("Content-Length: ");
            if (lengthAt != std::string::npos) {
                const std::size_t length = std::stoul(request.substr(lengthAt + 16));
                const std::size_t have = request.size() - (request.find("\r\n\r\n") + 4);
                if (length > have)
                    request += tqtest::recvUpTo(fd, length - have);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            // The connection closes only after the handler returns; that close ends the responses
            // that have no length.
            handler_(fd, request);
            ::close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Answers every request with `response` and closes.
ScriptedServer::Handler answer(const std::string& response) {
    // The response is captured by value because the handler outlives the argument.
    return [response](int fd, const std::string&) { tqtest::sendAll(fd, response); };
}

// The outcome of one request, noted on the loop thread.
struct Outcome {
    // Filled on the loop thread and read on the test thread; body, status, reason and headers are
    // guarded by mutex.
    tqtest::EventLog log;
    std::mutex mutex;
    std::string body;
    int status = -1;
    std::string reason;
    TqMap<TqString, TqString> headers;

    // The finished slot stores the response under the lock before logging, so once ended() sees
    // the event, the data is already in place; an error logs only its code.
    void attach(TqHttpClient* client) {
        TqObject::connect(client, &TqHttpClient::finished, [this, client](const TqByteArray& body) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                this->body = body.toStdString();
                status = client->statusCode();
                reason = client->reasonPhrase().toStdString();
                headers = client->responseHeaders();
            }
            log.add("finished");
        });
        TqObject::connect(client, &TqHttpClient::errorOccurred,
                          [this](int code) { log.add("error:" + std::to_string(code)); });
    }
    // Waits until any end has been logged, whether finished or error, and gives up when waitFor
    // does.
    bool ended() { return waitFor([&] { return !log.events().empty(); }); }
    // Gives "(nothing)" when no signal came, so a failed comparison prints something readable.
    std::string first() {
        const auto events = log.events();
        return events.empty() ? std::string("(nothing)") : events.front();
    }
};

class TqHttpClientTest : public tqtest::NetLoopTest {
protected:
    // The client was created on the loop thread, so it is deleted there as well.
    void TearDown() override {
        on([this] {
            delete client_;
            client_ = nullptr;
        });
    }
    // Starts a request on the loop and waits for its end.
    void fetch(TqHttpClient::Method method, const std::string& url, Outcome& outcome,
               const std::string& body = std::string(), const std::string& type = std::string(),
               const std::function<void(TqHttpClient*)>& prepare = {}) {
        // disconnectAllSlots drops the slots of an earlier Outcome, which may already be
        // destroyed, before this one attaches; prepare runs after attach and before request, so
        // headers set there reach this request.
        on([&] {
            if (!client_)
                client_ = new TqHttpClient();
            client_->disconnectAllSlots();
            outcome.attach(client_);
            if (prepare)
                prepare(client_);
            client_->request(method, TqString(url), TqByteArray(body), TqString(type));
        });
        // A failed ASSERT here leaves only fetch; the caller goes on, and its own checks then see
        // "(nothing)".
        ASSERT_TRUE(outcome.ended()) << url;
    }

    TqHttpClient* client_ = nullptr;
};

// The scheme is lowercased ("HTTPS" becomes "https") but the host keeps its case; http defaults to
// port 80, an empty path becomes "/", and the query and fragment stay in the path. Rejected forms:
// another scheme, an empty host, port 0, 65536 or empty, and a bracketed IPv6 host.
TEST(TqHttpClientUrl, ParsesSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"HTTPS://Host:8443/a?b=c", true, "https", "Host", 8443, "/a?b=c"},
        {"http://example.test", true, "http", "example.test", 80, "/"},
        {"https://example.test:443/x#f", true, "https", "example.test", 443, "/x#f"},
        {"ftp://example.test/", false, "", "", 0, ""},
        {"http:///path", false, "", "", 0, ""},
        {"http://h:0/", false, "", "", 0, ""},
        {"http://h:65536/", false, "", "", 0, ""},
        {"http://h:/", false, "", "", 0, ""},
        {"http://[::1]:80/", false, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TqString scheme, host, path;
        std::uint16_t port = 0;
        // A wrong verdict stops the case, since the outputs are only compared when parsing
        // succeeds.
        ASSERT_EQ(TqHttpClient::parseUrl_(c.url, scheme, host, port, path), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(scheme.toStdString(), c.scheme);
        EXPECT_EQ(host.toStdString(), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path.toStdString(), c.path);
    }
}

// The client lives only inside the on block, so any code collected there was emitted during
// request() itself; a later signal would never be seen. A CR LF in the path is rejected like a bad
// scheme or port.
TEST_F(TqHttpClientTest, UnusableUrlsFailInsideTheCall) {
    for (const char* url : {"ftp://x/", "http://h:0/", "http://127.0.0.1/a\r\nX-Injected: 1"}) {
        SCOPED_TRACE(url);
        std::vector<int> codes;
        bool result = true;
        on([&] {
            TqHttpClient client;
            TqObject::connect(&client, &TqHttpClient::errorOccurred, [&codes](int code) { codes.push_back(code); });
            result = client.request(TqHttpClient::Get, url);
        });
        EXPECT_FALSE(result);
        EXPECT_EQ(codes, std::vector<int>{-1});
    }
}

TEST_F(TqHttpClientTest, RequestTextCarriesTheHeadersInOrder) {
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    struct Case {
        TqHttpClient::Method method;
        std::string body;
        std::string type;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    } cases[] = {
        {TqHttpClient::Get, "", "", {{"Accept", "application/json"}, {"Authorization", "Bearer t"}},
         "GET /p?q=1 HTTP/1.1\r\n" + hostLine +
             "Accept: application/json\r\nAuthorization: Bearer t\r\nConnection: close\r\n"
             "User-Agent: TqHttpClient/1.0\r\n\r\n"},
        {TqHttpClient::Post, "", "", {},
         "POST /p?q=1 HTTP/1.1\r\n" + hostLine +
             "Connection: close\r\nAccept: */*\r\nUser-Agent: TqHttpClient/1.0\r\n"
             "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n"},
        {TqHttpClient::Get, "abc", "text/plain", {{"HOST", "virtual.test"}, {"A-First", "1"}},
         "GET /p?q=1 HTTP/1.1\r\nA-First: 1\r\nHOST: virtual.test\r\nConnection: close\r\nAccept: */*\r\n"
         "User-Agent: TqHttpClient/1.0\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
        {TqHttpClient::Delete, "", "", {{"X-Bad", "a\r\nInjected: 1"}},
         "DELETE /p?q=1 HTTP/1.1\r\n" + hostLine +
             "Connection: close\r\nAccept: */*\r\nUser-Agent: TqHttpClient/1.0\r\n\r\n"},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Outcome outcome;
        on([this] {
            delete client_; // headers persist per client; each case starts afresh
            client_ = nullptr;
        });
        fetch(c.method, server.url("/p?q=1"), outcome, c.body, c.type, [&](TqHttpClient* client) {
            for (const auto& [name, value] : c.headers)
                client->setHeader(TqString(name), TqString(value));
        });
        EXPECT_EQ(outcome.first(), "finished");
        // All cases share one server, so index counts its requests and back() is this case's text.
        ASSERT_EQ(server.requests().size(), ++index);
        EXPECT_EQ(server.requests().back(), c.expected);
    }
}

// Content-Length stops before trailing bytes. Chunk sizes are hex, extensions after ";" are
// ignored and a "0x" prefix is accepted (0x1A is 26 letters). chunked is found anywhere in a
// Transfer-Encoding list, in any case, and beats a length, but Content-Length 0 beats chunked. A
// missing, unreadable or -1 length reads until close, HEAD ignores the length, a 404 still
// finishes, and a status line without a space gives status 0 while the body is still read.
TEST_F(TqHttpClientTest, BodyFramings) {
    struct Case {
        const char* what;
        std::string response;
        TqHttpClient::Method method;
        int status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", TqHttpClient::Get, 200, "hello"},
        {"chunked with extension and prefix",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n0x1A\r\n"
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n0\r\n",
         TqHttpClient::Get, 200, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"chunked listed after another coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 99\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         TqHttpClient::Get, 200, "abc"},
        {"zero length beats chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         TqHttpClient::Get, 204, ""},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", TqHttpClient::Get, 200, "all of it"},
        {"unreadable length reads until close", "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\nbody", TqHttpClient::Get,
         200, "body"},
        {"minus one reads until close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nbody", TqHttpClient::Get, 200,
         "body"},
        {"head ignores the length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", TqHttpClient::Head, 200, ""},
        {"not found still finishes", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", TqHttpClient::Get, 404,
         "nope"},
        {"status line without space", "garbage\r\nContent-Length: 2\r\n\r\nok", TqHttpClient::Get, 0, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(answer(c.response));
        Outcome outcome;
        fetch(c.method, server.url(), outcome);
        ASSERT_EQ(outcome.first(), "finished");
        // The finished slot wrote these fields on the loop thread.
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.body, c.body);
    }
}

// The split points fall inside a header name, inside chunk data and between chunks. The reason
// phrase keeps its inner space, and the two headers differing only in case share one entry, where
// the later value "b" wins when looked up in lowercase.
TEST_F(TqHttpClientTest, ResponseArrivingInFragmentsAndHeaders) {
    ScriptedServer server([](int fd, const std::string&) {
        const std::string parts[] = {"HTTP/1.1 201 Created Here\r\nX-One:  a \r\nx-one: b\r\nTransfer-Enc",
                                     "oding: chunked\r\n\r\n4\r\nwi", "ki\r\n5\r\npedia\r\n", "0\r\n\r\n"};
        for (const std::string& part : parts) {
            tqtest::sendAll(fd, part);
            // Each fragment reaches the client before the next is written.
            tqtest::recvUpTo(fd, 1, std::chrono::milliseconds(30));
        }
    });
    Outcome outcome;
    fetch(TqHttpClient::Get, server.url(), outcome);
    ASSERT_EQ(outcome.first(), "finished");
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.body, "wikipedia");
    EXPECT_EQ(outcome.status, 201);
    EXPECT_EQ(outcome.reason, "Created Here");
    EXPECT_EQ(outcome.headers.value("x-one").toStdString(), "b");
}

// Each broken exchange ends with exactly one errorOccurred, and statusCode is back to 0 even when
// a 200 head was read. Size lines that do not parse, including 8000000000000000, which overflows a
// signed 64-bit value, give -4. The parseable but huge 7fffffffffffffff, a negative length and a
// 70 KiB header block give -6, a chunk not followed by CR LF gives -5, and each early close gives
// -8.
TEST_F(TqHttpClientTest, BrokenResponsesEndWithAnError) {
    struct Case {
        const char* what;
        std::string response;
        int code;
    } cases[] = {
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", -4},
        {"not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", -4},
        {"empty size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", -4},
        {"only an extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n", -4},
        {"overflowing size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n", -4},
        {"huge size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n", -6},
        {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY", -5},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", -6},
        {"closed before the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -8},
        {"closed before the headers", "HTTP/1.1 200 OK\r\nContent-Le", -8},
        {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", -8},
        {"header block too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(answer(c.response));
        Outcome outcome;
        fetch(TqHttpClient::Get, server.url(), outcome);
        EXPECT_EQ(outcome.first(), "error:" + std::to_string(c.code));
        // statusCode is read on the loop thread that owns the client.
        on([&] { EXPECT_EQ(client_->statusCode(), 0); });
        // Exactly one end per request.
        on([] {});
        // The empty round trip just before gives a second, late signal the chance to be logged
        // before the count.
        EXPECT_EQ(outcome.log.events().size(), 1u);
    }
}

TEST_F(TqHttpClientTest, ConnectionRefusedPassesTheSocketCode) {
    Outcome outcome;
    // closedPort gives a port where nothing listens; the refusal comes back as the positive errno,
    // unlike the client's own negative codes.
    fetch(TqHttpClient::Get, "http://127.0.0.1:" + std::to_string(tqtest::closedPort("127.0.0.1")) + "/", outcome);
    EXPECT_EQ(outcome.first(), "error:" + std::to_string(ECONNREFUSED));
}

// The server holds /slow until release, and since it serves one connection at a time, /fast is
// only answered after that. The second request must therefore be made before release, and only its
// response may finish.
TEST_F(TqHttpClientTest, ASecondRequestAbandonsTheFirstAndHandlersMayDeleteTheClient) {
    std::atomic<bool> release{false};
    ScriptedServer server([&release](int fd, const std::string& request) {
        if (request.find("/slow") != std::string::npos) {
            waitFor([&] { return release.load(); });
            tqtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
            return;
        }
        tqtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfast");
    });
    Outcome outcome;
    std::string body;
    on([&] {
        client_ = new TqHttpClient();
        outcome.attach(client_);
        // Connected after attach, so Outcome logs the end first; then the client is dropped from
        // inside its own finished signal, and client_ is nulled so TearDown has nothing to delete.
        TqObject::connect(client_, &TqHttpClient::finished, [this, &body](const TqByteArray& b) {
            body = b.toStdString();
            client_->deleteLater();
            client_ = nullptr;
        });
        ASSERT_TRUE(client_->request(TqHttpClient::Get, TqString(server.url("/slow"))));
    });
    // The second request is made only after the server has taken the first, so it abandons a
    // request truly in flight.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    on([&] { ASSERT_TRUE(client_->request(TqHttpClient::Get, TqString(server.url("/fast")))); });
    // Frees the /slow handler, so the serial server can go on and answer /fast.
    release = true;
    ASSERT_TRUE(outcome.ended());
    on([] {});
    EXPECT_EQ(outcome.log.events(), std::vector<std::string>{"finished"});
    // body was written on the loop thread.
    on([&] { EXPECT_EQ(body, "fast"); });
}

// abort() ends a request without a signal and forgets its response; the client serves the next
// request as new.
TEST_F(TqHttpClientTest, AbortEndsTheRequestSilentlyAndResetsTheResponse) {
    // /held sends a head promising 10 bytes and only "part", then waits; any other path gets a
    // complete 201 with an X-Next header.
    std::atomic<bool> release{false};
    ScriptedServer server([&release](int fd, const std::string& request) {
        if (request.find("/held") != std::string::npos) {
            tqtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart");
            waitFor([&] { return release.load(); });
            tqtest::sendAll(fd, "ial-body");
            return;
        }
        tqtest::sendAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-Next: yes\r\n\r\nnext");
    });
    Outcome first;
    on([&] {
        client_ = new TqHttpClient();
        first.attach(client_);
        ASSERT_TRUE(client_->request(TqHttpClient::Get, TqString(server.url("/done"))));
    });
    ASSERT_TRUE(first.ended());
    // A finished 201 is left in place, so the abort below has to clear it.
    on([&] { EXPECT_EQ(client_->statusCode(), 201); });

    // Aborted while the body is half in: nothing is emitted, the finished response is forgotten.
    on([&] {
        client_->disconnectAllSlots();
        // These slots log into first.log, so any signal from the aborted request would show up
        // there as "late".
        TqObject::connect(client_, &TqHttpClient::finished, [&](const TqByteArray&) { first.log.add("late finished"); });
        TqObject::connect(client_, &TqHttpClient::errorOccurred,
                          [&](int code) { first.log.add("late error:" + std::to_string(code)); });
        ASSERT_TRUE(client_->request(TqHttpClient::Get, TqString(server.url("/held"))));
    });
    // The abort comes only after the server has taken /held, so the request is in progress when it
    // is cut.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2; }));
    on([&] {
        client_->abort();
        EXPECT_EQ(client_->statusCode(), 0);
        EXPECT_TRUE(client_->responseBody().isEmpty());
        EXPECT_TRUE(client_->responseHeaders().isEmpty());
        client_->abort(); // twice, or with nothing running: nothing more
    });
    // Lets the held handler send its remaining bytes and return, so the serial server can accept
    // /after.
    release = true;

    Outcome next;
    on([&] {
        client_->disconnectAllSlots();
        next.attach(client_);
        ASSERT_TRUE(client_->request(TqHttpClient::Get, TqString(server.url("/after"))));
    });
    ASSERT_TRUE(next.ended());
    on([] {});
    EXPECT_EQ(next.first(), "finished");
    // Only the /done end is logged; the aborted /held request never signalled.
    EXPECT_EQ(first.log.events(), std::vector<std::string>{"finished"});
    std::lock_guard<std::mutex> lock(next.mutex);
    EXPECT_EQ(next.status, 201);
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(next.headers.value("x-next").toStdString(), "yes");
}

// Python's own HTTP server, plain or over TLS, serving one directory.
class TqHttpClientPython : public tqtest::NetLoopTest {
protected:
    // The TLS material is made once for the whole suite; when it cannot be made, ready_ stays
    // false and the HTTPS tests skip. TLS URLs use localhost, the name given to makeLeaf.
    static void SetUpTestSuite() {
        material_ = new tqtest::TlsMaterial();
        ready_ = material_->ok() && material_->makeLeaf("server", "localhost");
    }
    static void TearDownTestSuite() {
        delete material_;
        material_ = nullptr;
    }
    // Skips before the loop is set up when python3 is missing; hello.txt holds 18 bytes and
    // big.bin 300000.
    void SetUp() override {
        if (::access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3";
        NetLoopTest::SetUp();
        std::ofstream(dir_.file("hello.txt")) << "hello from python\n";
        std::ofstream(dir_.file("big.bin")) << std::string(300000, 'z');
    }
    void TearDown() override {
        on([this] {
            delete client_;
            client_ = nullptr;
        });
    }
    // Starts the server; its port is printed once it listens.
    std::unique_ptr<tqtest::BackgroundCommand> serve(bool tls) {
        // Binds port 0 and prints "PORT n" once listening; the extra certificate and key arguments
        // switch on TLS.
        const std::string script =
            "import http.server, ssl, sys, os\n"
            "os.chdir(sys.argv[1])\n"
            "srv = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
            "if len(sys.argv) > 2:\n"
            "    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "    ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
            "    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
            "print('PORT', srv.server_address[1], flush=True)\n"
            "srv.serve_forever()\n";
        std::vector<std::string> argv{"/usr/bin/python3", "-c", script, dir_.path().string()};
        if (tls) {
            argv.push_back(material_->path("server.pem"));
            argv.push_back(material_->path("server.key"));
        }
        auto server = std::make_unique<tqtest::BackgroundCommand>(argv);
        port_ = server->waitForPort("PORT ");
        EXPECT_NE(port_, 0) << server->output();
        return server;
    }
    // Allocates a new client on each call, so the caller must delete the previous one first.
    // TQ_SSL_CA_FILE is set process-wide and never cleared, so later fetches without a CA file
    // keep the last one.
    void fetch(const std::string& url, Outcome& outcome, const TqString& caFile = TqString()) {
        on([&] {
            client_ = new TqHttpClient();
            outcome.attach(client_);
            if (!caFile.isEmpty())
                ::setenv("TQ_SSL_CA_FILE", caFile.constData(), 1);
            client_->request(TqHttpClient::Get, TqString(url));
        });
        ASSERT_TRUE(outcome.ended()) << url;
    }

    static inline tqtest::TlsMaterial* material_ = nullptr;
    static inline bool ready_ = false;
    tqtest::TempDir dir_;
    int port_ = 0;
    TqHttpClient* client_ = nullptr;
};

TEST_F(TqHttpClientPython, PlainFilesAndMissingOnes) {
    auto server = serve(false);
    ASSERT_NE(port_, 0) << server->output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    {
        Outcome outcome;
        fetch(base + "/hello.txt", outcome);
        ASSERT_EQ(outcome.first(), "finished");
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, "hello from python\n");
        // The length header matches the 18-byte file.
        EXPECT_EQ(outcome.headers.value("content-length").toStdString(), "18");
    }
    // Needed because fetch allocates a new client each time.
    on([this] {
        delete client_;
        client_ = nullptr;
    });
    {
        Outcome outcome;
        fetch(base + "/missing", outcome);
        ASSERT_EQ(outcome.first(), "finished");
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.status, 404);
    }
}

TEST_F(TqHttpClientPython, HttpsWithATestAuthority) {
    if (!ready_)
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    auto server = serve(true);
    ASSERT_NE(port_, 0) << server->output();
    Outcome outcome;
    // The client trusts the test authority only through the CA file passed in the variable.
    fetch("https://localhost:" + std::to_string(port_) + "/big.bin", outcome, TqString(material_->caFile()));
    ASSERT_EQ(outcome.first(), "finished");
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, std::string(300000, 'z'));
}

// A TLS server that answers and hangs up at once (no close-notify), the way many do after
// "Connection: close": the response and the end of the connection reach the client together, and
// the response wins every time.
TEST_F(TqHttpClientPython, HttpsResponseArrivingWithTheCloseIsRead) {
    if (!ready_)
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    // Closes the descriptor right after sendall with no TLS shutdown, so the response and the
    // hang-up reach the client together.
    const char* script = R"(
import os, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(16)
print("PORT", ls.getsockname()[1], flush=True)
while True:
    s = ctx.wrap_socket(ls.accept()[0], server_side=True)
    data = b""
    while b"\r\n\r\n" not in data:
        more = s.recv(4096)
        if not more:
            break
        data += more
    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
    os.close(s.detach())
)";
    tqtest::BackgroundCommand server(
        {"/usr/bin/python3", "-c", script, material_->path("server.pem"), material_->path("server.key")});
    ASSERT_TRUE(server.waitForOutput("\n")) << server.output();
    // The output starts with "PORT " (5 characters), so substr(5) leaves the number, and stoi
    // stops at the newline.
    const int port = std::stoi(server.output().substr(5));
    ::setenv("TQ_SSL_CA_FILE", material_->caFile().c_str(), 1);
    // Repeated because the race between the data and the close depends on timing; sanitizerRounds
    // picks the count.
    for (int i = 0; i < tqtest::sanitizerRounds(30, 8); ++i) {
        SCOPED_TRACE(i);
        Outcome outcome;
        on([&] {
            delete client_;
            client_ = new TqHttpClient();
            outcome.attach(client_);
            client_->request(TqHttpClient::Get, TqString("https://localhost:" + std::to_string(port) + "/"));
        });
        ASSERT_TRUE(outcome.ended());
        ASSERT_EQ(outcome.first(), "finished");
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.body, "hello");
    }
}

TEST_F(TqHttpClientPython, HttpsRefusesAnUntrustedServer) {
    if (!ready_)
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    tqtest::TlsMaterial other("otherca");
    ASSERT_TRUE(other.ok());
    auto server = serve(true);
    ASSERT_NE(port_, 0) << server->output();
    Outcome outcome;
    fetch("https://localhost:" + std::to_string(port_) + "/hello.txt", outcome,
          TqString(other.caFile("otherca")));
    // The server's chain comes from the test authority, while the named CA file belongs to another
    // authority.
    EXPECT_EQ(outcome.first(), "error:-2146893048");
}

} // namespace

// Clients share the trust store read from the default sources; what they trust still follows the
// variable naming a CA file, and that file's contents when it is rewritten in place.
TEST_F(TqHttpClientPython, TrustFollowsTheCaVariableAndTheFileItNames) {
    if (!ready_)
        GTEST_SKIP() << "the openssl command could not make the test certificates";
    tqtest::TlsMaterial other("otherca");
    ASSERT_TRUE(other.ok());
    auto server = serve(true);
    ASSERT_NE(port_, 0) << server->output();
    const std::string url = "https://localhost:" + std::to_string(port_) + "/hello.txt";
    // Truncating and writing in place keeps the same path, which is what the last step depends on.
    const auto copy = [](const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    };
    const std::string named = dir_.file("named-ca.pem");
    copy(other.caFile("otherca"), named);
    struct Step {
        std::string caFile;
        std::string first;
    };
    const std::string trusted = "finished";
    const std::string untrusted = "error:-2146893048";
    // Trust does not stick from an earlier client: the own CA is trusted again after the other
    // one. The last step rewrites named in place with the trusted CA, and the same path then
    // passes.
    for (const Step& step : {Step{material_->caFile(), trusted}, Step{other.caFile("otherca"), untrusted},
                             Step{material_->caFile(), trusted}, Step{named, untrusted}, Step{"rewrite", trusted}}) {
        std::string caFile = step.caFile;
        if (caFile == "rewrite") {
            copy(material_->caFile(), named);
            caFile = named;
        }
        // Traces the step name, so the rewrite step shows as "rewrite".
        SCOPED_TRACE(step.caFile);
        Outcome outcome;
        fetch(url, outcome, TqString(caFile));
        EXPECT_EQ(outcome.first(), step.first);
        on([this] {
            delete client_;
            client_ = nullptr;
        });
    }
}
