#include "core/platform/tqcrashhandler.h"

#include "core/loop/tqcoreapplication.h"
#include "support/tqchildprocess.h"
#include "support/tqtempdir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

volatile int gDepthStart = 1;

// Deep enough to overflow any stack; the buffer keeps each frame large and the call non-tail.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + frame[0];
}

// The faults are deliberate: the sanitizers' own checks must let them happen.
__attribute__((no_sanitize("undefined"))) void crashBy(const std::string& kind) {
    if (kind == "null") {
        volatile int* nowhere = nullptr;
        *nowhere = 0;
    } else if (kind == "divide") {
#if defined(__x86_64__) || defined(__i386__)
        // Both operands unknown to the compiler, so a real division instruction runs.
        volatile int numerator = 7;
        volatile int zero = 0;
        volatile int result = numerator / zero;
        (void)result;
#else
        ::raise(SIGFPE); // integer division by zero does not trap on this architecture
#endif
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "stack") {
        recurse(gDepthStart);
    } else if (kind == "fiber-stack") {
        TqCoreApplication app;
        app.postEventOnLane([] { recurse(gDepthStart); }, TqFiberLane::Lane2);
        app.exec(10'000'000);
    }
}

// Installs the handler under TQ_TEST_CRASH_APP and faults as TQ_TEST_CRASH says, with the file
// creation mask TQ_TEST_CRASH_UMASK (octal) when given.
TQ_CHILD_ENTRY(crashAfterInstall) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (const char* mask = std::getenv("TQ_TEST_CRASH_UMASK"))
        ::umask(mode_t(std::strtoul(mask, nullptr, 8)));
    ::tzset();
    TqCrashHandler::install(TqString(std::getenv("TQ_TEST_CRASH_APP")));
    crashBy(std::getenv("TQ_TEST_CRASH"));
    return 0; // not reached when the fault ends the process
}

// The stored state and the SIGSEGV registration after each of several installs.
TQ_CHILD_ENTRY(installTwice) {
    auto show = [](const char* step) {
        struct sigaction current {};
        ::sigaction(SIGSEGV, nullptr, &current);
        const char* handler = current.sa_handler == SIG_DFL                           ? "default"
                              : current.sa_handler == &TqCrashHandler::signalHandler_ ? "crash"
                                                                                      : "other";
        std::printf("%s name=[%s] installed=%d handler=%s\n", step,
                    TqCrashHandler::appNameStorage_().toStdString().c_str(),
                    TqCrashHandler::installedStorage_() ? 1 : 0, handler);
    };
    TqCrashHandler::install(TqString("   "));
    show("blank");
    TqCrashHandler::install(TqString(" First "));
    show("first");
    struct sigaction other {};
    other.sa_handler = [](int) {};
    ::sigaction(SIGSEGV, &other, nullptr);
    TqCrashHandler::install(TqString("Second"));
    show("second");
    std::printf("dir=%s\n", TqCrashHandler::crashDirectory().toStdString().c_str());
    return 0;
}

// The stamp of a local time at a fixed offset from UTC (no time-zone database needed).
std::string stampAt(time_t utc, long offsetSeconds) {
    const time_t shifted = utc + offsetSeconds;
    tm parts{};
    gmtime_r(&shifted, &parts);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Whole seconds of the clock the handler reads (time() may run a tick behind it).
time_t realNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        files.push_back(entry.path());
    return files;
}

// The child's environment. A sanitizer build would otherwise catch the fatal signals itself.
tqtest::EnvChanges crashEnv(tqtest::EnvChanges env) {
    // The sanitizers install fatal-signal handlers of their own; the crash children must see the
    // process's own dispositions, as a build without them does.
    env.emplace_back("ASAN_OPTIONS",
                     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0");
    env.emplace_back("TSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    return env;
}

// Checks the report of one crash of `app` in `dir`, which happened between `before` and `after`
// at the given offset from UTC.
void expectReport(const fs::path& dir, const std::string& app, int signal, time_t before, time_t after,
                  long offsetSeconds) {
    const fs::path last = dir / "last_crash.txt";
    ASSERT_TRUE(fs::exists(last)) << dir;
    std::vector<fs::path> logs;
    for (const fs::path& file : filesIn(dir))
        if (file.extension() == ".log")
            logs.push_back(file);
    ASSERT_EQ(logs.size(), 1u);
    const std::string name = logs[0].filename().string();
    const std::string prefix = app + "_crash_";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    bool inWindow = false;
    for (time_t t = before; t <= after; ++t)
        inWindow = inWindow || stamp == stampAt(t, offsetSeconds);
    EXPECT_TRUE(inWindow) << stamp << " not local time between " << stampAt(before, offsetSeconds) << " and "
                          << stampAt(after, offsetSeconds);

    const std::string log = readFile(logs[0]);
    const std::string header = app + " crash (signal " + std::to_string(signal) + ")\n";
    EXPECT_EQ(log.substr(0, header.size()), header);
    EXPECT_GT(log.size(), header.size()) << "a backtrace follows the first line";

    EXPECT_EQ(readFile(last), "app=" + app + "\ntime=" + stamp + "\nlog=" + logs[0].string() + "\n");
}

} // namespace

TEST(TqCrashHandler, EnabledFromEnvironment) {
    const std::optional<std::string> saved =
        std::getenv("TQ_CRASH_DUMPS") ? std::optional<std::string>(std::getenv("TQ_CRASH_DUMPS")) : std::nullopt;
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"1", true},  {" Yes ", true},    {"TRUE", true}, {"on", true},          {"2", false},
        {"0", false}, {"enabled", false}, {"", false},    {std::nullopt, false},
    };
    for (const Case& c : cases) {
        if (c.value)
            ::setenv("TQ_CRASH_DUMPS", c.value->c_str(), 1);
        else
            ::unsetenv("TQ_CRASH_DUMPS");
        EXPECT_EQ(TqCrashHandler::enabledFromEnv(), c.enabled) << (c.value ? "[" + *c.value + "]" : "unset");
    }
    if (saved)
        ::setenv("TQ_CRASH_DUMPS", saved->c_str(), 1);
    else
        ::unsetenv("TQ_CRASH_DUMPS");
}

TEST(TqCrashHandler, CrashDirectoryFollowsTheStandardLocations) {
    const std::optional<std::string> saved =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    struct Case {
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/home/u", "/home/u/TqCrashDumps/OrvexVpnAgent"},   {"/home/u/", "/home/u/TqCrashDumps/OrvexVpnAgent"},
        {"\\home\\u", "/home/u/TqCrashDumps/OrvexVpnAgent"}, {"", "/tmp/TqCrashDumps/OrvexVpnAgent"},
        {std::nullopt, "/TqCrashDumps/OrvexVpnAgent"},
    };
    for (const Case& c : cases) {
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(TqCrashHandler::computeCrashDir_(TqString("OrvexVpnAgent")).toStdString(), c.expected)
            << (c.home ? *c.home : "unset");
    }
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(TqCrashHandler, FatalSignalsLeaveAReport) {
    struct Case {
        const char* kind;
        int signal;
    };
    const std::vector<Case> cases = {
        {"null", SIGSEGV}, {"divide", SIGFPE}, {"abort", SIGABRT}, {"stack", SIGSEGV}, {"fiber-stack", SIGSEGV},
    };
    // Half an hour off a whole hour shows an offset that is applied, and applied only once.
    const long offset = 5 * 3600 + 30 * 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        tqtest::TempDir home;
        const time_t before = realNow();
        const tqtest::ChildResult result =
            tqtest::runChildEntry("crashAfterInstall", crashEnv({{"HOME", home.path().string()},
                                                                 {"TQ_CRASH_DUMPS", "1"},
                                                                 {"TZ", "TQT-5:30"},
                                                                 {"TQ_TEST_CRASH", c.kind},
                                                                 {"TQ_TEST_CRASH_APP", "CrashApp"}}));
        const time_t after = realNow();
        EXPECT_FALSE(result.exited) << result.err;
        EXPECT_EQ(result.termSignal, c.signal) << "the process still ends by its signal";
        expectReport(home.path() / "TqCrashDumps" / "CrashApp", "CrashApp", c.signal, before, after, offset);
    }
}

// A backtrace tells where the process was: the reports are the owner's alone, whatever the
// creation mask, and a report left by an earlier run with wider bits is narrowed when rewritten.
TEST(TqCrashHandler, ReportsAreOwnerOnly) {
    for (bool earlierReport : {false, true}) {
        SCOPED_TRACE(earlierReport ? "over an earlier report" : "fresh");
        tqtest::TempDir home;
        const fs::path dir = home.path() / "TqCrashDumps" / "CrashApp";
        if (earlierReport) {
            fs::create_directories(dir);
            std::ofstream(dir / "last_crash.txt") << "app=CrashApp\n";
            ASSERT_EQ(::chmod((dir / "last_crash.txt").c_str(), 0644), 0);
        }
        const tqtest::ChildResult result =
            tqtest::runChildEntry("crashAfterInstall", crashEnv({{"HOME", home.path().string()},
                                                                 {"TQ_CRASH_DUMPS", "1"},
                                                                 {"TQ_TEST_CRASH_UMASK", "0"},
                                                                 {"TQ_TEST_CRASH", "null"},
                                                                 {"TQ_TEST_CRASH_APP", "CrashApp"}}));
        EXPECT_EQ(result.termSignal, SIGSEGV) << result.err;
        std::size_t reports = 0;
        for (const fs::path& file : filesIn(dir)) {
            struct stat info {};
            ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
            ++reports;
        }
        EXPECT_EQ(reports, 2u) << "the crash log and last_crash.txt";
    }
}

TEST(TqCrashHandler, DisabledCrashDumpsLeaveNothing) {
    for (const char* value : {"0", "2", ""}) {
        SCOPED_TRACE(value);
        tqtest::TempDir home;
        const tqtest::ChildResult result =
            tqtest::runChildEntry("crashAfterInstall", crashEnv({{"HOME", home.path().string()},
                                                                 {"TQ_CRASH_DUMPS", value},
                                                                 {"TQ_TEST_CRASH", "null"},
                                                                 {"TQ_TEST_CRASH_APP", "CrashApp"}}));
        EXPECT_EQ(result.termSignal, SIGSEGV);
        EXPECT_TRUE(filesIn(home.path()).empty());
    }
}

TEST(TqCrashHandler, InstallsOnceAndNeverForABlankName) {
    tqtest::TempDir home;
    const tqtest::ChildResult result =
        tqtest::runChildEntry("installTwice", crashEnv({{"HOME", home.path().string()}, {"TQ_CRASH_DUMPS", "on"}}));
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(result.out, "blank name=[] installed=0 handler=default\n"
                          "first name=[First] installed=1 handler=crash\n"
                          "second name=[Second] installed=1 handler=other\n"
                          "dir=" +
                              home.path().string() + "/TqCrashDumps/Second\n");
    EXPECT_TRUE(fs::is_directory(home.path() / "TqCrashDumps" / "First"));
}

// Without a home the reports go below /tmp, where other users can create names first.
class TqCrashHandlerTmp : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        // The shared parent stays: a run in parallel may be about to create its own name in it.
        fs::remove_all(dir_, ignored);
    }
    tqtest::ChildResult crash() {
        return tqtest::runChildEntry(
            "crashAfterInstall",
            crashEnv({{"HOME", ""}, {"TQ_CRASH_DUMPS", "1"}, {"TQ_TEST_CRASH", "null"}, {"TQ_TEST_CRASH_APP", app_}}));
    }

    const std::string app_ = "TqCrashTest-" + std::to_string(::getpid());
    const fs::path shared_ = "/tmp/TqCrashDumps";
    const fs::path dir_ = shared_ / app_;
};

TEST_F(TqCrashHandlerTmp, DirectoriesAreOwnerOnly) {
    const time_t before = realNow();
    const tqtest::ChildResult result = crash();
    const time_t after = realNow();
    EXPECT_EQ(result.termSignal, SIGSEGV);
    for (const fs::path& path : {shared_, dir_}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
    tm local{};
    const time_t now = ::time(nullptr);
    localtime_r(&now, &local);
    expectReport(dir_, app_, SIGSEGV, before, after, local.tm_gmtoff);
}

TEST_F(TqCrashHandlerTmp, ALinkInPlaceOfTheDirectoryIsRefused) {
    tqtest::TempDir target;
    std::error_code error;
    fs::create_directories(shared_, error);
    ::chmod(shared_.c_str(), 0700);
    ASSERT_EQ(::symlink(target.path().c_str(), dir_.c_str()), 0);
    const tqtest::ChildResult result = crash();
    EXPECT_EQ(result.termSignal, SIGSEGV);
    EXPECT_TRUE(filesIn(target.path()).empty()) << "the report followed the link";
}
