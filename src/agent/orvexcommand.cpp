/*
 * Starts one child with posix_spawnp and waits for it with waitpid, retrying after signal
 * interruptions. SpawnSetup_ holds the spawn attributes and file actions that fix the child's
 * signal mask, SIGPIPE disposition, standard input and inherited descriptors. spawn_ refuses to
 * start anything unless every one of those settings was applied. runCapture adds a close-on-exec
 * pipe whose write end becomes the child's standard output, drains it to end of file and only then
 * waits, so the child can always finish writing.
 */
#include "agent/orvexcommand.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

// Passed to posix_spawnp so that the child gets the caller's environment.
extern char** environ;

namespace {

struct SpawnSetup_ {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsMade = false;
    bool attributesMade = false;
    bool ready = false;

    // `outputFd`, when not -1, becomes the child's standard output.
    explicit SpawnSetup_(int outputFd) {
        // The two Made flags let the destructor destroy only the objects whose init succeeded.
        // ready stays false if any setting below fails.
        actionsMade = posix_spawn_file_actions_init(&actions) == 0;
        attributesMade = posix_spawnattr_init(&attributes) == 0;
        if (!actionsMade || !attributesMade)
            return;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // The steps run left to right and stop at the first failure. The file actions run in the
        // child in the order they were added: /dev/null onto 0, the pipe onto 1, then everything
        // from 3 upward closed. The dup2 must come before closefrom, because the pipe's write end
        // is itself a descriptor of 3 or above.
        ready = posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
                posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                (outputFd < 0 || posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO) == 0) &&
                posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    }
    ~SpawnSetup_() {
        if (actionsMade)
            posix_spawn_file_actions_destroy(&actions);
        if (attributesMade)
            posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup_(const SpawnSetup_&) = delete;
    SpawnSetup_& operator=(const SpawnSetup_&) = delete;
};

int spawn_(const std::vector<TqString>& argv, SpawnSetup_& setup, pid_t& pid) {
    if (argv.empty() || argv.front().isEmpty() || !setup.ready)
        return -1;
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const TqString& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return posix_spawnp(&pid, pointers.front(), &setup.actions, &setup.attributes, pointers.data(), environ) == 0 ? 0
                                                                                                                  : -1;
}

int wait_(pid_t pid) {
    int status = 0;
    // An interrupted wait is retried. Any other failure gives -1, the same value as a child that
    // could not be started.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

int OrvexCommand::run(const std::vector<TqString>& argv) {
    SpawnSetup_ setup(-1);
    pid_t pid = -1;
    if (spawn_(argv, setup, pid) != 0)
        return -1;
    return wait_(pid);
}

int OrvexCommand::runCapture(const std::vector<TqString>& argv, TqString& output, std::size_t maxBytes) {
    output.clear();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    SpawnSetup_ setup(pipeFds[1]);
    pid_t pid = -1;
    const int started = spawn_(argv, setup, pid);
    ::close(pipeFds[1]);
    if (started != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    std::string kept;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Past maxBytes the loop still reads and discards, so the child never blocks on a full
        // pipe; a read error other than EINTR ends the loop like end of file.
        if (kept.size() < maxBytes)
            kept.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), maxBytes - kept.size()));
    }
    ::close(pipeFds[0]);
    output = TqString(std::move(kept));
    return wait_(pid);
}

TqString OrvexCommand::describe(const std::vector<TqString>& argv) {
    TqString text;
    for (const TqString& argument : argv) {
        if (!text.isEmpty())
            text += ' ';
        text += argument;
    }
    return text;
}
