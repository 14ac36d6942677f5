/*
 * Turns registered method and pattern pairs into compiled segment lists with a specificity score,
 * and keeps them in one table sorted by that score. For each request the path is split once into
 * views of its pieces. select_ then tests the entries in table order against those views, captures
 * parameters only for the entry that answers, and gathers the allow list only when some entry
 * matched the path but none matched the method. route() and routeAsync() share that selection and
 * differ only in how they hand over the answer. Both check the trailing-slash redirect before
 * anything else.
 */
#include "core/httpserver/tqhttprouter.h"

#include "core/http/tqhttptext.h"

#include <array>
#include <vector>

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Score of each segment kind: a literal outweighs any parameter, a constrained parameter an
// unconstrained one, and a wildcard counts least.
constexpr std::int32_t kLiteralScore = 100;
constexpr std::int32_t kConstrainedParamScore = 50;
constexpr std::int32_t kParamScore = 30;
constexpr std::int32_t kWildcardScore = 1;

// These ASCII-only tests take unsigned char, so bytes of 128 and above fall outside every range
// instead of going negative.
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool isAlpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Only a to z are folded and every other byte is kept as it is, so method comparison does not
// depend on the locale.
char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Whether the request's method, upper-cased, equals `upper`.
bool methodIs(const TqString& method, std::string_view upper) {
    // Lengths are compared first, so "GE" never equals "GET". Only the request side is folded, so
    // `upper` must already be upper case, which insertRoute_ guarantees for stored methods.
    if (method.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        if (upperAscii(method[i]) != upper[i])
            return false;
    }
    return true;
}

// An empty piece fails every constraint except None, although PathPieces itself never yields an
// empty piece.
bool passes(std::string_view segment, TqHttpRouter::ParamConstraint constraint) {
    using R = TqHttpRouter;
    if (constraint == R::None)
        return true;
    if (segment.empty())
        return false;
    // Uuid accepts only the 8-4-4-4-12 form: exactly 36 bytes, hyphens at offsets 8, 13, 18 and
    // 23, and hex digits of either case everywhere else. The braced form and the 32-digit form
    // without hyphens both fail.
    if (constraint == R::Uuid) {
        if (segment.size() != 36)
            return false;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(segment[i]);
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen ? c != '-' : !isHex(c))
                return false;
        }
        return true;
    }
    // Every other constraint is a test on each byte, and the first byte outside its class rejects
    // the whole piece.
    for (const char ch : segment) {
        const unsigned char c = static_cast<unsigned char>(ch);
        bool ok = false;
        switch (constraint) {
        case R::Int:
            ok = isDigit(c);
            break;
        case R::Alpha:
            ok = isAlpha(c);
            break;
        case R::Alnum:
            ok = isAlpha(c) || isDigit(c);
            break;
        case R::Hex:
            ok = isHex(c);
            break;
        case R::Slug:
            ok = isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
            break;
        // None and Uuid have already returned above, so only a value outside the enum reaches
        // here, and it rejects.
        default:
            ok = false;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// The non-empty pieces between slashes, as views into the path: the same pieces that normalising
// the path and splitting it give, without copying. Short paths stay on the stack.
class PathPieces {
public:
    explicit PathPieces(const TqString& path) {
        // The views borrow the buffer of `path`, so a PathPieces is usable only while that string
        // is alive and unchanged.
        const std::string_view text = path.view();
        std::size_t start = 0;
        // Example: "/a//b/" gives start positions 0, 1, 2, 3 and 5. The empty runs are skipped,
        // leaving "a" and "b". The loop runs while start <= size so that the piece after the last
        // slash is taken; setting start to size + 1 ends it.
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string_view::npos)
                end = text.size();
            if (end > start)
                push_(text.substr(start, end - start));
            start = end + 1;
        }
    }
    // Once the pieces spill, all of them live in overflow_, so the returned pointer always
    // addresses one contiguous run of size() views.
    const std::string_view* data() const { return overflow_.empty() ? inline_.data() : overflow_.data(); }
    std::size_t size() const { return size_; }

private:
    void push_(std::string_view piece) {
        // The first 24 pieces fill the array. The 25th copies those 24 into the vector and is
        // appended after them, and every later piece goes there too; the array is not read again.
        if (size_ < inline_.size() && overflow_.empty()) {
            inline_[size_++] = piece;
            return;
        }
        if (overflow_.empty())
            overflow_.assign(inline_.begin(), inline_.begin() + std::ptrdiff_t(size_));
        overflow_.push_back(piece);
        ++size_;
    }

    std::array<std::string_view, 24> inline_{};
    std::vector<std::string_view> overflow_;
    std::size_t size_ = 0;
};

} // namespace

// `entry` points into routes_ and stays valid only while the table is unchanged. pathMatched is
// set when an entry matched the path but not the method, and only in that case is `allow` filled.
struct TqHttpRouter::Selection_ {
    const TqHttpRouteEntry* entry = nullptr;
    TqMap<TqString, TqString> params;
    bool pathMatched = false;
    TqList<TqString> allow;
};

void TqHttpRouter::addNamedRoute(const TqString& name, const TqString& method, const TqString& pattern,
                                 const Handler& handler) {
    if (!handler)
        return;
    TqHttpRouteEntry entry;
    entry.method = method;
    entry.pattern = pattern;
    entry.name = name;
    entry.handler = handler;
    insertRoute_(std::move(entry));
}

void TqHttpRouter::addNamedAsyncRoute(const TqString& name, const TqString& method, const TqString& pattern,
                                      const AsyncHandler& handler) {
    if (!handler)
        return;
    TqHttpRouteEntry entry;
    entry.method = method;
    entry.pattern = pattern;
    entry.name = name;
    // isAsync is what willRouteAsync reads. `handler` stays empty, which is why route() answers
    // 500 for such an entry.
    entry.isAsync = true;
    entry.asyncHandler = handler;
    insertRoute_(std::move(entry));
}

void TqHttpRouter::insertRoute_(TqHttpRouteEntry entry) {
    // Example: the method " get " becomes "GET", and an empty method becomes "*", which select_
    // accepts for any request.
    TqString method = entry.method.trimmed().toUpper();
    if (method.isEmpty())
        method = "*";
    TqString pattern = entry.pattern.trimmed();
    if (pattern.isEmpty())
        pattern = "/";
    if (pattern[0] != '/')
        pattern = TqString("/") + pattern;
    // The loop repeats until no "//" remains, so any run of slashes ends up as one. For example, "
    // users//:id/ " becomes "/users/:id".
    while (pattern.contains("//"))
        pattern.replace("//", "/");
    if (pattern.size() > 1 && pattern.endsWith("/"))
        pattern = pattern.left(int(pattern.size()) - 1);

    // A pattern that fails to compile drops the entry, and neither table is touched.
    if (!compilePattern_(pattern, entry.segments, entry.score))
        return;
    entry.method = method;
    entry.pattern = pattern;
    entry.name = entry.name.trimmed();

    const TqString name = entry.name;
    // A new entry goes after every entry whose score is equal or higher, so equal scores keep
    // their registration order and a linear walk meets the most specific pattern first. Example:
    // with scores 200, 130, 130, a new 130 lands fourth and a new 150 lands second.
    auto at = routes_.begin();
    while (at != routes_.end() && at->score >= entry.score)
        ++at;
    routes_.insert(at, std::move(entry));
    // The name maps to the normalised pattern, not to the entry.
    if (!name.isEmpty())
        namedRoutes_.insert(name, pattern);
}

// Registration uses this owned form. Request matching uses PathPieces directly, without copying
// the pieces.
TqList<TqString> TqHttpRouter::splitPath_(const TqString& path) {
    TqList<TqString> pieces;
    const PathPieces views(path);
    for (std::size_t i = 0; i < views.size(); ++i)
        pieces.push_back(TqString(views.data()[i]));
    return pieces;
}

bool TqHttpRouter::compilePattern_(const TqString& pattern, TqList<RouteSegment>& segments, std::int32_t& score) {
    segments.clear();
    score = 0;
    const TqList<TqString> pieces = splitPath_(pattern);
    for (const TqString& piece : pieces) {
        RouteSegment segment;
        // splitPath_ yields no empty pieces, so piece[0] can always be read.
        if (piece[0] == ':') {
            segment.kind = Param;
            if (!parseConstraint_(piece.mid(1), segment.name, segment.constraint))
                return false;
            score += segment.constraint != None ? kConstrainedParamScore : kParamScore;
        } else if (piece[0] == '*') {
            segment.kind = Wildcard;
            // A bare "*" captures its value under the name "wildcard".
            segment.name = piece.size() > 1 ? piece.mid(1) : TqString("wildcard");
            score += kWildcardScore;
            // Whatever follows a wildcard can never be reached.
            segments.push_back(std::move(segment));
            return true;
        } else {
            segment.kind = Literal;
            segment.literal = piece;
            score += kLiteralScore;
        }
        segments.push_back(std::move(segment));
    }
    return true;
}

// `pattern` is the text after ':'. Example: for "id(int)", open is 2, the name is "id" and the
// kind is mid(3, 7 - 2 - 2), which gives "int". The name and kind are trimmed and the kind is
// lower-cased only when a "(" is present.
bool TqHttpRouter::parseConstraint_(const TqString& pattern, TqString& name, ParamConstraint& constraint) {
    constraint = None;
    const long long open = pattern.indexOf('(');
    if (open < 0) {
        name = pattern;
        return !pattern.isEmpty();
    }
    if (!pattern.endsWith(")"))
        return false;
    name = pattern.left(int(open)).trimmed();
    const TqString kind = pattern.mid(int(open) + 1, int(pattern.size()) - int(open) - 2).trimmed().toLower();
    if (name.isEmpty())
        return false;
    static const std::pair<const char*, ParamConstraint> kKinds[] = {
        {"int", Int}, {"alpha", Alpha}, {"alnum", Alnum}, {"hex", Hex}, {"slug", Slug}, {"uuid", Uuid},
    };
    for (const auto& [keyword, value] : kKinds) {
        if (kind == keyword) {
            constraint = value;
            return true;
        }
    }
    return false;
}

bool TqHttpRouter::matchSegments_(const TqList<RouteSegment>& segments, const std::string_view* pathSegments,
                                  std::size_t pathSegmentCount, TqMap<TqString, TqString>* params) {
    // Params are cleared on entry, but captures from a match that fails partway are left behind.
    // select_ therefore passes params only for an entry it already knows matches.
    if (params)
        params->clear();
    // A compiled "/" has no segments and matches only a path with no pieces.
    if (segments.empty())
        return pathSegmentCount == 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const RouteSegment& segment = segments[i];
        if (segment.kind == Wildcard) {
            if (params) {
                TqString rest;
                for (std::size_t j = i; j < pathSegmentCount; ++j) {
                    if (j > i)
                        rest.append('/');
                    rest.append(pathSegments[j].data(), pathSegments[j].size());
                }
                params->insert(segment.name, rest);
            }
            return true;
        }
        // The path ran out before the pattern did.
        if (i >= pathSegmentCount)
            return false;
        const std::string_view piece = pathSegments[i];
        if (segment.kind == Literal) {
            if (piece != segment.literal.view())
                return false;
            continue;
        }
        if (!passes(piece, segment.constraint))
            return false;
        if (params)
            params->insert(segment.name, TqString(piece));
    }
    // Without a wildcard the counts must agree, so "/a/:x" does not match "/a/b/c".
    return segments.size() == pathSegmentCount;
}

void TqHttpRouter::appendUniqueMethod_(TqList<TqString>& list, const TqString& method) {
    auto at = list.begin();
    // The walk continues while the entries are not greater than `method`. An equal entry ends the
    // call; otherwise the method is inserted before the first greater entry. Example: adding
    // "PATCH" to ["GET", "POST"] stops at "POST" and gives ["GET", "PATCH", "POST"].
    while (at != list.end() && !(method < *at)) {
        if (*at == method)
            return;
        ++at;
    }
    list.insert(at, method);
}

void TqHttpRouter::select_(const TqHttpRequest& request, Selection_& selection) const {
    const PathPieces pieces(request.path);
    // A GET entry also answers HEAD. Because the walk goes by score, a more specific GET route
    // beats a less specific explicit HEAD route.
    const bool head = methodIs(request.method, "HEAD");
    for (const TqHttpRouteEntry& entry : routes_) {
        if (!matchSegments_(entry.segments, pieces.data(), pieces.size(), nullptr))
            continue;
        const bool selected =
            entry.method == "*" || methodIs(request.method, entry.method.view()) || (head && entry.method == "GET");
        if (!selected) {
            // A wrong method does not end the walk, because a later, less specific entry may still
            // accept this method.
            selection.pathMatched = true;
            continue;
        }
        // Parameters are captured only for the entry that answers.
        matchSegments_(entry.segments, pieces.data(), pieces.size(), &selection.params);
        selection.entry = &entry;
        return;
    }
    // The allow list serves only a 405, so it is gathered only when no entry was selected.
    if (selection.pathMatched) {
        // An entry with method "*" would have been selected, so the allow list never contains "*".
        // It holds each matching method once, sorted.
        for (const TqHttpRouteEntry& entry : routes_) {
            if (matchSegments_(entry.segments, pieces.data(), pieces.size(), nullptr))
                appendUniqueMethod_(selection.allow, entry.method);
        }
    }
}

TqHttpResponse TqHttpRouter::methodNotAllowed_(const TqHttpRequest& request, const TqList<TqString>& allow) {
    TqHttpResponse response = tqHttpTextResponse(405, "Method Not Allowed", kPlainText);
    response.closeConnection = !request.keepAlive;
    if (!allow.empty()) {
        TqString joined;
        for (const TqString& method : allow) {
            if (!joined.isEmpty())
                joined.append(", ");
            joined.append(method);
        }
        response.headers.insert("allow", joined);
    }
    return response;
}

bool TqHttpRouter::route(const TqHttpRequest& request, TqHttpResponse& response) const {
    // In either redirect mode the redirect wins even over a route that would match, since
    // PathPieces ignores a trailing slash when matching.
    if (shouldRedirectTrailingSlash_(request, response))
        return true;
    Selection_ selection;
    select_(request, selection);
    if (const TqHttpRouteEntry* entry = selection.entry) {
        // Entries added with addNamedAsyncRoute have no synchronous handler, so this entry point
        // cannot run them.
        if (!entry->handler) {
            response = tqHttpTextResponse(500, "Async route requires async dispatch", kPlainText);
            response.closeConnection = !request.keepAlive;
            return true;
        }
        // A request without parameters to set or clear is handed on as it is, without a copy.
        if (selection.params.empty() && request.pathParams.empty()) {
            response = entry->handler(request);
        } else {
            // The copy carries the captured parameters. A request that arrived with pathParams but
            // matched none gets them cleared.
            TqHttpRequest routed = request;
            routed.pathParams = std::move(selection.params);
            response = entry->handler(routed);
        }
        return true;
    }
    if (selection.pathMatched) {
        response = methodNotAllowed_(request, selection.allow);
        return true;
    }
    // The fallback sees the request's own pathParams unchanged.
    if (fallbackHandler_) {
        response = fallbackHandler_(request);
        return true;
    }
    return false;
}

bool TqHttpRouter::routeAsync(const TqHttpRequest& request, const Completion& callback) const {
    if (!callback)
        return false;
    {
        TqHttpResponse redirect;
        if (shouldRedirectTrailingSlash_(request, redirect)) {
            callback(redirect);
            return true;
        }
    }
    Selection_ selection;
    select_(request, selection);
    if (const TqHttpRouteEntry* entry = selection.entry) {
        if (!entry->asyncHandler && !entry->handler) {
            TqHttpResponse response = tqHttpTextResponse(500, "Route callback missing", kPlainText);
            response.closeConnection = !request.keepAlive;
            callback(response);
            return true;
        }
        // The request the handler receives lives only during this call, so an async handler that
        // answers later must copy whatever it keeps from it.
        const bool copy = !(selection.params.empty() && request.pathParams.empty());
        TqHttpRequest routed;
        if (copy) {
            routed = request;
            routed.pathParams = std::move(selection.params);
        }
        const TqHttpRequest& handed = copy ? routed : request;
        // Either kind of handler is accepted here: an async one receives the callback, and a
        // synchronous one's result is passed to it at once.
        if (entry->asyncHandler)
            entry->asyncHandler(handed, callback);
        else
            callback(entry->handler(handed));
        return true;
    }
    if (selection.pathMatched) {
        callback(methodNotAllowed_(request, selection.allow));
        return true;
    }
    if (fallbackHandler_) {
        callback(fallbackHandler_(request));
        return true;
    }
    return false;
}

// This runs the same redirect check and selection as routeAsync, so with a fixed table its answer
// agrees with what routeAsync would do. A redirect counts as synchronous.
bool TqHttpRouter::willRouteAsync(const TqHttpRequest& request) const {
    TqHttpResponse redirect;
    if (shouldRedirectTrailingSlash_(request, redirect))
        return false;
    Selection_ selection;
    select_(request, selection);
    return selection.entry && selection.entry->isAsync;
}

bool TqHttpRouter::shouldRedirectTrailingSlash_(const TqHttpRequest& request, TqHttpResponse& response) const {
    if (trailingSlashMode_ != RedirectToNoSlash && trailingSlashMode_ != RedirectToSlash)
        return false;
    TqString path = tqHttpNormalizePath(request.path);
    // The root is never redirected in either mode.
    if (path == "/")
        return false;
    const bool endsWithSlash = path.endsWith("/");
    if (trailingSlashMode_ == RedirectToNoSlash) {
        if (!endsWithSlash)
            return false;
        path = path.left(int(path.size()) - 1);
    } else {
        if (endsWithSlash)
            return false;
        path.append('/');
    }
    // Example: in RedirectToNoSlash mode, "/docs/" with the query "a=1" gives the location
    // "/docs?a=1". In RedirectToSlash mode, "/docs" gives "/docs/".
    if (!request.queryString.isEmpty())
        path = path + "?" + request.queryString;
    // 308 tells the client to repeat the same method and body at the new location. Here the
    // redirect's own body is emptied and its length set to 0 explicitly.
    response.statusCode = 308;
    response.reasonPhrase = tqHttpStatusReason(308);
    response.headers.insert("location", path);
    response.headers.insert(TqString("content-length"), TqString("0"));
    response.body.clear();
    response.closeConnection = !request.keepAlive;
    return true;
}
