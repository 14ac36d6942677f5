/*
 * Thin POSIX wrappers for paths and temporary files used by the HTTP code. Each one reports
 * failure through its result or returns its input unchanged. The descriptor helpers treat -1 as
 * "no file".
 */
#include "core/http/tqhttpfs_p.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tqhttp_detail {

TqString normalizeSeparators(const TqString& path) {
    std::string out = path.toStdString();
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return TqString(std::move(out));
}

TqString absolutePath(const TqString& path) {
    if (path.empty())
        return path;
    // A null buffer makes realpath allocate the result, which is freed after it is copied. A path
    // that does not resolve comes back unchanged.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    TqString out(resolved);
    std::free(resolved);
    return out;
}

bool makePath(const TqString& path) {
    if (path.empty())
        return false;
    std::string full = path.toStdString();
    // A relative path gets the current directory put in front of it, with exactly one slash
    // between them.
    if (full[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd)
            return false;
        std::string base(cwd);
        std::free(cwd);
        if (base.empty() || base.back() != '/')
            base.push_back('/');
        full = base + full;
    }
    struct stat st {};
    // Each prefix that ends just before a slash is created in turn, and then the whole path. For
    // "/a/b" that is "/a" and then "/a/b". EEXIST is accepted at each step, so the final stat is
    // what confirms a directory.
    for (std::size_t pos = 1; pos <= full.size(); ++pos) {
        if (pos != full.size() && full[pos] != '/')
            continue;
        const std::string prefix = full.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool regularFileSize(const TqString& path, std::uint64_t& size) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

int createExclusive(const TqString& path) {
    int fd;
    do {
        // O_EXCL makes the open fail on a name that already exists. Only EINTR is retried.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    if (fd < 0)
        return false;
    while (size > 0) {
        // Capped at SSIZE_MAX so the request fits the signed return value.
        const ssize_t n = ::write(fd, data, size > SSIZE_MAX ? SSIZE_MAX : size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void closeFile(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // Set even when the descriptor was already negative, so a second call does nothing.
    fd = -1;
}

void removeFile(const TqString& path) {
    if (!path.empty())
        ::unlink(path.c_str());
}

} // namespace tqhttp_detail
