#pragma once

#include "core/types/tqstring.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

// The pieces of the agent's own log that do not need the agent: the line format, and the log file's
// opening, writing and closing. The agent publishes each formatted line on its "logLine" channel and
// appends it to the open file; both happen on the agent's thread, which alone owns the file handle.
class OrvexAgentLog {
public:
    // "HH:MM:SS" in local time, two blanks, then the message. A carriage return or line feed inside the
    // message is written as the two characters "\r" or "\n", so that a message (which may carry text
    // from the network) can never start a line of its own that looks like one the agent wrote. A
    // message longer than kMaxMessage bytes is cut as excerpt() cuts, at that length: a line that
    // quotes outside text without its excerpt still stays bounded.
    static TqString formatLine(std::time_t now, TqString const& message);

    // The longest part of a text from the server or a peer that a log line repeats, and the longest
    // message a line holds.
    static constexpr std::size_t kMaxQuotedText = 1024;
    static constexpr std::size_t kMaxMessage = 8192;
    // `text` as a log line may quote it: whole up to `limit` bytes, else its first bytes up to that
    // length (never half a UTF-8 character) followed by "... (N bytes)".
    static TqString excerpt(TqString const& text, std::size_t limit = kMaxQuotedText);

    // Opens `path` for appending (relative to the working directory). A file that does not exist is
    // created readable and writable by its owner only; an existing one keeps its mode. A path whose last
    // component is a symbolic link is refused, so the agent can't be steered into writing elsewhere.
    // Null on failure, with the reason in `error` when given.
    static std::FILE* openFile(TqString const& path, TqString* error = nullptr);

    // Writes `line` and a line feed with one buffered write; no flush, so a busy log costs no system
    // call per line. A failed write is ignored: the line has already been published.
    static void appendLine(std::FILE* file, TqString const& line);

    // Flushes and closes the file and sets the handle to null; nothing for a null handle.
    static void closeFile(std::FILE*& file);
};

// The rate limit of one kind of log line that outside input or load can repeat (refusals, drops,
// unknown messages): the first line passes, then at most one per interval, and a line that passes
// after others were held back says how many. Not thread-safe: one owner thread.
class OrvexLogLimiter {
public:
    explicit OrvexLogLimiter(std::int64_t intervalMs = 1000) : intervalMs_(intervalMs) {}

    // True when a line may be written at `nowMs` (milliseconds of a steady clock); `suppressed`
    // receives the number held back since the last line written, which starts counting again.
    bool allow(std::int64_t nowMs, std::uint32_t& suppressed);

    // `line`, followed by "  [+N suppressed]" when N is above 0.
    static TqString annotate(TqString const& line, std::uint32_t suppressed);

private:
    std::int64_t intervalMs_;
    std::int64_t lastMs_ = 0;
    bool written_ = false;
    std::uint32_t held_ = 0;
};
