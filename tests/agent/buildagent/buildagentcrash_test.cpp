// An agent in a process of its own, killed while an upload replaces a file: the file is afterwards
// either the old one or the new one, whole, never a mix.

#include "buildagenttest.h"

#include <signal.h>

#include <filesystem>
#include <thread>

using namespace buildagenttest;
namespace fs = std::filesystem;

namespace {

// A running agent child: its process id and port, and the thread that waits for it.
struct AgentChild {
    int pid = 0;
    std::uint16_t port = 0;
    std::thread waiter;

    bool start(const std::string& filesDir, const std::string& readyFile) {
        waiter = std::thread([filesDir, readyFile] {
            tqtest::runCommand({"/proc/self/exe", "--gtest_filter=BuildAgentCrash.ServerProcess"},
                               {{"TQ_BA_FILES", filesDir}, {"TQ_BA_READY", readyFile}}, std::chrono::seconds(120));
        });
        return tqtest::waitFor([&] {
            std::ifstream in(readyFile);
            return static_cast<bool>(in >> pid >> port);
        });
    }
    void kill() {
        if (pid > 0)
            ::kill(pid, SIGKILL);
        if (waiter.joinable())
            waiter.join();
        pid = 0;
    }
    ~AgentChild() { kill(); }
};

bool uploadTempExists(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".upload-") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// The agent process of the test below: this binary run again for this test alone, so the whole
// program is initialised as usual before the agent starts. Run on its own, it has nothing to do.
TEST(BuildAgentCrash, ServerProcess) {
    const char* files = std::getenv("TQ_BA_FILES");
    const char* ready = std::getenv("TQ_BA_READY");
    if (!files || !ready)
        GTEST_SKIP() << "runs as the agent process of AnAgentKilledDuringAnUploadLeavesTheFileWhole";
    tq::atomic::Thread loop("buildAgentChild");
    ASSERT_TRUE(loop.start());
    BuildAgentApp* agent = nullptr;
    std::uint16_t port = 0;
    tqtest::runOn(loop, [&] {
        agent = new BuildAgentApp();
        agent->setFilesDir(TqString(files));
        if (agent->start(TqString("127.0.0.1"), 0, TqString(), TqString()))
            port = agent->boundPort();
    });
    ASSERT_GT(port, 0);
    const std::string temporary = std::string(ready) + ".tmp";
    std::ofstream(temporary) << ::getpid() << " " << port << "\n";
    std::rename(temporary.c_str(), ready);
    for (;;)
        ::pause();
}

TEST(BuildAgentCrash, AnAgentKilledDuringAnUploadLeavesTheFileWhole) {
    if (!tqtest::runCommand({"curl", "--version"}).succeeded())
        GTEST_SKIP() << "curl is not installed";
    tqtest::TempDir dir;
    const std::string files = dir.file("files");
    fs::create_directories(files);
    const std::string oldContent(1 << 20, 'o');
    std::ofstream(files + "/data.bin", std::ios::binary) << oldContent;

    // Killed while the body is still arriving.
    {
        AgentChild child;
        ASSERT_TRUE(child.start(files, dir.file("ready1")));
        const int fd = tqtest::rawConnect("127.0.0.1", child.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(tqtest::sendAll(fd, "POST /files/data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 67108864\r\n\r\n" +
                                            std::string(1 << 20, 'n')));
        child.kill();
        ::close(fd);
        EXPECT_EQ(readFile(files + "/data.bin"), oldContent);
    }

    // Killed while the agent writes the new content, when the test sees it in time; otherwise after.
    const std::string newContent(16 << 20, 'n');
    const std::string body = dir.file("body.bin");
    std::ofstream(body, std::ios::binary) << newContent;
    AgentChild child;
    ASSERT_TRUE(child.start(files, dir.file("ready2")));
    Reply uploaded;
    std::thread upload([&] {
        Request request;
        request.method = "POST";
        request.path = "/files/data.bin";
        request.hasBody = true;
        uploaded = curl("http://127.0.0.1:" + std::to_string(child.port), request, {}, body);
    });
    tqtest::waitFor([&] {
        std::error_code error;
        return uploadTempExists(files) || fs::file_size(files + "/data.bin", error) != oldContent.size();
    });
    child.kill();
    upload.join();
    if (uploaded.ok) {
        EXPECT_EQ(uploaded.status, 201) << uploaded.body;
    }
    const std::string after = readFile(files + "/data.bin");
    EXPECT_TRUE(after == oldContent || after == newContent) << after.size();
}
