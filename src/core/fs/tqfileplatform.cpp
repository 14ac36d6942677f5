/*
 * Carries out file-kind checks, byte copies, time changes and extended-attribute texts with POSIX
 * calls. copyFileBytes is the shared copy routine. It opens the source first, makes sure the
 * source is not the destination, and only then truncates the destination, with Descriptor closing
 * both ends on every early return. The time setters read the current times first, so the one left
 * alone keeps its value, nanoseconds included. Attribute keys are placed in the "user." namespace.
 */
#include "core/fs/tqfileplatform.h"

#include "core/base/tqdebug.h"
#include "core/fs/tqwriteall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

TqString attributeName(const TqString& key) {
    return TqString("user.") + key;
}

bool statPath(const TqString& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}

bool setTimes(const TqString& path, const timespec& access, const timespec& modification) {
    const timespec times[2] = {access, modification};
    // Flag 0 follows a symbolic link at the path and sets the times of its target.
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

timespec wholeSeconds(TqDateTime time) {
    // Sub-second precision is dropped: tv_nsec stays 0.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(time.toSecsSinceEpoch());
    return ts;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reported an error (a late write failure).
    bool close() {
        const int fd = fd_;
        // fd_ is cleared before closing so the destructor cannot close the same number again.
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

} // namespace

namespace tq::fs::detail {

bool copyFileBytes(const TqString& source, const TqString& destination, bool overwrite, bool followLinks) {
    struct stat st {};
    // lstat counts even a dangling symbolic link as an existing destination.
    if (!overwrite && ::lstat(destination.c_str(), &st) == 0)
        return false;
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    // Non-blocking so that a pipe without a writer cannot hold the copy; cleared once open.
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow));
    if (in.get() < 0)
        return false;
    if (::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    if (!followLinks && !S_ISREG(st.st_mode))
        return false;
    // Truncating the destination would destroy a source that is the same file.
    struct stat target {};
    const int targetFound = followLinks ? ::stat(destination.c_str(), &target) : ::lstat(destination.c_str(), &target);
    // The same device and inode mean the same file, even under another name or through a hard
    // link.
    if (targetFound == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
        return false;
    const int flags = ::fcntl(in.get(), F_GETFL);
    // Blocking mode is restored for the reads, so a FIFO source waits for data instead of failing
    // with EAGAIN.
    if (flags >= 0)
        ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Opened only after the checks above, so a failure before this point never touches the
    // destination. A created file gets 0666 narrowed by the umask.
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, 0666));
    if (out.get() < 0)
        return false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A read error returns at once, leaving whatever was already written in the
            // destination.
            return false;
        }
        if (n == 0)
            break;
        if (!tq::fs::writeAll(out.get(), buffer.data(), std::size_t(n)))
            return false;
    }
    // close can report a delayed write error, so its result is the copy's result.
    return out.close();
}

} // namespace tq::fs::detail

bool TqPosixFilePlatform::isFile(const TqString& path) const {
    struct stat st {};
    return statPath(path, st) && S_ISREG(st.st_mode);
}

bool TqPosixFilePlatform::copy(const TqString& source, const TqString& destination, bool overwrite) {
    return tq::fs::detail::copyFileBytes(source, destination, overwrite, true);
}

bool TqPosixFilePlatform::getFileMetadata(const TqString& path, TqDateTime& creation, TqDateTime& lastAccess,
                                          TqDateTime& lastWrite) {
    struct stat st {};
    if (!statPath(path, st))
        return false;
    // Whole seconds only; the nanoseconds are dropped.
    creation = TqDateTime(st.st_ctim.tv_sec);
    lastAccess = TqDateTime(st.st_atim.tv_sec);
    lastWrite = TqDateTime(st.st_mtim.tv_sec);
    return true;
}

bool TqPosixFilePlatform::setCreationTime(const TqString&, TqDateTime) {
    tqWarningC("tq.core.platform.tqplatformposix") << "Creation time update not supported on this platform.";
    return false;
}

bool TqPosixFilePlatform::setLastWriteDate(const TqString& path, TqDateTime time) {
    struct stat st {};
    if (!statPath(path, st))
        return false;
    // The access time from stat keeps its nanoseconds; only the new write time is rounded down to
    // seconds.
    return setTimes(path, st.st_atim, wholeSeconds(time));
}

bool TqPosixFilePlatform::setLastAccessDate(const TqString& path, TqDateTime time) {
    struct stat st {};
    if (!statPath(path, st))
        return false;
    return setTimes(path, wholeSeconds(time), st.st_mtim);
}

bool TqPosixFilePlatform::setAllDates(const TqString& path, TqDateTime, TqDateTime lastAccess, TqDateTime lastWrite) {
    return setTimes(path, wholeSeconds(lastAccess), wholeSeconds(lastWrite));
}

bool TqPosixFilePlatform::writeMetadata(const TqString& path, const TqString& key, const TqString& value) {
    if (::setxattr(path.c_str(), attributeName(key).c_str(), value.data(), value.size(), 0) == 0)
        return true;
    // errno is saved before logging, which may change it.
    const int error = errno;
    tqCriticalC("tq.core.platform.tqplatformposix") << "Failed to set xattr: " << std::strerror(error);
    return false;
}

TqString TqPosixFilePlatform::readMetadata(const TqString& path, const TqString& key) {
    const TqString name = attributeName(key);
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    // Covers both -1 (a missing attribute or an error) and 0 (an empty value).
    if (size < 1)
        return TqString();
    std::string buffer(std::size_t(size), '\0');
    // If the attribute changed length between the two calls, the second call fails or returns
    // another length, and the result is empty.
    if (::getxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size()) != size)
        return TqString();
    return TqString(std::move(buffer));
}

TqFilePlatform* tqFilePlatform() {
    static TqPosixFilePlatform instance;
    return &instance;
}
