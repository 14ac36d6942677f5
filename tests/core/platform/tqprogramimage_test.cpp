#include "core/platform/tqprogramimage.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Segment {
    const unsigned char* begin = nullptr;
    std::size_t size = 0;
};

// The executable's loaded segments that are never written.
int collectReadOnly(dl_phdr_info* info, std::size_t, void* data) {
    auto* segments = static_cast<std::vector<Segment>*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && !(header.p_flags & PF_W))
            segments->push_back({reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr),
                                 static_cast<std::size_t>(header.p_filesz)});
    }
    return 1;
}

std::vector<Segment> readOnlySegments() {
    std::vector<Segment> segments;
    ::dl_iterate_phdr(&collectReadOnly, &segments);
    return segments;
}

// Reads every byte (which makes every page resident) and sums them. The bytes between constants
// are AddressSanitizer's red zones: reading them is the point here.
__attribute__((no_sanitize_address)) std::uint64_t checksum(const std::vector<Segment>& segments) {
    std::uint64_t sum = 0;
    for (const Segment& segment : segments)
        for (std::size_t i = 0; i < segment.size; ++i)
            sum = sum * 31 + static_cast<const volatile unsigned char*>(segment.begin)[i];
    return sum;
}

// Resident kibibytes of this process's mappings that lie in the given segments.
std::uint64_t residentKib(const std::vector<Segment>& segments) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    std::uint64_t total = 0;
    while (std::getline(smaps, line)) {
        unsigned long begin = 0, end = 0;
        char dash = 0;
        std::istringstream words(line);
        if (line.find('-') < line.find(' ') && (words >> std::hex >> begin >> dash >> end) && dash == '-') {
            inside = false;
            for (const Segment& segment : segments) {
                const auto first = reinterpret_cast<unsigned long>(segment.begin);
                inside = inside || (begin < first + segment.size && first < end);
            }
            continue;
        }
        if (inside && line.rfind("Rss:", 0) == 0)
            total += std::stoull(line.substr(4));
    }
    return total;
}

// Relocated when the program is loaded (a position-independent executable), then made read-only:
// such pages must keep what the loader wrote into them.
const char* const kRelocatedTexts[] = {"first", "second", "third"};
int gWritten = 0;

struct Shape {
    virtual ~Shape() = default;
    virtual int corners() const = 0;
};
struct Square : Shape {
    int corners() const override { return 4; }
};

TEST(TqProgramImage, ReadOnlyPagesLeaveAndComeBackUnchangedWhileRelocatedAndWrittenDataStay) {
    const std::vector<Segment> segments = readOnlySegments();
    ASSERT_FALSE(segments.empty());
    gWritten = 42;
    const std::uint64_t before = checksum(segments);
    const std::uint64_t residentBefore = residentKib(segments);

    const std::size_t released = TqProgramImage::releaseReadOnlyPages();
    const std::uint64_t residentAfter = residentKib(segments);
    EXPECT_GT(released, 0u);
    // The code that ran since maps a few neighbourhoods again, far from all of it.
    EXPECT_LT(residentAfter, residentBefore / 2) << residentBefore << " KiB before, " << released << " bytes released";

    EXPECT_EQ(checksum(segments), before);
    EXPECT_EQ(std::string(kRelocatedTexts[1]), "second");
    EXPECT_EQ(gWritten, 42);
    const std::unique_ptr<Shape> shape = std::make_unique<Square>();
    EXPECT_EQ(shape->corners(), 4);
}

TEST(TqProgramImage, CodeRunningOnOtherThreadsWhilePagesAreReleasedKeepsItsResults) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            const std::unique_ptr<Shape> shape = std::make_unique<Square>();
            while (!stop.load()) {
                std::ostringstream text;
                text << kRelocatedTexts[2] << shape->corners();
                if (text.str() != "third4")
                    wrong.fetch_add(1);
            }
        });
    for (int i = 0; i < 50; ++i)
        TqProgramImage::releaseReadOnlyPages();
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
