/*
 * Supports serving remote calls: it turns a method expression into its call name, watches caller
 * processes through pid file descriptors, prunes reply queues whose callers are gone and logs
 * failures. A reply queue stays in rpcReplyQueues_ until its pid no longer exists; then its shared
 * memory is unlinked and the entry is erased.
 */
#include "core/base/tqdebug.h"
#include "core/remoteobject/tqremoteobject.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

// Strips enclosing parentheses repeatedly, and a quoted string returns its inner text as is.
// Otherwise whitespace and leading ampersands are removed and only the part after the last :: is
// kept. Example: ( &Foo::bar ) gives bar.
TqString TqRemoteObject::rpcMethodNameFromMacro_(TqString text) {
    std::string s = text.trimmed().toStdString();
    auto trim = [](const std::string& t) { return TqString(t).trimmed().toStdString(); };
    while (s.size() >= 2) {
        if (s.front() == '(' && s.back() == ')') {
            s = trim(s.substr(1, s.size() - 2));
        } else if (s.front() == '"' && s.back() == '"') {
            return TqString(s.substr(1, s.size() - 2));
        } else {
            break;
        }
    }
    std::string compact;
    for (char c : s)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'))
            compact.push_back(c);
    std::size_t amp = 0;
    while (amp < compact.size() && compact[amp] == '&')
        ++amp;
    compact.erase(0, amp);
    const std::size_t scope = compact.rfind("::");
    if (scope != std::string::npos && scope + 2 < compact.size())
        compact = compact.substr(scope + 2);
    return TqString(compact);
}

std::shared_ptr<TqRemoteObject::CallerWatch_> TqRemoteObject::CallerWatch_::open(std::uint32_t pid) {
    // pidfd_open is a Linux system call. On ESRCH the watch holds a negative descriptor, which
    // exited() reports as ended.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // No such process: a watch that reads as ended. Any other failure leaves the caller unwatched.
    if (fd < 0 && errno != ESRCH)
        return nullptr;
    return std::shared_ptr<CallerWatch_>(new CallerWatch_(fd));
}

TqRemoteObject::CallerWatch_::~CallerWatch_() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TqRemoteObject::CallerWatch_::exited() const {
    // A pid file descriptor turns readable when its process has ended.
    if (fd_ < 0)
        return true;
    // A zero timeout makes the check return at once.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// Uses the watch when present and otherwise probes the pid with signal 0. When a watched process
// has ended but its pid still exists, the pid has been reused.
void TqRemoteObject::dropDepartedCallers_locked_() {
    for (auto it = rpcReplyQueues_.begin(); it != rpcReplyQueues_.end();) {
        RpcReplyQueue_& entry = it->second;
        const bool callerEnded =
            entry.caller ? entry.caller->exited() : (::kill(static_cast<pid_t>(entry.pid), 0) != 0 && errno == ESRCH);
        if (!callerEnded) {
            ++it;
            continue;
        }
        // Only a pid that no longer exists lets the shared memory be unlinked and the entry
        // dropped.
        if (::kill(static_cast<pid_t>(entry.pid), 0) != 0 && errno == ESRCH) {
            ::shm_unlink(entry.shmName.c_str());
            it = rpcReplyQueues_.erase(it);
            continue;
        }
        // The pid names a new process already, which may have this queue open: keep the queue but
        // not what was left in it for the one that ended.
        if (entry.discardPending)
            entry.discardPending();
        // The new watch follows the process that now holds the pid.
        entry.caller = CallerWatch_::open(entry.pid);
        ++it;
    }
}

void TqRemoteObject::logSkippedRequests_(const TqString& queue, std::uint64_t count) {
    tqWarningC("tq.core.remote.tqremoteobject") << "Skipped " << static_cast<unsigned long long>(count)
                                                << " request(s) left in " << queue << " from an earlier run";
}

void TqRemoteObject::logReplyNotQueued_(const TqString& queue, unsigned long callId, const char* why) {
    tqWarningC("tq.core.remote.tqremoteobject")
        << "Reply to call " << callId << " on " << queue << " not sent: " << why;
}

void TqRemoteObject::logMethodThrew_(const TqString& name, const TqString& what) {
    tqWarningC("tq.core.remote.tqremoteobject") << "Remote method " << name << ": " << what;
}
