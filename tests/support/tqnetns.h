#pragma once

// Runs test code inside a network namespace of its own, so that routes and interfaces it changes never
// touch the host. The body runs on a fresh thread that leaves the host's namespace with
// unshare(CLONE_NEWNET); child processes started from that thread (fork, posix_spawn) are in the new
// namespace too. The namespace ends with the thread (and with its interfaces), also when the body
// fails or the process dies, so nothing needs deleting.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace tqtest {

// Why a namespace cannot be made here, or empty when it can.
inline std::string networkNamespaceUnavailable() {
    if (::geteuid() != 0)
        return "needs root to create a network namespace";
    std::string reason;
    std::thread probe([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    });
    probe.join();
    return reason;
}

// Runs `body` on a new thread inside a new network namespace and waits for it. False (with the
// reason) when the namespace could not be made; the body has not run then.
inline bool runInNetworkNamespace(const std::function<void()>& body, std::string* reason = nullptr) {
    bool entered = false;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            if (reason)
                *reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        entered = true;
        body();
    });
    worker.join();
    return entered;
}

} // namespace tqtest
