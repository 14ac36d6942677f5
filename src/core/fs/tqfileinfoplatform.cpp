/*
 * Answers the POSIX file-information queries with stat, which follows symbolic links, and with
 * realpath; every query examines the path afresh and keeps nothing between calls.
 */
#include "core/fs/tqfileinfoplatform.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {
bool statPath(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}
} // namespace

bool TqPosixFileInfoPlatform::exists(const std::string& path) const {
    struct stat st {};
    return statPath(path, st);
}

bool TqPosixFileInfoPlatform::isFile(const std::string& path) const {
    struct stat st {};
    return statPath(path, st) && S_ISREG(st.st_mode);
}

bool TqPosixFileInfoPlatform::isDir(const std::string& path) const {
    struct stat st {};
    return statPath(path, st) && S_ISDIR(st.st_mode);
}

std::string TqPosixFileInfoPlatform::absoluteFilePath(const std::string& path) const {
    // realpath writes at most PATH_MAX bytes, the size it requires for a buffer supplied by the
    // caller.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return path;
    return resolved;
}

std::int64_t TqPosixFileInfoPlatform::size(const std::string& path) const {
    struct stat st {};
    return statPath(path, st) ? std::int64_t(st.st_size) : 0;
}

void TqPosixFileInfoPlatform::normalizePath(std::string& path) const {
    std::replace(path.begin(), path.end(), '\\', '/');
}

TqFileInfoPlatform* tqFileInfoPlatform() {
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // and the pointer stays valid for the rest of the program.
    static TqPosixFileInfoPlatform instance;
    return &instance;
}
