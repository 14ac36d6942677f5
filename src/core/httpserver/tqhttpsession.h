#pragma once

#include "core/http/tqhttplimits.h"
#include "core/http/tqhttpparser.h"
#include "core/http/tqhttprequest.h"
#include "core/http/tqhttpresponse.h"
#include "core/object/tqobject.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

#include <chrono>
#include <cstdint>
#include <functional>

class TqAbstractSocket;
class TqFile;
class TqHttpRouter;
class TqTimer;

// One accepted HTTP/1.1 connection, plain or TLS. The session reads the socket, feeds the request
// parser, queues the complete requests (pipelining) and answers them strictly one at a time in
// arrival order: it hands each to the dispatch handler (or, without one, to the router), writes the
// status line and headers itself, then the body as one write, as chunks of the chunked coding, or as
// a file read piece by piece, one piece per write completion. The connection stays open while every
// response allows keep-alive. A response may instead hand the socket to a handler of its own
// (detach); the session then ends without closing it.
//
// One repeating 200 ms watchdog enforces the four timeouts: header (counted from the start of a
// request, or from the end of the previous response on a kept-alive connection), body (from the
// start of a request; also bounds the wait for the dispatch handler's answer, 504), idle, and write.
//
// A connection that closes after its response (connection: close, HTTP/1.0, every error answer)
// first lets the socket send everything queued (bounded by the write timeout), then ends its own
// sending direction and reads and discards input until the client's end of stream or 2 s, so that
// bytes the client sent meanwhile cannot make the kernel reset the connection and destroy the answer.
// From the moment such a response starts, further input is discarded, not parsed.
//
// Thread affinity: everything runs on the thread that created the session; the only entry from
// another thread is the dispatch handler's completion, which is carried to that thread before it
// touches the session. The session adopts the socket as its child. When the connection ends the
// session tears itself down once and hands itself to the finished callback (which deletes it later,
// never at once), or deletes itself later when there is none.
class TqHttpSession : public TqObject {
public:
    using Completion = std::function<void(const TqHttpResponse&)>;
    // Called once per request on the session's thread; the completion may be called later and from
    // any thread, at most once. A completion that arrives when the session does not await an answer
    // (after teardown, after the 504 answer) is ignored.
    using DispatchHandler = std::function<void(const TqHttpRequest&, Completion)>;
    using FinishedCallback = std::function<void(TqHttpSession*)>;
    // Sees each request's head (with the peer filled in) before its body is read; false refuses it
    // with `refusal`, after which the connection closes without reading the body.
    using HeadFilter = std::function<bool(const TqHttpRequest& head, TqHttpResponse& refusal)>;

    enum StreamMode { None = 0, File = 1, Chunked = 2 };

    // A null socket or router makes the session delete itself later without doing anything.
    TqHttpSession(TqAbstractSocket* socket, TqHttpRouter* router, const TqHttpLimits& limits,
                  const TqHttpTimeouts& timeouts, bool tls, std::uint16_t localPort, TqObject* parent = nullptr);
    // Releases what remains without calling the callbacks; the socket, when still a child, goes with
    // the session.
    ~TqHttpSession() override;

    TQ_OBJECT_CLASS_NAMES(TqHttpSession, TqObject)

    void setDispatchHandler(DispatchHandler handler) { dispatchHandler_ = std::move(handler); }
    void setFinishedCallback(FinishedCallback callback) { finishedCallback_ = std::move(callback); }
    void setHeadFilter(HeadFilter filter);
    // Run once, in order, when the connection is torn down.
    void addCleanupCallback(std::function<void()> callback) { cleanupCallbacks_.push_back(std::move(callback)); }

    // Slot of the socket's readyRead(); the owner also calls it once right after construction so
    // that bytes that arrived with the connection are read.
    void onReadyRead_();
    // Tears the connection down; idempotent.
    void cleanup_();
    void onDisconnected_();
    void onError_(int code);
    void onWriteFinished_();
    void onTimeoutWatch_();

    bool isClosed() const { return closed_; }
    TqAbstractSocket* socket() const { return socket_; }

private:
    using Clock = std::chrono::steady_clock;
    // How far a connection that closes after its answer has got.
    enum ClosePhase_ { Open, Draining, Lingering };

    void processNextRequest_();
    void beginResponse_(const TqHttpRequest& request, const TqHttpResponse& response);
    // The status line and the headers of the answer, with the blank line that ends them.
    TqString responseHead_(const TqHttpResponse& response) const;
    void writeSocket_(const TqString& text);
    void sendChunkedPart_(const TqByteArray& part);
    void sendNextFileChunk_();
    void scheduleDeferredWriteFinished_();
    // Reading goes on in a later turn of the loop, after the work that waits meanwhile.
    void scheduleDeferredRead_();
    void onDeferredWriteFinished_();
    // The steps of a write completion once it is known not to be re-entrant.
    void handleWriteFinished_();
    void finalizeResponse_();
    void sendErrorAndClose_(int status, const TqString& message);
    // Answers `response` in place of whatever was pending, then closes.
    void answerAndClose_(TqHttpResponse response);
    void finishDetached_();
    void cleanupStreamFile_();
    // Completion of a dispatched request, on the session's thread.
    void completeDispatch_(const TqHttpResponse& response);

    // Closes after the answer: waits for the socket's queue to empty, then lingers.
    void closeAfterAnswer_();
    void startLinger_();
    // Reads and drops what the client sends once nothing more will be answered.
    void discardInput_();
    void fillPeer_();
    // Deletes the temporary files of the current and the queued requests.
    void removeTempFiles_();
    static void removeRequestFiles_(const TqHttpRequest& request);
    static std::int64_t elapsedMs_(Clock::time_point now, Clock::time_point since);

    TqAbstractSocket* socket_ = nullptr;
    TqHttpRouter* router_ = nullptr;
    TqHttpParser parser_;
    TqHttpLimits limits_;
    TqHttpTimeouts timeouts_;
    TqTimer* watchdogTimer_ = nullptr;
    TqList<TqHttpRequest> pendingRequests_;
    bool responseInProgress_ = false;
    bool awaitingResponse_ = false;
    bool closeAfterResponse_ = false;
    bool responseComplete_ = false;
    bool closed_ = false;
    bool inSocketWrite_ = false;
    bool writeFinishedPending_ = false;
    bool deferredWriteScheduled_ = false;
    bool deferredReadScheduled_ = false;
    bool detachPending_ = false;
    StreamMode streamMode_ = None;
    TqFile* streamFile_ = nullptr;
    std::uint64_t fileRemaining_ = 0;
    std::uint64_t fileChunkSize_ = 65536;
    TqList<TqByteArray> chunkQueue_;
    std::uint64_t nextChunkIndex_ = 0;
    bool finalChunkSent_ = false;
    TqList<TqString> multipartTempFiles_;
    TqHttpRequest currentRequest_;
    std::function<void(TqAbstractSocket*)> detachHandler_;
    DispatchHandler dispatchHandler_;
    FinishedCallback finishedCallback_;
    HeadFilter headFilter_;
    // The answer to a head the filter refused.
    TqHttpResponse headRefusal_;
    TqList<std::function<void()>> cleanupCallbacks_;
    bool tls_ = false;
    std::uint16_t localPort_ = 0;
    Clock::time_point lastReadAt_;
    Clock::time_point requestStartedAt_;
    Clock::time_point dispatchStartedAt_;
    Clock::time_point lastWriteAt_;

    // Input is no longer parsed: an answer that ends the connection is under way.
    bool discardingInput_ = false;
    ClosePhase_ closePhase_ = Open;
    Clock::time_point lingerStartedAt_;
    // End of the last response on a kept-alive connection: idleness counts from here too.
    Clock::time_point responseFinishedAt_;
    // The client's address and port, looked up once.
    bool peerKnown_ = false;
    TqString peerAddress_;
    std::uint16_t peerPort_ = 0;
};
