#pragma once

#include "core/ipc/tqshmregion.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace tq::ipc {

// How a channel handle opens its region. Now: at once, creating it when needed. WhenUsed: the
// handle registers its address at once, but the region is made by the first handle, in any process,
// that writes to it; until then a subscription of the handle looks for it whenever the shared-memory
// directory has changed (a writer's wake-up makes it look). For addresses that other processes may
// write and that mostly stay unwritten (one per configuration key): a region holds at least one
// written page of shared memory from the moment it is made.
enum class ChannelOpen { Now, WhenUsed };

namespace detail {

// The shared-memory directory's stamp, taken once per poll pass of the calling thread (every time
// outside a pass).
ShmDirectoryStamp shmDirectoryStampForThisPass();
// Logs that region `name` cannot be used.
void logRegionUnusable(const TqString& name, const char* why);
// Whether an opener's error says the region has another format or type, which stays so.
bool regionMismatch(const char* why);

// The region of a handle opened with ChannelOpen::WhenUsed: mapped once it exists. Thread safe.
template <typename Mapping> class LazyRegion {
public:
    LazyRegion(TqString name, std::uint64_t typeId, std::shared_ptr<Mapping> existing)
        : name_(std::move(name)), typeId_(typeId), mapping_(std::move(existing)) {}

    // The mapping, or null while this handle has not found or made the region.
    std::shared_ptr<Mapping> current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return mapping_;
    }

    // Opens the region, creating it when there is none; null when it cannot be (logged once).
    std::shared_ptr<Mapping> create() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mapping_)
            return mapping_;
        try {
            mapping_ = Mapping::openOrCreate(name_, typeId_);
        } catch (const std::exception& e) {
            failed_(e.what());
        }
        return mapping_;
    }

    // For a poll task: the mapping, looking for a region another process made when the shared-memory
    // directory changed since the last look; null while there is none. Never throws: a region that
    // does not match is logged once and not looked for again.
    std::shared_ptr<Mapping> find() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mapping_ || unusable_)
            return mapping_;
        // Taken before the look: an object made after the look changes the directory's time.
        const ShmDirectoryStamp stamp = shmDirectoryStampForThisPass();
        if (stamp.unchangedSince(lastLook_))
            return nullptr;
        try {
            mapping_ = Mapping::openExisting(name_, typeId_);
        } catch (const std::exception& e) {
            // Other failures may pass: the next pass looks again.
            unusable_ = regionMismatch(e.what());
            failed_(e.what());
            return nullptr;
        }
        if (!mapping_)
            lastLook_ = stamp;
        return mapping_;
    }

private:
    void failed_(const char* why) {
        // Once per handle: a writer or a poll pass that keeps failing does not repeat it.
        if (!std::exchange(logged_, true))
            logRegionUnusable(name_, why);
    }

    mutable std::mutex mutex_;
    const TqString name_;
    const std::uint64_t typeId_;
    std::shared_ptr<Mapping> mapping_;
    ShmDirectoryStamp lastLook_;
    bool unusable_ = false;
    bool logged_ = false;
};

} // namespace detail
} // namespace tq::ipc
