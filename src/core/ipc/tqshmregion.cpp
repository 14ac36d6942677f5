#include "core/ipc/tqshmregion.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tq::ipc::detail {

namespace {

constexpr mode_t kRegionMode = 0660;
// How long an opener waits for a creator that is still initialising the region.
constexpr auto kInitialiseWait = std::chrono::seconds(5);

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes the object's advisory lock, waiting up to kInitialiseWait; the kernel drops it when its
// holder dies, so a creator killed mid-way never blocks later openers.
bool lockObject(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kInitialiseWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        const timespec pause{0, 200 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

void initialiseRegionMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t mutexAttr;
    pthread_mutexattr_init(&mutexAttr);
    pthread_mutexattr_setpshared(&mutexAttr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&mutexAttr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &mutexAttr);
    pthread_mutexattr_destroy(&mutexAttr);
}

void initialiseRegionHeader(ShmRegionHeader& header, std::uint64_t typeId) {
    header.typeId = typeId;
    initialiseRegionMutex(header.mutex());
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    pthread_condattr_setpshared(&condAttr, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(header.cond(), &condAttr);
    pthread_condattr_destroy(&condAttr);
}

namespace {

// Opens or creates the region; with `create` false, null when there is no object of that name.
void* openRegion(const TqString& name, const RegionFormat& format, bool create) {
    const std::size_t size = format.size;
    bool created = create;
    int fd = create ? ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kRegionMode) : -1;
    if (!create) {
        fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT)
            return nullptr;
        if (fd < 0)
            throw std::runtime_error("shm_open(existing) failed");
    } else if (fd >= 0) {
        // The umask may have narrowed the mode further; the group still needs access. Only our own
        // new object is changed, never an existing one.
        (void)::fchmod(fd, kRegionMode);
    } else {
        if (errno != EEXIST)
            throw std::runtime_error("shm_open failed");
        created = false;
        fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("shm_open(existing) failed");
    }
    Descriptor descriptor(fd);
    if (!lockObject(fd))
        throw std::runtime_error(created ? "shm_open failed" : "shm_open(existing) failed");

    // Look at the object before mapping it: an empty or short object must not be touched through a
    // mapping (that would end this process with SIGBUS).
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("shm_open(existing) failed");
    std::uint64_t header[2] = {0, 0};
    if (st.st_size >= off_t(sizeof header) && ::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header))
        header[0] = header[1] = 0;

    const bool initialised = header[0] != 0;
    bool readsAsZeros = false;
    if (initialised) {
        if (header[0] != format.magic || st.st_size != off_t(size))
            throw std::runtime_error("SHM layout mismatch (magic/version)");
        if ((header[1] & format.word8Mask) != (format.word8 & format.word8Mask))
            throw std::runtime_error(format.word8Error);
    } else if (st.st_size != off_t(size)) {
        // A new object, or one its creator left before initialising it: give it its size.
        if (::ftruncate(fd, off_t(size)) != 0) {
            if (created)
                ::shm_unlink(name.c_str());
            throw std::runtime_error("ftruncate(shm) failed");
        }
        readsAsZeros = st.st_size == 0;
    }

    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    if (!initialised) {
        // An object grown from nothing reads as zeros already; writing them would make every page
        // of it resident (a request queue is 400 KiB, most of it slots that stay unused).
        if (!readsAsZeros)
            std::memset(base, 0, size);
        format.initialise(base, format.word8);
        // The magic word marks the region as initialised; it is written last.
        std::atomic_ref<std::uint64_t>(*static_cast<std::uint64_t*>(base))
            .store(format.magic, std::memory_order_release);
    }
    ::flock(fd, LOCK_UN);
    return base;
}

// Older than this, the directory's time cannot be the time of a later change: file times come from
// the kernel's coarse clock, which moves in ticks of a few milliseconds.
constexpr std::int64_t kSettledNs = 50'000'000;

} // namespace

void* openOrCreateRegion(const TqString& name, const RegionFormat& format) {
    return openRegion(name, format, true);
}

void* openExistingRegion(const TqString& name, const RegionFormat& format) {
    return openRegion(name, format, false);
}

ShmDirectoryStamp shmDirectoryStamp() {
    // By path, not through a descriptor kept open: a process that closes descriptors it does not
    // know of must not leave this looking at another file.
    ShmDirectoryStamp stamp;
    struct stat st {};
    timespec now{};
    if (::stat("/dev/shm", &st) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return stamp;
    stamp.valid = true;
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    const std::int64_t age = (std::int64_t(now.tv_sec) - stamp.seconds) * 1'000'000'000 +
                             (std::int64_t(now.tv_nsec) - stamp.nanoseconds);
    stamp.settled = age > kSettledNs;
    return stamp;
}

bool ShmDirectoryStamp::unchangedSince(const ShmDirectoryStamp& earlier) const {
    return valid && earlier.valid && earlier.settled && seconds == earlier.seconds &&
           nanoseconds == earlier.nanoseconds;
}

void unmapRegion(void* base, std::size_t size) {
    if (base && base != MAP_FAILED)
        ::munmap(base, size);
}

RegionLock lockRegion(pthread_mutex_t* mutex, bool blocking) {
    const int r = blocking ? pthread_mutex_lock(mutex) : pthread_mutex_trylock(mutex);
    if (r == 0)
        return RegionLock::Locked;
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        return RegionLock::Recovered;
    }
    if (r == EBUSY)
        return RegionLock::Busy;
    return RegionLock::Failed;
}

void unlockRegion(pthread_mutex_t* mutex) {
    pthread_mutex_unlock(mutex);
}

} // namespace tq::ipc::detail
