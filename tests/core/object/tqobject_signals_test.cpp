#include "core/object/tqobject.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqrunon.h"
#include "support/tqsanitizer.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace {

using tq::atomic::Thread;
using tqtest::LoopGate;
using tqtest::runOn;
using tqtest::waitFor;

class Sender : public TqObject {
public:
    using TqObject::TqObject;
    void ping() { emitSignal(&Sender::ping, "ping"); }
    void number(int value) { emitSignal(&Sender::number, "number", value); }
    void text(const TqString& value) { emitSignal(&Sender::text, "text", value); }
    void other() { emitSignal(&Sender::other, "other"); }
};

class OtherSender : public TqObject {
public:
    void pulse() { emitSignal(&OtherSender::pulse, "pulse"); }
};

class Receiver : public TqObject {
public:
    using TqObject::TqObject;
    // The counters go last: a test that waits for a count reads the rest as the slot left it.
    void onPing() {
        ranOn = std::this_thread::get_id();
        pings.fetch_add(1);
    }
    void onNumber(int value) {
        ranOn = std::this_thread::get_id();
        sum.fetch_add(value);
        numbers.fetch_add(1);
    }
    void onText(TqString value) {
        value += "!"; // a slot only ever changes its own copy
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(value.toStdString());
    }
    virtual void onVirtual() { log.push_back("base"); }

    std::atomic<int> pings{0};
    std::atomic<int> numbers{0};
    std::atomic<long long> sum{0};
    std::atomic<std::thread::id> ranOn{};
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::string> log;
};

class DerivedReceiver : public Receiver {
public:
    void onVirtual() override { log.push_back("derived"); }
};

// ---------------------------------------------------------------------------------------------
// Keys.

TEST(TqSignalKey, OrdersByTypeIndexThenByPointerBytes) {
    const TqSignalKey keys[] = {
        TqObject::createSignalKey(&Sender::ping),         TqObject::createSignalKey(&Sender::other),
        TqObject::createSignalKey(&Sender::number),       TqObject::createSignalKey(&Sender::text),
        TqObject::createSignalKey(&OtherSender::pulse),   TqObject::createSignalKey(&TqObject::destroyed),
        TqObject::createSignalKey(&TqObject::childAdded), TqObject::createSignalKey(&Receiver::onVirtual),
    };
    for (const TqSignalKey& a : keys) {
        for (const TqSignalKey& b : keys) {
            const std::type_index ta(*a.type);
            const std::type_index tb(*b.type);
            if (ta != tb) {
                EXPECT_EQ(a < b, ta < tb);
            } else {
                const int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.size);
                EXPECT_EQ(a < b, c < 0);
                EXPECT_EQ(a == b, c == 0);
            }
            EXPECT_FALSE(a < b && b < a);
        }
    }
    // Built at different sites from the same member: equal. An inherited signal is keyed through
    // the class that declares it.
    EXPECT_EQ(TqObject::createSignalKey(&Sender::destroyed), TqObject::createSignalKey(&TqObject::destroyed));
    EXPECT_EQ(*TqObject::createSignalKey(&Sender::destroyed).type, typeid(void(TqObject::*)()));
    EXPECT_EQ(TqObject::createSignalKey(&Sender::ping).size, sizeof(&Sender::ping));
}

// ---------------------------------------------------------------------------------------------
// Direct delivery, order and typing. The bodies run on a loop thread, where the objects they make
// live, so automatic connections call at once.

struct OnLoop : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(loop.start()); }
    void run(const std::function<void()>& body) { ASSERT_TRUE(runOn(loop, body)); }
    Thread loop{TqString("signals")};
};
using TqObjectSignals = OnLoop;
using TqObjectBackrefs = OnLoop;

TEST_F(TqObjectSignals, ByNameFirstThenByKeyEachInConnectionOrder) {
    run([&] {
        Sender sender;
        std::vector<std::string> log;
        TqObject::connect(&sender, &Sender::ping, [&] { log.push_back("key1"); });
        TqObject::connect<Sender>(&sender, TqString("ping"), [&] { log.push_back("name1"); });
        TqObject::connect(&sender, &Sender::ping, [&] { log.push_back("key2"); });
        TqObject::connect<Sender>(&sender, TqString("ping"), [&] { log.push_back("name2"); });
        auto twice = [&] { log.push_back("twice"); };
        TqObject::connect(&sender, &Sender::ping, twice);
        TqObject::connect(&sender, &Sender::ping, twice);
        TqObject::connect(&sender, &Sender::other, [&] { log.push_back("other"); });
        sender.ping();
        EXPECT_EQ(log, (std::vector<std::string>{"name1", "name2", "key1", "key2", "twice", "twice"}));

        // Each half alone.
        log.clear();
        sender.emitSignal(TqString("ping"));
        EXPECT_EQ(log, (std::vector<std::string>{"name1", "name2"}));
        log.clear();
        sender.emitSignal(TqObject::createSignalKey(&Sender::ping));
        EXPECT_EQ(log, (std::vector<std::string>{"key1", "key2", "twice", "twice"}));

        // A signal nobody listens to.
        log.clear();
        OtherSender quiet;
        quiet.pulse();
        EXPECT_TRUE(log.empty());
    });
}

TEST_F(TqObjectSignals, SlotsRunOnlyForTheirExactArgumentList) {
    run([&] {
        Sender sender;
        std::vector<std::string> log;
        TqObject::connect<Sender, int>(&sender, TqString("number"), [&](int v) { log.push_back(std::to_string(v)); });
        TqObject::connect<Sender>(&sender, TqString("number"), [&] { log.push_back("never"); });
        Receiver receiver;
        TqObject::connect(&sender, &Sender::number, &receiver, &Receiver::onPing); // stored, never called
        TqObject::connect(&sender, &Sender::number, &receiver, &Receiver::onNumber);
        sender.number(7);
        EXPECT_EQ(log, std::vector<std::string>{"7"});
        EXPECT_EQ(receiver.pings.load(), 0);
        EXPECT_EQ(receiver.sum.load(), 7);

        // Arguments are copies: a slot that changes its value changes nothing for the emitter.
        TqString text("value");
        TqObject::connect(&sender, &Sender::text, &receiver, &Receiver::onText);
        TqObject::connect(&sender, &Sender::text, &receiver, &Receiver::onText);
        sender.text(text);
        EXPECT_EQ(text, TqString("value"));
        EXPECT_EQ(receiver.texts, (std::vector<std::string>{"value!", "value!"}));
    });
}

TEST_F(TqObjectSignals, MemberSlotsDispatchVirtuallyAndRecordTheSender) {
    run([&] {
        Sender sender;
        DerivedReceiver receiver;
        TqObject::connect(&sender, &Sender::ping, static_cast<Receiver*>(&receiver), &Receiver::onVirtual);
        EXPECT_EQ(receiver.currentSender(), nullptr);
        sender.ping();
        EXPECT_EQ(receiver.log, std::vector<std::string>{"derived"});
        EXPECT_EQ(receiver.currentSender(), &sender);

        // A callable with a receiver object: called without it, but skipped once the receiver is gone.
        int calls = 0;
        auto* context = new Receiver();
        TqObject::connect(&sender, &Sender::ping, context, [&] { ++calls; });
        sender.ping();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(context->currentSender(), &sender);
        delete context;
        sender.ping();
        EXPECT_EQ(calls, 1);
    });
}

TEST_F(TqObjectSignals, ReceiverDeadBeforeConnectingIsStoredButNeverDelivered) {
    run([&] {
        Sender sender;
        alignas(Receiver) unsigned char storage[sizeof(Receiver)];
        auto* receiver = new (storage) Receiver();
        receiver->~Receiver();
        TqObject::connect(&sender, &Sender::ping, receiver, &Receiver::onPing);
        TqObject::connect(&sender, &Sender::ping, receiver, [] { ADD_FAILURE() << "delivered to a dead receiver"; });
        sender.ping();
        // Not counted on either side; removable like any other connection.
        sender.disconnectReceiver(receiver);
        sender.ping();
    });
}

TEST_F(TqObjectSignals, ThrowingSlotEndsTheEmission) {
    run([&] {
        Sender sender;
        std::vector<std::string> log;
        TqObject::connect<Sender>(&sender, TqString("ping"), [&] { log.push_back("name"); });
        TqObject::connect<Sender>(&sender, TqString("ping"), [] { throw std::runtime_error("boom"); });
        TqObject::connect<Sender>(&sender, TqString("ping"), [&] { log.push_back("name-after"); });
        TqObject::connect(&sender, &Sender::ping, [&] { log.push_back("key"); });
        EXPECT_THROW(sender.ping(), std::runtime_error);
        EXPECT_EQ(log, std::vector<std::string>{"name"});

        // An empty callable fails when it is invoked, not when it is connected.
        Sender other;
        other.addConnection<void>(TqObject::createSignalKey(&Sender::ping), new SlotFunction<>(std::function<void()>()),
                                  ConnectionType::Direct);
        EXPECT_THROW(other.ping(), std::bad_function_call);
    });
}

TEST_F(TqObjectSignals, SlotThatDestroysTheSenderEndsTheEmissionSafely) {
    run([&] {
        std::vector<std::string> log;
        auto* sender = new Sender();
        Receiver late;
        TqObject::connect<Sender>(sender, TqString("ping"), [&] {
            log.push_back("deleting");
            delete sender;
        });
        TqObject::connect(sender, &Sender::ping, &late, &Receiver::onPing);
        // The list being served is finished from its copy (the sender is recorded as gone); the by-key
        // pass does not run on the destroyed sender.
        TqObject::connect<Sender>(sender, TqString("ping"), [&] { log.push_back("same-list"); });
        sender->ping();
        EXPECT_EQ(log, (std::vector<std::string>{"deleting", "same-list"}));
        EXPECT_EQ(late.pings.load(), 0);

        // The same within the by-key list: the later connections still run and see no sender.
        auto* second = new Sender();
        Receiver witness;
        TqObject::connect(second, &Sender::ping, [&] { delete second; });
        TqObject::connect(second, &Sender::ping, &witness, &Receiver::onPing);
        second->ping();
        EXPECT_EQ(witness.pings.load(), 1);
        EXPECT_EQ(witness.currentSender(), nullptr);
    });
}

TEST_F(TqObjectSignals, ConnectionsMadeOrRemovedDuringAnEmission) {
    run([&] {
        Sender sender;
        Receiver receiver;
        int added = 0;
        TqObject::connect(&sender, &Sender::ping, [&] {
            TqObject::connect(&sender, &Sender::ping, [&] { ++added; });
            sender.disconnectReceiver(&receiver);
        });
        TqObject::connect(&sender, &Sender::ping, &receiver, &Receiver::onPing);
        sender.ping();
        EXPECT_EQ(added, 0);                 // made during the emission: not served by it
        EXPECT_EQ(receiver.pings.load(), 1); // removed during the emission: still served by it
        sender.ping();
        EXPECT_EQ(added, 1);
        EXPECT_EQ(receiver.pings.load(), 1);
    });
}

// ---------------------------------------------------------------------------------------------
// Back-references and disconnection.

TEST_F(TqObjectBackrefs, CountsFollowConnectAndDisconnect) {
    run([&] {
        Sender sender;
        Receiver receiver;
        TqObject::connect(&sender, &Sender::ping, &receiver, &Receiver::onPing);
        TqObject::connect(&sender, &Sender::ping, &receiver, &Receiver::onPing);
        TqObject::connect(&sender, &Sender::number, &receiver, &Receiver::onNumber);
        EXPECT_EQ(receiver.receiverBackrefCount(&sender), 3);
        // Callables without receiver count nowhere.
        TqObject::connect(&sender, &Sender::ping, [] {});
        EXPECT_EQ(receiver.receiverBackrefCount(&sender), 3);
        sender.disconnectAllSlots();
        EXPECT_EQ(receiver.receiverBackrefCount(&sender), 0);
        sender.ping();
        sender.number(1);
        EXPECT_EQ(receiver.pings.load(), 0);
        EXPECT_EQ(receiver.numbers.load(), 0);
    });
}

TEST_F(TqObjectBackrefs, DisconnectReceiverRemovesOnlyItsEntriesAndEmptyLists) {
    run([&] {
        Sender sender;
        Receiver receiver;
        int kept = 0;
        int unbound = 0;
        TqObject::connect(&sender, &Sender::ping, &receiver, &Receiver::onPing);
        TqObject::connect(&sender, &Sender::number, &receiver, &Receiver::onNumber);
        TqObject::connect(&sender, &Sender::other, &receiver, &Receiver::onPing);
        TqObject::connect(&sender, &Sender::ping, [&] { ++kept; });
        TqObject::connect<Sender>(&sender, TqString("other"), [&] { ++unbound; });
        EXPECT_EQ(receiver.receiverBackrefCount(&sender), 3);

        sender.disconnectReceiver(&receiver);
        EXPECT_EQ(receiver.receiverBackrefCount(&sender), 0);
        sender.ping();
        sender.number(3);
        sender.other();
        EXPECT_EQ(receiver.pings.load() + receiver.numbers.load(), 0);
        EXPECT_EQ(kept, 1);
        EXPECT_EQ(unbound, 1);

        // A null receiver selects the callables that have none.
        sender.disconnectReceiver<TqObject>(nullptr);
        sender.ping();
        sender.other();
        EXPECT_EQ(kept, 1);
        EXPECT_EQ(unbound, 1);
    });
}

TEST_F(TqObjectBackrefs, DestroyedReceiverLeavesItsSendersAndDestroyedSenderLowersCounts) {
    run([&] {
        auto* sender = new Sender();
        auto* receiver = new Receiver();
        Receiver survivor;
        TqObject::connect(sender, &Sender::ping, receiver, &Receiver::onPing);
        TqObject::connect(sender, &Sender::ping, &survivor, &Receiver::onPing);
        TqObject::connect(&survivor, &Receiver::destroyed, receiver, &Receiver::onPing);
        delete receiver;
        sender->ping();
        EXPECT_EQ(survivor.pings.load(), 1);
        EXPECT_EQ(survivor.receiverBackrefCount(sender), 1);
        delete sender;
        // The sender took its entry with it; a new sender starts from nothing.
        Sender fresh;
        EXPECT_EQ(survivor.receiverBackrefCount(&fresh), 0);
    });
}

// ---------------------------------------------------------------------------------------------
// Across threads.

struct TqObjectSignalsAcrossThreads : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(runOn(a, [&] { aId = std::this_thread::get_id(); }));
        ASSERT_TRUE(runOn(b, [&] { bId = std::this_thread::get_id(); }));
    }
    template <typename T> T* makeOn(Thread& thread) {
        T* object = nullptr;
        EXPECT_TRUE(runOn(thread, [&] { object = new T(); }));
        return object;
    }
    template <typename T> void deleteOn(Thread& thread, T* object) {
        EXPECT_TRUE(runOn(thread, [object] { delete object; }));
    }
    Thread a{TqString("loop-a")};
    Thread b{TqString("loop-b")};
    std::thread::id aId;
    std::thread::id bId;
};

TEST_F(TqObjectSignalsAcrossThreads, AutomaticConnectionDecidesByTheEmittingThread) {
    auto* sender = makeOn<Sender>(a);
    auto* receiver = makeOn<Receiver>(b);
    TqObject::connect(sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::Auto);

    // Emitted on the receiver's thread (not the sender's): called at once, inside the emission.
    int seenInside = -1;
    ASSERT_TRUE(runOn(b, [&] {
        sender->number(5);
        seenInside = receiver->numbers.load();
    }));
    EXPECT_EQ(seenInside, 1);

    // Emitted on the sender's thread: queued to the receiver's.
    int seenAfterEmit = -1;
    ASSERT_TRUE(runOn(a, [&] {
        sender->number(6);
        seenAfterEmit = receiver->numbers.load();
    }));
    ASSERT_TRUE(waitFor([&] { return receiver->numbers.load() == 2; }));
    EXPECT_EQ(receiver->ranOn.load(), bId);
    EXPECT_EQ(receiver->sum.load(), 11);
    (void)seenAfterEmit;
    EXPECT_EQ(receiver->currentSender(), sender);
    deleteOn(b, receiver);
    deleteOn(a, sender);
}

TEST_F(TqObjectSignalsAcrossThreads, QueuedDeliveryRunsOnTheReceiversThreadInOrder) {
    Sender sender; // fallback thread
    auto* receiver = makeOn<Receiver>(b);
    TqObject::connect(&sender, &Sender::text, receiver, &Receiver::onText, ConnectionType::Queued);
    TqObject::connect(&sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::Queued);
    for (int i = 0; i < 100; ++i)
        sender.text(TqString::number(i));
    sender.number(1);
    ASSERT_TRUE(waitFor([&] { return receiver->numbers.load() == 1; }));
    EXPECT_EQ(receiver->ranOn.load(), bId);
    ASSERT_TRUE(runOn(b, [&] {
        ASSERT_EQ(receiver->texts.size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(receiver->texts[std::size_t(i)], std::to_string(i) + "!");
    }));

    // Queued without a receiver: later, on the calling thread's loop.
    std::atomic<std::thread::id> ranOn{};
    bool ranInside = false;
    ASSERT_TRUE(runOn(a, [&] {
        TqObject::connect(
            &sender, &Sender::ping, [&] { ranOn = std::this_thread::get_id(); }, ConnectionType::Queued);
        sender.ping();
        ranInside = ranOn.load() != std::thread::id();
    }));
    ASSERT_TRUE(waitFor([&] { return ranOn.load() != std::thread::id(); }));
    EXPECT_FALSE(ranInside);
    EXPECT_EQ(ranOn.load(), aId);
    deleteOn(b, receiver);
}

TEST_F(TqObjectSignalsAcrossThreads, QueuedCallToADeadReceiverOrToANewObjectAtItsAddressIsDropped) {
    alignas(Receiver) unsigned char storage[sizeof(Receiver)];
    Receiver* dead = nullptr;
    ASSERT_TRUE(runOn(b, [&] { dead = new (storage) Receiver(); }));
    Sender sender;
    TqObject::connect(&sender, &Sender::number, dead, &Receiver::onNumber, ConnectionType::Queued);
    Receiver* reborn = nullptr;
    {
        LoopGate gate(b);
        sender.number(1); // queued behind the gate
        dead->~Receiver();
        ASSERT_TRUE(runOn(
            a, [&] { reborn = new (storage) Receiver(); }, std::chrono::seconds(10)));
        ASSERT_EQ(static_cast<void*>(reborn), static_cast<void*>(storage));
        gate.open();
    }
    ASSERT_TRUE(tqtest::drain(b));
    ASSERT_TRUE(tqtest::drain(a));
    EXPECT_EQ(reborn->numbers.load(), 0);
    EXPECT_EQ(reborn->currentSender(), nullptr);
    ASSERT_TRUE(runOn(a, [&] { reborn->~Receiver(); }));
}

TEST_F(TqObjectSignalsAcrossThreads, QueuedCallWaitsForAThreadThatEndedUntilItRunsAgain) {
    auto* receiver = makeOn<Receiver>(b);
    b.quit();
    b.join();
    ASSERT_FALSE(b.isRunning());
    Sender sender;
    TqObject::connect(&sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::Queued);
    sender.number(4);
    EXPECT_EQ(receiver->numbers.load(), 0);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(waitFor([&] { return receiver->numbers.load() == 1; }));
    EXPECT_NE(receiver->ranOn.load(), std::this_thread::get_id());

    // Blocking delivery to a thread that is not running runs at once on the caller.
    b.quit();
    b.join();
    TqObject::connect(&sender, &Sender::ping, receiver, &Receiver::onPing, ConnectionType::BlockingQueued);
    sender.ping();
    EXPECT_EQ(receiver->pings.load(), 1);
    EXPECT_EQ(receiver->ranOn.load(), std::this_thread::get_id());
    delete receiver;
}

TEST_F(TqObjectSignalsAcrossThreads, BlockingQueuedWaitsForTheSlotOnTheReceiversThread) {
    Sender sender;
    auto* receiver = makeOn<Receiver>(b);
    TqObject::connect(&sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::BlockingQueued);
    for (int i = 1; i <= 20; ++i) {
        sender.number(i);
        EXPECT_EQ(receiver->numbers.load(), i); // the slot has run when the emission returns
    }
    EXPECT_EQ(receiver->ranOn.load(), bId);

    // Emitted on the receiver's own thread while the sender lives elsewhere: runs in place.
    auto* foreignSender = makeOn<Sender>(a);
    TqObject::connect(foreignSender, &Sender::ping, receiver, &Receiver::onPing, ConnectionType::BlockingQueued);
    ASSERT_TRUE(runOn(
        b, [&] { foreignSender->ping(); }, std::chrono::seconds(10)));
    EXPECT_EQ(receiver->pings.load(), 1);
    deleteOn(a, foreignSender);
    deleteOn(b, receiver);
}

TEST_F(TqObjectSignalsAcrossThreads, BlockingCallerIsReleasedWhenTheSlotThrowsOrIsDropped) {
    Sender sender;
    auto* receiver = makeOn<Receiver>(b);
    TqObject::connect(
        &sender, &Sender::ping, receiver, [] { throw std::runtime_error("slot failed"); },
        ConnectionType::BlockingQueued);
    auto emitted = std::async(std::launch::async, [&] { sender.ping(); });
    ASSERT_EQ(emitted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    sender.disconnectAllSlots();

    // Dropped: the loop ends with the delivery still queued behind a gate.
    TqCoreApplication* loopApplication = nullptr;
    ASSERT_TRUE(runOn(b, [&] { loopApplication = TqCoreApplication::instance(); }));
    TqObject::connect(&sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::BlockingQueued);
    std::future<void> waiting;
    {
        LoopGate gate(b);
        waiting = std::async(std::launch::async, [&] { sender.number(1); });
        ASSERT_TRUE(waitFor([&] { return loopApplication->fiberPool().stats().laneDepth[2] >= 1; }));
        b.postTaskOnLane([] { TqCoreApplication::instance()->quit(); }, TqFiberLane::Lane0);
        gate.open();
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    b.join();
    delete receiver;
}

TEST_F(TqObjectSignalsAcrossThreads, GuardedDeliveryAcrossThreadsRecordsANullSenderWhenItDiedMeanwhile) {
    auto* sender = new Sender();
    auto* receiver = makeOn<Receiver>(b);
    TqObject::connect(sender, &Sender::ping, receiver, &Receiver::onPing, ConnectionType::Queued);
    {
        LoopGate gate(b);
        sender->ping();
        delete sender;
        gate.open();
    }
    ASSERT_TRUE(waitFor([&] { return receiver->pings.load() == 1; }));
    EXPECT_EQ(receiver->currentSender(), nullptr);
    deleteOn(b, receiver);
}

// Several threads connect, emit and disconnect on shared senders while receivers living on loop
// threads come and go; run under the sanitizers this must stay clean.
TEST_F(TqObjectSignalsAcrossThreads, ConcurrentConnectEmitDisconnectFromSeveralThreads) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = tqtest::raceRounds(3000, 1000);
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 4; ++i)
        senders.push_back(std::make_unique<Sender>());
    std::vector<Receiver*> stable = {makeOn<Receiver>(a), makeOn<Receiver>(b)};
    std::atomic<long long> callableCalls{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w * 7919 + 1));
            Thread* homes[] = {&a, &b};
            // Receivers owned by this worker; they live on a loop thread and die there.
            std::vector<Receiver*> own;
            for (int round = 0; round < kRounds; ++round) {
                Sender* sender = senders[random() % senders.size()].get();
                switch (random() % 10) {
                case 0: {
                    Thread* home = homes[random() % 2];
                    Receiver* receiver = nullptr;
                    if (runOn(*home, [&] { receiver = new Receiver(); }))
                        own.push_back(receiver);
                    break;
                }
                case 1:
                    if (!own.empty()) {
                        Receiver* victim = own[random() % own.size()];
                        own.erase(std::find(own.begin(), own.end(), victim));
                        victim->deleteLater();
                    }
                    break;
                case 2:
                    if (!own.empty())
                        TqObject::connect(sender, &Sender::number, own[random() % own.size()], &Receiver::onNumber,
                                          random() % 2 ? ConnectionType::Auto : ConnectionType::Queued);
                    break;
                case 3:
                    TqObject::connect(sender, &Sender::number, stable[random() % stable.size()], &Receiver::onNumber,
                                      random() % 3 == 0 ? ConnectionType::BlockingQueued : ConnectionType::Auto);
                    break;
                case 4:
                    TqObject::connect(
                        sender, &Sender::number, [&](int) { callableCalls.fetch_add(1); }, ConnectionType::Direct);
                    break;
                case 5:
                    if (!own.empty())
                        sender->disconnectReceiver(own[random() % own.size()]);
                    break;
                case 6:
                    if (random() % 8 == 0)
                        sender->disconnectAllSlots();
                    break;
                default:
                    sender->number(1);
                    break;
                }
            }
            for (Receiver* receiver : own)
                receiver->deleteLater();
        });
    }
    // Senders are also made and destroyed while receivers come and go.
    std::thread churn([&] {
        for (int i = 0; i < 300; ++i) {
            Sender transient;
            for (Receiver* receiver : stable)
                TqObject::connect(&transient, &Sender::ping, receiver, &Receiver::onPing);
            transient.ping();
        }
    });
    for (auto& t : workers)
        t.join();
    churn.join();
    for (auto& sender : senders)
        sender->disconnectAllSlots();
    ASSERT_TRUE(tqtest::drain(a));
    ASSERT_TRUE(tqtest::drain(b));
    ASSERT_TRUE(tqtest::drain(*Thread::sharedFallbackThread()));
    // Back-reference counts are raised and lowered outside the sender's lock, so racing connects
    // and disconnects may leave a count off by some; what matters is that nothing is delivered.
    const int before = stable[0]->numbers.load() + stable[1]->numbers.load();
    for (auto& sender : senders)
        sender->number(1);
    ASSERT_TRUE(tqtest::drain(a));
    ASSERT_TRUE(tqtest::drain(b));
    EXPECT_EQ(stable[0]->numbers.load() + stable[1]->numbers.load(), before);
    deleteOn(a, stable[0]);
    deleteOn(b, stable[1]);
    // The deferred deletions must have run before the loops stop.
    ASSERT_TRUE(tqtest::drain(a));
    ASSERT_TRUE(tqtest::drain(b));
    EXPECT_GT(callableCalls.load(), 0);
}

// Two objects that hold connections to each other, each destroyed on its own thread at the same
// moment: each destructor reaches the other's connection tables while the other is going away.
TEST(TqObjectSignalsConcurrency, ObjectsConnectedBothWaysDestroyedOnTwoThreadsAtOnce) {
    Thread a(TqString("destroy-a"));
    Thread b(TqString("destroy-b"));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // The two destructors start together in every round (each waits for the other's start).
    for (int round = 0; round < tqtest::raceRounds(300, 60); ++round) {
        Receiver* first = nullptr;
        Receiver* second = nullptr;
        ASSERT_TRUE(runOn(a, [&] { first = new Receiver(); }));
        ASSERT_TRUE(runOn(b, [&] { second = new Receiver(); }));
        for (int i = 0; i < 4; ++i) {
            TqObject::connect(first, &Receiver::destroyed, second, &Receiver::onPing, ConnectionType::Queued);
            TqObject::connect(second, &Receiver::destroyed, first, &Receiver::onPing, ConnectionType::Queued);
            TqObject::connect(first, &Receiver::destroyed, second, &Receiver::onPing, ConnectionType::Auto);
        }
        auto ready = std::make_shared<std::atomic<int>>(0);
        auto destroy = [ready](Receiver* object) {
            return [ready, object] {
                ready->fetch_add(1);
                while (ready->load() < 2) {
                }
                delete object;
            };
        };
        a.postTask(destroy(first));
        b.postTask(destroy(second));
        ASSERT_TRUE(tqtest::drain(a));
        ASSERT_TRUE(tqtest::drain(b));
    }
}

} // namespace

namespace {

class Counted : public TqObject {
public:
    explicit Counted(std::atomic<int>& gone) : gone_(gone) {}
    ~Counted() override { gone_.fetch_add(1); }

private:
    std::atomic<int>& gone_;
};

} // namespace

// A busy loop admits 500 items; work the framework posts for a caller (who cannot act on a refusal)
// goes beyond that, while a post whose caller sees the result is still refused.
TEST_F(TqObjectSignalsAcrossThreads, WorkPostedOnACallersBehalfIsNotDroppedAtTheAdmissionLimit) {
    constexpr int kBurst = 2000;
    auto* receiver = makeOn<Receiver>(b);
    Sender sender;
    TqObject::connect(&sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::Queued);
    std::atomic<int> gone{0};
    std::vector<Counted*> doomed;
    ASSERT_TRUE(runOn(b, [&] {
        for (int i = 0; i < kBurst; ++i)
            doomed.push_back(new Counted(gone));
    }));
    {
        LoopGate busy(b);
        for (int i = 0; i < kBurst; ++i)
            sender.number(1);
        for (Counted* object : doomed)
            object->deleteLater();
        // The caller of a plain post sees the refusal.
        EXPECT_FALSE(b.postTask([] {}));
    }
    EXPECT_TRUE(waitFor([&] { return receiver->numbers.load() == kBurst; })) << receiver->numbers.load();
    EXPECT_TRUE(waitFor([&] { return gone.load() == kBurst; })) << gone.load();
    deleteOn(b, receiver);
}

// Queued calls are kept beyond the admission limit, but not without bound: a thread without a loop
// of its own that floods a busy loop waits once a ceiling of queued work is reached, and goes on
// as the loop works it off.
TEST_F(TqObjectSignalsAcrossThreads, AFloodFromAThreadWithoutLoopWaitsAtTheCeilingAndIsAllDelivered) {
    constexpr int kCeiling = 64 * 500;
    constexpr int kBurst = kCeiling + 8000;
    auto* receiver = makeOn<Receiver>(b);
    Sender sender;
    TqObject::connect(&sender, &Sender::number, receiver, &Receiver::onNumber, ConnectionType::Queued);
    std::atomic<int> emitted{0};
    std::thread poster;
    {
        LoopGate busy(b);
        poster = std::thread([&] {
            for (int i = 0; i < kBurst; ++i) {
                sender.number(1);
                emitted.fetch_add(1);
            }
        });
        // The gate's task is the one fiber in use: the post that fills the ceiling waits.
        ASSERT_TRUE(waitFor([&] { return emitted.load() >= kCeiling - 2; }, std::chrono::seconds(60)));
        EXPECT_LT(emitted.load(), kBurst);
    }
    poster.join();
    EXPECT_TRUE(waitFor([&] { return receiver->numbers.load() == kBurst; }, std::chrono::seconds(60)))
        << receiver->numbers.load();
    TqFiberPool::Stats stats;
    ASSERT_TRUE(runOn(b, [&] { stats = TqCoreApplication::instance()->fiberPool().stats(); }));
    EXPECT_LE(stats.highWater[2], kCeiling);
    deleteOn(b, receiver);
}
