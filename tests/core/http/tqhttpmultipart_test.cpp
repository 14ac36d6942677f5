/*
 * Covers buffered multipart/form-data handling: tqHttpExtractMultipartBoundary pulls the boundary
 * out of a Content-Type, tqHttpParseMultipartFormData splits a whole body into parts, and
 * tqHttpParseMultipartRequest applies both to a request, filling multipartParts and formFields.
 * Each failure is checked by its exact message, and a failed parse hands back no parts. Every body
 * here uses the boundary B.
 */
#include "core/http/tqhttpmultipart.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
    // Builds one part: the delimiter line, Content-Disposition, optional extra header lines that
    // each end in CRLF, the blank line, the content, and the CRLF that begins the next delimiter.
    // For name="a" and content 1 it yields --B, CRLF, the header, CRLF, CRLF, 1, CRLF.
    return "--B\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

struct Outcome {
    bool ok;
    std::string error;
    TqList<TqHttpRequest::MultipartPart> parts;
};

// Keeps the result, the message and the parts so each table row can check all three.
Outcome parse(const std::string& body, const TqHttpLimits& limits = TqHttpLimits(), const char* boundary = "B") {
    Outcome o;
    TqString error;
    o.ok = tqHttpParseMultipartFormData(TqByteArray(body), boundary, limits, o.parts, error);
    o.error = error.toStdString();
    return o;
}

} // namespace

TEST(TqHttpMultipart, ExtractBoundaryNeedsFormDataAndNonBlankBoundary) {
    const struct {
        const char* type;
        bool ok;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", true, "abc"},
        {"Multipart/Form-Data; BOUNDARY=\"a b\"", true, "a b"},
        {"multipart/form-data; boundary=\" \"", false, ""},
        {"multipart/form-data", false, ""},
        {"multipart/mixed; boundary=abc", false, ""},
        {"multipart/form-data-x; boundary=abc", false, ""},
    };
    for (const auto& c : cases) {
        TqString boundary = "stale";
        EXPECT_EQ(tqHttpExtractMultipartBoundary(c.type, boundary), c.ok) << c.type;
        EXPECT_EQ(boundary, TqString(c.boundary)) << c.type;
    }
}

TEST(TqHttpMultipart, BufferedBodiesAndErrors) {
    const std::string field = part("form-data; name=\"a\"", "1");
    const struct {
        std::string body;
        const char* error; // "" when accepted
        std::size_t parts;
    } cases[] = {
        {field + "--B--", "", 1},
        {"\r\n" + field + "--B--\r\ntrailing text", "", 1},
        {"--B--", "", 0},
        {"preamble\r\n" + field + "--B--", "Malformed multipart boundary", 0},
        {"--B", "Malformed multipart boundary delimiter", 0},
        {"--", "Malformed multipart body", 0},
        {"--Bxx", "Malformed multipart boundary delimiter", 0},
        {"--B\r\nContent-Disposition: form-data; name=a\r\n", "Malformed multipart headers", 0},
        {"--B\r\nContent-Disposition: form-data; name=a\r\n\r\nno end", "Multipart closing boundary not found", 0},
        {part("attachment; name=\"a\"", "1") + "--B--", "Unsupported multipart Content-Disposition", 0},
        {"--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--", "Missing Content-Disposition in multipart part", 0},
        {"--B\r\n: v\r\n\r\nx\r\n--B--", "Malformed multipart part header", 0},
        {"--B\r\nno colon\r\n\r\nx\r\n--B--", "Malformed multipart part header", 0},
        {"--B\r\n" + std::string(16385, 'h') + "\r\n\r\nx\r\n--B--", "Multipart part headers too large", 0},
    };
    for (const auto& c : cases) {
        const Outcome o = parse(c.body);
        EXPECT_EQ(o.ok, std::string(c.error).empty()) << c.body.substr(0, 60);
        EXPECT_EQ(o.error, c.error) << c.body.substr(0, 60);
        EXPECT_EQ(o.parts.size(), c.parts) << c.body.substr(0, 60);
    }
    TqList<TqHttpRequest::MultipartPart> parts;
    TqString error;
    // An empty boundary is refused whatever the body holds.
    EXPECT_FALSE(tqHttpParseMultipartFormData(TqByteArray("--B--"), "", TqHttpLimits(), parts, error));
    EXPECT_EQ(error, TqString("Missing multipart boundary"));
}

TEST(TqHttpMultipart, PartFieldsAndContentThatLooksLikeADelimiter) {
    // Each near miss must stay in the content: --X and -- B do not name the boundary, and the
    // final - sits directly before the real CRLF--B.
    const std::string content = "line\r\n--X not the end\r\n-- B\r\n-";
    const Outcome o = parse(part("form-data; name=\"f\"; filename=\"a.txt\"", content, "Content-Type: text/plain\r\n") +
                            part("form-data; name=\"n\"", "") + "--B--");
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(o.parts.size(), 2u);
    EXPECT_EQ(o.parts[0].name, TqString("f"));
    EXPECT_EQ(o.parts[0].fileName, TqString("a.txt"));
    EXPECT_TRUE(o.parts[0].isFile);
    EXPECT_FALSE(o.parts[0].storedInFile);
    EXPECT_EQ(o.parts[0].contentType, TqString("text/plain"));
    EXPECT_EQ(o.parts[0].data.toStdString(), content);
    EXPECT_EQ(o.parts[0].size, content.size());
    // The two headers are Content-Disposition and Content-Type.
    EXPECT_EQ(o.parts[0].headers.size(), 2u);
    EXPECT_EQ(o.parts[1].data.size(), 0u);
    EXPECT_FALSE(o.parts[1].isFile);
}

TEST(TqHttpMultipart, PartCountLimit) {
    std::string body;
    // With default limits 256 parts pass and a 257th fails.
    for (int i = 0; i < 256; ++i)
        body += part("form-data; name=\"p" + std::to_string(i) + "\"", "v");
    EXPECT_TRUE(parse(body + "--B--").ok);
    const Outcome over = parse(body + part("form-data; name=\"last\"", "v") + "--B--");
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "Too many multipart parts");
    // The 256 parts already read are not handed back on failure.
    EXPECT_TRUE(over.parts.empty());
}

TEST(TqHttpMultipart, RequestEntryFillsFormFieldsLastNameWins) {
    TqHttpRequest r;
    r.headers.insert(TqString("content-type"), TqString("multipart/form-data; boundary=B"));
    r.body = TqByteArray(part("form-data; name=\"a\"", "1") + part("form-data; name=\"a\"", "2") +
                         part("form-data; name=\"f\"; filename=\"x\"", "file") + part("form-data", "anon") + "--B--");
    // The stale entry shows formFields is rebuilt, not merged.
    r.formFields.insert(TqString("stale"), TqString("x"));
    TqString error;
    ASSERT_TRUE(tqHttpParseMultipartRequest(r, TqHttpLimits(), error)) << error;
    EXPECT_TRUE(r.multipartParsed);
    EXPECT_EQ(r.multipartParts.size(), 4u);
    // The file part and the nameless part reach multipartParts but not formFields, and the second
    // a replaces the first.
    EXPECT_EQ(r.formFields.size(), 1u);
    EXPECT_EQ(r.formFields.value("a"), TqString("2"));
}

TEST(TqHttpMultipart, RequestEntryPassesOtherRequestsAndKeepsStreamedOnes) {
    TqString error;
    TqHttpRequest plain;
    plain.body = TqByteArray("x");
    plain.headers.insert(TqString("content-type"), TqString("text/plain"));
    // A non-multipart request counts as success and is not marked parsed.
    EXPECT_TRUE(tqHttpParseMultipartRequest(plain, TqHttpLimits(), error));
    EXPECT_FALSE(plain.multipartParsed);

    TqHttpRequest noBoundary;
    noBoundary.headers.insert(TqString("content-type"), TqString("Multipart/Form-Data"));
    // The type matches despite its capitals, so the missing boundary is an error rather than a
    // pass-through.
    EXPECT_FALSE(tqHttpParseMultipartRequest(noBoundary, TqHttpLimits(), error));
    EXPECT_EQ(error, TqString("Missing multipart boundary"));

    TqHttpRequest bad;
    bad.headers.insert(TqString("content-type"), TqString("multipart/form-data; boundary=B"));
    bad.body = TqByteArray("junk");
    EXPECT_FALSE(tqHttpParseMultipartRequest(bad, TqHttpLimits(), error));
    EXPECT_EQ(error, TqString("Malformed multipart boundary"));

    // Streamed: parts already there and no body; nothing changes.
    TqHttpRequest streamed;
    streamed.headers = bad.headers;
    streamed.multipartParsed = true;
    streamed.multipartParts.append(TqHttpRequest::MultipartPart());
    streamed.formFields.insert(TqString("k"), TqString("v"));
    EXPECT_TRUE(tqHttpParseMultipartRequest(streamed, TqHttpLimits(), error));
    EXPECT_EQ(streamed.multipartParts.size(), 1u);
    EXPECT_EQ(streamed.formFields.size(), 1u);
}
