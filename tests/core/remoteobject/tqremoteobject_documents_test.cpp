/*
 * Tests how a remote object loads, writes, compares and saves its configuration documents, mostly
 * through the test-access class. Loading accepts only files whose root parses as a JSON object.
 * Writing replaces a file whole in sorted, indented form. Deep equality compares JSON values by
 * value. Saving must cope with a corrupt user file, an unwritable directory and a process killed
 * mid-write. Each test gets its own environment from RemoteObjectEnv, which supplies the directory
 * and file paths. With no event loop on the calling thread, a saving setConfigValue writes the
 * file inside the call, and the checks that follow rely on that.
 */
#include "core/remoteobject/tqremoteobject.h"

#include "support/tqlogcapture.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqshmtest.h"
#include "support/tqunprivileged.h"
#include "support/tqwaitfor.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

using Access = TqRemoteObjectTestAccess;

namespace {

// Parses text the test expects to be valid JSON; a parse failure fails the current test with the
// text and the parser's message, and the document's root is returned all the same.
TqJsonValue parse(const std::string& text) {
    TqJsonDocument doc;
    TqString error;
    EXPECT_TRUE(doc.loadFromJson(TqString(text), error)) << text << ": " << error.toStdString();
    return doc.root();
}

} // namespace

TEST(TqRemoteObjectDocuments, LoadAcceptsOnlyAnObjectRoot) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    struct Case {
        std::string text;
        bool loads;
        // Each case loads into a document already holding {"keep": 1}, so a failed load must leave
        // that content in place, not a half-read or cleared document. Trailing whitespace and a
        // trailing comma are accepted, and a repeated key keeps its last value.
        std::string compact; // of the loaded document, or of the untouched one
    } cases[] = {
        {"\xEF\xBB\xBF{}", true, "{}"},
        {"[1,2]", false, R"({"keep": 1})"},
        {"null", false, R"({"keep": 1})"},
        {"5", false, R"({"keep": 1})"},
        {"", false, R"({"keep": 1})"},
        {R"({"a": 1} x)", false, R"({"keep": 1})"},
        {"{\"a\": 1}\n\n  \n", true, R"({"a": 1})"},
        {R"({"a": 1, "b": 2,})", true, R"({"a": 1,"b": 2})"},
        {R"({"a": 1, "a": 2})", true, R"({"a": 2})"},
    };
    const std::string path = env.dir().file("doc.json");
    for (const Case& c : cases) {
        tqtest::writeText(path, c.text);
        TqJsonDocument doc{parse(R"({"keep": 1})")};
        EXPECT_EQ(Access::load(*object, TqString(path), doc), c.loads) << c.text;
        // The expected text is therefore either the loaded object or the untouched {"keep": 1}.
        EXPECT_EQ(doc.toJson(), TqString(c.compact)) << c.text;
    }

    // Loading follows a symbolic link to a readable file, but a directory or a missing path fails.
    tqtest::writeText(path, R"({"linked": true})");
    const std::string link = env.dir().file("link.json");
    std::filesystem::create_symlink(path, link);
    TqJsonDocument doc;
    EXPECT_TRUE(Access::load(*object, TqString(link), doc));
    std::filesystem::create_directory(env.dir().file("dir.json"));
    EXPECT_FALSE(Access::load(*object, TqString(env.dir().file("dir.json")), doc));
    EXPECT_FALSE(Access::load(*object, TqString(env.dir().file("missing.json")), doc));
}

TEST(TqRemoteObjectDocuments, WriteReplacesTheFileWholeInIndentedForm) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    // Both parent directories are missing when the first write runs.
    const std::string path = env.dir().file("new/deeper/doc.json");

    // Missing directories are created; a root that is not an object is written as an empty object.
    EXPECT_TRUE(Access::write(*object, TqJsonDocument{TqJsonValue()}, TqString(path)));
    EXPECT_EQ(tqtest::readText(path), "{}\n");
    // An array root is likewise written as an empty object.
    EXPECT_TRUE(Access::write(*object, TqJsonDocument{parse("[1]")}, TqString(path)));
    EXPECT_EQ(tqtest::readText(path), "{}\n");

    // The old file is longer than the new document, so leftover bytes would show if the file were
    // not replaced whole. Keys come out sorted, so "a" precedes "b" although it was parsed second.
    tqtest::writeText(path, std::string(500, 'x'));
    EXPECT_TRUE(Access::write(*object, TqJsonDocument{parse(R"({"b": {"c": 1}, "a": "x"})")}, TqString(path)));
    EXPECT_EQ(tqtest::readText(path), "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": 1\n  }\n}\n");
    // Nothing but the document is left in its directory.
    int entries = 0;
    // directory_iterator never lists . or .., so one entry means only doc.json remains after the
    // replacement.
    for (const auto& entry : std::filesystem::directory_iterator(env.dir().file("new/deeper"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(TqRemoteObjectDocuments, DeepEquality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        TqJsonValue a;
        TqJsonValue b;
        bool equal;
        // Every pair is checked in both orders, so the comparison must be symmetric. Integers and
        // doubles compare by exact value, so INT64_MAX differs from 2^63, and 2^53+1 differs from
        // 2^53 even though the nearest double to 2^53+1 is 2^53. Converting the integer to double
        // first would call them equal.
        const char* what;
    } cases[] = {
        {TqJsonValue(1), TqJsonValue(1.0), true, "integer and the same double"},
        {TqJsonValue(1), TqJsonValue(1.5), false, "1 and 1.5"},
        {TqJsonValue(-0.0), TqJsonValue(0), true, "-0.0 and 0"},
        {TqJsonValue(2), TqJsonValue("2"), false, "number and text"},
        {TqJsonValue(true), TqJsonValue(1), false, "bool and number"},
        {TqJsonValue(nan), TqJsonValue(nan), false, "NaN"},
        {TqJsonValue(1e300), TqJsonValue(1e20), false, "large doubles by value"},
        {TqJsonValue(1e300), TqJsonValue(1e300), true, "equal large doubles"},
        {TqJsonValue(9223372036854775807LL), TqJsonValue(9223372036854775808.0), false, "2^63 is not INT64_MAX"},
        {TqJsonValue(9007199254740993LL), TqJsonValue(9007199254740992.0), false, "2^53 + 1 against 2^53"},
        {TqJsonValue(9007199254740992LL), TqJsonValue(9007199254740992.0), true, "2^53 both ways"},
        {TqJsonValue(std::numeric_limits<double>::infinity()), TqJsonValue(9223372036854775807LL), false, "infinity"},
        {parse(R"({"a": 1, "b": [1, {"c": null}]})"), parse(R"({"b": [1, {"c": null}], "a": 1.0})"), true,
         "objects in any order"},
        {parse("[1, 2]"), parse("[2, 1]"), false, "array order"},
        {parse(R"({"a": 1})"), parse(R"({"a": 1, "b": 2})"), false, "extra member"},
        {TqJsonValue(), TqJsonValue(), true, "null"},
        {TqJsonValue("x"), TqJsonValue("x"), true, "same text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TqRemoteObject::jsonDeepEqual_(c.a, c.b), c.equal) << c.what;
        EXPECT_EQ(TqRemoteObject::jsonDeepEqual_(c.b, c.a), c.equal) << c.what << " (swapped)";
    }
}

// The broken file exists before the object is built, so the constructor's load fails and logs
// exactly once, naming the path.
TEST(TqRemoteObjectDocuments, UnloadableUserFileIsReportedAndKeptAtTheNextSave) {
    tqtest::RemoteObjectEnv env;
    std::filesystem::create_directories(env.root("user"));
    const std::string broken = "{\"token\": \"abc\", oops";
    tqtest::writeText(env.userFile(), broken);

    TqLogCapture log;
    auto object = env.make();
    EXPECT_EQ(log.count("is not a readable JSON object"), 1u);
    EXPECT_EQ(log.count(env.userFile()), 1u);

    // No loop on this thread: the save happens inside the call.
    EXPECT_TRUE(object->setConfigValue("a", TqJsonValue(1), true, false));
    // The first save moves the unreadable text aside unchanged into a .corrupt file, and the user
    // file then holds only the override just set.
    EXPECT_EQ(tqtest::readText(env.userFile() + ".corrupt"), broken);
    EXPECT_EQ(tqtest::readText(env.userFile()), "{\n  \"a\": 1\n}\n");

    // Kept once: a later save only replaces the new file.
    EXPECT_TRUE(object->setConfigValue("a", TqJsonValue(2), true, false));
    EXPECT_EQ(tqtest::readText(env.userFile() + ".corrupt"), broken);
    // No numbered second copy is made by the next save.
    EXPECT_FALSE(std::filesystem::exists(env.userFile() + ".corrupt.1"));
}

TEST(TqRemoteObjectDocuments, FailedSaveIsReportedAndRecovers) {
    tqtest::RemoteObjectEnv env;
    // The object lives in the child, built by the unprivileged user in its own sandbox.
    tqtest::giveToUnprivileged(env.dir().path().string());
    // Runs as an unprivileged user because a directory mode of 0555 does not stop a privileged
    // process from creating files. Each distinct exit code from 10 to 17 names the step that
    // failed in the report below.
    const tqtest::ChildResult result = tqtest::runUnprivileged([&] {
        tqtest::IpcSandbox sandbox;
        const TqString system = sandbox.domain("ro_child");
        sandbox.channel(system, "tunvpn/Agent", "__config__|Agent");
        for (const char* method : {"system/saveAsFactory", "system/resetFactory"})
            sandbox.channel(system, "tunvpn/Agent", tq::ipc::rpcRequestQueueName(method));
        TqRemoteObject object(system, "tunvpn", "Agent");
        const std::string userDir = object.configRootAbsolute_().toStdString() + "/user";
        // Makes the user directory read-only, so every save into it fails.
        if (::chmod(userDir.c_str(), 0555) != 0)
            return 10;
        if (object.setConfigValue("a", TqJsonValue(1), true, false))
            return 11; // the write cannot have succeeded
        if (std::filesystem::exists(object.userConfigPath().toStdString()))
            return 12;
        // While the failure lasts, a repeated value still reports it.
        if (object.setConfigValue("a", TqJsonValue(1), true, false))
            return 13;
        // Without saving nothing is asked of the disk.
        if (!object.setConfigValue("b", TqJsonValue(1), false, false))
            return 14;
        if (::chmod(userDir.c_str(), 0755) != 0)
            return 15;
        // Once writable again, the save writes the whole document, so "b", set earlier without
        // saving, reaches the file too.
        if (!object.setConfigValue("a", TqJsonValue(2), true, false))
            return 16;
        return tqtest::readText(object.userConfigPath().toStdString()) == "{\n  \"a\": 2,\n  \"b\": 1\n}\n" ? 0 : 17;
    });
    EXPECT_TRUE(result.succeeded()) << "exit " << result.exitCode << "\n" << result.err;
}

// Each round forks a child that saves "counter" in an endless loop and kills it at an arbitrary
// point. The parent then requires the file to parse and still carry the token set before any child
// ran.
TEST(TqRemoteObjectDocuments, KilledDuringRepeatedSavesNeverLosesTheUserLayer) {
    tqtest::RemoteObjectEnv env;
    auto object = env.make();
    // The layer a crash must not lose.
    ASSERT_TRUE(object->setConfigValue("account/token", TqJsonValue("secret-1"), true, false));
    const std::string userFile = env.userFile();

    for (int round = 0; round < 5; ++round) {
        std::atomic<int>* written = nullptr;
        // The counter lives in an anonymous shared mapping so that the child's increments are
        // visible to the parent after the fork.
        void* shared =
            ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        written = new (shared) std::atomic<int>(0);
        tqtest::ForkedChild child([&] {
            // No loop here: every set writes the file at once.
            for (int i = 0;; ++i) {
                object->setConfigValue("counter", TqJsonValue(i), true, false);
                written->fetch_add(1);
            }
            return 0;
        });
        ASSERT_TRUE(child.started());
        // Each round gets a fresh counter starting at 0, yet the threshold grows: more than 20
        // writes in round 0, more than 100 in round 4.
        ASSERT_TRUE(tqtest::waitFor([&] { return written->load() > 20 * (round + 1); }));
        child.kill(SIGKILL);
        ASSERT_TRUE(child.wait());
        ::munmap(shared, sizeof(std::atomic<int>));

        TqJsonDocument doc;
        TqString error;
        ASSERT_TRUE(doc.loadFromJson(TqString(tqtest::readText(userFile)), error)) << error.toStdString();
        EXPECT_EQ(TqRemoteObject::configValueFromDocs_<TqString>(doc, "account/token", ""), TqString("secret-1"));
        // A counter of -1 would mean the key was missing; the child had already saved it more than
        // 20 times before the kill.
        EXPECT_GE(TqRemoteObject::configValueFromDocs_<int>(doc, "counter", -1), 0);
    }
}
