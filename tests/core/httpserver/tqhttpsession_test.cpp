// The session against a scripted socket, for what a real connection cannot show on demand: a
// write completion reported inside the write call, completions from other threads or twice, the
// answer of a dispatch handler that never completes, a session that goes while work for it is still
// on its way, and the size of each write (the pieces of a file). Real connections are in the
// loopback and curl suites.

#include "core/httpserver/tqhttpsession.h"

#include "core/httpserver/tqhttprouter.h"
#include "core/net/tqabstractsocket.h"
#include "core/object/tqpointer.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tqtest::waitFor;

namespace {

// What the scripted socket saw; outlives the socket, which the session deletes.
struct Wire {
    std::mutex mutex;
    std::string out;
    std::vector<std::size_t> writeSizes;
    std::set<std::thread::id> writers;
    int depth = 0;
    int maxDepth = 0;
    bool closed = false;

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return out;
    }
    std::vector<std::size_t> sizes() {
        std::lock_guard<std::mutex> lock(mutex);
        return writeSizes;
    }
    bool isClosed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
};

// A connected socket that takes every write at once and, like a socket whose send went through,
// reports the completion from inside the write call.
class ScriptedSocket : public TqAbstractSocket {
public:
    explicit ScriptedSocket(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) { state_ = SocketConnected; }

    void close() override {
        std::lock_guard<std::mutex> lock(wire_->mutex);
        wire_->closed = true;
        state_ = SocketUnconnected;
    }
    TqString read(long) override {
        TqString out = std::move(input_);
        input_.clear();
        return out;
    }
    bool write(const TqString& data) override {
        {
            std::lock_guard<std::mutex> lock(wire_->mutex);
            wire_->out.append(data.data(), data.size());
            wire_->writeSizes.push_back(data.size());
            wire_->writers.insert(std::this_thread::get_id());
            wire_->maxDepth = std::max(wire_->maxDepth, ++wire_->depth);
        }
        writeFinished();
        std::lock_guard<std::mutex> lock(wire_->mutex);
        --wire_->depth;
        return true;
    }
    bool connectToHost(const TqString&, unsigned short) override { return false; }
    bool waitForConnected(int) override { return false; }
    bool waitForBytesWritten(int) override { return true; }

    // Bytes from the client, announced as readyRead().
    void feed(const std::string& bytes) {
        input_.append(bytes.data(), bytes.size());
        readyRead();
    }

private:
    std::shared_ptr<Wire> wire_;
    TqString input_;
};

TqHttpResponse textResponse(const std::string& body) {
    TqHttpResponse response;
    response.headers.insert(TqString("content-type"), TqString("text/plain"));
    response.body = TqByteArray(body.data(), body.size());
    return response;
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

class TqHttpSessionScripted : public tqtest::NetLoopTest {
protected:
    void TearDown() override {
        on([this] {
            if (TqHttpSession* session = session_.data())
                delete session;
        });
        ASSERT_TRUE(tqtest::drain(loop_));
    }

    // A session over a scripted socket on the loop thread; the finished callback counts and deletes.
    void start(const std::function<void(TqHttpSession*)>& prepare = {}) {
        on([&] {
            socket_ = new ScriptedSocket(wire_);
            auto* session = new TqHttpSession(socket_, &router_, limits_, timeouts_, false, 8080);
            session_ = session;
            session->setFinishedCallback([this](TqHttpSession* s) {
                ++finished_;
                s->deleteLater();
            });
            if (prepare)
                prepare(session);
            session->onReadyRead_();
        });
    }
    void feed(const std::string& bytes) {
        on([&] {
            if (session_)
                socket_->feed(bytes);
        });
    }

    TqHttpRouter router_;
    TqHttpLimits limits_;
    TqHttpTimeouts timeouts_;
    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
    ScriptedSocket* socket_ = nullptr;
    TqPointer<TqHttpSession> session_;
    std::atomic<int> finished_{0};
};

// Dispatch completions parked by the handler, to be called by the test from anywhere.
struct Parked {
    std::mutex mutex;
    std::vector<TqHttpSession::Completion> completions;
    std::vector<std::string> targets;

    TqHttpSession::DispatchHandler handler() {
        return [this](const TqHttpRequest& request, TqHttpSession::Completion done) {
            std::lock_guard<std::mutex> lock(mutex);
            completions.push_back(std::move(done));
            targets.push_back(request.target.toStdString());
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return completions.size();
    }
    TqHttpSession::Completion at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return completions.at(i);
    }
};

void completeFromOtherThread(const TqHttpSession::Completion& completion, const TqHttpResponse& response) {
    std::thread([&] { completion(response); }).join();
}

} // namespace

TEST_F(TqHttpSessionScripted, ChunksGoOutOnePerCompletionNeverInsideAWrite) {
    router_.addNamedRoute("", "GET", "/x", [](const TqHttpRequest&) {
        TqHttpResponse response;
        response.chunked = true;
        // Empty entries are skipped: framed, they would end the body early.
        for (const char* part : {"", "abc", "", "defgh", ""})
            response.chunks.push_back(TqByteArray(part, std::strlen(part)));
        // A length beside the chunked coding would contradict it.
        response.headers.insert(TqString("content-length"), TqString("99"));
        return response;
    });
    router_.addNamedRoute("", "GET", "/empty", [](const TqHttpRequest&) {
        TqHttpResponse response;
        response.chunked = true;
        return response;
    });
    start();
    feed(kGet + kGet + "GET /empty HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: keep-alive\r\n\r\n";
    const std::string one = head + "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n";
    const std::string expected = one + one + head + "0\r\n\r\n";
    ASSERT_TRUE(waitFor([&] { return wire_->text() == expected; })) << wire_->text();
    std::lock_guard<std::mutex> lock(wire_->mutex);
    EXPECT_EQ(wire_->maxDepth, 1) << "a write was started inside another";
    EXPECT_EQ(wire_->writeSizes.size(), 4u + 4u + 2u);
    EXPECT_FALSE(wire_->closed);
}

TEST_F(TqHttpSessionScripted, FilePiecesFollowTheChunkSizeRules) {
    tqtest::TempDir dir;
    struct Case {
        std::uint64_t fileSize;
        std::uint64_t fileChunkSize;
        std::uint64_t maxChunkBytes;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {10000, 100, 2097152, {4096, 4096, 1808}},
        {200000, 0, 0, {65536, 65536, 65536, 3392}},
        {3u << 20, 0, 2097152, {2097152, 1048576}},
        {5000, 0, 1000, {4096, 904}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        const std::string path = dir.file("f" + std::to_string(index++));
        const std::string content = tqtest::patternBytes(c.fileSize, index);
        std::ofstream(path, std::ios::binary) << content;
        router_ = TqHttpRouter();
        router_.addNamedRoute("", "GET", "/x", [&](const TqHttpRequest&) {
            TqHttpResponse response;
            response.streamFile = true;
            response.filePath = TqString(path);
            response.fileLength = response.fileSize = c.fileSize;
            response.fileChunkSize = c.fileChunkSize;
            return response;
        });
        limits_.maxChunkBytes = c.maxChunkBytes;
        wire_ = std::make_shared<Wire>();
        start();
        feed(kGet);
        ASSERT_TRUE(waitFor(
            [&] { return wire_->text().size() >= c.fileSize + 20 && wire_->sizes().size() >= c.pieces.size(); }));
        ASSERT_TRUE(tqtest::drain(loop_));
        const std::string text = wire_->text();
        // The first piece leaves with the head.
        std::vector<std::size_t> sizes = wire_->sizes();
        ASSERT_FALSE(sizes.empty());
        sizes[0] -= text.find("\r\n\r\n") + 4;
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(text.substr(text.size() - c.fileSize), content);
        EXPECT_NE(text.find("content-length: " + std::to_string(c.fileSize) + "\r\n"), std::string::npos);
        on([this] { delete session_.data(); });
    }
}

TEST_F(TqHttpSessionScripted, CompletionFromAnotherThreadIsAnsweredOnTheSessionsThread) {
    Parked parked;
    start([&](TqHttpSession* s) { s->setDispatchHandler(parked.handler()); });
    feed(kGet);
    ASSERT_TRUE(waitFor([&] { return parked.count() == 1; }));
    std::thread::id loopThread;
    on([&] { loopThread = std::this_thread::get_id(); });

    completeFromOtherThread(parked.at(0), textResponse("first"));
    ASSERT_TRUE(waitFor([&] { return wire_->text().find("first") != std::string::npos; }));
    // A second call of the same completion, before another request was taken, changes nothing.
    completeFromOtherThread(parked.at(0), textResponse("again"));
    ASSERT_TRUE(tqtest::drain(loop_));
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_EQ(wire_->text().find("again"), std::string::npos);

    // The connection is still there for the next request.
    feed(kGet);
    ASSERT_TRUE(waitFor([&] { return parked.count() == 2; }));
    parked.at(1)(textResponse("second"));
    ASSERT_TRUE(waitFor([&] { return wire_->text().find("second") != std::string::npos; }));
    std::lock_guard<std::mutex> lock(wire_->mutex);
    EXPECT_EQ(wire_->writers, std::set<std::thread::id>{loopThread});
    EXPECT_FALSE(wire_->closed);
}

TEST_F(TqHttpSessionScripted, SilentDispatchIsAnswered504AndLateCompletionIgnored) {
    timeouts_.bodyTimeoutMs = 300;
    Parked parked;
    start([&](TqHttpSession* s) { s->setDispatchHandler(parked.handler()); });
    feed(kGet);
    ASSERT_TRUE(waitFor([&] { return finished_.load() == 1; }, std::chrono::seconds(10)));
    const std::string expected = "HTTP/1.1 504 Gateway Timeout\r\ncontent-type: text/plain; charset=utf-8\r\n"
                                 "content-length: 19\r\nconnection: close\r\n\r\nRoute async timeout";
    EXPECT_EQ(wire_->text(), expected);
    EXPECT_TRUE(wire_->isClosed());
    // The session is deleted by now or soon; its late completion must find nothing to answer.
    completeFromOtherThread(parked.at(0), textResponse("late"));
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_EQ(wire_->text(), expected);
}

TEST_F(TqHttpSessionScripted, SessionDeletedWhileItsWorkIsInFlight) {
    Parked parked;
    router_.addNamedRoute("", "GET", "/x", [](const TqHttpRequest&) { return textResponse("now"); });
    // A deferred write completion is queued by the answer; the session is deleted in the same turn.
    start();
    on([&] {
        socket_->feed(kGet);
        delete session_.data();
    });
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_NE(wire_->text().find("now"), std::string::npos);

    // A completion on its way from another thread when the session goes.
    wire_ = std::make_shared<Wire>();
    start([&](TqHttpSession* s) { s->setDispatchHandler(parked.handler()); });
    feed(kGet);
    ASSERT_TRUE(waitFor([&] { return parked.count() == 1; }));
    {
        // Both wait behind the gate on the lane the completion uses, the deletion first.
        tqtest::LoopGate gate(loop_);
        TqPointer<TqHttpSession> session = session_;
        loop_.postTaskOnLane([session] { delete session.data(); }, TqFiberLane::Lane0);
        completeFromOtherThread(parked.at(0), textResponse("orphan"));
        gate.open();
    }
    ASSERT_TRUE(tqtest::drain(loop_));
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_EQ(wire_->text(), "");
}
