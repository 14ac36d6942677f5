/*
 * Exercises directory listing through the platform object from tqDirPlatform() and through TqDir.
 * entryList selects one directory's entries by kind and name filter, and findFiles walks a tree
 * and returns full paths. The Listing fixture fills a fresh temporary directory with a regular
 * file, a hidden file, a subdirectory holding one file, a link to that subdirectory and a dangling
 * link, so each test sees the same mix of entry types. Unreadable inputs give empty lists, and the
 * optional ok flag tells a bad filter apart from a directory that merely cannot be read.
 */
#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"

#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

void writeFile(const std::string& path, const std::string& content = "x") {
    // Truncates any earlier content; the default "x" keeps the test files non-empty.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TqList<TqString> sorted(TqList<TqString> list) {
    // Both sides of each comparison are sorted, so the tests do not depend on the order in which
    // the listing returns entries.
    std::sort(list.begin(), list.end());
    return list;
}

// An empty flag set selects no kind, so entryList returns nothing even for a full directory.
const TqFlagSet<EntryType> kNone;
const TqFlagSet<EntryType> kFiles(EntryType::Files);
const TqFlagSet<EntryType> kDirectories(EntryType::Directories);
const TqFlagSet<EntryType> kBoth = TqFlagSet<EntryType>(EntryType::Files) | EntryType::Directories;

// file.json, .profile, sub/ (with inner.json), linkToSub -> sub, dangling -> missing
class Listing : public ::testing::Test {
protected:
    // Links get absolute targets; dangling points at a name that is never created.
    void SetUp() override {
        writeFile(dir.file("file.json"));
        writeFile(dir.file(".profile"));
        ::mkdir(dir.file("sub").c_str(), 0755);
        writeFile(dir.file("sub/inner.json"));
        ::symlink(dir.file("sub").c_str(), dir.file("linkToSub").c_str());
        ::symlink(dir.file("missing").c_str(), dir.file("dangling").c_str());
    }
    TqString path() const { return TqString(dir.path().string()); }

    tqtest::TempDir dir;
};

} // namespace

TEST_F(Listing, SelectsByKind) {
    auto* platform = tqDirPlatform();
    EXPECT_TRUE(platform->entryList(path(), kNone).isEmpty());
    // Links count as files, not directories, even linkToSub, whose target is a directory. dangling
    // is listed too, so the kind comes from the entry itself. The hidden .profile is included.
    EXPECT_EQ(sorted(platform->entryList(path(), kFiles)),
              (TqList<TqString>{".profile", "dangling", "file.json", "linkToSub"}));
    EXPECT_EQ(platform->entryList(path(), kDirectories), (TqList<TqString>{"sub"}));
    EXPECT_EQ(sorted(platform->entryList(path(), kBoth)),
              (TqList<TqString>{".profile", "dangling", "file.json", "linkToSub", "sub"}));
    // TqDir's entryList must agree with the platform's for the same path.
    EXPECT_EQ(sorted(TqDir(path()).entryList(kBoth)), sorted(platform->entryList(path(), kBoth)));
}

TEST_F(Listing, UnreadableDirectoriesListNothing) {
    auto* platform = tqDirPlatform();
    // A missing path, a regular file and the empty path all list nothing.
    for (const std::string& p : {dir.file("missing"), dir.file("file.json"), std::string()})
        EXPECT_TRUE(platform->entryList(TqString(p), kBoth).isEmpty()) << p;
    bool ok = false;
    // ok stays true for an unreadable directory; only a bad filter sets it false.
    EXPECT_TRUE(platform->entryList(TqString(dir.file("missing")), {"*"}, kBoth, &ok).isEmpty());
    EXPECT_TRUE(ok);

    ::mkdir(dir.file("closed").c_str(), 0);
    writeFile(dir.file("closed/inside"));
    // Root ignores a mode of 0, so the check runs as an unprivileged owner; giving the temporary
    // root mode 0755 lets that user reach closed.
    tqtest::giveToUnprivileged(dir.path().string());
    ::chmod(dir.path().c_str(), 0755);
    const auto result = tqtest::runUnprivileged(
        [&] { return tqDirPlatform()->entryList(TqString(dir.file("closed")), kBoth).isEmpty() ? 0 : 1; });
    EXPECT_TRUE(result.succeeded()) << result.exitCode;
}

TEST_F(Listing, NameFilters) {
    struct Case {
        TqList<TqString> filters;
        TqList<TqString> expected;
    };
    // No filters and "*" both select everything, while a single empty pattern matches nothing.
    // "*.JSON" shows matching ignores case, several patterns combine as a union, and "\\." matches
    // a literal dot where "." alone matches any character.
    const Case cases[] = {
        {{}, {".profile", "dangling", "file.json", "linkToSub", "sub"}},
        {{"*"}, {".profile", "dangling", "file.json", "linkToSub", "sub"}},
        {{""}, {}},
        {{"*.JSON"}, {"file.json"}},
        {{"s*", "*.json"}, {"file.json", "sub"}},
        {{"\\.*"}, {".profile"}},
        {{".*"}, {".profile", "dangling", "file.json", "linkToSub", "sub"}}, // "." is any character
        {{"*link*"}, {"linkToSub"}},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(sorted(tqDirPlatform()->entryList(path(), c.filters, kBoth, &ok)), c.expected);
        EXPECT_TRUE(ok);
    }
}

TEST_F(Listing, InvalidFilterFailsWithoutThrowing) {
    TqLogCapture log;
    // Each bad pattern, alone or after a good one, must set ok false and return an empty list
    // rather than throw.
    for (const char* filter : {"(", "[", "+x"}) {
        bool ok = true;
        TqList<TqString> result;
        EXPECT_NO_THROW(result = tqDirPlatform()->entryList(path(), {"*.json", filter}, kBoth, &ok)) << filter;
        EXPECT_FALSE(ok) << filter;
        EXPECT_TRUE(result.isEmpty()) << filter;
        ok = true;
        EXPECT_NO_THROW(result = tqDirPlatform()->findFiles(path(), filter, &ok)) << filter;
        EXPECT_FALSE(ok) << filter;
        EXPECT_TRUE(result.isEmpty()) << filter;
    }
    // Six is three patterns times two calls, each logging once.
    EXPECT_EQ(log.count("Invalid name filter"), 6u);
}

TEST_F(Listing, FindFilesWalksTheTree) {
    ::mkdir(dir.file("sub/deeper").c_str(), 0755);
    writeFile(dir.file("sub/deeper/leaf.json"));
    ::mkdir(dir.file("match.json").c_str(), 0755);
    writeFile(dir.file("match.json/x.txt"));
    ::symlink(dir.path().c_str(), dir.file("sub/deeper/loop").c_str());
    const std::string base = dir.path().string() + "/";
    bool ok = false;

    // Only files are returned, as full paths. The directory match.json is not listed although its
    // name matches, but it is still searched.
    EXPECT_EQ(sorted(tqDirPlatform()->findFiles(path(), "*.json", &ok)),
              (TqList<TqString>{TqString(base + "file.json"), TqString(base + "sub/deeper/leaf.json"),
                                TqString(base + "sub/inner.json")}));
    EXPECT_TRUE(ok);
    // In findFiles an empty pattern matches everything, unlike entryList. Links are listed but not
    // descended, since inner.json appears only under sub.
    EXPECT_EQ(sorted(tqDirPlatform()->findFiles(path(), "")),
              (TqList<TqString>{TqString(base + ".profile"), TqString(base + "dangling"), TqString(base + "file.json"),
                                TqString(base + "linkToSub"), TqString(base + "match.json/x.txt"),
                                TqString(base + "sub/deeper/leaf.json"), TqString(base + "sub/deeper/loop"),
                                TqString(base + "sub/inner.json")}));
    // Backslashes and a trailing separator give the same normalised prefix.
    TqString withBackslash(dir.path().string() + "\\sub\\");
    // A prefix written with backslashes and a trailing separator still gives paths of the form
    // base + "sub/inner.json".
    EXPECT_EQ(sorted(tqDirPlatform()->findFiles(withBackslash, "inner*")),
              (TqList<TqString>{TqString(base + "sub/inner.json")}));
    EXPECT_TRUE(tqDirPlatform()->findFiles(TqString(dir.file("missing")), "").isEmpty());
}
