/*
 * Checks the HTTP text helpers with tables of inputs and expected outputs. Covered are status
 * reason lookup, percent decoding, path normalising, MIME guessing by suffix, header token and
 * parameter parsing, query string parsing and building a text response. Each helper is called on
 * its own, and the reasons the response builder sets match the lookup's results.
 */
#include "core/http/tqhttptext.h"

#include <gtest/gtest.h>
#include <string>

TEST(TqHttpText, StatusReasonTableAndFallback) {
    // Codes outside the table fall back to "HTTP Response". That includes common codes such as
    // 202, 401 and 418 and invalid ones like 0 and -1.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {101, "Switching Protocols"}, {200, "OK"}, {204, "No Content"}, {308, "Permanent Redirect"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {431, "Request Header Fields Too Large"},
        {504, "Gateway Timeout"}, {202, "HTTP Response"}, {401, "HTTP Response"}, {418, "HTTP Response"},
        {0, "HTTP Response"}, {-1, "HTTP Response"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tqHttpStatusReason(c.code), TqString(c.text)) << c.code;
}

TEST(TqHttpText, PercentDecodeResultsAndPartialOutput) {
    // On a bad escape the call returns false and out holds only what was decoded before it, so
    // "stale" is always replaced. Hex digits match in either case, "+" becomes a space only when
    // asked, and %00 yields a real NUL byte.
    const struct {
        std::string in;
        bool plus;
        bool ok;
        std::string out;
    } cases[] = {
        {"a%2Fb", false, true, "a/b"},
        {"%41%42", false, true, "AB"},
        {"%4a%4A", false, true, "JJ"},
        {"a+b", true, true, "a b"},
        {"a+b", false, true, "a+b"},
        {"x%00y", false, true, std::string("x\0y", 3)},
        {"ab%4", false, false, "ab"},
        {"ab%", false, false, "ab"},
        {"a%G1b", false, false, "a"},
        {"a%1Gb", false, false, "a"},
        {"", false, true, ""},
    };
    for (const auto& c : cases) {
        TqString out = "stale";
        EXPECT_EQ(tqHttpPercentDecode(TqString(c.in), out, c.plus), c.ok) << c.in;
        EXPECT_EQ(out.toStdString(), c.out) << c.in;
    }
}

TEST(TqHttpText, NormalizePathCollapsesSlashesOnly) {
    // A missing leading slash is added and runs of slashes collapse to one; dot segments are left
    // alone.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"}, {"/", "/"}, {"//", "/"}, {"api//items///x", "/api/items/x"}, {"/a/../b/", "/a/../b/"},
        {"./x", "/./x"}, {"////a", "/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tqHttpNormalizePath(c.in), TqString(c.out)) << c.in;
}

TEST(TqHttpText, MimeTypeBySuffixIgnoringCase) {
    const struct {
        // Only the text after the last dot counts, compared without case, so "tar.gz" gives
        // octet-stream, as does a name without a dot.
        const char* in;
        const char* out;
    } cases[] = {
        {"INDEX.HTM", "text/html; charset=utf-8"},
        {"archive.tar.gz", "application/octet-stream"},
        {"data.json", "application/json; charset=utf-8"},
        {"/a/b/app.js", "application/javascript; charset=utf-8"},
        {"report.PDF", "application/pdf"},
        {"photo.JpEg", "image/jpeg"},
        {"noext", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tqHttpGuessMimeType(c.in), TqString(c.out)) << c.in;
}

TEST(TqHttpText, HeaderTokenMatchesWholePiecesAfterLowerCasing) {
    // The value is split on commas, and each piece is trimmed of spaces, tabs, CR and LF and
    // lower-cased, then compared whole. The token is used as given, so an upper-case token never
    // matches.
    const struct {
        const char* value;
        const char* token;
        bool found;
    } cases[] = {
        {"Keep-Alive, Close", "close", true}, {"closed", "close", false}, {"", "close", false},
        {" \tclose\r\n", "close", true},      {"upgrade,keep-alive", "keep-alive", true},
        {"CLOSE", "CLOSE", false}, // the token is not lower-cased
    };
    for (const auto& c : cases)
        EXPECT_EQ(tqHttpHeaderContainsToken(c.value, c.token), c.found) << c.value << " / " << c.token;
}

TEST(TqHttpText, HeaderParamsSplitUnquoteAndLowerNames) {
    TqString main;
    TqMap<TqString, TqString> params;
    tqHttpParseHeaderParams_("Multipart/Form-Data; Boundary=\"abc\"", main, params);
    EXPECT_EQ(main, TqString("multipart/form-data"));
    EXPECT_EQ(params.size(), 1u);
    EXPECT_EQ(params.value("boundary"), TqString("abc"));

    tqHttpParseHeaderParams_("form-data; name=; filename=\"x.txt\"", main, params);
    EXPECT_EQ(main, TqString("form-data"));
    ASSERT_TRUE(params.contains("name"));
    EXPECT_EQ(params.value("name"), TqString(""));
    EXPECT_EQ(params.value("filename"), TqString("x.txt"));

    // Pieces without "=" after their first byte are skipped; the last repeat wins; ";" cuts quotes.
    tqHttpParseHeaderParams_(" text/plain ;; =x; flag; a=1; A=2; q=\"a;b\"; e=\"", main, params);
    EXPECT_EQ(main, TqString("text/plain"));
    EXPECT_EQ(params.value("a"), TqString("2"));
    EXPECT_EQ(params.value("q"), TqString("\"a"));
    EXPECT_EQ(params.value("e"), TqString("\""));
    EXPECT_FALSE(params.contains("flag"));
    EXPECT_FALSE(params.contains(""));
}

TEST(TqHttpText, QueryStringDecodesAndDropsBadPairs) {
    TqMap<TqString, TqString> params;
    // The stale entry shows the map is cleared before parsing.
    params.insert(TqString("stale"), TqString("1"));
    // In this string "a" repeats, so 2 wins, and "b" without "=" gets an empty value. "=3" gives
    // an empty name, and "c=%ZZ" is dropped for its bad escape. The empty piece in "&&" is
    // skipped, and names decode too, so "e%3D" becomes "e=".
    tqHttpParseQueryString("a=1&a=2&b&=3&c=%ZZ&&d=x+y&e%3D=%26", params);
    TqMap<TqString, TqString> expected;
    expected.insert(TqString("a"), TqString("2"));
    expected.insert(TqString("b"), TqString(""));
    expected.insert(TqString(""), TqString("3"));
    expected.insert(TqString("d"), TqString("x y"));
    expected.insert(TqString("e="), TqString("&"));
    EXPECT_EQ(params, expected);
    // An empty query clears the map and adds nothing.
    tqHttpParseQueryString("", params);
    EXPECT_TRUE(params.empty());
}

TEST(TqHttpText, TextResponseSetsTypeEvenWhenEmpty) {
    // The reason comes from the status lookup, the type header is set even when empty, and this
    // helper sets no content-length.
    const TqHttpResponse r = tqHttpTextResponse(404, "gone", "text/plain; charset=utf-8");
    EXPECT_EQ(r.statusCode, 404);
    EXPECT_EQ(r.reasonPhrase, TqString("Not Found"));
    EXPECT_EQ(r.headers.value("content-type"), TqString("text/plain; charset=utf-8"));
    EXPECT_EQ(r.body, TqByteArray("gone"));
    EXPECT_FALSE(r.headers.contains("content-length"));

    const TqHttpResponse e = tqHttpTextResponse(202, "", "");
    EXPECT_EQ(e.reasonPhrase, TqString("HTTP Response"));
    ASSERT_TRUE(e.headers.contains("content-type"));
    EXPECT_EQ(e.headers.value("content-type"), TqString(""));
}
