#pragma once

// Looking at the stacks of pooled fibers from a test: which fiber a task runs on, and how many of
// its stack's pages are resident right now.

#include "core/loop/linux_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tqtest {

// The usable stack of one created fiber.
struct FiberStack {
    const unsigned char* base = nullptr;
    std::size_t size = 0;
    bool operator==(const FiberStack&) const = default;
};

// The stack of the fiber the caller runs on (empty on a thread fiber).
inline FiberStack currentFiberStack() {
    const auto* fiber = static_cast<const tqcore::linux_fiber::Fiber*>(tqcore::linux_fiber::currentFiberRef());
    if (!fiber || fiber->threadFiber)
        return {};
    return FiberStack{fiber->stack, static_cast<std::size_t>(fiber->stackSize)};
}

// Resident pages of the stack, as mincore sees them; -1 when mincore fails.
inline long residentPages(const FiberStack& stack) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((stack.size + page - 1) / page);
    if (mincore(const_cast<unsigned char*>(stack.base), stack.size, pages.data()) != 0)
        return -1;
    long count = 0;
    for (unsigned char entry : pages)
        count += entry & 1;
    return count;
}

inline long residentPages(const std::vector<FiberStack>& stacks) {
    long count = 0;
    for (const FiberStack& stack : stacks) {
        const long pages = residentPages(stack);
        if (pages < 0)
            return -1;
        count += pages;
    }
    return count;
}

// Writes a pattern into `bytes` of the caller's stack and checks it back after calling `between`,
// so a stack that lost its pages, or a frame that was overwritten, shows up as false.
template <typename Between> [[gnu::noinline]] bool stackSurvives(std::size_t bytes, Between&& between) {
    constexpr std::size_t kMax = 32768;
    volatile unsigned char area[kMax];
    const std::size_t n = bytes < kMax ? bytes : kMax;
    for (std::size_t i = 0; i < n; ++i)
        area[i] = static_cast<unsigned char>(i * 31 + 7);
    between();
    for (std::size_t i = 0; i < n; ++i) {
        if (area[i] != static_cast<unsigned char>(i * 31 + 7))
            return false;
    }
    return true;
}

} // namespace tqtest
