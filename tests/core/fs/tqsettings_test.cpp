/*
 * Tests TqSettings, a store of slash-separated keys kept as nested JSON in a settings.json file
 * below the home directory. Every fixture test builds objects with the same two names, so they
 * share one file, and a second object reading the file back checks what the first wrote. The
 * fixture's ScopedHome gives each test its own home tree, and the helpers read, write or list that
 * file directly so tests can seed it or inspect it without TqSettings. Changes reach disk through
 * saveToDisk, sync or the destructor. Tests that need a lower file size limit or a user without
 * privileges run that part in a child process.
 */
#include "core/fs/tqsettings.h"

#include "support/tqhomedir.h"
#include "support/tqlogcapture.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;

class TqSettingsTest : public ::testing::Test {
protected:
    // The path TqSettings is expected to report for the fixture's names, below the scoped home.
    std::string settingsPath() const { return home.file("ORVEX/OrvexVpnAgent/settings.json"); }
    // An absent file reads as "<missing>", so a comparison against expected text fails with a
    // readable value instead of an empty string.
    std::string fileText() const { return tqtest::readFileBytes(settingsPath()).value_or("<missing>"); }
    // On failure ASSERT_TRUE returns only from this helper, and the calling test goes on.
    void writeFileText(const std::string& text) const { ASSERT_TRUE(tqtest::writeFileBytes(settingsPath(), text)); }
    // Names in the settings directory other than the settings file itself.
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> names;
        // directory_iterator throws if the directory is missing, so this is called only after a
        // TqSettings object has created it.
        for (const auto& entry : fs::directory_iterator(fs::path(settingsPath()).parent_path())) {
            if (entry.path().filename() != "settings.json")
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // A new home for each test, so no test sees a settings file left by another.
    tqtest::ScopedHome home;
};

// Constructing the object creates the directory, but the file appears only on a save.
TEST_F(TqSettingsTest, FileLivesBelowHomeAndItsDirectoryIsMadeAtOnce) {
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    EXPECT_EQ(settings.fileName(), TqString(settingsPath()));
    EXPECT_TRUE(fs::is_directory(fs::path(settingsPath()).parent_path()));
    EXPECT_FALSE(fs::exists(settingsPath())); // nothing saved, nothing written

    // An empty organisation name becomes "TqCore". The application name " a/b\c " is trimmed to
    // "a/b\c", and each slash or backslash becomes "_", giving "a_b_c".
    TqSettings unnamed("", " a/b\\c ");
    EXPECT_EQ(unnamed.fileName(), TqString(home.file("TqCore/a_b_c/settings.json")));
    // An empty application name becomes "Application".
    TqSettings defaults("x", "");
    EXPECT_EQ(defaults.fileName(), TqString(home.file("x/Application/settings.json")));
}

// Backslashes count as separators and come out as slashes. Trailing and doubled separators are
// skipped. The parent of "/a" is "/", while "/", "" and a bare name have the empty string as
// parent.
TEST(TqSettingsPaths, ParentDirectory) {
    struct Case {
        const char* path;
        const char* parent;
    };
    const Case cases[] = {
        {"/home/u/ORVEX/OrvexVpnAgent/settings.json", "/home/u/ORVEX/OrvexVpnAgent"},
        {"settings.json", ""},
        {"a\\b\\c", "a/b"},
        {"/a//b/", "/a"},
        {"/a", "/"},
        {"/", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TqSettings::parentDirectory(c.path), TqString(c.parent)) << c.path;
}

// setValue and remove ignore an empty key, so the object stays clean and value returns the given
// default.
TEST_F(TqSettingsTest, EmptyKeyChangesNothing) {
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    settings.setValue("", 1);
    settings.remove("");
    EXPECT_FALSE(settings.isDirty());
    EXPECT_FALSE(settings.contains(""));
    EXPECT_EQ(settings.value("", TqString("fallback")).get<TqString>(), TqString("fallback"));
}

// The empty beginGroup adds no level, so the second endGroup finds no group to close. " g " and "
// k " are trimmed to the key "g/k". A key of blanks only writes to "g" itself, and outside the
// group contains("k") no longer resolves to "g/k".
TEST_F(TqSettingsTest, GroupsPrefixKeys) {
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    settings.beginGroup("");
    settings.beginGroup(" g ");
    settings.setValue(" k ", TqString("inner"));
    settings.setValue("   ", TqString("group itself")); // blanks only: the group's own key
    EXPECT_TRUE(settings.contains("k"));
    settings.endGroup();
    settings.endGroup(); // no group left: nothing happens
    EXPECT_EQ(settings.value("g/k").get<TqString>(), TqString("inner"));
    EXPECT_EQ(settings.value("g").get<TqString>(), TqString("group itself"));
    EXPECT_FALSE(settings.contains("k"));
}

// A type with no JSON conversion; the round-trip table expects it to be written as null and read
// back empty.
struct Unconvertible {
    int x = 0;
};

// Each kind of value as the file holds it and as a fresh object reads it back.
TEST_F(TqSettingsTest, ValueKindsRoundTrip) {
    // append returns the array, so both elements are added in one chain.
    TqJsonArray array;
    array.append(TqJsonValue(1)).append(TqJsonValue("a"));
    struct Case {
        const char* name;
        TqAny stored;
        std::string fileText; // the member "v" in the compact file
        TqAny readBack;       // empty: the read-back value is empty too
    };
    // Every integer type is written as digits but read back as a double, so int 5 is written "5"
    // and returns 5.0. std::string and char pointers return as TqString.
    const Case cases[] = {
        {"int", TqAny(5), "5", TqAny(5.0)},
        {"bool", TqAny(true), "true", TqAny(true)},
        {"double", TqAny(2.5), "2.5", TqAny(2.5)},
        {"float", TqAny(0.5f), "0.5", TqAny(0.5)},
        {"text", TqAny(TqString("hi")), "\"hi\"", TqAny(TqString("hi"))},
        {"std string", TqAny(std::string("s")), "\"s\"", TqAny(TqString("s"))},
        {"char pointer", TqAny("c"), "\"c\"", TqAny(TqString("c"))},
        {"long long", TqAny(1700000000123LL), "1700000000123", TqAny(1700000000123.0)},
        {"int64_t", TqAny(std::int64_t(-42)), "-42", TqAny(-42.0)},
        {"unsigned int", TqAny(4000000000u), "4000000000", TqAny(4000000000.0)},
        {"unsigned long long", TqAny(std::uint64_t(7)), "7", TqAny(7.0)},
        {"array", TqAny(array), "[1,\"a\"]", TqAny(array)},
        {"empty any", TqAny(), "null", TqAny()},
        {"no conversion", TqAny(Unconvertible{}), "null", TqAny()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TqSettings settings("ORVEX", "OrvexVpnAgent");
            settings.setValue("v", c.stored);
            ASSERT_TRUE(settings.saveToDisk());
        }
        // The file is compact, with ": " after each member name.
        EXPECT_EQ(fileText(), "{\"v\": " + c.fileText + "}");
        TqSettings reread("ORVEX", "OrvexVpnAgent");
        EXPECT_TRUE(reread.contains("v"));
        // The TqString default would show up as a type mismatch if the key were missing.
        const TqAny back = reread.value("v", TqString("default"));
        // Type names are compared first; an empty TqAny has an empty type name, which matches the
        // null cases.
        EXPECT_EQ(back.typeName(), c.readBack.typeName());
        if (c.readBack.typeName() == TqAny::typeNameOf<double>()) {
            EXPECT_EQ(back.get<double>(), c.readBack.get<double>());
        } else if (c.readBack.typeName() == TqAny::typeNameOf<TqString>()) {
            EXPECT_EQ(back.get<TqString>(), c.readBack.get<TqString>());
        } else if (c.readBack.typeName() == TqAny::typeNameOf<bool>()) {
            EXPECT_EQ(back.get<bool>(), c.readBack.get<bool>());
        } else if (c.readBack.typeName() == TqAny::typeNameOf<TqJsonArray>()) {
            // The array is checked by its element count only.
            EXPECT_EQ(back.get<TqJsonArray>().size(), 2u);
        }
    }
}

// This value is above the int64_t range. It is written as a quoted decimal string, which keeps all
// 20 digits that a double would round.
TEST_F(TqSettingsTest, UnsignedAboveSignedRangeKeepsItsDigits) {
    {
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        // No explicit save: the destructor at the end of this scope writes the file.
        settings.setValue("v", std::numeric_limits<std::uint64_t>::max());
    }
    EXPECT_EQ(fileText(), "{\"v\": \"18446744073709551615\"}");
}

// Each slash in a key opens one more nested object. Members are joined by "," with no space, as
// the expected texts show.
TEST_F(TqSettingsTest, KeysBecomeNestedObjects) {
    TqJsonObject object;
    object["x"] = TqJsonValue(1);
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, TqAny>> values;
        std::string file;
        std::vector<const char*> keysAfterReload;
    };
    // Writing "a/b" after "a" replaces the scalar at "a" with an object. An object value at "a"
    // keeps its members next to "b". "a//b" collapses to one level, a backslash splits like a
    // slash, and "///" has no segment, so nothing is written for it.
    const Case cases[] = {
        {"value and group",
         {{"name", TqAny(TqString("x"))}, {"net/port", TqAny(8080)}},
         "{\"name\": \"x\",\"net\": {\"port\": 8080}}",
         {"name", "net/port"}},
        {"nothing", {}, "{}", {}},
        {"a key that is also a group loses its value",
         {{"a", TqAny(1)}, {"a/b", TqAny(2)}},
         "{\"a\": {\"b\": 2}}",
         {"a/b"}},
        {"object value merges with keys below it",
         {{"a", TqAny(object)}, {"a/b", TqAny(2)}},
         "{\"a\": {\"b\": 2,\"x\": 1}}",
         {"a/b", "a/x"}},
        {"doubled slash and backslash",
         {{"a//b", TqAny(1)}, {"c\\d", TqAny(2)}},
         "{\"a\": {\"b\": 1},\"c\": {\"d\": 2}}",
         {"a/b", "c/d"}},
        {"slashes only are not written", {{"///", TqAny(1)}}, "{}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file; otherwise the previous case's values would load into the
        // new object and be saved again.
        fs::remove(settingsPath());
        {
            TqSettings settings("ORVEX", "OrvexVpnAgent");
            for (const auto& [key, value] : c.values)
                settings.setValue(key, value);
            ASSERT_TRUE(settings.saveToDisk());
        }
        EXPECT_EQ(fileText(), c.file);
        TqSettings reread("ORVEX", "OrvexVpnAgent");
        for (const char* key : c.keysAfterReload)
            EXPECT_TRUE(reread.contains(key)) << key;
        // Only this case checks that "a" lost its own value and now returns the default.
        if (std::string(c.name) == "a key that is also a group loses its value") {
            EXPECT_EQ(reread.value("a", TqString("default")).get<TqString>(), TqString("default"));
        }
    }
}

// Removing "a" drops "a" and every key below "a/". It keeps "ab" and "a.b", which only share the
// prefix text.
TEST_F(TqSettingsTest, RemoveTakesTheKeyAndEverythingBelow) {
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    for (const char* key : {"a", "a/b", "a/b/c", "ab", "a.b", "b"})
        settings.setValue(key, 1);
    ASSERT_TRUE(settings.saveToDisk());
    // After a save, removing a key that does not exist leaves the object clean.
    settings.remove("missing");
    EXPECT_FALSE(settings.isDirty());
    settings.remove("a");
    EXPECT_TRUE(settings.isDirty());
    for (const char* gone : {"a", "a/b", "a/b/c"})
        EXPECT_FALSE(settings.contains(gone)) << gone;
    for (const char* kept : {"ab", "a.b", "b"})
        EXPECT_TRUE(settings.contains(kept)) << kept;
}

// A stored null stays a member of the file, so value returns an empty TqAny instead of the default
// 7.
TEST_F(TqSettingsTest, StoredNullIsNotTheDefault) {
    {
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        settings.setValue("n", TqAny());
    } // the destructor saves
    EXPECT_EQ(fileText(), "{\"n\": null}");
    TqSettings reread("ORVEX", "OrvexVpnAgent");
    EXPECT_TRUE(reread.contains("n"));
    EXPECT_TRUE(reread.value("n", 7).typeName().empty());
}

TEST_F(TqSettingsTest, EmptyNestedObjectIsDropped) {
    // This temporary object is destroyed at once; it exists only to create the directory, so that
    // writeFileText can succeed.
    TqSettings("ORVEX", "OrvexVpnAgent"); // makes the directory
    writeFileText("{\"a\": {}, \"b\": 1}");
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    // The empty object "a" is dropped on load, so it does not come back on the next save.
    EXPECT_FALSE(settings.contains("a"));
    settings.setValue("c", 2);
    ASSERT_TRUE(settings.saveToDisk());
    EXPECT_EQ(fileText(), "{\"b\": 1,\"c\": 2}");
}

// A file that does not hold an object loads as no values, is logged, and survives the next save
// under a ".corrupt" name instead of being replaced by whatever the program saves next.
TEST_F(TqSettingsTest, UnparsableFileIsReportedAndKeptAside) {
    // Four inputs: a top-level array, text that is not JSON, an object with trailing text, and a
    // truncated object.
    const char* contents[] = {"[1,2]", "not json", "{\"a\": 1} trailing", "{\"a\": 1"};
    int round = 0;
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        // A temporary object creates the directory before the file is seeded.
        TqSettings("ORVEX", "OrvexVpnAgent");
        writeFileText(content);
        TqLogCapture log;
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        EXPECT_FALSE(settings.contains("a"));
        EXPECT_EQ(log.count("does not hold a JSON object"), 1u);
        settings.setValue("fresh", 1);
        ASSERT_TRUE(settings.saveToDisk());
        EXPECT_EQ(fileText(), "{\"fresh\": 1}");
        // The first round sets the file aside as ".corrupt". Earlier copies stay in the directory,
        // so round 1 uses ".corrupt.1", round 2 ".corrupt.2", and so on.
        const std::string kept = settingsPath() + ".corrupt" + (round == 0 ? "" : "." + std::to_string(round));
        EXPECT_EQ(tqtest::readFileBytes(kept).value_or("<missing>"), content);
        ++round;
        // Once saved, the object's later saves replace its own file as usual.
        settings.setValue("fresh", 2);
        ASSERT_TRUE(settings.saveToDisk());
        // round now names the next free suffix, so its absence shows that the second save did not
        // set anything aside again.
        EXPECT_FALSE(fs::exists(settingsPath() + ".corrupt." + std::to_string(round)));
    }
}

// Both objects fail to load "broken". other saves first, through its destructor, and sets "broken"
// aside. When settings saves, it finds the file replaced since its own failed load and overwrites
// it without making ".corrupt.1".
TEST_F(TqSettingsTest, FileReplacedSinceTheFailedLoadIsNotKeptAside) {
    TqSettings("ORVEX", "OrvexVpnAgent");
    writeFileText("broken");
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    {
        TqSettings other("ORVEX", "OrvexVpnAgent"); // also fails, saves first: keeps "broken"
        other.setValue("other", 1);
    }
    settings.setValue("mine", 1);
    ASSERT_TRUE(settings.saveToDisk());
    EXPECT_EQ(fileText(), "{\"mine\": 1}"); // the last save wins, as between any two objects
    EXPECT_EQ(tqtest::readFileBytes(settingsPath() + ".corrupt").value_or(""), "broken");
    EXPECT_FALSE(fs::exists(settingsPath() + ".corrupt.1"));
}

// A file that exists but cannot be read is never overwritten by the values that failed to load.
TEST_F(TqSettingsTest, UnreadableFileIsNotOverwritten) {
    // The file is seeded with readable content, then made unreadable with mode 0. That blocks only
    // a process without root, so the checks run in a child process as an unprivileged user who
    // owns the home tree.
    TqSettings("ORVEX", "OrvexVpnAgent");
    writeFileText("{\"keep\": 1}");
    ::chmod(settingsPath().c_str(), 0);
    tqtest::giveToUnprivileged(home.path());
    const tqtest::ChildResult result = tqtest::runUnprivileged([] {
        TqLogCapture log;
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        // Each failed check returns its own exit code, which the parent prints next to the error
        // output.
        if (settings.contains("keep") || log.count("cannot be read") != 1)
            return 1;
        settings.setValue("new", 1);
        // The save must fail, and the object must stay dirty so the change is not lost.
        if (settings.saveToDisk() || !settings.isDirty())
            return 2;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
    ::chmod(settingsPath().c_str(), 0644);
    EXPECT_EQ(fileText(), "{\"keep\": 1}");
}

// A save that cannot be written (here: the file size limit) fails, keeps the old file whole, leaves
// no temporary file behind and keeps the changes for a later save.
TEST_F(TqSettingsTest, FailedSaveKeepsOldContent) {
    {
        // This object's destructor writes "old" before the child process starts.
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        settings.setValue("old", 1);
    }
    // The child process keeps the lowered limit and the ignored SIGXFSZ away from the test
    // process. With the signal ignored, a write past the limit fails with an error instead of
    // killing the process.
    const tqtest::ChildResult result = tqtest::runInChild([] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // The hard limit is kept so the soft limit can be raised again before sync.
        const rlim_t hard = limit.rlim_max;
        // 1024 bytes is below the 8192-character value, so this save cannot fit.
        limit.rlim_cur = 1024;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        settings.setValue("big", TqString(std::string(8192, 'x')));
        if (settings.saveToDisk() || !settings.isDirty())
            return 1;
        limit.rlim_cur = hard;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // sync succeeds once the limit is lifted, which shows the failed save kept the change.
        return settings.sync() && !settings.isDirty() ? 0 : 2;
    });
    ASSERT_TRUE(result.succeeded()) << result.exitCode << result.err;
    TqSettings reread("ORVEX", "OrvexVpnAgent");
    EXPECT_TRUE(reread.contains("old"));
    EXPECT_TRUE(reread.contains("big"));
    // Neither the failed nor the later save left a temporary file next to settings.json.
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(TqSettingsTest, FailedSaveIsReported) {
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    settings.setValue("old", 1);
    ASSERT_TRUE(settings.saveToDisk());
    settings.setValue("new", 1);
    fs::remove(settingsPath());
    // With the file replaced by a directory, the save fails, the change stays dirty, and the
    // failure is logged once.
    fs::create_directory(settingsPath()); // a directory cannot be replaced by a file
    TqLogCapture log;
    EXPECT_FALSE(settings.saveToDisk());
    EXPECT_TRUE(settings.isDirty());
    EXPECT_EQ(log.count("Unable to save settings file"), 1u);
    EXPECT_TRUE(strayFiles().empty());
    fs::remove(settingsPath());
}

// The file is narrowed to 0600 between two saves, and the second save must keep that mode.
TEST_F(TqSettingsTest, SaveKeepsTheFilesPermissionBits) {
    {
        TqSettings settings("ORVEX", "OrvexVpnAgent");
        settings.setValue("a", 1);
    }
    ::chmod(settingsPath().c_str(), 0600);
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    settings.setValue("a", 2);
    ASSERT_TRUE(settings.saveToDisk());
    struct stat info {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &info), 0);
    // Masking with 07777 compares the permission and special bits and ignores the file type bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// loadFromDisk replaces the values in memory with the file's, so the unsaved "b" is gone and the
// object is clean.
TEST_F(TqSettingsTest, LoadDiscardsUnsavedChanges) {
    TqSettings settings("ORVEX", "OrvexVpnAgent");
    settings.setValue("a", 1);
    ASSERT_TRUE(settings.saveToDisk());
    settings.setValue("b", 1);
    EXPECT_TRUE(settings.loadFromDisk());
    EXPECT_FALSE(settings.isDirty());
    EXPECT_TRUE(settings.contains("a"));
    EXPECT_FALSE(settings.contains("b"));
}

} // namespace
