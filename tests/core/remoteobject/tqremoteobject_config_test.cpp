#include "core/remoteobject/tqremoteobject.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using Access = TqRemoteObjectTestAccess;

namespace {

std::string compact(const TqJsonValue& value) {
    return TqJsonDocument(value).toJson().toStdString();
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Counts the files renamed into place under one name in a directory: one per whole-file save.
class SaveCounter {
public:
    SaveCounter(const std::string& directory, const std::string& name) : name_(name) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~SaveCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if ((event->mask & IN_MOVED_TO) && event->len && name_ == event->name)
                    ++count_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    std::string name_;
    int count_ = 0;
};

std::uint64_t channelSeq(TqRemoteObject& object) {
    tq::ipc::Registry address = object.registry();
    tq::ipc::Signal<unsigned long, TqString> channel(address, TqString("__config__|") + object.objectName());
    return std::atomic_ref<std::uint64_t>(channel.mapping()->layout()->seq).load();
}

// A bound int member as a derived class keeps it: its apply re-reads the merged value and queues a
// callback when it changed.
struct BoundInt {
    int value = 0;
    std::vector<std::string>* events = nullptr;
    void bind(TqRemoteObject& object, const char* key, int def) {
        value = def;
        TqRemoteObject* o = &object;
        Access::bindKey(object, key, TqJsonValue(def), [this, o, key, def](TqList<std::function<void()>>& callbacks) {
            const int now = TqRemoteObject::configValueFromDocs_<int>(Access::merged_locked(*o), key, def);
            if (now == value)
                return;
            value = now;
            callbacks.push_back([this, o, key, now] {
                // Runs without the mutex: reading the object again must not block.
                (void)o->mergedConfig();
                events->push_back(std::string(key) + "=" + std::to_string(now));
            });
        });
    }
};

} // namespace

TEST(TqRemoteObjectConfig, SetChangesOnlyWhatDiffers) {
    tqtest::RemoteObjectEnv env;
    std::filesystem::create_directories(env.root("global"));
    tqtest::writeText(env.globalFile(), R"({"k": 1})");
    auto object = env.make();
    std::vector<std::string> events;
    TqObject::connect(object.get(), &TqRemoteObject::configChanged,
                      [&](const TqJsonObject& merged) { events.push_back("changed " + compact(merged)); });
    BoundInt port;
    port.events = &events;
    port.bind(*object, "ws/port", 80);

    // No loop on this thread: each save is made inside the call.
    const std::uint64_t seq0 = channelSeq(*object);
    EXPECT_TRUE(object->setConfigValue("ws/port", TqJsonValue(8080), true, true));
    EXPECT_EQ(events, (std::vector<std::string>{"ws/port=8080", R"(changed {"k": 1,"ws": {"port": 8080}})"}));
    EXPECT_EQ(channelSeq(*object), seq0 + 1);
    const ino_t saved = inodeOf(env.userFile());
    EXPECT_NE(saved, 0u);

    // The same value again: nothing runs, nothing is written or published.
    events.clear();
    EXPECT_TRUE(object->setConfigValue("/ws//port/", TqJsonValue(8080), true, true));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(inodeOf(env.userFile()), saved);
    EXPECT_EQ(channelSeq(*object), seq0 + 1);

    // The baseline value becomes an override all the same: its path is now touched.
    EXPECT_TRUE(object->setConfigValue("k", TqJsonValue(1), true, false));
    EXPECT_EQ(events, (std::vector<std::string>{R"(changed {"k": 1,"ws": {"port": 8080}})"}));
    EXPECT_EQ(channelSeq(*object), seq0 + 1);
    EXPECT_EQ(tqtest::readText(env.userFile()), "{\n  \"k\": 1,\n  \"ws\": {\n    \"port\": 8080\n  }\n}\n");

    // A number on the way becomes an object.
    EXPECT_TRUE(object->setConfigValue("n", TqJsonValue(5), false, false));
    EXPECT_TRUE(object->setConfigValue("n/host", TqJsonValue("h"), false, false));
    EXPECT_EQ(compact(Access::userDoc(*object).root()), R"({"k": 1,"n": {"host": "h"},"ws": {"port": 8080}})");
    EXPECT_EQ(object->effectiveConfigJson(),
              TqString(R"({"__tqconfig__": {"touched": ["k","n","n/host","ws/port"],"v": 1},"k": 1,)"
                       R"("n": {"host": "h"},"ws": {"port": 8080}})"));
}

TEST(TqRemoteObjectConfig, SavesAreDebouncedOnALoop) {
    tqtest::RemoteObjectEnv env;
    tq::atomic::Thread loop{TqString("ro-save")};
    ASSERT_TRUE(loop.start());
    std::unique_ptr<TqRemoteObject> object;
    ASSERT_TRUE(tqtest::runOn(loop, [&] { object = env.make(); }));
    const std::string userFile = env.userFile();
    SaveCounter saves(env.root("user"), std::filesystem::path(userFile).filename().string());

    std::chrono::steady_clock::time_point lastSet;
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(object->setConfigValue("burst", TqJsonValue(i), true, false));
        lastSet = std::chrono::steady_clock::now();
        // Not saved itself, but the pending save writes the whole document.
        EXPECT_TRUE(object->setConfigValue("unsaved", TqJsonValue("u"), false, false));
    }));
    ASSERT_TRUE(tqtest::waitFor([&] { return saves.count() >= 1; }));
    const auto delay = std::chrono::steady_clock::now() - lastSet;
    // Deferred, not written by the calls themselves (a loose bound: the clock is read after the call).
    EXPECT_GE(delay, std::chrono::milliseconds(50));
    ASSERT_TRUE(tqtest::waitFor([&] { return !Access::savePending(*object); }));
    tqtest::drain(loop);
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(tqtest::readText(userFile), "{\n  \"burst\": 9,\n  \"unsaved\": \"u\"\n}\n");

    // Without saving nothing is scheduled.
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        EXPECT_TRUE(object->setConfigValue("quiet", TqJsonValue(1), false, false));
        EXPECT_FALSE(Access::savePending(*object));
    }));

    // Destroyed with a save pending: written during destruction, and the timer never fires.
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        EXPECT_TRUE(object->setConfigValue("last", TqJsonValue(true), true, false));
        object.reset();
    }));
    EXPECT_EQ(saves.count(), 2);
    EXPECT_NE(tqtest::readText(userFile).find("\"last\": true"), std::string::npos);
    tqtest::drain(loop);
    loop.quit();
    loop.join();
    EXPECT_EQ(saves.count(), 2);
}

TEST(TqRemoteObjectConfig, MovingTheRootReloadsTheDocuments) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    std::vector<std::string> events;
    TqObject::connect(object.get(), &TqRemoteObject::configLoaded,
                      [&](const TqJsonObject& merged) { events.push_back("loaded " + compact(merged)); });
    BoundInt a, b;
    a.events = b.events = &events;
    a.bind(*object, "a", 0);
    b.bind(*object, "b", 0);

    // Values set in memory only are dropped by a reload of the same root.
    EXPECT_TRUE(object->setConfigValue("a", TqJsonValue(5), false, false));
    events.clear();
    object->setConfigRootDirectory("");
    EXPECT_EQ(events, (std::vector<std::string>{"a=0", "loaded {}"}));
    EXPECT_EQ(object->configRootAbsolute_().toStdString(), env.dir().path().string() + "/systemConfig");

    // A new root: its directories are created, its files loaded, changed keys call back in key order.
    const std::string other = env.dir().file("other");
    std::filesystem::create_directories(other + "/user");
    const std::string userName = std::filesystem::path(env.userFile()).filename().string();
    tqtest::writeText(other + "/user/" + userName, R"({"b": 2, "a": 1, "__tqconfig__": ["x"]})");
    events.clear();
    object->setConfigRootDirectory(TqString(other));
    EXPECT_EQ(events, (std::vector<std::string>{"a=1", "b=2", R"(loaded {"a": 1,"b": 2})"}));
    EXPECT_TRUE(std::filesystem::is_directory(other + "/global"));
    EXPECT_TRUE(std::filesystem::is_directory(other + "/local"));
    EXPECT_EQ(compact(Access::userDoc(*object).root()), R"({"a": 1,"b": 2})");
    EXPECT_TRUE(Access::touched(*object).contains("x"));

    // Saving goes to the new root only.
    EXPECT_TRUE(object->setConfigValue("c", TqJsonValue(3), true, false));
    EXPECT_NE(tqtest::readText(other + "/user/" + userName).find("\"c\": 3"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.userFile()));
}
