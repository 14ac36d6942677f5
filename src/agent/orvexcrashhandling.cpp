#include "agent/orvexcrashhandling.h"

#include "core/base/tqdebug.h"
#include "core/platform/tqcrashhandler.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

constexpr const char* kAppName = "OrvexVpnAgent";
constexpr const char* kCrashCategory = "orvex.client.agent.crash";

// What the abort and terminate handlers need, prepared at installation. The handlers write their
// record themselves instead of going through the logger: an abort may interrupt a thread that holds
// the logger's lock (or is inside malloc), and waiting for that lock would hang the process instead
// of leaving a report. So they take no lock, allocate nothing and format into fixed buffers.
struct CrashLogTarget {
    char runtimeLogPath[PATH_MAX] = {};
    long utcOffsetSeconds = 0;
};

CrashLogTarget& crashLogTarget() {
    static CrashLogTarget target;
    return target;
}

long currentUtcOffset() {
    ::tzset();
    const time_t now = ::time(nullptr);
    tm local{};
    return ::localtime_r(&now, &local) ? local.tm_gmtoff : 0;
}

// A line in a fixed buffer; what does not fit is cut off. Signal-safe.
struct LineBuffer {
    char data[1024];
    std::size_t size = 0;

    void add(const char* text) {
        while (text && *text && size < sizeof data - 1)
            data[size++] = *text++;
    }
    void addDigits(long value, int width) {
        char digits[24];
        int n = 0;
        unsigned long magnitude = value < 0 ? 0UL : static_cast<unsigned long>(value);
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0 && n < int(sizeof digits));
        while (n < width && n < int(sizeof digits))
            digits[n++] = '0';
        while (n > 0 && size < sizeof data - 1)
            data[size++] = digits[--n];
    }
};

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= std::size_t(n);
    }
}

// The logger's error record, "[HHMMSS.uuuuuu] [ERROR] [<category>] <text><detail>", written to
// standard error and appended to the runtime log, when the category is on at error level (deciding
// that reads an immutable rule snapshot and takes no lock). Signal-safe.
void writeCrashRecord(const char* text, const char* detail) {
    if (!TqDebug::isCategoryEnabled(kCrashCategory, TqDebugLevel::Critical))
        return;
    const CrashLogTarget& target = crashLogTarget();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long seconds = long((static_cast<long long>(now.tv_sec) + target.utcOffsetSeconds) % 86400);
    if (seconds < 0)
        seconds += 86400;

    LineBuffer line;
    line.add("[");
    line.addDigits(seconds / 3600, 2);
    line.addDigits(seconds / 60 % 60, 2);
    line.addDigits(seconds % 60, 2);
    line.add(".");
    line.addDigits(now.tv_nsec / 1000, 6);
    line.add("] [ERROR] [");
    line.add(kCrashCategory);
    line.add("] ");
    line.add(text);
    line.add(detail);
    line.data[line.size++] = '\n';

    writeAll(STDERR_FILENO, line.data, line.size);
    if (target.runtimeLogPath[0]) {
        const int fd = ::open(target.runtimeLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, line.data, line.size);
            ::close(fd);
        }
    }
}

// The null store is the point, so the undefined-behaviour checker must not stop it first.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void faultNow() {
    // Inside a signal handler SIGSEGV may be blocked (a handler installed with a full mask, as
    // run-time checkers do): a blocked SIGSEGV would kill the process before the report is written.
    sigset_t segv;
    ::sigemptyset(&segv);
    ::sigaddset(&segv, SIGSEGV);
    ::pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
    // Through a volatile pointer so the store is neither folded into a trap nor dropped: the
    // SIGSEGV it raises is what writes the report.
    volatile std::int32_t* volatile target = nullptr;
    *target = 0;
    __builtin_trap();
}

void signalAbortHandler_(int) {
    writeCrashRecord("Abort signal raised in OrvexVpnAgent", "");
    faultNow();
}

void terminateHandler_() {
    const char* description = "Unhandled termination";
    std::exception_ptr inFlight = std::current_exception();
    if (inFlight) {
        try {
            std::rethrow_exception(inFlight);
        } catch (const std::exception& error) {
            description = error.what() ? error.what() : "";
        } catch (...) {
            description = "Unknown C++ exception";
        }
    }
    writeCrashRecord("Unhandled termination in OrvexVpnAgent:", description);
    faultNow();
}

} // namespace

bool orvexVpnAgentIsCrashTestSwitch(const char* argument) {
    if (!argument)
        return false;
    return std::strcmp(argument, "-crash_test") == 0 || std::strcmp(argument, "--crash-test") == 0 ||
           std::strcmp(argument, "--crash-handler-smoke") == 0;
}

TqString orvexVpnAgentRuntimeLogPath(const TqString& crashDirectory) {
    std::string path = crashDirectory.toStdString();
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        path += '/';
    return TqString(path + kAppName + "_runtime.log");
}

void orvexVpnAgentTriggerCrashTest() {
    faultNow();
}

void orvexVpnAgentInstallCrashHandling() {
    ::setenv("TQ_CRASH_DUMPS", "1", 1);
    // Stores the name and its crash directory; on the first call also creates the directory and
    // installs the report writer for SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS (reset to the
    // default action once it ran, so a fault inside it ends the process).
    TqCrashHandler::install(TqString(kAppName));

    const TqString directory = TqCrashHandler::crashDirectory();
    if (directory.isEmpty())
        return;
    const TqString runtimeLog = orvexVpnAgentRuntimeLogPath(directory);

    CrashLogTarget& target = crashLogTarget();
    const std::string path = runtimeLog.toStdString();
    if (path.size() < sizeof target.runtimeLogPath)
        std::memcpy(target.runtimeLogPath, path.c_str(), path.size() + 1);
    target.utcOffsetSeconds = currentUtcOffset();

    TqDebug& logger = TqDebug::instance();
    logger.appName = kAppName;
    logger.logFilePath = path;
    logger.fileOutput = true;
    // Reads the rules now, so the handlers' check later only looks at the published snapshot.
    TqDebug::isCategoryEnabled(kCrashCategory, TqDebugLevel::Critical);

    std::set_terminate(&terminateHandler_);
    ::signal(SIGABRT, &signalAbortHandler_);
}
