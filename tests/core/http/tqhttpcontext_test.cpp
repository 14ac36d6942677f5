/*
 * Exercises TqHttpContext, which reads a TqHttpRequest and builds its response. Header names are
 * lower-cased both when set and when looked up, and calls that write the response set produced.
 * json and noContent each undo the other's side effects in a fixed way, and parseJsonBody fills an
 * error string when it rejects a body. sendFile turns a regular file into a streamed-file
 * description and leaves the response untouched when it refuses a path.
 */
#include "core/http/tqhttpcontext.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/tqtempdir.h"

namespace {

// Uses data and size rather than a C string, so an embedded NUL byte survives into the body.
TqHttpRequest requestWithBody(const std::string& body) {
    TqHttpRequest r;
    r.body = TqByteArray(body.data(), body.size());
    return r;
}

} // namespace

TEST(TqHttpContext, SetHeaderLowerCasesAndIgnoresEmptyName) {
    const TqHttpRequest req;
    TqHttpContext ctx(req);
    // An empty name is dropped without setting produced.
    ctx.setHeader("", "x");
    EXPECT_FALSE(ctx.produced);
    EXPECT_TRUE(ctx.response.headers.empty());
    ctx.setHeader("X-Thing", "1");
    // Names differing only in case share one entry, and the later value replaces the earlier.
    ctx.setHeader("x-thing", "2");
    EXPECT_TRUE(ctx.produced);
    EXPECT_EQ(ctx.response.headers.size(), 1u);
    EXPECT_EQ(ctx.response.headers.value("x-thing"), TqString("2"));
}

TEST(TqHttpContext, HeaderValueLooksUpLowerCasedName) {
    TqHttpRequest req;
    req.headers.insert(TqString("content-type"), TqString("text/html"));
    const TqHttpContext ctx(req);
    EXPECT_EQ(ctx.headerValue("Content-Type", "none"), TqString("text/html"));
    EXPECT_EQ(ctx.headerValue("CONTENT-TYPE", "none"), TqString("text/html"));
    EXPECT_EQ(ctx.headerValue("accept", "none"), TqString("none"));
}

TEST(TqHttpContext, NoContentAfterJsonKeepsTypeAndEmptiesBody) {
    const TqHttpRequest req;
    TqHttpContext ctx(req);
    ctx.json(TqJsonDocument(TqJsonObject()), 202);
    EXPECT_EQ(ctx.response.statusCode, 202);
    // For 202 the generic phrase is expected rather than a status-specific one.
    EXPECT_EQ(ctx.response.reasonPhrase, TqString("HTTP Response"));
    EXPECT_EQ(ctx.response.body, TqByteArray("{}"));
    // Chunked state is set by hand so the test can see noContent clear it.
    ctx.response.chunked = true;
    ctx.response.chunks.append(TqByteArray("c"));
    ctx.noContent(204);
    EXPECT_EQ(ctx.response.statusCode, 204);
    EXPECT_EQ(ctx.response.reasonPhrase, TqString("No Content"));
    EXPECT_TRUE(ctx.response.body.isEmpty());
    EXPECT_EQ(ctx.response.headers.value("content-length"), TqString("0"));
    // The content type written by json survives noContent, while body, chunks and chunked mode are
    // cleared and content-length is set to 0.
    EXPECT_EQ(ctx.response.headers.value("content-type"), TqString("application/json; charset=utf-8"));
    EXPECT_FALSE(ctx.response.chunked);
    EXPECT_TRUE(ctx.response.chunks.empty());
}

TEST(TqHttpContext, JsonAfterNoContentDropsZeroLength) {
    const TqHttpRequest req;
    TqHttpContext ctx(req);
    ctx.noContent(204);
    TqJsonObject o;
    o["a"] = TqJsonValue(static_cast<long long>(1));
    ctx.json(TqJsonDocument(o), 200, TqJsonDocument::Indented);
    // json removes the zero content-length that noContent left, so it cannot contradict the new
    // body.
    EXPECT_FALSE(ctx.response.headers.contains("content-length"));
    // Indented output uses two-space indentation and no trailing newline.
    EXPECT_EQ(ctx.response.body, TqByteArray("{\n  \"a\": 1\n}"));
    EXPECT_EQ(ctx.response.reasonPhrase, TqString("OK"));
    EXPECT_TRUE(ctx.produced);
}

TEST(TqHttpContext, ParseJsonBodyCases) {
    const struct {
        std::string body;
        bool ok;
        const char* error; // exact text when not null
    } cases[] = {
        {"{} stray", false, "Unexpected characters at the end of JSON."},
        {"{}  \n\r\n ", true, ""},
        {"\xEF\xBB\xBF{\"a\": 1}", true, ""},
        {std::string("{\"a\"\0: 1}", 9), true, ""},
        {"{\"a\": }", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        const TqHttpRequest req = requestWithBody(c.body);
        const TqHttpContext ctx(req);
        TqJsonDocument doc;
        // error starts non-empty so the checks show it is cleared on success and filled on
        // failure.
        TqString error = "stale";
        EXPECT_EQ(ctx.parseJsonBody(doc, error), c.ok) << c.body;
        EXPECT_EQ(error.empty(), c.ok) << c.body;
        if (c.error) {
            EXPECT_EQ(error, TqString(c.error)) << c.body;
        }
    }
    const TqHttpRequest withBom = requestWithBody("\xEF\xBB\xBF{\"a\": 1}");
    const TqHttpRequest plain = requestWithBody("{\"a\": 1}");
    TqJsonDocument a, b;
    TqString e1, e2;
    // Return values are ignored; comparing the documents shows the byte order mark leaves no trace
    // in the result.
    TqHttpContext(withBom).parseJsonBody(a, e1);
    TqHttpContext(plain).parseJsonBody(b, e2);
    EXPECT_TRUE(a == b);
}

TEST(TqHttpContext, SendFileDescribesRegularFileAndRefusesOthers) {
    tqtest::TempDir dir;
    // The upper-case extension checks that type lookup ignores case, and the symlink checks that
    // the link is resolved.
    const std::string file = dir.file("report.PDF");
    std::ofstream(file) << "12345";
    std::filesystem::create_symlink(file, dir.file("link.bin"));
    const TqHttpRequest req;

    // A directory, a missing file and an empty path must each be refused.
    for (const std::string& bad : {dir.path().string(), dir.file("missing.txt"), std::string()}) {
        TqHttpContext ctx(req);
        // Status and body are set first so the test can show a refused path leaves them, the
        // headers and produced alone.
        ctx.response.statusCode = 418;
        ctx.response.body = TqByteArray("keep");
        EXPECT_FALSE(ctx.sendFile(TqString(bad), ""));
        EXPECT_EQ(ctx.response.statusCode, 418);
        EXPECT_EQ(ctx.response.body, TqByteArray("keep"));
        EXPECT_TRUE(ctx.response.headers.empty());
        EXPECT_FALSE(ctx.produced);
    }

    TqHttpContext ctx(req);
    // noContent leaves status 204, content-length 0 and a body; sendFile must replace all of these
    // but keep the caller's fileChunkSize.
    ctx.noContent(204);
    ctx.response.body = TqByteArray("old");
    ctx.response.fileChunkSize = 9000;
    ASSERT_TRUE(ctx.sendFile(TqString(dir.file("link.bin")), ""));
    const std::string canonical = std::filesystem::canonical(file).string();
    EXPECT_EQ(ctx.response.statusCode, 200);
    EXPECT_EQ(ctx.response.headers.value("content-type"), TqString("application/pdf"));
    EXPECT_EQ(ctx.response.headers.value("content-length"), TqString("5"));
    EXPECT_TRUE(ctx.response.streamFile);
    // The stored path is the canonical target, not the link.
    EXPECT_EQ(ctx.response.filePath.toStdString(), canonical);
    EXPECT_EQ(ctx.response.fileOffset, 0u);
    EXPECT_EQ(ctx.response.fileLength, 5u);
    EXPECT_EQ(ctx.response.fileSize, 5u);
    EXPECT_EQ(ctx.response.fileChunkSize, 9000u);
    EXPECT_TRUE(ctx.response.body.isEmpty());

    TqHttpContext typed(req);
    // A non-empty type argument wins over the extension-based one.
    ASSERT_TRUE(typed.sendFile(TqString(file), "text/x-custom"));
    EXPECT_EQ(typed.response.headers.value("content-type"), TqString("text/x-custom"));
}
