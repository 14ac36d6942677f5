/*
 * Exercises RingQueue, a shared-memory ring of fixed slots under a sandboxed address. The tests
 * cover how push fills slots and refuses, how a drain delivers and wipes them, how damaged slots
 * and counters are survived, and how subscribers share one read position. They read and write the
 * mapped layout directly: head counts pushes, tail is the read position, and message s lives in
 * slot s % capacity. Delivery happens only when pass() runs the process's poll tasks, so each test
 * pushes first and then passes.
 */
#include "core/ipc/tqipcqueue.h"

#include "core/ipc/tqipcsignal.h"
#include "support/tqipcsandbox.h"
#include "support/tqlogcapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using tq::ipc::Registry;
using tq::ipc::RingQueue;
using tq::ipc::detail::LoopPoller;

namespace {

using Queue = RingQueue<10, unsigned long, TqString>;
using Push = Queue::PushResult;

// A sandboxed address with queues that are removed at the end.
class TqIpcQueue : public ::testing::Test {
protected:
    // Each test gets its own sandbox domain, so its regions never meet those of another test.
    void SetUp() override { registry = Registry{sandbox.domain("queue"), TqString("obj")}; }
    template <typename Q = Queue> std::unique_ptr<Q> open(const char* name) {
        // The channel is registered with the sandbox before the queue is opened, so its region is
        // removed at the end.
        sandbox.channel(registry.domain, registry.object, name);
        return std::make_unique<Q>(registry, name);
    }
    // Runs every poll task of the process once on this thread.
    static void pass() { LoopPoller::dispatchSelf_(); }

    tqtest::IpcSandbox sandbox;
    Registry registry;
};

// Collects deliveries as "id:text" strings so that order and content compare as plain strings.
struct Seen {
    std::vector<std::string> items;
    void add(unsigned long id, const TqString& text) { items.push_back(std::to_string(id) + ":" + text.toStdString()); }
};

// A slot counts as wiped only when its size and every payload byte are zero.
bool slotWiped(const tq::ipc::ShmQueueSlot& slot) {
    if (slot.size != 0)
        return false;
    for (unsigned char b : slot.data)
        if (b != 0)
            return false;
    return true;
}

} // namespace

TEST_F(TqIpcQueue, PushFillsSlotsInOrderAndRefusesWhenFull) {
    auto q = open("fill");
    auto* layout = q->mapping()->layout();
    for (unsigned long i = 1; i <= 10; ++i)
        ASSERT_EQ(q->push(i, TqString("m")), Push::Queued) << i;
    // Message 1 lands in slot 1, and message 10 lands in slot 10 % 10 = 0.
    EXPECT_EQ(layout->slots[1].seq, 1u);
    EXPECT_EQ(layout->slots[0].seq, 10u);
    EXPECT_EQ(layout->head, 10u);
    // head - tail equals the capacity of 10, so push refuses and head does not move.
    EXPECT_EQ(q->push(11ul, TqString("m")), Push::Full);
    EXPECT_EQ(layout->head, 10u);
    layout->tail = 1; // a consumer took one
    EXPECT_EQ(q->push(11ul, TqString("m")), Push::Queued);
    EXPECT_EQ(q->push(12ul, TqString("m")), Push::Full);

    using Reply = RingQueue<10, unsigned long, bool, TqString, bool>;
    auto reply = open<Reply>("reply");
    // The reply costs 8 + 1 + 4 + 4083 + 1 = 4097 bytes, one over the payload, so it is TooLarge;
    // 4082 fits exactly.
    EXPECT_EQ(reply->push(1ul, true, TqString(std::string(4083, 'e')), true), Reply::PushResult::TooLarge);
    EXPECT_EQ(reply->push(1ul, true, TqString(std::string(4082, 'e')), true), Reply::PushResult::Queued);
}

TEST_F(TqIpcQueue, QueueAndChannelOfOneNameCannotCoexist) {
    auto q = open("shared-name");
    try {
        tq::ipc::Signal<unsigned long, TqString> channel(registry, "shared-name");
        FAIL() << "opened a queue region as a channel";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SHM layout mismatch (magic/version)");
    }
}

TEST_F(TqIpcQueue, DrainDeliversInPushOrderAndWipesTakenSlots) {
    auto q = open("drain");
    Seen seen;
    for (unsigned long i = 1; i <= 10; ++i)
        ASSERT_EQ(q->push(i, TqString("secret")), Push::Queued);
    // The subscriber connects after the pushes with the second argument true, and the first pass
    // still delivers all ten messages.
    auto subscription = q->connect([&](unsigned long id, TqString text) { seen.add(id, text); }, true);
    ASSERT_TRUE(subscription.isActive());
    pass();
    ASSERT_EQ(seen.items.size(), 10u);
    EXPECT_EQ(seen.items.front(), "1:secret");
    EXPECT_EQ(seen.items.back(), "10:secret");
    auto* layout = q->mapping()->layout();
    // tail equal to head means nothing is left, and every taken slot has been zeroed, both size
    // and bytes.
    EXPECT_EQ(layout->tail, layout->head);
    for (const auto& slot : layout->slots)
        EXPECT_TRUE(slotWiped(slot));

    // A message pushed later comes with a later pass, once.
    q->push(11ul, TqString("late"));
    // Two passes deliver the late message only once, so a pass takes only what lies past tail.
    pass();
    pass();
    EXPECT_EQ(seen.items.size(), 11u);
    EXPECT_EQ(seen.items.back(), "11:late");
}

TEST_F(TqIpcQueue, DamagedSlotsAndCountersAreSkippedWithinTheCapacity) {
    auto q = open("damaged");
    auto* layout = q->mapping()->layout();
    Seen seen;
    auto subscription = q->connect([&](unsigned long id, TqString text) { seen.add(id, text); });

    for (unsigned long i = 1; i <= 4; ++i)
        q->push(i, TqString("x"));
    // Size 4097 is over the payload, seq 99 does not match message 3, and size 11 is shorter than
    // the 8-byte id plus the 4-byte length. Each of these messages is skipped, and tail still
    // reaches head.
    layout->slots[2].size = 4097; // message 2
    layout->slots[3].seq = 99;    // message 3
    layout->slots[4].size = 11;   // message 4: shorter than its fixed fields
    pass();
    EXPECT_EQ(seen.items, (std::vector<std::string>{"1:x"}));
    EXPECT_EQ(layout->tail, layout->head);

    // Counters far apart: one pass takes at most the capacity and the read position ends at head.
    layout->head = layout->tail + 1000;
    // Only the last ten sequences, head - 9 through head, are written as valid messages. One pass
    // delivers those ten and passes over the other 990.
    for (std::uint64_t s = layout->head - 9; s <= layout->head; ++s) {
        auto& slot = layout->slots[s % 10];
        slot.seq = s;
        unsigned char buffer[64];
        slot.size = static_cast<std::uint32_t>(
            tq::ipc::detail::encodeMessage(buffer, sizeof buffer, static_cast<unsigned long>(s), TqString("d")));
        std::memcpy(slot.data, buffer, slot.size);
    }
    seen.items.clear();
    pass();
    EXPECT_EQ(seen.items.size(), 10u);
    EXPECT_EQ(layout->tail, layout->head);

    // A read position ahead of head is an empty queue.
    layout->tail = layout->head + 5;
    seen.items.clear();
    pass();
    EXPECT_TRUE(seen.items.empty());
}

TEST_F(TqIpcQueue, ThrowingCallbackDoesNotLoseTheRestOfItsRun) {
    auto q = open("throws");
    Seen seen;
    // The throw for message 2 is logged, and the same run goes on to deliver 3 and 4.
    auto subscription = q->connect([&](unsigned long id, TqString text) {
        if (id == 2)
            throw std::runtime_error("boom");
        seen.add(id, text);
    });
    for (unsigned long i = 1; i <= 4; ++i)
        q->push(i, TqString("r"));
    TqLogCapture log;
    pass();
    EXPECT_EQ(seen.items, (std::vector<std::string>{"1:r", "3:r", "4:r"}));
    EXPECT_GE(log.count("boom"), 1u);

    // The run gave its busy flag back: the next message is served.
    q->push(5ul, TqString("r"));
    pass();
    EXPECT_EQ(seen.items.back(), "5:r");
}

TEST_F(TqIpcQueue, SharedReadPositionAndDiscardedLeftovers) {
    auto q = open("shared");
    Seen first, second;
    auto a = q->connect([&](unsigned long id, TqString text) { first.add(id, text); });
    auto b = q->connect([&](unsigned long id, TqString text) { second.add(id, text); });
    for (unsigned long i = 1; i <= 6; ++i)
        q->push(i, TqString("s"));
    pass();
    // The two subscribers share one read position, so each message goes to exactly one of them and
    // the total is six.
    EXPECT_EQ(first.items.size() + second.items.size(), 6u);

    a.end();
    b.end();
    for (unsigned long i = 7; i <= 9; ++i)
        q->push(i, TqString("stale"));
    // discardPending reports the three unread messages and wipes their slots. A subscriber that
    // connects later with true therefore gets none of them.
    EXPECT_EQ(q->discardPending(), 3u);
    for (const auto& slot : q->mapping()->layout()->slots)
        EXPECT_TRUE(slotWiped(slot));
    Seen later;
    auto c = q->connect([&](unsigned long id, TqString text) { later.add(id, text); }, true);
    pass();
    EXPECT_TRUE(later.items.empty());
}
