// Sessions answering curl, over plain TCP and over TLS with a certificate made at test time:
// HTTP/1.0, a reused keep-alive connection, HEAD, a chunked upload and a large file with
// "connection: close" received whole.

#include "core/httpserver/tqhttpsession.h"

#include "support/tqchildprocess.h"
#include "support/tqhttpsessionhost.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqtempdir.h"
#include "support/tqtlsmaterial.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using tqtest::waitFor;

namespace {

// FNV-1a over the bytes, as a short fingerprint both sides compute.
std::string fingerprint(const char* data, std::size_t size) {
    // The FNV-1a 64-bit offset basis and prime. Each byte goes through unsigned char first, so
    // bytes above 0x7F are folded in as 128..255 rather than as sign-extended values.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    // The length prefix keeps bodies of different sizes apart even if their hashes match. A 700
    // KiB upload gives "716800:" followed by the hash.
    return std::to_string(size) + ":" + std::to_string(hash);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reading with istreambuf_iterator keeps every byte, whitespace included. A file that cannot
    // be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parameterized on a bool: false runs each test over plain TCP, true over TLS.
class TqHttpSessionCurl : public tqtest::NetLoopTest, public ::testing::WithParamInterface<bool> {
protected:
    // The certificates are made once for the whole suite. tlsReady_ records whether that worked,
    // so only the TLS runs are skipped when it did not.
    static void SetUpTestSuite() {
        material_ = new tqtest::TlsMaterial();
        tlsReady_ = material_->ok() && material_->makeLeaf("server", "localhost");
    }
    static void TearDownTestSuite() {
        delete material_;
        material_ = nullptr;
    }

    // Both skip checks come before the loop and the host are set up, so a skipped test starts
    // neither.
    void SetUp() override {
        if (!tqtest::runCommand({"curl", "--version"}).succeeded())
            GTEST_SKIP() << "curl is not installed";
        if (tls() && !tlsReady_)
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        NetLoopTest::SetUp();
        // 5 << 20 is 5242880 bytes, the content-length that
        // LargeFileWithConnectionCloseArrivesWhole looks for in the head.
        fileContent_ = tqtest::patternBytes(5 << 20, 4);
        std::ofstream(dir_.file("download.bin"), std::ios::binary) << fileContent_;

        host_.router.addNamedRoute("", "GET", "/hello", [](const TqHttpRequest&) {
            TqHttpResponse response;
            response.body = TqByteArray("hello", 5);
            return response;
        });
        // Answers with a fingerprint of the body and the chunked flag instead of echoing the body
        // back. The client compares a short string rather than receiving the upload again.
        host_.router.addNamedRoute("", "POST", "/upload", [](const TqHttpRequest& request) {
            const std::string print =
                fingerprint(request.body.constData(), request.body.size()) + (request.chunked ? " chunked" : " plain");
            TqHttpResponse response;
            response.body = TqByteArray(print.data(), print.size());
            return response;
        });
        host_.router.addNamedRoute("", "GET", "/file", [this](const TqHttpRequest&) {
            TqHttpResponse response;
            response.streamFile = true;
            response.filePath = TqString(dir_.file("download.bin"));
            // Length equal to size streams the file from start to end.
            response.fileLength = response.fileSize = fileContent_.size();
            response.headers.insert(TqString("content-type"), TqString("application/octet-stream"));
            // Makes the server write "connection: close" and end the session after the file has
            // been sent.
            response.closeConnection = true;
            return response;
        });
        if (tls())
            ASSERT_TRUE(host_.start("127.0.0.1", material_->path("server.pem"), material_->path("server.key")));
        else
            ASSERT_TRUE(host_.start("127.0.0.1"));
    }
    void TearDown() override { host_.stop(); }

    bool tls() const { return GetParam(); }
    // The port is only known once host_.start has succeeded, so URLs can only be built after
    // SetUp.
    std::string url(const std::string& path) const {
        return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(host_.port()) + path;
    }
    tqtest::ChildResult curl(std::vector<std::string> args) {
        // curl gives up after 60 s, before runCommand's 90 s limit, so a hang ends as a curl error
        // that can be reported.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
        if (tls()) {
            argv.push_back("--cacert");
            argv.push_back(material_->caFile());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return tqtest::runCommand(argv, {}, std::chrono::seconds(90));
    }

    // Static members are shared by every test of the suite, plain and TLS alike.
    static inline tqtest::TlsMaterial* material_ = nullptr;
    static inline bool tlsReady_ = false;
    tqtest::TempDir dir_;
    std::string fileContent_;
    // Declared last, so it is destroyed first, before the temporary directory holding the file it
    // serves.
    tqtest::HttpSessionHost host_{loop_};
};

} // namespace

TEST_P(TqHttpSessionCurl, Http10IsAnsweredAndClosed) {
    // -0 makes curl speak HTTP/1.0, and "-D -" puts the head on stdout ahead of the body. The
    // server still answers with HTTP/1.1 and closes, and one finished session confirms the close.
    const tqtest::ChildResult result = curl({"-0", "-D", "-", url("/hello")});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(result.out, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello");
    EXPECT_TRUE(waitFor([&] { return host_.finished() == 1; }));
}

TEST_P(TqHttpSessionCurl, KeepAliveConnectionIsReused) {
    // Three URLs in one curl run share a connection when the server keeps it alive, so a single
    // accepted connection shows reuse.
    const tqtest::ChildResult result = curl({url("/hello"), url("/hello"), url("/hello")});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(result.out, "hellohellohello");
    EXPECT_EQ(host_.accepted(), 1);
}

TEST_P(TqHttpSessionCurl, HeadAnnouncesTheLengthWithoutABody) {
    // -I sends HEAD. The head announces the 5-byte length, but no body follows.
    const tqtest::ChildResult result = curl({"-I", url("/hello")});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(result.out, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: keep-alive\r\n\r\n");
}

TEST_P(TqHttpSessionCurl, ChunkedUploadArrivesWhole) {
    const std::string payload = tqtest::patternBytes(700 * 1024, 8);
    const std::string path = dir_.file("upload.bin");
    std::ofstream(path, std::ios::binary) << payload;
    const tqtest::ChildResult result =
        curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path, url("/upload")});
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(result.out, fingerprint(payload.data(), payload.size()) + " chunked");
}

TEST_P(TqHttpSessionCurl, LargeFileWithConnectionCloseArrivesWhole) {
    const std::string out = dir_.file("received.bin");
    // The head goes to head.txt and the body to received.bin, so the two can be checked apart.
    const tqtest::ChildResult result = curl({"-D", dir_.file("head.txt"), "-o", out, url("/file")});
    ASSERT_TRUE(result.succeeded()) << result.err;
    const std::string head = readFile(dir_.file("head.txt"));
    EXPECT_NE(head.find("content-length: 5242880\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("connection: close\r\n"), std::string::npos) << head;
    const std::string received = readFile(out);
    EXPECT_EQ(received.size(), fileContent_.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 5 MiB strings.
    EXPECT_TRUE(received == fileContent_);
    EXPECT_TRUE(waitFor([&] { return host_.finished() == 1; }));
}

// Every test runs twice, with names ending in Plain or Tls.
INSTANTIATE_TEST_SUITE_P(Transport, TqHttpSessionCurl, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });
