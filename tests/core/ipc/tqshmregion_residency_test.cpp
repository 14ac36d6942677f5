#include "core/ipc/tqshmregion.h"

#include "core/ipc/tqipcnames.h"
#include "support/tqshmtest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tq::ipc;

namespace {

using Queue100 = ShmQueueLayout<4096, 100>;
const std::uint64_t kStringType = detail::type_id<TqString>();

std::size_t residentPages(const void* base, std::size_t size) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + page - 1) / page);
    if (::mincore(const_cast<void*>(base), size, pages.data()) != 0)
        return pages.size();
    std::size_t count = 0;
    for (unsigned char p : pages)
        count += p & 1;
    return count;
}

} // namespace

// A new queue costs its header page, not its hundred slots: the object starts as zeros and is not
// written over.
TEST(TqShmRegionResidency, NewRegionTouchesOnlyItsHeader) {
    tqtest::ShmNames names;
    const std::string name = names.make("resident");
    auto queue = ShmMappingT<Queue100>::openOrCreate(TqString(name), kStringType);
    EXPECT_LE(residentPages(queue->base, sizeof(Queue100)), 2u);
    EXPECT_EQ(queue->layout()->head, 0u);
    EXPECT_EQ(queue->layout()->slots[99].seq, 0u);
    EXPECT_EQ(queue->layout()->slots[42].data[100], 0u);
}

// An object of the right size that its creator left unfinished may hold anything: it is zeroed.
TEST(TqShmRegionResidency, LeftoverObjectIsStillZeroed) {
    tqtest::ShmNames names;
    const std::string name = names.make("leftover");
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(Queue100)), 0);
    void* raw = ::mmap(nullptr, sizeof(Queue100), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(raw, MAP_FAILED);
    // No magic word yet (the first 16 bytes zero), garbage everywhere else.
    std::memset(static_cast<char*>(raw) + 16, 0xAB, sizeof(Queue100) - 16);
    ::munmap(raw, sizeof(Queue100));
    ::close(fd);

    auto queue = ShmMappingT<Queue100>::openOrCreate(TqString(name), kStringType);
    EXPECT_EQ(queue->layout()->head, 0u);
    EXPECT_EQ(queue->layout()->tail, 0u);
    EXPECT_EQ(queue->layout()->slots[7].seq, 0u);
    EXPECT_EQ(queue->layout()->slots[99].data[4095], 0u);
}
