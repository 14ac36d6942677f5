/*
 * Runs a child program through fork and exec, joined to this object by pipes for its standard
 * streams unless it is detached, and reports its output and its end as signals on the object's
 * thread. start() clears the buffers, makes the pipes and a stop eventfd, forks through
 * startProcess_, then startAsyncRuntime_ starts one reader thread per output pipe and an
 * exit-waiter thread that shares a Waiter_ with the object. Each run gets a new generation number,
 * and every posted task checks it, the weak token and the object's liveness, so data or an exit
 * from a stopped run is dropped. shutdown_ signals the process group, closes stdin, wakes and
 * joins the readers, waits for the waiter, then clears all state.
 */
#include "core/platform/tqprocess.h"

#include "core/base/tqdebug.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
// Marks descriptors close-on-exec instead of closing them, so the status pipe stays open until
// exec itself.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The exit waiter's view of one run, shared with its thread so that a stop can leave the thread
// behind (a child that cannot be collected in time) without it touching a destroyed object.
struct TqProcess::Waiter_ {
    // Guards pid and reaped between the waiter's collection and requestProcessStop_'s kill.
    std::mutex mutex;
    std::condition_variable changed;
    int pid = -1;
    bool reaped = false;   // the status was collected: the id may now belong to someone else
    bool finished = false; // the thread has nothing left to do
    // Copied from the object so the waiter thread can post its report without reading a TqProcess
    // that may be gone.
    tq::atomic::Thread* ownerThread = nullptr;
    std::uint64_t ownerThreadSerial = 0;
};

namespace {

const char* errorText(int error) {
    return std::strerror(error);
}

// Resets the descriptor to -1, so a second call on the same field does nothing.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// What a child reports on its status pipe before it executes the program.
struct ChildReport {
    // Codes for the child's status reports. Each record has a fixed size, and the parent rebuilds
    // records from partial reads.
    enum Kind : int { ChdirFailed = 1, GrandchildPid = 2, ForkFailed = 3 };
    int kind;
    int value;
};

// Signal-safe: called in the child between fork and exec.
void report(int fd, int kind, int value) {
    // One record is far below PIPE_BUF, so the pipe writes it whole; only EINTR is retried.
    const ChildReport record{kind, value};
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

// Built before the fork. Its pointers go into the parent's strings, which the child keeps as its
// own copy.
struct ChildPlan {
    char** argv = nullptr;
    const char* workingDirectory = nullptr; // null: stay where the parent is
    int stdinRead = -1;
    int stdoutWrite = -1;
    int stderrWrite = -1;
    int statusWrite = -1;
    // Computed by descriptorLimit() before the fork, so the child only reads it.
    int descriptorLimit = 0; // upper bound for marking descriptors when close_range is missing
    bool newSession = false;
};

// Moves a descriptor above the standard ones, so that putting the pipes onto 0, 1 and 2 cannot
// overwrite another pipe end that happens to sit there.
int liftAboveStandard(int fd) {
    // The duplicate is close-on-exec, and dup2 clears that flag on the copy at 0, 1 or 2. Example:
    // if the stdout write end sat at fd 0, dup2(in, 0) would have closed it before it was copied
    // to 1.
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The child's side, from fork to exec; only signal-safe calls. Never returns.
[[noreturn]] void runChild(const ChildPlan& plan) {
    // The child inherits the forking thread's signal mask; it is cleared so the program starts
    // with nothing blocked.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent ignores SIGPIPE; an ignored disposition would survive exec.
    ::signal(SIGPIPE, SIG_DFL);

    // A chdir failure is reported with its errno; exit code 127 ends the child without running the
    // program.
    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) {
        report(plan.statusWrite, ChildReport::ChdirFailed, errno);
        ::_exit(127);
    }
    // A detached program leads a new session, away from this process's terminal and group.
    if (plan.newSession) {
        ::setsid();
    } else {
        // A group of its own lets a stop reach the child's own children too.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }

    // All three ends are lifted before any dup2, because the order of the dup2 calls would
    // otherwise matter. An end of -1 (a detached run) leaves the parent's stream in place.
    const int in = liftAboveStandard(plan.stdinRead);
    const int out = liftAboveStandard(plan.stdoutWrite);
    const int err = liftAboveStandard(plan.stderrWrite);
    if (in >= 0)
        ::dup2(in, 0);
    if (out >= 0)
        ::dup2(out, 1);
    if (err >= 0)
        ::dup2(err, 2);

    // Nothing of the parent beyond the standard streams reaches the program: every other descriptor
    // (sockets, the TUN device, shared memory, log files, the pipes' other ends) closes at exec. The
    // status pipe stays open until then, so a successful exec reads as its end of file.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback loop up to the rlimit taken before the fork, capped at 65536.
        for (int fd = 3; fd < plan.descriptorLimit; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    ::execvp(plan.argv[0], plan.argv);
    ::_exit(127);
}

// Bound for the fallback loop: the soft limit on open files, or 65536 when it is unknown,
// unlimited or higher.
int descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536)
        return 65536;
    return int(limit.rlim_cur);
}

// A normal exit gives its status, a death by signal gives the negative signal number (SIGKILL
// gives -9), and anything else gives -1.
int exitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1;
}

} // namespace

// Runs once per process and only replaces the default disposition, so a handler or ignore set by
// the application stays. Afterwards, writing to a closed stdin pipe fails with EPIPE instead of
// ending the process.
void tqIgnoreBrokenPipeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

// token_ is the liveness token: threads and posted tasks hold only weak copies, and they see it
// expire once the destructor resets it.
TqProcess::TqProcess(TqObject* parent) : TqIODevice(parent), token_(std::make_shared<int>(0)) {}

TqProcess::~TqProcess() {
    // Any stop here uses StopKill and never skips the kill.
    if (running_.load())
        shutdown_(StopKill, false);
    token_.reset();
    // Every thread was joined or handed its own state by the stop above.
    if (stdoutReader_.joinable() || stderrReader_.joinable() || exitWaiter_.joinable())
        std::terminate();
}

// Open means a run was started and has not been shut down; the child itself may already have
// exited.
bool TqProcess::isOpen() const {
    return running_.load();
}

bool TqProcess::detached_() const {
    return (int(flags_) & int(ProcessFlags::Detached)) != 0;
}

bool TqProcess::start(const TqString& program, const TqList<TqString>& arguments, ProcessFlags flags,
                      const TqString& workingDirectory) {
    // A second start needs a close() first; the running child is left alone.
    if (isOpen()) {
        tqWarningC("tq.core.io.tqprocess") << "Process already running!";
        return false;
    }
    tqIgnoreBrokenPipeSignal();

    // The flags and buffers of the previous run are cleared before anything else. armed_ stays
    // false until the run has fully started.
    stdoutPending_.store(false);
    stderrPending_.store(false);
    armed_.store(false);
    {
        std::lock_guard<std::mutex> lock(stdoutMutex_);
        stdoutBuffer_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(stderrMutex_);
        stderrBuffer_.clear();
    }
    flags_ = flags;

    // A detached run gets no pipes and no stop event, so it has no readers; all of its descriptors
    // stay at -1.
    if (!detached_() && !createPipes_()) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to create pipes!";
        // Failure resets the flags and closes whatever pipe ends were already made.
        flags_ = ProcessFlags::None;
        cleanupHandles_();
        return false;
    }
    if (!startProcess_(program, arguments, flags, workingDirectory)) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to start process!";
        flags_ = ProcessFlags::None;
        cleanupHandles_();
        return false;
    }

    program_ = program;
    arguments_ = arguments;
    workingDirectory_ = workingDirectory;
    running_.store(true);
    armed_.store(true);
    // The new generation is passed by value to every thread and task of this run, and a later stop
    // moves past it.
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    startAsyncRuntime_(generation);
    // deviceOpened is emitted only after the readers and the waiter have started.
    deviceOpened();
    return true;
}

// Returns true at once if descriptors are left over, without making new ones. A failure partway
// leaves the earlier ends open for the caller's cleanupHandles_.
bool TqProcess::createPipes_() {
    if (stdoutRead_ >= 0 || stderrRead_ >= 0 || stdinWrite_ >= 0)
        return true;
    // Close-on-exec: a child started meanwhile by another thread must not hold these ends, or this
    // run's readers would wait for that child's end as well.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to create stdout pipe: " << errorText(errno);
        return false;
    }
    stdoutRead_ = ends[0];
    stdoutWrite_ = ends[1];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to create stderr pipe: " << errorText(errno);
        return false;
    }
    stderrRead_ = ends[0];
    stderrWrite_ = ends[1];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to create stdin pipe: " << errorText(errno);
        return false;
    }
    stdinRead_ = ends[0];
    stdinWrite_ = ends[1];
    // The stop event wakes both readers: stopReaders_ writes to it and nobody reads it, so it
    // stays readable for every poll.
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopEvent_ < 0) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to create stop event: " << errorText(errno);
        return false;
    }
    return true;
}

void TqProcess::cleanupHandles_() {
    closeFd(stdoutRead_);
    closeFd(stdoutWrite_);
    closeFd(stderrRead_);
    closeFd(stderrWrite_);
    closeFd(stdinRead_);
    closeFd(stdinWrite_);
    closeFd(stopEvent_);
    pid_ = -1;
}

// Returns false without a pid on any failure. On success, only the parent's ends of the pipes
// remain open.
bool TqProcess::startProcess_(const TqString& program, const TqList<TqString>& arguments, ProcessFlags flags,
                              const TqString& workingDirectory) {
    // Everything the child needs is made before the fork: after it, only signal-safe calls.
    std::vector<std::string> texts;
    texts.push_back(program.toStdString());
    for (const TqString& argument : arguments)
        texts.push_back(argument.toStdString());
    // The argv pointers go into texts, which must outlive the fork. A null entry ends the list, as
    // execvp requires.
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string directory = workingDirectory.toStdString();
    const bool detached = (int(flags) & int(ProcessFlags::Detached)) != 0;

    // The status pipe reaches end of file once every write end has closed: at exec, through
    // close-on-exec, or at the child's exit.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        tqCriticalC("tq.core.io.tqprocess") << "Failed to create status pipe: " << errorText(errno);
        return false;
    }
    ChildPlan plan;
    plan.argv = argv.data();
    plan.workingDirectory = directory.empty() ? nullptr : directory.c_str();
    plan.stdinRead = stdinRead_;
    plan.stdoutWrite = stdoutWrite_;
    plan.stderrWrite = stderrWrite_;
    plan.statusWrite = status[1];
    plan.descriptorLimit = descriptorLimit();
    plan.newSession = detached;

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        tqCriticalC("tq.core.io.tqprocess") << "fork failed: " << errorText(error);
        return false;
    }
    // In the child, a non-detached run goes straight to runChild and never returns here.
    if (pid == 0) {
        if (!detached)
            runChild(plan);
        // A detached program runs as a grandchild: its parent ends at once, so the system adopts
        // and later collects it, and nobody here has to wait for it.
        const pid_t grandchild = ::fork();
        // The intermediate child reports its fork error or the grandchild's pid. The grandchild
        // holds the status write end until its exec, so the parent's read also waits for that
        // exec.
        if (grandchild < 0) {
            report(plan.statusWrite, ChildReport::ForkFailed, errno);
            ::_exit(1);
        }
        if (grandchild == 0)
            runChild(plan);
        report(plan.statusWrite, ChildReport::GrandchildPid, grandchild);
        ::_exit(0);
    }

    ::close(status[1]);
    // A failed exec sends no report. The parent only sees end of file, and 127 arrives later as
    // the exit code.
    int chdirError = 0;
    int forkError = 0;
    pid_t programPid = detached ? -1 : pid;
    ChildReport record{};
    std::size_t filled = 0;
    for (;;) {
        // Reads continue until end of file; a record split across reads is completed before it is
        // decoded.
        const ssize_t n = ::read(status[0], reinterpret_cast<char*>(&record) + filled, sizeof record - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += std::size_t(n);
        if (filled < sizeof record)
            continue;
        filled = 0;
        if (record.kind == ChildReport::ChdirFailed)
            chdirError = record.value;
        else if (record.kind == ChildReport::ForkFailed)
            forkError = record.value;
        else if (record.kind == ChildReport::GrandchildPid)
            programPid = record.value;
    }
    ::close(status[0]);

    // The intermediate child exits right after its report, and a child whose chdir failed has
    // already exited; both are collected here so no zombie is left.
    if (detached || chdirError != 0) {
        // The intermediate child, or a child that never got to its program, is done already.
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    if (chdirError != 0) {
        tqCriticalC("tq.core.io.tqprocess")
            << "Failed to enter working directory " << directory << ": " << errorText(chdirError);
        return false;
    }
    // A detached run whose intermediate child ended without reporting a pid lands here with
    // programPid still at -1.
    if (forkError != 0 || programPid <= 0) {
        tqCriticalC("tq.core.io.tqprocess") << "fork failed: " << errorText(forkError ? forkError : ECHILD);
        return false;
    }

    pid_ = programPid;
    // The parent drops the child's ends, so the readers see end of file once the child and its
    // descendants close theirs, and the child sees EOF on stdin when stdinWrite_ closes.
    closeFd(stdoutWrite_);
    closeFd(stderrWrite_);
    closeFd(stdinRead_);
    return true;
}

void TqProcess::startAsyncRuntime_(std::uint64_t generation) {
    // The owner thread and its serial are captured now, so posts go to the thread the object lives
    // on at start.
    const std::weak_ptr<int> token = token_;
    ownerThread_ = thread();
    ownerThreadSerial_ = ownerThread_ ? ownerThread_->serial() : 0;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        // The count is set before the threads start, so waitForOutputEnd cannot see zero before a
        // reader has begun.
        readersRunning_ = (stdoutRead_ >= 0 ? 1 : 0) + (stderrRead_ >= 0 ? 1 : 0);
    }
    if (stdoutRead_ >= 0)
        stdoutReader_ =
            std::thread([this, fd = stdoutRead_, generation, token] { readPipeLoop_(StdOut, fd, generation, token); });
    if (stderrRead_ >= 0)
        stderrReader_ =
            std::thread([this, fd = stderrRead_, generation, token] { readPipeLoop_(StdErr, fd, generation, token); });
    // Only a non-detached child is waited on, because a detached grandchild is not this process's
    // child.
    if (pid_ >= 1 && !detached_()) {
        waiter_ = std::make_shared<Waiter_>();
        waiter_->pid = pid_;
        waiter_->ownerThread = ownerThread_;
        waiter_->ownerThreadSerial = ownerThreadSerial_;
        exitWaiter_ = std::thread(&TqProcess::waitForProcessExitLoop_, waiter_, this, generation, token);
    }
}

// Runs on its own thread until end of file, an error, or the stop event. Each chunk goes into the
// stream's buffer under its mutex.
void TqProcess::readPipeLoop_(StreamKind kind, int fd, std::uint64_t generation, std::weak_ptr<int> token) {
    // Decrements the reader count and wakes waitForOutputEnd on every way out of the loop.
    struct ReaderDone {
        TqProcess* process;
        ~ReaderDone() {
            std::lock_guard<std::mutex> lock(process->readersMutex_);
            --process->readersRunning_;
            process->readersChanged_.notify_all();
        }
    } done{this};
    pollfd watched[2] = {{fd, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    char chunk[4096];
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            tqCriticalC("tq.core.io.tqprocess")
                << "read failed on " << (kind == StdOut ? "stdout" : "stderr") << ": " << errorText(errno);
            return;
        }
        // The stop event is checked before the pipe, so a stop wins even while output is still
        // ready.
        if (watched[1].revents != 0)
            return; // the run is being stopped
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            // A stopped run keeps draining the pipe until the stop reaches this thread.
            if (token.expired() || generation_.load() != generation)
                continue;
            std::atomic<bool>& pending = kind == StdOut ? stdoutPending_ : stderrPending_;
            {
                std::lock_guard<std::mutex> lock(kind == StdOut ? stdoutMutex_ : stderrMutex_);
                (kind == StdOut ? stdoutBuffer_ : stderrBuffer_).append(chunk, std::size_t(n));
            }
            // Only the first chunk after the pending flag was cleared posts a task. Example: three
            // chunks that arrive before the owner thread runs produce one readyRead, and the
            // buffer holds all three.
            bool expected = false;
            if (pending.compare_exchange_strong(expected, true))
                scheduleReadySignal_(kind, generation, token);
            continue;
        }
        if (n == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno == EBADF || errno == EAGAIN)
            return;
        tqCriticalC("tq.core.io.tqprocess")
            << "read failed on " << (kind == StdOut ? "stdout" : "stderr") << ": " << errorText(errno);
        return;
    }
}

// Waits until both readers have ended. A negative timeout becomes zero and only checks the count.
// A detached run has no readers, so it returns true at once.
bool TqProcess::waitForOutputEnd(int timeoutMs) {
    std::unique_lock<std::mutex> lock(readersMutex_);
    return readersChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                    [this] { return readersRunning_ <= 0; });
}

void TqProcess::scheduleReadySignal_(StreamKind kind, std::uint64_t generation, std::weak_ptr<int> token) {
    postToAffinity_(ownerThread_, ownerThreadSerial_, [this, kind, generation, token] {
        // A task from an old generation or a destroyed object does nothing, and its pending flag
        // stays with the object's own reset.
        if (token.expired() || !TqObject::isLive(this) || generation_.load() != generation)
            return;
        if (kind == StdErr) {
            // The flag is cleared before the emit, so data read while a slot runs posts a new
            // task.
            stderrPending_.store(false);
            readyReadStdErr();
        } else {
            stdoutPending_.store(false);
            readyRead();
            readyReadStdOut();
        }
    });
}

// A static function, so a detached waiter never needs the object: it touches only the shared
// Waiter_, and the process pointer is used only inside the posted task after an isLive check.
void TqProcess::waitForProcessExitLoop_(std::shared_ptr<Waiter_> waiter, TqProcess* process, std::uint64_t generation,
                                        std::weak_ptr<int> token) {
    auto finish = [&waiter] {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->finished = true;
        waiter->changed.notify_all();
    };
    // Wait for the exit without collecting it, then collect it under the lock that a stop holds
    // while it signals: the id is never signalled once it may have been recycled.
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie, so its pid and group id stay reserved until the
        // locked waitpid below.
        if (::waitid(P_PID, id_t(waiter->pid), &info, WEXITED | WNOWAIT) == 0)
            break;
        if (errno == EINTR)
            continue;
        // ECHILD means the child was collected elsewhere; the thread ends without any report.
        if (errno != ECHILD)
            tqCriticalC("tq.core.io.tqprocess") << "waitpid failed: " << errorText(errno);
        finish();
        return;
    }
    int exitCode = -1;
    {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        int status = 0;
        pid_t collected;
        while ((collected = ::waitpid(waiter->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (collected < 0) {
            if (errno != ECHILD)
                tqCriticalC("tq.core.io.tqprocess") << "waitpid failed: " << errorText(errno);
            waiter->finished = true;
            waiter->changed.notify_all();
            return;
        }
        waiter->reaped = true;
        exitCode = exitCodeOf(status);
    }
    scheduleProcessTerminated_(*waiter, process, exitCode, generation, token);
    finish();
}

void TqProcess::scheduleProcessTerminated_(const Waiter_& waiter, TqProcess* process, int exitCode,
                                           std::uint64_t generation, std::weak_ptr<int> token) {
    // The owner is read from the waiter, not from the process, for the reason above.
    postToAffinity_(waiter.ownerThread, waiter.ownerThreadSerial, [process, exitCode, generation, token] {
        // armed_ is false once a stop has begun, so only an exit on its own emits
        // processTerminated; a stop emits processFinished instead.
        if (token.expired() || !TqObject::isLive(process) || process->generation_.load() != generation ||
            !process->armed_.load())
            return;
        process->processTerminated(exitCode);
    });
}

// Order: the recorded thread if it still lives, then the shared fallback thread, then the
// application's lane, and last an inline call on the calling thread.
void TqProcess::postToAffinity_(tq::atomic::Thread* thread, std::uint64_t threadSerial, std::function<void()> task) {
    if (thread && tq::atomic::Thread::isLive(thread, threadSerial)) {
        thread->postTask(std::move(task));
        return;
    }
    tq::atomic::Thread* fallback = tq::atomic::Thread::sharedFallbackThread();
    if (fallback && tq::atomic::Thread::isLive(fallback)) {
        fallback->postTask(std::move(task));
        return;
    }
    if (TqCoreApplication* app = TqCoreApplication::instance(false)) {
        app->postEventOnLane(std::move(task), TqFiberLane(2));
        return;
    }
    task();
}

// maxSize of zero or less takes everything. Example: a 10-byte buffer and maxSize 4 return the
// first 4 bytes and keep 6.
TqString TqProcess::takeBuffer_(TqByteArray& buffer, std::mutex& mutex, long maxSize) {
    std::lock_guard<std::mutex> lock(mutex);
    if (buffer.isEmpty())
        return TqString();
    const std::size_t size = buffer.size();
    const std::size_t n = (maxSize > 0 && std::size_t(maxSize) < size) ? std::size_t(maxSize) : size;
    TqString taken(buffer.constData(), n);
    if (n == size)
        buffer.clear();
    else
        buffer.remove(0, int(n));
    return taken;
}

TqString TqProcess::read(long maxSize) {
    return takeBuffer_(stdoutBuffer_, stdoutMutex_, maxSize);
}

TqString TqProcess::readStdErr(long maxSize) {
    return takeBuffer_(stderrBuffer_, stderrMutex_, maxSize);
}

bool TqProcess::write(const TqString& data) {
    return writeStdIn_(data);
}

// Empty data succeeds even when nothing runs. The stdin mutex keeps shutdown_ from closing the
// descriptor in the middle of a write loop.
bool TqProcess::writeStdIn_(const TqString& data) {
    if (data.isEmpty())
        return true;
    std::lock_guard<std::mutex> lock(stdinMutex_);
    if (stdinWrite_ < 0)
        return false;
    const char* bytes = data.constData();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(stdinWrite_, bytes, left);
        if (n > 0) {
            bytes += n;
            left -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EPIPE is expected once the child has closed its stdin, so it is not logged.
        if (n < 0 && errno == EPIPE)
            return false;
        tqCriticalC("tq.core.io.tqprocess") << "write(stdin) failed: " << errorText(n < 0 ? errno : EIO);
        return false;
    }
    return true;
}

void TqProcess::close() {
    shutdown_(StopKill, false);
}

// Does nothing without a waiter, that is for a detached or unstarted run, and does nothing once
// the child has been collected.
void TqProcess::requestProcessStop_(int signal) {
    if (!waiter_)
        return;
    std::lock_guard<std::mutex> lock(waiter_->mutex);
    if (waiter_->reaped || waiter_->pid <= 0)
        return;
    // The whole group: a shell's children go with it. The leader is not collected yet, so the
    // group id cannot have been recycled.
    if (::kill(-waiter_->pid, signal) != 0 && errno != ESRCH)
        tqCriticalC("tq.core.io.tqprocess") << "kill failed: " << errorText(errno);
}

// Wakes both readers through the stop event, then joins them. A reader calling this on its own
// thread detaches itself instead of joining.
void TqProcess::stopReaders_() {
    if (stopEvent_ >= 0) {
        const std::uint64_t one = 1;
        while (::write(stopEvent_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    for (std::thread* reader : {&stdoutReader_, &stderrReader_}) {
        if (!reader->joinable())
            continue;
        if (reader->get_id() == std::this_thread::get_id())
            reader->detach();
        else
            reader->join();
    }
    // A descendant that still holds the write ends now gets EPIPE instead of a reader.
    closeFd(stdoutRead_);
    closeFd(stderrRead_);
}

// Waits for the waiter for kStopGraceMs, or not at all with skipKill. StopTerminate escalates to
// SIGKILL and waits again. A waiter still running is detached and keeps the shared Waiter_ alive.
void TqProcess::finishWaiter_(StopMode mode, bool skipKill) {
    if (!exitWaiter_.joinable())
        return;
    if (exitWaiter_.get_id() == std::this_thread::get_id()) {
        exitWaiter_.detach();
        return;
    }
    auto finishedWithin = [this](int ms) {
        std::unique_lock<std::mutex> lock(waiter_->mutex);
        return waiter_->changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return waiter_->finished; });
    };
    bool finished = finishedWithin(skipKill ? 0 : kStopGraceMs);
    if (!finished && !skipKill && mode == StopTerminate) {
        requestProcessStop_(SIGKILL);
        finished = finishedWithin(kStopGraceMs);
    }
    if (finished)
        exitWaiter_.join();
    else
        exitWaiter_.detach(); // it collects the child later; its report is dropped
}

// Order matters: disarming and moving the generation first makes every queued task a no-op;
// closing stdin lets a child that reads it end; the readers stop before the handles are closed.
void TqProcess::shutdown_(StopMode mode, bool skipKill) {
    if (!isOpen()) {
        tqWarningC("tq.core.io.tqprocess") << "Process not running!";
        return;
    }
    armed_.store(false);
    generation_.fetch_add(1);
    stdoutPending_.store(false);
    stderrPending_.store(false);

    // StopTerminate sends SIGTERM first; StopKill sends SIGKILL at once. A detached program is
    // never signalled.
    if (!skipKill && !detached_())
        requestProcessStop_(mode == StopTerminate ? SIGTERM : SIGKILL);
    {
        std::lock_guard<std::mutex> lock(stdinMutex_);
        closeFd(stdinWrite_);
    }
    stopReaders_();
    finishWaiter_(mode, skipKill);
    waiter_.reset();

    cleanupHandles_();
    running_.store(false);
    flags_ = ProcessFlags::None;
    {
        std::lock_guard<std::mutex> lock(stdoutMutex_);
        stdoutBuffer_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(stderrMutex_);
        stderrBuffer_.clear();
    }
    // Both signals are emitted synchronously on the thread that stops the run.
    deviceClosed();
    processFinished();
}

void TqProcess::readyReadStdOut() {
    // The member pointer identifies the signal for connections, and the text names it.
    emitSignal(&TqProcess::readyReadStdOut, "readyReadStdOut");
}

void TqProcess::readyReadStdErr() {
    emitSignal(&TqProcess::readyReadStdErr, "readyReadStdErr");
}

void TqProcess::processTerminated(int exitCode) {
    emitSignal(&TqProcess::processTerminated, "processTerminated", exitCode);
}

void TqProcess::processFinished() {
    emitSignal(&TqProcess::processFinished, "processFinished");
}

void TqProcess::deviceOpened() {
    emitSignal(&TqProcess::deviceOpened, "deviceOpened");
}

void TqProcess::deviceClosed() {
    emitSignal(&TqProcess::deviceClosed, "deviceClosed");
}
