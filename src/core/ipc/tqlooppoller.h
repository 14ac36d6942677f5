#pragma once

#include "core/types/tqstring.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class TqCoreApplication;

// How one process wakes another, and how the woken process looks at its shared regions again.
//
// A process that reads channels or queues registers poll tasks with its LoopPoller. The first add
// on a thread that owns a core application binds the process's wake-up socket, an abstract Unix
// datagram socket named "tq_ipc_notify_<pid>", and watches it with that application's I/O
// dispatcher. A writer sends each reading process one byte; the reader's loop drains the socket on
// lane 0 and runs one dispatch pass: every poll task once, in the order they were added. Each add
// also posts one pass on lane 2 of the adding thread's loop, so a new task looks once without a
// wake-up. The last remove closes the socket again.
//
// The pass only ever calls code of this process: the per-process table in shared memory
// ("/tq_ipc_dispatch_tbl_v1_<pid>") records which copies of the transport are registered, but no
// address read from it is ever called (a table left by a dead process with the same pid means
// nothing here, and anyone in the group could write it).
//
// Thread safety: add, remove and notifyPid may be called from any thread. Passes run on the thread
// of the core application that bound the socket (wake-ups) or on the adding thread (the pass an add
// posts); no lock of the poller is held while a task runs, so tasks may add and remove tasks.
namespace tq::ipc::detail {

class LoopPoller {
public:
    using Function = std::function<void()>;

    struct Task {
        explicit Task(Function f) : function(std::move(f)) {}
        std::atomic<bool> active{true};
        Function function;
    };

    // The process's poller (one per copy of the transport).
    static LoopPoller& instance();

    // Registers a poll task; returns its id (1, 2, ...; never reused).
    std::uint64_t add(Function task);
    // Unregisters a task; unknown ids are ignored. A task removed while a pass runs finishes its
    // current call and is skipped from then on.
    void remove(std::uint64_t id);
    std::size_t taskCount() const;

    // One dispatch pass over this copy's tasks. A task that throws is logged and the pass goes on
    // with the next one.
    static void dispatchSelf_();
    // Counts the dispatch passes begun on the calling thread (0 before the first): what a task
    // learns once per pass, it can keep for the other tasks of the same pass.
    static std::uint64_t passSerial_();

    class IpcWakeup {
    public:
        static IpcWakeup& instance();

        // Sends one wake-up byte to the process; never blocks and reports nothing (a process that
        // is gone or not listening simply gets nothing).
        static void notifyPid(std::uint32_t pid);
        // The abstract address "\0tq_ipc_notify_<pid>" and its length.
        static void fillAddr_(std::uint32_t pid, sockaddr_un& address, socklen_t& length);

        bool isAttached() const { return attached_.load(std::memory_order_acquire); }

    private:
        friend class LoopPoller;
        class ApplicationWatch_;

        IpcWakeup() = default;
        // Wake-up mutex held; the calling thread owns `application`.
        void attachLocked_(TqCoreApplication* application);
        // Wake-up mutex held.
        void detachLocked_();
        void onReadable_(std::uint64_t generation, unsigned int bits);
        static int senderSocket_();

        std::mutex mutex_;
        std::atomic<bool> attached_{false};
        unsigned long token_ = 0;
        int socket_ = -1;
        // The application whose dispatcher watches the socket, so that any thread can end the
        // watch, and which detaches the socket when that application goes away.
        TqCoreApplication* application_ = nullptr;
        std::uint64_t applicationId_ = 0;
        // Bumped by every attach and detach: a readiness report of an earlier socket is ignored.
        std::uint64_t generation_ = 0;
    };

private:
    LoopPoller() = default;
    void ensureIpcWakeup_();

    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
};

// The per-process table of registered copies: magic "DSP1" version 1, then 64 u64 slots, each the
// entry address of one registered copy (a marker only; never called) or 0.
//
// The table lives as long as its process: the first open installs an exit handler that removes its
// name (the mapping stays until the process is gone), and it removes the tables of processes that
// no longer exist, which a killed process or one ended with _exit leaves behind.
class LoopPollerDispatchRegistry {
public:
    static constexpr std::uint64_t kMagic = 0x0000000144535031ULL;
    static constexpr int kSlots = 64;
    static constexpr std::size_t kSize = 8 + 8 * kSlots;

    // The mapped slots, or null when the table cannot be opened (tried again at the next call) or
    // the process is exiting and its table was removed already. A table found from an earlier
    // process with the same pid is cleared when first opened.
    static std::atomic<std::uint64_t>* table();
    static TqString tableName(std::uint32_t pid);
    // The exit handler: removes the table's name, unless this process only inherited the mapping
    // through fork. Later calls of table() return the mapping, or null when there was none.
    static void removeOwnTable_();
};

// Copies at most capacity - 1 bytes of the text and a NUL; bytes after the NUL keep their value.
// Nothing happens for a null destination or a capacity of 0.
void copyTrunc(char* destination, std::size_t capacity, const TqString& text);

// The calling thread's subscriber-object name (empty unless a guard set one).
TqString currentSubscriberObject_();

// Sets the calling thread's subscriber-object name for a scope; guards nest.
class ScopedSubscriberObject {
public:
    explicit ScopedSubscriberObject(const TqString& name);
    ~ScopedSubscriberObject();
    ScopedSubscriberObject(const ScopedSubscriberObject&) = delete;
    ScopedSubscriberObject& operator=(const ScopedSubscriberObject&) = delete;

private:
    TqString previous_;
};

} // namespace tq::ipc::detail
