/*
 * Tests TqObject's class-name lookup, its address-based liveness registry, thread affinity, the
 * parent/child tree and the ObjectName property. Recorder is a TqObject subclass that writes child
 * events, child hooks, name hooks and its own destruction into a shared vector. The tree and
 * property tests can then compare the exact order in which signals, events, hooks and destructors
 * run. The class-name tests compare the compiler's typeid names with hard-coded mangled strings,
 * then check demangling and hierarchy queries. The liveness tests cover reuse of storage through
 * placement new and concurrent creation and destruction while other threads read.
 */
#include "core/object/tqobject.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

// Only declared: the class-name table is checked against the compiler's type names without
// defining (or linking) the classes.
class TqIODevice;
class TqTimer;
class TqThread;
class TqThreadPool;
class TqEventLoop;
class TqFile;
class TqProcess;
class TqAbstractSocket;
class TqTun;
class TqRemoteObject;
class OrvexVpnAgent;
class TqTcpSocket;
class TqSslSocket;
class TqUdpSocket;
class TqTcpServer;
class TqSslServer;
class TqWebSocket;
class TqHttpClient;
class TqHttpServer;
class TqHttpSession;
class TqMailService;
class TqHttpAuthService;

// Global names: the readable class name of a class in a namespace would carry the namespace.
class NameProbeBase : public TqObject {
public:
    using TqObject::TqObject;
    // The macro is given the class and its direct base; the hierarchy test expects NameProbeLeaf,
    // NameProbeBase, TqObject, so each pair links one level of the chain.
    TQ_OBJECT_CLASS_NAMES(NameProbeBase, TqObject)
};

class NameProbeLeaf : public NameProbeBase {
public:
    using NameProbeBase::NameProbeBase;
    TQ_OBJECT_CLASS_NAMES(NameProbeLeaf, NameProbeBase)
};

namespace {

using tq::atomic::Thread;
using tqtest::runOn;
using tqtest::waitFor;

// Records what reaches an object: child hooks, child events and its name hook, in order.
class Recorder : public TqObject {
public:
    // A null log makes add() drop every entry, which lets a child Recorder stay silent while only
    // its parent's log is checked.
    explicit Recorder(std::vector<std::string>* log, const char* tag, TqObject* parent = nullptr)
        : TqObject(parent), log_(log), tag_(tag) {}
    // Runs before the TqObject destructor, so "~tag" is logged before base teardown deletes
    // children and emits destroyed, the order the teardown test expects.
    ~Recorder() override { add("~" + tag_); }

    // Only ChildAdded and ChildRemoved are logged, as the tag plus ".event" and the numeric type;
    // the tree tests expect 3 and 4 for these. Forwarding to TqObject::event keeps the base
    // handling, and the logs expect this entry directly before the matching added/removed hook
    // entry.
    bool event(TqEvent* event) override {
        if (event && (event->type() == TqEvent::ChildAdded || event->type() == TqEvent::ChildRemoved))
            add(tag_ + ".event" + std::to_string(event->type()));
        return TqObject::event(event);
    }
    void addChildEvent(TqObject* child) override { add(tag_ + ".added:" + nameOf(child)); }
    void removedChildEvent(TqObject* child) override {
        // The child may already be destroyed when its removal is reported, as when it is deleted
        // directly, so liveness is checked before anything is read from it.
        add(tag_ + ".removed:" + nameOf(child) + (TqObject::isLive(child) ? "(live)" : "(dead)"));
    }
    void on_ObjectName_changed(const TqString& name) override { add(tag_ + ".hook:" + name.toStdString()); }

    void add(const std::string& entry) {
        if (log_)
            log_->push_back(entry);
    }

private:
    // Reading objectName() from a dead object is avoided by checking liveness first; such objects
    // are logged as "?".
    static std::string nameOf(TqObject* object) {
        return TqObject::isLive(object) ? object->objectName().toStdString() : "?";
    }
    std::vector<std::string>* log_;
    std::string tag_;
};

// typeid of a pointer to an incomplete type is allowed, so only forward declarations are needed.
// Each row checks that the compiler's name for the pointer type is "P" plus the expected mangled
// name. It then checks that TqDemangleClassName turns that name back into the readable one, for
// example "8TqObject" (length prefix, then the name) into "TqObject".
TEST(TqObjectClassNames, MangledNamesOfTheFrameworkClassesMatchThisCompiler) {
    // A pointer's type name is "P" followed by the class's own mangled name.
    struct Row {
        const char* pointerTypeName;
        const char* mangled;
        const char* readable;
    };
    const Row rows[] = {
        {typeid(TqObject*).name(), "8TqObject", "TqObject"},
        {typeid(TqIODevice*).name(), "10TqIODevice", "TqIODevice"},
        {typeid(TqTimer*).name(), "7TqTimer", "TqTimer"},
        {typeid(TqThread*).name(), "8TqThread", "TqThread"},
        {typeid(TqThreadPool*).name(), "12TqThreadPool", "TqThreadPool"},
        {typeid(TqEventLoop*).name(), "11TqEventLoop", "TqEventLoop"},
        {typeid(TqFile*).name(), "6TqFile", "TqFile"},
        {typeid(TqProcess*).name(), "9TqProcess", "TqProcess"},
        {typeid(TqAbstractSocket*).name(), "16TqAbstractSocket", "TqAbstractSocket"},
        {typeid(TqTun*).name(), "5TqTun", "TqTun"},
        {typeid(TqRemoteObject*).name(), "14TqRemoteObject", "TqRemoteObject"},
        {typeid(OrvexVpnAgent*).name(), "13OrvexVpnAgent", "OrvexVpnAgent"},
        {typeid(TqTcpSocket*).name(), "11TqTcpSocket", "TqTcpSocket"},
        {typeid(TqSslSocket*).name(), "11TqSslSocket", "TqSslSocket"},
        {typeid(TqUdpSocket*).name(), "11TqUdpSocket", "TqUdpSocket"},
        {typeid(TqTcpServer*).name(), "11TqTcpServer", "TqTcpServer"},
        {typeid(TqSslServer*).name(), "11TqSslServer", "TqSslServer"},
        {typeid(TqWebSocket*).name(), "11TqWebSocket", "TqWebSocket"},
        {typeid(TqHttpClient*).name(), "12TqHttpClient", "TqHttpClient"},
        {typeid(TqHttpServer*).name(), "12TqHttpServer", "TqHttpServer"},
        {typeid(TqHttpSession*).name(), "13TqHttpSession", "TqHttpSession"},
        {typeid(TqMailService*).name(), "13TqMailService", "TqMailService"},
        {typeid(TqHttpAuthService*).name(), "17TqHttpAuthService", "TqHttpAuthService"},
    };
    for (const Row& row : rows) {
        // Labels any failure inside this iteration with the row's readable class name.
        SCOPED_TRACE(row.readable);
        EXPECT_EQ(std::string("P") + row.mangled, row.pointerTypeName);
        EXPECT_EQ(TqDemangleClassName(row.mangled), TqString(row.readable));
    }
    // typeid of the class itself carries no "P" prefix, only the mangled class name.
    EXPECT_STREQ(typeid(TqObject).name(), "8TqObject");
    EXPECT_STREQ(typeid(TqString).name(), "8TqString");
}

TEST(TqObjectClassNames, MostDerivedNameAndHierarchy) {
    TqObject plain;
    EXPECT_EQ(plain.className(), TqString("TqObject"));
    EXPECT_EQ(plain.classHierarchy(), TqList<TqString>{TqString("TqObject")});
    // Comparing addresses, not text: staticClassName must return a reference to one stored
    // TqString.
    EXPECT_EQ(&TqObject::staticClassName(), &TqObject::staticClassName()); // computed once, kept

    NameProbeLeaf leaf;
    // Called through a base pointer, so className() must resolve to the most derived class.
    // classHierarchy() must list it first and TqObject last.
    TqObject* base = &leaf;
    EXPECT_EQ(base->className(), TqString("NameProbeLeaf"));
    EXPECT_EQ(base->classHierarchy(),
              (TqList<TqString>{TqString("NameProbeLeaf"), TqString("NameProbeBase"), TqString("TqObject")}));
}

// Eight threads call staticClassName concurrently. Every returned address must equal the first, so
// all callers share one stored text.
TEST(TqObjectClassNames, FirstCallsFromManyThreadsShareOneText) {
    std::vector<const TqString*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &NameProbeBase::staticClassName(); });
    for (auto& t : threads)
        t.join();
    for (const TqString* text : seen) {
        EXPECT_EQ(text, seen[0]);
        EXPECT_EQ(*text, TqString("NameProbeBase"));
    }
}

// isLive(nullptr) is false and a deleted object reads not live. Because liveness is keyed by
// address, constructing a new object in the same storage makes that address live again.
TEST(TqObjectLiveness, FollowsConstructionAndDestructionAndIsAddressBased) {
    EXPECT_FALSE(TqObject::isLive(nullptr));
    auto* object = new TqObject();
    EXPECT_TRUE(TqObject::isLive(object));
    delete object;
    EXPECT_FALSE(TqObject::isLive(object));

    // A new object at the address of a dead one is live again.
    alignas(TqObject) unsigned char storage[sizeof(TqObject)];
    auto* first = new (storage) TqObject();
    first->~TqObject();
    // The raw storage address is passed, not a typed object pointer, showing the check uses the
    // address alone.
    EXPECT_FALSE(TqObject::isLive(storage));
    auto* second = new (storage) TqObject();
    EXPECT_TRUE(TqObject::isLive(storage));
    second->~TqObject();
}

// 64 stable objects are checked by three reader threads. Meanwhile two churner threads each run 40
// rounds of creating and destroying 200 objects. Every time a stable object reads not live, wrong
// is incremented.
TEST(TqObjectLiveness, ReadersSeeLiveObjectsWhileOthersComeAndGo) {
    // Long-lived objects must read live throughout while other threads fill and empty the set
    // (growing and rebuilding its tables).
    std::vector<std::unique_ptr<TqObject>> stable;
    for (int i = 0; i < 64; ++i)
        stable.push_back(std::make_unique<TqObject>());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (const auto& object : stable)
                    if (!TqObject::isLive(object.get()))
                        wrong.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> churners;
    for (int c = 0; c < 2; ++c) {
        churners.emplace_back([] {
            for (int round = 0; round < 40; ++round) {
                std::vector<std::unique_ptr<TqObject>> batch;
                for (int i = 0; i < 200; ++i)
                    batch.push_back(std::make_unique<TqObject>());
                for (const auto& object : batch)
                    EXPECT_TRUE(TqObject::isLive(object.get()));
                // Destroying the batch removes all 200 entries from the live set, the emptying
                // half of each round.
                batch.clear();
            }
        });
    }
    for (auto& t : churners)
        t.join();
    // stop is set only after both churners have joined, so the readers keep checking through all
    // the churn.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TqObjectAffinity, PlainThreadGivesTheFallbackThreadAndLoopThreadsGiveThemselves) {
    std::atomic<Thread*> plainAffinity{nullptr};
    std::thread plain([&] {
        TqObject object;
        // Stored in an atomic because it is written on the other thread and read here after join.
        plainAffinity = object.thread();
    });
    plain.join();
    ASSERT_NE(plainAffinity.load(), nullptr);
    // An object created on a plain std::thread with no event loop gets the shared fallback thread
    // as its affinity.
    EXPECT_EQ(plainAffinity.load(), Thread::sharedFallbackThread());
    EXPECT_EQ(plainAffinity.load()->name(), TqString("TqFallbackCoreThread"));

    Thread loop(TqString("affinity"));
    ASSERT_TRUE(loop.start());
    Thread* seen = nullptr;
    ASSERT_TRUE(runOn(loop, [&] {
        TqObject object;
        seen = object.thread();
    }));
    EXPECT_EQ(seen, &loop);

    // A thread with a core application is adopted as "MainThread".
    std::thread withApplication([&] {
        // Creating a core application on this thread makes the thread its own affinity, named
        // "MainThread". The object sits in an inner scope so it is destroyed before the
        // application is deleted.
        auto* application = new TqCoreApplication();
        {
            TqObject object;
            ASSERT_NE(object.thread(), nullptr);
            EXPECT_EQ(object.thread(), Thread::currentThread());
            EXPECT_EQ(object.thread()->name(), TqString("MainThread"));
        }
        delete application;
    });
    withApplication.join();
}

// Constructing a child with a parent must emit childAdded first, then deliver the ChildAdded
// event, then call addChildEvent. The hook logs an empty name because the child's name is not set
// yet; the child's own log is null.
TEST(TqObjectTree, ConstructionWithParentAnnouncesTheChild) {
    std::vector<std::string> log;
    Recorder parent(&log, "p");
    TqObject* announced = nullptr;
    TqObject::connect(&parent, &TqObject::childAdded, [&](TqObject* child) {
        announced = child;
        log.push_back("signal.childAdded");
    });
    auto* child = new Recorder(nullptr, "c", &parent);
    EXPECT_EQ(announced, child);
    EXPECT_EQ(child->parent(), &parent);
    // The parent's children list holds exactly the new child.
    EXPECT_EQ(parent.children(), TqVector<TqObject*>{child});
    // No core application on this thread: the event goes straight to event().
    EXPECT_EQ(log, (std::vector<std::string>{"signal.childAdded", "p.event3", "p.added:"}));

    // A parentless object emits nothing.
    std::vector<std::string> quiet;
    // An object without a parent triggers no child notifications, so its log stays empty.
    Recorder lone(&quiet, "lone");
    EXPECT_TRUE(quiet.empty());
}

TEST(TqObjectTree, SetParentMovesAndDetaches) {
    std::vector<std::string> log;
    Recorder parent(&log, "p");
    auto* a = new TqObject(&parent);
    auto* b = new TqObject(&parent);
    a->setObjectName("a");
    b->setObjectName("b");
    // Drops the entries logged while a and b were constructed, so only the setParent effects are
    // compared.
    log.clear();

    // Re-setting the same parent is a full removal followed by an addition, which moves a behind b
    // in children().
    a->setParent(&parent); // the same parent: to the end, removed then added
    EXPECT_EQ(parent.children(), (TqVector<TqObject*>{b, a}));
    EXPECT_EQ(log, (std::vector<std::string>{"p.event4", "p.removed:a(live)", "p.event3", "p.added:a"}));

    log.clear();
    b->setParent(nullptr);
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(parent.children(), TqVector<TqObject*>{a});
    EXPECT_EQ(log, (std::vector<std::string>{"p.event4", "p.removed:b(live)"}));
    // After detaching, b is no longer deleted with its old parent, so the test deletes it itself.
    delete b; // no longer deleted with its old parent

    // Removing an object that is not a child is announced all the same.
    log.clear();
    TqObject stranger;
    stranger.setObjectName("s");
    // removeChild on an object that is not a child still sends the ChildRemoved event and hook,
    // and leaves children() unchanged.
    parent.removeChild(&stranger);
    EXPECT_EQ(log, (std::vector<std::string>{"p.event4", "p.removed:s(live)"}));
    EXPECT_EQ(parent.children(), TqVector<TqObject*>{a});
}

// Builds p with children c1, c2, c3, and gc under c1. It logs destruction and destroyed signals,
// and watches p's childRemoved to confirm it never fires during p's teardown.
TEST(TqObjectTree, TeardownDeletesChildrenInOrderBeforeTheParentIsAnnouncedGone) {
    std::vector<std::string> log;
    auto* parent = new Recorder(&log, "p");
    auto* c1 = new Recorder(&log, "c1", parent);
    auto* gc = new Recorder(&log, "gc", c1);
    auto* c2 = new Recorder(&log, "c2", parent);
    auto* c3 = new Recorder(&log, "c3", parent);
    const std::pair<TqObject*, std::string> watched[] = {{parent, "p"}, {c1, "c1"}, {gc, "gc"}, {c2, "c2"}, {c3, "c3"}};
    for (const auto& [object, tag] : watched)
        TqObject::connect(object, &TqObject::destroyed, [&log, tag = tag] { log.push_back("destroyed:" + tag); });
    TqObject::connect(parent, &TqObject::childRemoved, [&](TqObject*) { log.push_back("p.childRemoved"); });
    // Clears construction entries so only teardown is compared.
    log.clear();

    // Teardown is depth-first: gc is destroyed and announced inside c1's teardown, before c1 is
    // announced. c2 and c3 follow in insertion order, and p's destroyed signal comes last.
    delete parent;
    // The derived part of the parent goes first; then its children in order, each announced
    // destroyed before the parent is; the parent never hears of them leaving.
    EXPECT_EQ(log, (std::vector<std::string>{"~p", "~c1", "~gc", "destroyed:gc", "destroyed:c1", "~c2", "destroyed:c2",
                                             "~c3", "destroyed:c3", "destroyed:p"}));
}

// Deleting a child directly still notifies the parent. By the time childRemoved and the removal
// hook run, the child reads dead, so the hook logs "?(dead)".
TEST(TqObjectTree, DeletingAChildDirectlyAnnouncesItDead) {
    std::vector<std::string> log;
    Recorder parent(&log, "p");
    auto* child = new TqObject(&parent);
    bool liveWhenAnnounced = true;
    TqObject::connect(&parent, &TqObject::childRemoved,
                      [&](TqObject* removed) { liveWhenAnnounced = TqObject::isLive(removed); });
    log.clear();
    delete child;
    EXPECT_FALSE(liveWhenAnnounced);
    EXPECT_TRUE(parent.children().empty());
    EXPECT_EQ(log, (std::vector<std::string>{"p.event4", "p.removed:?(dead)"}));
}

// ObjectName appears once in the property tables, with type "8TqString" (the mangled name of
// TqString) and owning class TqObject.
TEST(TqObjectProperties, ObjectNameIsRegisteredAndChangesAreAnnounced) {
    std::vector<std::string> log;
    Recorder object(&log, "o");
    ASSERT_EQ(object.propertyTypes().count(TqString("ObjectName")), 1u);
    EXPECT_EQ(object.propertyTypes().at(TqString("ObjectName")), TqString("8TqString"));
    EXPECT_EQ(object.propertyOwners().at(TqString("ObjectName")), TqString("TqObject"));

    // The getter gives the stored name itself: a later change shows through it.
    auto* stored = static_cast<TqString*>(object.propertyGetters().at(TqString("ObjectName"))());
    // The getter returns a pointer to the stored name itself, not a copy, so the later change to
    // "x" shows through it.
    EXPECT_EQ(*stored, TqString());

    TqObject::connect(&object, &TqObject::ObjectNameChanged,
                      [&](const TqString& name) { log.push_back("signal:" + name.toStdString()); });
    object.setObjectName("x");
    EXPECT_EQ(*stored, TqString("x"));
    // Setting the same value again is suppressed: neither the hook nor the signal fires.
    object.setObjectName("x"); // unchanged: no hook, no signal
    TqString viaSetter("yz");
    // The setter takes a pointer to the new TqString and goes through the same change path, so the
    // hook and the signal both fire for "yz".
    object.propertySetters().at(TqString("ObjectName"))(&viaSetter);
    // Changing to an empty name still counts as a change. The log shows the hook running before
    // the signal each time.
    object.setObjectName("");
    EXPECT_EQ(log, (std::vector<std::string>{"o.hook:x", "signal:x", "o.hook:yz", "signal:yz", "o.hook:", "signal:"}));
}

} // namespace
