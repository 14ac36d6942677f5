/*
 * Tests the typed shared-memory signal. A publication encodes the arguments into a slot and bumps
 * the slot's sequence counter. Subscriptions connected on a loop thread deliver values from tasks
 * run by the loop poller, which the process wake-up drives. The fixture starts a loop thread, sets
 * up a sandbox for the tables and registers one channel "value"; helpers read the subscribers and
 * channel tables under their region lock. Later tests start child processes by entry name, pass
 * the domain through environment variables and read their echoes from a "reply" slot with a
 * sequence cursor.
 */
#include "core/ipc/tqipcsignal.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqchildprocess.h"
#include "support/tqipcsandbox.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqshmtest.h"
#include "support/tqslotio.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tq::ipc::Registry;
using tq::ipc::Signal;
using tq::ipc::ChannelOpen;
using tq::ipc::detail::LoopPoller;
using tq::ipc::detail::SubscribersRegistryTable;
using tqtest::waitFor;

namespace {

// References held by this process's subscriptions of the channel (one table entry per identity).
std::uint32_t references(const Registry& registry, const TqString& channel) {
    // If the table cannot be opened, zero is reported, the same answer as having no subscription.
    auto table = SubscribersRegistryTable::openOrCreate_(registry.domain);
    if (!table)
        return 0;
    // Under the table's lock, as every writer holds it (expiry timers write from the loop's fibers).
    if (tq::ipc::detail::lockRegion(table->layout->header.mutex(), true) == tq::ipc::detail::RegionLock::Failed)
        return 0;
    // Sums refCount over entries with this pid, object and channel, so other processes'
    // subscriptions of the same channel do not count; two subscriptions made here share one entry
    // with refCount 2 and give 2.
    std::uint32_t refs = 0;
    for (std::uint32_t i = 0; i < table->layout->header.count; ++i) {
        const auto& e = table->layout->entries[i];
        if (e.pid == std::uint32_t(::getpid()) && TqString(e.object) == registry.object &&
            TqString(e.channel) == channel)
            refs += e.refCount;
    }
    // Reached only after a successful lock; the failed-lock return above has nothing to release.
    tq::ipc::detail::unlockRegion(table->layout->header.mutex());
    return refs;
}

// Whether the shared-memory object exists (looked at without creating it).
bool slotExists(const TqString& shmName) {
    // Without O_CREAT a missing object makes shm_open fail rather than create it, so the check has
    // no side effect; a found descriptor is closed at once.
    const int fd = ::shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// The slot name the domain's channel table gives the channel; empty when it is not registered.
std::string registeredSlot(const Registry& registry, const TqString& channel) {
    // A failed open or lock gives an empty string, which callers cannot tell apart from an
    // unregistered channel.
    auto table = tq::ipc::detail::RegistryTable::openOrCreate_(registry.domain);
    if (!table || tq::ipc::detail::lockRegion(table->layout->header.mutex(), true) == tq::ipc::detail::RegionLock::Failed)
        return {};
    std::string slot;
    // If several entries match, the last one scanned wins.
    for (std::uint32_t i = 0; i < table->layout->header.count; ++i) {
        const auto& e = table->layout->entries[i];
        if (TqString(e.object) == registry.object && TqString(e.channel) == channel)
            slot = e.shmName;
    }
    tq::ipc::detail::unlockRegion(table->layout->header.mutex());
    return slot;
}

// Reads the sequence counter atomically, since publishers in other threads or processes increment
// it; the handle must already have a mapping, which a WhenUsed handle may lack.
std::uint64_t seqOf(const Signal<TqString>& signal) {
    return std::atomic_ref<std::uint64_t>(signal.mapping()->layout()->seq).load();
}

// Values a subscription delivered, and on which thread.
struct Received {
    // Called from the loop thread while the test thread calls get and size, hence the mutex around
    // both vectors.
    void add(const TqString& value) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value.toStdString());
        // The delivering thread is kept so tests can check every delivery ran on the loop thread.
        threads.push_back(tq::atomic::Thread::currentThread());
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    // Takes a locked copy of the values and counts it.
    std::size_t size() { return get().size(); }
    std::mutex mutex;
    std::vector<std::string> values;
    std::vector<tq::atomic::Thread*> threads;
};

// A loop thread for the subscriptions, a sandbox for the tables, and one channel "value".
class TqIpcSignal : public ::testing::Test {
protected:
    // The loop is started before anything is run on it, and the channel is registered in the
    // sandbox before the handle for it is built.
    void SetUp() override {
        ASSERT_TRUE(loop.start());
        registry = Registry{sandbox.domain("sig"), TqString("obj")};
        sandbox.channel(registry.domain, registry.object, "value");
        signal = std::make_unique<Signal<TqString>>(registry, "value");
    }
    void TearDown() override {
        // Subscriptions are destroyed on the loop thread, where they were connected, and before
        // quit so runOn can still reach the loop.
        tqtest::runOn(loop, [this] { subscriptions.clear(); });
        loop.quit();
        loop.join();
    }
    // Connects on the loop thread (where the poll tasks run) and keeps the record.
    Signal<TqString>::Subscription* connectOnLoop(Received& into, bool replay, Signal<TqString>* on = nullptr) {
        // Without an explicit handle, the fixture's "value" signal is used.
        Signal<TqString>* target = on ? on : signal.get();
        Signal<TqString>::Subscription* record = nullptr;
        // runOn waits for the lambda to run on the loop; into is captured by reference, so the
        // Received must outlive the subscription.
        EXPECT_TRUE(tqtest::runOn(loop, [&] {
            subscriptions.push_back(std::make_unique<Signal<TqString>::Subscription>(
                target->connect([&into](TqString v) { into.add(v); }, replay)));
            // The unique_ptr keeps this address valid when the vector grows, until TearDown clears
            // it.
            record = subscriptions.back().get();
        }));
        return record;
    }

    tqtest::IpcSandbox sandbox;
    tq::atomic::Thread loop{TqString("ipc-signal")};
    Registry registry;
    std::unique_ptr<Signal<TqString>> signal;
    std::vector<std::unique_ptr<Signal<TqString>::Subscription>> subscriptions;
};

} // namespace

TEST_F(TqIpcSignal, PublishStoresTheValueAndDropsWhatDoesNotFit) {
    const std::uint64_t before = seqOf(*signal);
    // The encoded size is the string length plus 4: "abc" gives 7 and 4092 characters give 4096,
    // the whole data area.
    signal->publish(TqString("abc"));
    EXPECT_EQ(seqOf(*signal), before + 1);
    EXPECT_EQ(signal->mapping()->layout()->size, 7u);

    // 4093 characters would encode to 4097 bytes, one more than fits, so the publication is
    // dropped: neither seq nor size moves.
    signal->publish(TqString(std::string(4093, 'x')));
    EXPECT_EQ(seqOf(*signal), before + 1);
    EXPECT_EQ(signal->mapping()->layout()->size, 7u);

    signal->publish(TqString(std::string(4092, 'x')));
    EXPECT_EQ(seqOf(*signal), before + 2);
    EXPECT_EQ(signal->mapping()->layout()->size, 4096u);

    // A second handle of the address shares the slot; another argument list is refused.
    Signal<TqString> again(registry, "value");
    // The second handle sees the same counter, so both map one slot.
    EXPECT_EQ(seqOf(again), before + 2);
    std::string error;
    try {
        // Opening the same channel with other argument types throws; if nothing is thrown, error
        // stays empty and the check below fails.
        Signal<int, TqString> other(registry, "value");
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "SHM type mismatch (subscriber/publisher types differ)");
}

TEST_F(TqIpcSignal, ReplayAndNewValuesReachTheLoopThread) {
    struct Case {
        const char* what;
        bool publishFirst;
        bool replay;
        std::vector<std::string> expected; // after the connect and one publication of "new"
    };
    // Each case ends with "new"; every element before it must arrive by replay, before "new" is
    // published.
    const Case cases[] = {
        {"no replay, value present", true, false, {"new"}},
        {"replay, value present", true, true, {"old", "new"}},
        {"replay, empty slot", false, true, {"new"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        // A fresh channel per round ("replay0", "replay1", …) keeps one case's slot value out of
        // the next.
        const TqString name = TqString("replay") + TqString::number(round++);
        sandbox.channel(registry.domain, registry.object, name);
        Signal<TqString> channel(registry, name);
        if (c.publishFirst)
            channel.publish(TqString("old"));
        Received received;
        connectOnLoop(received, c.replay, &channel);
        // Drained twice so that work queued by the first drained work also runs before the count
        // is taken.
        tqtest::drain(loop);
        tqtest::drain(loop);
        // Before "new", only a replayed "old" can have arrived: one value with replay and a stored
        // value, otherwise none.
        EXPECT_EQ(received.size(), c.expected.size() - 1) << c.what;
        channel.publish(TqString("new"));
        ASSERT_TRUE(waitFor([&] { return received.size() == c.expected.size(); })) << c.what;
        EXPECT_EQ(received.get(), c.expected) << c.what;
        // Every delivery, replayed or new, ran on the loop thread.
        for (tq::atomic::Thread* t : received.threads)
            EXPECT_EQ(t, &loop) << c.what;
    }
}

TEST_F(TqIpcSignal, SeveralPublicationsBetweenRunsArriveAsTheLast) {
    Received received;
    connectOnLoop(received, false);
    tqtest::drain(loop);
    {
        // While the gate holds the loop, all three publications land before the subscription runs
        // again; the slot keeps only the latest value, so one run delivers "three".
        tqtest::LoopGate gate(loop);
        for (const char* v : {"one", "two", "three"})
            signal->publish(TqString(v));
    }
    // One delivery is awaited and the loop drained, so any extra delivery would show in the
    // comparison.
    ASSERT_TRUE(waitFor([&] { return received.size() >= 1; }));
    tqtest::drain(loop);
    EXPECT_EQ(received.get(), std::vector<std::string>{"three"});
}

// A run that finds the slot locked comes back by itself: the value is delivered without any
// further publication or wake-up.
TEST_F(TqIpcSignal, RunThatFindsTheLockHeldDeliversLater) {
    Received received;
    connectOnLoop(received, false);
    std::atomic<int> passes{0};
    std::uint64_t counter = 0;
    // A separate counting task shows when a poller pass has run; its id is kept to remove it at
    // the end.
    ASSERT_TRUE(tqtest::runOn(loop, [&] { counter = LoopPoller::instance().add([&] { ++passes; }); }));
    ASSERT_TRUE(waitFor([&] { return passes >= 1; }));

    auto* slot = signal->mapping()->layout();
    // The test takes the slot lock itself, standing in for a publisher in the middle of a write.
    ASSERT_EQ(tq::ipc::detail::lockRegion(slot->header.mutex(), true), tq::ipc::detail::RegionLock::Locked);
    slot->size = static_cast<std::uint32_t>(
        tq::ipc::detail::encodeMessage(slot->data, sizeof slot->data, TqString("while locked")));
    std::atomic_ref<std::uint64_t>(slot->seq).fetch_add(1);
    const int before = passes;
    // This wake-up makes a pass run while the lock is still held.
    LoopPoller::IpcWakeup::notifyPid(std::uint32_t(::getpid()));
    ASSERT_TRUE(waitFor([&] { return passes > before; })); // the subscription's run came and went
    // The pass found the slot locked, so nothing was delivered.
    EXPECT_EQ(received.size(), 0u);
    tq::ipc::detail::unlockRegion(slot->header.mutex());

    // After unlock the value arrives with no further publication or wake-up, so the locked run
    // must have retried by itself.
    ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
    EXPECT_EQ(received.get(), std::vector<std::string>{"while locked"});
    tqtest::runOn(loop, [&] { LoopPoller::instance().remove(counter); });
}

TEST_F(TqIpcSignal, SlotWithAnImpossibleSizeIsSkipped) {
    Received received;
    connectOnLoop(received, false);
    tqtest::drain(loop);
    auto* slot = signal->mapping()->layout();
    // 0 is empty, 4097 is one byte past the 4096-byte data area, and 0xffffffff is the largest
    // size; each comes with a new seq.
    for (std::uint32_t size : {0u, 4097u, 0xffffffffu}) {
        {
            tqtest::LoopGate gate(loop);
            // The lock is taken as a publisher would take it, so the subscription never reads the
            // slot half-written.
            tq::ipc::detail::lockRegion(slot->header.mutex(), true);
            slot->size = size;
            std::atomic_ref<std::uint64_t>(slot->seq).fetch_add(1);
            tq::ipc::detail::unlockRegion(slot->header.mutex());
            LoopPoller::IpcWakeup::notifyPid(std::uint32_t(::getpid()));
        }
        // The subscription gets a pass for every bad size before the next one is written.
        tqtest::drain(loop);
        tqtest::drain(loop);
    }
    // Only the valid value arrives, so the bad sizes were skipped without stopping the
    // subscription.
    signal->publish(TqString("valid"));
    ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
    EXPECT_EQ(received.get(), std::vector<std::string>{"valid"});
}

TEST_F(TqIpcSignal, EndingASubscriptionStopsDeliveriesOnce) {
    Received received;
    Signal<TqString>::Subscription* record = connectOnLoop(received, false);
    // The handle may go; the subscription keeps the slot mapped.
    auto second = std::make_unique<Signal<TqString>>(registry, "value");
    Received viaSecond;
    Signal<TqString>::Subscription* secondRecord = connectOnLoop(viaSecond, false, second.get());
    second.reset();
    signal->publish(TqString("one"));
    ASSERT_TRUE(waitFor([&] { return received.size() == 1 && viaSecond.size() == 1; }));
    // Both subscriptions belong to this process and channel, so they share one entry with refCount
    // 2.
    EXPECT_EQ(references(registry, "value"), 2u); // one entry, two references

    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        // Moving leaves the source record inactive and the moved-to one owning the subscription.
        Signal<TqString>::Subscription moved(std::move(*record));
        EXPECT_FALSE(record->isActive());
        // Ending twice drops one reference only: the count goes from 2 to 1, not 0.
        moved.end();
        moved.end();
    }));
    EXPECT_EQ(references(registry, "value"), 1u);
    // "two" reaches only the second subscription; the ended one stays at "one".
    signal->publish(TqString("two"));
    ASSERT_TRUE(waitFor([&] { return viaSecond.size() == 2; }));
    tqtest::drain(loop);
    EXPECT_EQ(received.get(), std::vector<std::string>{"one"});
    EXPECT_TRUE(secondRecord->isActive());
}

TEST_F(TqIpcSignal, LifetimeEndsTheSubscriptionAndTheRecordDoesNotEndItAgain) {
    Received kept;
    Received expiring;
    connectOnLoop(kept, false);
    Signal<TqString>::Subscription* record = nullptr;
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        subscriptions.push_back(std::make_unique<Signal<TqString>::Subscription>(
            signal->connect([&](TqString v) { expiring.add(v); }, false, 30)));
        record = subscriptions.back().get();
    }));
    // Right after connect, the lifetime has not yet run out.
    EXPECT_TRUE(record->isActive());
    ASSERT_TRUE(waitFor([&] { return references(registry, "value") == 1; })); // expired
    // Ending an already expired record must not drop another reference, so the kept subscription's
    // reference survives.
    ASSERT_TRUE(tqtest::runOn(loop, [&] { record->end(); }));
    EXPECT_EQ(references(registry, "value"), 1u); // the kept subscription's reference is still there
    signal->publish(TqString("after"));
    ASSERT_TRUE(waitFor([&] { return kept.size() == 1; }));
    tqtest::drain(loop);
    // The expired subscription gets nothing published after it ended.
    EXPECT_EQ(expiring.size(), 0u);
}

TEST_F(TqIpcSignal, AddressTooLongForTheTableIsRefused) {
    TqLogCapture log;
    // A 64-character object name does not fit the table's name field.
    Registry longObject{registry.domain, TqString(std::string(64, 'o'))};
    sandbox.channel(longObject.domain, longObject.object, "value");
    Signal<TqString> channel(longObject, "value");
    bool ok = true;
    // The last argument reports the outcome; ok starts true so the test sees connect set it false.
    Signal<TqString>::Subscription record = channel.connect([](TqString) {}, false, 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(record.isActive());
    EXPECT_EQ(log.count("name too long"), 1u);
    // The refused connect left no task in the poller.
    EXPECT_EQ(LoopPoller::instance().taskCount(), 0u);
}

// A handle opened WhenUsed registers its channel at once but makes no slot: its subscription,
// connected before the slot exists, delivers what any handle publishes once it is made, as a
// subscription of a slot made at once would; a slot that exists already is used as it is.
TEST_F(TqIpcSignal, SlotOpenedWhenUsedIsMadeByTheFirstPublication) {
    // When another handle made the slot and published "old" in it.
    enum class Old { Never, BeforeOpen, BeforeConnect };
    struct Case {
        const char* what;
        Old old;
        bool publishThroughLazy; // "first" goes through the lazy handle, else through another one
        bool replay;
        std::vector<std::string> expected; // after "first" and "second"
    };
    // With replay, "old" is expected only when a slot holding it exists when the subscription
    // connects.
    const Case cases[] = {
        {"another handle makes the slot", Old::Never, false, false, {"first", "second"}},
        {"the lazy handle makes the slot", Old::Never, true, false, {"first", "second"}},
        {"replay with no slot yet", Old::Never, false, true, {"first", "second"}},
        {"slot made before, no replay", Old::BeforeOpen, false, false, {"first", "second"}},
        {"slot made before, replay", Old::BeforeOpen, true, true, {"old", "first", "second"}},
        {"slot made between open and connect, no replay", Old::BeforeConnect, false, false, {"first", "second"}},
        {"slot made between open and connect, replay", Old::BeforeConnect, false, true, {"old", "first", "second"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        const TqString name = TqString("lazy") + TqString::number(round++);
        sandbox.channel(registry.domain, registry.object, name);
        // BeforeOpen: another handle makes the slot and publishes "old" before the lazy handle is
        // opened.
        if (c.old == Old::BeforeOpen)
            Signal<TqString>(registry, name).publish(TqString("old"));
        Signal<TqString> lazy(registry, name, ChannelOpen::WhenUsed);
        // The lazy handle registers its channel at once, under its own slot name.
        EXPECT_EQ(registeredSlot(registry, name), lazy.shmName().toStdString()) << c.what;
        EXPECT_EQ(slotExists(lazy.shmName()), c.old == Old::BeforeOpen) << c.what;
        // The lazy handle maps a slot only if one already existed when it was opened.
        EXPECT_EQ(lazy.mapping() != nullptr, c.old == Old::BeforeOpen) << c.what;
        if (c.old == Old::BeforeConnect)
            Signal<TqString>(registry, name).publish(TqString("old"));

        Received received;
        connectOnLoop(received, c.replay, &lazy);
        tqtest::drain(loop);
        tqtest::drain(loop);
        // Before "first", only a replayed "old" can have arrived, so the count is the expected
        // list's size minus 2: 1 for the replay cases with "old", else 0.
        EXPECT_EQ(received.size(), c.expected.size() - 2) << c.what;
        // Connecting made no slot: one exists only if another handle published "old".
        EXPECT_EQ(slotExists(lazy.shmName()), c.old != Old::Never) << c.what; // subscribing made nothing

        if (c.publishThroughLazy)
            lazy.publish(TqString("first"));
        else
            Signal<TqString>(registry, name).publish(TqString("first"));
        // Waits for "first" only; "second" is published afterwards.
        ASSERT_TRUE(waitFor([&] { return received.size() == c.expected.size() - 1; })) << c.what;
        // After delivering "first", the lazy handle has a mapping, whichever handle made the slot.
        ASSERT_NE(lazy.mapping(), nullptr) << c.what;
        Signal<TqString>(registry, name).publish(TqString("second"));
        ASSERT_TRUE(waitFor([&] { return received.size() == c.expected.size(); })) << c.what;
        EXPECT_EQ(received.get(), c.expected) << c.what;
        for (tq::atomic::Thread* t : received.threads)
            EXPECT_EQ(t, &loop) << c.what;
    }
}

// A slot that another process makes with other argument types is never read: one warning, no
// delivery and no exception, however often the subscription is woken; the lazy handle's own
// publications are dropped the same way.
TEST_F(TqIpcSignal, SlotOpenedWhenUsedThatAppearsWithOtherTypesIsLeftAlone) {
    sandbox.channel(registry.domain, registry.object, "typed");
    Signal<TqString> lazy(registry, "typed", ChannelOpen::WhenUsed);
    Received received;
    // This subscription replays and connects before any slot exists.
    connectOnLoop(received, true, &lazy);
    tqtest::drain(loop);
    // Log capture starts after the connect, so only warnings caused by the mistyped slot are
    // counted.
    TqLogCapture log;
    // This handle makes the slot with another argument list, since the lazy handle made none.
    Signal<int, TqString> other(registry, "typed");
    for (int i = 0; i < 3; ++i) {
        // Three rounds of publications through both handles, each followed by a drain, wake the
        // subscription several times.
        other.publish(i, TqString("x"));
        lazy.publish(TqString("dropped"));
        tqtest::drain(loop);
    }
    ASSERT_TRUE(waitFor([&] { return log.count("not usable") >= 1; }));
    tqtest::drain(loop);
    EXPECT_EQ(received.size(), 0u);
    // The lazy handle never maps the mistyped slot.
    EXPECT_EQ(lazy.mapping(), nullptr);
    // However many wake-ups came, the mismatch is reported exactly once.
    EXPECT_EQ(log.count("not usable: SHM type mismatch"), 1u);
}

// ---- Between processes

// A subscriber process: prints its pid, then every value of "value" (with replay when asked), and
// echoes it on "reply"; ends on "quit".
TQ_CHILD_ENTRY(ipcSignalSubscriber) {
    // Joins the parent's sandbox through the environment, so both processes use the same tables.
    tqtest::IpcSandbox::joinFromEnvironment();
    Registry registry{TqString(std::getenv("TQ_TEST_DOMAIN")), TqString("obj")};
    // The mere presence of TQ_TEST_WHEN_USED selects a lazily opened slot.
    Signal<TqString> value(registry, "value",
                           std::getenv("TQ_TEST_WHEN_USED") ? ChannelOpen::WhenUsed : ChannelOpen::Now);
    Signal<TqString> reply(registry, "reply");
    TqCoreApplication app;
    // The pid goes out first; the parent reads it from the first line of output and drops that
    // line when comparing values.
    std::printf("%d\n", int(::getpid()));
    std::fflush(stdout);
    tq::atomic::Thread* loopThread = tq::atomic::Thread::currentThread();
    bool wrongThread = false;
    auto subscription = value.connect(
        [&](TqString v) {
            // Any delivery on a thread other than the one that runs the application sets this, and
            // the exit code becomes 3.
            wrongThread = wrongThread || tq::atomic::Thread::currentThread() != loopThread;
            std::printf("%s\n", v.c_str());
            std::fflush(stdout);
            // The echo on "reply" is how the parent learns each value arrived.
            reply.publish(v);
            // "quit" is printed and echoed like any other value before the loop ends.
            if (v == "quit")
                app.quit();
        },
        std::getenv("TQ_TEST_REPLAY") != nullptr);
    // "ready" goes out after connect, so the parent knows the subscription is in place.
    reply.publish(TqString("ready"));
    app.exec(30'000'000);
    return wrongThread ? 3 : 0;
}

// Registers a subscription to "value", says "doomed:<pid>" on "reply" and waits to be killed.
TQ_CHILD_ENTRY(ipcDoomedSubscriber) {
    tqtest::IpcSandbox::joinFromEnvironment();
    const TqString domain(std::getenv("TQ_TEST_DOMAIN"));
    // Registers in the subscribers table directly under its own pid, with no subscription object
    // or loop.
    SubscribersRegistryTable::registerSubscription(domain, "obj", "value", std::uint32_t(::getpid()), "doomed");
    Registry registry{domain, TqString("obj")};
    Signal<TqString> reply(registry, "reply");
    reply.publish(TqString("doomed:") + TqString::number(int(::getpid())));
    // Stays alive until the parent kills it.
    for (;;)
        ::pause();
}

namespace {

// Runs a subscriber child on a thread of this process; the test talks to it through the slots.
class SubscriberProcess {
public:
    // The environment starts from the sandbox's and adds the domain; each flag variable is added
    // only when set, since the child tests only whether it is present.
    SubscriberProcess(tqtest::IpcSandbox& sandbox, const TqString& domain, bool replay, bool whenUsed = false) {
        auto env = sandbox.env();
        env.emplace_back("TQ_TEST_DOMAIN", domain.toStdString());
        if (replay)
            env.emplace_back("TQ_TEST_REPLAY", "1");
        if (whenUsed)
            env.emplace_back("TQ_TEST_WHEN_USED", "1");
        // runChildEntry blocks until the child ends, so it runs on a thread; result_ is read only
        // after joining it.
        thread_ = std::thread([this, env] { result_ = tqtest::runChildEntry("ipcSignalSubscriber", env); });
    }
    // Joining in the destructor means the child has finished before the object is gone.
    ~SubscriberProcess() { join(); }
    // Safe to call twice: once joined, the stored result is returned.
    tqtest::ChildResult& join() {
        if (thread_.joinable())
            thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    tqtest::ChildResult result_;
};

// Polls until a newly read value equals expected; readSlot moves seq past every value it reads, so
// an old value is not matched again.
bool awaitReply(Signal<TqString>& reply, std::uint64_t& seq, const std::string& expected) {
    return waitFor([&] {
        std::tuple<TqString> v;
        return tqtest::readSlot(reply.mapping()->layout(), seq, v) && std::get<0>(v).toStdString() == expected;
    });
}

int pidFromOutput(const std::string& out) {
    // atoi stops at the first newline, giving the pid from the child's first line, or 0 if there
    // is none.
    return std::atoi(out.c_str());
}

} // namespace

TEST(TqIpcSignalProcesses, PublishReachesASubscriberProcessWithReplay) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("pair");
    Registry registry{domain, "obj"};
    sandbox.channel(domain, "obj", "value");
    sandbox.channel(domain, "obj", "reply");
    Signal<TqString> value(registry, "value");
    Signal<TqString> reply(registry, "reply");
    // The cursor starts at the current sequence, so only replies sent after this point count.
    std::uint64_t replySeq = seqOf(reply);
    // Published before the child exists, "before" can reach it only by replay.
    value.publish(TqString("before"));

    SubscriberProcess child(sandbox, domain, true);
    ASSERT_TRUE(awaitReply(reply, replySeq, "before"));
    value.publish(TqString("hello"));
    ASSERT_TRUE(awaitReply(reply, replySeq, "hello"));
    value.publish(TqString("quit"));
    tqtest::ChildResult& result = child.join();
    sandbox.adoptPid(std::uint32_t(pidFromOutput(result.out)));
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
    // The first line is the child's pid; the rest is every value it received, in order.
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), "before\nhello\nquit\n");
}

// A subscriber process whose handle waits for the slot: subscribing makes no slot, and the first
// publication of this process, which makes it, reaches the subscriber.
TEST(TqIpcSignalProcesses, SlotOpenedWhenUsedIsFoundOnceAnotherProcessMakesIt) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("lazy");
    Registry registry{domain, "obj"};
    sandbox.channel(domain, "obj", "value");
    sandbox.channel(domain, "obj", "reply");
    Signal<TqString> reply(registry, "reply");
    std::uint64_t replySeq = seqOf(reply);

    SubscriberProcess child(sandbox, domain, false, true);
    // "ready" means the child's subscription is connected.
    ASSERT_TRUE(awaitReply(reply, replySeq, "ready"));
    // The slot name is built the way the library builds it, to check the object's absence
    // directly.
    const TqString shmName = tq::ipc::detail::make_shm_name(domain, "obj", "value");
    // The child's subscription made no slot.
    EXPECT_FALSE(slotExists(shmName));
    EXPECT_EQ(registeredSlot(registry, "value"), shmName.toStdString());
    std::vector<std::uint32_t> pids;
    SubscribersRegistryTable::listSubscriberPids(domain, "obj", "value", pids);
    // The child counts as a subscriber even though no slot exists yet.
    EXPECT_EQ(pids.size(), 1u);

    // This eager handle makes the slot, and its first publication must reach the waiting child.
    Signal<TqString> value(registry, "value");
    value.publish(TqString("hello"));
    ASSERT_TRUE(awaitReply(reply, replySeq, "hello"));
    value.publish(TqString("quit"));
    tqtest::ChildResult& result = child.join();
    sandbox.adoptPid(std::uint32_t(pidFromOutput(result.out)));
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
    // Nothing was replayed: the child's output starts with "hello".
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), "hello\nquit\n");
}

// Three processes: a subscriber killed with SIGKILL leaves the subscribers table once the live
// subscriber's heartbeat finds it gone; the live one keeps receiving.
TEST(TqIpcSignalProcesses, KilledSubscriberIsPurgedByTheHeartbeat) {
    tqtest::IpcSandbox sandbox;
    const TqString domain = sandbox.domain("three");
    Registry registry{domain, "obj"};
    sandbox.channel(domain, "obj", "value");
    sandbox.channel(domain, "obj", "reply");
    Signal<TqString> value(registry, "value");
    Signal<TqString> reply(registry, "reply");
    std::uint64_t replySeq = seqOf(reply);

    SubscriberProcess live(sandbox, domain, false);
    ASSERT_TRUE(awaitReply(reply, replySeq, "ready"));

    // A fresh process (not a fork of this threaded one) that subscribes and announces its pid on
    // "reply".
    tqtest::ChildResult doomedResult;
    auto env = sandbox.env();
    env.emplace_back("TQ_TEST_DOMAIN", domain.toStdString());
    // A fresh process rather than a fork of this threaded one; its result is read after the join.
    std::thread doomedThread([&] { doomedResult = tqtest::runChildEntry("ipcDoomedSubscriber", env); });
    int doomedPid = 0;
    ASSERT_TRUE(waitFor([&] {
        std::tuple<TqString> v;
        // The pid follows the 7-character prefix "doomed:".
        if (tqtest::readSlot(reply.mapping()->layout(), replySeq, v) && std::get<0>(v).startsWith("doomed:"))
            doomedPid = std::get<0>(v).mid(7).toInt();
        return doomedPid > 0;
    }));
    sandbox.adoptPid(std::uint32_t(doomedPid));
    std::vector<std::uint32_t> pids;
    SubscribersRegistryTable::listSubscriberPids(domain, "obj", "value", pids);
    // Both the live subscriber and the doomed one are listed.
    EXPECT_EQ(pids.size(), 2u);

    ::kill(doomedPid, SIGKILL);
    doomedThread.join();
    // The child ended by the signal, not by its own exit.
    EXPECT_EQ(doomedResult.termSignal, SIGKILL);
    // The purge depends on the live subscriber's heartbeat, so this wait allows up to 20 seconds.
    ASSERT_TRUE(waitFor(
        [&] {
            SubscribersRegistryTable::listSubscriberPids(domain, "obj", "value", pids);
            return pids.size() == 1;
        },
        std::chrono::seconds(20)));
    value.publish(TqString("still here"));
    // The live subscriber still echoes after the purge.
    ASSERT_TRUE(awaitReply(reply, replySeq, "still here"));
    value.publish(TqString("quit"));
    tqtest::ChildResult& result = live.join();
    sandbox.adoptPid(std::uint32_t(pidFromOutput(result.out)));
    EXPECT_TRUE(result.succeeded()) << result.err;
}

// A publisher killed while it holds the slot lock in the middle of a publication: the slot is
// recovered, the half-written value is not delivered, and the next publication is.
TEST_F(TqIpcSignal, PublisherKilledMidPublishLeavesTheChannelUsable) {
    Received received;
    connectOnLoop(received, false);
    tqtest::drain(loop);
    const TqString shmName = signal->shmName();
    // The pipe tells the test when the child holds the lock with its partial write done.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child opens the slot by its name and TqString type id, as a second publisher would.
    tqtest::ForkedChild publisher(loop, [&]() -> int {
        auto mapping = tq::ipc::ShmMapping<>::openOrCreate(shmName, tq::ipc::detail::type_id<TqString>());
        auto* slot = mapping->layout();
        // The child takes the lock, writes garbage with a size of 5000 (beyond the 4096-byte
        // area), bumps seq, reports, and then waits forever while holding the lock.
        tq::ipc::detail::lockRegion(slot->header.mutex(), true);
        std::memset(slot->data, 0xee, 16);
        slot->size = 5000;
        std::atomic_ref<std::uint64_t>(slot->seq).fetch_add(1);
        (void)::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // Killed while holding the lock, the child never releases it.
    publisher.kill(SIGKILL);
    ASSERT_TRUE(publisher.wait());

    // This publication must succeed although the lock's last owner is dead.
    signal->publish(TqString("after"));
    ASSERT_TRUE(waitFor([&] { return received.size() >= 1; }));
    tqtest::drain(loop);
    // Only "after" is delivered; the half-written value never is.
    EXPECT_EQ(received.get(), std::vector<std::string>{"after"});
}
