/*
 * Tests shared-memory regions opened with openOrCreate: the initial contents and object size of
 * fresh slot and queue regions, the mode a creator sets, the repair of leftover objects, the
 * refusal of mismatched layouts and types, the visibility of one process's writes to later
 * openers, single initialisation under racing openers, and recovery of a lock whose holder was
 * killed. Work that could crash, change the umask or must run in another process goes into a
 * ForkedChild. The parent then checks the outcome through statOf and a fresh mapping of the same
 * name.
 */
#include "core/ipc/tqshmregion.h"

#include "core/ipc/tqipcnames.h"
#include "support/tqshmtest.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tq::ipc;
using tqtest::ForkedChild;
using tqtest::ShmNames;

namespace {

using Slot = ShmSlotLayout<>;
using Queue10 = ShmQueueLayout<4096, 10>;
const std::uint64_t kStringType = detail::type_id<TqString>();

// Turns an open into its error text: the what() of a std::runtime_error, or an empty string when
// open returns normally. A case expecting an error therefore fails with "" if the open succeeds,
// and other exception types pass through.
std::string openError(const std::function<void()>& open) {
    try {
        open();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// If shm_open fails, for example because the name does not exist, the value-initialised stat comes
// back, so size and mode read as zero.
struct stat statOf(const std::string& name) {
    struct stat st {};
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        ::fstat(fd, &st);
        ::close(fd);
    }
    return st;
}

// Leaves an object of `size` bytes, all zero, with the given mode: what a creator that died before
// initialising leaves behind.
void leaveObject(const std::string& name, off_t size, mode_t mode = 0600) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    // O_EXCL makes shm_open fail on an existing name, so a clash stops the test here instead of
    // reusing someone else's object.
    ASSERT_GE(fd, 0);
    ::fchmod(fd, mode);
    // shm_open's mode is reduced by the umask; the fchmod before this line sets the exact bits.
    // ftruncate gives the object its length, and new bytes read as zero.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// An acquire load through atomic_ref, so a plain field in the shared mapping can be polled while
// another process stores to it with release order.
std::uint64_t load(std::uint64_t& field) {
    return std::atomic_ref<std::uint64_t>(field).load(std::memory_order_acquire);
}

} // namespace

TEST(TqShmRegion, FreshRegionsHoldTheirInitialState) {
    ShmNames names;
    const std::string slotName = names.make("slot");
    auto slot = ShmMapping<>::openOrCreate(TqString(slotName), kStringType);
    // The first eight bytes of the mapping are compared as raw bytes, which fixes their stored
    // order as well as their value.
    const unsigned char slotMagic[] = {0x31, 0x47, 0x49, 0x53, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(slot->base, slotMagic, 8), 0);
    EXPECT_EQ(slot->layout()->header.typeId, kStringType);
    EXPECT_EQ(slot->layout()->seq, 1u);
    EXPECT_EQ(slot->layout()->size, 0u);
    // The size is checked on the object itself, not only through the mapping.
    EXPECT_EQ(statOf(slotName).st_size, 4288);
    EXPECT_EQ(slot->name, TqString(slotName));

    const std::string queueName = names.make("queue");
    auto queue = ShmQueueMapping<10>::openOrCreate(TqString(queueName), kStringType);
    const unsigned char queueMagic[] = {0x31, 0x45, 0x55, 0x51, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(queue->base, queueMagic, 8), 0);
    EXPECT_EQ(queue->layout()->head, 0u);
    EXPECT_EQ(queue->layout()->tail, 0u);
    EXPECT_EQ(queue->layout()->slots[0].seq, 0u);
    EXPECT_EQ(statOf(queueName).st_size, 41320);
    // Layout sizes for other slot counts are pinned by sizeof alone, without creating objects.
    EXPECT_EQ(sizeof(ShmQueueLayout<4096, 25>), 103000u);
    EXPECT_EQ(sizeof(ShmQueueLayout<4096, 500>), 2056200u);
}

TEST(TqShmRegion, CreatedForOwnerAndGroupWhateverTheUmask) {
    // With 077 the umask would strip every group bit; expecting 0660 in each round shows that the
    // creator sets the mode itself. The umask is changed only in the child.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        ShmNames names;
        const std::string name = names.make("mode");
        ForkedChild child([&] {
            ::umask(mask);
            ShmMapping<>::openOrCreate(TqString(name), kStringType);
            return 0;
        });
        ASSERT_TRUE(child.succeeded()) << "umask " << mask;
        EXPECT_EQ(statOf(name).st_mode & 0777, 0660u) << "umask " << mask;
    }
}

TEST(TqShmRegion, LeftoverObjectsAreInitialisedWithoutWideningTheirMode) {
    struct Case {
        const char* what;
        off_t size;
    };
    // The cases cover an empty object, one shorter than the layout, one of exact size with zeros
    // where the magic goes, and one longer than the layout.
    const Case cases[] = {{"zero length", 0}, {"short", 100}, {"full size, no magic", 4288}, {"too long", 9000}};
    for (const Case& c : cases) {
        ShmNames names;
        const std::string name = names.make("left");
        leaveObject(name, c.size, 0600);
        // A child opens it: a mapping past the end of the object would kill it with SIGBUS.
        ForkedChild child([&] {
            auto slot = ShmMapping<>::openOrCreate(TqString(name), kStringType);
            // The child exits 0 only if it sees the initial seq and the slot magic, meaning the
            // leftover was initialised.
            return slot->layout()->seq == 1 && slot->layout()->header.magic == Slot::kMagic ? 0 : 1;
        });
        ASSERT_TRUE(child.succeeded()) << c.what << " signal " << child.termSignal();
        // Every case ends at the layout size, so the 9000-byte object is shrunk as well as the
        // short ones grown.
        EXPECT_EQ(statOf(name).st_size, 4288) << c.what;
        // The left mode 0600 stays: repairing an object does not widen it to the creator's 0660.
        EXPECT_EQ(statOf(name).st_mode & 0777, 0600u) << c.what;
        auto again = ShmMapping<>::openOrCreate(TqString(name), kStringType);
        EXPECT_EQ(again->layout()->seq, 1u) << c.what;
    }
}

TEST(TqShmRegion, MismatchedRegionsAreRefusedAndLeftUntouched) {
    ShmNames names;
    const std::string slotName = names.make("slot");
    const std::string queueName = names.make("queue");
    auto slot = ShmMapping<>::openOrCreate(TqString(slotName), kStringType);
    // Marker values written before the refused opens; the checks at the end show that no open
    // reinitialised either region.
    slot->layout()->seq = 42;
    auto queue = ShmQueueMapping<10>::openOrCreate(TqString(queueName), kStringType);
    queue->layout()->head = 7;

    const std::string otherVersion = names.make("v3");
    {
        auto v = ShmMapping<>::openOrCreate(TqString(otherVersion), kStringType);
        // Rewriting the magic with a different last argument to shmMagic gives a region that the
        // test expects to be refused as another version.
        v->layout()->header.magic = shmMagic('S', 'I', 'G', '1', 3);
    }

    // Error texts are compared exactly, so any change to these messages must be made here as well.
    const char* const layout = "SHM layout mismatch (magic/version)";
    const char* const type = "SHM type mismatch (subscriber/publisher types differ)";
    struct Case {
        const char* what;
        std::function<void()> open;
        const char* error;
    };
    const Case cases[] = {
        {"queue opened as channel", [&] { ShmMapping<>::openOrCreate(TqString(queueName), kStringType); }, layout},
        {"channel opened as queue", [&] { ShmQueueMapping<10>::openOrCreate(TqString(slotName), kStringType); },
         layout},
        {"queue opened with another slot count",
         [&] { ShmQueueMapping<25>::openOrCreate(TqString(queueName), kStringType); }, layout},
        {"channel of another version", [&] { ShmMapping<>::openOrCreate(TqString(otherVersion), kStringType); },
         layout},
        {"channel of another argument list",
         [&] { ShmMapping<>::openOrCreate(TqString(slotName), detail::type_id<int, TqString>()); }, type},
    };
    for (const Case& c : cases)
        EXPECT_EQ(openError(c.open), c.error) << c.what;

    EXPECT_EQ(slot->layout()->seq, 42u);
    EXPECT_EQ(slot->layout()->header.typeId, kStringType);
    EXPECT_EQ(queue->layout()->head, 7u);
    EXPECT_EQ(statOf(queueName).st_size, 41320);
}

TEST(TqShmRegion, LaterOpenerSeesTheLastPublication) {
    ShmNames names;
    const std::string name = names.make("last");
    ForkedChild writer([&] {
        auto slot = ShmMapping<>::openOrCreate(TqString(name), kStringType);
        Slot* s = slot->layout();
        // The writer publishes under the region lock: it encodes the value, records its size and
        // moves seq from its initial 1 to 2.
        detail::lockRegion(s->header.mutex(), true);
        s->size = static_cast<std::uint32_t>(detail::encodeMessage(s->data, sizeof s->data, TqString("hello")));
        s->seq = 2;
        detail::unlockRegion(s->header.mutex());
        return 0;
    });
    ASSERT_TRUE(writer.succeeded());
    // The later open must not reinitialise; it sees seq 2 and can decode the value the exited
    // writer left.
    auto slot = ShmMapping<>::openOrCreate(TqString(name), kStringType);
    EXPECT_EQ(slot->layout()->seq, 2u);
    std::tuple<TqString> value;
    ASSERT_TRUE(detail::decodeMessage(slot->layout()->data, slot->layout()->size, value));
    EXPECT_EQ(std::get<0>(value), TqString("hello"));
}

// Creators and openers arriving at a fresh name together: exactly one initialises. Each process
// adds one to a counter under the region lock; a second initialisation would wipe counts.
TEST(TqShmRegion, RacingCreatorsAndOpenersInitialiseOnce) {
    // The race is repeated over many fresh names, as a single round may not interleave the
    // openers.
    constexpr int kRounds = 25;
    constexpr int kProcesses = 6;
    for (int round = 0; round < kRounds; ++round) {
        ShmNames names;
        const std::string name = names.make("race");
        const std::string gateName = names.make("gate");
        // A separate region serves as a start gate: its seq begins at 1, and every child spins
        // until the parent stores 2, so all openers reach openOrCreate together.
        auto gate = ShmMapping<>::openOrCreate(TqString(gateName), kStringType);
        std::uint64_t& go = gate->layout()->seq;
        std::vector<std::unique_ptr<ForkedChild>> children;
        for (int i = 0; i < kProcesses; ++i) {
            children.push_back(std::make_unique<ForkedChild>([&] {
                while (load(go) == 1) {
                }
                auto slot = ShmMapping<>::openOrCreate(TqString(name), kStringType);
                Slot* s = slot->layout();
                // Any result other than Locked, Recovered included, exits with 2, which the
                // failure message reports.
                if (detail::lockRegion(s->header.mutex(), true) != detail::RegionLock::Locked)
                    return 2;
                std::uint64_t count = 0;
                // The first eight bytes of data are the counter; memcpy avoids relying on their
                // alignment.
                std::memcpy(&count, s->data, 8);
                ++count;
                std::memcpy(s->data, &count, 8);
                detail::unlockRegion(s->header.mutex());
                return 0;
            }));
        }
        std::atomic_ref<std::uint64_t>(go).store(2, std::memory_order_release);
        for (auto& child : children)
            ASSERT_TRUE(child->succeeded()) << "round " << round << " exit " << child->exitCode();
        auto slot = ShmMapping<>::openOrCreate(TqString(name), kStringType);
        std::uint64_t count = 0;
        std::memcpy(&count, slot->layout()->data, 8);
        // With six processes the count is 6 only if no late initialisation zeroed the data after
        // another process had added to it; 4, say, would mean two increments were wiped.
        ASSERT_EQ(count, std::uint64_t(kProcesses)) << "round " << round;
        ASSERT_EQ(slot->layout()->seq, 1u);
    }
}

// A writer killed while it holds the region lock: the survivor gets the lock (blocking or trying),
// told that it recovered it, and the region works as before afterwards.
TEST(TqShmRegion, LockOfAKilledHolderIsRecovered) {
    // Each round runs the recovery once with a blocking lock and once with a try-lock.
    for (bool blocking : {true, false}) {
        ShmNames names;
        const std::string name = names.make("robust");
        auto slot = ShmMapping<>::openOrCreate(TqString(name), kStringType);
        Slot* s = slot->layout();
        ForkedChild holder([&]() -> int {
            auto mine = ShmMapping<>::openOrCreate(TqString(name), kStringType);
            detail::lockRegion(mine->layout()->header.mutex(), true);
            std::atomic_ref<std::uint64_t>(mine->layout()->seq).store(99, std::memory_order_release);
            for (;;)
                ::pause();
        });
        // Seeing 99 means the holder has taken the lock, since it stores 99 only after locking.
        ASSERT_TRUE(tqtest::waitFor([&] { return load(s->seq) == 99; }));
        // While the holder lives, a try-lock reports Busy.
        EXPECT_EQ(detail::lockRegion(s->header.mutex(), false), detail::RegionLock::Busy);
        holder.kill(SIGKILL);
        ASSERT_TRUE(holder.wait());

        detail::RegionLock first = detail::RegionLock::Busy;
        // Lock attempts repeat until one returns something other than Busy.
        ASSERT_TRUE(tqtest::waitFor([&] {
            first = detail::lockRegion(s->header.mutex(), blocking);
            return first != detail::RegionLock::Busy;
        }));
        // The first owner after the kill is told Recovered; the following lock in this round
        // returns plain Locked.
        EXPECT_EQ(first, detail::RegionLock::Recovered) << "blocking " << blocking;
        detail::unlockRegion(s->header.mutex());
        EXPECT_EQ(detail::lockRegion(s->header.mutex(), blocking), detail::RegionLock::Locked);
        detail::unlockRegion(s->header.mutex());

        // Another process takes it normally too.
        ForkedChild other([&] {
            // A process that did not see the kill gets Locked, not Recovered.
            auto mine = ShmMapping<>::openOrCreate(TqString(name), kStringType);
            const bool ok = detail::lockRegion(mine->layout()->header.mutex(), true) == detail::RegionLock::Locked;
            detail::unlockRegion(mine->layout()->header.mutex());
            return ok ? 0 : 1;
        });
        EXPECT_TRUE(other.succeeded());
    }
}
