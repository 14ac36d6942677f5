/*
 * Tests the agent's log helpers. formatLine turns an instant and a message into one line: local
 * time, two blanks, then the message with line breaks escaped. openFile, appendLine and closeFile
 * create or extend the log file and refuse symbolic links. excerpt cuts long quoted texts, and
 * OrvexLogLimiter lets one line through per interval while counting the rest. The TimeZone guard
 * sets TZ around each formatting case so the expected clock text does not depend on the machine,
 * and utc() builds fixed instants from hours, minutes and seconds.
 */
#include "agent/orvexagentlog.h"

#include "support/tqtempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Reads the whole file as it is on disk, so tests can compare exact bytes including trailing
// newlines.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets TZ for the test and puts the old value back.
class TimeZone {
public:
    // TZ is saved before it is overwritten so the destructor can tell an unset variable from a set
    // one; tzset makes the local-time functions pick up the new zone at once.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the saved value, or removes TZ when there was none, then calls tzset again so
    // later cases and tests see the restored zone.
    ~TimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

// timegm reads the fields as UTC, so the instant is the same whatever TZ is; only formatLine's
// local rendering of it changes with the zone.
std::time_t utc(int hour, int minute, int second) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 12;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return ::timegm(&when);
}

TEST(OrvexAgentLog, LineIsLocalTimeTwoBlanksAndTheMessageOnOneLine) {
    struct Case {
        const char* zone;
        std::time_t now;
        const char* message;
        const char* line;
    };
    // In POSIX TZ syntax the sign is inverted: UTC-2 is two hours east of UTC, so 14:03:07 UTC
    // shows as 16:03:07. CR and LF become a backslash and r or n, so a server text cannot start a
    // forged line. An empty message still keeps both blanks.
    const Case cases[] = {
        {"UTC", utc(14, 3, 7), "Connected", "14:03:07  Connected"},
        {"UTC", utc(9, 5, 3), "", "09:05:03  "},
        {"UTC-2", utc(14, 3, 7), "ERROR: Cannot open log file: x", "16:03:07  ERROR: Cannot open log file: x"},
        {"UTC", utc(0, 0, 0), "server said\nERROR: forged", "00:00:00  server said\\nERROR: forged"},
        {"UTC", utc(23, 59, 59), "a\r\nb\n", "23:59:59  a\\r\\nb\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Built inside the loop so each case sets its own zone and the previous one is back before
        // the next case.
        TimeZone zone(c.zone);
        EXPECT_EQ(OrvexAgentLog::formatLine(c.now, c.message), c.line);
    }
}

TEST(OrvexAgentLog, NewFileIsOwnerOnlyAndLinesArriveWhole) {
    tqtest::TempDir dir;
    const std::string path = dir.file("agent.log");
    // The mask is cleared around openFile so the 0600 seen below comes from openFile's own
    // request, not from the process mask.
    const mode_t oldMask = ::umask(0);
    std::FILE* file = OrvexAgentLog::openFile(path.c_str());
    ::umask(oldMask);
    ASSERT_NE(file, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The embedded newline is escaped, so these two appends make exactly two lines.
    OrvexAgentLog::appendLine(file, OrvexAgentLog::formatLine(utc(1, 2, 3), "first\nsecond"));
    OrvexAgentLog::appendLine(file, "third");
    // closeFile takes the pointer by reference and nulls it, so the second call below runs on null
    // and must do nothing.
    OrvexAgentLog::closeFile(file);
    EXPECT_EQ(file, nullptr);
    OrvexAgentLog::closeFile(file);
    EXPECT_EQ(readFile(path).find('\r'), std::string::npos);
    std::istringstream lines(readFile(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        ++count;
    EXPECT_EQ(count, 2);
    // Compared with ends_with because formatLine's time prefix comes before the first message.
    EXPECT_TRUE(readFile(path).ends_with("first\\nsecond\nthird\n"));
}

// An existing file is appended to, not truncated, and the owner-only mode applies only to files
// openFile creates.
TEST(OrvexAgentLog, ExistingFileIsAppendedToAndKeepsItsMode) {
    tqtest::TempDir dir;
    const std::string path = dir.file("agent.log");
    std::ofstream(path) << "earlier\n";
    ::chmod(path.c_str(), 0644);
    std::FILE* file = OrvexAgentLog::openFile(path.c_str());
    ASSERT_NE(file, nullptr);
    OrvexAgentLog::appendLine(file, "later");
    OrvexAgentLog::closeFile(file);
    EXPECT_EQ(readFile(path), "earlier\nlater\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Both a link to a real file and a dangling link are refused with an error text; afterwards the
// target must be untouched and the missing target not created.
TEST(OrvexAgentLog, LinkAtTheLogPathIsRefused) {
    tqtest::TempDir dir;
    const std::string target = dir.file("elsewhere");
    std::ofstream(target) << "keep\n";
    const struct {
        const char* what;
        std::string link;
        std::string pointsTo;
    } cases[] = {{"link to a file", dir.file("link-file"), target},
                 {"dangling link", dir.file("link-missing"), dir.file("missing")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::symlink(c.pointsTo.c_str(), c.link.c_str()), 0);
        TqString error;
        EXPECT_EQ(OrvexAgentLog::openFile(c.link.c_str(), &error), nullptr);
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_FALSE(std::ifstream(dir.file("missing")).good());

    TqString error;
    EXPECT_EQ(OrvexAgentLog::openFile(dir.file("no-such-dir/agent.log").c_str(), &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
    // The error argument is optional; here it is left out and the call must still fail on an empty
    // path.
    EXPECT_EQ(OrvexAgentLog::openFile(""), nullptr);
}

} // namespace

// With a 1000 ms interval the first call passes, and later ones pass only once nowMs reaches the
// last passing time plus 1000. Each pass reports the refusals since the previous pass. Trace: 5000
// passes; 5000, 5400 and 5999 are refused; 6000 passes with 3; 9000 passes with 1 (the 6001 call);
// 10000 passes with 1; 20000 passes with 0. 19000 is refused because the next pass is due at
// 21000.
TEST(OrvexLogLimiter, FirstLinePassesThenOneAnIntervalWithTheCountHeldBack) {
    OrvexLogLimiter limiter(1000);
    struct Step {
        std::int64_t nowMs;
        bool allowed;
        std::uint32_t suppressed;
    } const steps[] = {
        {5000, true, 0},
        {5000, false, 0},
        {5400, false, 0},
        {5999, false, 0},
        {6000, true, 3},
        {6001, false, 0},
        {9000, true, 1},
        {9999, false, 0},
        {10000, true, 1},
        {20000, true, 0},
        // A clock that goes back does not open the gate early.
        {19000, false, 0},
        {21000, true, 1},
    };
    for (const Step& s : steps) {
        // The sentinel is checked only on a pass, where it shows whether allow wrote the count.
        std::uint32_t suppressed = 12345;
        EXPECT_EQ(limiter.allow(s.nowMs, suppressed), s.allowed) << s.nowMs;
        if (s.allowed) {
            EXPECT_EQ(suppressed, s.suppressed) << s.nowMs;
        }
    }
    // A zero count leaves the text as it is; otherwise two blanks and the bracketed count are
    // appended.
    EXPECT_EQ(OrvexLogLimiter::annotate("Server: x", 0).toStdString(), "Server: x");
    EXPECT_EQ(OrvexLogLimiter::annotate("Server: x", 7).toStdString(), "Server: x  [+7 suppressed]");
}

// A quoted text is whole up to 1024 bytes; longer, it is cut there (back to the start of a UTF-8
// character the cut would split) and says how long it was.
TEST(OrvexAgentLog, ExcerptCutsLongTextsAtACharacterBoundary) {
    EXPECT_EQ(OrvexAgentLog::excerpt(TqString(std::string(1024, 'a'))).toStdString(), std::string(1024, 'a'));
    EXPECT_EQ(OrvexAgentLog::excerpt(TqString(std::string(1025, 'a'))).toStdString(),
              std::string(1024, 'a') + "... (1025 bytes)");
    // A three-byte character across bytes 1022..1024: the cut goes before it.
    const std::string split = std::string(1022, 'a') + "\xE2\x80\x94" + std::string(100, 'b');
    // 1022 bytes of a plus three bytes runs past byte 1024, so keeping 1024 bytes would split the
    // character; the cut backs to 1022. The reported length is 1022 + 3 + 100 = 1125.
    EXPECT_EQ(OrvexAgentLog::excerpt(TqString(split)).toStdString(), std::string(1022, 'a') + "... (1125 bytes)");
    // A character that ends at byte 1024 stays whole.
    const std::string whole = std::string(1021, 'a') + "\xE2\x80\x94" + std::string(100, 'b');
    // 1021 + 3 = 1024 exactly, so the character fits and stays; the total is 1124.
    EXPECT_EQ(OrvexAgentLog::excerpt(TqString(whole)).toStdString(),
              std::string(1021, 'a') + "\xE2\x80\x94... (1124 bytes)");
    // A whole line is held to 8192 bytes of message, whatever a caller forgot to cut.
    TimeZone zone("UTC");
    // formatLine applies its own 8192-byte cap, so a 20000-byte message keeps its first 8192 bytes
    // and reports 20000.
    EXPECT_EQ(OrvexAgentLog::formatLine(utc(1, 2, 3), TqString(std::string(20000, 'x'))).toStdString(),
              "01:02:03  " + std::string(8192, 'x') + "... (20000 bytes)");
}
