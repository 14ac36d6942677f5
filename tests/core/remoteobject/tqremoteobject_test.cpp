/*
 * Checks TqRemoteObject's static name and path helpers against tables of inputs, then what
 * construction creates and publishes, and when subscriptions end. Construction makes the global,
 * local and user directories under the environment's root and publishes the effective
 * configuration on the "__config__|Agent" channel, with the object's instanceId as sender. The
 * subscription tests run on a tq::atomic::Thread loop. They count LoopPoller tasks and this
 * process's rows in the domain's subscribers table before and after teardown, to show that each
 * subscription is ended and leaves nothing behind.
 */
#include "core/remoteobject/tqremoteobject.h"

#include "core/ipc/tqipcencoding.h"
#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

using tq::ipc::detail::LoopPoller;
using tq::ipc::detail::SubscribersRegistryTable;

namespace {

// The (sender, text) pair last published on a channel.
std::tuple<unsigned long, TqString> lastPublished(tq::ipc::Signal<unsigned long, TqString>& channel) {
    // Decodes the channel slot's bytes (data and size) into the tuple in place; if decoding fails
    // the test is marked failed, but the default tuple is still returned.
    std::tuple<unsigned long, TqString> values;
    const auto* slot = channel.mapping()->layout();
    EXPECT_TRUE(tq::ipc::detail::decodeMessage(slot->data, slot->size, values));
    return values;
}

// Entries of this process for the channel in the domain's subscribers table.
int subscriberEntries(const tq::ipc::Registry& registry, const TqString& channel) {
    // If the table cannot be opened, the loop below does not run, so the result is 0 rather than a
    // crash.
    auto table = SubscribersRegistryTable::openOrCreate_(registry.domain);
    int n = 0;
    for (std::uint32_t i = 0; table && i < table->layout->header.count; ++i) {
        const auto& e = table->layout->entries[i];
        // Only rows of this process for this object and channel are counted; rows that other
        // processes added to the shared table are ignored.
        if (e.pid == std::uint32_t(::getpid()) && TqString(e.object) == registry.object &&
            TqString(e.channel) == channel)
            ++n;
    }
    return n;
}

} // namespace

// Backslashes become '/' and slashes at both ends of the namespace are dropped, so "\\tunvpn\\"
// gives "tunvpn/OrvexVpnAgent" and "///" leaves just the object. Inner doubled slashes and spaces
// are kept. An empty object still yields the joining slash.
TEST(TqRemoteObjectNames, ObjectPathAndFullName) {
    struct Case {
        const char* ns;
        const char* object;
        const char* path;
    } cases[] = {
        {"", "OrvexVpnAgent", "OrvexVpnAgent"},
        {"///", "OrvexVpnAgent", "OrvexVpnAgent"},
        {"\\tunvpn\\", "OrvexVpnAgent", "tunvpn/OrvexVpnAgent"},
        {"a//b", "OrvexVpnAgent", "a//b/OrvexVpnAgent"},
        {" my ns ", "x", " my ns /x"},
        {"tunvpn", "", "tunvpn/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TqRemoteObject::buildObjectFqn(c.ns, c.object), TqString(c.path)) << c.ns << " " << c.object;

    // The system part loses its outer slashes ("/demo/" gives "demo"), and an empty system drops
    // both the prefix and its slash; the key always follows '#'.
    EXPECT_EQ(TqRemoteObject::buildFullName("demo", "tunvpn/OrvexVpnAgent", "ws/host"),
              TqString("demo/tunvpn/OrvexVpnAgent#ws/host"));
    EXPECT_EQ(TqRemoteObject::buildFullName("/demo/", "tunvpn/OrvexVpnAgent", "ws/host"),
              TqString("demo/tunvpn/OrvexVpnAgent#ws/host"));
    EXPECT_EQ(TqRemoteObject::buildFullName("", "tunvpn/OrvexVpnAgent", "ws/host"),
              TqString("tunvpn/OrvexVpnAgent#ws/host"));
}

// sanitizeSegment maps each byte it does not keep to '_', so a two-byte UTF-8 character gives
// "__", and empty gives "root". sanitizeNsForFile_ first strips leading and trailing '/' and '_'
// from the input. For example, "/a//b/" becomes "a//b" and then "a__b", and "/_/_" strips to empty
// and then becomes "root". " x " keeps its outer underscores because its spaces become '_' only
// after the strip.
TEST(TqRemoteObjectNames, FileNameFormsAndKeyPaths) {
    struct Case {
        std::string in;
        std::string segment;
        std::string ns;
    } cases[] = {
        {"OrvexVpnAgent", "OrvexVpnAgent", "OrvexVpnAgent"},
        {"a b/c:d\\e", "a_b_c_d_e", "a_b_c_d_e"},
        {"", "root", "root"},
        {"\xc3\xa9", "__", "__"},
        {"tunvpn/OrvexVpnAgent", "tunvpn_OrvexVpnAgent", "tunvpn_OrvexVpnAgent"},
        {"/a//b/", "_a__b_", "a__b"},
        {"/_/_", "____", "root"},
        {"__x__", "__x__", "x"},
        {" x ", "_x_", "_x_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TqRemoteObject::sanitizeSegment(TqString(c.in)), TqString(c.segment)) << c.in;
        EXPECT_EQ(TqRemoteObject::sanitizeNsForFile_(TqString(c.in)), TqString(c.ns)) << c.in;
    }

    // Outer white space (including tab, CR and LF) is trimmed, backslashes become '/', runs of
    // slashes collapse and outer slashes go. Inner spaces and ".." segments pass through
    // unchanged.
    struct PathCase {
        const char* in;
        const char* out;
    } paths[] = {
        {" /ws//host/ ", "ws/host"}, {"\\ws\\host", "ws/host"}, {"", ""},         {"///", ""},
        {"a b/c", "a b/c"},          {"a/../b", "a/../b"},      {"\tx\r\n", "x"},
    };
    for (const PathCase& p : paths)
        EXPECT_EQ(TqRemoteObject::normalizeConfigPath_(p.in), TqString(p.out)) << p.in;
}

TEST(TqRemoteObject, ConstructionCreatesTheRootAndPublishesTheEffectiveConfiguration) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    // The three directories exist right after construction, even though no configuration file was
    // written.
    for (const char* sub : {"global", "local", "user"})
        EXPECT_TRUE(std::filesystem::is_directory(env.root(sub))) << sub;

    EXPECT_EQ(object->objectName(), TqString("Agent"));
    EXPECT_EQ(object->registry().domain, env.system());
    EXPECT_EQ(object->registry().object, TqString("tunvpn/Agent"));
    EXPECT_TRUE(object->mergedConfig().empty());
    EXPECT_EQ(object->globalConfigPath().toStdString(), env.globalFile());
    EXPECT_EQ(object->localConfigPath().toStdString(), env.localFile());
    EXPECT_EQ(object->userConfigPath().toStdString(), env.userFile());

    // With no files the effective document holds only the metadata block: an empty touched list
    // and v 1.
    const TqString expected = R"({"__tqconfig__": {"touched": [],"v": 1}})";
    EXPECT_EQ(object->effectiveConfigJson(), expected);
    tq::ipc::Registry address = object->registry();
    tq::ipc::Signal<unsigned long, TqString> channel(address, "__config__|Agent");
    // The slot already holds construction's publication, so no subscription or wait is needed to
    // read it.
    const auto [sender, text] = lastPublished(channel);
    EXPECT_EQ(sender, object->instanceId());
    EXPECT_EQ(text, expected);

    // Objects with different namespaces get different instance ids, which receivers use to skip
    // their own publications.
    auto second = env.make("other", "Agent");
    EXPECT_NE(second->instanceId(), object->instanceId());
    EXPECT_EQ(object->classHierarchy(), (TqList<TqString>{"TqRemoteObject", "TqObject"}));
}

// With an empty object name, the registry object keeps its trailing slash, the global file falls
// back to root.json, and the user file name has no name part after "_tunvpn".
TEST(TqRemoteObject, EmptyNamesUseRootFileNames) {
    tqtest::RemoteObjectEnv env;
    env.adopt("tunvpn", "");
    TqRemoteObject object(env.system(), "tunvpn", "");
    EXPECT_EQ(object.registry().object, TqString("tunvpn/"));
    EXPECT_EQ(object.globalConfigPath().toStdString(), env.root("global/root.json"));
    EXPECT_EQ(object.userConfigPath().toStdString(),
              env.root("user/" + TqRemoteObject::sanitizeNsForFile_(env.system()).toStdString() + "_tunvpn.json"));
}

TEST(TqRemoteObject, RootForms) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    // Relative roots resolve against the environment's directory. An empty root means
    // "systemConfig", and "C:/cfg" counts as absolute even though it does not start with '/'.
    const std::string cwd = env.dir().path().string() + "/";
    struct Case {
        std::string root;
        std::string absolute;
    } cases[] = {
        {"", cwd + "systemConfig"}, {"c", cwd + "c"},           {env.dir().file("abs"), env.dir().file("abs")},
        {"C:/cfg", "C:/cfg"},       {"trail/", cwd + "trail/"},
    };
    for (const Case& c : cases) {
        object->setConfigRootDirectory(TqString(c.root));
        EXPECT_EQ(object->configRootAbsolute_().toStdString(), c.absolute) << c.root;
    }
    // A root ending in "/" keeps it, so the file paths hold a doubled slash.
    EXPECT_NE(object->userConfigPath().toStdString().find("trail//user/"), std::string::npos);
}

TEST(TqRemoteObject, SubscriptionStoreEndsEverySubscriptionAtTeardown) {
    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("ro-store")};
    ASSERT_TRUE(loop.start());
    // Taken before the object exists, so the final check shows that the object's own subscriptions
    // were ended too, not only the two stored here.
    const std::size_t tasksAtStart = LoopPoller::instance().taskCount();
    auto object = env.make();
    tq::ipc::Registry address = object->registry();
    env.sandbox().channel(address.domain, address.object, "__cfg__|a");
    tq::ipc::Signal<unsigned long, TqString> channel(address, "__cfg__|a");
    const std::size_t tasksBefore = LoopPoller::instance().taskCount();
    // The object's own subscriptions (its factory methods) are stored already.
    const std::size_t storedBefore = TqRemoteObjectTestAccess::storedSubscriptions(*object);

    std::uint64_t ids[2] = {};
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        for (std::uint64_t& id : ids) {
            auto subscription = channel.connect([](unsigned long, TqString) {});
            ASSERT_TRUE(subscription.isActive());
            // Ids run on from the count already stored: with N stored, the two calls return N+1
            // and N+2.
            id = TqRemoteObjectTestAccess::store(*object, std::move(subscription));
            // The store took it: the caller's record is empty and ends nothing.
            EXPECT_FALSE(subscription.isActive());
            EXPECT_FALSE(subscription.registered);
        }
    }));
    EXPECT_EQ(ids[0], storedBefore + 1);
    EXPECT_EQ(ids[1], storedBefore + 2);
    EXPECT_EQ(TqRemoteObjectTestAccess::storedSubscriptions(*object), storedBefore + 2);
    // Each stored subscription adds one poller task, but both share one subscribers-table row.
    EXPECT_EQ(LoopPoller::instance().taskCount(), tasksBefore + 2);
    EXPECT_EQ(subscriberEntries(address, "__cfg__|a"), 1); // one entry, two references

    // The reset runs on the loop thread, the thread the subscriptions were made on.
    ASSERT_TRUE(tqtest::runOn(loop, [&] { object.reset(); }));
    EXPECT_EQ(LoopPoller::instance().taskCount(), tasksAtStart);
    EXPECT_EQ(subscriberEntries(address, "__cfg__|a"), 0);
    loop.quit();
    loop.join();
}

TEST(TqRemoteObject, HolderEndsItsSubscriptionOnce) {
    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("ro-holder")};
    ASSERT_TRUE(loop.start());
    tq::ipc::Registry address{env.system(), "holder"};
    env.sandbox().channel(address.domain, address.object, "c");
    tq::ipc::Signal<unsigned long, TqString> channel(address, "c");
    const std::size_t tasksBefore = LoopPoller::instance().taskCount();
    using Holder = TqRemoteObject::IpcSubscriptionHolder<tq::ipc::Signal<unsigned long, TqString>::Subscription>;

    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        Holder holder(channel.connect([](unsigned long, TqString) {}));
        EXPECT_EQ(subscriberEntries(address, "c"), 1);
        // The second stop must be a no-op: the row count and task count stay at their post-stop
        // values.
        holder.stop();
        holder.stop();
        EXPECT_EQ(subscriberEntries(address, "c"), 0);
        EXPECT_EQ(LoopPoller::instance().taskCount(), tasksBefore);

        // Destroyed without a stop: ends the subscription all the same.
        {
            // The holder's destructor alone ends the subscription, leaving the task count back at
            // its starting value.
            Holder again(channel.connect([](unsigned long, TqString) {}));
        }
        EXPECT_EQ(subscriberEntries(address, "c"), 0);
        EXPECT_EQ(LoopPoller::instance().taskCount(), tasksBefore);
    }));
    loop.quit();
    loop.join();
}
