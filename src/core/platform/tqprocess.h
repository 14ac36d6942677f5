#pragma once

#include "core/iodevice/tqiodevice.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tq::atomic {
class Thread;
}

// Bits of TqProcess::start. Only Detached is looked at; any other bit behaves like none.
enum class ProcessFlags : int {
    None = 0,
    // No pipes, a session of its own, never signalled by a stop, and reaped by the system.
    Detached = 4,
};

// The framework's child-process device: one external program with its standard input, output and
// error on pipes. Two reader threads capture the outputs into buffers and a third thread waits for
// the child's exit; their reports (readyRead/readyReadStdOut, readyReadStdErr, processTerminated)
// are posted to the owner's thread and carry the run's generation and a weak reference to the
// object's liveness token, so a report from a stopped run, an earlier run or a destroyed object is
// dropped rather than delivered. At most one readiness report per stream is on its way at a time.
//
// States: idle (isOpen() false), running, and exited (the child was collected but isOpen() stays
// true until shutdown_/close, so the owner can still take the buffers). start() is refused while
// open. The child runs in a process group of its own, inherits none of the process's descriptors
// beyond its three standard streams, and is killed by the kernel when the thread that started it
// ends. A working directory that cannot be entered fails start(); a program that cannot be executed
// does not: the run ends with processTerminated(127).
//
// Stopping (shutdown_, close, the destructor) never blocks for long: the readers are stopped at
// once, a child that outlives SIGTERM gets SIGKILL after a grace period, and a child that cannot be
// collected in time is left to a background waiter. A child is signalled only while it has not been
// collected, so a recycled process id is never hit. The owner's thread calls start, read, write,
// close and shutdown_; the object must not be destroyed from another thread while it runs.
class TqProcess : public TqIODevice {
public:
    enum StopMode : int { StopKill = 0, StopTerminate = 1 };
    enum StreamKind : int { StdOut = 0, StdErr = 1 };

    explicit TqProcess(TqObject* parent = nullptr);
    ~TqProcess() override;

    TQ_OBJECT_CLASS_NAMES(TqProcess, TqIODevice)

    // Starts `program` (searched in PATH when it holds no "/") with `arguments`. False, with a
    // critical log line, when a process is open ("Process already running!", a warning), the pipes
    // cannot be made, the child cannot be forked, or the working directory cannot be entered.
    bool start(const TqString& program, const TqList<TqString>& arguments, ProcessFlags flags = ProcessFlags::None,
               const TqString& workingDirectory = TqString());

    // True from a successful start until shutdown_, also after the child has exited.
    bool isOpen() const override;
    // Takes up to maxSize bytes (everything when maxSize <= 0) of captured standard output.
    TqString read(long maxSize) override;
    // The same for captured standard error.
    TqString readStdErr(long maxSize);
    // Writes every byte to the child's standard input, waiting while the pipe is full. True for an
    // empty text; false without a pipe, when the child closed its input, or on a write error.
    bool write(const TqString& data) override;
    using TqIODevice::write;
    // shutdown_(StopKill, false).
    void close() override;
    // Ends the run: its reports are dropped from here on, the child (unless skipKill or Detached)
    // gets SIGTERM for StopTerminate and SIGKILL for every other mode, the buffers are emptied and
    // deviceClosed() then processFinished() are emitted. Logs "Process not running!" when idle.
    void shutdown_(StopMode mode, bool skipKill);
    // Waits at most timeoutMs for the output readers of the open run to reach the end of their
    // pipes, so that everything the child wrote is in the buffers (processTerminated may be
    // delivered before the last bytes are read). True when both ended; false on time-out, which
    // happens when a descendant of the child still holds a pipe open. True at once without a run.
    bool waitForOutputEnd(int timeoutMs);

    // Signals.
    void readyReadStdOut();
    void readyReadStdErr();
    // The exit status, or minus the signal number that ended the child, -1 otherwise.
    void processTerminated(int exitCode);
    void processFinished();
    void deviceOpened();
    void deviceClosed();

    // How long a stop waits for a child sent SIGTERM before it sends SIGKILL, and for a killed child
    // to be collected before leaving it to the background waiter.
    static constexpr int kStopGraceMs = 3000;

private:
    struct Waiter_;

    TqString takeBuffer_(TqByteArray& buffer, std::mutex& mutex, long maxSize);
    bool createPipes_();
    bool startProcess_(const TqString& program, const TqList<TqString>& arguments, ProcessFlags flags,
                       const TqString& workingDirectory);
    void cleanupHandles_();
    void startAsyncRuntime_(std::uint64_t generation);
    void readPipeLoop_(StreamKind kind, int fd, std::uint64_t generation, std::weak_ptr<int> token);
    // Runs without touching the object, so that a stop may leave it behind: it only hands the
    // object's address on inside a report that the owner's thread checks against the token.
    static void waitForProcessExitLoop_(std::shared_ptr<Waiter_> waiter, TqProcess* process, std::uint64_t generation,
                                        std::weak_ptr<int> token);
    void scheduleReadySignal_(StreamKind kind, std::uint64_t generation, std::weak_ptr<int> token);
    static void scheduleProcessTerminated_(const Waiter_& waiter, TqProcess* process, int exitCode,
                                           std::uint64_t generation, std::weak_ptr<int> token);
    static void postToAffinity_(tq::atomic::Thread* thread, std::uint64_t threadSerial, std::function<void()> task);
    bool writeStdIn_(const TqString& data);
    void requestProcessStop_(int signal);
    void stopReaders_();
    void finishWaiter_(StopMode mode, bool skipKill);
    bool detached_() const;

    std::atomic<bool> running_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> stdoutPending_{false};
    std::atomic<bool> stderrPending_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<int> token_;

    TqString program_;
    TqList<TqString> arguments_;
    TqString workingDirectory_;

    std::thread stdoutReader_;
    std::thread stderrReader_;
    std::thread exitWaiter_;
    std::mutex stdoutMutex_;
    std::mutex stderrMutex_;
    std::mutex stdinMutex_;
    // Readers of the current run that have not returned yet; readersChanged_ is notified as each
    // one returns.
    std::mutex readersMutex_;
    std::condition_variable readersChanged_;
    int readersRunning_ = 0;
    TqByteArray stdoutBuffer_;
    TqByteArray stderrBuffer_;

    ProcessFlags flags_ = ProcessFlags::None;
    // The child's id for the run (the grandchild's for a detached run); -1 when none. The exit
    // waiter's own copy, with the collected flag, lives in waiter_ under its lock.
    int pid_ = -1;
    std::shared_ptr<Waiter_> waiter_;
    tq::atomic::Thread* ownerThread_ = nullptr;
    std::uint64_t ownerThreadSerial_ = 0;

    int stdoutRead_ = -1;
    int stdoutWrite_ = -1;
    int stderrRead_ = -1;
    int stderrWrite_ = -1;
    int stdinRead_ = -1;
    int stdinWrite_ = -1;
    // Wakes the readers out of their wait when the run is stopped.
    int stopEvent_ = -1;
};

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process. Done once;
// later calls do nothing. TqProcess::start calls it; a program entry may call it earlier.
void tqIgnoreBrokenPipeSignal();
