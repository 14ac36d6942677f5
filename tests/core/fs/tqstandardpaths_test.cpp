/*
 * Tests TqStandardPaths, which maps each standard location to directories built from the HOME
 * variable or from fixed paths such as /tmp. HomeScope sets or clears HOME for one test case and
 * restores the earlier value afterwards. Table-driven cases pin the names, lists and exact path
 * text, including separators that are doubled or kept and dot segments that are not resolved.
 * Tests that change the working directory or switch test mode on run in a child process, so that
 * state does not persist in the test process.
 */
#include "core/fs/tqstandardlocationprovider.h"
#include "core/fs/tqstandardpaths.h"

#include "support/tqchildprocess.h"
#include "support/tqtempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

using SP = TqStandardPaths;
using Paths = TqList<TqString>;

// Sets or removes "HOME" for the scope of a test.
class HomeScope {
public:
    // The earlier value is recorded before HOME is changed. A saved_ that stays empty means HOME
    // was unset, and the destructor then unsets it again.
    explicit HomeScope(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("HOME"))
            saved_ = old;
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ~HomeScope() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> saved_;
};

// stat follows symbolic links, so a link to a directory also counts.
bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Applications, Data, Config, Cache and the application locations all map to home itself. Fonts
// lists home and then home/Fonts, and Temporary and Runtime map to /tmp. The out-of-range values
// 17 and -1 are named "Unknown" and also map to home. writableLocation is always the first entry
// of the list.
TEST(TqStandardPaths, LocationsBelowHome) {
    HomeScope home("/home/u");
    struct Case {
        SP::StandardLocation location;
        const char* name;
        Paths expected;
    };
    const Case cases[] = {
        {SP::Desktop, "Desktop", {"/home/u/Desktop"}},
        {SP::Documents, "Documents", {"/home/u/Documents"}},
        {SP::Pictures, "Pictures", {"/home/u/Pictures"}},
        {SP::Music, "Music", {"/home/u/Music"}},
        {SP::Videos, "Videos", {"/home/u/Videos"}},
        {SP::Downloads, "Downloads", {"/home/u/Downloads"}},
        {SP::Applications, "Applications", {"/home/u"}},
        {SP::Fonts, "Fonts", {"/home/u", "/home/u/Fonts"}},
        {SP::Home, "Home", {"/home/u"}},
        {SP::Temporary, "Temporary", {"/tmp"}},
        {SP::Data, "Data", {"/home/u"}},
        {SP::Config, "Config", {"/home/u"}},
        {SP::ApplicationData, "Application Data", {"/home/u"}},
        {SP::ApplicationConfig, "Application Config", {"/home/u"}},
        {SP::ApplicationLocalData, "Application Local Data", {"/home/u"}},
        {SP::Cache, "Cache", {"/home/u"}},
        {SP::Runtime, "Runtime", {"/tmp"}},
        {static_cast<SP::StandardLocation>(17), "Unknown", {"/home/u"}},
        {static_cast<SP::StandardLocation>(-1), "Unknown", {"/home/u"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SP::displayName(c.location), c.name);
        EXPECT_EQ(SP::writableLocations(c.location), c.expected) << c.name;
        EXPECT_EQ(SP::writableLocation(c.location), c.expected.front()) << c.name;
    }
    // For these two locations, fallbackLocations holds the entries after the first: Fonts keeps
    // "/home/u/Fonts", and Documents has none.
    EXPECT_EQ(SP::fallbackLocations(SP::Fonts), (Paths{"/home/u/Fonts"}));
    EXPECT_EQ(SP::fallbackLocations(SP::Documents), Paths{});
}

// With HOME unset, home is "/", and joining keeps both slashes, as in "//Desktop". With HOME
// empty, home-based lists such as Home and Cache are empty, yet Desktop still gives "/Desktop".
// Backslashes become slashes, and "." and ".." segments are kept as given.
TEST(TqStandardPaths, UnusualHomeValues) {
    struct Case {
        std::optional<std::string> home;
        SP::StandardLocation location;
        Paths expected;
    };
    const Case cases[] = {
        {std::nullopt, SP::Home, {"/"}},
        {std::nullopt, SP::Desktop, {"//Desktop"}},
        {std::nullopt, SP::ApplicationData, {"/"}},
        {"", SP::Home, {}},
        {"", SP::Desktop, {"/Desktop"}},
        {"", SP::Cache, {}},
        {"", SP::Temporary, {"/tmp"}},
        {"", SP::Runtime, {"/tmp"}},
        {"/home/u/", SP::Desktop, {"/home/u//Desktop"}},
        {"C:\\Users\\u", SP::Documents, {"C:/Users/u/Documents"}},
        {"C:\\Users\\u", SP::Fonts, {"C:/Users/u", "C:/Users/u/Fonts"}},
        {"/x//./../y", SP::Config, {"/x//./../y"}},
    };
    for (const Case& c : cases) {
        HomeScope home(c.home);
        const std::string label = c.home ? "'" + *c.home + "'" : "unset";
        EXPECT_EQ(SP::writableLocations(c.location), c.expected) << label << " " << int(c.location);
        // When the list is empty, writableLocation returns an empty TqString.
        EXPECT_EQ(SP::writableLocation(c.location), c.expected.empty() ? TqString() : c.expected.front()) << label;
    }
}

TEST(TqStandardPaths, ResolveLocationIsTheProvidersText) {
    HomeScope home("C:\\u");
    EXPECT_EQ(SP::resolveLocation(SP::Desktop), "C:\\u/Desktop");
    EXPECT_EQ(SP::resolveLocation(SP::Temporary), "/tmp");
    EXPECT_EQ(SP::resolveLocation(static_cast<SP::StandardLocation>(40)), "C:\\u");
}

// joinPath returns the other side when one side is empty. It adds a slash only when the first side
// does not already end in a separator, so "/x/" and "/y" become "/x//y", and "a\" and "b" become
// "a\b".
TEST(TqStandardPaths, PathText) {
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"", "b", "b"}, {"a", "", "a"}, {"a", "b", "a/b"}, {"/x/", "/y", "/x//y"}, {"a\\", "b", "a\\b"}, {"", "", ""},
    };
    for (const auto& [a, b, joined] : joins)
        EXPECT_EQ(SP::joinPath(a, b), joined) << a << " + " << b;
    EXPECT_EQ(SP::normalizeForPlatform(""), "");
    EXPECT_EQ(SP::normalizeForPlatform("a\\b\\"), "a/b/");
    EXPECT_EQ(SP::normalizeForPlatform("/a//./../b/"), "/a//./../b/");
    // convertPath turns all separators into backslashes for modes 0 and 1, and into slashes for
    // modes 2 and 7.
    auto* provider = tqStandardLocationProvider();
    EXPECT_EQ(provider->convertPath("a/b\\c", 0), "a\\b\\c");
    EXPECT_EQ(provider->convertPath("a/b\\c", 1), "a\\b\\c");
    EXPECT_EQ(provider->convertPath("a/b\\c", 2), "a/b/c");
    EXPECT_EQ(provider->convertPath("a/b\\c", 7), "a/b/c");
}

// ensureDirectory creates every missing component, accepts backslashes and a trailing slash, and
// does nothing on a repeat call. A regular file in the path stops it, and an empty path is
// ignored.
TEST(TqStandardPaths, EnsureDirectoryMakesMissingComponents) {
    tqtest::TempDir dir;
    SP::ensureDirectory(TqString(dir.file("a\\b/c/")));
    EXPECT_TRUE(isDir(dir.file("a/b/c")));
    SP::ensureDirectory(TqString(dir.file("a/b/c")));
    EXPECT_TRUE(isDir(dir.file("a/b/c")));
    std::ofstream(dir.file("file")) << "x";
    SP::ensureDirectory(TqString(dir.file("file/below/more")));
    EXPECT_FALSE(isDir(dir.file("file/below")));
    SP::ensureDirectory("");

    // The process id makes the relative directory name unique to this run.
    const std::string unique = "tq-ensure-" + std::to_string(::getpid());
    // chdir runs in a child process so the test process keeps its working directory.
    const auto result = tqtest::runInChild([&] {
        if (::chdir(dir.path().c_str()) != 0)
            return 1;
        SP::ensureDirectory(TqString(unique + "/x"));
        return 0;
    });
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(isDir(dir.file(unique + "/x")));
    // The relative path was created below the working directory, not below the root.
    EXPECT_FALSE(isDir("/" + unique));
}

// Test mode redirects locations into /tmp/TqStandardPathsTest and creates the directories.
// Switching it off goes back to HOME, which the child process sets to /home/t.
TEST(TqStandardPaths, TestModeUsesPrivateTree) {
    const auto result = tqtest::runInChild(
        [] {
            SP::setTestModeEnabled(true);
            if (SP::testRootPath() != "/tmp/TqStandardPathsTest")
                return 1;
            if (SP::writableLocations(SP::Documents) != Paths{"/tmp/TqStandardPathsTest/Documents"})
                return 2;
            if (!isDir("/tmp/TqStandardPathsTest/Documents"))
                return 3;
            if (SP::resolveLocation(SP::ApplicationData) != "/tmp/TqStandardPathsTest/Application Data")
                return 4;
            SP::setTestModeEnabled(false);
            if (SP::writableLocation(SP::Documents) != "/home/t/Documents")
                return 5;
            return 0;
        },
        {{"HOME", "/home/t"}});
    EXPECT_TRUE(result.succeeded()) << result.exitCode;
}
