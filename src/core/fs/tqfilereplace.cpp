/*
 * Implements the crash-safe replacement. Temporary files are named after the target with the pid
 * and a per-process counter, and leftovers from earlier runs can be cleaned up. replaceFileAt
 * creates, writes, syncs, closes and renames, in that order, and maps the first step that failed
 * to a ReplaceFailure.
 */
#include "core/fs/tqfilereplace.h"

#include "core/fs/tqwriteall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace tq::fs::detail {

namespace {

// Only uniqueness matters, so relaxed ordering suffices.
std::atomic<unsigned long long> gTemporarySerial{0};

TqString temporaryPrefix(const TqString& name) {
    // e.g. name "settings.json" gives ".settings.json.tmp-", and temporaryName adds the pid and
    // the counter, as in ".settings.json.tmp-4321-0".
    return TqString(".") + name + ".tmp-";
}

// A hidden name beside the target, unique within this process; another process has another pid, and
// a leftover of an earlier process with the same pid only makes the exclusive create pick the next.
TqString temporaryName(const TqString& name) {
    return temporaryPrefix(name) + TqString::number(static_cast<long long>(::getpid())) + "-" +
           TqString::number(gTemporarySerial.fetch_add(1, std::memory_order_relaxed));
}

} // namespace

void removeLeftoversAt(int dirFd, const TqString& name) {
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and dirFd
    // stays open for the caller.
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    ::rewinddir(dir);
    const TqString prefix = temporaryPrefix(name);
    std::vector<TqString> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        if (TqString(entry->d_name).startsWith(prefix))
            leftovers.push_back(TqString(entry->d_name));
    }
    ::closedir(dir);
    // Names are collected first and removed after the listing is closed, so deleting entries does
    // not disturb readdir.
    for (const TqString& leftover : leftovers)
        ::unlinkat(dirFd, leftover.c_str(), 0);
}

int openDirectory(const TqString& path, bool noFollow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (noFollow)
        flags |= O_NOFOLLOW;
    // An empty path means the working directory.
    return ::open(path.isEmpty() ? "." : path.c_str(), flags);
}

bool replaceFileAt(int dirFd, const TqString& name, const char* data, std::size_t size, const ReplaceOptions& options,
                   ReplaceFailure* failure) {
    auto fail = [failure](ReplaceFailure::Step step, int error) {
        if (failure)
            *failure = ReplaceFailure{step, error};
        return false;
    };
    int fd = -1;
    TqString temporary;
    // Retries only on EEXIST, up to 16 names. O_EXCL with O_NOFOLLOW never reuses an existing file
    // or link.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(name);
        fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      options.createMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(ReplaceFailure::Create, errno);

    ReplaceFailure::Step step = ReplaceFailure::None;
    if (options.exactMode && ::fchmod(fd, *options.exactMode) != 0)
        step = ReplaceFailure::Create;
    else if (!tq::fs::writeAll(fd, data, size) || ::fsync(fd) != 0)
        step = ReplaceFailure::Write;
    // errno is captured before close, which could overwrite it.
    int error = errno;
    // A failing close may report a delayed write error, so it counts as a Write failure when
    // nothing failed earlier.
    if (::close(fd) != 0 && step == ReplaceFailure::None) {
        step = ReplaceFailure::Write;
        error = errno;
    }
    if (step == ReplaceFailure::None && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        step = ReplaceFailure::Rename;
        error = errno;
    }
    if (step != ReplaceFailure::None) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return fail(step, error);
    }
    // The rename is durable only once the directory is; file systems that cannot sync a directory
    // say EINVAL and have nothing to sync.
    if (::fsync(dirFd) != 0 && errno != EINVAL)
        return fail(ReplaceFailure::SyncDirectory, errno);
    return true;
}

} // namespace tq::fs::detail
