#include "core/ipc/tqlooppoller.h"

#include "core/base/tqdebug.h"
#include "core/loop/tqcoreapplication.h"
#include "core/loop/tqruntimeprofiler.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace tq::ipc::detail {

namespace {

std::uint64_t selfEntry() {
    return reinterpret_cast<std::uint64_t>(&LoopPoller::dispatchSelf_);
}

TqString& subscriberObjectContextTls_() {
    thread_local TqString name;
    return name;
}

} // namespace

// ---- Poll tasks

LoopPoller& LoopPoller::instance() {
    static LoopPoller poller;
    return poller;
}

std::uint64_t LoopPoller::add(Function function) {
    if (std::atomic<std::uint64_t>* slots = LoopPollerDispatchRegistry::table()) {
        const std::uint64_t self = selfEntry();
        bool present = false;
        for (int i = 0; i < LoopPollerDispatchRegistry::kSlots && !present; ++i)
            present = slots[i].load(std::memory_order_acquire) == self;
        for (int i = 0; i < LoopPollerDispatchRegistry::kSlots && !present; ++i) {
            std::uint64_t expected = 0;
            present = slots[i].compare_exchange_strong(expected, self, std::memory_order_acq_rel);
        }
    }

    auto task = std::make_shared<Task>(std::move(function));
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        tasks_[id] = task;
    }
    ensureIpcWakeup_();
    if (TqCoreApplication* application = TqCoreApplication::instance())
        application->postEventOnLane([] { dispatchSelf_(); }, TqFiberLane::Lane2);
    return id;
}

void LoopPoller::remove(std::uint64_t id) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end())
            return;
        task = std::move(it->second);
        tasks_.erase(it);
        if (tasks_.empty()) {
            if (std::atomic<std::uint64_t>* slots = LoopPollerDispatchRegistry::table()) {
                for (int i = 0; i < LoopPollerDispatchRegistry::kSlots; ++i) {
                    std::uint64_t expected = selfEntry();
                    slots[i].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
                }
            }
            IpcWakeup& wakeup = IpcWakeup::instance();
            if (wakeup.isAttached()) {
                std::lock_guard<std::mutex> wakeLock(wakeup.mutex_);
                wakeup.detachLocked_();
            }
        }
    }
    task->active.store(false, std::memory_order_release);
}

std::size_t LoopPoller::taskCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

namespace {
thread_local std::uint64_t t_passSerial = 0;
} // namespace

std::uint64_t LoopPoller::passSerial_() {
    return t_passSerial;
}

void LoopPoller::dispatchSelf_() {
    ++t_passSerial;
    LoopPoller& poller = instance();
    std::vector<std::shared_ptr<Task>> snapshot;
    {
        std::lock_guard<std::mutex> lock(poller.mutex_);
        snapshot.reserve(poller.tasks_.size());
        for (const auto& [id, task] : poller.tasks_)
            snapshot.push_back(task);
    }
    for (const std::shared_ptr<Task>& task : snapshot) {
        if (!task->active.load(std::memory_order_acquire))
            continue;
        // One failing task must not starve the others of this wake-up.
        try {
            task->function();
        } catch (const std::exception& e) {
            tqWarningC("tq.core.remote.tqlooppoller") << "poll task threw: " << e.what();
        } catch (...) {
            tqWarningC("tq.core.remote.tqlooppoller") << "poll task threw an unknown exception";
        }
    }
}

void LoopPoller::ensureIpcWakeup_() {
    IpcWakeup& wakeup = IpcWakeup::instance();
    if (wakeup.isAttached())
        return;
    std::lock_guard<std::mutex> lock(wakeup.mutex_);
    if (wakeup.isAttached())
        return;
    if (TqCoreApplication* application = TqCoreApplication::instance())
        wakeup.attachLocked_(application);
}

// ---- Wake-up socket

// Ends the wake-up watch when the application that holds it goes away, so that the next add on a
// thread with a loop binds again instead of relying on a dispatcher that no longer exists.
class LoopPoller::IpcWakeup::ApplicationWatch_ : public TqCoreApplicationRegistryObserver {
public:
    void onRuntimeApplicationRegistered(TqCoreApplication*, const TqRuntimeApplicationDescriptor&) override {}
    void onRuntimeApplicationUnregistered(const TqRuntimeApplicationDescriptor& descriptor) override {
        IpcWakeup& wakeup = IpcWakeup::instance();
        if (!wakeup.isAttached())
            return;
        std::lock_guard<std::mutex> lock(wakeup.mutex_);
        if (wakeup.attached_.load(std::memory_order_acquire) && wakeup.applicationId_ == descriptor.runtimeId)
            wakeup.detachLocked_();
    }
};

LoopPoller::IpcWakeup& LoopPoller::IpcWakeup::instance() {
    static IpcWakeup wakeup;
    return wakeup;
}

void LoopPoller::IpcWakeup::fillAddr_(std::uint32_t pid, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const TqString name = TqString("tq_ipc_notify_") + TqString::number(pid);
    const std::size_t n = std::min<std::size_t>(name.size(), sizeof(address.sun_path) - 2);
    std::memcpy(address.sun_path + 1, name.data(), n);
    length = static_cast<socklen_t>(sizeof(address.sun_family) + 1 + n);
}

int LoopPoller::IpcWakeup::senderSocket_() {
    static std::mutex mutex;
    static int sender = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (sender < 0)
        sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return sender;
}

void LoopPoller::IpcWakeup::notifyPid(std::uint32_t pid) {
    const int sender = senderSocket_();
    if (sender < 0)
        return;
    sockaddr_un address;
    socklen_t length = 0;
    fillAddr_(pid, address, length);
    const char byte = 0x01;
    (void)::sendto(sender, &byte, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), length);
}

void LoopPoller::IpcWakeup::attachLocked_(TqCoreApplication* application) {
    static ApplicationWatch_* watch = [] {
        auto* observer = new ApplicationWatch_();
        TqCoreApplication::addRegistryObserver(observer);
        return observer;
    }();
    (void)watch;

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address;
    socklen_t length = 0;
    fillAddr_(static_cast<std::uint32_t>(::getpid()), address, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return;
    }
    const std::uint64_t generation = ++generation_;
    const unsigned long token = application->ioDispatcher().watchFd(
        fd, TqIoDispatcher::Read,
        [application](std::function<void()> work) {
            application->postEventOnLane(std::move(work), TqFiberLane::Lane0);
        },
        [this, generation](unsigned int bits) { onReadable_(generation, bits); });
    if (token == 0) {
        // Release the name, or no later attach could bind it again.
        ::close(fd);
        return;
    }
    socket_ = fd;
    token_ = token;
    application_ = application;
    applicationId_ = application->runtimeApplicationDescriptor().runtimeId;
    attached_.store(true, std::memory_order_release);
}

void LoopPoller::IpcWakeup::detachLocked_() {
    if (!attached_.load(std::memory_order_acquire))
        return;
    if (application_ && token_ != 0)
        application_->ioDispatcher().remove(token_);
    token_ = 0;
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    application_ = nullptr;
    applicationId_ = 0;
    ++generation_;
    attached_.store(false, std::memory_order_release);
}

void LoopPoller::IpcWakeup::onReadable_(std::uint64_t generation, unsigned int bits) {
    if (!(bits & TqIoDispatcher::Readable))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_ || socket_ < 0)
            return;
        // Any number of pending wake-ups ends in one pass.
        char buffer[64];
        while (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    dispatchSelf_();
}

// ---- Dispatch table

TqString LoopPollerDispatchRegistry::tableName(std::uint32_t pid) {
    return TqString("/tq_ipc_dispatch_tbl_v1_") + TqString::number(pid);
}

namespace {

// The dispatch table's state in this process. Plain globals with constant initialisation: the exit
// handler may run after function-local statics of other files were destroyed.
std::mutex gTableMutex;
std::atomic<std::uint64_t>* gTableSlots = nullptr;
// The process that mapped the table. A forked child inherits the mapping and this pid, so its exit
// leaves the parent's table alone.
pid_t gTableOwner = 0;
bool gTableSweepDone = false;
bool gTableRemoved = false;

constexpr char kShmDirectory[] = "/dev/shm";
constexpr char kTablePrefix[] = "tq_ipc_dispatch_tbl_v1_";

// The pid in a dispatch table's name ("tq_ipc_dispatch_tbl_v1_<pid>", decimal, no sign or leading
// zero), or 0 when the name is not one.
pid_t pidOfTableName(const char* name) {
    const std::size_t prefix = sizeof kTablePrefix - 1;
    if (std::strncmp(name, kTablePrefix, prefix) != 0)
        return 0;
    const char* digits = name + prefix;
    if (*digits < '1' || *digits > '9')
        return 0;
    long long pid = 0;
    for (const char* c = digits; *c; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        pid = pid * 10 + (*c - '0');
        if (pid > 0x7fffffff)
            return 0;
    }
    return static_cast<pid_t>(pid);
}

// Removes the tables that processes left behind when they ended without their exit handler (killed,
// crashed, or ended with _exit). A table whose process still exists (EPERM included) stays; one of
// another user stays too, since only its owner may remove it.
void removeTablesOfGoneProcesses(pid_t self) {
    DIR* directory = ::opendir(kShmDirectory);
    if (!directory)
        return;
    while (const dirent* entry = ::readdir(directory)) {
        const pid_t pid = pidOfTableName(entry->d_name);
        if (pid <= 0 || pid == self)
            continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            (void)::shm_unlink(LoopPollerDispatchRegistry::tableName(std::uint32_t(pid)).c_str());
    }
    ::closedir(directory);
}

} // namespace

std::atomic<std::uint64_t>* LoopPollerDispatchRegistry::table() {
    std::lock_guard<std::mutex> lock(gTableMutex);
    if (gTableSlots)
        return gTableSlots;
    if (gTableRemoved)
        return nullptr; // the process is ending: no table is made that nobody would remove
    const pid_t self = ::getpid();
    if (!gTableSweepDone) {
        gTableSweepDone = true;
        removeTablesOfGoneProcesses(self);
    }
    const TqString name = tableName(static_cast<std::uint32_t>(self));
    bool created = true;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
        (void)::fchmod(fd, 0660);
    } else {
        created = false;
        if (errno != EEXIST)
            return nullptr;
        fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size != off_t(kSize) && ::ftruncate(fd, off_t(kSize)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED)
        return nullptr;
    auto* words = static_cast<std::uint64_t*>(base);
    // This process has not registered anything yet: whatever an existing table holds was left by an
    // earlier process that had the same pid.
    if (!created)
        std::memset(words + 1, 0, kSize - 8);
    std::atomic_ref<std::uint64_t>(words[0]).store(kMagic, std::memory_order_release);
    gTableSlots = reinterpret_cast<std::atomic<std::uint64_t>*>(words + 1);
    gTableOwner = self;
    // Once per process (the table is mapped only once): the name goes when the process exits.
    std::atexit(&LoopPollerDispatchRegistry::removeOwnTable_);
    return gTableSlots;
}

void LoopPollerDispatchRegistry::removeOwnTable_() {
    std::lock_guard<std::mutex> lock(gTableMutex);
    gTableRemoved = true;
    // The mapping stays: a poll task removed later in the exit still finds its slots.
    if (gTableOwner != 0 && gTableOwner == ::getpid())
        (void)::shm_unlink(tableName(static_cast<std::uint32_t>(gTableOwner)).c_str());
}

// ---- Small helpers

void copyTrunc(char* destination, std::size_t capacity, const TqString& text) {
    if (!destination || capacity == 0)
        return;
    const std::size_t n = std::min(text.size(), capacity - 1);
    if (n)
        std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

TqString currentSubscriberObject_() {
    return subscriberObjectContextTls_();
}

ScopedSubscriberObject::ScopedSubscriberObject(const TqString& name) : previous_(subscriberObjectContextTls_()) {
    subscriberObjectContextTls_() = name;
}

ScopedSubscriberObject::~ScopedSubscriberObject() {
    subscriberObjectContextTls_() = previous_;
}

} // namespace tq::ipc::detail
