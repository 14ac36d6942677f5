/*
 * Text helpers for HTTP: status reasons, percent-decoding, path normalising, suffix-based content
 * types, comma-list token tests, header parameter splitting, query parsing and a plain text
 * response builder. All of them work on bytes with ASCII-only case folding and keep no state. The
 * anonymous helpers below give the token, parameter and query parsers the same trimming and
 * splitting rules, and tqHttpParseQueryString builds on tqHttpPercentDecode for each name and
 * value.
 */
#include "core/http/tqhttptext.h"

#include <cstring>
#include <string_view>

namespace {

// Value of one hexadecimal digit in either case, or -1 for any other byte, which the decoder
// treats as a malformed escape.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whitespace for trimming includes CR and LF as well as space and tab.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimView(std::string_view v) {
    while (!v.empty() && isBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isBlank(v.back()))
        v.remove_suffix(1);
    return v;
}

// Folds only ASCII A to Z; every other byte, UTF-8 included, is copied unchanged.
TqString lowerText(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return TqString(std::move(out));
}

// Calls f for every piece of `text` between separators, the way TqString::split cuts: empty pieces
// between separators are kept, an empty piece after the last separator is not.
template <typename F> void forEachPiece(std::string_view text, char separator, F&& f) {
    // Example: "a,,b," gives "a", "", "b"; empty text gives no call at all, since the loop never
    // starts.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            f(text.substr(start));
            return;
        }
        f(text.substr(start, pos - start));
        start = pos + 1;
    }
}

} // namespace

TqString tqHttpStatusReason(int status) {
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP Response";
    }
}

bool tqHttpPercentDecode(const TqString& input, TqString& output, bool plusAsSpace) {
    output.clear();
    output.reserve(input.size());
    std::string& out = output.str();
    const char* p = input.data();
    const std::size_t n = input.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '%') {
            // Two more bytes must follow the percent: for "%4" (n is 2, i is 0) i + 2 equals n, so
            // decoding fails; "%41" passes and yields "A".
            if (i + 2 >= n)
                return false;
            const int hi = hexValue(static_cast<unsigned char>(p[i + 1]));
            const int lo = hexValue(static_cast<unsigned char>(p[i + 2]));
            if (hi < 0 || lo < 0)
                return false;
            // For example %2F gives 2 * 16 + 15 = 47, a slash; i then steps over the two digits.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plusAsSpace && c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

TqString tqHttpNormalizePath(const TqString& path) {
    if (path.empty())
        return "/";
    std::string out;
    out.reserve(path.size() + 1);
    // The leading slash is added before the copy, so the collapse below also merges it with
    // slashes that follow: "a//b/" becomes "/a/b/", and "//x" becomes "/x".
    if (path[0] != '/')
        out.push_back('/');
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    return TqString(std::move(out));
}

TqString tqHttpGuessMimeType(const TqString& path) {
    static const struct {
        const char* suffix;
        const char* type;
    } table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
    };
    // The path is lower-cased once and compared case-sensitively with the lower-case suffixes; the
    // first match wins, and no suffix in the table ends with another, so the order does not change
    // the result.
    const TqString lower = path.toLower();
    for (const auto& entry : table)
        if (lower.endsWith(entry.suffix, Tq::CaseSensitive))
            return entry.type;
    return "application/octet-stream";
}

bool tqHttpHeaderContainsToken(const TqString& value, const TqString& token) {
    const TqString lower = value.toLower();
    bool found = false;
    // Only the value is lower-cased and each piece is trimmed, so "Keep-Alive, Upgrade" holds
    // "upgrade" but not "Upgrade".
    forEachPiece(lower.view(), ',', [&](std::string_view piece) {
        if (!found && trimView(piece) == token.view())
            found = true;
    });
    return found;
}

void tqHttpParseHeaderParams_(const TqString& value, TqString& mainValue, TqMap<TqString, TqString>& params) {
    mainValue.clear();
    params.clear();
    bool first = true;
    forEachPiece(value.view(), ';', [&](std::string_view piece) {
        // The first piece, even an empty one, is the main value; an empty header produces no
        // piece, so mainValue stays empty.
        if (first) {
            first = false;
            mainValue = lowerText(trimView(piece));
            return;
        }
        piece = trimView(piece);
        const std::size_t eq = piece.find('=');
        // Pieces without "=" or with nothing before it are dropped: in "form-data; x; =y; a=1"
        // only a is kept.
        if (piece.empty() || eq == std::string_view::npos || eq == 0)
            return;
        const TqString name = lowerText(trimView(piece.substr(0, eq)));
        std::string_view v = trimView(piece.substr(eq + 1));
        // Only a value quoted at both ends loses its quotes; a lone double quote, size 1, stays as
        // it is.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        if (!name.empty())
            params.insert(name, TqString(v));
    });
}

void tqHttpParseQueryString(const TqString& query, TqMap<TqString, TqString>& params) {
    params.clear();
    forEachPiece(query.view(), '&', [&](std::string_view piece) {
        // Empty pieces from "&&" are skipped, while a piece without "=" is a name with an empty
        // value: "a=1&&b" gives a to "1" and b to "".
        if (piece.empty())
            return;
        const std::size_t eq = piece.find('=');
        const TqString rawName(eq == std::string_view::npos ? piece : piece.substr(0, eq));
        const TqString rawValue(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        TqString name;
        TqString value;
        // Name and value must both decode or the pair is dropped: "%zz=1" adds nothing.
        if (!tqHttpPercentDecode(rawName, name, true) || !tqHttpPercentDecode(rawValue, value, true))
            return;
        params.insert(name, value);
    });
}

TqHttpResponse tqHttpTextResponse(int status, const TqString& text, const TqString& contentType) {
    TqHttpResponse response;
    response.statusCode = status;
    response.reasonPhrase = tqHttpStatusReason(status);
    response.headers.insert("content-type", contentType);
    // The body is the text's bytes as they are, with no charset conversion.
    response.body = TqByteArray(text.data(), text.size());
    return response;
}
