#pragma once

#include "core/base/tqmutex.h"
#include "core/http/tqhttplimits.h"
#include "core/http/tqhttprequest.h"
#include "core/http/tqhttpresponse.h"
#include "core/httpserver/tqhttprouter.h"
#include "core/httpserver/tqhttpsession.h"
#include "core/loop/tqatomicthread.h"
#include "core/net/tqsslserver.h"
#include "core/net/tqtcpserver.h"
#include "core/object/tqobject.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>

class TqAbstractSocket;
class TqTimer;
class TqThreadPool;

// An HTTP/1.1 server: a plain TCP listener and a TLS listener, one TqHttpSession per accepted
// connection, and the dispatch that turns each request a session hands over into a response through
// the pre-route hooks and the router, either inline on the server's thread or on the workers of a
// thread pool.
//
// Limits (from limits()): maxConnections closes a connection beyond it at once, without an answer;
// maxInFlightRequests answers 503 "Server busy" to a request beyond it; maxQueuedRequests answers 503
// "ThreadPool saturated" to a request beyond it on the pool path. 0 means no limit for all three.
// Every refusal and 404 of the server asks the session to close only when the request was not
// keep-alive. An optional connection filter sees each peer's address right after the accept and
// may refuse it before anything is read; refusals by the filter and by maxConnections are counted
// together in rejectedConnections. An optional head filter sees each request's head before its body
// is read and may refuse it with an answer of its own; the connection then closes without taking the
// body in (see TqHttpSession::HeadFilter).
//
// Dispatch: inline by default. In ThreadPool mode with a pool set, the synchronous pre-route hooks
// and the router run on a pool worker and the answer is carried back to the server's thread;
// requests for asynchronous routes, and every request while asynchronous hooks exist, stay inline.
// Route handlers and hooks must therefore be safe to run on a worker when the pool path is used.
//
// Memory: after a burst of connections the allocator keeps the heap it grew to (free chunks below
// a live one at its top cannot shrink it), so once the last connection has ended and none came for a
// second, the server hands the allocator's free pages back to the system.
//
// Thread affinity: the server, its listeners and its sessions live on the thread that created the
// server; configuration (limits, time-outs, mode, pool, hooks, routes, filter, credentials) happens
// there before listening starts, and is only read afterwards. The statistics are kept under one
// mutex and may be read from any thread. Work still in flight for the server on other threads when
// it is destroyed finds it gone: the destructor waits for handlers running on pool workers to
// return (so they must not wait for the server's thread), and pool tasks not started yet, answers
// of asynchronous routes and answers posted back afterwards are dropped.
class TqHttpServer : public TqObject {
public:
    enum DispatchMode : int { Inline = 0, ThreadPool = 1 };

    using Completion = std::function<void(const TqHttpResponse&)>;
    // True when the hook produced the response (and filled `response`).
    using PreRouteHook = std::function<bool(const TqHttpRequest&, TqHttpResponse&)>;
    // Answers later through its callback: (true, response) when it handled the request, (false, _)
    // to hand it on to the next hook and then the router.
    using AsyncPreRouteHook =
        std::function<void(const TqHttpRequest&, std::function<void(bool, const TqHttpResponse&)>)>;
    // False refuses the connection; see TqTcpServer::AcceptFilter.
    using ConnectionFilter = TqTcpServer::AcceptFilter;
    using HeadFilter = TqHttpSession::HeadFilter;

    // A copy of the counters, taken under the statistics mutex.
    struct Statistics {
        // Requests admitted past the in-flight limit.
        std::uint64_t totalRequests = 0;
        std::uint64_t totalResponses = 0;
        std::int64_t inFlightRequests = 0;
        std::int64_t queuedRequests = 0;
        // Body bytes of the admitted requests and of the recorded responses (a file answer counts its
        // range, a chunked one its chunks).
        std::uint64_t totalRequestBytes = 0;
        std::uint64_t totalResponseBytes = 0;
        // From the start of a dispatch to the recording of its answer, in whole milliseconds.
        std::int64_t totalLatencyMs = 0;
        std::int64_t maxLatencyMs = 0;
        std::uint64_t rejectedConnections = 0;
        std::uint64_t rejectedInFlight = 0;
        std::uint64_t rejectedQueueFull = 0;
        // Responses per status code, keyed by the code in decimal.
        TqMap<TqString, std::uint64_t> statusCounts;
    };

    explicit TqHttpServer(TqObject* parent = nullptr);
    // Closes as close() does; the sessions go with the server.
    ~TqHttpServer() override;

    TQ_OBJECT_CLASS_NAMES(TqHttpServer, TqObject)

    // The listeners: the owner starts them (listen, TLS credentials) once the server is configured.
    TqTcpServer& tcpServer() { return tcpServer_; }
    TqSslServer& sslServer() { return sslServer_; }
    // Routes are added before listening; the fallback answers 404 "Not Found".
    TqHttpRouter& router() { return router_; }
    const TqHttpRouter& router() const { return router_; }

    // Sessions copy the limits and time-outs when they are created.
    const TqHttpLimits& limits() const { return limits_; }
    void setLimits(const TqHttpLimits& limits) { limits_ = limits; }
    const TqHttpTimeouts& timeouts() const { return timeouts_; }
    void setTimeouts(const TqHttpTimeouts& timeouts) { timeouts_ = timeouts; }

    // Any value other than ThreadPool behaves as Inline.
    void setDispatchMode(DispatchMode mode) { dispatchMode_ = mode; }
    DispatchMode dispatchMode() const { return dispatchMode_; }
    // Not owned: it must outlive the server, or be reset to null before it goes.
    void setThreadPool(TqThreadPool* pool) { threadPool_ = pool; }
    TqThreadPool* threadPool() const { return threadPool_; }

    // Hooks run in the order they were added.
    void addPreRouteHook(const PreRouteHook& hook) { preRouteHooks_.push_back(hook); }
    void addAsyncPreRouteHook(const AsyncPreRouteHook& hook) { asyncPreRouteHooks_.push_back(hook); }
    // Installed on both listeners; an empty filter admits every connection.
    void setConnectionFilter(const ConnectionFilter& filter);
    // Given to every session accepted from now on; an empty filter admits every head.
    void setHeadFilter(const HeadFilter& filter) { headFilter_ = filter; }

    Statistics statistics() const;
    // Open sessions, in accept order.
    const TqList<TqHttpSession*>& sessions() const { return sessions_; }

    // Stops both listeners and ends every open session (each closes its socket and is deleted
    // later). The server can listen again afterwards.
    void close();

    // Slot of both listeners' newConnection(): attaches every pending connection, plain ones first.
    void onNewTcpConnection_();
    // Makes a session of an accepted socket, or closes the socket when maxConnections is reached.
    void attachAcceptedSocket_(TqAbstractSocket* socket, bool tls, std::uint16_t localPort);
    // Answers one request through `callback` (when set), once, now or later; see the class comment
    // for the thread. An asynchronous route or hook that never answers leaves it uncalled.
    void dispatchRequest_(const TqHttpRequest& request, const Completion& callback);

private:
    using Clock = std::chrono::steady_clock;

    // Lets work running on other threads find out, in one step with its use of the server, whether
    // the server still exists: it holds `guard` shared while it touches the server and proceeds only
    // while `alive` holds. The destructor, on the owner thread, clears `alive` under the exclusive
    // guard; on the owner thread itself a look at `alive` needs no lock.
    struct Liveness_ {
        std::shared_mutex guard;
        bool alive = true;
        // Set first thing by the destructor, before it waits for `guard`: work that takes the guard
        // after this point does not start, even when it gets the guard before the destructor does.
        std::atomic<bool> ending{false};
        bool hasOwner = false;
        std::thread::id ownerId;
        tq::atomic::Thread::Ref ownerRef;
    };

    // The state of one inline dispatch that its completion carries, possibly to another thread.
    struct Pending_;

    // The pool path of dispatchRequest_.
    void dispatchToPool_(const TqHttpRequest& request, const Completion& callback, Clock::time_point start);
    // On a pool worker: the hooks, then the router; a 404 or 500 when they give no answer.
    TqHttpResponse routeOnWorker_(const TqHttpRequest& request) const;
    void dispatchInline_(const TqHttpRequest& request, const Completion& callback, Clock::time_point start);
    // Runs the asynchronous hooks from `index` on, each after the previous one declined; done(false, _)
    // when none remains.
    void tryPreRouteAsync_(const TqHttpRequest& request, std::uint64_t index,
                           const std::function<void(bool, const TqHttpResponse&)>& done) const;
    void routeRequestAsync_(const TqHttpRequest& request, const Completion& completion);
    // The router's answer, a 404 when nothing matched, or a 500 when the route threw.
    void routeGuarded_(const TqHttpRequest& request, const Completion& completion);
    // Answers once, and only while the server exists: a second call, or one after the server's end,
    // does nothing.
    static void finishPending_(Pending_& pending, const TqHttpResponse& response);
    // Runs `step` on the owner thread while the server exists: at once when called there, else
    // posted there; dropped once the server (or the owner's loop) is gone.
    static void onOwnerThread_(const std::shared_ptr<Liveness_>& live, std::function<void()> step);
    // Records the answer of a request that was in flight and hands it to `callback`.
    void completeDispatch_(const Completion& callback, const TqHttpResponse& response, Clock::time_point start);
    // The recording step of completeDispatch_ (inFlightRequests_ goes down too).
    void recordCompletion_(const TqHttpResponse& response, std::int64_t latencyMs);
    void recordResponseMetrics_(const TqHttpResponse& response, std::int64_t latencyMs);
    void recordResponseMetrics_locked_(const TqHttpResponse& response, std::int64_t latencyMs);
    static TqHttpResponse notFound_(const TqHttpRequest& request);
    static TqHttpResponse refusal_(const TqHttpRequest& request, const char* text);
    // 500 for a hook or route that threw; the connection closes after it.
    static TqHttpResponse failed_();
    static std::int64_t elapsedMs_(Clock::time_point start);
    // Arms the release of free memory that follows the end of the last connection.
    void scheduleMemoryRelease_();
    void releaseMemory_();

    TqTcpServer tcpServer_;
    TqSslServer sslServer_;
    TqHttpRouter router_;
    TqList<TqHttpSession*> sessions_;
    TqList<PreRouteHook> preRouteHooks_;
    TqList<AsyncPreRouteHook> asyncPreRouteHooks_;
    TqHttpLimits limits_;
    TqHttpTimeouts timeouts_;
    TqThreadPool* threadPool_ = nullptr;
    DispatchMode dispatchMode_ = Inline;

    mutable TqMutex metricsMutex_;
    std::uint64_t totalRequests_ = 0;
    std::uint64_t totalResponses_ = 0;
    std::int64_t inFlightRequests_ = 0;
    std::uint64_t totalRequestBytes_ = 0;
    std::uint64_t totalResponseBytes_ = 0;
    std::int64_t totalLatencyMs_ = 0;
    std::int64_t maxLatencyMs_ = 0;
    std::uint64_t rejectedConnections_ = 0;
    std::uint64_t rejectedInFlight_ = 0;
    std::uint64_t rejectedQueueFull_ = 0;
    TqMap<TqString, std::uint64_t> statusCounts_;
    std::int64_t queuedRequests_ = 0;

    ConnectionFilter connectionFilter_;
    HeadFilter headFilter_;
    // Made at the first release; a child of the server.
    TqTimer* releaseTimer_ = nullptr;
    std::shared_ptr<Liveness_> liveness_;
};
