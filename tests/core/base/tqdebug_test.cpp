/*
 * Exercises the process-wide logger TqDebug: the category rules and the environment variables they
 * come from, the decision each TQ_LOG_AT site caches, the shape of each output line, file output,
 * the body filter, line listeners, and a TCP sink that sends one JSON object per record. A record
 * is built as a TqDebugMessage and delivered when it is destroyed. LineCapture registers a
 * listener to collect the delivered lines, and bodyOf removes the time stamp so lines can be
 * compared exactly. Every test shares one logger, so the fixture resets it before and after each
 * test. Cases that depend on the environment or the working directory run in child processes. The
 * sink tests talk to a loopback listener and read its lines back with LineReader.
 */
#include "core/base/tqdebug.h"

#include "support/tqchildprocess.h"
#include "support/tqtempdir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr TqDebugLevel kDebug = TqDebugLevel::Debug;
constexpr TqDebugLevel kWarning = TqDebugLevel::Warning;
constexpr TqDebugLevel kCritical = TqDebugLevel::Critical;
// A level outside the three named ones, used to check the fallbacks: rules decide it like
// critical, the console line carries no level tag, and the sink reports it as UNKNOWN.
const TqDebugLevel kOutOfRange = static_cast<TqDebugLevel>(7);

// Builds the message directly instead of through TQ_LOG_AT, so no site decision is cached; the
// line goes out when message is destroyed at the end of this function.
void logRecord(TqDebugLevel level, const char* category, const std::string& text) {
    TqDebugMessage message(TqDebugContext{__FILE__, __LINE__, "logRecord", level, category});
    message << text;
}

// TQ_LOGGING_RULES counts only when it is set and non-empty; otherwise TQ_DEBUG_RULES is used, and
// the result may be null when neither is set.
const char* environmentRules() {
    const char* text = std::getenv("TQ_LOGGING_RULES");
    if (!text || !*text)
        text = std::getenv("TQ_DEBUG_RULES");
    return text;
}

// Collects the lines the logger hands to its listeners.
class LineCapture {
public:
    // Lines can be delivered from any thread that logs, so the vector is guarded by the mutex.
    LineCapture() {
        id_ = TqDebug::instance().addLineListener([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Removing the listener here keeps the logger from calling a lambda whose captured this has
    // already been destroyed.
    ~LineCapture() { TqDebug::instance().removeLineListener(id_); }
    // Returns a copy made under the lock, so callers can inspect it while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A line without its "[HHMMSS.uuuuuu] " prefix and final line feed; empty optional when the line
// does not have that shape.
std::optional<std::string> bodyOf(const std::string& line) {
    // Matches a six-digit, dot, six-digit stamp in brackets, one space, a body without line feeds,
    // and exactly one final line feed; for example "[120000.000001] [DEBUG] x\n" gives "[DEBUG]
    // x".
    static const std::regex shape(R"(^\[\d{6}\.\d{6}\] ([^\n]*)\n$)");
    std::smatch match;
    if (!std::regex_match(line, match, shape))
        return std::nullopt;
    return match[1].str();
}

// Each line keeps its own line feed so bodyOf can match it; a trailing piece without one is kept
// as is and later shows as malformed. For example "a\nb" gives {"a\n", "b"}, and empty text gives
// no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Bodies of every line of console output; a malformed line is returned as "MALFORMED: " + line.
std::vector<std::string> bodiesOf(const std::string& output) {
    // Malformed lines are marked rather than dropped, so a comparison failure shows the offending
    // text.
    std::vector<std::string> bodies;
    for (const std::string& line : splitLines(output)) {
        const auto body = bodyOf(line);
        bodies.push_back(body ? *body : "MALFORMED: " + line);
    }
    return bodies;
}

// The logger is process-wide: every test starts from the defaults with console output off and
// puts back what it changed.
class TqDebugTest : public ::testing::Test {
protected:
    // Console output is switched off so records do not mix with the test runner's output, and the
    // rules are cleared so only the level switches decide.
    void SetUp() override {
        TqDebug& log = TqDebug::instance();
        log.consoleOutput = false;
        log.setLoggingRules(nullptr);
    }
    // Puts the singleton back to its defaults, with the sink disabled, and finally reapplies the
    // rules the environment gave at startup.
    void TearDown() override {
        TqDebug& log = TqDebug::instance();
        log.debugEnabled = false;
        log.warningEnabled = true;
        log.criticalEnabled = true;
        // Log sites cache their decision, so after the level switches change the cached results
        // have to be dropped explicitly.
        log.invalidateCachedDecisions();
        log.appName = "UnknownApp";
        log.version = "0.0.1";
        log.consoleOutput = true;
        log.fileOutput = false;
        log.logFilePath.clear();
        log.filterEnabled = false;
        log.filterRegex = std::regex();
        log.setSink("", 0, false);
        log.setLoggingRules(environmentRules());
    }
};

// ---------------------------------------------------------------------------------------------
// Rules

TEST_F(TqDebugTest, RulesDecideByCategoryAndLevel) {
    struct Case {
        const char* rules;
        const char* category;
        TqDebugLevel level;
        bool expected;
    };
    // Each row gives a rule text, a category and a level, and whether a record with that category
    // and level passes.
    const Case cases[] = {
        // defaults: debug off, warning and critical on
        {"", "tq.core.io.tqtun", kDebug, false},
        {"", "tq.core.io.tqtun", kWarning, true},
        {"", "tq.core.io.tqtun", kCritical, true},
        // the text after the last "." is "*": the whole key is a debug pattern
        {"tq.core.io.*=true", "tq.core.io.tqtun", kDebug, true},
        {"tq.core.io.*=true", "tq.core.io.tqfile", kDebug, true},
        {"tq.core.io.*=true", "tq.core.runtime.tqthread", kDebug, false},
        {"tq.core.io.*=false", "tq.core.io.tqtun", kWarning, true},
        // level word and value are case-insensitive, spaces around key and value are trimmed
        {"tq.core.io.tqtun.debug = yes", "tq.core.io.tqtun", kDebug, true},
        {"tq.core.io.tqtun.debug = yes", "tq.core.io.tqfile", kDebug, false},
        {"tq.core.io.tqtun.DEBUG=ON", "tq.core.io.tqtun", kDebug, true},
        {"  tq.core.io.tqtun .debug =\tTRUE  ", "tq.core.io.tqtun", kDebug, true},
        {"tq.core.io.tqtun.ALL=on", "tq.core.io.tqtun", kDebug, true},
        // patterns are case-sensitive
        {"Tq.Core.IO.TqTun.debug=on", "tq.core.io.tqtun", kDebug, false},
        // level words
        {"*.warning=off", "tq.core.io.tqtun", kWarning, false},
        {"*.warning=off", "tq.core.io.tqtun", kCritical, true},
        {"*.critical=0", "tq.core.io.tqtun", kCritical, false},
        {"*.error=no", "tq.core.io.tqtun", kCritical, false},
        {"*.error=no", "tq.core.io.tqtun", kWarning, true},
        // a level outside 0..2 is decided like critical
        {"*.error=off", "tq.core.io.tqtun", kOutOfRange, false},
        {"*.warning=off", "tq.core.io.tqtun", kOutOfRange, true},
        // last matching rule wins
        {"*.all=off;tq.core.runtime.*.error=on", "tq.core.runtime.tqthread", kCritical, true},
        {"*.all=off;tq.core.runtime.*.error=on", "tq.core.runtime.tqthread", kWarning, false},
        {"*.all=off;tq.core.runtime.*.error=on", "tq.core.io.tqtun", kCritical, false},
        {"tq.core.runtime.*.error=on;*.all=off", "tq.core.runtime.tqthread", kCritical, false},
        {"*=on;*=off;*=1", "x", kDebug, true},
        // a pattern without "*" matches the whole name only
        {"tq.core.io=on", "tq.core.io", kDebug, true},
        {"tq.core.io=on", "tq.core.io.tqtun", kDebug, false},
        // an unknown level word makes the whole key a debug pattern
        {"tq.core.io.tqtun.verbose=on", "tq.core.io.tqtun", kDebug, false},
        {"tq.core.io.tqtun.verbose=on", "tq.core.io.tqtun.verbose", kDebug, true},
        {"tq.core.io.tqtun.verbose=off", "tq.core.io.tqtun.verbose", kWarning, true},
        // malformed rules are skipped, the rest still apply
        {"tq.core.io.tqtun.debug=maybe", "tq.core.io.tqtun", kDebug, false},
        {"tq.core.io.tqtun.debug", "tq.core.io.tqtun", kDebug, false},
        {"#tq.core.io.tqtun.debug=on", "tq.core.io.tqtun", kDebug, false},
        {"  # note ; tq.core.io.tqtun.debug=on", "tq.core.io.tqtun", kDebug, true},
        {"a=b=c", "a", kDebug, false},
        {"a=on=off", "a", kDebug, false},
        {"=on;.debug=on;*.all=on", "tq.core.io.tqtun", kDebug, true},
        {";;\n\n;", "tq.core.io.tqtun", kWarning, true},
        // separators: ";" and line feed; a carriage return is trimmed at the ends of a piece
        {"*.all=off\ntq.core.io.tqtun.warning=on", "tq.core.io.tqtun", kWarning, true},
        {"*.all=off\r\ntq.core.io.tqtun.warning=on\r\n", "tq.core.io.tqtun", kWarning, true},
        {"*.all=off\r\ntq.core.io.tqtun.warning=on\r\n", "tq.core.io.tqtun", kCritical, false},
        // wildcards: "*" is any run of bytes, back-tracking to the latest "*"
        {"*=on", "x", kDebug, true},
        {"**=on", "tq.core.io.tqtun", kDebug, true},
        {"tq.core.*.tqtun=on", "tq.core.io.tqtun", kDebug, true},
        {"tq.core.*.tqtun=on", "tq.core.io.tqfile", kDebug, false},
        {"tq.*.tqtun=on", "tq.core.tqtun.io.tqtun", kDebug, true},
        {"*tun=on", "tq.core.io.tqtun", kDebug, true},
        {"*a*b=on", "xaxab", kDebug, true},
        {"*a*b=on", "xaxabc", kDebug, false},
        {"a*=on", "ba", kDebug, false},
        {"tq.core.io.*=on", "tq.core.io.", kDebug, true},
        {"tq.core.io.?=on", "tq.core.io.x", kDebug, false},
    };
    TqDebug& log = TqDebug::instance();
    // Each setLoggingRules call replaces the previous rules as a whole, so every row is judged by
    // its own rule text alone.
    for (const Case& c : cases) {
        log.setLoggingRules(c.rules);
        EXPECT_EQ(TqDebug::isCategoryEnabled(c.category, c.level), c.expected)
            << "rules \"" << c.rules << "\", category " << c.category << ", level " << int(c.level);
    }
}

// Records whose category is null or empty pass every level, even under "*.all=off", while a named
// category under the same rule is dropped; so exactly two lines are expected.
TEST_F(TqDebugTest, RecordsWithoutCategoryAreNeverGated) {
    TqDebug::instance().setLoggingRules("*.all=off");
    for (TqDebugLevel level : {kDebug, kWarning, kCritical, kOutOfRange}) {
        EXPECT_TRUE(TqDebug::isCategoryEnabled(nullptr, level));
        EXPECT_TRUE(TqDebug::isCategoryEnabled("", level));
    }
    LineCapture capture;
    logRecord(kDebug, nullptr, "no category");
    logRecord(kDebug, "", "empty category");
    logRecord(kDebug, "tq.core.io.tqtun", "gated");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(bodyOf(lines[0]), "[DEBUG] no category");
    EXPECT_EQ(bodyOf(lines[1]), "[DEBUG] empty category");
}

// Counts how often the streamed expression of debugSite is evaluated, which shows whether the site
// built its record at all.
int streamedArguments = 0;
int countStreamed() {
    return ++streamedArguments;
}

// One fixed TQ_LOG_AT site, so its cached decision carries over from call to call.
void debugSite() {
    TQ_LOG_AT(TqDebugLevel::Debug, "tq.test.site") << "site " << countStreamed();
}

TEST_F(TqDebugTest, LogSiteFollowsRuleAndDefaultChanges) {
    TqDebug& log = TqDebug::instance();
    LineCapture capture;
    streamedArguments = 0;

    debugSite();
    debugSite(); // second call is answered from the site's cached decision
    EXPECT_EQ(streamedArguments, 0) << "a disabled site must not build its record";

    // setLoggingRules on its own refreshes the site's cached decision: the next call logs without
    // any invalidate.
    log.setLoggingRules("tq.test.site.debug=on");
    debugSite();
    EXPECT_EQ(streamedArguments, 1);

    // Both rules match the site, and the later, exact one turns it off, so the counter stays at 1.
    log.setLoggingRules("tq.test.*=on;tq.test.site=off");
    debugSite();
    EXPECT_EQ(streamedArguments, 1);

    // Turning on debugEnabled directly needs an explicit invalidateCachedDecisions before the site
    // sees it, unlike a rule change.
    log.setLoggingRules(nullptr);
    log.debugEnabled = true;
    log.invalidateCachedDecisions();
    debugSite();
    EXPECT_EQ(streamedArguments, 2);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The numbers are the counter values at the moment each record was built, which shows that the
    // disabled calls never evaluated their arguments.
    EXPECT_EQ(bodyOf(lines[0]), "[DEBUG] [tq.test.site] site 1");
    EXPECT_EQ(bodyOf(lines[1]), "[DEBUG] [tq.test.site] site 2");
}

// ---------------------------------------------------------------------------------------------
// Records and lines

TEST_F(TqDebugTest, LineCarriesStampTagCategoryAndCleanedMessage) {
    struct Case {
        TqDebugLevel level;
        const char* category;
        const char* message;
        const char* body;
    };
    // The last two rows show that a leading stamp and tag inside the message are removed, and that
    // a message made only of a stamp leaves an empty body after the category.
    const Case cases[] = {
        {kWarning, "tq.core.io.tqtun", "fd already open", "[WARNING] [tq.core.io.tqtun] fd already open"},
        {kCritical, "tq.core.io.tqtun", "boom", "[ERROR] [tq.core.io.tqtun] boom"},
        {kCritical, nullptr, "no category", "[ERROR] no category"},
        {kOutOfRange, "tq.core.io.tqtun", "odd level", "[tq.core.io.tqtun] odd level"},
        {kWarning, "tq.core.io.tqtun", "  [123456.654321] [ERROR]   boom", "[WARNING] [tq.core.io.tqtun] boom"},
        {kWarning, "tq.core.io.tqtun", "123456.654321", "[WARNING] [tq.core.io.tqtun] "},
    };
    // Each record produces one line, in logging order, so the lines can be matched to the rows by
    // index.
    LineCapture capture;
    for (const Case& c : cases)
        logRecord(c.level, c.category, c.message);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(bodyOf(lines[i]), cases[i].body) << lines[i];
}

// Streamed values are joined with no separator: 2.5 in its default form, and the trailing tab is
// kept.
TEST_F(TqDebugTest, MessageCollectsStreamedValuesVerbatim) {
    LineCapture capture;
    {
        TqDebugMessage message(TqDebugContext{__FILE__, __LINE__, "test", kWarning, "tq.test"});
        message << "a" << 1 << ' ' << std::string("b") << 2.5 << "\t";
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(bodyOf(lines[0]), "[WARNING] [tq.test] a1 b2.5\t");
}

// In order, the function removes leading space, tab, line feed and carriage return, then at most
// one stamp (bare or bracketed, exactly six digits, a dot and six digits), then at most one
// upper-case level tag and the whitespace after it. For example "[123456.654321] [DEBUG] [ERROR]
// boom" gives "[ERROR] boom".
TEST(TqDebugStatic, StripLeadingDecorations) {
    const std::pair<std::string, std::string> cases[] = {
        {"  [123456.654321] [ERROR]   boom", "boom"},
        {"123456.654321\t[ERROR] boom", "boom"},
        {"\n\r\t [WARNING]x", "x"},
        {"[DEBUG]\t \tx y ", "x y "},
        {"[DEBUG][ERROR] x", "[ERROR] x"},                     // one tag only
        {"[error] x", "[error] x"},                            // tags are case-sensitive
        {"123456.654321", ""},                                 // a bare stamp only
        {"[123456.654321]", ""},                               // a bracketed stamp only
        {"[123456.654321]123456.654321 x", "123456.654321 x"}, // one stamp only
        {"[123456.654321] [DEBUG] [ERROR] boom", "[ERROR] boom"},
        {"[12345.654321] x", "[12345.654321] x"}, // five digits: no stamp
        {"123456.65432a x", "123456.65432a x"},
        {"123456,654321 x", "123456,654321 x"},
        {"[123456.654321 x", "[123456.654321 x"},
        {"\v x", "\v x"}, // only space, tab, LF and CR lead
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(TqDebug::stripLeadingDecorations_(input), expected) << "input \"" << input << "\"";
}

TEST(TqDebugStatic, JsonEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"q\"b\\n\nc\x01", "q\\\"b\\\\n\\nc\\u0001"},
        {"\b\f\r\t", "\\b\\f\\r\\t"},
        {std::string("\0\x1f", 2), "\\u0000\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}, // UTF-8 passes unchanged
        {"/", "/"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(TqDebug::jsonEscape_(input), expected);
}

// ---------------------------------------------------------------------------------------------
// Console and environment, in fresh processes

// Writes every level of two categories; the runtime one through cached log sites.
TQ_CHILD_ENTRY(emitRecordsOfEveryLevel) {
    // Every level of one category logged directly, then every level of a second category logged
    // through cached sites, then one uncategorised debug record; the child's logger reads its
    // rules from the environment it starts with.
    for (TqDebugLevel level : {kDebug, kWarning, kCritical})
        logRecord(level, "tq.core.io.tqtun", "msg-" + std::to_string(int(level)));
    TQ_LOG_AT(TqDebugLevel::Debug, "tq.core.runtime.tqthread") << "site-0";
    TQ_LOG_AT(TqDebugLevel::Warning, "tq.core.runtime.tqthread") << "site-1";
    TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.runtime.tqthread") << "site-2";
    logRecord(kDebug, nullptr, "uncategorised");
    return 0;
}

// The expected output sends debug lines to stdout and warning and error lines to stderr. The
// uncategorised debug record shows up on stdout in every case, since records without a category
// are never gated.
TEST(TqDebugEnvironment, RulesComeFromTheEnvironment) {
    using Env = std::optional<std::string>;
    struct Case {
        Env loggingRules;
        Env debugRules;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    const std::vector<std::string> defaultErr = {
        "[WARNING] [tq.core.io.tqtun] msg-1", "[ERROR] [tq.core.io.tqtun] msg-2",
        "[WARNING] [tq.core.runtime.tqthread] site-1", "[ERROR] [tq.core.runtime.tqthread] site-2"};
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"[DEBUG] uncategorised"}, defaultErr},
        {"tq.core.io.*=true", std::nullopt, {"[DEBUG] [tq.core.io.tqtun] msg-0", "[DEBUG] uncategorised"}, defaultErr},
        // empty TQ_LOGGING_RULES falls back to TQ_DEBUG_RULES
        {"",
         "tq.core.runtime.tqthread.debug=on",
         {"[DEBUG] [tq.core.runtime.tqthread] site-0", "[DEBUG] uncategorised"},
         defaultErr},
        {std::nullopt,
         "*.warning=off",
         {"[DEBUG] uncategorised"},
         {"[ERROR] [tq.core.io.tqtun] msg-2", "[ERROR] [tq.core.runtime.tqthread] site-2"}},
        // a set TQ_LOGGING_RULES wins, even when it holds no valid rule
        {"#", "*.all=on", {"[DEBUG] uncategorised"}, defaultErr},
        {"tq.core.io.tqtun.debug=maybe", "*.all=on", {"[DEBUG] uncategorised"}, defaultErr},
        {"*.all=off;tq.core.runtime.*.error=on",
         "*.all=on",
         {"[DEBUG] uncategorised"},
         {"[ERROR] [tq.core.runtime.tqthread] site-2"}},
        {"*=on\r\n*.critical=off\r\n",
         std::nullopt,
         {"[DEBUG] [tq.core.io.tqtun] msg-0", "[DEBUG] [tq.core.runtime.tqthread] site-0", "[DEBUG] uncategorised"},
         {"[WARNING] [tq.core.io.tqtun] msg-1", "[WARNING] [tq.core.runtime.tqthread] site-1"}},
    };
    for (const Case& c : cases) {
        // Each case runs a fresh child process; a nullopt value leaves that variable unset, as the
        // "(unset)" label reflects.
        const auto result = tqtest::runChildEntry(
            "emitRecordsOfEveryLevel", {{"TQ_LOGGING_RULES", c.loggingRules}, {"TQ_DEBUG_RULES", c.debugRules}});
        const std::string label = "TQ_LOGGING_RULES=" + c.loggingRules.value_or("(unset)") +
                                  " TQ_DEBUG_RULES=" + c.debugRules.value_or("(unset)");
        ASSERT_TRUE(result.succeeded()) << label << "\n" << result.err;
        EXPECT_EQ(bodiesOf(result.out), c.out) << label;
        EXPECT_EQ(bodiesOf(result.err), c.err) << label;
    }
}

TQ_CHILD_ENTRY(emitOneWarning) {
    logRecord(kWarning, "tq.core.io.tqtun", "fd already open");
    return 0;
}

TEST(TqDebugEnvironment, StampIsLocalTimeWithMicroseconds) {
    // A fixed POSIX zone three hours east of UTC, so local time differs from UTC and needs no zone files.
    const std::time_t before = std::time(nullptr);
    const auto result = tqtest::runChildEntry(
        "emitOneWarning", {{"TZ", "TQT-3"}, {"TQ_LOGGING_RULES", std::nullopt}, {"TQ_DEBUG_RULES", std::nullopt}});
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(result.succeeded()) << result.err;
    // A warning goes to stderr only, so stdout stays empty.
    EXPECT_EQ(result.out, "");
    std::smatch match;
    static const std::regex shape(
        R"(^\[(\d\d)(\d\d)(\d\d)\.(\d{6})\] \[WARNING\] \[tq\.core\.io\.tqtun\] fd already open\n$)");
    ASSERT_TRUE(std::regex_match(result.err, match, shape)) << result.err;
    // The stamp's hour, minute and second become a second of the day, for example 031502 gives
    // 3*3600+15*60+2 = 11702.
    const long secondOfDay = std::stol(match[1]) * 3600 + std::stol(match[2]) * 60 + std::stol(match[3]);
    bool inWindow = false;
    // Any whole second from one before the child started to one after it ended is accepted,
    // shifted three hours to local time; for example t = 0 UTC gives 10800, a stamp of 030000.
    for (std::time_t t = before - 1; t <= after + 1; ++t)
        inWindow = inWindow || ((t + 3 * 3600) % 86400) == secondOfDay;
    EXPECT_TRUE(inWindow) << result.err;
}

// ---------------------------------------------------------------------------------------------
// File output, filter, listeners

TEST_F(TqDebugTest, FileOutputCreatesMissingDirectoriesAndAppends) {
    tqtest::TempDir dir;
    TqDebug& log = TqDebug::instance();
    log.fileOutput = true;
    // Four directory levels are missing, and the doubled slash is part of the path too.
    log.logFilePath = dir.file("a/b//c/d/run.log");
    LineCapture capture;
    logRecord(kWarning, "tq.core.io.tqfile", "first");
    logRecord(kCritical, "tq.core.io.tqfile", "second");

    // umask can only be read by setting it, so it is set to 0 and the old value is put straight
    // back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const char* sub : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
        struct stat info {};
        ASSERT_EQ(::stat(dir.file(sub).c_str(), &info), 0) << sub;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << sub;
        // Each created directory gets mode 0755 less the process umask.
        EXPECT_EQ(info.st_mode & 0777, 0755 & ~mask) << sub;
    }
    std::ifstream file(dir.file("a/b/c/d/run.log"), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The file holds exactly the bytes the listeners got, stamps included, appended in logging
    // order.
    EXPECT_EQ(content.str(), lines[0] + lines[1]);
}

TEST_F(TqDebugTest, FileOutputWithBareNameUsesWorkingDirectory) {
    tqtest::TempDir dir;
    // The chdir happens in a child process, so the test process keeps its own working directory.
    const auto result = tqtest::runInChild([&] {
        if (::chdir(dir.path().c_str()) != 0)
            return 2;
        TqDebug& log = TqDebug::instance();
        log.fileOutput = true;
        log.logFilePath = "bare.log";
        logRecord(kCritical, "tq.core.io.tqfile", "in the working directory");
        return 0;
    });
    ASSERT_TRUE(result.succeeded());
    std::ifstream file(dir.file("bare.log"), std::ios::binary);
    std::string line;
    std::getline(file, line);
    // getline removes the line feed, and bodyOf needs it, so it is put back.
    EXPECT_EQ(bodyOf(line + "\n"), "[ERROR] [tq.core.io.tqfile] in the working directory");
}

TEST_F(TqDebugTest, FileThatCannotBeOpenedLosesOnlyThatOutput) {
    tqtest::TempDir dir;
    // A regular file where a directory has to be created makes opening the log file fail.
    std::ofstream(dir.file("blocker")) << "a file where a directory is wanted";
    TqDebug& log = TqDebug::instance();
    log.fileOutput = true;
    log.logFilePath = dir.file("blocker/sub/run.log");
    LineCapture capture;
    logRecord(kWarning, "tq.core.io.tqfile", "still delivered");
    // Listeners still get the line when the file cannot be opened.
    EXPECT_EQ(capture.lines().size(), 1u);
}

// The filter is searched in the body, the line without its stamp, and a record that does not match
// reaches neither the listeners nor the file.
TEST_F(TqDebugTest, FilterSearchesTheBodyAndDropsEveryOutput) {
    tqtest::TempDir dir;
    TqDebug& log = TqDebug::instance();
    log.fileOutput = true;
    log.logFilePath = dir.file("filtered.log");
    log.filterEnabled = true;
    log.filterRegex = std::regex("tqtun", std::regex::ECMAScript);
    LineCapture capture;
    // "tqtun" is found in the category part of the body, so this record is kept and the tqfile one
    // is dropped.
    logRecord(kWarning, "tq.core.io.tqtun", "kept");
    logRecord(kWarning, "tq.core.io.tqfile", "dropped");

    // Anchored at the body: it would never match a line that starts with the stamp.
    log.filterRegex = std::regex(R"(^\[ERROR\] )", std::regex::ECMAScript);
    logRecord(kCritical, "tq.core.io.tqfile", "kept too");
    logRecord(kWarning, "tq.core.io.tqfile", "dropped too");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(bodyOf(lines[0]), "[WARNING] [tq.core.io.tqtun] kept");
    EXPECT_EQ(bodyOf(lines[1]), "[ERROR] [tq.core.io.tqfile] kept too");
    std::ifstream file(dir.file("filtered.log"), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), lines[0] + lines[1]);
}

TEST_F(TqDebugTest, ListenersGetEveryLineOutsideTheLockAndCanBeRemoved) {
    TqDebug& log = TqDebug::instance();
    std::vector<std::string> seen;
    // A listener that logs itself: it runs after the output lock is released, so this must not hang.
    const auto echo = log.addLineListener([&](const std::string& line) {
        seen.push_back(line);
        if (line.find("echo") == std::string::npos)
            logRecord(kWarning, "tq.test", "echo");
    });
    // An empty function is accepted as a listener and has to be skipped when lines are delivered.
    const auto empty = log.addLineListener({});
    LineCapture capture;

    logRecord(kWarning, "tq.test", "original");
    // The nested record arrives after the original, and the capture registered later sees both.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(bodyOf(seen[0]), "[WARNING] [tq.test] original");
    EXPECT_EQ(bodyOf(seen[1]), "[WARNING] [tq.test] echo");
    EXPECT_EQ(capture.lines().size(), 2u);

    log.removeLineListener(echo);
    log.removeLineListener(empty);
    logRecord(kWarning, "tq.test", "after removal");
    // After both removals, only the capture still grows.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(capture.lines().size(), 3u);
}

TEST_F(TqDebugTest, MessageDestructorSwallowsExceptions) {
    TqDebug& log = TqDebug::instance();
    // Every delivery throws from this listener, and the message's destructor must not let the
    // exception escape.
    const auto thrower = log.addLineListener([](const std::string&) { throw std::runtime_error("listener failed"); });
    EXPECT_NO_THROW({
        TqDebugMessage message(TqDebugContext{__FILE__, __LINE__, "test", kWarning, "tq.test"});
        message << "x";
    });
    log.removeLineListener(thrower);
}

// ---------------------------------------------------------------------------------------------
// TCP sink against a loopback listener

class LoopbackListener {
public:
    // Binds 127.0.0.1 on a free port; listens at once unless told otherwise.
    explicit LoopbackListener(bool listenNow = true, int backlog = 16) {
        // Binding port 0 makes the kernel choose a free port, which getsockname reads back. listen
        // is kept separate so a test can hold a port that still refuses connections.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listenNow)
            listen(backlog);
    }
    ~LoopbackListener() {
        for (int fd : accepted_)
            ::close(fd);
        ::close(fd_);
    }
    void listen(int backlog = 16) { ASSERT_EQ(::listen(fd_, backlog), 0); }
    // Taking the descriptor out of accepted_ keeps the destructor from closing it a second time.
    void closeConnection(int fd) {
        std::erase(accepted_, fd);
        ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    // A readable listening socket means a connection is waiting in the accept queue.
    bool hasPendingConnection(std::chrono::milliseconds wait) const {
        pollfd waiter{fd_, POLLIN, 0};
        return ::poll(&waiter, 1, int(wait.count())) == 1;
    }
    // The next connection, or -1 when none arrives in time. Closed with the listener.
    int accept(std::chrono::milliseconds wait = 5s) {
        if (!hasPendingConnection(wait))
            return -1;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// Whole lines from a connection, buffering any partial line between calls.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Reads until at least `count` lines are complete or the deadline passes; returns every
    // complete line read so far that was not returned before.
    std::vector<std::string> read(std::size_t count, std::chrono::milliseconds wait = 5s) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            std::size_t end;
            // Complete lines left over from earlier reads are handed out first, without their line
            // feeds.
            while ((end = pending_.find('\n')) != std::string::npos) {
                lines.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
            if (lines.size() >= count)
                break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiter{fd_, POLLIN, 0};
            // The loop stops when the deadline passes, when no data comes in the remaining time,
            // or when the peer closes or recv fails, so fewer lines than count may come back.
            if (left.count() <= 0 || ::poll(&waiter, 1, int(left.count())) != 1)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending_.append(buffer, std::size_t(n));
        }
        return lines;
    }

private:
    int fd_;
    std::string pending_;
};

// The reader is temporary, so any partial line left after the returned lines is thrown away, and
// more lines than count can be returned.
std::vector<std::string> readLines(int fd, std::size_t count) {
    return LineReader(fd).read(count);
}

using JsonMembers = std::vector<std::pair<std::string, std::string>>;

// Parses a compact JSON object whose values are all strings, keeping member order. Anything else
// (whitespace, other value types, raw control bytes, bad escapes) fails.
std::optional<JsonMembers> parseFlatJsonObject(const std::string& text) {
    std::size_t i = 0;
    // Reads a quoted string starting at i and leaves i just past its closing quote; it returns
    // false on a missing quote, a raw control byte or an unknown escape.
    auto parseString = [&](std::string& out) {
        if (i >= text.size() || text[i] != '"')
            return false;
        for (++i; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (++i >= text.size())
                return false;
            switch (text[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // Four hex digits have to follow, with at least one more byte after them for the
                // closing quote.
                if (i + 4 >= text.size())
                    return false;
                const unsigned value = std::stoul(text.substr(i + 1, 4), nullptr, 16);
                if (value >= 0x80)
                    return false; // not needed here
                out += char(value);
                i += 4;
                break;
            }
            default:
                return false;
            }
        }
        return false;
    };
    JsonMembers members;
    // The text must start with '{'. Members are "key":"value" pairs joined by ',' with no
    // whitespace anywhere.
    if (text.empty() || text[i++] != '{')
        return std::nullopt;
    while (true) {
        std::string key;
        std::string value;
        if (!parseString(key) || i >= text.size() || text[i++] != ':' || !parseString(value))
            return std::nullopt;
        members.emplace_back(std::move(key), std::move(value));
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        // The closing brace has to be the very last byte; anything after it fails.
        if (i + 1 == text.size() && text[i] == '}')
            return members;
        return std::nullopt;
    }
}

TEST_F(TqDebugTest, SinkSendsOneCompactJsonObjectPerRecord) {
    LoopbackListener listener;
    TqDebug& log = TqDebug::instance();
    // The quote in the name and the backslash in the version check that these fields are escaped
    // in the JSON.
    log.appName = "App \"Q\"";
    log.version = "1.2\\3";
    log.setSink("127.0.0.1", listener.port(), true);

    logRecord(kWarning, "tq.core.io.tqtun", "fd already open");
    logRecord(kCritical, nullptr, "q\"b\\ \n\x01 caf\xc3\xa9");
    logRecord(kOutOfRange, "tq.core.io.tqtun", "[DEBUG] odd");
    logRecord(kDebug, nullptr, "debug without category");

    // All four records were sent before this accept, so the connection is already waiting in the
    // listener's queue.
    const int connection = listener.accept();
    ASSERT_GE(connection, 0);
    const auto lines = readLines(connection, 4);
    ASSERT_EQ(lines.size(), 4u);
    // Members come in a fixed order. category is left out when the record has none, a leading tag
    // in the message is removed, and the out-of-range level shows as UNKNOWN.
    const JsonMembers expected[] = {
        {{"type", "log"},
         {"level", "WARNING"},
         {"category", "tq.core.io.tqtun"},
         {"appName", "App \"Q\""},
         {"version", "1.2\\3"},
         {"message", "fd already open"}},
        {{"type", "log"},
         {"level", "ERROR"},
         {"appName", "App \"Q\""},
         {"version", "1.2\\3"},
         {"message", "q\"b\\ \n\x01 caf\xc3\xa9"}},
        {{"type", "log"},
         {"level", "UNKNOWN"},
         {"category", "tq.core.io.tqtun"},
         {"appName", "App \"Q\""},
         {"version", "1.2\\3"},
         {"message", "odd"}},
        {{"type", "log"},
         {"level", "DEBUG"},
         {"appName", "App \"Q\""},
         {"version", "1.2\\3"},
         {"message", "debug without category"}},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto members = parseFlatJsonObject(lines[i]);
        ASSERT_TRUE(members.has_value()) << lines[i];
        EXPECT_EQ(*members, expected[i]) << lines[i];
    }
    EXPECT_EQ(lines[1], R"({"type":"log","level":"ERROR","appName":"App \"Q\"","version":"1.2\\3",)"
                        R"("message":"q\"b\\ \n\u0001 caf)"
                        "\xc3\xa9\"}");
}

TEST_F(TqDebugTest, SinkPeerClosingDoesNotRaiseSigpipeAndNextRecordReconnects) {
    struct sigaction previous {};
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaultAction, &previous); // a broken pipe would end this process

    LoopbackListener listener;
    TqDebug& log = TqDebug::instance();
    log.setSink("127.0.0.1", listener.port(), true);
    logRecord(kWarning, "tq.test", "first");
    const int first = listener.accept();
    ASSERT_GE(first, 0);
    ASSERT_EQ(readLines(first, 1).size(), 1u);
    listener.closeConnection(first);

    int second = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The closed peer may only be noticed on a later write, so records keep coming, for up to 10
    // s, until the logger opens a new connection.
    for (int i = 0; second < 0 && std::chrono::steady_clock::now() < deadline; ++i) {
        logRecord(kWarning, "tq.test", "after close " + std::to_string(i));
        if (listener.hasPendingConnection(10ms))
            second = listener.accept();
    }
    ASSERT_GE(second, 0) << "the logger never reconnected after the peer closed";
    logRecord(kWarning, "tq.test", "on the new connection");
    LineReader reader(second);
    bool found = false;
    // Records from the loop may come first on the new connection, so lines are read until the
    // wanted one appears or none arrive in time.
    while (!found) {
        const auto lines = reader.read(1);
        if (lines.empty())
            break;
        for (const std::string& line : lines)
            found = found || line.find("\"message\":\"on the new connection\"") != std::string::npos;
    }
    EXPECT_TRUE(found);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(TqDebugTest, SinkBacksOffAfterAFailedConnect) {
    // The socket is bound but not listening, so the first connect is refused.
    LoopbackListener listener(/*listenNow=*/false); // the port is reserved but refuses connections
    TqDebug& log = TqDebug::instance();
    LineCapture capture;
    log.setSink("127.0.0.1", listener.port(), true);
    const auto start = std::chrono::steady_clock::now();
    logRecord(kWarning, "tq.test", "refused");
    listener.listen();
    logRecord(kWarning, "tq.test", "during back-off");
    // A connect from the logger completes before logMessage returns, so nothing pending means no attempt.
    EXPECT_FALSE(listener.hasPendingConnection(0ms)) << "reconnected without waiting";

    int connection = -1;
    for (int i = 0; connection < 0 && std::chrono::steady_clock::now() - start < 10s; ++i) {
        logRecord(kWarning, "tq.test", "retry " + std::to_string(i));
        if (listener.hasPendingConnection(20ms))
            connection = listener.accept();
    }
    ASSERT_GE(connection, 0) << "the logger never retried";
    // The first retry has to come at least 900 ms after the failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    const auto lines = readLines(connection, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The first line on the connection is a retry record, so the records logged during the
    // back-off were not kept for the sink.
    EXPECT_NE(lines[0].find("\"message\":\"retry "), std::string::npos) << lines[0];
    // The other outputs were served all along.
    EXPECT_GE(capture.lines().size(), 3u);
}

TEST_F(TqDebugTest, SinkThatDoesNotAnswerCannotStallLogging) {
    // A full accept queue makes the kernel drop further connection requests, so a connect there hangs.
    LoopbackListener listener(true, 0);
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    TqDebug& log = TqDebug::instance();
    log.setSink("127.0.0.1", listener.port(), true);

    const auto start = std::chrono::steady_clock::now();
    logRecord(kWarning, "tq.test", "to a sink that does not answer");
    const auto firstRecord = std::chrono::steady_clock::now() - start;
    logRecord(kWarning, "tq.test", "while backing off");
    const auto secondRecord = std::chrono::steady_clock::now() - start - firstRecord;
    for (int fd : fillers)
        ::close(fd);
    // The first record may wait on the connect, but for less than 10 s.
    EXPECT_LT(firstRecord, 10s);
    // The second record falls inside the back-off, so it makes no new connect and returns within
    // 500 ms.
    EXPECT_LT(secondRecord, 500ms);
}

} // namespace
