/*
 * Formats the agent's log lines, cuts quoted text at a UTF-8 character boundary, and opens,
 * appends to and closes the log file through stdio on top of a descriptor opened with POSIX flags.
 * The caller owns the FILE handle and passes it to each call; closeFile nulls it, so a second
 * close does nothing. OrvexLogLimiter keeps the time of the last written line and a count of lines
 * held back since then, and annotate() appends that count to the next line that passes.
 */
#include "agent/orvexagentlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

TqString OrvexAgentLog::formatLine(std::time_t now, TqString const& message) {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = stamp;
    line += "  ";
    // The cut copy lives in a named local so that the view taken on the next line points into a
    // string that outlives the loop. A 10000-byte message becomes at most its first 8192 bytes
    // followed by "... (10000 bytes)".
    const TqString cut = message.size() > kMaxMessage ? excerpt(message, kMaxMessage) : TqString();
    const std::string_view text = message.size() > kMaxMessage ? cut.view() : message.view();
    line.reserve(line.size() + text.size());
    for (char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return TqString(std::move(line));
}

TqString OrvexAgentLog::excerpt(TqString const& text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    // Reading data()[cut] stays in range because size exceeds limit here. Example: with limit 5
    // and "abcd" followed by the two bytes C3 A9, byte 5 (A9) is a continuation byte, so cut moves
    // back to 4 and only "abcd" is kept.
    std::size_t cut = limit;
    // Back to the start of the character the cut falls in: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text.data()[cut]) & 0xC0) == 0x80)
        --cut;
    return TqString(text.data(), cut) + "... (" + TqString::number(static_cast<unsigned long long>(text.size())) +
           " bytes)";
}

std::FILE* OrvexAgentLog::openFile(TqString const& path, TqString* error) {
    const auto fail = [&](int code) -> std::FILE* {
        if (error)
            *error = TqString(std::strerror(code));
        return nullptr;
    };
    if (path.isEmpty())
        return fail(ENOENT);
    // O_CLOEXEC keeps the log descriptor out of any program this process later executes; the 0600
    // mode only applies when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        // errno is saved first because close() may overwrite it.
        const int code = errno;
        ::close(fd);
        return fail(code);
    }
    return file;
}

void OrvexAgentLog::appendLine(std::FILE* file, TqString const& line) {
    if (!file)
        return;
    std::string text = line.toStdString();
    text += '\n';
    (void)std::fwrite(text.data(), 1, text.size(), file);
}

void OrvexAgentLog::closeFile(std::FILE*& file) {
    if (!file)
        return;
    std::fflush(file);
    std::fclose(file);
    file = nullptr;
}

bool OrvexLogLimiter::allow(std::int64_t nowMs, std::uint32_t& suppressed) {
    // Example with a 1000 ms interval: lines at 0, 300, 700 and 1200 ms give true, false, false,
    // true, and the call at 1200 reports suppressed = 2. held_ stops at UINT32_MAX instead of
    // wrapping to 0.
    if (written_ && nowMs - lastMs_ < intervalMs_) {
        if (held_ < UINT32_MAX)
            ++held_;
        // A refused call always reports 0, so a caller never adds a stale count to a line it does
        // not write.
        suppressed = 0;
        return false;
    }
    written_ = true;
    lastMs_ = nowMs;
    suppressed = held_;
    held_ = 0;
    return true;
}

TqString OrvexLogLimiter::annotate(TqString const& line, std::uint32_t suppressed) {
    if (suppressed == 0)
        return line;
    return line + "  [+" + TqString::number(static_cast<unsigned long long>(suppressed)) + " suppressed]";
}
