#pragma once

// Permission checks do not apply to root, so tests of permission failures run their body in a forked
// child that first drops to an unprivileged user (when the test runs as root). The files the body
// works on must be handed to that user first.

#include "support/tqchildprocess.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tqtest {

constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

inline bool runningAsRoot() {
    return ::geteuid() == 0;
}

// Gives `path` and everything below it (links themselves, not their targets) to the unprivileged user
// when running as root; otherwise the files already belong to the user who runs the body.
inline void giveToUnprivileged(const std::string& path) {
    if (!runningAsRoot())
        return;
    ::lchown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid);
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
        return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        ::lchown(it->path().c_str(), kUnprivilegedUid, kUnprivilegedGid);
}

// Runs `body` in a forked child without root's privileges; its return value is the exit code. A child
// that cannot drop them exits with 126.
inline ChildResult runUnprivileged(const std::function<int()>& body) {
    return runInChild([&] {
        if (runningAsRoot()) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0 || ::setuid(kUnprivilegedUid) != 0)
                return 126;
        }
        return body();
    });
}

} // namespace tqtest
