#include "core/httpserver/tqhttpsession.h"

#include "core/base/tqdebug.h"
#include "core/fs/tqfile.h"
#include "core/http/tqhttpmultipart.h"
#include "core/http/tqhttptext.h"
#include "core/base/tqlogthrottle.h"
#include "core/httpserver/tqhttprouter.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/net/tqabstractsocket.h"
#include "core/net/tqtcpsocket.h"
#include "core/object/tqpointer.h"
#include "core/threads/tqtimer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr int kWatchdogMs = 200;
// Input goes to the parser in slices of this size, with a parser pass after each.
constexpr std::size_t kParserSlice = 1024;
// Socket reads taken in one go: a client that sends without pause (a large upload) would otherwise
// keep the loop, and every other connection and timer on it, waiting until it stops.
constexpr int kReadsPerTurn = 16;
constexpr std::uint64_t kDefaultFileChunk = 65536;
constexpr std::uint64_t kMinFileChunk = 4096;
// How long a connection that closed its sending direction waits for the client's end of stream.
constexpr std::int64_t kLingerMs = 2000;
// Reads per readiness while discarding, so that a client that never stops sending cannot hold the
// thread; the next readiness continues.
constexpr int kDiscardReadsPerTurn = 16;

// Clients decide how often these happen: the first line, then at most one a second with the count.
void logWriteTimeout() {
    static TqLogThrottle line;
    std::uint64_t since = 0;
    if (line.admit(&since))
        tqWarningC("tq.core.io.tqhttpsession")
            << "[TqHttpSession] write timeout, closing"
            << TqLogThrottle::sinceSuffix(since, "write timeouts since the last warning");
}

void logUnsafeHeader() {
    static TqLogThrottle line;
    std::uint64_t since = 0;
    if (line.admit(&since))
        tqWarningC("tq.core.io.tqhttpsession")
            << "[TqHttpSession] response header dropped: CR, LF or NUL in its name or value"
            << TqLogThrottle::sinceSuffix(since, "headers dropped since the last warning");
}

// Whether the text could end a head line early or smuggle another one into it.
bool holdsLineBreakOrNul(const TqString& text) {
    return text.view().find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

TqHttpSession::TqHttpSession(TqAbstractSocket* socket, TqHttpRouter* router, const TqHttpLimits& limits,
                             const TqHttpTimeouts& timeouts, bool tls, std::uint16_t localPort, TqObject* parent)
    : TqObject(parent), socket_(socket), router_(router), limits_(limits), timeouts_(timeouts), tls_(tls),
      localPort_(localPort) {
    const Clock::time_point now = Clock::now();
    lastReadAt_ = requestStartedAt_ = dispatchStartedAt_ = lastWriteAt_ = lingerStartedAt_ = responseFinishedAt_ = now;
    if (!socket_ || !router_) {
        socket_ = nullptr;
        deleteLater();
        return;
    }
    parser_.setLimits(limits_);

    socket_->setParent(this);
    socket_->newParentEvent(this);
    // Every answer is handed to the socket whole or in pieces that follow each other at once (a
    // head, then file or chunk pieces): Nagle's algorithm would only hold the piece behind a small
    // one back until the client's delayed acknowledgement, some 40 ms later.
    if (const int fd = socket_->socketDescriptor(); fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    TqObject::connect(socket_, &TqAbstractSocket::readyRead, this, &TqHttpSession::onReadyRead_);
    TqObject::connect(socket_, &TqAbstractSocket::disconnected, this, &TqHttpSession::onDisconnected_);
    TqObject::connect(socket_, &TqAbstractSocket::errorOccurred, this, &TqHttpSession::onError_);
    TqObject::connect(socket_, &TqAbstractSocket::writeFinished, this, &TqHttpSession::onWriteFinished_);

    watchdogTimer_ = new TqTimer(this);
    watchdogTimer_->setInterval(kWatchdogMs);
    watchdogTimer_->setSingleShot(false);
    TqObject::connect(watchdogTimer_, &TqTimer::timeout, this, &TqHttpSession::onTimeoutWatch_);
    watchdogTimer_->start();
}

TqHttpSession::~TqHttpSession() {
    // The file is a child and goes with the session; close it first so nothing reads it meanwhile.
    if (streamFile_)
        streamFile_->close();
    streamFile_ = nullptr;
    // A session destroyed without its teardown still leaves no temporary file behind.
    if (!closed_)
        removeTempFiles_();
}

std::int64_t TqHttpSession::elapsedMs_(Clock::time_point now, Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count() / 1'000'000;
}

void TqHttpSession::onReadyRead_() {
    if (!socket_ || closed_)
        return;
    if (discardingInput_) {
        discardInput_();
        return;
    }
    for (int reads = 0;; ++reads) {
        if (reads == kReadsPerTurn) {
            if (!responseInProgress_ && !awaitingResponse_)
                processNextRequest_();
            scheduleDeferredRead_();
            return;
        }
        const TqString data = socket_->read(0);
        if (!socket_ || closed_)
            return;
        if (data.isEmpty()) {
            if (!responseInProgress_ && !awaitingResponse_)
                processNextRequest_();
            return;
        }
        const Clock::time_point now = Clock::now();
        if (parser_.state() == TqHttpParser::RequestLine && parser_.buffer().isEmpty())
            requestStartedAt_ = now;
        lastReadAt_ = now;

        TqList<TqHttpRequest> parsed;
        bool failed = false;
        for (std::size_t offset = 0; offset < data.size(); offset += kParserSlice) {
            const std::size_t length = std::min(kParserSlice, data.size() - offset);
            parser_.append(data.data() + offset, length);
            bool progressed = false;
            if (parser_.drainAvailable_(parsed, progressed) == 2) {
                failed = true;
                break;
            }
        }
        if (failed || parser_.state() == TqHttpParser::Error) {
            for (const TqHttpRequest& request : parsed)
                removeRequestFiles_(request);
            if (parser_.state() == TqHttpParser::Refused) {
                answerAndClose_(std::move(headRefusal_));
                return;
            }
            const int status = parser_.errorStatus() > 0 ? parser_.errorStatus() : 400;
            sendErrorAndClose_(status, parser_.errorMessage());
            return;
        }
        if (!parsed.empty())
            fillPeer_();
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            TqHttpRequest& request = parsed[i];
            request.isTls = tls_;
            request.localPort = localPort_;
            request.peerAddress = peerAddress_;
            request.peerPort = peerPort_;
            pendingRequests_.push_back(std::move(request));
            if (pendingRequests_.size() > limits_.maxPipelinedRequests) {
                for (std::size_t rest = i + 1; rest < parsed.size(); ++rest)
                    removeRequestFiles_(parsed[rest]);
                sendErrorAndClose_(400, "Too many pipelined requests");
                return;
            }
        }
    }
}

void TqHttpSession::setHeadFilter(HeadFilter filter) {
    headFilter_ = std::move(filter);
    if (!headFilter_) {
        parser_.setHeadCheck(nullptr);
        return;
    }
    parser_.setHeadCheck([this](TqHttpRequest& head) {
        fillPeer_();
        head.isTls = tls_;
        head.localPort = localPort_;
        head.peerAddress = peerAddress_;
        head.peerPort = peerPort_;
        headRefusal_ = TqHttpResponse();
        return headFilter_(head, headRefusal_);
    });
}

void TqHttpSession::fillPeer_() {
    if (peerKnown_)
        return;
    peerKnown_ = true;
    auto* tcp = dynamic_cast<TqTcpSocket*>(socket_);
    const int fd = tcp ? tcp->socketDescriptor() : -1;
    if (fd < 0)
        return;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            peerAddress_ = text;
        peerPort_ = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        const unsigned char* bytes = v6->sin6_addr.s6_addr;
        static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // An IPv4 client of a dual-stack listener is shown as the IPv4 address it is.
        const bool mapped = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
        if (mapped ? ::inet_ntop(AF_INET, bytes + 12, text, sizeof text) != nullptr
                   : ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr)
            peerAddress_ = text;
        peerPort_ = ntohs(v6->sin6_port);
    }
}

void TqHttpSession::processNextRequest_() {
    if (responseInProgress_ || awaitingResponse_ || pendingRequests_.empty() || !socket_)
        return;
    currentRequest_ = std::move(pendingRequests_.front());
    pendingRequests_.erase(pendingRequests_.begin());
    requestStartedAt_ = Clock::now();
    multipartTempFiles_.clear();

    TqString error;
    if (!tqHttpParseMultipartRequest(currentRequest_, limits_, error)) {
        removeRequestFiles_(currentRequest_);
        sendErrorAndClose_(400, error.isEmpty() ? TqString("Invalid multipart/form-data") : error);
        return;
    }
    for (const TqHttpRequest::MultipartPart& part : currentRequest_.multipartParts) {
        if (part.storedInFile && !part.tempFilePath.isEmpty())
            multipartTempFiles_.push_back(part.tempFilePath);
    }

    if (dispatchHandler_) {
        awaitingResponse_ = true;
        dispatchStartedAt_ = Clock::now();
        // The completion may run on any thread: it carries the response to the session's thread
        // and finds the session there through its guard, so a session gone meanwhile is skipped.
        std::shared_ptr<tq::detail::TqPointerControl> guard = tq::detail::tqPointerControlFor_(this);
        tq::atomic::Thread* owner = thread();
        const bool hasOwner = owner != nullptr;
        const tq::atomic::Thread::Ref ownerRef = hasOwner ? owner->ref() : tq::atomic::Thread::Ref();
        const std::thread::id ownerId = hasOwner ? owner->threadId() : std::thread::id();
        Completion completion = [guard, hasOwner, ownerRef, ownerId](const TqHttpResponse& response) {
            std::function<void()> work = [guard, response] {
                if (auto* session = static_cast<TqHttpSession*>(guard->object.load(std::memory_order_acquire)))
                    session->completeDispatch_(response);
            };
            if (hasOwner && ownerId != std::this_thread::get_id()) {
                // Refused only when the owner's loop has stopped or the thread is gone: the session
                // can no longer answer, so the response is dropped.
                ownerRef.post(work, TqFiberLane::Lane0, TqPostAdmission::Kept);
                return;
            }
            work();
        };
        dispatchHandler_(currentRequest_, std::move(completion));
        return;
    }

    TqHttpResponse response;
    if (!router_->route(currentRequest_, response)) {
        response = tqHttpTextResponse(404, "Not Found", kPlainText);
        response.closeConnection = !currentRequest_.keepAlive;
    }
    beginResponse_(currentRequest_, response);
}

void TqHttpSession::completeDispatch_(const TqHttpResponse& response) {
    if (closed_ || !socket_ || !awaitingResponse_ || responseInProgress_)
        return;
    awaitingResponse_ = false;
    beginResponse_(currentRequest_, response);
}

void TqHttpSession::beginResponse_(const TqHttpRequest& request, const TqHttpResponse& response) {
    if (!socket_) {
        cleanup_();
        return;
    }
    TqHttpResponse r = response;
    if (r.reasonPhrase.isEmpty())
        r.reasonPhrase = tqHttpStatusReason(r.statusCode);

    responseInProgress_ = true;
    awaitingResponse_ = false;
    responseComplete_ = false;
    streamMode_ = None;
    nextChunkIndex_ = 0;
    finalChunkSent_ = false;
    chunkQueue_.clear();
    cleanupStreamFile_();
    detachPending_ = false;
    detachHandler_ = nullptr;

    closeAfterResponse_ = r.closeConnection || !request.keepAlive;

    if (r.detach && r.detachHandler) {
        detachPending_ = true;
        detachHandler_ = std::move(r.detachHandler);
        closeAfterResponse_ = false;
        r.chunked = false;
        r.streamFile = false;
        r.noBody = true;
        r.chunks.clear();
        r.body.clear();
        if (r.detachImmediately) {
            responseComplete_ = true;
            finalizeResponse_();
            return;
        }
    }
    // Nothing after this answer will be served: what the client sends now is not parsed, so it can
    // neither queue requests nor turn into an error that would cut this answer off.
    if (closeAfterResponse_)
        discardingInput_ = true;

    if (request.method.toUpper() == "HEAD")
        r.noBody = true;

    // A body held in memory leaves with its head in one write, and so does the first piece of a
    // file: one system call and, for a small answer, one segment.
    if (!r.noBody && !r.streamFile && !r.chunked && !r.body.isEmpty()) {
        TqString whole = responseHead_(r);
        whole.append(r.body.constData(), r.body.size());
        responseComplete_ = true;
        writeSocket_(whole);
        return;
    }
    if (!r.noBody && r.streamFile) {
        TqString whole = responseHead_(r);
        streamFile_ = new TqFile(r.filePath, this);
        if (!streamFile_->openBinary(TqFile::Read)) {
            // The head goes out all the same; no second status can follow it, the connection just
            // closes.
            writeSocket_(whole);
            cleanupStreamFile_();
            cleanup_();
            return;
        }
        streamFile_->seek(std::int64_t(r.fileOffset));
        fileRemaining_ = r.fileLength;
        std::uint64_t chunk = r.fileChunkSize;
        if (chunk == 0)
            chunk = limits_.maxChunkBytes != 0 ? limits_.maxChunkBytes : kDefaultFileChunk;
        fileChunkSize_ = std::max(chunk, kMinFileChunk);
        streamMode_ = File;
        if (fileRemaining_ > 0) {
            const TqByteArray piece = streamFile_->readChunk(std::int64_t(std::min(fileRemaining_, fileChunkSize_)));
            if (piece.isEmpty()) {
                // The file ended early or cannot be read: the promised length can no longer be kept.
                writeSocket_(whole);
                cleanup_();
                return;
            }
            fileRemaining_ -= std::min<std::uint64_t>(fileRemaining_, piece.size());
            whole.append(piece.constData(), piece.size());
        }
        // What remains follows piece by piece as the socket's queue empties.
        writeSocket_(whole);
        return;
    }
    writeSocket_(responseHead_(r));
    if (closed_)
        return;

    if (r.noBody) {
        responseComplete_ = true;
        return;
    }

    if (r.chunked) {
        if (!r.chunks.empty())
            chunkQueue_ = r.chunks;
        else if (!r.body.isEmpty())
            chunkQueue_.push_back(r.body);
        streamMode_ = Chunked;
        return;
    }

    responseComplete_ = true;
}

TqString TqHttpSession::responseHead_(const TqHttpResponse& response) const {
    // A reason text that could break the status line is replaced by the table's.
    const TqString reason = response.reasonPhrase.isEmpty() || holdsLineBreakOrNul(response.reasonPhrase)
                                ? tqHttpStatusReason(response.statusCode)
                                : response.reasonPhrase;
    TqString head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(TqString::number(response.statusCode)).append(' ').append(reason).append("\r\n");

    bool hasLength = false;
    bool hasTransferEncoding = false;
    bool hasConnection = false;
    for (const auto& [storedName, value] : response.headers) {
        const TqString name = storedName.trimmed().toLower();
        if (name.isEmpty())
            continue;
        // A header that could end its line early would let its text forge further headers or a body.
        if (holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value)) {
            logUnsafeHeader();
            continue;
        }
        // The chunked coding frames the body itself; a length beside it would contradict it.
        if (response.chunked && name == "content-length")
            continue;
        if (name == "content-length")
            hasLength = true;
        else if (name == "transfer-encoding")
            hasTransferEncoding = true;
        else if (name == "connection")
            hasConnection = true;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (response.chunked) {
        if (!hasTransferEncoding)
            head.append("transfer-encoding: chunked\r\n");
    } else if (!hasLength) {
        const std::uint64_t length = response.streamFile ? response.fileLength : std::uint64_t(response.body.size());
        head.append("content-length: ")
            .append(TqString::number(static_cast<unsigned long long>(length)))
            .append("\r\n");
    }
    if (!hasConnection)
        head.append(closeAfterResponse_ ? "connection: close\r\n" : "connection: keep-alive\r\n");
    head.append("\r\n");
    return head;
}

void TqHttpSession::writeSocket_(const TqString& text) {
    if (!socket_ || text.isEmpty())
        return;
    inSocketWrite_ = true;
    socket_->write(text);
    inSocketWrite_ = false;
    lastWriteAt_ = Clock::now();
    if (writeFinishedPending_) {
        writeFinishedPending_ = false;
        scheduleDeferredWriteFinished_();
    }
}

void TqHttpSession::sendChunkedPart_(const TqByteArray& part) {
    if (!socket_)
        return;
    TqString framed = TqString::number(static_cast<unsigned long long>(part.size()), 16);
    framed.reserve(framed.size() + part.size() + 4);
    framed.append("\r\n").append(part.constData(), part.size()).append("\r\n");
    writeSocket_(framed);
}

void TqHttpSession::sendNextFileChunk_() {
    if (!socket_ || !streamFile_) {
        cleanup_();
        return;
    }
    if (fileRemaining_ == 0) {
        cleanupStreamFile_();
        streamMode_ = None;
        responseComplete_ = true;
        finalizeResponse_();
        return;
    }
    const std::uint64_t want = std::min(fileRemaining_, fileChunkSize_);
    const TqByteArray piece = streamFile_->readChunk(std::int64_t(want));
    if (piece.isEmpty()) {
        // The file ended early or cannot be read: the promised length can no longer be kept.
        cleanup_();
        return;
    }
    fileRemaining_ -= std::min<std::uint64_t>(fileRemaining_, piece.size());
    writeSocket_(TqString(piece));
}

void TqHttpSession::scheduleDeferredWriteFinished_() {
    if (deferredWriteScheduled_ || !socket_ || closed_)
        return;
    deferredWriteScheduled_ = true;
    // Through the guard on both paths: the session may be gone when the step runs.
    std::shared_ptr<tq::detail::TqPointerControl> guard = tq::detail::tqPointerControlFor_(this);
    std::function<void()> step = [guard] {
        if (auto* session = static_cast<TqHttpSession*>(guard->object.load(std::memory_order_acquire)))
            session->onDeferredWriteFinished_();
    };
    if (TqCoreApplication* application = TqCoreApplication::instance(false)) {
        if (!application->postEventOnLane(std::move(step), TqFiberLane::Lane2, TqPostAdmission::Kept))
            deferredWriteScheduled_ = false;
        return;
    }
    TqTimer::singleShot(0, std::move(step));
}

void TqHttpSession::scheduleDeferredRead_() {
    if (deferredReadScheduled_ || !socket_ || closed_)
        return;
    deferredReadScheduled_ = true;
    std::shared_ptr<tq::detail::TqPointerControl> guard = tq::detail::tqPointerControlFor_(this);
    std::function<void()> step = [guard] {
        if (auto* session = static_cast<TqHttpSession*>(guard->object.load(std::memory_order_acquire))) {
            session->deferredReadScheduled_ = false;
            session->onReadyRead_();
        }
    };
    if (TqCoreApplication* application = TqCoreApplication::instance(false)) {
        if (!application->postEventOnLane(std::move(step), TqFiberLane::Lane2, TqPostAdmission::Kept))
            deferredReadScheduled_ = false;
        return;
    }
    TqTimer::singleShot(0, std::move(step));
}

void TqHttpSession::onDeferredWriteFinished_() {
    deferredWriteScheduled_ = false;
    if (!socket_ || closed_)
        return;
    if (inSocketWrite_) {
        writeFinishedPending_ = true;
        return;
    }
    handleWriteFinished_();
}

void TqHttpSession::onWriteFinished_() {
    if (!socket_ || closed_)
        return;
    if (inSocketWrite_) {
        writeFinishedPending_ = true;
        return;
    }
    handleWriteFinished_();
}

void TqHttpSession::handleWriteFinished_() {
    lastWriteAt_ = Clock::now();
    if (closePhase_ == Draining) {
        if (!socket_->hasPendingWrites())
            startLinger_();
        return;
    }
    if (closePhase_ == Lingering)
        return;
    switch (streamMode_) {
    case File:
        sendNextFileChunk_();
        return;
    case Chunked:
        // An empty payload would frame as the terminating chunk and end the body early.
        while (nextChunkIndex_ < chunkQueue_.size() && chunkQueue_[nextChunkIndex_].isEmpty())
            ++nextChunkIndex_;
        if (nextChunkIndex_ < chunkQueue_.size()) {
            const std::size_t index = nextChunkIndex_++;
            sendChunkedPart_(chunkQueue_[index]);
        } else if (!finalChunkSent_) {
            finalChunkSent_ = true;
            writeSocket_("0\r\n\r\n");
        } else {
            responseComplete_ = true;
            streamMode_ = None;
            finalizeResponse_();
        }
        return;
    case None:
        // The completion that followed the head may come while the body still waits in the socket's
        // queue: the answer ends, and the write timeout stops watching it, only once that is empty.
        if (responseInProgress_ && responseComplete_ && !socket_->hasPendingWrites())
            finalizeResponse_();
        return;
    }
}

void TqHttpSession::finalizeResponse_() {
    if (!responseInProgress_)
        return;
    responseInProgress_ = false;
    cleanupStreamFile_();
    for (const TqString& path : multipartTempFiles_) {
        if (!path.isEmpty())
            std::remove(path.constData());
    }
    multipartTempFiles_.clear();
    streamMode_ = None;
    chunkQueue_.clear();
    awaitingResponse_ = false;
    responseComplete_ = false;
    nextChunkIndex_ = 0;
    finalChunkSent_ = false;

    if (detachPending_) {
        if (!socket_) {
            finishDetached_();
            return;
        }
        TqAbstractSocket* socket = socket_;
        socket_ = nullptr;
        socket->disconnectAllSlots();
        socket->setParent(nullptr);
        socket->newParentEvent(nullptr);
        std::function<void(TqAbstractSocket*)> handler = std::move(detachHandler_);
        detachHandler_ = nullptr;
        detachPending_ = false;
        if (handler) {
            handler(socket);
        } else {
            socket->close();
            socket->deleteLater();
        }
        finishDetached_();
        return;
    }
    if (closeAfterResponse_) {
        closeAfterAnswer_();
        return;
    }
    // The next request's header time (and idleness) counts from here, not from when this request
    // was taken: a long answer must not be followed at once by a 408 the client would misread.
    const Clock::time_point now = Clock::now();
    requestStartedAt_ = now;
    responseFinishedAt_ = now;
    if (!pendingRequests_.empty())
        processNextRequest_();
}

void TqHttpSession::closeAfterAnswer_() {
    if (!socket_) {
        cleanup_();
        return;
    }
    discardingInput_ = true;
    // The socket drops what it still holds when it is closed: wait for its queue to empty first.
    if (socket_->hasPendingWrites()) {
        closePhase_ = Draining;
        return;
    }
    startLinger_();
}

void TqHttpSession::startLinger_() {
    closePhase_ = Lingering;
    lingerStartedAt_ = Clock::now();
    // Ending our direction tells the client the answer is complete; reading on until it closes its
    // own keeps unread input from turning the close into a reset that would destroy the answer.
    if (!socket_ || !socket_->shutdownWrite()) {
        cleanup_();
        return;
    }
    discardInput_();
}

void TqHttpSession::discardInput_() {
    for (int i = 0; i < kDiscardReadsPerTurn && socket_ && !closed_; ++i) {
        if (socket_->read(0).isEmpty())
            return;
    }
}

void TqHttpSession::sendErrorAndClose_(int status, const TqString& message) {
    answerAndClose_(tqHttpTextResponse(status < 1 ? 400 : status, message.isEmpty() ? TqString("Bad Request") : message,
                                       kPlainText));
}

void TqHttpSession::answerAndClose_(TqHttpResponse response) {
    if (!socket_ || closed_) {
        cleanup_();
        return;
    }
    awaitingResponse_ = false;
    detachPending_ = false;
    detachHandler_ = nullptr;
    if (responseInProgress_) {
        // Part of another answer may be on the wire already: no status can follow it.
        cleanup_();
        return;
    }
    TqHttpRequest request;
    request.method = "GET";
    response.closeConnection = true;
    response.detach = false;
    beginResponse_(request, response);
}

void TqHttpSession::onTimeoutWatch_() {
    if (!socket_ || closed_)
        return;
    const Clock::time_point now = Clock::now();
    if (closePhase_ == Draining) {
        if (timeouts_.writeTimeoutMs >= 1 && elapsedMs_(now, lastWriteAt_) > timeouts_.writeTimeoutMs) {
            logWriteTimeout();
            cleanup_();
        }
        return;
    }
    if (closePhase_ == Lingering) {
        if (elapsedMs_(now, lingerStartedAt_) > kLingerMs)
            cleanup_();
        return;
    }
    if (responseInProgress_) {
        if (timeouts_.writeTimeoutMs >= 1 && elapsedMs_(now, lastWriteAt_) > timeouts_.writeTimeoutMs) {
            logWriteTimeout();
            cleanup_();
        }
        return;
    }
    if (awaitingResponse_) {
        if (timeouts_.bodyTimeoutMs >= 1 && elapsedMs_(now, dispatchStartedAt_) > timeouts_.bodyTimeoutMs)
            sendErrorAndClose_(504, "Route async timeout");
        return;
    }
    switch (parser_.state()) {
    case TqHttpParser::Body:
    case TqHttpParser::ChunkSize:
    case TqHttpParser::ChunkData:
    case TqHttpParser::ChunkDataEnd:
    case TqHttpParser::Trailers:
        if (timeouts_.bodyTimeoutMs >= 1 && elapsedMs_(now, requestStartedAt_) > timeouts_.bodyTimeoutMs)
            sendErrorAndClose_(408, "Request Timeout");
        return;
    case TqHttpParser::Complete:
    case TqHttpParser::Error:
    case TqHttpParser::Refused:
        return;
    case TqHttpParser::RequestLine:
    case TqHttpParser::Headers:
        if (timeouts_.headerTimeoutMs >= 1 && elapsedMs_(now, requestStartedAt_) > timeouts_.headerTimeoutMs) {
            sendErrorAndClose_(408, "Request Timeout");
            return;
        }
        if (parser_.state() == TqHttpParser::RequestLine && parser_.buffer().isEmpty() && pendingRequests_.empty() &&
            timeouts_.idleTimeoutMs >= 1 &&
            elapsedMs_(now, std::max(lastReadAt_, responseFinishedAt_)) > timeouts_.idleTimeoutMs)
            cleanup_();
        return;
    }
}

void TqHttpSession::onDisconnected_() {
    cleanup_();
}

void TqHttpSession::onError_(int) {
    cleanup_();
}

void TqHttpSession::removeRequestFiles_(const TqHttpRequest& request) {
    for (const TqHttpRequest::MultipartPart& part : request.multipartParts) {
        if (part.storedInFile && !part.tempFilePath.isEmpty())
            std::remove(part.tempFilePath.constData());
    }
}

void TqHttpSession::removeTempFiles_() {
    for (const TqString& path : multipartTempFiles_) {
        if (!path.isEmpty())
            std::remove(path.constData());
    }
    multipartTempFiles_.clear();
    // Queued requests that will never be answered are the last holders of their files.
    for (const TqHttpRequest& request : pendingRequests_)
        removeRequestFiles_(request);
    pendingRequests_.clear();
}

void TqHttpSession::cleanup_() {
    if (closed_)
        return;
    closed_ = true;
    // By index: a callback may add another, which runs too.
    for (std::size_t i = 0; i < cleanupCallbacks_.size(); ++i) {
        std::function<void()> callback = cleanupCallbacks_[i];
        if (callback)
            callback();
    }
    cleanupCallbacks_.clear();
    cleanupStreamFile_();
    removeTempFiles_();
    awaitingResponse_ = false;
    detachPending_ = false;
    detachHandler_ = nullptr;
    if (watchdogTimer_)
        watchdogTimer_->stop();
    if (socket_) {
        TqAbstractSocket* socket = socket_;
        socket_ = nullptr;
        socket->disconnectAllSlots();
        socket->close();
        socket->deleteLater();
    }
    if (finishedCallback_) {
        FinishedCallback callback = std::move(finishedCallback_);
        finishedCallback_ = nullptr;
        callback(this);
    } else {
        deleteLater();
    }
}

void TqHttpSession::finishDetached_() {
    // The socket has left already, so the teardown has nothing to close.
    cleanup_();
}

void TqHttpSession::cleanupStreamFile_() {
    if (streamFile_) {
        streamFile_->close();
        streamFile_->deleteLater();
        streamFile_ = nullptr;
    }
    fileRemaining_ = 0;
}
