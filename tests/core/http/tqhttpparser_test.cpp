/*
 * Checks the HTTP/1.1 request parser by feeding it byte streams and comparing what it yields:
 * requests, keep-alive flags, parsed targets, headers and bodies, or on failure the status and
 * message. Most cases go through parseAll, which appends a whole stream and drains it once, or
 * through feedHttp, which can also replay a stream byte by byte or in random slices.
 * drainAvailable_ returns 2 once the parser has failed, and then errorStatus and errorMessage hold
 * the reason. The cases also show it returning 0 after it took input and 1 when called with
 * nothing new. Limits are set through setLimits before any bytes are appended.
 */
#include "core/http/tqhttpparser.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/tqhttpfeed.h"

namespace {

using tqtest::feedHttp;
using tqtest::Slicing;

// Outcome of one parseAll: the requests drained, plus the status and message when the drain ended
// in error; status 0 and an empty message mean no error.
struct Parsed {
    std::vector<TqHttpRequest> requests;
    int status = 0;
    std::string error;
};

// The whole stream in one call.
Parsed parseAll(const std::string& stream, const TqHttpLimits& limits = TqHttpLimits()) {
    // Appends the whole stream and drains once, so the pipelining limit sees every request in the
    // stream; requests completed before an error are still returned.
    TqHttpParser parser;
    parser.setLimits(limits);
    parser.append(stream.data(), stream.size());
    TqList<TqHttpRequest> out;
    bool progressed = false;
    Parsed p;
    // Only a result of 2 marks failure; any other result leaves status 0 and the message empty.
    if (parser.drainAvailable_(out, progressed) == 2) {
        p.status = parser.errorStatus();
        p.error = parser.errorMessage().toStdString();
    }
    p.requests.assign(out.begin(), out.end());
    return p;
}

// Expects exactly one request and no error; on a mismatch the test fails, but a default request is
// still returned so the caller can go on checking.
TqHttpRequest parseOne(const std::string& stream) {
    Parsed p = parseAll(stream);
    EXPECT_EQ(p.error, "") << stream;
    EXPECT_EQ(p.requests.size(), 1u) << stream;
    return p.requests.empty() ? TqHttpRequest() : p.requests.front();
}

// Only the blank line that ends the head is appended, so each extra header passed in must carry
// its own CRLF.
std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

} // namespace

TEST(TqHttpParser, PipelinedRequestsComeOutOfOneCallAndParserStaysReady) {
    TqHttpParser parser;
    // Two requests in one buffer: a GET and then a POST whose three-byte body ends the buffer
    // exactly.
    const std::string two = get("/a") + "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    parser.append(two.data(), two.size());
    TqList<TqHttpRequest> out;
    bool progressed = false;
    EXPECT_EQ(parser.drainAvailable_(out, progressed), 0);
    EXPECT_TRUE(progressed);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].path, TqString("/a"));
    EXPECT_EQ(out[1].method, TqString("POST"));
    EXPECT_EQ(out[1].body, TqByteArray("xyz"));
    // After the last body byte the parser is back at the request line, ready for the next request.
    EXPECT_EQ(parser.state(), TqHttpParser::RequestLine);

    // A second drain with nothing appended reports 1 and no progress.
    progressed = false;
    EXPECT_EQ(parser.drainAvailable_(out, progressed), 1);
    EXPECT_FALSE(progressed);

    const std::string third = get("/c");
    // Everything but the final LF of the third request: the head is incomplete, so no request
    // appears and out keeps its two entries.
    parser.append(third.data(), third.size() - 1);
    EXPECT_EQ(parser.drainAvailable_(out, progressed), 0);
    EXPECT_EQ(out.size(), 2u);
    // The missing LF completes the blank line, and the next drain adds the third request after the
    // first two.
    parser.append("\n", 1);
    EXPECT_EQ(parser.drainAvailable_(out, progressed), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].path, TqString("/c"));
}

TEST(TqHttpParser, KeepAliveFromVersionAndConnectionTokens) {
    // HTTP/1.0 keeps the connection only with a keep-alive token. HTTP/1.1 keeps it unless close
    // is one of the comma-separated tokens. The version is matched ignoring case, and HTTP/2 gets
    // no keep-alive by default.
    const struct {
        const char* version;
        const char* connection; // null: no header
        bool keepAlive;
    } cases[] = {
        {"HTTP/1.0", nullptr, false},        {"HTTP/1.0", "keep-alive", true}, {"HTTP/1.1", nullptr, true},
        {"HTTP/1.1", "Keep-Alive, close", false}, {"http/1.1", "upgrade", true}, {"HTTP/2", nullptr, false},
    };
    for (const auto& c : cases) {
        // No Host header is sent; these cases show the parser accepts a request without one.
        std::string req = std::string("GET / ") + c.version + "\r\n";
        if (c.connection)
            req += std::string("Connection: ") + c.connection + "\r\n";
        EXPECT_EQ(parseOne(req + "\r\n").keepAlive, c.keepAlive) << c.version << " / " << (c.connection ? c.connection : "-");
    }
}

TEST(TqHttpParser, RequestLineFieldsAndTargets) {
    // Method and version come out upper-cased. Absolute-form targets lose scheme and authority.
    // The path is percent-decoded and its slashes collapsed, but dot segments stay, and an empty
    // path becomes "/". The first "?" splits path from query, so a "#" stays on either side. A
    // word after the version is ignored, and a relative target like "rel" gains a leading slash.
    const struct {
        std::string line;
        const char* method;
        const char* version;
        const char* path;
        const char* query;
    } cases[] = {
        {"get /x http/1.1", "GET", "HTTP/1.1", "/x", ""},
        {"GET http://host:8080/p?q=1 HTTP/1.1", "GET", "HTTP/1.1", "/p", "q=1"},
        {"GET HTTPS://host HTTP/1.1", "GET", "HTTP/1.1", "/", ""},
        {"GET /a%2Fb//c HTTP/1.1", "GET", "HTTP/1.1", "/a/b/c", ""},
        {"GET /a/../b/ HTTP/1.1", "GET", "HTTP/1.1", "/a/../b/", ""},
        {"GET ?x=1 HTTP/1.1", "GET", "HTTP/1.1", "/", "x=1"},
        {"GET /p#frag?a=b#c HTTP/1.1 extra", "GET", "HTTP/1.1", "/p#frag", "a=b#c"},
        {"BREW rel HTTP/9", "BREW", "HTTP/9", "/rel", ""},
    };
    for (const auto& c : cases) {
        const TqHttpRequest r = parseOne(c.line + "\r\n\r\n");
        EXPECT_EQ(r.method, TqString(c.method)) << c.line;
        EXPECT_EQ(r.version, TqString(c.version)) << c.line;
        EXPECT_EQ(r.path, TqString(c.path)) << c.line;
        EXPECT_EQ(r.queryString, TqString(c.query)) << c.line;
    }
    // A repeated name keeps its last value and "+" decodes to a space. The pair with the bad
    // escape %ZZ is dropped, leaving two parameters, while target keeps the raw text.
    const TqHttpRequest q = parseOne(get("/s?a=1&a=2&b=x+y&c=%ZZ"));
    EXPECT_EQ(q.target, TqString("/s?a=1&a=2&b=x+y&c=%ZZ"));
    EXPECT_EQ(q.queryParams.size(), 2u);
    EXPECT_EQ(q.queryParams.value("a"), TqString("2"));
    EXPECT_EQ(q.queryParams.value("b"), TqString("x y"));
}

TEST(TqHttpParser, BlankLinesBeforeRequestLineAreSkipped) {
    // Empty lines before a request line are skipped, both at the start of the stream and between
    // the two requests.
    const Parsed p = parseAll("\r\n\r\n" + get("/a") + "\r\n" + get("/b"));
    ASSERT_EQ(p.requests.size(), 2u);
    EXPECT_EQ(p.requests[1].path, TqString("/b"));
}

TEST(TqHttpParser, HeadersLowerCasedTrimmedAndLastRepeatWins) {
    // "X-A" and "x-a" share the lower-cased name, so the later value wins. Values lose surrounding
    // spaces, an empty value is kept, and a space before the colon still gives the name "host";
    // three names remain.
    const TqHttpRequest r = parseOne("GET / HTTP/1.1\r\nX-A:  one \r\nx-a: two\r\nEMPTY:\r\nHost :x\r\n\r\n");
    EXPECT_EQ(r.headers.value("x-a"), TqString("two"));
    ASSERT_TRUE(r.headers.contains("empty"));
    EXPECT_EQ(r.headers.value("empty"), TqString(""));
    EXPECT_EQ(r.headers.value("host"), TqString("x"));
    EXPECT_EQ(r.headers.size(), 3u);
}

TEST(TqHttpParser, LimitBoundariesAcceptExactAndRefuseOneMore) {
    TqHttpLimits limits;
    limits.maxRequestLineBytes = 64;
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, so 50 a's make a line of exactly 64 and 51 make 65.
    const std::string exact = "GET /" + std::string(64 - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(exact.size(), 64u);
    const std::string over = "GET /" + std::string(65 - 14, 'a') + " HTTP/1.1";
    // With the blank line, 100 headers pass and a 101st gives 431, so the default count limit
    // allows exactly 100.
    std::string headers100;
    for (int i = 0; i < 100; ++i)
        headers100 += "h" + std::to_string(i) + ": v\r\n";

    const struct {
        std::string stream;
        int status;
        const char* error;
    } cases[] = {
        {exact + "\r\n\r\n", 0, ""},
        {over + "\r\n\r\n", 414, "Request line too long"},
        {over, 414, "Request line too long"}, // unterminated
        {"GET / HTTP/1.1\r\n" + headers100 + "\r\n", 0, ""},
        {"GET / HTTP/1.1\r\n" + headers100 + "h: v\r\n\r\n", 431, "Too many headers"},
    };
    // Each case runs whole and byte by byte. The unterminated over-long line is refused once it
    // passes the limit, without waiting for a line end.
    for (const auto& c : cases)
        for (Slicing s : {Slicing::AtOnce, Slicing::ByteByByte}) {
            const auto r = feedHttp(c.stream, limits, s);
            EXPECT_EQ(r.status, c.status) << c.stream.substr(0, 40);
            EXPECT_EQ(r.error, c.error) << c.stream.substr(0, 40);
        }
    // A line of exactly the limit whose CR arrives before its LF is still accepted.
    TqHttpParser parser;
    // With the limit at 64, the trailing CR is a 65th byte not yet known to end the line, and it
    // must not push the request line over its limit.
    parser.setLimits(limits);
    const std::string withCr = exact + "\r";
    parser.append(withCr.data(), withCr.size());
    TqList<TqHttpRequest> out;
    bool progressed = false;
    EXPECT_NE(parser.drainAvailable_(out, progressed), 2);
}

TEST(TqHttpParser, HeaderBytesLimitCountsEveryLineWithItsCrLf) {
    TqHttpLimits limits;
    limits.maxHeaderBytes = 20; // "a: 12345678901234\r\n" is 20, the empty line 2 more
    // Worked from the strings: "a: 1234567890123" is 16 bytes, 18 with its CRLF, and the blank
    // line makes 20, exactly the limit; one more digit gives 21 and is refused.
    const auto fits = feedHttp("GET / HTTP/1.1\r\na: 1234567890123\r\n\r\n", limits, Slicing::ByteByByte);
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.requests.size(), 1u);
    for (Slicing s : {Slicing::AtOnce, Slicing::ByteByByte}) {
        const auto big = feedHttp("GET / HTTP/1.1\r\na: 12345678901234\r\n\r\n", limits, s);
        EXPECT_EQ(big.status, 431);
        EXPECT_EQ(big.error, "Headers too large");
        // An unterminated header line is refused once its buffered bytes exceed the limit, so an
        // endless line cannot be held open.
        const auto endless = feedHttp("GET / HTTP/1.1\r\na: " + std::string(40, 'x'), limits, s);
        EXPECT_EQ(endless.error, "Headers too large");
        // Trailers share what the headers left: 30 bytes of headers, then 6 of trailer.
        TqHttpLimits shared;
        // "Transfer-Encoding: chunked" with its CRLF is 28 bytes and the blank line adds 2, giving
        // 30. The trailer line "t: 1" with CRLF adds 6, making 36, which is over 34.
        shared.maxHeaderBytes = 34;
        const auto trailers =
            feedHttp("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nt: 1\r\n\r\n", shared, s);
        EXPECT_EQ(trailers.status, 431);
        EXPECT_EQ(trailers.error, "Trailers too large");
    }
}

// Every error by exact status and text, and the framing rules that keep requests from being smuggled
// past a front proxy that reads the stream differently.
TEST(TqHttpParser, ErrorsAndFramingTable) {
    const std::string post = "POST / HTTP/1.1\r\n";
    // Each stream runs whole and byte by byte with the default limits. Content-Length 8388609
    // exceeds the default body limit and gets 413 rather than 400. "010" is accepted as ten, and
    // agreeing repeats pass. Chunk size 200001 in hex exceeds the chunk limit, and 8193 zeros
    // overflow the size line even unterminated. In "1\r\naXY" the byte after the one-byte chunk is
    // not CRLF.
    const struct {
        std::string stream;
        int status;
        const char* error;
    } cases[] = {
        {"GET  / HTTP/1.1\r\n\r\n", 400, "Malformed request line"},
        {"GET /\r\n\r\n", 400, "Malformed request line"},
        {"GET / \r\n\r\n", 400, "Malformed request line"},
        {"GET /%G0 HTTP/1.1\r\n\r\n", 400, "Malformed target"},
        {"GET /%4 HTTP/1.1\r\n\r\n", 400, "Malformed target"},
        {"GET / HTTP/1.1\r\n: empty\r\n\r\n", 400, "Malformed header"},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400, "Malformed header"},
        {post + "Content-Length: -1\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: abc\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: 99999999999999999999\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: 8388609\r\n\r\n", 413, "Body too large"},
        {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "Conflicting body framing"},
        {post + "Transfer-Encoding: chunked\r\n\r\n\r\n", 400, "Invalid chunk size"},
        {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "Invalid chunk size"},
        {post + "Transfer-Encoding: chunked\r\n\r\n1A ;x\r\n", 400, "Invalid chunk size"},
        {post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 400, "Invalid chunk size"},
        {post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(8193, '0') + "\r\n", 400, "Chunk size line too long"},
        {post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(8193, '0'), 400, "Chunk size line too long"},
        {post + "Transfer-Encoding: chunked\r\n\r\n200001\r\n", 413, "Chunk too large"},
        {post + "Transfer-Encoding: chunked\r\n\r\n1\r\naXY", 400, "Malformed chunk delimiter"},
        // Smuggling: content-length is plain decimal and repeats must agree.
        {post + "Content-Length: 0x10\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: 1_0\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: +5\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: 5, 5\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: 010\r\n\r\n0123456789", 0, ""},
        {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, "Invalid Content-Length"},
        {post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok", 0, ""},
        // Smuggling: only a final "chunked" coding frames a body.
        {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
        {post + "Transfer-Encoding: xchunked\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
        {post + "Transfer-Encoding: chunked,\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
        {post + "Transfer-Encoding: gzip\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
        {post + "Transfer-Encoding: gzip, Chunked\r\n\r\n0\r\n\r\n", 0, ""},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", 400, "Conflicting body framing"},
        // Smuggling: no folding, no bare LF, no lone CR, no zero byte in a line.
        {"GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", 400, "Malformed header"},
        {"GET / HTTP/1.1\r\n\tTransfer-Encoding: chunked\r\n\r\n", 400, "Malformed header"},
        {"GET / HTTP/1.1\r\nA: b\nB: c\r\n\r\n", 400, "Malformed header"},
        {"GET / HTTP/1.1\r\nA: b\rB: c\r\n\r\n", 400, "Malformed header"},
        {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), 400, "Malformed header"},
        {"GET / HTTP/1.1\nHost: x\n\n", 400, "Malformed request line"},
        {"GET / HTTP/1.1\rX\r\n\r\n", 400, "Malformed request line"},
        {"\nGET / HTTP/1.1\r\n\r\n", 400, "Malformed request line"},
        {post + "Transfer-Encoding: chunked\r\n\r\n1\nx\r\n0\r\n\r\n", 400, "Invalid chunk size"},
        {post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\n", 400, "Malformed header"},
        {post + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\rX\r\n\r\n", 400, "Malformed header"},
    };
    for (const auto& c : cases)
        for (Slicing s : {Slicing::AtOnce, Slicing::ByteByByte}) {
            const auto r = feedHttp(c.stream, TqHttpLimits(), s);
            EXPECT_EQ(r.status, c.status) << c.stream.substr(0, 80);
            EXPECT_EQ(r.error, c.error) << c.stream.substr(0, 80);
            // A stream without an error must yield exactly one request in both slicings.
            if (c.status == 0) {
                EXPECT_EQ(r.requests.size(), 1u) << c.stream.substr(0, 80);
            }
        }
}

TEST(TqHttpParser, ChunkedBodiesWithExtensionsAndTrailers) {
    const std::string head = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk26(26, 'z');
    // The size "1A" is hex for 26, matching chunk26. Extensions after ";" and spaces around " 3 "
    // are ignored. The trailer fields X-T and Y are consumed but never merged into headers.
    const TqHttpRequest a = parseOne(head + "1A;ext=1\r\n" + chunk26 + "\r\n 3 \r\nabc\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n");
    EXPECT_TRUE(a.chunked);
    EXPECT_EQ(a.body.toStdString(), chunk26 + "abc");
    EXPECT_FALSE(a.headers.contains("x-t"));
    EXPECT_FALSE(a.headers.contains("y"));

    // A size line holding only an extension is size 0: the body ends there.
    const TqHttpRequest b = parseOne(head + ";ext\r\n\r\n");
    EXPECT_TRUE(b.body.isEmpty());
}

TEST(TqHttpParser, BodyLimitCountsEveryChunk) {
    TqHttpLimits limits;
    limits.maxBodyBytes = 10;
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two chunks of 5 reach the limit of 10 exactly. A third size line of 6 would make 11 and is
    // refused with 413 before any of its data arrives; a declared Content-Length of 11 is refused
    // from the head alone.
    const auto ok = feedHttp(head + "5\r\n12345\r\n5\r\n12345\r\n0\r\n\r\n", limits, Slicing::AtOnce);
    EXPECT_EQ(ok.status, 0);
    const auto over = feedHttp(head + "5\r\n12345\r\n6\r\n", limits, Slicing::AtOnce);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.error, "Body too large");
    const auto declared = feedHttp("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", limits, Slicing::AtOnce);
    EXPECT_EQ(declared.error, "Body too large");
}

TEST(TqHttpParser, PipelineLimitCountsRequestsOfOneCall) {
    std::string seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen += get("/" + std::to_string(i));
    // Seventeen requests in one drain exceed the default limit of 16. All seventeen are still
    // returned, and then the drain fails with 400.
    const Parsed p = parseAll(seventeen);
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.error, "Too many pipelined requests");
    EXPECT_EQ(p.requests.size(), 17u);

    // Cutting at the last "GET" drops the seventeenth request, and the remaining sixteen pass.
    const Parsed sixteen = parseAll(seventeen.substr(0, seventeen.rfind("GET")));
    EXPECT_EQ(sixteen.error, "");
    EXPECT_EQ(sixteen.requests.size(), 16u);

    TqHttpLimits none;
    // A limit of 0 does not mean unlimited: the first request is still returned and then the drain
    // fails.
    none.maxPipelinedRequests = 0;
    const Parsed zero = parseAll(get("/"), none);
    EXPECT_EQ(zero.error, "Too many pipelined requests");
    EXPECT_EQ(zero.requests.size(), 1u);
}

TEST(TqHttpParser, ErrorStateIsTerminal) {
    TqHttpParser parser;
    // "BAD" has no spaces, so it fails as a malformed request line.
    const std::string bad = "BAD\r\n";
    parser.append(bad.data(), bad.size());
    TqList<TqHttpRequest> out;
    bool progressed = false;
    EXPECT_EQ(parser.drainAvailable_(out, progressed), 2);
    const std::string good = get("/");
    // Once failed, the parser stays failed: a well-formed request appended later yields nothing,
    // and status and message keep the first error.
    parser.append(good.data(), good.size());
    EXPECT_EQ(parser.drainAvailable_(out, progressed), 2);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(parser.errorStatus(), 400);
    EXPECT_EQ(parser.errorMessage(), TqString("Malformed request line"));
}

// The same stream fed at once, byte by byte and in random slices gives the same requests or error.
TEST(TqHttpParser, SlicingNeverChangesTheOutcome) {
    // Sizes 4, 5 and E (14) hold "Wiki", "pedia" and " in\r\n\r\nchunks.". The third chunk's data
    // contains CRLF pairs that must be read as data, not as delimiters.
    const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "4;a=b\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nT: x\r\n\r\n";
    // The streams mix outcomes: a leading blank line with pipelined bodies, two chunked requests
    // back to back, a good request then a bare LF in a header, a Content-Length body cut short, a
    // trailer block ended by a bare LF, and a request line over the default limit.
    const std::string streams[] = {
        "\r\n" + get("/a?x=1") + chunked + "POST /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" + get("/z"),
        chunked + chunked,
        get("/ok") + "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n",
        get("/ok") + "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\n",
        "GET /" + std::string(8180, 'p') + " HTTP/1.1\r\n\r\n",
    };
    TqHttpLimits limits;
    // Raised far above the number of requests in any stream, so the pipelining limit plays no part
    // in the outcome.
    limits.maxPipelinedRequests = 1000;
    for (const auto& stream : streams) {
        const auto once = feedHttp(stream, limits, Slicing::AtOnce);
        // Every slicing must match the whole-stream result exactly, errors included; the eight
        // fixed seeds make the random slicings repeatable.
        EXPECT_EQ(feedHttp(stream, limits, Slicing::ByteByByte), once) << stream.substr(0, 60);
        for (unsigned seed = 1; seed <= 8; ++seed)
            EXPECT_EQ(feedHttp(stream, limits, Slicing::Random, seed), once) << stream.substr(0, 60) << " seed " << seed;
    }
}
