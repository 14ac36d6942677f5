/*
 * Builds the web application's routes. addRoute turns a pattern into its full path and registers
 * on the server's router a closure that holds copies of the middleware list, handler, options and
 * recovery handler. For each request the closure runs buildResponse_: a fresh context goes through
 * runPipeline_ and runStep_, where each middleware receives a next that starts the following step
 * and a throw is turned over to the recovery handler. The answer is then chosen, checked against
 * the route's time-out and given the keep-alive rule. The destructor tears down the optional
 * services.
 */
#include "core/httpserver/tqhttpapp.h"

#include "core/http/tqhttptext.h"
#include "core/httpserver/tqhttpappservices.h"

#include <chrono>
#include <exception>
#include <utility>

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

} // namespace

// The server gets no parent; recoveryHandler_ starts as the default, so routes registered before
// any setRecoveryHandler use it.
TqHttpApp::TqHttpApp(TqObject*) : server_(nullptr), recoveryHandler_(defaultRecoveryHandler_()) {}

TqHttpApp::~TqHttpApp() {
    tearDownServices_();
}

void TqHttpApp::tearDownServices_() {
    // The auth service goes first and has its store released before it is deleted; the mail
    // service is then stopped before it is deleted.
    if (authService_) {
        // Closes its store here, so its destructor finds nothing left to do.
        authService_->releaseStore_();
        authService_.reset();
        authServiceOn_ = false;
    }
    if (mailService_) {
        mailService_->stop();
        mailService_.reset();
        if (authService_)
            authService_->linkedMailService_ = nullptr;
        mailServiceOn_ = false;
    }
}

void TqHttpApp::addRoute(const TqString& method, const TqString& pattern, const Handler& handler,
                         const TqHttpRouteOptions& options) {
    if (!handler)
        return;
    // Example: " users/ " trims to "users/", normalises to "/users/" and loses the trailing slash
    // to "/users"; "/" alone stays as it is.
    TqString path = tqHttpNormalizePath(pattern.trimmed());
    if (path.size() > 1 && path.endsWith("/"))
        path = path.left(int(path.size()) - 1);

    TqString full;
    // With prefix "/api", "/" maps to "/api" rather than "/api/", and "/x" maps to "/api/x".
    if (mountPrefix_.isEmpty() || mountPrefix_ == "/")
        full = path;
    else if (path == "/")
        full = mountPrefix_;
    else
        full = mountPrefix_ + path;

    // Copies as they are now: what changes later does not reach this route.
    TqList<Middleware> middlewares = middlewares_;
    RecoveryHandler recovery = recoveryHandler_;
    server_.router().addNamedRoute(
        options.name, method, full,
        [middlewares = std::move(middlewares), handler, options, recovery = std::move(recovery)](
            const TqHttpRequest& request) {
            // false: a route whose pipeline produced nothing answers 500, not 404.
            return buildResponse_(request, middlewares, handler, options, recovery, false);
        });
}

void TqHttpApp::get(const TqString& pattern, const Handler& handler) {
    addRoute("GET", pattern, handler, TqHttpRouteOptions());
}

void TqHttpApp::post(const TqString& pattern, const Handler& handler) {
    addRoute("POST", pattern, handler, TqHttpRouteOptions());
}

TqHttpResponse TqHttpApp::buildResponse_(const TqHttpRequest& request, const TqList<Middleware>& middlewares,
                                         const Handler& handler, const TqHttpRouteOptions& options,
                                         const RecoveryHandler& recovery, bool notFoundWhenEmpty) {
    TqHttpContext context(request);
    const auto t0 = std::chrono::steady_clock::now();
    runPipeline_(middlewares, handler, recovery, context);
    const auto t1 = std::chrono::steady_clock::now();

    TqHttpResponse result;
    if (!context.produced) {
        result = notFoundWhenEmpty ? tqHttpTextResponse(404, "Not Found", kPlainText)
                                   : tqHttpTextResponse(500, "Route handler produced no response", kPlainText);
    } else {
        result = std::move(context.response);
    }

    if (options.timeoutMs > 0) {
        // The division truncates: 1.9 ms counts as 1. The check is strict, so with timeoutMs 100
        // an elapsed time of 100 passes and 101 gets the header.
        const std::int64_t elapsedMs = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000000;
        if (elapsedMs > options.timeoutMs) {
            const TqString elapsed = TqString::number(static_cast<long long>(elapsedMs));
            result.headers.insert(TqString("x-route-timeout-ms"), elapsed);
            if (options.respond504OnTimeout) {
                // The 504 replaces the whole response, headers included, so the timing header is
                // set again on it.
                result = tqHttpTextResponse(504, "Route timeout", kPlainText);
                result.headers.insert(TqString("x-route-timeout-ms"), elapsed);
                result.closeConnection = !request.keepAlive;
            }
        }
    }
    // Applies to every answer, including a produced response that asked to keep the connection
    // open.
    if (!request.keepAlive)
        result.closeConnection = true;
    return result;
}

void TqHttpApp::runPipeline_(const TqList<Middleware>& middlewares, const Handler& handler,
                             const RecoveryHandler& recovery, TqHttpContext& context) {
    runStep_(middlewares, 0, handler, recovery, context);
}

void TqHttpApp::runStep_(const TqList<Middleware>& middlewares, std::size_t index, const Handler& handler,
                         const RecoveryHandler& recovery, TqHttpContext& context) {
    // An empty entry is passed over as if it were not there.
    while (index < middlewares.size() && !middlewares[index])
        ++index;
    try {
        if (index < middlewares.size()) {
            const Middleware middleware = middlewares[index];
            // The chain lives on this stack: a middleware calls next before it returns.
            bool called = false;
            // called makes next run only once: a second call returns at once, so the rest of the
            // chain and the handler run at most once per step. A middleware that never calls next
            // leaves the handler unrun and, unless it produced a response itself, the route
            // answers 500.
            const Next next = [&middlewares, index, &handler, &recovery, &context, &called] {
                if (called)
                    return;
                called = true;
                runStep_(middlewares, index + 1, handler, recovery, context);
            };
            middleware(context, next);
        } else {
            handler(context);
        }
    } catch (const std::exception& error) {
        const char* what = error.what();
        invokeRecovery_(recovery, context, TqString(what ? what : ""));
    } catch (...) {
        invokeRecovery_(recovery, context, TqString("Unhandled non-std exception"));
    }
}

void TqHttpApp::invokeRecovery_(const RecoveryHandler& recovery, TqHttpContext& context, const TqString& message) {
    if (recovery) {
        recovery(context, message);
        return;
    }
    // Built once on first use, for a route registered with an empty recovery handler.
    static const RecoveryHandler fallback = defaultRecoveryHandler_();
    fallback(context, message);
}

TqHttpApp::RecoveryHandler TqHttpApp::defaultRecoveryHandler_() {
    return [](TqHttpContext& context, const TqString&) {
        // What the handler had produced before it failed is sent as it was.
        if (context.produced)
            return;
        TqHttpResponse& response = context.response;
        response.statusCode = 500;
        response.reasonPhrase = "Internal Server Error";
        response.headers.insert(TqString("content-type"), TqString(kPlainText));
        response.body = TqByteArray("Internal Server Error");
        response.chunked = false;
        response.chunks.clear();
        response.streamFile = false;
        context.produced = true;
        // Set only on this path; a response that was already produced keeps its own connection
        // flag.
        response.closeConnection = true;
    };
}
