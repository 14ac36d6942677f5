// Topics running real processes: output kept as lines, exit codes, refusals while running, stop,
// delete and the agent's end killing what still runs, and log paging.

#include "buildagenttest.h"

#include <signal.h>

#include <algorithm>
#include <set>

using namespace buildagenttest;

namespace {

using tqtest::processGone;

// Splices `args` in as raw JSON text and appends `extra` just before the closing brace, so `extra`
// must begin with a comma. For example, runBody("pwd", "[]", R"(, "cwd": "/t")") gives {"command":
// "pwd", "args": [], "cwd": "/t"}. The command is not escaped.
std::string runBody(const std::string& command, const std::string& args = "[]", const std::string& extra = "") {
    return R"({"command": ")" + command + R"(", "args": )" + args + extra + "}";
}

// The entries of a log page, in order.
std::vector<std::string> entriesOf(const std::string& body) {
    std::vector<std::string> entries;
    // Reads the array only in the compact form the agent writes, with entries separated by a bare
    // comma. Any character other than a quote, such as the closing bracket, ends the loop, so an
    // empty array yields no entries.
    const std::size_t start = body.find("\"entries\": [");
    if (start == std::string::npos)
        return entries;
    // 12 is the length of the searched marker, which puts `at` on the first character after the
    // opening bracket.
    std::size_t at = start + 12;
    while (at < body.size() && body[at] == '"') {
        std::string entry;
        ++at;
        while (at < body.size() && body[at] != '"') {
            if (body[at] == '\\' && at + 1 < body.size())
                ++at;
            entry += body[at++];
        }
        entries.push_back(entry);
        // Steps over the entry's closing quote.
        at += 1;
        if (at < body.size() && body[at] == ',')
            ++at;
    }
    return entries;
}

class BuildAgentTopics : public StartedBuildAgentTest {
protected:
    // Reads the id from the digits that follow the "id" key; std::stoi stops at the comma after
    // them. Returns 0 when the key is missing.
    int createTopic(const std::string& name) {
        const Reply reply = send("POST", "/topics", R"({"name": ")" + name + R"("})");
        EXPECT_EQ(reply.status, 201) << reply.body;
        const std::size_t at = reply.body.find("\"id\": ");
        return at == std::string::npos ? 0 : std::stoi(reply.body.substr(at + 6));
    }
    Reply run(int id, const std::string& body) { return send("POST", "/topics/" + std::to_string(id) + "/run", body); }
    std::vector<std::string> logs(int id) { return entriesOf(get("/topics/" + std::to_string(id) + "/logs").body); }
    // The first line of the run's output as a process id.
    int firstPid(int id) {
        int pid = 0;
        // Polls with quickGet rather than curl. The commands print $$ first, so the first line is
        // the shell's pid. substr(6) skips the six characters of "[out] ".
        EXPECT_TRUE(tqtest::waitFor([&] {
            const std::vector<std::string> lines = entriesOf(quickGet("/topics/" + std::to_string(id) + "/logs").body);
            if (lines.empty())
                return false;
            pid = std::stoi(lines.front().substr(6));
            return true;
        }));
        return pid;
    }
};

} // namespace

TEST_F(BuildAgentTopics, RunsKeepOutputLinesAndExitCodes) {
    const int id = createTopic("build");

    // Arguments read as text; a null element is an empty argument.
    Reply reply = run(id, runBody("echo", R"(["hello", 3, true, null])"));
    ASSERT_EQ(reply.status, 202);
    // The id is 1 because each test starts a fresh agent.
    EXPECT_EQ(reply.body, R"({"id": 1,"status": "running"})");
    ASSERT_TRUE(waitForStatus(id, R"("status": "done")"));
    // The null argument becomes an empty string, which is why echo's line ends with a space.
    EXPECT_EQ(get("/topics/1").body, R"({"args": ["hello","3","true",""],"command": "echo","cwd": "",)"
                                     R"("description": "","exitCode": 0,"id": 1,"logCount": 1,"name": "build",)"
                                     R"("status": "done"})");
    EXPECT_EQ(logs(id), std::vector<std::string>{"[out] hello 3 true "});

    // Split output, carriage returns dropped, exit 3.
    ASSERT_EQ(run(id, runBody("sh", R"(["-c", "printf 'a\\r\\nb\\n'; printf 'x\\n\\ny' >&2; exit 3"])")).status, 202);
    ASSERT_TRUE(waitForStatus(id, R"("status": "failed")"));
    EXPECT_EQ(get("/topics/1/status").body,
              R"({"args": ["-c","printf 'a\\r\\nb\\n'; printf 'x\\n\\ny' >&2; exit 3"],"command": "sh","cwd": "",)"
              R"("exitCode": 3,"id": 1,"status": "failed"})");
    const std::vector<std::string> lines = logs(id);
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
              (std::multiset<std::string>{"[out] a", "[out] b", "[err] x", "[err] y"}));

    // A program that cannot be executed still starts: the child ends with 127.
    ASSERT_EQ(run(id, runBody("tq-no-such-program")).status, 202);
    // Waits on the exit code rather than the status, since 127 is what separates a failed exec
    // from other failures.
    ASSERT_TRUE(waitForStatus(id, R"("exitCode": 127)"));
    EXPECT_NE(get("/topics/1").body.find(R"("status": "failed")"), std::string::npos);

    // The working directory is used.
    const std::string cwd = dir_.path().string();
    // `cwd` is passed through `extra`, so it sits after the args array in the body.
    ASSERT_EQ(run(id, runBody("pwd", "[]", R"(, "cwd": ")" + cwd + R"(")")).status, 202);
    ASSERT_TRUE(waitForStatus(id, R"("status": "done")"));
    EXPECT_EQ(logs(id), std::vector<std::string>{"[out] " + cwd});
}

TEST_F(BuildAgentTopics, TheLastOutputOfARunIsKept) {
    const int id = createTopic("tail");
    // Written just before the exit, so the exit report often overtakes it.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const std::string word = "last" + std::to_string(i);
        // 100000 bytes of output come first, and the marker word is the last thing written to each
        // stream before exit. Each round checks that the final line is neither lost nor
        // duplicated. The loop repeats eight times because the race does not show on every run.
        ASSERT_EQ(run(id, runBody("sh", R"(["-c", "head -c 100000 /dev/zero | tr '\\0' z; echo; echo )" + word +
                                              R"(; echo )" + word + R"( >&2"])"))
                      .status,
                  202);
        ASSERT_TRUE(waitForStatus(id, R"("status": "done")"));
        const std::vector<std::string> lines = logs(id);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[out] " + word), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[err] " + word), 1);
    }
}

TEST_F(BuildAgentTopics, LogPaging) {
    const int id = createTopic("pages");
    ASSERT_EQ(run(id, runBody("sh", R"(["-c", "echo one; echo two; echo three"])")).status, 202);
    ASSERT_TRUE(waitForStatus(id, R"("status": "done")"));
    struct Case {
        const char* query;
        const char* answer;
    };
    // A `from` that is negative or not a number is answered as 0. A `from` at or past the total
    // gives an empty page that still echoes the requested value.
    const Case cases[] = {
        {"", R"({"entries": ["[out] one","[out] two","[out] three"],"from": 0,"id": 1,"status": "done","total": 3})"},
        {"?from=-5", R"({"entries": ["[out] one","[out] two","[out] three"],"from": 0,"id": 1,"status": "done","total": 3})"},
        {"?from=x", R"({"entries": ["[out] one","[out] two","[out] three"],"from": 0,"id": 1,"status": "done","total": 3})"},
        {"?from=2", R"({"entries": ["[out] three"],"from": 2,"id": 1,"status": "done","total": 3})"},
        {"?from=3", R"({"entries": [],"from": 3,"id": 1,"status": "done","total": 3})"},
        {"?from=9", R"({"entries": [],"from": 9,"id": 1,"status": "done","total": 3})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get(std::string("/topics/1/logs") + c.query).body, c.answer) << c.query;
}

TEST_F(BuildAgentTopics, StopKillsTheWholeCommandWhileTheServerKeepsAnswering) {
    const int id = createTopic("long");
    // A background sleep and a foreground sleep under one shell, so stopping the run has to reach
    // more than the direct child.
    ASSERT_EQ(run(id, runBody("sh", R"(["-c", "echo $$; sleep 100 & sleep 100"])")).status, 202);
    const int pid = firstPid(id);
    ASSERT_GT(pid, 0);

    Reply reply = run(id, runBody("echo"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error": "Topic is already running. Call /stop first."})");
    // A 200 from /help while the run is active shows the server still answers during it.
    EXPECT_EQ(get("/help").status, 200);
    EXPECT_NE(get("/topics/1/status").body.find(R"("status": "running")"), std::string::npos);

    reply = send("POST", "/topics/1/stop", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"id": 1,"status": "stop_requested"})");
    // Only the shell's pid is watched, and the stopped run is then reported as failed with exit
    // code -9.
    EXPECT_TRUE(tqtest::waitFor([&] { return processGone(pid); }));
    EXPECT_EQ(get("/topics/1/status").body,
              R"({"args": ["-c","echo $$; sleep 100 & sleep 100"],"command": "sh","cwd": "","exitCode": -9,"id": 1,)"
              R"("status": "failed"})");

    // A stopped topic takes a new run; a stop with nothing running changes nothing.
    ASSERT_EQ(run(id, runBody("true")).status, 202);
    ASSERT_TRUE(waitForStatus(id, R"("status": "done")"));
    // Stop on an idle topic still answers 200 and leaves the done status and exit code 0 in place.
    EXPECT_EQ(send("POST", "/topics/1/stop", "").status, 200);
    EXPECT_NE(get("/topics/1/status").body.find(R"("exitCode": 0,"id": 1,"status": "done")"), std::string::npos);
}

TEST_F(BuildAgentTopics, CredentialsAreRefusedAndLeaveNoTopicRunning) {
    const int id = createTopic("win");
    // A password-bearing credentials object is refused with 501. The topic still records the
    // command and ends failed with exit code -1.
    const Reply reply =
        run(id, runBody("whoami", "[]", R"(, "credentials": {"username": "admin", "password": "pw", "domain": "."})"));
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.body, R"({"error": "Credential-based execution is only supported on Windows"})");
    EXPECT_EQ(get("/topics/1/status").body,
              R"({"args": [],"command": "whoami","cwd": "","exitCode": -1,"id": 1,"status": "failed"})");
    // Only a user name: no credentials asked for, the command runs.
    ASSERT_EQ(run(id, runBody("true", "[]", R"(, "credentials": {"username": "admin"})")).status, 202);
    ASSERT_TRUE(waitForStatus(id, R"("status": "done")"));
}

TEST_F(BuildAgentTopics, AProcessThatCannotStartFailsTheRun) {
    const int id = createTopic("nowhere");
    // A working directory that does not exist makes the start itself fail. The result is 500 plus
    // an [err] log line, and the topic accepts a new run afterwards.
    const Reply reply = run(id, runBody("echo", "[]", R"(, "cwd": ")" + dir_.file("missing") + R"(")"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error": "Failed to start process"})");
    EXPECT_EQ(logs(id), std::vector<std::string>{"[err] Failed to start process: echo"});
    EXPECT_NE(get("/topics/1/status").body.find(R"("exitCode": -1,"id": 1,"status": "failed")"), std::string::npos);
    ASSERT_EQ(run(id, runBody("true")).status, 202);
}

TEST_F(BuildAgentTopics, DeletingARunningTopicKillsItsProcess) {
    const int id = createTopic("doomed");
    // exec turns the shell into sleep, so the pid printed by echo $$ is the pid of the process
    // that must die.
    ASSERT_EQ(run(id, runBody("sh", R"(["-c", "echo $$; exec sleep 100"])")).status, 202);
    const int pid = firstPid(id);
    const Reply reply = del("/topics/1");
    EXPECT_EQ(reply.status, 200);
    // The delete answer is the topic as it was just before removal, still running.
    EXPECT_EQ(reply.body, R"({"description": "","exitCode": -1,"id": 1,"name": "doomed","status": "running"})");
    EXPECT_EQ(get("/topics/1").status, 404);
    EXPECT_TRUE(tqtest::waitFor([&] { return processGone(pid); }));
}

TEST_F(BuildAgentTopics, DestroyingTheAgentKillsWhatStillRuns) {
    int pids[2] = {};
    for (int i = 0; i < 2; ++i) {
        const int id = createTopic("t" + std::to_string(i));
        ASSERT_EQ(run(id, runBody("sh", R"(["-c", "echo $$; exec sleep 100"])")).status, 202);
        pids[i] = firstPid(id);
    }
    // Deletes the agent on its loop thread before the waits. TearDown's later destroy returns at
    // once because agent_ is then null.
    destroy();
    for (int pid : pids)
        EXPECT_TRUE(tqtest::waitFor([&] { return processGone(pid); })) << pid;
}
