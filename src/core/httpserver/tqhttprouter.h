#pragma once

#include "core/http/tqhttprequest.h"
#include "core/http/tqhttpresponse.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <functional>
#include <string_view>

// Picks the handler of a request by method and path pattern. A pattern is made of literal
// segments, named parameters (":id", optionally constrained: ":id(int)") and an optional trailing
// wildcard ("*path", taking the rest of the path). Every pattern gets a specificity score when it is
// registered and the table stays sorted by it, so the most specific matching route answers whatever
// the registration order; routes of equal score keep their registration order.
//
// A path that some route matches, but not with the request's method, is answered 405 with an
// "allow" header listing the methods that would match; "GET" routes also answer "HEAD". A path no
// route matches goes to the fallback handler, or is left to the caller when there is none. The
// router can also redirect (308) to the same path with a trailing slash added or removed.
//
// Registration happens before serving starts, on one thread; afterwards the table is only read, and
// route(), routeAsync() and willRouteAsync() may run on several threads at once. The router takes no
// lock, decodes nothing (the parser has already decoded and normalised the path) and catches nothing
// a handler throws.
class TqHttpRouter {
public:
    using Handler = std::function<TqHttpResponse(const TqHttpRequest&)>;
    using Completion = std::function<void(const TqHttpResponse&)>;
    using AsyncHandler = std::function<void(const TqHttpRequest&, Completion)>;

    enum TrailingSlashMode : int {
        Ignore = 0,
        // A path that ends in a slash is redirected to the same path without it.
        RedirectToNoSlash = 1,
        // A path that does not end in a slash is redirected to the path with one.
        RedirectToSlash = 2,
    };

    enum SegmentKind : int { Literal = 0, Param = 1, Wildcard = 2 };

    // What a path segment must be made of to fill a constrained parameter; bytes of 128 and above
    // pass none of them.
    enum ParamConstraint : int { None = 0, Int = 1, Alpha = 2, Alnum = 3, Hex = 4, Slug = 5, Uuid = 6 };

    struct RouteSegment {
        SegmentKind kind = Literal;
        TqString literal;
        TqString name;
        ParamConstraint constraint = None;
    };

    struct TqHttpRouteEntry {
        // Upper case, or "*" for any method.
        TqString method;
        TqString pattern;
        TqString name;
        TqList<RouteSegment> segments;
        std::int32_t score = 0;
        bool isAsync = false;
        Handler handler;
        AsyncHandler asyncHandler;
    };

    TqHttpRouter() = default;

    // Registers a route answered by `handler`. Nothing is registered, silently, when the handler is
    // empty or the pattern does not compile (an empty parameter name, a "(" without a final ")", an
    // unknown constraint). An empty method means any method. The pattern is trimmed, given a leading
    // "/", its "//" runs collapsed and one trailing "/" removed.
    void addNamedRoute(const TqString& name, const TqString& method, const TqString& pattern, const Handler& handler);
    // The same for a route that answers later through its completion, possibly from another thread.
    void addNamedAsyncRoute(const TqString& name, const TqString& method, const TqString& pattern,
                            const AsyncHandler& handler);

    // Answers a request whose path matches no route; may be empty.
    void setFallbackHandler(const Handler& handler) { fallbackHandler_ = handler; }
    void setTrailingSlashMode(TrailingSlashMode mode) { trailingSlashMode_ = mode; }
    TrailingSlashMode trailingSlashMode() const { return trailingSlashMode_; }

    // Fills `response` and returns true, or returns false and leaves it untouched when nothing
    // matched and there is no fallback. A selected asynchronous route answers 500 here.
    bool route(const TqHttpRequest& request, TqHttpResponse& response) const;
    // Calls `callback` with the answer (now, or later for an asynchronous route) and returns true;
    // false, without calling it, when the callback is empty or nothing matched and there is no
    // fallback.
    bool routeAsync(const TqHttpRequest& request, const Completion& callback) const;
    // Whether the route that would answer the request is an asynchronous one.
    bool willRouteAsync(const TqHttpRequest& request) const;

    const TqList<TqHttpRouteEntry>& routes() const { return routes_; }
    const TqMap<TqString, TqString>& namedRoutes() const { return namedRoutes_; }

private:
    // The outcome of walking the table for one request.
    struct Selection_;

    // The non-empty pieces of the normalised path ("/" gives none).
    static TqList<TqString> splitPath_(const TqString& path);
    static bool compilePattern_(const TqString& pattern, TqList<RouteSegment>& segments, std::int32_t& score);
    static bool parseConstraint_(const TqString& pattern, TqString& name, ParamConstraint& constraint);
    // Whether the path's segments fit the compiled pattern; the captured parameters go to `params`
    // when it is given.
    static bool matchSegments_(const TqList<RouteSegment>& segments, const std::string_view* pathSegments,
                               std::size_t pathSegmentCount, TqMap<TqString, TqString>* params);
    // Inserts `method` unless present, keeping the list in ascending byte order.
    static void appendUniqueMethod_(TqList<TqString>& list, const TqString& method);
    bool shouldRedirectTrailingSlash_(const TqHttpRequest& request, TqHttpResponse& response) const;

    void insertRoute_(TqHttpRouteEntry entry);
    // Walks the table: the selected entry, or the allow list of the entries that matched the path.
    void select_(const TqHttpRequest& request, Selection_& selection) const;
    // 405 with the sorted "allow" list.
    static TqHttpResponse methodNotAllowed_(const TqHttpRequest& request, const TqList<TqString>& allow);

    TqList<TqHttpRouteEntry> routes_;
    Handler fallbackHandler_;
    TqMap<TqString, TqString> namedRoutes_;
    TrailingSlashMode trailingSlashMode_ = Ignore;
};
