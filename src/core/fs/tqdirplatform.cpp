#include "core/fs/tqdirplatform.h"

#include "core/fs/tqfileplatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

// A directory stream over a directory the caller holds open; the caller's descriptor stays its own.
class DirectoryStream {
public:
    explicit DirectoryStream(int dirFd) {
        const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        dir_ = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir_ && copy >= 0)
            ::close(copy);
    }
    ~DirectoryStream() {
        if (dir_)
            ::closedir(dir_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    bool isOpen() const { return dir_ != nullptr; }
    // The next entry other than "." and ".."; null at the end.
    dirent* next() {
        while (dirent* entry = ::readdir(dir_)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            return entry;
        }
        return nullptr;
    }

private:
    DIR* dir_ = nullptr;
};

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entry's type without following a link: the stream's report, else lstat.
unsigned char entryTypeNoFollow(int dirFd, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode))
        return DT_DIR;
    if (S_ISREG(st.st_mode))
        return DT_REG;
    if (S_ISLNK(st.st_mode))
        return DT_LNK;
    return DT_UNKNOWN;
}

// Empties the directory open on `dirFd`, never leaving it through a link; every entry that can be
// removed is removed.
void removeContents(int dirFd) {
    DirectoryStream stream(dirFd);
    if (!stream.isOpen())
        return;
    while (dirent* entry = stream.next()) {
        if (entryTypeNoFollow(dirFd, entry) == DT_DIR) {
            // A directory that cannot be opened may still be empty and removable.
            const int child = ::openat(dirFd, entry->d_name, kDirectoryOpenFlags);
            if (child >= 0) {
                removeContents(child);
                ::close(child);
            }
            ::unlinkat(dirFd, entry->d_name, AT_REMOVEDIR);
            continue;
        }
        ::unlinkat(dirFd, entry->d_name, 0);
    }
}

std::string workingDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The absolute, link-resolved form of a path that may not exist yet: the longest existing prefix is
// resolved by the system and the rest is appended with "." and ".." folded.
std::string resolveLeniently(std::string path) {
    if (path.empty() || path.front() != '/')
        path = workingDirectory() + "/" + path;
    std::deque<std::string> rest;
    std::string base;
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) {
            base = resolved;
            break;
        }
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const std::size_t slash = path.rfind('/');
        if (path == "/" || slash == std::string::npos) {
            base.assign(1, '/'); // not from a literal: GCC 12 at -O3 warns falsely on that copy
            break;
        }
        rest.push_front(path.substr(slash + 1));
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    for (const std::string& component : rest) {
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            const std::size_t slash = base.rfind('/');
            base = slash == 0 || slash == std::string::npos ? "/" : base.substr(0, slash);
            continue;
        }
        if (base.back() != '/')
            base += '/';
        base += component;
    }
    return base;
}

bool isSameOrInside(const std::string& path, const std::string& root) {
    if (path == root)
        return true;
    const std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool isRealDirectory(const TqString& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool TqPosixDirPlatform::exists(const TqString& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool TqPosixDirPlatform::isDirectory(const TqString& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TqString TqPosixDirPlatform::normalizePath(const TqString& path) const {
    TqString normalized = path;
    normalized.replace("\\", "/");
    return normalized;
}

TqString TqPosixDirPlatform::pathSeparator() const {
    return "/";
}

TqString TqPosixDirPlatform::normalizeWithSeparator(const TqString& path) const {
    TqString normalized = normalizePath(path);
    const TqString separator = pathSeparator();
    if (!normalized.endsWith(separator))
        normalized += separator;
    return normalized;
}

TqString TqPosixDirPlatform::absolutePath(const TqString& path) const {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return path;
    return TqString(resolved);
}

TqString TqPosixDirPlatform::currentPath() const {
    TqString current(workingDirectory());
    if (current.isEmpty())
        return current;
    const TqString separator = pathSeparator();
    if (!current.endsWith(separator))
        current += separator;
    return current;
}

bool TqPosixDirPlatform::mkdir(const TqString& path) const {
    const TqString normalized = normalizePath(path);
    // A relative path grows from the working directory, an absolute one from the root.
    std::string prefix = normalized.startsWith("/") ? "/" : "";
    for (const TqString& segment : normalized.split('/')) {
        if (segment.isEmpty())
            continue;
        if (!prefix.empty() && prefix.back() != '/')
            prefix += '/';
        prefix += segment.toStdString();
        ::mkdir(prefix.c_str(), 0755);
    }
    return isDirectory(normalized);
}

bool TqPosixDirPlatform::removeRecursively(const TqString& path) const {
    return removeRecursiveInternal(path);
}

bool TqPosixDirPlatform::removeRecursiveInternal(const TqString& path) const {
    // O_NOFOLLOW: a link given as the path is removed itself, never walked into.
    const int fd = ::open(path.c_str(), kDirectoryOpenFlags);
    if (fd < 0)
        return ::remove(path.c_str()) == 0;
    removeContents(fd);
    ::close(fd);
    return ::rmdir(path.c_str()) == 0;
}

bool TqPosixDirPlatform::copyDirectory(const TqString& source, const TqString& destination) const {
    char resolvedSource[PATH_MAX];
    if (::realpath(source.c_str(), resolvedSource) &&
        isSameOrInside(resolveLeniently(destination.toStdString()), resolvedSource))
        return false;
    if (!mkdir(destination))
        return false;
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    copyEntries_(fd, source, destination);
    ::close(fd);
    return true;
}

void TqPosixDirPlatform::copyEntries_(int sourceFd, const TqString& source, const TqString& destination) const {
    DirectoryStream stream(sourceFd);
    if (!stream.isOpen())
        return;
    const TqString sourceBase = normalizeWithSeparator(source);
    const TqString destinationBase = normalizeWithSeparator(destination);
    while (dirent* entry = stream.next()) {
        const TqString s = sourceBase + entry->d_name;
        const TqString d = destinationBase + entry->d_name;
        switch (entryTypeNoFollow(sourceFd, entry)) {
        case DT_DIR: {
            const int child = ::openat(sourceFd, entry->d_name, kDirectoryOpenFlags);
            if (child < 0)
                break;
            // A destination entry that is a link must not lead the copy out of the destination tree.
            if (mkdir(d) && isRealDirectory(d))
                copyEntries_(child, s, d);
            ::close(child);
            break;
        }
        case DT_REG:
            tq::fs::detail::copyFileBytes(s, d, true, false);
            break;
        case DT_LNK: {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(sourceFd, entry->d_name, target, sizeof target - 1);
            if (n < 0)
                break;
            target[n] = '\0';
            struct stat st {};
            if (::lstat(d.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                ::unlink(d.c_str());
            ::symlink(target, d.c_str());
            break;
        }
        default:
            break; // devices, pipes and sockets are not copied
        }
    }
}

TqDirPlatform* tqDirPlatform() {
    static TqPosixDirPlatform instance;
    return &instance;
}
