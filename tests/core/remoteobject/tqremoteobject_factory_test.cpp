/*
 * Tests the two factory methods. saveAsFactory folds the user overrides into the local document,
 * and resetFactory discards the user layer so bound values fall back to the local file or the
 * declared default. Device binds "ws/host" with a callback and records both that callback and
 * configChanged in events. configSeq reads the sequence counter of the object's "__config__|Agent"
 * channel to tell whether a publish happened. The last two tests run the object on a loop thread,
 * where saves are deferred, and call the methods from a forked process over RPC.
 */
#include "core/remoteobject/tqremoteobject.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrpccaller.h"
#include "support/tqrunon.h"
#include "support/tqshmtest.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

class Device : public TqRemoteObject {
public:
    explicit Device(const TqString& sys) : TqRemoteObject(sys, "tunvpn", "Agent") {
        ipcRegisterConfigT(host, "ws/host", TqString("factory"),
                           [this](const TqString& v) { events.push_back("host " + v.toStdString()); });
        TqObject::connect(this, &TqRemoteObject::configChanged,
                          [this](const TqJsonObject& c) { events.push_back("changed " + compact(c)); });
    }
    TqString host;
    std::vector<std::string> events;
};

// Opens the channel the object publishes its configuration on and reads its sequence atomically;
// the tests expect one increment per publish.
std::uint64_t configSeq(const TqRemoteObject& object) {
    tq::ipc::Registry address = object.registry();
    tq::ipc::Signal<unsigned long, TqString> channel(address, "__config__|Agent");
    return std::atomic_ref<std::uint64_t>(channel.mapping()->layout()->seq).load();
}

class TqRemoteObjectFactory : public ::testing::Test {
protected:
    void SetUp() override {
        env.adopt("tunvpn", "Agent", {"ws/host"});
        // The local directory exists before every test, so local file writes need only the file
        // itself.
        std::filesystem::create_directories(env.root("local"));
    }
    tqtest::RemoteObjectEnv env;
};

} // namespace

TEST_F(TqRemoteObjectFactory, SaveFoldsTheUserOverridesIntoTheLocalDocument) {
    Device device(env.system());
    // Nothing to save: the local file is not even written.
    EXPECT_TRUE(device.saveAsFactory());
    EXPECT_FALSE(std::filesystem::exists(env.localFile()));

    tqtest::writeText(env.localFile(), R"({"ws": {"port": 1}})");
    // Reloads the same root so the local file just written is read into the local layer.
    device.setConfigRootDirectory("");
    ASSERT_TRUE(device.setConfigValue("ws/host", TqJsonValue("a"), false, false));
    device.events.clear();
    const std::uint64_t seq = configSeq(device);
    EXPECT_TRUE(device.saveAsFactory());
    // The override "a" joins the existing "port" in one nested object, written sorted and
    // indented.
    EXPECT_EQ(tqtest::readText(env.localFile()), "{\n  \"ws\": {\n    \"host\": \"a\",\n    \"port\": 1\n  }\n}\n");
    // The merged values stayed: published, but no change signalled; the overrides stay.
    EXPECT_EQ(configSeq(device), seq + 1);
    EXPECT_TRUE(device.events.empty());
    EXPECT_EQ(compact(TqRemoteObjectTestAccess::userDoc(device).root().toObject()), R"({"ws": {"host": "a"}})");
    // A second save with nothing new to fold still publishes once more.
    EXPECT_TRUE(device.saveAsFactory());
    EXPECT_EQ(configSeq(device), seq + 2);

    // The reset now returns to the saved values.
    EXPECT_TRUE(device.resetFactory());
    // The reset keeps "a" because the local layer now holds it, so no callback or change signal
    // fires.
    EXPECT_EQ(device.host, TqString("a"));
    EXPECT_TRUE(device.events.empty());
}

TEST_F(TqRemoteObjectFactory, SaveThatCannotWriteChangesNothing) {
    Device device(env.system());
    // A directory at the local file's path makes the write fail, and the sequence shows nothing
    // was published.
    std::filesystem::create_directories(env.localFile()); // a directory where the file belongs
    ASSERT_TRUE(device.setConfigValue("ws/host", TqJsonValue("a"), false, false));
    const std::uint64_t seq = configSeq(device);
    EXPECT_FALSE(device.saveAsFactory());
    EXPECT_EQ(configSeq(device), seq);
    EXPECT_TRUE(device.resetFactory());
    EXPECT_EQ(device.host, TqString("factory")); // the local layer never got the value
}

TEST_F(TqRemoteObjectFactory, ResetThrowsTheUserLayerAway) {
    Device device(env.system());
    const std::uint64_t seq0 = configSeq(device);
    // Nothing to reset: nothing published.
    EXPECT_TRUE(device.resetFactory());
    EXPECT_EQ(configSeq(device), seq0);

    ASSERT_TRUE(device.setConfigValue("ws/host", TqJsonValue("mine"), true, false));
    ASSERT_TRUE(std::filesystem::exists(env.userFile()));
    device.events.clear();
    // The reset deletes the saved user file; "ws/host" falls back to the declared "factory", and
    // the merged config is empty.
    EXPECT_TRUE(device.resetFactory());
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));
    EXPECT_EQ(device.events, (std::vector<std::string>{"host factory", "changed {}"}));
    EXPECT_EQ(configSeq(device), seq0 + 1);
    EXPECT_TRUE(TqRemoteObjectTestAccess::touched(device).empty());

    // Only touched paths left (the value equals the factory one): still cleared and published.
    ASSERT_TRUE(device.setConfigValue("ws/host", TqJsonValue("factory"), false, false));
    ASSERT_FALSE(TqRemoteObjectTestAccess::touched(device).empty());
    EXPECT_TRUE(device.resetFactory());
    EXPECT_TRUE(TqRemoteObjectTestAccess::touched(device).empty());
    EXPECT_EQ(configSeq(device), seq0 + 2);

    // Something other than a file at the user path is left alone.
    std::filesystem::create_directories(env.userFile());
    EXPECT_TRUE(device.resetFactory());
    EXPECT_TRUE(std::filesystem::is_directory(env.userFile()));
}

TEST_F(TqRemoteObjectFactory, ResetWithASavePendingLeavesNoFileBehind) {
    tq::atomic::Thread loop{TqString("ro-factory")};
    ASSERT_TRUE(loop.start());
    std::unique_ptr<Device> device;
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        device = std::make_unique<Device>(env.system());
        // On a loop thread the save is deferred, so it is pending until the reset clears it.
        EXPECT_TRUE(device->setConfigValue("ws/host", TqJsonValue("soon"), true, false));
        EXPECT_TRUE(TqRemoteObjectTestAccess::savePending(*device));
        EXPECT_TRUE(device->resetFactory());
        EXPECT_FALSE(TqRemoteObjectTestAccess::savePending(*device));
    }));
    // The pending save was written and then removed with the rest; nothing is due any more.
    tqtest::drain(loop);
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));
    ASSERT_TRUE(tqtest::runOn(loop, [&] { device.reset(); }));
    loop.quit();
    loop.join();
}

TEST_F(TqRemoteObjectFactory, OtherProcessesCallTheFactoryMethods) {
    tq::atomic::Thread loop{TqString("ro-factory-rpc")};
    ASSERT_TRUE(loop.start());
    std::unique_ptr<Device> device;
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        device = std::make_unique<Device>(env.system());
        device->setConfigValue("ws/host", TqJsonValue("mine"), true, false);
    }));
    tq::ipc::Registry address = device->registry();
    // The child exits with 0 only if both calls answered, succeeded and returned true.
    tqtest::ForkedChild caller(loop, [&] {
        auto saved = tqtest::callRemote(address, "system/saveAsFactory", 1ul, 10s);
        auto reset = tqtest::callRemote(address, "system/resetFactory", 2ul, 10s);
        return saved && saved->ok && saved->value && reset && reset->ok && reset->value ? 0 : 1;
    });
    // The response queue names include the caller's pid, so they can be made in the sandbox only
    // once the child exists.
    for (const char* method : {"system/saveAsFactory", "system/resetFactory"})
        env.sandbox().channel(address.domain, address.object,
                              tq::ipc::rpcResponseQueueName(method, static_cast<std::uint32_t>(caller.pid())));
    env.sandbox().adoptPid(static_cast<std::uint32_t>(caller.pid()));
    EXPECT_TRUE(caller.succeeded());
    EXPECT_NE(tqtest::readText(env.localFile()).find("\"host\": \"mine\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));
    // "mine" survives the reset because the save moved it into the local layer first.
    EXPECT_TRUE(tqtest::runOn(loop, [&] { EXPECT_EQ(device->host, TqString("mine")); }));
    ASSERT_TRUE(tqtest::runOn(loop, [&] { device.reset(); }));
    loop.quit();
    loop.join();
}
