#pragma once

#include "core/http/tqhttpcontext.h"
#include "core/http/tqhttprequest.h"
#include "core/http/tqhttpresponse.h"
#include "core/httpserver/tqhttpappconfigs.h"
#include "core/httpserver/tqhttpserver.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <functional>
#include <memory>

class TqHttpAppServicesTestAccess;
class TqHttpAuthService;
class TqMailService;
class TqObject;

// A web application: the HTTP server with routes whose handlers work on a TqHttpContext, a mount
// prefix for the patterns, a middleware chain with an explicit next step, recovery from handlers that
// throw, and a per-route time-out check.
//
// Each route holds its own copies of the middleware list, the handler, its options and the recovery
// handler as they were when it was registered (later changes do not reach it), and no reference to
// the application; every request gets its own context. So requests share no mutable state here and a
// route may run on a pool worker when the server dispatches there; a handler that touches shared
// data locks it itself.
//
// An answer built by a route: the handler's response once it has produced one (setHeader, noContent,
// json, sendFile); 500 "Route handler produced no response" when nothing produced one; what the
// recovery handler makes of a throw (by default: a response already produced is sent unchanged,
// else 500 "Internal Server Error" and the connection closes). A route with a time-out that ran
// longer gets "x-route-timeout-ms" with the elapsed milliseconds, or is replaced by 504 "Route
// timeout" when asked; the handler is never interrupted. The connection closes after any answer to a
// request that was not keep-alive.
//
// It also carries the configurations of three optional services (mail, domain TLS certificates,
// authentication) and owns the mail and authentication services when they exist. Destroying the
// application tears them down, the auth service first: their stores close their databases then.
//
// Not a TqObject itself; it is created, configured (routes, middleware, prefix, recovery) and
// destroyed on one thread, the thread of its server, before the server starts listening.
class TqHttpApp {
public:
    using Handler = std::function<void(TqHttpContext&)>;
    // Runs the rest of the chain; only its first call does anything.
    using Next = std::function<void()>;
    using Middleware = std::function<void(TqHttpContext&, const Next&)>;
    // Given the context and the exception's text ("Unhandled non-std exception" for a value that is
    // not a standard exception).
    using RecoveryHandler = std::function<void(TqHttpContext&, const TqString&)>;

    struct TqHttpRouteOptions {
        // Recorded in the router's name table.
        TqString name;
        // 0 or below: no check.
        std::int32_t timeoutMs = 0;
        // A route that overran its time-out answers 504 "Route timeout" instead.
        bool respond504OnTimeout = false;
    };

    // The server is bound to the calling thread. It does not become a child of `parent`: a parent
    // deletes its children, and the server lives inside the application.
    explicit TqHttpApp(TqObject* parent = nullptr);
    ~TqHttpApp();
    TqHttpApp(const TqHttpApp&) = delete;
    TqHttpApp& operator=(const TqHttpApp&) = delete;

    // For limits, time-outs, dispatch and listening (plain and TLS).
    TqHttpServer& server() { return server_; }

    // Registers the route on the server's router. `pattern` is trimmed, normalised, loses one
    // trailing "/" and gets the mount prefix; an empty method means any method. Nothing is
    // registered, silently, for an empty handler or a pattern the router cannot compile.
    void addRoute(const TqString& method, const TqString& pattern, const Handler& handler,
                  const TqHttpRouteOptions& options);
    void get(const TqString& pattern, const Handler& handler);
    void post(const TqString& pattern, const Handler& handler);

    // For routes registered from now on: appends a middleware; sets the prefix placed before their
    // patterns ("" and "/" place none; used as given otherwise); replaces the recovery handler (an
    // empty one means the default).
    void use(const Middleware& middleware) { middlewares_.push_back(middleware); }
    void setMountPrefix(const TqString& prefix) { mountPrefix_ = prefix; }
    const TqString& mountPrefix() const { return mountPrefix_; }
    void setRecoveryHandler(const RecoveryHandler& recovery) { recoveryHandler_ = recovery; }

private:
    // The answer of one route to one request.
    static TqHttpResponse buildResponse_(const TqHttpRequest& request, const TqList<Middleware>& middlewares,
                                         const Handler& handler, const TqHttpRouteOptions& options,
                                         const RecoveryHandler& recovery, bool notFoundWhenEmpty);
    static void runPipeline_(const TqList<Middleware>& middlewares, const Handler& handler,
                             const RecoveryHandler& recovery, TqHttpContext& context);
    // One step of the chain: middleware `index`, or the handler past the last one. Catches what its
    // own call throws.
    static void runStep_(const TqList<Middleware>& middlewares, std::size_t index, const Handler& handler,
                         const RecoveryHandler& recovery, TqHttpContext& context);
    static void invokeRecovery_(const RecoveryHandler& recovery, TqHttpContext& context, const TqString& message);
    static RecoveryHandler defaultRecoveryHandler_();

    friend class ::TqHttpAppServicesTestAccess;

    // Shuts the services down and deletes them: the auth service, then the mail service.
    void tearDownServices_();

    TqHttpServer server_;
    TqList<Middleware> middlewares_;
    TqString mountPrefix_;
    RecoveryHandler recoveryHandler_;
    // Destroyed after the services are gone (declared before them).
    TqMailConfig mailConfig_;
    TqDomainTlsConfig domainTlsConfig_;
    TqHttpAuthConfig authConfig_;
    std::unique_ptr<TqMailService> mailService_;
    std::unique_ptr<TqHttpAuthService> authService_;
    bool mailServiceOn_ = false;
    bool authServiceOn_ = false;
};
