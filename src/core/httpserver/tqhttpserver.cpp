/*
 * Accepts plain and TLS connections, wraps each in a session, and turns every request a session
 * hands up into one response through hooks and the router, counting metrics under one mutex.
 * dispatchRequest_ admits a request against the in-flight limit. It then routes the request on a
 * pool worker, which happens only for a synchronous route with no async pre-route hooks, or
 * inline, where hooks and async routes may answer later from any thread. A shared liveness record
 * outlives the server, so late answers find it gone and drop out, and steps meant for the owning
 * thread are posted to it. Inline answers pass through Pending_, whose flag lets only the first
 * one count.
 */
#include "core/httpserver/tqhttpserver.h"

#include "core/base/tqdebug.h"
#include "core/base/tqlogthrottle.h"
#include "core/http/tqhttptext.h"
#include "core/httpserver/tqhttpsession.h"
#include "core/loop/tqatomicthread.h"
#include "core/net/tqabstractsocket.h"
#include "core/net/tqtcpsocket.h"
#include "core/threads/tqrunnable.h"
#include "core/threads/tqthreadpool.h"
#include "core/threads/tqtimer.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
// How long the server must be without connections before it hands free memory back.
constexpr int kMemoryReleaseDelayMs = 1000;

// A request can make a handler throw: the first line, then at most one a second with the count.
void logHandlerFailure(const char* what) {
    // One static throttle serves every caller on every thread, and `since` becomes the suffix that
    // reports how many failures were left out.
    static TqLogThrottle line;
    std::uint64_t since = 0;
    if (line.admit(&since))
        tqWarningC("tq.core.io.tqhttpserver")
            << "[TqHttpServer] a hook or route handler threw (" << what << "), answered 500"
            << TqLogThrottle::sinceSuffix(since, "failures since the last warning");
}

} // namespace

// One Pending_ is shared by all copies of a single inline completion. `answered` lets only the
// first call count and reach the caller. `live` stays reachable after the server is gone, so
// `server` is used only once `live` says the server is alive.
struct TqHttpServer::Pending_ {
    std::shared_ptr<Liveness_> live;
    TqHttpServer* server = nullptr;
    Completion callback;
    Clock::time_point start;
    std::atomic<bool> answered{false};
};

// The owning thread, if there is one, is recorded so that answers produced elsewhere can be posted
// back to it. Without an owner, each step runs wherever it happens to be.
TqHttpServer::TqHttpServer(TqObject* parent) : TqObject(parent), liveness_(std::make_shared<Liveness_>()) {
    if (tq::atomic::Thread* owner = thread()) {
        liveness_->hasOwner = true;
        liveness_->ownerId = owner->threadId();
        liveness_->ownerRef = owner->ref();
    }
    // With this fallback set, the router itself answers every unmatched path with 404.
    router_.setFallbackHandler([](const TqHttpRequest& request) { return notFound_(request); });
    // Both listeners feed the same slot, and that slot drains both queues.
    TqObject::connect(&tcpServer_, &TqTcpServer::newConnection, this, &TqHttpServer::onNewTcpConnection_);
    TqObject::connect(&sslServer_, &TqTcpServer::newConnection, this, &TqHttpServer::onNewTcpConnection_);
}

TqHttpServer::~TqHttpServer() {
    // `ending` is raised before close(), so a worker that reaches its check from now on returns at
    // once. The exclusive lock below waits only for a routing call that is already past the check.
    liveness_->ending.store(true, std::memory_order_seq_cst);
    close();
    // From here on, work of other threads finds the server gone; a handler still running on a pool
    // worker is waited for.
    std::unique_lock<std::shared_mutex> lock(liveness_->guard);
    // alive is set under the exclusive lock, so no holder of the shared lock can see the server
    // alive while its members are being torn down.
    liveness_->alive = false;
}

void TqHttpServer::setConnectionFilter(const ConnectionFilter& filter) {
    connectionFilter_ = filter;
    // An empty filter removes the gate from both listeners.
    if (!filter) {
        tcpServer_.setAcceptFilter(nullptr);
        sslServer_.setAcceptFilter(nullptr);
        return;
    }
    // The gate reads connectionFilter_ each time it is called, so it sees later replacements. Its
    // rejections count into the same rejectedConnections_ as refusals at the connection limit.
    const auto gate = [this](const TqString& address, std::uint16_t port) {
        if (connectionFilter_(address, port))
            return true;
        TqMutexLocker lock(&metricsMutex_);
        ++rejectedConnections_;
        return false;
    };
    tcpServer_.setAcceptFilter(gate);
    sslServer_.setAcceptFilter(gate);
}

TqHttpServer::Statistics TqHttpServer::statistics() const {
    // The counters are copied under one lock, so the snapshot reflects a single moment.
    TqMutexLocker lock(&metricsMutex_);
    Statistics copy;
    copy.totalRequests = totalRequests_;
    copy.totalResponses = totalResponses_;
    copy.inFlightRequests = inFlightRequests_;
    copy.queuedRequests = queuedRequests_;
    copy.totalRequestBytes = totalRequestBytes_;
    copy.totalResponseBytes = totalResponseBytes_;
    copy.totalLatencyMs = totalLatencyMs_;
    copy.maxLatencyMs = maxLatencyMs_;
    copy.rejectedConnections = rejectedConnections_;
    copy.rejectedInFlight = rejectedInFlight_;
    copy.rejectedQueueFull = rejectedQueueFull_;
    copy.statusCounts = statusCounts_;
    return copy;
}

void TqHttpServer::close() {
    // The listeners stop first so that no new session joins while the list empties.
    tcpServer_.close();
    sslServer_.close();
    while (!sessions_.empty()) {
        TqHttpSession* session = sessions_.front();
        sessions_.erase(sessions_.begin());
        // Its finished callback finds no entry any more and only deletes it later.
        if (session)
            session->cleanup_();
    }
}

void TqHttpServer::onNewTcpConnection_() {
    // One signal may stand for several pending connections on either listener, so both queues are
    // drained whichever listener fired.
    while (TqTcpSocket* socket = tcpServer_.nextPendingConnection())
        attachAcceptedSocket_(socket, false, tcpServer_.boundPort());
    while (TqTcpSocket* socket = sslServer_.nextPendingConnection())
        attachAcceptedSocket_(socket, true, sslServer_.boundPort());
}

void TqHttpServer::attachAcceptedSocket_(TqAbstractSocket* socket, bool tls, std::uint16_t localPort) {
    if (!socket)
        return;
    // A maxConnections of 0 means no limit. At the limit the socket is closed and deleted without
    // a session being made.
    if (limits_.maxConnections != 0 && sessions_.size() >= limits_.maxConnections) {
        {
            TqMutexLocker lock(&metricsMutex_);
            ++rejectedConnections_;
        }
        socket->close();
        socket->deleteLater();
        return;
    }
    auto* session = new TqHttpSession(socket, &router_, limits_, timeouts_, tls, localPort, this);
    // The session's completion already reaches the session through its guard, from any thread, and
    // drops an answer that finds it gone; it is handed on as it is.
    session->setDispatchHandler([this](const TqHttpRequest& request, TqHttpSession::Completion completion) {
        dispatchRequest_(request, completion);
    });
    if (headFilter_)
        session->setHeadFilter(headFilter_);
    sessions_.push_back(session);
    // Only a session that is still listed is erased, and only the last one to go arms the memory
    // release. deleteLater defers the deletion, so the session is not destroyed while this
    // callback runs.
    session->setFinishedCallback([this](TqHttpSession* finished) {
        const auto it = std::find(sessions_.begin(), sessions_.end(), finished);
        if (it != sessions_.end()) {
            sessions_.erase(it);
            if (sessions_.empty())
                scheduleMemoryRelease_();
        }
        finished->deleteLater();
    });
    // The bytes the socket already holds are read at once, without waiting for the next readiness
    // signal.
    session->onReadyRead_();
}

void TqHttpServer::scheduleMemoryRelease_() {
    // The timer is created once, owned by the server, and reused for every release.
    if (!releaseTimer_) {
        releaseTimer_ = new TqTimer(this);
        releaseTimer_->setSingleShot(true);
        releaseTimer_->setInterval(kMemoryReleaseDelayMs);
        TqObject::connect(releaseTimer_, &TqTimer::timeout, this, &TqHttpServer::releaseMemory_);
    }
    // An armed release comes soon enough; a burst that is still going on when it comes arms the
    // next one when it ends.
    if (!releaseTimer_->isActive())
        releaseTimer_->start();
}

void TqHttpServer::releaseMemory_() {
    // A fired single-shot timer still counts as active until it is stopped.
    releaseTimer_->stop();
    // A connection that arrived during the delay cancels the trim. The list becoming empty again
    // arms another one.
    if (!sessions_.empty())
        return;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

std::int64_t TqHttpServer::elapsedMs_(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TqHttpResponse TqHttpServer::notFound_(const TqHttpRequest& request) {
    TqHttpResponse response = tqHttpTextResponse(404, "Not Found", kPlainText);
    response.closeConnection = !request.keepAlive;
    return response;
}

TqHttpResponse TqHttpServer::refusal_(const TqHttpRequest& request, const char* text) {
    TqHttpResponse response = tqHttpTextResponse(503, text, kPlainText);
    response.closeConnection = !request.keepAlive;
    return response;
}

TqHttpResponse TqHttpServer::failed_() {
    TqHttpResponse response = tqHttpTextResponse(500, "Internal Server Error", kPlainText);
    // A failure always closes the connection, whatever keep-alive the request asked for.
    response.closeConnection = true;
    return response;
}

void TqHttpServer::dispatchRequest_(const TqHttpRequest& request, const Completion& callback) {
    const Clock::time_point start = Clock::now();
    {
        TqMutexLocker lock(&metricsMutex_);
        // A limit of 0 means unlimited. A request refused here counts as a response with its
        // latency, but never as a request or as in flight.
        if (limits_.maxInFlightRequests != 0 &&
            inFlightRequests_ >= static_cast<std::int64_t>(limits_.maxInFlightRequests)) {
            ++rejectedInFlight_;
            lock.unlock();
            const TqHttpResponse response = refusal_(request, "Server busy");
            recordResponseMetrics_(response, elapsedMs_(start));
            if (callback)
                callback(response);
            return;
        }
        ++inFlightRequests_;
        ++totalRequests_;
        totalRequestBytes_ += request.body.size();
    }
    // The pool is used only when nothing can answer through a later completion: no async pre-route
    // hooks and a synchronous route. This check runs the router's selection an extra time.
    if (dispatchMode_ == ThreadPool && threadPool_ && asyncPreRouteHooks_.empty() && !router_.willRouteAsync(request))
        dispatchToPool_(request, callback, start);
    else
        dispatchInline_(request, callback, start);
}

void TqHttpServer::dispatchToPool_(const TqHttpRequest& request, const Completion& callback, Clock::time_point start) {
    {
        TqMutexLocker lock(&metricsMutex_);
        if (limits_.maxQueuedRequests != 0 &&
            queuedRequests_ >= static_cast<std::int64_t>(limits_.maxQueuedRequests)) {
            ++rejectedQueueFull_;
            // dispatchRequest_ already counted the request as in flight, so a refusal here takes
            // it back out.
            if (inFlightRequests_ > 0)
                --inFlightRequests_;
            lock.unlock();
            const TqHttpResponse response = refusal_(request, "ThreadPool saturated");
            recordResponseMetrics_(response, elapsedMs_(start));
            if (callback)
                callback(response);
            return;
        }
        ++queuedRequests_;
    }

    std::shared_ptr<Liveness_> live = liveness_;
    auto* runnable = new TqCallableRunnable([this, live, request, callback, start] {
        TqHttpResponse response;
        {
            // The shared lock is held across routing, so the destructor's exclusive lock waits for
            // a handler that is already running.
            std::shared_lock<std::shared_mutex> lock(live->guard);
            if (!live->alive || live->ending.load(std::memory_order_seq_cst))
                return;
            response = routeOnWorker_(request);
            TqMutexLocker metrics(&metricsMutex_);
            // queuedRequests_ covers a request from the time it is queued until routing on the
            // worker finishes.
            if (queuedRequests_ > 0)
                --queuedRequests_;
        }
        // On a thread other than the owner, the metrics and the callback run on the owner through
        // a posted task that reads alive there.
        if (live->hasOwner && live->ownerId != std::this_thread::get_id()) {
            std::function<void()> task = [this, live, callback, response, start] {
                // The server is destroyed on this thread only, so no lock is needed to look.
                if (live->alive)
                    completeDispatch_(callback, response, start);
            };
            // Refused only when the owner's loop has stopped: nobody is left to answer.
            live->ownerRef.post(task, TqFiberLane::Lane0, TqPostAdmission::Kept);
            return;
        }
        {
            // This branch runs on the owning thread, or when there is no owner. Metrics are
            // recorded under the shared lock, and the callback is called outside it.
            std::shared_lock<std::shared_mutex> lock(live->guard);
            if (!live->alive)
                return;
            recordCompletion_(response, elapsedMs_(start));
        }
        if (callback)
            callback(response);
    });

    bool saturated = false;
    // On refusal, `saturated` tells a full pool apart from one that could not take work. The code
    // deletes the runnable itself in that case.
    if (threadPool_->tryStart(runnable, 0, &saturated))
        return;
    delete runnable;
    {
        TqMutexLocker lock(&metricsMutex_);
        if (queuedRequests_ > 0)
            --queuedRequests_;
    }
    // recordCompletion_ also takes the refused request out of flight.
    completeDispatch_(callback, refusal_(request, saturated ? "ThreadPool saturated" : "ThreadPool unavailable"),
                      start);
}

TqHttpResponse TqHttpServer::routeOnWorker_(const TqHttpRequest& request) const {
    TqHttpResponse response;
    try {
        // Synchronous hooks run in order, and the first one that returns true answers with the
        // response it filled.
        for (const PreRouteHook& hook : preRouteHooks_) {
            if (hook && hook(request, response))
                return response;
        }
        if (!router_.route(request, response))
            response = notFound_(request);
        return response;
    } catch (const std::exception& error) {
        logHandlerFailure(error.what());
    } catch (...) {
        logHandlerFailure("not a standard exception");
    }
    return failed_();
}

void TqHttpServer::dispatchInline_(const TqHttpRequest& request, const Completion& callback, Clock::time_point start) {
    auto pending = std::make_shared<Pending_>();
    pending->live = liveness_;
    pending->server = this;
    pending->callback = callback;
    pending->start = start;
    // Every way out goes through this completion, which may be copied into hooks and handlers and
    // called from any thread.
    const Completion completion = [pending](const TqHttpResponse& response) { finishPending_(*pending, response); };
    try {
        if (!preRouteHooks_.empty()) {
            TqHttpResponse response;
            for (const PreRouteHook& hook : preRouteHooks_) {
                if (hook && hook(request, response)) {
                    completion(response);
                    return;
                }
            }
        }
        // Async hooks and async routes may return before answering, in which case the answer
        // arrives later through `completion`.
        routeRequestAsync_(request, completion);
        return;
    } catch (const std::exception& error) {
        logHandlerFailure(error.what());
    } catch (...) {
        logHandlerFailure("not a standard exception");
    }
    // Nothing happens when the request had been answered before the throw.
    completion(failed_());
}

void TqHttpServer::routeGuarded_(const TqHttpRequest& request, const Completion& completion) {
    // This needs its own catch because it also runs as a posted task on the owning thread, outside
    // the try block in dispatchInline_.
    try {
        if (!router_.routeAsync(request, completion))
            completion(notFound_(request));
        return;
    } catch (const std::exception& error) {
        logHandlerFailure(error.what());
    } catch (...) {
        logHandlerFailure("not a standard exception");
    }
    completion(failed_());
}

void TqHttpServer::routeRequestAsync_(const TqHttpRequest& request, const Completion& completion) {
    if (asyncPreRouteHooks_.empty()) {
        routeGuarded_(request, completion);
        return;
    }
    // A hook that declines from another thread hands the request back to this thread, where the
    // routes of the inline path run; the rest of the road holds its own copy of the request.
    std::shared_ptr<Liveness_> live = liveness_;
    // The request is captured by copy, since the hooks may finish after the caller's request is
    // gone.
    tryPreRouteAsync_(request, 0, [this, live, request, completion](bool handled, const TqHttpResponse& response) {
        if (handled) {
            completion(response);
            return;
        }
        onOwnerThread_(live, [this, request, completion] { routeGuarded_(request, completion); });
    });
}

void TqHttpServer::tryPreRouteAsync_(const TqHttpRequest& request, std::uint64_t index,
                                     const std::function<void(bool, const TqHttpResponse&)>& done) const {
    // Hooks are tried one at a time, starting at `index`. The first non-empty hook is called and
    // the loop returns. If that hook declines, the chain resumes at i + 1 on the owning thread.
    // Example: with [h0, empty, h2], h0 declining resumes at 1, skips the empty hook and calls h2.
    // Reaching the end reports false with an empty response.
    for (std::uint64_t i = index; i < asyncPreRouteHooks_.size(); ++i) {
        const AsyncPreRouteHook& hook = asyncPreRouteHooks_[i];
        if (!hook)
            continue;
        std::shared_ptr<Liveness_> live = liveness_;
        hook(request, [this, live, request, i, done](bool handled, const TqHttpResponse& response) {
            if (handled) {
                if (done)
                    done(true, response);
                return;
            }
            onOwnerThread_(live, [this, request, i, done] {
                // A throw from a hook reached by this resumed step is caught here and reported as
                // handled, with a 500.
                try {
                    tryPreRouteAsync_(request, i + 1, done);
                    return;
                } catch (const std::exception& error) {
                    logHandlerFailure(error.what());
                } catch (...) {
                    logHandlerFailure("not a standard exception");
                }
                if (done)
                    done(true, failed_());
            });
        });
        return;
    }
    if (done)
        done(false, TqHttpResponse());
}

void TqHttpServer::onOwnerThread_(const std::shared_ptr<Liveness_>& live, std::function<void()> step) {
    // Without an owner, or when already on the owning thread, the step runs now. Otherwise it is
    // posted to the owner, and either way it runs only while the server is alive.
    if (!live->hasOwner || live->ownerId == std::this_thread::get_id()) {
        if (live->alive)
            step();
        return;
    }
    std::function<void()> task = [live, step = std::move(step)] {
        if (live->alive)
            step();
    };
    live->ownerRef.post(task, TqFiberLane::Lane0, TqPostAdmission::Kept);
}

void TqHttpServer::finishPending_(Pending_& pending, const TqHttpResponse& response) {
    // The exchange lets the first call win, so a second answer, or a 500 after an answer, is
    // dropped.
    if (pending.answered.exchange(true, std::memory_order_acq_rel))
        return;
    Liveness_& live = *pending.live;
    // The destructor cannot run concurrently on the owning thread, so alive is read there without
    // the lock. Elsewhere the shared lock holds the destructor off until the metrics are recorded.
    if (live.hasOwner && live.ownerId == std::this_thread::get_id()) {
        if (!live.alive)
            return;
        pending.server->recordCompletion_(response, elapsedMs_(pending.start));
    } else {
        std::shared_lock<std::shared_mutex> lock(live.guard);
        if (!live.alive || live.ending.load(std::memory_order_seq_cst))
            return;
        pending.server->recordCompletion_(response, elapsedMs_(pending.start));
    }
    if (pending.callback)
        pending.callback(response);
}

void TqHttpServer::completeDispatch_(const Completion& callback, const TqHttpResponse& response,
                                     Clock::time_point start) {
    // No liveness check is made here. Callers reach this either after their own alive check or
    // directly from a dispatch still running inside the server.
    recordCompletion_(response, elapsedMs_(start));
    if (callback)
        callback(response);
}

void TqHttpServer::recordCompletion_(const TqHttpResponse& response, std::int64_t latencyMs) {
    TqMutexLocker lock(&metricsMutex_);
    // The in-flight count never goes below zero.
    if (inFlightRequests_ > 0)
        --inFlightRequests_;
    recordResponseMetrics_locked_(response, latencyMs);
}

void TqHttpServer::recordResponseMetrics_(const TqHttpResponse& response, std::int64_t latencyMs) {
    TqMutexLocker lock(&metricsMutex_);
    recordResponseMetrics_locked_(response, latencyMs);
}

// The caller must hold metricsMutex_. Only body bytes are counted: the file length for a streamed
// file, the sum of chunk sizes for a chunked response, and otherwise the body size.
void TqHttpServer::recordResponseMetrics_locked_(const TqHttpResponse& response, std::int64_t latencyMs) {
    ++totalResponses_;
    totalLatencyMs_ += latencyMs;
    maxLatencyMs_ = std::max(maxLatencyMs_, latencyMs);
    if (response.streamFile) {
        totalResponseBytes_ += response.fileLength;
    } else if (response.chunked) {
        for (const TqByteArray& chunk : response.chunks)
            totalResponseBytes_ += chunk.size();
    } else {
        totalResponseBytes_ += response.body.size();
    }
    // statusCounts_ is keyed by the decimal text of the status, for example "404".
    ++statusCounts_[TqString::number(response.statusCode)];
}
