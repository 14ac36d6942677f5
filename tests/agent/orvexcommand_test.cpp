#include "agent/orvexcommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(OrvexCommand, StatusAndOutputOfTheChild) {
    struct Case {
        std::vector<TqString> argv;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {{"sh", "-c", "printf 'default dev eth0\\nsecond\\n'"}, 0, "default dev eth0\nsecond\n"},
        // Arguments reach the program as they are: no shell splits or expands them.
        {{"printf", "%s|", "a b", "$HOME", "x;y"}, 0, "a b|$HOME|x;y|"},
        {{"sh", "-c", "exit 2"}, 512, ""},
        {{"sh", "-c", "kill -TERM $$"}, SIGTERM, ""},
        // Standard input is empty rather than the caller's.
        {{"cat"}, 0, ""},
        {{"no-such-program-for-orvex-tests"}, -1, ""},
        {{}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(OrvexCommand::describe(c.argv).toStdString());
        TqString output;
        EXPECT_EQ(OrvexCommand::runCapture(c.argv, output, 4096), c.status);
        EXPECT_EQ(output, c.output);
        // Without capture the output goes to ours; run only the silent ones.
        if (std::string(c.output).empty()) {
            EXPECT_EQ(OrvexCommand::run(c.argv), c.status);
        }
    }
}

TEST(OrvexCommand, LongOutputIsCutButFullyRead) {
    TqString output;
    // 1 MiB, far beyond a pipe's buffer: the child must not block on a full pipe.
    EXPECT_EQ(OrvexCommand::runCapture({"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x"}, output, 511), 0);
    EXPECT_EQ(output, TqString(std::string(511, 'x')));
}

TEST(OrvexCommand, ChildGetsOnlyTheStandardDescriptors) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0); // inheritable on purpose
    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(pipeFds[1]);
    TqString output;
    EXPECT_EQ(OrvexCommand::runCapture({"sh", "-c", TqString(probe)}, output, 64), 256);
    EXPECT_EQ(OrvexCommand::run({"sh", "-c", TqString(probe)}), 256);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
