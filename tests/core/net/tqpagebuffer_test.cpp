/*
 * Tests TqPageBuffer. Pages become resident only where written, as checked with mincore. reserve
 * rounds up to whole pages, keeps the same memory and bytes when asked for less, and grows
 * otherwise. A move leaves the source empty.
 */
#include "core/net/tqpagebuffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// How many of the buffer's pages are resident.
std::size_t residentPages(const TqPageBuffer& buffer) {
    // mincore writes one byte per page, with bit 0 set when the page is resident; a failure
    // returns size_t(-1), so every comparison fails.
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags(buffer.size() / page);
    if (::mincore(const_cast<char*>(buffer.constData()), buffer.size(), flags.data()) != 0)
        return std::size_t(-1);
    std::size_t count = 0;
    for (const unsigned char f : flags)
        count += f & 1;
    return count;
}

} // namespace

// The point of the buffer: a large receive buffer costs only the pages reads write into.
TEST(TqPageBuffer, PagesBecomeResidentOnlyWhereWritten) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    TqPageBuffer buffer(65536);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 65536u);
    EXPECT_EQ(residentPages(buffer), 0u);
    std::memset(buffer.data(), 'x', 1400);
    // 1400 bytes touch ceil(1400 / page) pages, which is one page with 4096-byte pages.
    EXPECT_EQ(residentPages(buffer), (1400 + page - 1) / page);
    buffer.data()[buffer.size() - 1] = 'z';
    // The last byte of 65536 lies far past the first pages, so exactly one more page becomes
    // resident.
    EXPECT_EQ(residentPages(buffer), (1400 + page - 1) / page + 1);
}

TEST(TqPageBuffer, ReserveRoundsToPagesGrowsAndNeverShrinks) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    TqPageBuffer buffer;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.reserve(2048);
    // 2048 rounds up to one whole page.
    EXPECT_EQ(buffer.size(), page);
    buffer.data()[0] = 'a';
    const char* first = buffer.constData();
    buffer.reserve(100); // smaller: the same pages and bytes
    EXPECT_EQ(buffer.constData(), first);
    EXPECT_EQ(buffer.data()[0], 'a');
    buffer.reserve(3 * page + 1);
    // 3 * page + 1 needs a fourth page: with 4096-byte pages, 12289 rounds to 16384.
    EXPECT_EQ(buffer.size(), 4 * page);
    buffer.data()[buffer.size() - 1] = 'b'; // the whole new size is writable

    TqPageBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.size(), 4 * page);
    EXPECT_EQ(moved.data()[moved.size() - 1], 'b');
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    buffer = std::move(moved);
    EXPECT_EQ(buffer.size(), 4 * page);
    EXPECT_EQ(moved.size(), 0u);
}
