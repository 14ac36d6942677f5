#include "core/remoteobject/tqremoteobject.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqfiberlane.h"
#include "support/tqlogcapture.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrpccaller.h"
#include "support/tqrunon.h"
#include "support/tqshmtest.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

// A remote object with keys of the three bound types; what happens to it is written down in order.
class Node : public TqRemoteObject {
public:
    explicit Node(const TqString& sys) : TqRemoteObject(sys, "tunvpn", "Agent") {
        ipcRegisterConfigT(on, "ws/on", false, [this](const bool& v) { note(std::string("on ") + (v ? "1" : "0")); });
        ipcRegisterConfigT(port, "ws/port", 9800, [this](const int& v) { note("port " + std::to_string(v)); });
        ipcRegisterConfigT(host, "ws/host", "h");
        TqObject::connect(this, &TqRemoteObject::configChanged,
                          [this](const TqJsonObject& c) { note("changed " + compact(c)); });
        TqObject::connect(this, &TqRemoteObject::remoteConfigReceived,
                          [this](unsigned long, const TqJsonObject& c) { note("received " + compact(c)); });
        TqObject::connect(this, &TqRemoteObject::remoteConfigValueReceived,
                          [this](unsigned long sender, const TqString& key) {
                              note("value " + std::to_string(sender) + " " + key.toStdString());
                          });
    }
    void note(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(text));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    bool on = false;
    int port = 0;
    TqString host;

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

std::uint64_t channelSeq(const tq::ipc::Registry& address, const TqString& name) {
    tq::ipc::Registry copy = address;
    tq::ipc::Signal<unsigned long, TqString> channel(copy, name);
    return std::atomic_ref<std::uint64_t>(channel.mapping()->layout()->seq).load();
}

// Publishes (sender, text) on one of the node's channels from a separate process; `loop` serves the node.
bool publishFromChild(tq::atomic::Thread& loop, const tq::ipc::Registry& address, const TqString& name,
                      unsigned long sender, const TqString& text) {
    tqtest::ForkedChild child(loop, [&] {
        tq::ipc::Registry copy = address;
        tq::ipc::Signal<unsigned long, TqString> channel(copy, name);
        channel.publish(sender, text);
        return 0;
    });
    return child.succeeded();
}

// A node on its own loop thread, which also serves the process's wake-ups.
class TqRemoteObjectShm : public ::testing::Test {
protected:
    void SetUp() override {
        env.adopt("tunvpn", "Agent", {"ws/on", "ws/port", "ws/host"});
        address = tq::ipc::Registry{env.system(), "tunvpn/Agent"};
        ASSERT_TRUE(loop.start());
    }
    void TearDown() override {
        tqtest::runOn(loop, [this] { node.reset(); });
        loop.quit();
        loop.join();
    }
    void start() {
        ASSERT_TRUE(tqtest::runOn(loop, [this] { node = std::make_unique<Node>(env.system()); }));
        tqtest::drain(loop); // the first poll has replayed the node's own document
    }
    template <typename F> auto onLoop(F f) {
        decltype(f()) result{};
        EXPECT_TRUE(tqtest::runOn(loop, [&] { result = f(); }));
        return result;
    }

    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("ro-shm")};
    tq::ipc::Registry address;
    std::unique_ptr<Node> node;
};

} // namespace

TEST_F(TqRemoteObjectShm, DocumentFromAnotherProcessBecomesTheUserOverrides) {
    start();
    // The replayed slot held the node's own document: ignored, nothing saved.
    EXPECT_TRUE(node->events().empty());
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));

    ASSERT_TRUE(publishFromChild(loop, address, "__config__|Agent", 7ul,
                                 R"({"ws": {"host": "h", "on": true, "port": 9800}, "extra": 1})"));
    ASSERT_TRUE(tqtest::waitFor([&] { return node->events().size() >= 3; }));
    const std::string merged = R"({"extra": 1,"ws": {"on": true}})";
    EXPECT_EQ(node->events(), (std::vector<std::string>{"on 1", "changed " + merged, "received " + merged}));
    EXPECT_TRUE(onLoop([&] { return node->on; }));
    // Values equal to the defaults at paths nobody touched are no overrides.
    EXPECT_EQ(compact(TqRemoteObjectTestAccess::userDoc(*node).root().toObject()), merged);
    ASSERT_TRUE(tqtest::waitFor([&] { return std::filesystem::exists(env.userFile()); }));
    EXPECT_EQ(tqtest::readText(env.userFile()), "{\n  \"extra\": 1,\n  \"ws\": {\n    \"on\": true\n  }\n}\n");

    // An override the next document lacks is dropped; a touched path keeps a default-equal value.
    node->clear();
    ASSERT_TRUE(publishFromChild(loop, address, "__config__|Agent", 7ul,
                                 R"({"__tqconfig__": {"touched": ["ws/port"], "v": 1}, "ws": {"port": 9800}})"));
    ASSERT_TRUE(tqtest::waitFor([&] { return node->events().size() >= 3; }));
    EXPECT_EQ(compact(TqRemoteObjectTestAccess::userDoc(*node).root().toObject()), R"({"ws": {"port": 9800}})");
    EXPECT_EQ(node->events().front(), "on 0");
}

TEST_F(TqRemoteObjectShm, KeyValueFromAnotherProcessReachesTheMember) {
    start();
    const std::uint64_t published = channelSeq(address, "__config__|Agent");
    // A bound key's slot is made by the first process that sets the key, not by the binding.
    const TqString keySlot = tq::ipc::detail::make_shm_name(address.domain, address.object, "__cfg__|ws/on");
    const int fd = ::shm_open(keySlot.c_str(), O_RDONLY | O_CLOEXEC, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);

    ASSERT_TRUE(publishFromChild(loop, address, "__cfg__|ws/on", 42ul, "yes"));
    ASSERT_TRUE(tqtest::waitFor([&] { return node->events().size() >= 3; }));
    EXPECT_EQ(node->events(), (std::vector<std::string>{"on 1", R"(changed {"ws": {"on": true}})", "value 42 ws/on"}));
    EXPECT_TRUE(onLoop([&] { return node->on; }));
    // Saved after the debounce, not published.
    ASSERT_TRUE(tqtest::waitFor([&] { return std::filesystem::exists(env.userFile()); }));
    EXPECT_EQ(tqtest::readText(env.userFile()), "{\n  \"ws\": {\n    \"on\": true\n  }\n}\n");
    EXPECT_EQ(channelSeq(address, "__config__|Agent"), published);

    // A text keeps its blanks; an int arrives through its text.
    node->clear();
    ASSERT_TRUE(publishFromChild(loop, address, "__cfg__|ws/host", 42ul, " a b "));
    ASSERT_TRUE(publishFromChild(loop, address, "__cfg__|ws/port", 42ul, "8_080"));
    ASSERT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return node->port; }) == 8080; }));
    EXPECT_EQ(onLoop([&] { return node->host; }), TqString(" a b "));
}

TEST_F(TqRemoteObjectShm, BoundDefaultsTellTheKeysType) {
    start();
    struct Case {
        const char* key;
        bool bound;
        const char* value; // compact JSON of the default
    } const cases[] = {
        {"ws/on", true, "false"},
        {"ws/port", true, "9800"},
        {"ws/host", true, "\"h\""},
        {"ws", false, ""},
        {"ws/other", false, ""},
        {"ws/port/", false, ""},
    };
    for (const Case& c : cases) {
        TqJsonValue value(TqString("untouched"));
        const bool bound = onLoop([&] { return node->boundConfigDefault(c.key, value); });
        EXPECT_EQ(bound, c.bound) << c.key;
        TqJsonObject holder;
        holder["v"] = value;
        EXPECT_EQ(compact(holder), std::string("{\"v\": ") + (c.bound ? c.value : "\"untouched\"") + "}") << c.key;
    }
}

TEST_F(TqRemoteObjectShm, KeyValuesThatAreNotAppliedLeaveNoTrace) {
    // Written before the binding: never delivered.
    {
        tq::ipc::Signal<unsigned long, TqString> early(address, "__cfg__|ws/port");
        early.publish(5ul, "1");
    }
    start();
    TqLogCapture log;
    const unsigned long own = node->instanceId();
    struct Case {
        const char* channel;
        unsigned long sender;
        const char* text;
    } cases[] = {
        {"__cfg__|ws/port", 5ul, "abc"},   // not a number: dropped, not written as 0
        {"__cfg__|ws/on", 5ul, "maybe"},   // not a boolean word: dropped, not written as false
        {"__cfg__|ws/port", own, "1234"},  // the node's own id
        {"__cfg__|ws/port", 5ul, "9800"},  // the value the member holds
        {"__cfg__|ws/host", 5ul, "h"},     // the same for a text
        {"__config__|Agent", 5ul, "[1]"},  // not an object
        {"__config__|Agent", 5ul, "{} x"}, // trailing characters
        {"__config__|Agent", own, R"({"ws": {"port": 1}})"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(publishFromChild(loop, address, c.channel, c.sender, c.text)) << c.text;
        // Taken now: a later publication on the same channel would otherwise replace it unseen.
        ASSERT_TRUE(tqtest::runOn(loop, [] { tq::ipc::detail::LoopPoller::dispatchSelf_(); }));
    }
    // A last value that does apply shows that the ones before it were seen.
    ASSERT_TRUE(publishFromChild(loop, address, "__cfg__|ws/on", 5ul, "ON"));
    ASSERT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return node->on; }); }));
    tqtest::drain(loop);
    EXPECT_EQ(node->events(), (std::vector<std::string>{"on 1", R"(changed {"ws": {"on": true}})", "value 5 ws/on"}));
    EXPECT_EQ(onLoop([&] { return node->port; }), 9800);
    EXPECT_EQ(log.count("dropped: \"abc\" is not of the key's type"), 1u);
    EXPECT_EQ(log.count("dropped: \"maybe\" is not of the key's type"), 1u);
}

TEST_F(TqRemoteObjectShm, ValueQueuedForADestroyedNodeDoesNothing) {
    start();
    {
        tqtest::LoopGate gate(loop);
        // The node's teardown is queued first; the value taken by a poll on this thread is posted
        // behind it on the same lane and finds the node gone.
        loop.postTaskOnLane([this] { node.reset(); }, TqFiberLane::Lane2);
        tq::ipc::Signal<unsigned long, TqString> channel(address, "__cfg__|ws/on");
        channel.publish(3ul, "true");
        tq::ipc::detail::LoopPoller::dispatchSelf_();
    }
    tqtest::drain(loop);
    ASSERT_TRUE(tqtest::waitFor([&] { return !node; }));
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));
}

TEST(TqRemoteObjectShmText, ReceivedDocumentsAndTheirEffects) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    std::vector<std::string> events;
    TqObject::connect(object.get(), &TqRemoteObject::configChanged,
                      [&](const TqJsonObject& c) { events.push_back("changed " + compact(c)); });

    // Texts that are not one JSON object change nothing.
    for (const char* text : {"[1]", "3", "\"s\"", "null", "{} x", "{", ""})
        object->applyRemoteConfig(1, text);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));

    // A byte-order mark and trailing white space are accepted.
    object->applyRemoteConfig(1, "\xEF\xBB\xBF{\"a\": 1} \n");
    EXPECT_EQ(events, (std::vector<std::string>{R"(changed {"a": 1})"}));
    EXPECT_EQ(tqtest::readText(env.userFile()), "{\n  \"a\": 1\n}\n");

    // The same overrides with a new touched path: saved again, no signal.
    events.clear();
    std::filesystem::remove(env.userFile());
    object->applyRemoteConfig(1, R"({"a": 1, "__tqconfig__": {"touched": ["b"], "v": 1}})");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(std::filesystem::exists(env.userFile()));
    EXPECT_EQ(TqRemoteObjectTestAccess::touched(*object).count("b"), 1u);
}

TEST(TqRemoteObjectShmText, ReceivedTextsForBoundKeys) {
    struct BoolCase {
        const char* text;
        bool converts;
        bool value;
    } bools[] = {{"1", true, true},  {"true", true, true},   {" Yes ", true, true}, {"on", true, true},
                 {"0", true, false}, {"FALSE", true, false}, {"no", true, false},   {"off", true, false},
                 {"", false, false}, {"2", false, false},    {"y", false, false}};
    for (const BoolCase& c : bools) {
        bool out = !c.value;
        EXPECT_EQ(TqRemoteObject::receivedTextToValue_<bool>(c.text, out), c.converts) << c.text;
        EXPECT_EQ(out, c.converts ? c.value : !c.value) << c.text;
    }
    struct IntCase {
        const char* text;
        bool converts;
        int value;
    } ints[] = {{"42", true, 42}, {" -7 ", true, -7}, {"0x10", true, 16},       {"1_000", true, 1000},
                {"", false, 0},   {"abc", false, 0},  {"99999999999", false, 0}};
    for (const IntCase& c : ints) {
        int out = -99;
        EXPECT_EQ(TqRemoteObject::receivedTextToValue_<int>(c.text, out), c.converts) << c.text;
        EXPECT_EQ(out, c.converts ? c.value : -99) << c.text;
    }
}

TEST(TqRemoteObjectShmText, ConfigurationTooLargeToPublishIsReported) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    const tq::ipc::Registry address = object->registry();
    const std::uint64_t before = channelSeq(address, "__config__|Agent");
    TqLogCapture log;
    EXPECT_TRUE(object->setConfigValue("big", TqJsonValue(TqString(std::string(5000, 'x'))), false, true));
    EXPECT_EQ(channelSeq(address, "__config__|Agent"), before);
    EXPECT_EQ(log.count("not published"), 1u);
}
