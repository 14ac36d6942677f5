#include "core/object/tqobject.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using tq::atomic::Thread;
using tqtest::LoopGate;
using tqtest::runOn;
using tqtest::waitFor;

constexpr int kCustomEvent = 1000;

// Counts what it is told; flags its own destruction.
class Probe : public TqObject {
public:
    explicit Probe(std::atomic<int>* destroyedCount = nullptr, TqObject* parent = nullptr)
        : TqObject(parent), destroyedCount_(destroyedCount) {}
    ~Probe() override {
        deletedOn = std::this_thread::get_id();
        if (deletedOnOut)
            *deletedOnOut = Thread::currentThread() ? Thread::currentThread()->name().toStdString() : "none";
        // Last: a waiter reads the fields above once it sees the count.
        if (destroyedCount_)
            destroyedCount_->fetch_add(1);
    }

    bool event(TqEvent* event) override {
        if (event && event->type() == kCustomEvent) {
            customEvents.fetch_add(1);
            lastEventInDelivery = event->inDelivery();
            return true;
        }
        return TqObject::event(event);
    }

    std::atomic<int> customEvents{0};
    bool lastEventInDelivery = false;
    std::thread::id deletedOn;
    std::string* deletedOnOut = nullptr;

private:
    std::atomic<int>* destroyedCount_;
};

// A filter that records what it saw and takes the event when told to.
class Filter : public TqObject {
public:
    explicit Filter(bool take, std::vector<std::string>* log = nullptr, const char* tag = "f")
        : take_(take), log_(log), tag_(tag) {}
    bool eventFilter(TqObject*, TqEvent* event) override {
        ++seen;
        if (log_)
            log_->push_back(tag_ + std::to_string(event->type()));
        return take_;
    }
    int seen = 0;

private:
    bool take_;
    std::vector<std::string>* log_;
    std::string tag_;
};

TEST(TqObjectEvents, EventHandlesChildAndDeferredDeleteTypesOnly) {
    TqObject object;
    EXPECT_FALSE(object.event(nullptr));
    for (int type : {0, 1, 5}) {
        TqEvent event(type);
        EXPECT_FALSE(object.event(&event));
        EXPECT_FALSE(event.isAccepted());
    }
    for (int type : {TqEvent::ChildAdded, TqEvent::ChildRemoved}) {
        TqChildEvent event(type, nullptr);
        EXPECT_TRUE(object.event(&event));
        EXPECT_TRUE(event.isAccepted());
    }
    std::atomic<int> destroyed{0};
    auto* doomed = new Probe(&destroyed);
    TqDeferredDeleteEvent deleteEvent;
    EXPECT_TRUE(doomed->event(&deleteEvent));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(TqObjectEvents, CloneCopiesTypeFlagsAndChild) {
    TqObject child;
    TqChildEvent event(TqEvent::ChildRemoved, &child);
    event.accept();
    std::unique_ptr<TqEvent> copy(event.clone());
    auto* childCopy = dynamic_cast<TqChildEvent*>(copy.get());
    ASSERT_NE(childCopy, nullptr);
    EXPECT_EQ(childCopy->type(), TqEvent::ChildRemoved);
    EXPECT_TRUE(childCopy->isAccepted());
    EXPECT_EQ(childCopy->child, &child);
    std::unique_ptr<TqEvent> deferred(TqDeferredDeleteEvent().clone());
    EXPECT_NE(dynamic_cast<TqDeferredDeleteEvent*>(deferred.get()), nullptr);
}

TEST(TqObjectEvents, FiltersAreOfferedNewestFirstAndTheFirstTakerEndsDelivery) {
    std::vector<std::string> log;
    TqObject watched;
    Filter older(true, &log, "older");
    Filter passive(false, &log, "passive");
    TqObject plainFilter; // keeps the default eventFilter: never takes anything
    watched.installEventFilter(&older);
    watched.installEventFilter(&plainFilter);
    watched.installEventFilter(&passive);

    // No core application on this thread: child events go through the filters directly.
    auto* child = new TqObject(&watched);
    EXPECT_EQ(log, (std::vector<std::string>{"passive3", "older3"}));
    log.clear();
    watched.removeEventFilter(&older);
    delete child;
    EXPECT_EQ(log, (std::vector<std::string>{"passive4"}));
}

TEST(TqObjectEvents, FilterOnAnotherOperatingSystemThreadIsNeverCalled) {
    Thread loop(TqString("filter-thread"));
    ASSERT_TRUE(loop.start());
    Filter* foreign = nullptr;
    ASSERT_TRUE(runOn(loop, [&] { foreign = new Filter(true); }));
    Probe watched; // on the fallback thread
    TqEvent event(kCustomEvent);
    EXPECT_FALSE(tqDispatchEventFilter(foreign, &watched, &event));
    EXPECT_EQ(foreign->seen, 0);

    // Without a live thread on one side, the thread test passes.
    Filter local(true);
    EXPECT_TRUE(tqDispatchEventFilter(&local, &watched, &event));
    EXPECT_FALSE(tqDispatchEventFilter(nullptr, &watched, &event));
    EXPECT_FALSE(tqDispatchEventFilter(&local, nullptr, &event));
    EXPECT_FALSE(tqDispatchEventFilter(&local, &watched, nullptr));
    ASSERT_TRUE(runOn(loop, [&] { delete foreign; }));
}

TEST(TqObjectEvents, ChildEventsGoThroughTheThreadsApplication) {
    class CountingApplication : public TqCoreApplication {
    public:
        bool notify(TqObject* receiver, TqEvent* event) override {
            types.push_back(event->type());
            return TqCoreApplication::notify(receiver, event);
        }
        std::vector<int> types;
    };
    std::thread worker([] {
        auto* application = new CountingApplication();
        {
            std::vector<std::string> log;
            TqObject parent;
            Filter filter(false, &log, "f");
            parent.installEventFilter(&filter);
            auto* child = new TqObject(&parent);
            delete child;
            EXPECT_EQ(application->types, (std::vector<int>{TqEvent::ChildAdded, TqEvent::ChildRemoved}));
            EXPECT_EQ(log, (std::vector<std::string>{"f3", "f4"}));
        }
        delete application;
    });
    worker.join();
}

TEST(TqObjectEvents, PostedEventIsDeliveredOnTheReceiversThread) {
    Thread loop(TqString("receiver-thread"));
    ASSERT_TRUE(loop.start());
    Probe* receiver = nullptr;
    std::thread::id loopId;
    ASSERT_TRUE(runOn(loop, [&] {
        receiver = new Probe();
        loopId = std::this_thread::get_id();
    }));
    // Posted through another thread's application: the event crosses to the receiver's loop.
    std::thread poster([&] {
        auto* application = new TqCoreApplication();
        application->postEvent(receiver, new TqEvent(kCustomEvent), 0);
        delete application;
    });
    poster.join();
    ASSERT_TRUE(waitFor([&] { return receiver->customEvents.load() == 1; }));
    bool inDelivery = false;
    ASSERT_TRUE(runOn(loop, [&] {
        inDelivery = receiver->lastEventInDelivery;
        delete receiver;
    }));
    EXPECT_TRUE(inDelivery);
}

TEST(TqObjectEvents, DeleteLaterDeletesOnceOnTheObjectsThreadOnALaterTurn) {
    Thread loop(TqString("owner"));
    ASSERT_TRUE(loop.start());
    std::atomic<int> destroyed{0};
    Probe* object = nullptr;
    std::thread::id loopId;
    ASSERT_TRUE(runOn(loop, [&] {
        object = new Probe(&destroyed);
        loopId = std::this_thread::get_id();
    }));
    {
        LoopGate gate(loop);
        object->deleteLater(); // from another thread, twice
        object->deleteLater();
        EXPECT_TRUE(TqObject::isLive(object)); // never inside the call
        gate.open();
    }
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
    ASSERT_TRUE(tqtest::drain(loop));
    ASSERT_TRUE(tqtest::drain(loop));
    EXPECT_EQ(destroyed.load(), 1);

    // Asked from its own thread: still not inside the call.
    bool liveAfterCall = false;
    ASSERT_TRUE(runOn(loop, [&] {
        auto* own = new Probe(&destroyed);
        own->deleteLater();
        liveAfterCall = TqObject::isLive(own);
    }));
    EXPECT_TRUE(liveAfterCall);
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 2; }));
}

TEST(TqObjectEvents, DeleteLaterStagesDropWorkForAnObjectAlreadyGone) {
    Thread loop(TqString("stages"));
    ASSERT_TRUE(loop.start());
    std::atomic<int> destroyed{0};
    Probe* first = nullptr;
    Probe* second = nullptr;
    ASSERT_TRUE(runOn(loop, [&] {
        first = new Probe(&destroyed);
        second = new Probe(&destroyed);
    }));
    {
        LoopGate gate(loop);
        // Stage one dropped: deleted by other means before the posted task runs.
        loop.postTask([&] { delete first; });
        first->deleteLater();
        // Stage two dropped: the task has posted the event, then the object is deleted before a
        // later turn delivers it (posted tasks run before normal events).
        second->deleteLater();
        loop.postTask([&] { delete second; });
        gate.open();
    }
    ASSERT_TRUE(tqtest::drain(loop));
    ASSERT_TRUE(tqtest::drain(loop));
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 2; }));
    ASSERT_TRUE(tqtest::drain(loop));
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(TqObjectEvents, DeleteLaterOfAnObjectWhoseThreadIsGone) {
    std::atomic<int> destroyed{0};
    std::string deletedOnLoop;
    std::string deletedOnFallback;
    Probe* viaLoop = nullptr;
    Probe* viaFallback = nullptr;
    // Started first, so that it cannot take the address of the thread object that goes away
    // (thread objects are told apart by address).
    Thread other(TqString("other"));
    ASSERT_TRUE(other.start());
    {
        Thread gone(TqString("gone"));
        ASSERT_TRUE(gone.start());
        ASSERT_TRUE(runOn(gone, [&] {
            viaLoop = new Probe(&destroyed);
            viaFallback = new Probe(&destroyed);
        }));
    }
    viaLoop->deletedOnOut = &deletedOnLoop;
    viaFallback->deletedOnOut = &deletedOnFallback;

    // Asked on a loop thread: that loop deletes it.
    ASSERT_TRUE(runOn(other, [&] { viaLoop->deleteLater(); }));
    // Asked on a plain thread: the fallback thread deletes it.
    std::thread plain([&] { viaFallback->deleteLater(); });
    plain.join();
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 2; }));
    EXPECT_EQ(deletedOnLoop, "other");
    EXPECT_EQ(deletedOnFallback, "TqFallbackCoreThread");
}

// An object built where a dead one was must not receive what was meant for the dead one.
TEST(TqObjectEvents, NewObjectAtAReusedAddressGetsNoPostedEventOrDeferredDeletion) {
    Thread loop(TqString("reuse"));
    ASSERT_TRUE(loop.start());
    alignas(Probe) unsigned char storage[sizeof(Probe)];
    std::atomic<int> destroyed{0};
    TqCoreApplication* loopApplication = nullptr;

    // An event forwarded to the loop, and a deferred deletion, both waiting behind a gate.
    Probe* dead = nullptr;
    ASSERT_TRUE(runOn(loop, [&] {
        dead = new (storage) Probe(&destroyed);
        loopApplication = TqCoreApplication::instance();
    }));
    Probe* reborn = nullptr;
    {
        LoopGate gate(loop);
        std::thread poster([&] {
            auto* application = new TqCoreApplication();
            application->postEvent(dead, new TqEvent(kCustomEvent), 0);
            delete application;
        });
        poster.join();
        dead->deleteLater();
        dead->~Probe();
        reborn = new (storage) Probe(&destroyed);
        ASSERT_EQ(static_cast<void*>(reborn), static_cast<void*>(storage));
        gate.open();
    }
    ASSERT_TRUE(tqtest::drain(loop));
    ASSERT_TRUE(tqtest::drain(loop));
    EXPECT_EQ(reborn->customEvents.load(), 0);
    EXPECT_TRUE(TqObject::isLive(reborn));
    EXPECT_EQ(destroyed.load(), 1);
    reborn->~Probe();

    // An event already queued in the loop's own application when the receiver dies.
    std::promise<void> posted;
    std::promise<void> swapped;
    ASSERT_TRUE(runOn(loop, [&] { dead = new (storage) Probe(&destroyed); }));
    loop.postTask([&] {
        loopApplication->postEvent(dead, new TqEvent(kCustomEvent), 0);
        posted.set_value();
        swapped.get_future().wait();
    });
    posted.get_future().wait();
    dead->~Probe();
    reborn = new (storage) Probe(&destroyed);
    swapped.set_value();
    ASSERT_TRUE(tqtest::drain(loop));
    ASSERT_TRUE(tqtest::drain(loop));
    EXPECT_EQ(reborn->customEvents.load(), 0);
    reborn->~Probe();

    // An event posted to the address after its object is gone, before a new one takes the address.
    ASSERT_TRUE(runOn(loop, [&] { dead = new (storage) Probe(&destroyed); }));
    {
        LoopGate gate(loop);
        dead->~Probe();
        loopApplication->postEvent(dead, new TqEvent(kCustomEvent), 0);
        reborn = new (storage) Probe(&destroyed);
        gate.open();
    }
    ASSERT_TRUE(tqtest::drain(loop));
    ASSERT_TRUE(tqtest::drain(loop));
    EXPECT_EQ(reborn->customEvents.load(), 0);
    reborn->~Probe();
}

TEST(TqObjectEvents, NewThreadObjectAtADestroyedOnesAddressIsNotTheObjectsThread) {
    alignas(Thread) unsigned char storage[sizeof(Thread)];
    std::atomic<int> destroyed{0};
    std::string deletedOn;
    auto* first = new (storage) Thread(TqString("first"));
    ASSERT_TRUE(first->start());
    Probe* object = nullptr;
    ASSERT_TRUE(runOn(*first, [&] { object = new Probe(&destroyed); }));
    object->deletedOnOut = &deletedOn;
    first->~Thread();

    auto* second = new (storage) Thread(TqString("second"));
    ASSERT_TRUE(second->start());
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(storage));
    EXPECT_EQ(object->thread(), nullptr) << "the object's thread is gone, whatever now lives at its address";
    object->deleteLater();
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
    EXPECT_NE(deletedOn, "second");
    second->~Thread();
}

} // namespace
