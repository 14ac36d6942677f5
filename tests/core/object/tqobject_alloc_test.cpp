// Direct emission must not allocate. This binary replaces the global allocation functions to count
// the allocations made by the calling thread.
#include "core/object/tqobject.h"

#include "core/runtime/tqatomicthread.h"
#include "support/tqrunon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

thread_local long tAllocations = 0;

} // namespace

// Every form is replaced, so that no block crosses between this allocator and another one.
namespace {

void* countedAllocate(std::size_t size) {
    ++tAllocations;
    return std::malloc(size ? size : 1);
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++tAllocations;
    const std::size_t a = static_cast<std::size_t>(alignment);
    return std::aligned_alloc(a, (size + a - 1) / a * a);
}

} // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAllocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedAllocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = countedAllocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = countedAllocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedAllocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

class Source : public TqObject {
public:
    void fired(int value) { emitSignal(&Source::fired, "fired", value); }
    void named(const TqString& value) { emitSignal(&Source::named, "named", value); }
    void bare() { emitSignal(&Source::bare, "bare"); }
};

class Sink : public TqObject {
public:
    void onInt(int value) { total += value; }
    void onText(const TqString& value) { total += static_cast<long>(value.size()); }
    long total = 0;
};

TEST(TqObjectAllocation, DirectEmissionAllocatesNothing) {
    tq::atomic::Thread loop(TqString("alloc"));
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(tqtest::runOn(loop, [] {
        for (int slots : {0, 1, 4, 16}) {
            SCOPED_TRACE(slots);
            Source source;
            std::vector<std::unique_ptr<Sink>> sinks;
            long callables = 0;
            for (int i = 0; i < slots; ++i) {
                sinks.push_back(std::make_unique<Sink>());
                TqObject::connect(&source, &Source::fired, sinks.back().get(), &Sink::onInt);
                TqObject::connect(&source, &Source::named, sinks.back().get(), &Sink::onText);
                TqObject::connect(&source, &Source::bare, [&callables] { ++callables; });
            }
            const TqString shortText("short text"); // held inline by the string: copies do not allocate
            const long before = tAllocations;
            for (int round = 0; round < 100; ++round) {
                source.fired(round);
                source.named(shortText);
                source.bare();
            }
            EXPECT_EQ(tAllocations - before, 0);
            EXPECT_EQ(callables, 100L * slots);
        }
    }));
}

} // namespace
