// Direct emission must not allocate. This binary replaces the global allocation functions to count
// the allocations made by the calling thread.
#include "core/object/tqobject.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqallocationhook.h"
#include "support/tqrunon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Being thread_local, the count only sees allocations made on the loop thread that runs the test
// body, and reading it needs no synchronization.
thread_local long tAllocations = 0;

} // namespace

// Each call raises the calling thread's count once, then hands the request on, so a before/after
// difference counts exactly the allocations made in between.
void* tqtestAllocate(std::size_t size, std::size_t alignment) {
    ++tAllocations;
    return tqtestSystemAllocate(size, alignment);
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
        // Zero slots checks emission with no connections; the larger counts check that delivery
        // cost does not grow allocations per connected slot.
        for (int slots : {0, 1, 4, 16}) {
            SCOPED_TRACE(slots);
            Source source;
            std::vector<std::unique_ptr<Sink>> sinks;
            long callables = 0;
            for (int i = 0; i < slots; ++i) {
                sinks.push_back(std::make_unique<Sink>());
                TqObject::connect(&source, &Source::fired, sinks.back().get(), &Sink::onInt);
                TqObject::connect(&source, &Source::named, sinks.back().get(), &Sink::onText);
                // One receiverless callable per iteration: with 4 slots and 100 rounds, callables
                // ends at 400.
                TqObject::connect(&source, &Source::bare, [&callables] { ++callables; });
            }
            const TqString shortText("short text"); // held inline by the string: copies do not allocate
            // Taken after every connect and the string are built, so only the 300 emissions below
            // are counted.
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
