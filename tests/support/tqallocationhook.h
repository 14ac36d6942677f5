#pragma once

// Replaces every form of the global allocation functions with one hook, for tests that count or
// refuse allocations. Include it in exactly one source file of a test binary, and define there:
//
//     void* tqtestAllocate(std::size_t size, std::size_t alignment);
//
// which returns the block (alignment is 0 for the ordinary forms) or null to refuse it; the throwing
// forms then throw std::bad_alloc and the nothrow forms return null. Blocks are released with free,
// so the hook must hand out blocks from malloc or aligned_alloc (tqtestSystemAllocate does).

#include <cstddef>
#include <cstdlib>
#include <new>

void* tqtestAllocate(std::size_t size, std::size_t alignment);

// The plain system allocation the hooks usually end with.
inline void* tqtestSystemAllocate(std::size_t size, std::size_t alignment) {
    if (alignment == 0)
        return std::malloc(size ? size : 1);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

namespace tqtest::detail {
// Out of line: the compiler would otherwise see free() called on what operator new returned and
// warn, not knowing that this operator new hands out malloc's blocks.
[[gnu::noinline]] inline void release(void* p) noexcept {
    std::free(p);
}

inline void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (void* p = tqtestAllocate(size, alignment))
        return p;
    throw std::bad_alloc();
}
} // namespace tqtest::detail

void* operator new(std::size_t size) {
    return tqtest::detail::allocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return tqtest::detail::allocateOrThrow(size, 0);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return tqtestAllocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return tqtestAllocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return tqtest::detail::allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return tqtest::detail::allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tqtestAllocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tqtestAllocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
    tqtest::detail::release(p);
}
void operator delete[](void* p) noexcept {
    tqtest::detail::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    tqtest::detail::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    tqtest::detail::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    tqtest::detail::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    tqtest::detail::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    tqtest::detail::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    tqtest::detail::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    tqtest::detail::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    tqtest::detail::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    tqtest::detail::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    tqtest::detail::release(p);
}
