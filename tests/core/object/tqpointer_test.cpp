/*
 * Tests TqPointer guarded pointers. Every guard of one object shares a control block obtained
 * through tqPointerControlFor_ and recorded in a registry keyed by the object's address. When the
 * object is destroyed, the block's object is cleared so every guard and copy reads null, and the
 * registry entry is removed. registeredFor and addressOf query the registry under its mutex by
 * plain address, so the tests can ask about an object after it is gone. The cases cover storage
 * reuse through placement new, destruction on another thread, and concurrent first requests for a
 * block.
 */
#include "core/object/tqpointer.h"

#include "core/object/tqobject.h"
#include "core/loop/tqatomicthread.h"
#include "support/tqrunon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace {

using tq::atomic::Thread;
using tqtest::runOn;

class Widget : public TqObject {
public:
    int value = 42;
};

// Taken by address value: asked also after the object is gone.
std::size_t registeredFor(std::uintptr_t address) {
    // The registry is shared across threads, so it is only read while holding its mutex.
    std::lock_guard<std::mutex> lock(tq::detail::tqPointerRegistryMutex_());
    return tq::detail::tqPointerRegistry_().count(reinterpret_cast<TqObject*>(address));
}

std::uintptr_t addressOf(const TqObject* object) {
    return reinterpret_cast<std::uintptr_t>(object);
}

TEST(TqPointer, SharedBlockReadsNullAfterDestruction) {
    auto* widget = new Widget();
    const std::uintptr_t address = addressOf(widget);
    TqPointer<Widget> first(widget);
    TqPointer<Widget> second(widget);
    TqPointer<Widget> copy = first;
    EXPECT_EQ(first.data(), widget);
    EXPECT_EQ(first->value, 42);
    // Two requests for the same live object return the same block.
    EXPECT_EQ(tq::detail::tqPointerControlFor_(widget), tq::detail::tqPointerControlFor_(widget));
    EXPECT_EQ(registeredFor(address), 1u);

    // One deletion clears the shared block, so the two independent guards and the copy all read
    // null, and the registry entry is removed.
    delete widget;
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(second.data(), nullptr);
    EXPECT_FALSE(copy);
    EXPECT_EQ(registeredFor(address), 0u);

    TqPointer<Widget> empty(nullptr);
    EXPECT_TRUE(empty.isNull());
    // A null object gets no block at all.
    EXPECT_EQ(tq::detail::tqPointerControlFor_(nullptr), nullptr);
}

TEST(TqPointer, BlockStaysRegisteredWhileTheObjectLivesAndIsNeverReused) {
    alignas(Widget) unsigned char storage[sizeof(Widget)];
    auto* widget = new (storage) Widget();
    const std::uintptr_t address = addressOf(widget);
    { TqPointer<Widget> dropped(widget); }
    // The block stays registered while the object lives, even after the last guard holding it is
    // gone.
    EXPECT_EQ(registeredFor(address), 1u); // kept although no guarded pointer holds it
    TqPointer<Widget> old(widget);
    widget->~Widget();

    // A new object in the same storage gets a fresh block. The old guard stays null while the new
    // guard sees the new object, until that object's own destruction clears it.
    auto* reborn = new (storage) Widget();
    ASSERT_EQ(static_cast<void*>(reborn), static_cast<void*>(widget));
    EXPECT_TRUE(old.isNull());
    TqPointer<Widget> fresh(reborn);
    EXPECT_EQ(fresh.data(), reborn);
    EXPECT_TRUE(old.isNull());
    reborn->~Widget();
    EXPECT_TRUE(fresh.isNull());

    // An object that was never guarded touches nothing.
    Widget plain;
    EXPECT_EQ(registeredFor(addressOf(&plain)), 0u);
}

// The widget is created and destroyed on the loop thread. A guard copied into a later task there
// must already read null.
TEST(TqPointer, CopyInATaskReadsNullOnceTheObjectDiedOnItsThread) {
    Thread loop(TqString("guarded"));
    ASSERT_TRUE(loop.start());
    Widget* widget = nullptr;
    ASSERT_TRUE(runOn(loop, [&] { widget = new Widget(); }));
    TqPointer<Widget> guard(widget);
    ASSERT_TRUE(runOn(loop, [widget] { delete widget; }));
    bool nullInTask = false;
    ASSERT_TRUE(runOn(loop, [guard, &nullInTask] { nullInTask = guard.isNull(); }));
    EXPECT_TRUE(nullInTask);
}

// In each of 50 rounds, six threads spin until all are ready and then request a block together, so
// the first requests overlap. Every thread must get the same shared block.
TEST(TqPointer, FirstRequestsFromManyThreadsShareOneBlock) {
    for (int round = 0; round < 50; ++round) {
        auto* widget = new Widget();
        const std::uintptr_t address = addressOf(widget);
        std::vector<std::shared_ptr<tq::detail::TqPointerControl>> blocks(6);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < int(blocks.size())) {
                }
                blocks[i] = tq::detail::tqPointerControlFor_(widget);
            });
        }
        for (auto& t : threads)
            t.join();
        for (const auto& block : blocks)
            EXPECT_EQ(block, blocks[0]);
        delete widget; // exactly one clearing slot: the registry entry goes, the block reads null
        // blocks still holds the block after the registry drops it, so its cleared object field
        // can be checked.
        EXPECT_EQ(blocks[0]->object.load(), nullptr);
        EXPECT_EQ(registeredFor(address), 0u);
    }
}

} // namespace
