#include "agent/buildagent/buildagentpath_p.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace buildagent {

namespace {

int openWithResolve(int rootFd, const TqString& relative, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.isEmpty() ? "." : relative.constData();
    for (;;) {
        const long fd = ::syscall(SYS_openat2, rootFd, name, &how, sizeof how);
        if (fd >= 0)
            return int(fd);
        // A rename elsewhere during the walk: the kernel asks to try again.
        if (errno == EAGAIN || errno == EINTR)
            continue;
        // Outside through an absolute link, ".." above the root, or a link into /proc.
        if (errno == ELOOP)
            errno = EXDEV;
        return -1;
    }
}

int openByComponents(int rootFd, const TqString& relative, int flags) {
    int current = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
        return -1;
    const std::string& path = relative.toStdString();
    std::size_t begin = 0;
    while (begin <= path.size() && !path.empty()) {
        std::size_t end = path.find('/', begin);
        const bool last = end == std::string::npos;
        if (last)
            end = path.size();
        const std::string segment = path.substr(begin, end - begin);
        if (segment.empty() || segment == "." || segment == "..") {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        struct stat info{};
        if (::fstatat(current, segment.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        const int next = last ? ::openat(current, segment.c_str(), flags | O_CLOEXEC | O_NOFOLLOW)
                              : ::openat(current, segment.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        const int saved = errno;
        ::close(current);
        if (next < 0) {
            // A link swapped in after the look above.
            errno = saved == ELOOP ? EXDEV : saved;
            return -1;
        }
        current = next;
        if (last)
            return current;
        begin = end + 1;
    }
    // The root itself.
    const int self = ::openat(current, ".", flags | O_CLOEXEC);
    const int saved = errno;
    ::close(current);
    errno = saved;
    return self;
}

} // namespace

int openBeneath(int rootFd, const TqString& relative, int flags, BeneathMode mode) {
    if (relative.toStdString().find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    if (mode == BeneathMode::Resolve) {
        const int fd = openWithResolve(rootFd, relative, flags);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
    }
    return openByComponents(rootFd, relative, flags);
}

TqString descriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || std::size_t(n) >= sizeof buffer)
        return TqString();
    return TqString(std::string(buffer, std::size_t(n)));
}

} // namespace buildagent
