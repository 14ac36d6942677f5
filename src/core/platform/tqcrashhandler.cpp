#include "core/platform/tqcrashhandler.h"

#include "core/fs/tqdir.h"
#include "core/fs/tqstandardpaths.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackSize = 64 * 1024;

// What the handler reads, filled before any crash: it cannot allocate, format through stdio or ask
// for the local time (each may need a lock the faulting thread holds).
struct Prepared {
    char directory[PATH_MAX] = {};
    char appName[NAME_MAX + 1] = {};
    char lastCrashPath[PATH_MAX] = "last_crash.txt";
    long utcOffsetSeconds = 0;
    bool usable = true; // false: the directory is not safe to write into
};

Prepared& prepared() {
    static Prepared state;
    return state;
}

void copyTruncated(char* target, std::size_t capacity, const std::string& text) {
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// A small append-only text in a fixed buffer; excess is cut off. Signal-safe.
template <std::size_t Capacity> struct FixedText {
    char data[Capacity];
    std::size_t size = 0;

    void add(const char* text) {
        while (*text && size < sizeof data - 1)
            data[size++] = *text++;
        data[size] = '\0';
    }
    void addNumber(long value, int width = 0) {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        unsigned long magnitude =
            negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n < width)
            digits[n++] = '0';
        if (negative)
            add("-");
        char reversed[24];
        for (int i = 0; i < n; ++i)
            reversed[i] = digits[n - 1 - i];
        reversed[n] = '\0';
        add(reversed);
    }
    // a joined with b: "/" between them unless a is empty or already ends with "/" or a backslash.
    void addJoined(const char* a, const char* b) {
        add(a);
        if (size > 0 && data[size - 1] != '/' && data[size - 1] != '\\')
            add("/");
        add(b);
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

// A report file, created or emptied, readable by the owner only: a backtrace shows where the
// process was and what it had loaded. A file left by an earlier run with wider bits is narrowed too.
// Never follows a link. Signal-safe.
int createPrivateFile(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::fchmod(fd, 0600);
    return fd;
}

// "%04d%02d%02d_%02d%02d%02d" of the local time, from the offset taken at preparation. Signal-safe.
void formatStamp(FixedText<32>& stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + prepared().utcOffsetSeconds;
    long long days = local / 86400;
    long long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    stamp.addNumber(long(year), 4);
    stamp.addNumber(long(month), 2);
    stamp.addNumber(long(day), 2);
    stamp.add("_");
    stamp.addNumber(long(seconds / 3600), 2);
    stamp.addNumber(long(seconds / 60 % 60), 2);
    stamp.addNumber(long(seconds % 60), 2);
}

long currentUtcOffset() {
    ::tzset(); // TZ may have changed since the last conversion
    const time_t now = ::time(nullptr);
    tm local{};
    if (!::localtime_r(&now, &local))
        return 0;
    return local.tm_gmtoff;
}

// Under the shared temporary directory another user may have made (or may race to make) the
// directories first: each one below /tmp must be a real directory of ours, closed to others.
bool ownedPrivateDirectory(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// Creates the crash directory with its missing parents (0755, as TqDir does), except below /tmp,
// where each component is made owner-only and must be a real directory of ours. Returns whether
// reports may be written there: always outside /tmp (a failed creation only makes the later writes
// fail), only for directories of ours below it.
bool createCrashDirectory(std::string path, bool create) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.rfind("/tmp/", 0) != 0) {
        if (create)
            TqDir::createPathTree(TqString(path));
        return true;
    }
    std::size_t from = 5;
    while (from <= path.size()) {
        std::size_t end = path.find('/', from);
        if (end == std::string::npos)
            end = path.size();
        const std::string piece = path.substr(from, end - from);
        const std::string component = path.substr(0, end);
        from = end + 1;
        if (piece.empty())
            continue;
        if (piece == "." || piece == "..")
            return false; // could name /tmp itself or lead out of it
        if (create)
            ::mkdir(component.c_str(), 0700);
        if (!ownedPrivateDirectory(component))
            return false;
    }
    return true;
}

} // namespace

bool TqCrashHandler::enabledFromEnv() {
    const char* value = std::getenv("TQ_CRASH_DUMPS");
    if (!value || !*value)
        return false;
    const TqString v = TqString(value).trimmed().toLower();
    return v == TqString("1") || v == TqString("true") || v == TqString("yes") || v == TqString("on");
}

TqString TqCrashHandler::computeCrashDir_(const TqString& applicationName) {
    TqString base = TqStandardPaths::writableLocation(TqStandardPaths::ApplicationLocalData);
    if (base.isEmpty())
        base = TqStandardPaths::writableLocation(TqStandardPaths::Cache);
    if (base.isEmpty())
        base = TqStandardPaths::writableLocation(TqStandardPaths::Temporary);
    if (base.isEmpty())
        return TqString();
    std::string d = base.toStdString();
    for (char& c : d)
        if (c == '\\')
            c = '/';
    if (d.back() != '/')
        d += '/';
    return TqString(d + "TqCrashDumps/" + applicationName.toStdString());
}

TqString& TqCrashHandler::appNameStorage_() {
    static TqString name;
    return name;
}

TqString& TqCrashHandler::crashDirStorage_() {
    static TqString directory;
    return directory;
}

bool& TqCrashHandler::installedStorage_() {
    static bool installed = false;
    return installed;
}

TqString TqCrashHandler::crashDirectory() {
    if (crashDirStorage_().isEmpty() && !appNameStorage_().isEmpty())
        crashDirStorage_() = computeCrashDir_(appNameStorage_());
    return crashDirStorage_();
}

TqString TqCrashHandler::joinPath_(const TqString& a, const TqString& b) {
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    if (a.endsWith(TqString("/")) || a.endsWith(TqString("\\")))
        return TqString(a.toStdString() + b.toStdString());
    return TqString(a.toStdString() + "/" + b.toStdString());
}

void TqCrashHandler::install(const TqString& applicationName) {
    const TqString name = applicationName.trimmed();
    if (name.isEmpty())
        return;
    appNameStorage_() = name;
    crashDirStorage_() = computeCrashDir_(name);
    const bool first = enabledFromEnv() && !crashDirStorage_().isEmpty() && !installedStorage_();
    prepareReport_(first);
    if (!first)
        return;
    installedStorage_() = true;

    prepareCurrentThread();
    // The first backtrace loads the unwinder, which allocates: do it now rather than in a crash.
    void* frames[4];
    ::backtrace(frames, 4);

    for (int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = &TqCrashHandler::signalHandler_;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_ONSTACK;
        ::sigaction(signal, &action, nullptr);
    }
}

void TqCrashHandler::prepareReport_(bool create) {
    Prepared& state = prepared();
    const std::string directory = crashDirStorage_().toStdString();
    state.usable = directory.empty() || createCrashDirectory(directory, create);
    copyTruncated(state.directory, sizeof state.directory, directory);
    copyTruncated(state.appName, sizeof state.appName, appNameStorage_().toStdString());
    copyTruncated(state.lastCrashPath, sizeof state.lastCrashPath,
                  joinPath_(crashDirStorage_(), TqString("last_crash.txt")).toStdString());
    state.utcOffsetSeconds = currentUtcOffset();
}

bool TqCrashHandler::prepareCurrentThread() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true;
    // A guard page below, so an overflow of the handler itself faults instead of corrupting memory.
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t size = kAltStackSize < std::size_t(SIGSTKSZ) ? std::size_t(SIGSTKSZ) : kAltStackSize;
    void* mapping =
        ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, size + page);
        return false;
    }
    // Kept for the thread's life; a thread that ends leaves its mapping behind, so this is meant
    // for long-lived threads.
    return true;
}

void TqCrashHandler::signalHandler_(int signal) {
    const Prepared& state = prepared();
    FixedText<32> stamp;
    formatStamp(stamp);

    FixedText<NAME_MAX + 64> logName;
    logName.add(state.appName);
    logName.add("_crash_");
    logName.add(stamp.data);
    logName.add(".log");
    FixedText<PATH_MAX + NAME_MAX + 64> logPath;
    if (state.directory[0])
        logPath.addJoined(state.directory, logName.data);
    else
        logPath.add(logName.data);

    if (state.usable) {
        const int log = createPrivateFile(logPath.data);
        if (log >= 0) {
            FixedText<NAME_MAX + 64> header;
            header.add(state.appName);
            header.add(" crash (signal ");
            header.addNumber(signal);
            header.add(")\n");
            writeAll(log, header.data, header.size);
            void* frames[kMaxFrames];
            const int count = ::backtrace(frames, kMaxFrames);
            ::backtrace_symbols_fd(frames, count, log);
            ::close(log);
        }

        const int last = createPrivateFile(state.lastCrashPath);
        if (last >= 0) {
            FixedText<NAME_MAX + 64> lines;
            lines.add("app=");
            lines.add(state.appName);
            lines.add("\ntime=");
            lines.add(stamp.data);
            lines.add("\n");
            writeAll(last, lines.data, lines.size);
            if (logPath.size > 0) {
                writeAll(last, "log=", 4);
                writeAll(last, logPath.data, logPath.size);
                writeAll(last, "\n", 1);
            }
            ::close(last);
        }
    }

    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    ::raise(signal);
}
