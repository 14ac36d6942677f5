// The files API over curl: listing, upload, download and delete below the files directory, names
// that try to leave it (dot segments, encodings, backslashes, NUL, planted links) and atomic
// replacement; and the confined open on its own in both of its modes.

#include "buildagenttest.h"

#include "agent/buildagent/buildagentpath_p.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace buildagenttest;
namespace fs = std::filesystem;

namespace {

// Drives the agent's files endpoints through real HTTP requests and checks each result directly on
// disk, then tests openBeneath on its own without the server. Each BuildAgentFiles test starts
// from the started-agent fixture. Its SetUp also plants a secret file in the test directory,
// outside the files directory, so every escape test can end by showing that file unchanged.
// writeFile creates any missing parent directories first, which lets a case plant a nested file in
// one call. The BuildAgentPath test opens its own root descriptor and runs every name through both
// resolution modes, comparing the errno each mode sets.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class BuildAgentFiles : public StartedBuildAgentTest {
protected:
    void SetUp() override {
        StartedBuildAgentTest::SetUp();
        // When the base fixture has skipped or failed there is no agent or test directory to plant
        // into, so the secret file is not written.
        if (IsSkipped() || HasFatalFailure())
            return;
        outside_ = dir_.file("outside.txt");
        writeFile(outside_, "secret");
    }
    // Path of the file planted outside the files directory; tests read it at the end to show that
    // no request wrote through to it.
    std::string outside_;
};

} // namespace

TEST_F(BuildAgentFiles, UploadListDownloadDelete) {
    // The upload creates the missing directories x and y, and the answer reports the byte count (5
    // for "hello") together with the name as sent.
    Reply reply = send("POST", "/files/x/y/z.txt", "hello");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"bytes": 5,"path": "x/y/z.txt"})");
    EXPECT_EQ(readFile(file("x/y/z.txt")), "hello");

    ASSERT_EQ(send("POST", "/files/a.txt", "A").status, 201);
    // The backslash is taken as a separator, so this upload lands in sub/b.txt, as the listing and
    // the download below show.
    ASSERT_EQ(send("POST", "/files/sub\\b.txt", "B").status, 201) << "a backslash separates";
    // An empty body still creates a regular file, and the answer reports 0 bytes.
    reply = send("POST", "/files/empty", "");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"bytes": 0,"path": "empty"})");
    EXPECT_TRUE(fs::is_regular_file(file("empty")));

    // A directory's files come before its subdirectories.
    reply = get("/files");
    ASSERT_EQ(reply.status, 200);
    const std::string& body = reply.body;
    for (const char* name : {"\"a.txt\"", "\"empty\"", "\"sub/b.txt\"", "\"x/y/z.txt\""})
        EXPECT_NE(body.find(name), std::string::npos) << body;
    // Both lines check the ordering rule: a.txt and empty sit at the top level, so each must be
    // found before a name inside sub or x.
    EXPECT_LT(body.find("\"a.txt\""), body.find("\"sub/b.txt\""));
    EXPECT_LT(body.find("\"empty\""), body.find("\"x/y/z.txt\""));

    reply = get("/files/sub/b.txt");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "B");
    // rfind with position 0 is a prefix test, so a charset parameter after text/plain still
    // passes.
    EXPECT_EQ(reply.header("content-type").rfind("text/plain", 0), 0u) << reply.header("content-type");
    // A directory is not served as a file: GET on sub gives the not-found error.
    EXPECT_EQ(get("/files/sub").body, R"({"error": "File not found"})");

    // Replacing keeps the file's permissions.
    ::chmod(file("a.txt").c_str(), 0640);
    // Uploads over an existing file whose mode was set to 0640 just above.
    ASSERT_EQ(send("POST", "/files/a.txt", "A2").status, 201);
    EXPECT_EQ(readFile(file("a.txt")), "A2");
    struct stat info{};
    ASSERT_EQ(::stat(file("a.txt").c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // Failures leave what was there.
    reply = send("POST", "/files/sub", "x");
    // Writing onto a name that is a directory fails with 500, and the directory is left in place.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error": "Cannot write file"})");
    EXPECT_TRUE(fs::is_directory(file("sub")));
    // a.txt is a file, so it cannot serve as the directory that would hold inner; the error names
    // the directory step, and a.txt keeps its content.
    reply = send("POST", "/files/a.txt/inner", "x");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error": "Cannot create directory"})");
    EXPECT_EQ(readFile(file("a.txt")), "A2");

    reply = del("/files/a.txt");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"deleted": true,"path": "a.txt"})");
    EXPECT_FALSE(fs::exists(file("a.txt")));
    // DELETE refuses a directory: sub still holds b.txt, the request is answered 404, and sub
    // remains.
    reply = del("/files/sub");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error": "File not found or cannot be deleted"})");
    EXPECT_TRUE(fs::is_directory(file("sub")));

    // No temporary file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(filesDir_))
        EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << entry.path();

    // A files directory that vanished lists nothing and comes back with the next upload.
    fs::remove_all(filesDir_);
    // After remove_all the listing is an empty array rather than an error.
    EXPECT_EQ(get("/files").body, R"({"files": []})");
    EXPECT_EQ(get("/files/x/y/z.txt").status, 404);
    // The upload recreates the files directory itself before writing.
    EXPECT_EQ(send("POST", "/files/again.txt", "1").status, 201);
    EXPECT_EQ(readFile(file("again.txt")), "1");
}

TEST_F(BuildAgentFiles, NamesNeverLeaveTheFilesDirectory) {
    // Dot segments are dropped, not applied: this lands below the files directory.
    Reply reply = send("POST", "/files/../../etc/passwd", "mine");
    // The leading .. segments are dropped, so the reply echoes the name as sent while the file is
    // written at etc/passwd inside the files directory.
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"bytes": 4,"path": "../../etc/passwd"})");
    EXPECT_EQ(readFile(file("etc/passwd")), "mine");
    // inside.txt is the file that the decoded-name cases below are expected to reach.
    writeFile(file("inside.txt"), "inside");

    struct Case {
        const char* path;
        int status;       // for GET, POST and DELETE alike
        const char* body; // GET's answer
    };
    // Names that reduce to nothing, or that carry an encoded NUL, are refused with 400. Names
    // whose dot segments and backslashes are dropped resolve inside the files directory, giving
    // either 404 or the content of inside.txt.
    const Case cases[] = {
        {"/files/..", 400, R"({"error": "Invalid path"})"},
        {"/files/./../.", 400, R"({"error": "Invalid path"})"},
        {"/files/%2e%2e", 400, R"({"error": "Invalid path"})"},
        {"/files/%2e%2e%2f%2e", 400, R"({"error": "Invalid path"})"},
        {"/files/..%5c..%5c", 400, R"({"error": "Invalid path"})"},
        {"/files/%5c", 400, R"({"error": "Invalid path"})"},
        {"/files/inside.txt%00.png", 400, R"({"error": "Invalid path"})"},
        {"/files/%00", 400, R"({"error": "Invalid path"})"},
        // Decoded dot segments and backslashes are dropped like the plain ones.
        {"/files/..%2f..%2foutside.txt", 404, R"({"error": "File not found"})"},
        {"/files/..%5c..%5coutside.txt", 404, R"({"error": "File not found"})"},
        {"/files/%2e%2e/inside.txt", 200, "inside"},
        {"/files/..%5c..%5c../inside.txt", 200, "inside"},
        {"/files/sub/../inside.txt", 404, R"({"error": "File not found"})"}, // sub/inside.txt
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        reply = get(c.path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Refused names must be refused by all three methods; names that resolve are checked with
        // GET only.
        if (c.status == 400) {
            EXPECT_EQ(send("POST", c.path, "x").status, 400);
            EXPECT_EQ(del(c.path).status, 400);
        }
    }
    // No case may have changed either the outside file or the planted inside file.
    EXPECT_EQ(readFile(outside_), "secret");
    EXPECT_EQ(readFile(file("inside.txt")), "inside");
}

TEST_F(BuildAgentFiles, LinksThatLeaveAreRefusedAndLinksInsideWork) {
    writeFile(file("sub/b.txt"), "B");
    // out points at the test directory, above the files directory, so every path through it
    // leaves.
    fs::create_directory_symlink(dir_.path(), file("out"));
    fs::create_symlink("/etc/passwd", file("abs"));
    fs::create_symlink("../outside.txt", file("rel"));
    // dangling points outside, at a file that does not exist yet; a write through it would create
    // that file, and a check below rules this out.
    fs::create_symlink(dir_.file("nothing-yet"), file("dangling"));
    // in and alias.txt are relative links whose targets stay inside the files directory.
    fs::create_directory_symlink("sub", file("in"));
    fs::create_symlink("sub/b.txt", file("alias.txt"));

    struct Case {
        const char* method;
        const char* path;
    };
    // Every case here must be refused with 400 whatever the method, reads, writes and deletes
    // alike.
    const Case refused[] = {
        {"GET", "/files/out/outside.txt"}, {"POST", "/files/out/new.txt"},   {"DELETE", "/files/out/outside.txt"},
        {"GET", "/files/abs"},             {"POST", "/files/abs"},           {"GET", "/files/rel"},
        {"POST", "/files/rel"},            {"POST", "/files/dangling"},      {"POST", "/files/out/deeper/new.txt"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request request;
        request.method = c.method;
        request.path = c.path;
        // Only POST carries the body, so a write that got through would have put "overwritten"
        // into the target.
        request.hasBody = std::string(c.method) == "POST";
        request.body = "overwritten";
        const Reply reply = curl(base(), request);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"error": "Invalid path"})");
    }
    EXPECT_EQ(readFile(outside_), "secret");
    // None of the writes through out or dangling created anything in the test directory.
    EXPECT_FALSE(fs::exists(dir_.file("new.txt")));
    EXPECT_FALSE(fs::exists(dir_.file("deeper")));
    EXPECT_FALSE(fs::exists(dir_.file("nothing-yet")));

    // Inside: read through a linked directory, write through a linked file (the link stays).
    Reply reply = get("/files/in/b.txt");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "B");
    ASSERT_EQ(send("POST", "/files/alias.txt", "B2").status, 201);
    EXPECT_EQ(readFile(file("sub/b.txt")), "B2");
    // The upload replaced the target's content, and alias.txt is still a link rather than a new
    // regular file.
    EXPECT_TRUE(fs::is_symlink(file("alias.txt")));
    ASSERT_EQ(send("POST", "/files/in/c.txt", "C").status, 201);
    EXPECT_EQ(readFile(file("sub/c.txt")), "C");

    // Deleting a link removes the link, never its target.
    EXPECT_EQ(del("/files/alias.txt").status, 200);
    EXPECT_FALSE(fs::is_symlink(file("alias.txt")));
    EXPECT_EQ(readFile(file("sub/b.txt")), "B2");
    // GET and POST on rel were refused above, but DELETE removes the link itself, so the outside
    // file keeps its content.
    EXPECT_EQ(del("/files/rel").status, 200);
    EXPECT_EQ(readFile(outside_), "secret");
}

TEST(BuildAgentPath, OpenBeneathInBothModes) {
    tqtest::TempDir dir;
    const std::string root = dir.file("root");
    writeFile(root + "/d/f", "f");
    writeFile(dir.file("outside"), "o");
    // in stays inside the root; up and abs leave it, one through a relative target and one through
    // an absolute target.
    fs::create_directory_symlink("d", root + "/in");
    fs::create_symlink("../outside", root + "/up");
    fs::create_symlink(dir.file("outside"), root + "/abs");
    // An O_PATH descriptor of the root directory serves only as the base for lookups, which is how
    // openBeneath uses it.
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);

    struct Case {
        const char* name;
        int resolveErrno;  // 0: opens
        int walkErrno;
    };
    // Resolve lets in/f through because its link stays inside, while WalkComponents refuses any
    // link with EXDEV. Links that leave get EXDEV in both modes, missing or file-as-directory
    // names get ENOENT and ENOTDIR, and the empty name opens the root itself.
    const Case cases[] = {
        {"", 0, 0},          {"d", 0, 0},           {"d/f", 0, 0},           {"in/f", 0, EXDEV},
        {"up", EXDEV, EXDEV}, {"abs", EXDEV, EXDEV}, {"d/missing", ENOENT, ENOENT}, {"d/f/x", ENOTDIR, ENOTDIR},
    };
    for (const Case& c : cases) {
        for (const auto mode : {buildagent::BeneathMode::Resolve, buildagent::BeneathMode::WalkComponents}) {
            const bool walk = mode == buildagent::BeneathMode::WalkComponents;
            SCOPED_TRACE(std::string(c.name) + (walk ? " walk" : " resolve"));
            const int expected = walk ? c.walkErrno : c.resolveErrno;
            // errno is cleared so that a failure message printed after a success shows only what
            // this call set.
            errno = 0;
            const int fd = buildagent::openBeneath(rootFd, TqString(c.name), O_PATH, mode);
            if (expected == 0) {
                EXPECT_GE(fd, 0) << std::strerror(errno);
                if (fd >= 0) {
                    // The opened descriptor's real path must begin with the canonical root,
                    // proving it resolved below the root even when the name went through a link.
                    EXPECT_EQ(buildagent::descriptorPath(fd).toStdString().rfind(fs::canonical(root).string(), 0), 0u);
                    ::close(fd);
                }
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, expected) << std::strerror(errno);
            }
        }
    }
    // A name holding a NUL byte is refused with -1 in the default mode; passed on to the system,
    // it would be read as just d.
    EXPECT_EQ(buildagent::openBeneath(rootFd, TqString(std::string("d\0f", 3)), O_PATH), -1);
    ::close(rootFd);
}

