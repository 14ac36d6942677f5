/*
 * Tests TqHttpMultipartStreamParser, which parses a multipart body arriving in pieces: begin sets
 * limits, boundary and temp directory, then each append is followed by process_. Fields stay in
 * memory, while parts with a filename go to files named from the parser's address and a counter;
 * parts, formFields and state expose the result, and takeParts hands the files to the caller. The
 * fixture at the end runs the same parsing through TqHttpParser with multipartStreaming on,
 * compares it with the buffered path, and checks that temp files vanish whenever a request is
 * rejected or lost.
 */
#include "core/http/tqhttpmultipartstreamparser.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/http/tqhttpmultipart.h"
#include "core/http/tqhttpparser.h"
#include "support/tqhttpfeed.h"
#include "support/tqtempdir.h"

namespace {

namespace fs = std::filesystem;

std::string part(const std::string& disposition, const std::string& content) {
    // Same shape as the buffered tests' helper, but without room for extra headers.
    return "--B\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}

std::string readFile(const TqString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    // Binary mode and istreambuf_iterator keep every byte, CRLFs included.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t filesIn(const fs::path& dir) {
    std::size_t n = 0;
    // Counts every entry, so any leftover temp file shows up.
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// Part name, file name and content (read back from the file when streamed), one line per part.
std::vector<std::string> summary(const TqList<TqHttpRequest::MultipartPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.push_back(p.name.toStdString() + "|" + p.fileName.toStdString() + "|" + std::to_string(p.size) + "|" +
                      (p.storedInFile ? readFile(p.tempFilePath) : p.data.toStdString()));
    return out;
}

// Feeds the body in slices of random size (1..maxSlice) and then finishes.
struct StreamOutcome {
    bool ok = false;
    std::string error;
    TqHttpMultipartStreamParser::State state = TqHttpMultipartStreamParser::Preamble;
    std::vector<std::string> parts;
};

// process_ runs after every slice and stops the loop at the first failure. One more call after the
// last byte lets the parser finish with the input it already holds. With maxSlice 1 every call
// sees a single byte.
StreamOutcome stream(TqHttpMultipartStreamParser& parser, const std::string& body, const TqHttpLimits& limits,
                     const fs::path& dir, unsigned seed, std::size_t maxSlice) {
    parser.begin(limits, "B", TqString(dir.string()));
    std::mt19937 rng(seed);
    StreamOutcome o;
    TqString error;
    o.ok = true;
    for (std::size_t pos = 0; pos < body.size() && o.ok;) {
        // The length is drawn from 1..maxSlice and clipped to what is left, so the last slice can
        // be shorter.
        const std::size_t n = std::min(body.size() - pos, std::uniform_int_distribution<std::size_t>(1, maxSlice)(rng));
        parser.append(body.data() + pos, n);
        pos += n;
        o.ok = parser.process_(error);
    }
    if (o.ok)
        o.ok = parser.process_(error);
    o.error = error.toStdString();
    o.state = parser.state();
    o.parts = summary(parser.parts());
    return o;
}

// Opens with the one CRLF allowed before the first delimiter and holds content that nearly forms a
// delimiter: CRLF--notB inside a field and CRLF-B-- after 3000 bytes of a file. It also has an
// empty file part, a repeated field name and an epilogue after --B--.
const std::string kBody = "\r\n" + part("form-data; name=\"title\"", "hello\r\n--notB") +
                          part("form-data; name=\"up\"; filename=\"a.bin\"", std::string(3000, 'q') + "\r\n-B--") +
                          part("form-data; name=\"empty\"; filename=\"e.txt\"", "") +
                          part("form-data; name=\"title\"", "again") + "--B--\r\nignored epilogue";

} // namespace

TEST(TqHttpMultipartStreamParser, RandomSlicingsMatchTheBufferedParser) {
    tqtest::TempDir dir;
    TqList<TqHttpRequest::MultipartPart> buffered;
    TqString error;
    // The buffered parser's summary is the reference every slicing must reproduce.
    ASSERT_TRUE(tqHttpParseMultipartFormData(TqByteArray(kBody), "B", TqHttpLimits(), buffered, error)) << error;
    const std::vector<std::string> expected = summary(buffered);
    // Caps from 1 to well beyond the body length, four seeds each, so split points fall inside
    // delimiters, headers and content.
    for (std::size_t maxSlice : {1, 2, 7, 64, 100000})
        for (unsigned seed = 1; seed <= 4; ++seed) {
            TqHttpMultipartStreamParser parser;
            const StreamOutcome o = stream(parser, kBody, TqHttpLimits(), dir.path(), seed, maxSlice);
            ASSERT_TRUE(o.ok) << o.error;
            EXPECT_EQ(o.state, TqHttpMultipartStreamParser::Done);
            EXPECT_EQ(o.parts, expected) << "slice " << maxSlice << " seed " << seed;
            // title is the only name without a filename, and its later value wins.
            EXPECT_EQ(parser.formFields().value("title"), TqString("again"));
            EXPECT_EQ(parser.formFields().size(), 1u);
        }
    // The parsers that went out of scope deleted the files of the parts they still held.
    EXPECT_EQ(filesIn(dir.path()), 0u);
}

TEST(TqHttpMultipartStreamParser, FilePartsGoToNamedFilesAndFieldsStayInMemory) {
    tqtest::TempDir dir;
    TqHttpMultipartStreamParser parser;
    const StreamOutcome o = stream(parser, kBody, TqHttpLimits(), dir.path(), 1, 100000);
    ASSERT_TRUE(o.ok) << o.error;
    const auto& parts = parser.parts();
    ASSERT_EQ(parts.size(), 4u);
    // Part 0 is a field and gets no file; parts 1 and 2, including the empty one, are stored.
    EXPECT_FALSE(parts[0].storedInFile);
    EXPECT_TRUE(parts[0].tempFilePath.empty());
    // Expected name: canonical temp directory, multipart_, the parser's address in decimal, an
    // underscore, a counter and .part. The counter starts at 0 with the first stored file, and
    // part 0 stores none, so part i gets i - 1.
    const std::string prefix = (fs::canonical(dir.path()) / "multipart_").string() +
                               std::to_string(static_cast<long long>(reinterpret_cast<std::intptr_t>(&parser))) + "_";
    for (int i : {1, 2}) {
        EXPECT_TRUE(parts[i].storedInFile);
        EXPECT_TRUE(parts[i].data.isEmpty());
        EXPECT_EQ(parts[i].size, fs::file_size(parts[i].tempFilePath.toStdString()));
        EXPECT_EQ(parts[i].tempFilePath.toStdString(), prefix + std::to_string(i - 1) + ".part");
    }
    // Handed-out parts and their files belong to the caller.
    const auto taken = parser.takeParts();
    // reset after takeParts must not delete files the caller now holds.
    parser.reset();
    EXPECT_TRUE(fs::exists(taken[1].tempFilePath.toStdString()));
}

TEST(TqHttpMultipartStreamParser, ExistingFileIsSkippedNotTruncated) {
    tqtest::TempDir dir;
    TqHttpMultipartStreamParser parser;
    // Predicts the name of the parser's first file and occupies it in advance.
    const std::string taken = (fs::canonical(dir.path()) / "multipart_").string() +
                              std::to_string(static_cast<long long>(reinterpret_cast<std::intptr_t>(&parser))) +
                              "_0.part";
    std::ofstream(taken) << "someone else's";
    const StreamOutcome o = stream(parser, part("form-data; name=\"f\"; filename=\"x\"", "new") + "--B--",
                                   TqHttpLimits(), dir.path(), 1, 100000);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(readFile(TqString(taken)), "someone else's");
    // The parser picks another name instead of reusing the existing file.
    EXPECT_NE(parser.parts()[0].tempFilePath.toStdString(), taken);
    EXPECT_EQ(readFile(parser.parts()[0].tempFilePath), "new");
}

TEST(TqHttpMultipartStreamParser, FieldLimitAppliesOnlyWhenStreaming) {
    tqtest::TempDir dir;
    TqHttpLimits limits;
    limits.maxMultipartFieldBytes = 100;
    // 100 bytes is the largest field allowed and 101 the first refused, at the smallest and
    // largest slicing.
    for (std::size_t size : {100, 101}) {
        const std::string body = part("form-data; name=\"f\"", std::string(size, 'v')) + "--B--";
        for (std::size_t slice : {1, 100000}) {
            TqHttpMultipartStreamParser parser;
            const StreamOutcome o = stream(parser, body, limits, dir.path(), 3, slice);
            EXPECT_EQ(o.ok, size == 100) << size;
            EXPECT_EQ(o.error, size == 100 ? "" : "Multipart form field too large");
        }
        TqList<TqHttpRequest::MultipartPart> parts;
        TqString error;
        // The buffered parser ignores maxMultipartFieldBytes and accepts both sizes.
        EXPECT_TRUE(tqHttpParseMultipartFormData(TqByteArray(body), "B", limits, parts, error));
    }
}

TEST(TqHttpMultipartStreamParser, ErrorsAndFailedStateIsSticky) {
    tqtest::TempDir dir;
    const struct {
        std::string body;
        const char* error;
    } cases[] = {
        {"junk--B\r\n", "Malformed multipart boundary"},
        {"--Bxx", "Malformed multipart boundary delimiter"},
        {part("inline; name=\"a\"", "1"), "Unsupported multipart Content-Disposition"},
        {"--B\r\nX: y\r\n\r\n", "Missing Content-Disposition in multipart part"},
        {"--B\r\n" + std::string(16400, 'h'), "Multipart part headers too large"},
        {part("form-data; name=\"a\"", "1") + "--B?!", "Malformed multipart boundary delimiter"},
    };
    for (const auto& c : cases)
        for (std::size_t slice : {1, 100000}) {
            TqHttpMultipartStreamParser parser;
            const StreamOutcome o = stream(parser, c.body, TqHttpLimits(), dir.path(), 5, slice);
            EXPECT_FALSE(o.ok) << c.body.substr(0, 40);
            EXPECT_EQ(o.error, c.error) << c.body.substr(0, 40);
            EXPECT_EQ(o.state, TqHttpMultipartStreamParser::Failed);
            TqString again;
            // Once failed, process_ keeps failing, now with the generic message rather than the
            // first error.
            EXPECT_FALSE(parser.process_(again));
            EXPECT_EQ(again, TqString("Malformed multipart body"));
        }

    TqHttpLimits two;
    two.maxMultipartParts = 2;
    TqHttpMultipartStreamParser parser;
    const std::string three = part("form-data; name=\"a\"", "1") + part("form-data; name=\"b\"", "2") +
                              part("form-data; name=\"c\"", "3") + "--B--";
    // With maxMultipartParts 2 the third part is refused.
    const StreamOutcome o = stream(parser, three, two, dir.path(), 1, 100000);
    EXPECT_EQ(o.error, "Too many multipart parts");
}

// Streaming through the request parser: the request carries its parts and owns their files.
class TqHttpStreamedUpload : public ::testing::Test {
protected:
    // Streaming limits whose temp directory sits two levels down, which the parser creates when
    // needed, as the blocked case below shows.
    TqHttpLimits limits() const {
        TqHttpLimits l;
        l.multipartStreaming = true;
        l.multipartTempDirectory = TqString((dir.path() / "up" / "tmp").string());
        l.maxPipelinedRequests = 1000;
        return l;
    }
    // Wraps a body in a POST with boundary B, using Content-Length or 777-byte chunks with hex
    // sizes and a closing zero chunk. A 1800-byte body gives chunks of 777, 777 and 246 bytes,
    // sized 309, 309 and f6.
    static std::string upload(const std::string& body, bool chunked = false) {
        std::string head = "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n";
        if (!chunked)
            return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t pos = 0; pos < body.size(); pos += 777) {
            const std::string piece = body.substr(pos, 777);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    }
    std::size_t tempFiles() const { return filesIn(dir.path() / "up" / "tmp"); }

    tqtest::TempDir dir;
};

TEST_F(TqHttpStreamedUpload, SlicingsMatchBufferedParseOfTheSameRequest) {
    TqHttpLimits buffered = limits();
    buffered.multipartStreaming = false;
    for (bool chunked : {false, true}) {
        // A GET follows the upload, so the parser must also resume correctly after a streamed
        // body.
        const std::string stream = upload(kBody, chunked) + "GET /next HTTP/1.1\r\n\r\n";
        std::vector<TqHttpRequest> kept;
        // Reference result: buffered parsing, the multipart entry point on the kept request, then
        // the body cleared because a streamed request carries none.
        const auto plain = tqtest::feedHttp(stream, buffered, tqtest::Slicing::AtOnce, 1, &kept);
        ASSERT_EQ(kept.size(), 2u) << plain;
        TqString error;
        ASSERT_TRUE(tqHttpParseMultipartRequest(kept[0], buffered, error)) << error;
        kept[0].body.clear();
        const std::string expected = tqtest::describeRequest(kept[0]);

        // Streaming must give the same outcome at once, byte by byte and for six random slicings.
        const auto once = tqtest::feedHttp(stream, limits(), tqtest::Slicing::AtOnce);
        ASSERT_EQ(once.requests.size(), 2u) << once;
        EXPECT_EQ(once.requests[0], expected);
        EXPECT_EQ(tqtest::feedHttp(stream, limits(), tqtest::Slicing::ByteByByte), once);
        for (unsigned seed = 1; seed <= 6; ++seed)
            EXPECT_EQ(tqtest::feedHttp(stream, limits(), tqtest::Slicing::Random, seed), once) << seed;
    }
    EXPECT_EQ(tempFiles(), 0u); // feedHttp deletes the files of the requests it did not keep
}

TEST_F(TqHttpStreamedUpload, ErrorMidBodyOrCutOffBodyLeavesNoTempFile) {
    const std::string twoFiles = part("form-data; name=\"a\"; filename=\"a\"", std::string(5000, 'a')) +
                                 part("form-data; name=\"b\"; filename=\"b\"", std::string(5000, 'b'));
    const struct {
        std::string stream;
        int status;
        const char* error;
    } cases[] = {
        {upload(twoFiles + part("attachment", "x") + "--B--"), 400, "Unsupported multipart Content-Disposition"},
        {upload(twoFiles), 400, "Incomplete multipart body"},
        {upload(twoFiles + "--B--", true).replace(upload(twoFiles + "--B--", true).size() - 5, 1, "X"), 400,
         "Invalid chunk size"},
        {upload(twoFiles).substr(0, 3000) + "\r\n\r\n", 0, ""}, // cut off: the parser goes with it
    };
    for (const auto& c : cases)
        for (auto slicing : {tqtest::Slicing::AtOnce, tqtest::Slicing::ByteByByte}) {
            const auto r = tqtest::feedHttp(c.stream, limits(), slicing);
            EXPECT_EQ(r.status, c.status) << c.error;
            EXPECT_EQ(r.error, c.error);
            EXPECT_TRUE(r.requests.empty());
            // No case keeps a request, so every file written for the 5000-byte parts must already
            // be gone.
            EXPECT_EQ(tempFiles(), 0u) << c.error;
        }
    TqHttpLimits blocked = limits();
    std::ofstream(dir.file("plain")) << "x";
    // A directory cannot be created beneath a regular file, and that server-side failure gives 500
    // rather than 400.
    blocked.multipartTempDirectory = TqString(dir.file("plain/sub"));
    const auto r = tqtest::feedHttp(upload(twoFiles + "--B--"), blocked, tqtest::Slicing::AtOnce);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.error, "Unable to create multipart temp directory");
    TqHttpLimits noBoundary = limits();
    // A Content-Type without a boundary is still a 400 when streaming is on.
    const auto nb = tqtest::feedHttp("POST / HTTP/1.1\r\nContent-Type: multipart/form-data\r\nContent-Length: 1\r\n\r\nx",
                                     noBoundary, tqtest::Slicing::AtOnce);
    EXPECT_EQ(nb.status, 400);
    EXPECT_EQ(nb.error, "Missing multipart boundary");
}

TEST_F(TqHttpStreamedUpload, TwoRequestsOnOneParserGetDistinctFiles) {
    TqHttpParser parser;
    parser.setLimits(limits());
    const std::string one = upload(part("form-data; name=\"f\"; filename=\"x\"", "first") + "--B--");
    const std::string two = upload(part("form-data; name=\"f\"; filename=\"x\"", "second") + "--B--");
    TqList<TqHttpRequest> out;
    bool progressed = false;
    parser.append(one.data(), one.size());
    // Each upload is appended whole and drained before the next is added.
    ASSERT_EQ(parser.drainAvailable_(out, progressed), 0);
    parser.append(two.data(), two.size());
    ASSERT_EQ(parser.drainAvailable_(out, progressed), 0);
    ASSERT_EQ(out.size(), 2u);
    const auto& a = out[0].multipartParts[0];
    const auto& b = out[1].multipartParts[0];
    EXPECT_TRUE(out[0].body.isEmpty());
    // Reusing the parser must still give the second request its own file.
    EXPECT_NE(a.tempFilePath, b.tempFilePath);
    EXPECT_EQ(readFile(a.tempFilePath), "first");
    EXPECT_EQ(readFile(b.tempFilePath), "second");
    // Both files remain because the requests in out still hold them.
    EXPECT_EQ(tempFiles(), 2u);
}
