#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Level of a log record. Values outside 0..2 can reach the logger through casts; they are gated
// like Critical and printed without a tag.
enum class TqDebugLevel : int { Debug = 0, Warning = 1, Critical = 2 };

// Where a record comes from. Only level and category influence the output.
struct TqDebugContext {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    TqDebugLevel level = TqDebugLevel::Debug;
    const char* category = nullptr;
};

// The process-wide logger: category rules read once from TQ_LOGGING_RULES (or TQ_DEBUG_RULES),
// console, file, TCP sink and line-listener outputs.
//
// The public fields are settings written by start-up code before loops run; they are not locked.
// Deciding whether a category is enabled takes no mutex: the parsed rule list is published as an
// immutable snapshot and replaced as a whole.
class TqDebug {
public:
    struct CategoryRule {
        std::string pattern;
        std::uint8_t levelMask = 1;
        std::uint8_t enabled = 0;
    };
    struct LineListenerEntry {
        std::uint64_t id = 0;
        std::function<void(const std::string&)> callback;
    };

    static TqDebug& instance();

    // True when records of this level in this category are to be written. A null or empty
    // category is always enabled; otherwise the last matching rule wins over the level default.
    static bool isCategoryEnabled(const char* category, TqDebugLevel level);

    // Writes one record (gated again by isCategoryEnabled). Never reports failure.
    void logMessage(const TqDebugContext& context, const std::string& message);

    // Line listeners receive every written line after the output lock is released.
    std::uint64_t addLineListener(std::function<void(const std::string&)> callback);
    void removeLineListener(std::uint64_t id);

    // Rules are read from the environment once; this replaces them (tests, tools).
    void setLoggingRules(const char* text) { setLoggingRules_(text); }

    // Points the TCP sink somewhere else (or switches it off): drops the current connection and
    // any reconnection delay, so the next record connects afresh.
    void setSink(const std::string& host, std::uint16_t port, bool enabled);

    // Generation of the rule set; changes whenever rules or level defaults change, so call
    // sites may cache their decision (see TQ_LOG_AT).
    // Acquire: rules read after it are not read ahead of it.
    static std::uint32_t rulesGeneration() { return generation_.load(std::memory_order_acquire); }
    // Call after changing debugEnabled / warningEnabled / criticalEnabled at run time.
    void invalidateCachedDecisions() { generation_.fetch_add(1, std::memory_order_release); }

    static std::string stripLeadingDecorations_(std::string text);
    static std::string jsonEscape_(const std::string& text);

    ~TqDebug();

    bool debugEnabled = false;
    bool warningEnabled = true;
    bool criticalEnabled = true;
    std::string appName = "UnknownApp";
    std::string version = "0.0.1";
    bool consoleOutput = true;
    bool fileOutput = false;
    std::string logFilePath;
    bool filterEnabled = false;
    std::string filterPattern;
    std::regex filterRegex;
    std::string sinkHost;
    std::uint16_t sinkPort = 0;
    bool sinkEnabled = false;
    std::vector<LineListenerEntry> lineListeners; // change only under outputMutex_ (use the add/remove calls)

private:
    TqDebug();
    TqDebug(const TqDebug&) = delete;
    TqDebug& operator=(const TqDebug&) = delete;

    using RuleList = std::vector<CategoryRule>;

    void setLoggingRules_(const char* text);
    bool isEnabled_(const char* category, TqDebugLevel level) const;
    void writeFile_(const std::string& line);
    void sendToSink_locked_(const std::string& record);
    bool connectSink_locked_();
    void closeSink_locked_();

    static void trimAscii_(std::string& text);
    static std::string toLowerAsciiCopy_(const std::string& text);
    static bool patternMatches_(const char* pattern, const char* category);

    std::mutex outputMutex_;
    std::mutex rulesMutex_;                     // serialises rule replacement
    std::atomic<const RuleList*> rules_{nullptr}; // immutable snapshot, read without a lock
    std::vector<std::unique_ptr<RuleList>> retiredRules_; // kept alive: readers may still scan them
    int sinkSocket_ = -1;
    bool sinkConnected_ = false;
    std::int64_t sinkRetryAtMs_ = 0; // steady-clock time before which no reconnect is tried
    std::int64_t sinkBackoffMs_ = 0;
    std::uint64_t nextListenerId_ = 1;

    static std::atomic<std::uint32_t> generation_;
};

// One record: streamed text is collected and written when the message is destroyed.
class TqDebugMessage {
public:
    explicit TqDebugMessage(const TqDebugContext& context) : context(context) {}
    ~TqDebugMessage();
    TqDebugMessage(const TqDebugMessage&) = delete;
    TqDebugMessage& operator=(const TqDebugMessage&) = delete;

    template <typename T>
    TqDebugMessage& operator<<(const T& value) {
        stream << value;
        return *this;
    }

    TqDebugContext context;
    std::ostringstream stream;
};

// A log site's cached decision: one relaxed load and a compare while the rules do not change.
struct TqDebugSiteCache_ {
    std::atomic<std::uint32_t> state{0}; // (generation << 1) | enabled; 0 = not decided yet
    bool enabled(const char* category, TqDebugLevel level) {
        const std::uint32_t s = state.load(std::memory_order_relaxed);
        if ((s >> 1) == TqDebug::rulesGeneration())
            return (s & 1u) != 0;
        return decide_(category, level);
    }
    bool decide_(const char* category, TqDebugLevel level);
};

// Log site with a literal category, e.g. TQ_LOG_AT(TqDebugLevel::Warning, "tq.core.io.tqtun") << "x";
// The record is only built when the category is enabled. The category must be a string literal
// (the "" concatenation enforces it) because the site caches its decision.
#define TQ_LOG_AT(level, category)                                                                        \
    for (bool tq_log_on_ = [] {                                                                           \
             static TqDebugSiteCache_ tq_site_;                                                           \
             return tq_site_.enabled("" category "", (level));                                           \
         }();                                                                                             \
         tq_log_on_; tq_log_on_ = false)                                                                  \
    ::TqDebugMessage(::TqDebugContext{__FILE__, __LINE__, __func__, (level), "" category ""})

#define tqDebugC(category) TQ_LOG_AT(TqDebugLevel::Debug, category)
#define tqWarningC(category) TQ_LOG_AT(TqDebugLevel::Warning, category)
#define tqCriticalC(category) TQ_LOG_AT(TqDebugLevel::Critical, category)
