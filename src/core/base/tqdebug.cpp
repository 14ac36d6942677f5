/*
 * Process-wide logger. Filtering rules come from the environment as a lock-free list snapshot that
 * isEnabled_ reads, and a generation counter lets per-call-site caches know when to decide again.
 * logMessage formats each record under the output mutex: it strips earlier decorations, adds a
 * time stamp, level and category, then writes to the console, a file and an optional TCP sink as
 * one JSON line. Registered line listeners are called after the lock is released. The sink
 * connects lazily, with bounded time and growing back-off.
 */
#include "core/base/tqdebug.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

// A connect to the sink, and each send on it, may take this long at most: the output lock is held
// meanwhile, so a sink that does not answer must not stall every logging thread for longer.
constexpr int kSinkIoTimeoutMs = 1000;
// Back-off runs 1, 2, 4, 8, 16, 32 and then 60 seconds, capped there.
constexpr std::int64_t kSinkFirstBackoffMs = 1000;
constexpr std::int64_t kSinkMaxBackoffMs = 60000;

// Whitespace and case as the POSIX locale defines them, whatever locale the process has set.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Checks 13 characters from `at`: six digits, a dot at offset 6, and six digits, as in
// "142530.123456". Callers must make sure that many characters exist.
bool isStamp(const std::string& text, std::size_t at) {
    for (std::size_t i = 0; i < 13; ++i) {
        const char c = text[at + i];
        if (i == 6 ? c != '.' : !isDigit(c))
            return false;
    }
    return true;
}

void eraseLeadingBlanks(std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && (text[n] == ' ' || text[n] == '\t'))
        ++n;
    text.erase(0, n);
}

// The steady clock keeps retry times unaffected by wall-clock changes.
std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Critical is tagged "[ERROR]". stripLeadingDecorations_ removes these same three tags.
const char* levelTag(TqDebugLevel level) {
    switch (level) {
    case TqDebugLevel::Debug:
        return "[DEBUG] ";
    case TqDebugLevel::Warning:
        return "[WARNING] ";
    case TqDebugLevel::Critical:
        return "[ERROR] ";
    }
    return "";
}

const char* levelName(TqDebugLevel level) {
    switch (level) {
    case TqDebugLevel::Debug:
        return "DEBUG";
    case TqDebugLevel::Warning:
        return "WARNING";
    case TqDebugLevel::Critical:
        return "ERROR";
    }
    return "UNKNOWN";
}

// Local time of day with microseconds and no date. Example: 14:25:30.123456 gives "142530.123456".
std::string timeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nanos = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    const time_t seconds = time_t(nanos / 1000000000);
    tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d.%06lld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>((nanos / 1000) % 1000000));
    return buffer;
}

// Connects one resolved address within the time bound; returns the blocking socket or -1.
int connectWithTimeout(const addrinfo* address) {
    // The socket is non-blocking so that the connect can be bounded by poll.
    const int fd =
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0)
        return -1;
    bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    // EINPROGRESS means the connect continues in the background. Writability within the timeout,
    // together with a zero SO_ERROR, means it succeeded. An EINTR restarts poll with the full
    // timeout.
    if (!connected && errno == EINPROGRESS) {
        pollfd waiter{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiter, 1, kSinkIoTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        ::close(fd);
        return -1;
    }
    // Back to blocking for send, which SO_SNDTIMEO bounds instead. 1000 ms becomes a timeval of
    // {1, 0}.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval sendTimeout{kSinkIoTimeoutMs / 1000, (kSinkIoTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    return fd;
}

} // namespace

// Rises by one each time the rules are replaced. decide_ packs it with the verdict.
std::atomic<std::uint32_t> TqDebug::generation_{1};

TqDebug& TqDebug::instance() {
    // Never destroyed: threads that outlive main() and destructors of other statics may still log
    // while the process exits. Exit only closes the sink connection.
    static TqDebug* const logger = [] {
        // At exit the sink is disabled and closed under the output lock, while the object itself
        // stays usable for console and file output.
        auto* created = new TqDebug();
        std::atexit([] {
            TqDebug& self = instance();
            std::lock_guard<std::mutex> lock(self.outputMutex_);
            self.sinkEnabled = false;
            self.closeSink_locked_();
        });
        return created;
    }();
    return *logger;
}

TqDebug::TqDebug() {
    // TQ_LOGGING_RULES wins. TQ_DEBUG_RULES is read only when the first is unset or empty.
    const char* text = std::getenv("TQ_LOGGING_RULES");
    if (!text || !*text)
        text = std::getenv("TQ_DEBUG_RULES");
    if (text && *text)
        setLoggingRules_(text);
}

TqDebug::~TqDebug() {
    closeSink_locked_();
}

// A record without a category is always enabled, and no rule is consulted.
bool TqDebug::isCategoryEnabled(const char* category, TqDebugLevel level) {
    if (!category || !*category)
        return true;
    return instance().isEnabled_(category, level);
}

// Starts from the level's global flag, then applies every rule that covers this level and matches,
// so the last matching rule wins. Example: with "net.*=false;net.tls.debug=true", debug for
// "net.tls" is on and warning stays at warningEnabled, since both rules cover only debug.
bool TqDebug::isEnabled_(const char* category, TqDebugLevel level) const {
    bool result;
    std::uint8_t bit;
    switch (level) {
    case TqDebugLevel::Debug:
        result = debugEnabled;
        bit = 1;
        break;
    case TqDebugLevel::Warning:
        result = warningEnabled;
        bit = 2;
        break;
    default:
        result = criticalEnabled;
        bit = 4;
        break;
    }
    if (const RuleList* rules = rules_.load(std::memory_order_acquire)) {
        for (const CategoryRule& rule : *rules) {
            if ((rule.levelMask & bit) && patternMatches_(rule.pattern.c_str(), category))
                result = rule.enabled != 0;
        }
    }
    return result;
}

bool TqDebugSiteCache_::decide_(const char* category, TqDebugLevel level) {
    // The generation is read before the rules: a decision made against rules that change meanwhile
    // is stored under the old generation and so is made again on the next call.
    const std::uint32_t generation = TqDebug::rulesGeneration();
    const bool enabled = TqDebug::isCategoryEnabled(category, level);
    // Bit 0 holds the verdict, and the higher bits hold the generation it was made under.
    state.store((generation << 1) | (enabled ? 1u : 0u), std::memory_order_relaxed);
    return enabled;
}

// Entries are separated by ';' or a newline, and entries starting with '#' are skipped. A value
// outside the listed words drops the whole entry.
void TqDebug::setLoggingRules_(const char* text) {
    auto rules = std::make_unique<RuleList>();
    if (text && *text) {
        const std::string all(text);
        std::size_t start = 0;
        // `<=` lets the piece after the last separator, possibly empty, be processed too.
        while (start <= all.size()) {
            std::size_t end = all.find_first_of(";\n", start);
            if (end == std::string::npos)
                end = all.size();
            std::string piece = all.substr(start, end - start);
            start = end + 1;

            trimAscii_(piece);
            if (piece.empty() || piece[0] == '#')
                continue;
            const std::size_t equals = piece.find('=');
            if (equals == std::string::npos)
                continue;
            std::string key = piece.substr(0, equals);
            std::string value = piece.substr(equals + 1);
            trimAscii_(key);
            trimAscii_(value);
            value = toLowerAsciiCopy_(value);
            if (key.empty())
                continue;

            std::uint8_t enabled;
            if (value == "1" || value == "true" || value == "on" || value == "yes")
                enabled = 1;
            else if (value == "0" || value == "false" || value == "off" || value == "no")
                enabled = 0;
            else
                continue;

            // A key without a level suffix affects debug output only.
            std::uint8_t mask = 1;
            std::string pattern = key;
            const std::size_t dot = key.rfind('.');
            if (dot != std::string::npos) {
                const std::string word = toLowerAsciiCopy_(key.substr(dot + 1));
                std::uint8_t wordMask = 0;
                if (word == "debug")
                    wordMask = 1;
                else if (word == "warning")
                    wordMask = 2;
                else if (word == "error" || word == "critical")
                    wordMask = 4;
                else if (word == "all")
                    wordMask = 7;
                // An unknown suffix stays part of the pattern. Example: "net.tls=off" has the
                // pattern "net.tls" with the debug mask, and "tq.*.all=off" has "tq.*" with mask
                // 7.
                if (wordMask) {
                    mask = wordMask;
                    pattern = key.substr(0, dot);
                }
            }
            // Trimmed again because "net .debug" would otherwise leave "net " as the pattern.
            trimAscii_(pattern);
            if (pattern.empty())
                continue;
            rules->push_back(CategoryRule{std::move(pattern), mask, enabled});
        }
    }

    // The store uses release ordering and the generation is bumped after it, so a cache that sees
    // the new generation also sees the new list.
    std::lock_guard<std::mutex> lock(rulesMutex_);
    rules_.store(rules.get(), std::memory_order_release);
    // Readers scan a snapshot without a lock, so an old list is never freed while the logger
    // lives; rules are replaced only at start-up and by tests.
    retiredRules_.push_back(std::move(rules));
    generation_.fetch_add(1, std::memory_order_release);
}

void TqDebug::trimAscii_(std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
}

std::string TqDebug::toLowerAsciiCopy_(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return lower;
}

// Case-sensitive glob in which only '*' is special, matching any run of characters, dots included.
// On a mismatch the last star absorbs one more character and matching resumes. Example: "tq.*.x"
// matches "tq.a.b.x".
bool TqDebug::patternMatches_(const char* pattern, const char* category) {
    const char* p = pattern;
    const char* c = category;
    const char* star = nullptr;
    const char* starCategory = nullptr;
    while (*c) {
        if (*p == '*') {
            star = p++;
            starCategory = c;
        } else if (*p == *c) {
            ++p;
            ++c;
        } else if (star) {
            p = star + 1;
            c = ++starCategory;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "net*" matches "net".
    while (*p == '*')
        ++p;
    return *p == '\0';
}

// Removes leading whitespace, then one time stamp, bracketed or bare, then one level tag. A
// message that already carries them therefore does not show them twice.
std::string TqDebug::stripLeadingDecorations_(std::string text) {
    std::size_t lead = 0;
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t' || text[lead] == '\n' || text[lead] == '\r'))
        ++lead;
    text.erase(0, lead);

    // The check on text[14] needs 15 characters, and isStamp then reads offsets 1 to 13.
    if (text.size() >= 15 && text[0] == '[' && text[14] == ']' && isStamp(text, 1)) {
        text.erase(0, 15);
        eraseLeadingBlanks(text);
    } else if (text.size() >= 13 && isStamp(text, 0)) {
        text.erase(0, 13);
        eraseLeadingBlanks(text);
    }

    for (const char* tag : {"[DEBUG]", "[WARNING]", "[ERROR]"}) {
        const std::string_view view(tag);
        if (text.compare(0, view.size(), view) == 0) {
            text.erase(0, view.size());
            eraseLeadingBlanks(text);
            break;
        }
    }
    return text;
}

std::string TqDebug::jsonEscape_(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(byte));
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

void TqDebug::logMessage(const TqDebugContext& context, const std::string& message) {
    const bool hasCategory = context.category && *context.category;
    // The rule check runs before the mutex is taken, so a disabled record costs no lock.
    if (hasCategory && !isEnabled_(context.category, context.level))
        return;

    std::vector<std::function<void(const std::string&)>> listeners;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        const std::string cleaned = stripLeadingDecorations_(message);
        const std::string stamp = timeStamp();

        std::string body = levelTag(context.level);
        if (hasCategory) {
            body += '[';
            body += context.category;
            body += "] ";
        }
        body += cleaned;

        // The filter sees the level, category and message but not the time stamp. A line it
        // rejects reaches no output and no listener.
        if (filterEnabled && !std::regex_search(body, filterRegex))
            return;

        line.reserve(stamp.size() + body.size() + 4);
        line += '[';
        line += stamp;
        line += "] ";
        line += body;
        line += '\n';

        if (consoleOutput) {
            // Debug goes to stdout, warnings and errors to stderr, and each write is flushed so
            // that interleaving follows the order of logging.
            FILE* stream = context.level == TqDebugLevel::Debug ? stdout : stderr;
            std::fwrite(line.data(), 1, line.size(), stream);
            std::fflush(stream);
        }
        if (fileOutput && !logFilePath.empty())
            writeFile_(line);
        // The sink receives one JSON object per line, using the cleaned message without time stamp
        // or tags.
        if (sinkEnabled && !sinkHost.empty() && sinkPort != 0) {
            std::string record = "{\"type\":\"log\",\"level\":\"";
            record += levelName(context.level);
            record += '"';
            if (hasCategory) {
                record += ",\"category\":\"";
                record += jsonEscape_(context.category);
                record += '"';
            }
            record += ",\"appName\":\"" + jsonEscape_(appName) + '"';
            record += ",\"version\":\"" + jsonEscape_(version) + '"';
            record += ",\"message\":\"" + jsonEscape_(cleaned) + "\"}\n";
            sendToSink_locked_(record);
        }
        // Callbacks are copied under the lock and run after it is released. outputMutex_ is not
        // recursive, so a callback that logs or removes a listener would otherwise deadlock.
        for (const LineListenerEntry& entry : lineListeners) {
            if (entry.callback)
                listeners.push_back(entry.callback);
        }
    }
    for (const auto& callback : listeners)
        callback(line);
}

// Ids come from a counter, so removing one listener never affects another.
std::uint64_t TqDebug::addLineListener(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    const std::uint64_t id = nextListenerId_++;
    lineListeners.push_back(LineListenerEntry{id, std::move(callback)});
    return id;
}

void TqDebug::removeLineListener(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::erase_if(lineListeners, [id](const LineListenerEntry& entry) { return entry.id == id; });
}

// Clearing the back-off lets a new target be tried on the very next record.
void TqDebug::setSink(const std::string& host, std::uint16_t port, bool enabled) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    closeSink_locked_();
    sinkRetryAtMs_ = 0;
    sinkBackoffMs_ = 0;
    sinkHost = host;
    sinkPort = port;
    sinkEnabled = enabled;
}

// Creates each missing parent directory before opening the file. Example: "/var/log/a/b.log" tries
// "/var", "/var/log" and "/var/log/a", and stops at the first failure other than EEXIST. The file
// is opened in append mode and closed for each line.
void TqDebug::writeFile_(const std::string& line) {
    const std::size_t slash = logFilePath.find_last_of("/\\");
    if (slash != std::string::npos) {
        // For "/x.log" the directory is "/" itself.
        std::string directory = slash == 0 ? logFilePath.substr(0, 1) : logFilePath.substr(0, slash);
        std::replace(directory.begin(), directory.end(), '\\', '/');
        std::string prefix;
        std::size_t position = 0;
        if (!directory.empty() && directory[0] == '/') {
            prefix = "/";
            position = 1;
        }
        while (position < directory.size()) {
            if (directory[position] == '/') {
                ++position;
                continue;
            }
            std::size_t next = directory.find('/', position);
            if (next == std::string::npos)
                next = directory.size();
            if (!prefix.empty() && prefix.back() != '/')
                prefix += '/';
            prefix.append(directory, position, next - position);
            position = next;
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
                break;
        }
    }
    if (FILE* file = std::fopen(logFilePath.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

// Connects lazily. A failed or short send closes the socket and loses the record, and the next
// record tries to reconnect, subject to the back-off.
void TqDebug::sendToSink_locked_(const std::string& record) {
    if (!sinkConnected_ || sinkSocket_ < 0) {
        closeSink_locked_();
        if (!connectSink_locked_())
            return;
    }
    std::size_t sent = 0;
    while (sent < record.size()) {
        const ssize_t n = ::send(sinkSocket_, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            closeSink_locked_();
            return;
        }
        sent += std::size_t(n);
    }
}

// Tries each resolved address in order until one connects.
bool TqDebug::connectSink_locked_() {
    // After a failed attempt the sink is left alone for a while (doubling up to a minute), so a sink
    // that cannot be reached costs one bounded attempt now and then instead of one per record.
    const std::int64_t now = steadyNowMs();
    if (now < sinkRetryAtMs_)
        return false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* addresses = nullptr;
    const std::string port = std::to_string(sinkPort);
    int fd = -1;
    if (::getaddrinfo(sinkHost.c_str(), port.c_str(), &hints, &addresses) == 0) {
        for (const addrinfo* address = addresses; address && fd < 0; address = address->ai_next)
            fd = connectWithTimeout(address);
        ::freeaddrinfo(addresses);
    }
    if (fd < 0) {
        // Example: successive failures wait 1 s, 2 s, 4 s and so on, capped at 60 s. A success
        // resets the back-off to zero.
        sinkBackoffMs_ = sinkBackoffMs_ == 0 ? kSinkFirstBackoffMs : std::min(sinkBackoffMs_ * 2, kSinkMaxBackoffMs);
        sinkRetryAtMs_ = steadyNowMs() + sinkBackoffMs_;
        return false;
    }
    sinkSocket_ = fd;
    sinkConnected_ = true;
    sinkBackoffMs_ = 0;
    sinkRetryAtMs_ = 0;
    return true;
}

void TqDebug::closeSink_locked_() {
    if (sinkSocket_ >= 0)
        ::close(sinkSocket_);
    sinkSocket_ = -1;
    sinkConnected_ = false;
}

// The message is emitted when the stream object is destroyed, at the end of the logging statement.
TqDebugMessage::~TqDebugMessage() {
    try {
        TqDebug::instance().logMessage(context, stream.str());
    } catch (...) {
        // A record is never worth an exception escaping a destructor.
    }
}
