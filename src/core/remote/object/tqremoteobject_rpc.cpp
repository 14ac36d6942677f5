/*
 * Helpers for the remote object's RPC side: turning the text of a method expression into a plain
 * name, dropping the reply queues of callers whose process is gone, reading a process's start time
 * from /proc, and warning lines.
 */
#include "core/object/base/tqdebug.h"
#include "core/remote/object/tqremoteobject.h"

#include <signal.h>
#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

TqString TqRemoteObject::rpcMethodNameFromMacro_(TqString text) {
    std::string s = text.trimmed().toStdString();
    auto trim = [](const std::string& t) { return TqString(t).trimmed().toStdString(); };
    // Enclosing parentheses are stripped one pair at a time; text in quotes is returned as
    // written, without the quotes, so ( "a b" ) gives a b.
    while (s.size() >= 2) {
        if (s.front() == '(' && s.back() == ')') {
            s = trim(s.substr(1, s.size() - 2));
        } else if (s.front() == '"' && s.back() == '"') {
            return TqString(s.substr(1, s.size() - 2));
        } else {
            break;
        }
    }
    // Otherwise all whitespace and leading '&' go and only what follows the last "::" stays, so (
    // &Foo::bar ) gives bar; a trailing "::" with nothing after it is kept.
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

void TqRemoteObject::dropDepartedCallers_locked_() {
    for (auto it = rpcReplyQueues_.begin(); it != rpcReplyQueues_.end();) {
        // Signal 0 only probes: ESRCH means no such process, so its shared-memory queue is
        // unlinked and the entry erased; a pid of 0 or any other error keeps the entry.
        if (it->second.pid != 0 && ::kill(static_cast<pid_t>(it->second.pid), 0) != 0 && errno == ESRCH) {
            ::shm_unlink(it->second.shmName.c_str());
            it = rpcReplyQueues_.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t TqRemoteObject::processStartTime_(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // State is field 3; the start time is field 22.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return 0;
    // The twentieth token read is the start time; an unreadable file, a missing field or a
    // non-numeric value all give 0.
    try {
        return std::stoull(field);
    } catch (...) {
        return 0;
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
