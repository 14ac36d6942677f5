#pragma once

#include "core/ipc/tqipcencoding.h"
#include "core/types/tqstring.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// The two shared-memory region formats of the transport, the channel slot and the queue, and the
// procedure that opens a region or creates it. Both are little-endian, shared byte for byte with
// every process on the host, and begin with the same header: magic word, type identity, a
// process-shared mutex and a process-shared condition variable (each in a 48-byte area).
//
// Invariants of an opened region:
// - It has exactly the size of its format; its magic word and type identity are the expected ones.
// - It was initialised exactly once: the process that initialises it holds an advisory lock on the
//   object while it does, writes the magic word last, and every opener takes the same lock before it
//   looks, so an opener never sees a half-built region and never initialises one a second time.
//   A region left empty, short or without magic by a process that died while creating it is
//   initialised by the next opener.
// - Its mutex is robust: when a process dies holding it, the next locker recovers it.
// Objects are created with mode 0660: the owner's group is the trust boundary of the transport.
namespace tq::ipc {

// tag (four characters, the first as the most significant byte) + version * 2^32.
constexpr std::uint64_t shmMagic(char a, char b, char c, char d, std::uint32_t version) {
    const std::uint32_t tag = (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
                              (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
    return std::uint64_t(tag) + (std::uint64_t(version) << 32);
}

struct ShmRegionHeader {
    std::uint64_t magic;
    std::uint64_t typeId;
    alignas(8) unsigned char mutexArea[48];
    alignas(8) unsigned char condArea[48];

    pthread_mutex_t* mutex() { return reinterpret_cast<pthread_mutex_t*>(mutexArea); }
    pthread_cond_t* cond() { return reinterpret_cast<pthread_cond_t*>(condArea); }
};
static_assert(sizeof(pthread_mutex_t) <= 48 && sizeof(pthread_cond_t) <= 48);
static_assert(sizeof(ShmRegionHeader) == 112);

// The last value of one channel: seq counts publications (1 after initialisation).
template <std::size_t Capacity = detail::kPayloadCapacity> struct ShmSlotLayout {
    static constexpr std::uint64_t kMagic = shmMagic('S', 'I', 'G', '1', 2);

    ShmRegionHeader header;
    std::uint64_t seq;
    std::uint32_t size;
    unsigned char data[Capacity];
    unsigned char unused[68];

    void initialiseFields() {
        seq = 1;
        size = 0;
    }
};

struct ShmQueueSlot {
    std::uint64_t seq; // sequence number of the message held; 0 while never written
    std::uint32_t size;
    unsigned char data[detail::kPayloadCapacity];
    unsigned char padding[4];
};
static_assert(sizeof(ShmQueueSlot) == 4112);

// A bounded queue of N slots: message k sits in slot k mod N; empty when head == tail, full when
// head - tail >= N.
template <std::size_t Capacity, std::size_t N> struct ShmQueueLayout {
    static_assert(Capacity == detail::kPayloadCapacity, "queue slots carry 4096-byte payloads");
    static constexpr std::uint64_t kMagic = shmMagic('Q', 'U', 'E', '1', 1);
    static constexpr std::size_t kSlots = N;

    ShmRegionHeader header;
    std::uint64_t head;
    std::uint64_t tail;
    std::uint64_t reserved;
    ShmQueueSlot slots[N];
    unsigned char unused[64];

    void initialiseFields() {}
};

static_assert(sizeof(ShmSlotLayout<>) == 4288);
static_assert(sizeof(ShmQueueLayout<4096, 10>) == 41320);
static_assert(sizeof(ShmQueueLayout<4096, 100>) == 411400);

namespace detail {

// What the opener needs to know of one region format.
struct RegionFormat {
    std::size_t size;
    std::uint64_t magic;
    // The word at offset 8 that an initialised region must carry (the type identity of a channel or
    // queue), compared under `word8Mask`; a mismatch throws `word8Error`.
    std::uint64_t word8;
    std::uint64_t word8Mask;
    const char* word8Error;
    // Fills a zeroed region, all but the magic word (written last by the opener).
    void (*initialise)(void* base, std::uint64_t word8);
};

// Opens the region `name`, creating and initialising it when needed (see the invariants above).
// Throws std::runtime_error with one of: "shm_open failed", "shm_open(existing) failed",
// "ftruncate(shm) failed", "mmap failed", "SHM layout mismatch (magic/version)", or the format's
// word8Error.
void* openOrCreateRegion(const TqString& name, const RegionFormat& format);

// Opens the region `name` as openOrCreateRegion does when it exists; null, and nothing created, when
// there is no object of that name. Throws the same errors otherwise.
void* openExistingRegion(const TqString& name, const RegionFormat& format);

// The modification time of the shared-memory directory, which every creation (and removal) of an
// object changes: a handle waiting for another process to create a region looks for it again only
// once the directory has changed.
struct ShmDirectoryStamp {
    bool valid = false;   // false when the directory could not be read: assume it changed
    bool settled = false; // old enough that no later change can carry the same time
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    // True only when nothing can have been created between `earlier` (taken before a look that
    // found no object) and this stamp.
    bool unchangedSince(const ShmDirectoryStamp& earlier) const;
};
ShmDirectoryStamp shmDirectoryStamp();

// A process-shared robust mutex for a region being initialised.
void initialiseRegionMutex(pthread_mutex_t* mutex);
// The common header of channel and queue regions: type identity, mutex and condition variable.
void initialiseRegionHeader(ShmRegionHeader& header, std::uint64_t typeId);

// Result of taking a region mutex. Recovered: the previous holder died holding it; the lock is
// held now and the mutex consistent again, but the fields it guards may be half-written.
enum class RegionLock { Locked, Recovered, Busy, Failed };
RegionLock lockRegion(pthread_mutex_t* mutex, bool blocking);
void unlockRegion(pthread_mutex_t* mutex);

} // namespace detail

// One mapped region, owned through a shared pointer; the last owner unmaps it (the object itself
// stays in place).
template <typename Layout> class ShmMappingT {
public:
    static std::shared_ptr<ShmMappingT> openOrCreate(const TqString& name, std::uint64_t typeId) {
        void* base = detail::openOrCreateRegion(name, format_(typeId));
        return std::shared_ptr<ShmMappingT>(new ShmMappingT(name, base));
    }
    // The region when it exists already; null, and nothing created, when it does not.
    static std::shared_ptr<ShmMappingT> openExisting(const TqString& name, std::uint64_t typeId) {
        void* base = detail::openExistingRegion(name, format_(typeId));
        return base ? std::shared_ptr<ShmMappingT>(new ShmMappingT(name, base)) : nullptr;
    }
    ~ShmMappingT();
    ShmMappingT(const ShmMappingT&) = delete;
    ShmMappingT& operator=(const ShmMappingT&) = delete;

    Layout* layout() const { return static_cast<Layout*>(base); }

    const TqString name;
    void* const base;

private:
    ShmMappingT(const TqString& n, void* b) : name(n), base(b) {}
    static detail::RegionFormat format_(std::uint64_t typeId) {
        return {sizeof(Layout), Layout::kMagic, typeId, ~std::uint64_t(0),
                "SHM type mismatch (subscriber/publisher types differ)", &initialise_};
    }
    static void initialise_(void* region, std::uint64_t typeId) {
        auto* layout = static_cast<Layout*>(region);
        detail::initialiseRegionHeader(layout->header, typeId);
        layout->initialiseFields();
    }
};

namespace detail {
void unmapRegion(void* base, std::size_t size);
} // namespace detail

template <typename Layout> ShmMappingT<Layout>::~ShmMappingT() {
    detail::unmapRegion(base, sizeof(Layout));
}

template <std::size_t Capacity = detail::kPayloadCapacity> using ShmMapping = ShmMappingT<ShmSlotLayout<Capacity>>;
template <std::size_t N> using ShmQueueMapping = ShmMappingT<ShmQueueLayout<detail::kPayloadCapacity, N>>;

} // namespace tq::ipc
