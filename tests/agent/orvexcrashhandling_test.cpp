/*
 * Tests the agent's crash handling by running child processes that install it and then end in a
 * chosen way. Each run checks the ending signal, the reports left under the temporary home, and
 * the runtime log beside them. The child entries read ORVEX_TEST_CRASH to pick abort, terminate, a
 * framework warning or the built-in crash test. crashEnv gives each child its own home and logging
 * rules and keeps the sanitizers from taking the signals first. Also covers which words count as
 * the crash-test switch and how the runtime log path is joined.
 */
#include "agent/orvexcrashhandling.h"

#include "core/base/tqdebug.h"

#include "support/tqchildprocess.h"
#include "support/tqhomedir.h"
#include "support/tqtempdir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// How a child that installed the crash handling ends its life.
TQ_CHILD_ENTRY(orvexCrashPath) {
    // Handling is installed before any fatal path; an unset or unknown mode, or a warning, returns
    // normally.
    orvexVpnAgentInstallCrashHandling();
    const std::string how = std::getenv("ORVEX_TEST_CRASH") ? std::getenv("ORVEX_TEST_CRASH") : "";
    if (how == "abort")
        std::abort();
    if (how == "log")
        tqWarningC("orvex.test.crash") << "mirrored line";
    if (how == "terminate")
        std::terminate();
    if (how == "switch")
        orvexVpnAgentTriggerCrashTest();
    return 0;
}

// Termination while an exception is being handled: the handler names that exception.
TQ_CHILD_ENTRY(orvexCrashUncaught) {
    orvexVpnAgentInstallCrashHandling();
    try {
        throw std::logic_error("escaped exception");
    } catch (...) {
        std::terminate();
    }
    return 0;
}

// The sanitizers would otherwise catch the fatal signals themselves.
tqtest::EnvChanges crashEnv(const std::string& home, const tqtest::EnvChanges& changes) {
    // Both rule variables are removed first so the host's settings cannot silence the crash
    // category; caller changes come after and may set them again, as the logging-rules test does.
    tqtest::EnvChanges env = {{"TQ_LOGGING_RULES", std::nullopt}, {"TQ_DEBUG_RULES", std::nullopt}};
    env.insert(env.end(), changes.begin(), changes.end());
    // HOME points at the temporary directory, so reports land under its TqCrashDumps folder.
    env.emplace_back("HOME", home);
    env.emplace_back("ASAN_OPTIONS",
                     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0");
    env.emplace_back("TSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    return env;
}

fs::path crashDir(const tqtest::TempDir& home) {
    return home.path() / "TqCrashDumps" / "OrvexVpnAgent";
}

// Lists only crash-report names, separated by blanks; a missing directory gives an empty string
// because the error-code overload reports failure instead of throwing.
std::string crashLogs(const fs::path& dir) {
    std::string names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("OrvexVpnAgent_crash_", 0) == 0)
            names += name + " ";
    }
    return names;
}

} // namespace

// Only these three spellings match, exactly and case-sensitively; a null pointer is refused rather
// than read.
TEST(OrvexCrashHandling, SwitchesAreWholeCaseSensitiveWords) {
    for (const char* word : {"-crash_test", "--crash-test", "--crash-handler-smoke"})
        EXPECT_TRUE(orvexVpnAgentIsCrashTestSwitch(word)) << word;
    for (const char* word : {"--crash-test=1", "-crash-test", "--Crash-Test", "--crash_test", "crash-test", "",
                             "--crash-handler-smoke=yes", " --crash-test"})
        EXPECT_FALSE(orvexVpnAgentIsCrashTestSwitch(word)) << word;
    EXPECT_FALSE(orvexVpnAgentIsCrashTestSwitch(nullptr));
}

// A separator is added only when the directory lacks a trailing one, and a backslash counts as one
// too.
TEST(OrvexCrashHandling, RuntimeLogPathHasOneSeparator) {
    EXPECT_EQ(orvexVpnAgentRuntimeLogPath("/h/TqCrashDumps/OrvexVpnAgent").toStdString(),
              "/h/TqCrashDumps/OrvexVpnAgent/OrvexVpnAgent_runtime.log");
    EXPECT_EQ(orvexVpnAgentRuntimeLogPath("/h/d/").toStdString(), "/h/d/OrvexVpnAgent_runtime.log");
    EXPECT_EQ(orvexVpnAgentRuntimeLogPath("C:\\d\\").toStdString(), "C:\\d\\OrvexVpnAgent_runtime.log");
}

// Every fatal path ends in the report writer, whatever TQ_CRASH_DUMPS said, and the abort and
// terminate handlers leave their line in the runtime log first.
TEST(OrvexCrashHandling, EveryFatalPathLeavesAReport) {
    // TQ_CRASH_DUMPS of 0, off or unset makes no difference: each child still ends by SIGSEGV and
    // leaves a crash log plus last_crash.txt naming the app. After the colon, the terminate line
    // names the active exception's message, or a generic text when none is active.
    struct Case {
        const char* how;
        const char* entry;
        const char* dumpsSetting; // nullptr: unset
        const char* runtimeLine;  // expected in the runtime log, or nullptr
    } cases[] = {
        {"switch", "orvexCrashPath", "0", nullptr},
        {"abort", "orvexCrashPath", nullptr, "[ERROR] [orvex.client.agent.crash] Abort signal raised in OrvexVpnAgent\n"},
        {"terminate", "orvexCrashPath", "off",
         "[ERROR] [orvex.client.agent.crash] Unhandled termination in OrvexVpnAgent:Unhandled termination\n"},
        {"noexcept", "orvexCrashUncaught", "0",
         "[ERROR] [orvex.client.agent.crash] Unhandled termination in OrvexVpnAgent:escaped exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        tqtest::TempDir home;
        tqtest::EnvChanges env = {{"ORVEX_TEST_CRASH", std::string(c.how)}};
        env.emplace_back("TQ_CRASH_DUMPS",
                         c.dumpsSetting ? std::optional<std::string>(c.dumpsSetting) : std::nullopt);
        const tqtest::ChildResult result = tqtest::runChildEntry(c.entry, crashEnv(home.path().string(), env));
        // exited is false when the child was ended by a signal rather than returning.
        EXPECT_FALSE(result.exited) << result.err;
        EXPECT_EQ(result.termSignal, SIGSEGV) << "every path ends in the null write";
        const fs::path dir = crashDir(home);
        EXPECT_NE(crashLogs(dir), "") << "no crash log in " << dir;
        const auto last = tqtest::readFileBytes((dir / "last_crash.txt").string());
        ASSERT_TRUE(last.has_value());
        EXPECT_NE(last->find("app=OrvexVpnAgent\n"), std::string::npos) << *last;
        if (c.runtimeLine) {
            const auto runtime = tqtest::readFileBytes((dir / "OrvexVpnAgent_runtime.log").string());
            ASSERT_TRUE(runtime.has_value());
            EXPECT_NE(runtime->find(c.runtimeLine), std::string::npos) << *runtime;
            // The same line goes both to the runtime log and to the child's standard error.
            EXPECT_NE(result.err.find(c.runtimeLine), std::string::npos) << result.err;
        }
    }
}

// Without the crash category at error level the handlers write no line, and still fault.
TEST(OrvexCrashHandling, HandlersFollowTheLoggingRules) {
    // With the crash category off at error level, no abort line appears on standard error, yet the
    // report is still written and the child still faults.
    tqtest::TempDir home;
    const tqtest::ChildResult result = tqtest::runChildEntry(
        "orvexCrashPath", crashEnv(home.path().string(), {{"ORVEX_TEST_CRASH", "abort"},
                                                          {"TQ_LOGGING_RULES", "orvex.client.agent.crash.error=false"}}));
    EXPECT_EQ(result.termSignal, SIGSEGV);
    EXPECT_EQ(result.err.find("Abort signal raised"), std::string::npos) << result.err;
    EXPECT_NE(crashLogs(crashDir(home)), "");
}

// The framework log is mirrored into the runtime log beside the reports.
TEST(OrvexCrashHandling, FrameworkLogGoesToTheRuntimeLog) {
    tqtest::TempDir home;
    const tqtest::ChildResult result =
        tqtest::runChildEntry("orvexCrashPath", crashEnv(home.path().string(), {{"ORVEX_TEST_CRASH", "log"}}));
    // A warning is not fatal: the child exits normally with no report, and the line is mirrored
    // with its level and category.
    EXPECT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(crashLogs(crashDir(home)), "");
    const auto runtime = tqtest::readFileBytes((crashDir(home) / "OrvexVpnAgent_runtime.log").string());
    ASSERT_TRUE(runtime.has_value());
    EXPECT_NE(runtime->find("[WARNING] [orvex.test.crash] mirrored line\n"), std::string::npos) << *runtime;
}
