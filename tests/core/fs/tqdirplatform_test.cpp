/*
 * Tests the POSIX directory platform behind tqDirPlatform() and the static TqDir helpers built on
 * it: path text normalisation, existence and directory checks, absolute and current paths, and
 * recursive creation, removal and copying. Tests build small trees of files, directories, links
 * and FIFOs in a temporary directory and inspect the results with lstat and readlink, so links are
 * checked themselves rather than through their targets. Calls that change the working directory
 * run in a child process. Permission cases hand the tree to an unprivileged user and run as that
 * user, because a privileged process would not be stopped by the modes.
 */
#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"

#include "support/tqchildprocess.h"
#include "support/tqfilecontent.h"
#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

using tqtest::readFile;
using tqtest::writeFile;

namespace {

// lstat does not follow links, so a link to a directory does not count as a directory here.
bool isDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string linkTarget(const std::string& path) {
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    // Returns an empty string when the path cannot be read as a link; the buffer keeps one byte
    // spare.
    return n < 0 ? std::string() : std::string(target, std::size_t(n));
}

TqPosixDirPlatform& posix() {
    // The cast assumes the installed platform is TqPosixDirPlatform, which the test needs in order
    // to reach normalizeWithSeparator.
    return *static_cast<TqPosixDirPlatform*>(tqDirPlatform());
}

} // namespace

TEST(TqDirPlatform, PathText) {
    // normalizePath only turns backslashes into slashes: "//", "." and ".." are kept, and
    // "C:\\dir" changes only its separator.
    const std::pair<const char*, const char*> normalized[] = {
        {"a\\b\\", "a/b/"}, {"", ""}, {"/x//./../y/", "/x//./../y/"}, {"C:\\dir", "C:/dir"}};
    for (const auto& [in, out] : normalized)
        EXPECT_EQ(tqDirPlatform()->normalizePath(in), out) << in;
    // Exactly one "/" is appended when missing, and the empty path becomes "/".
    const std::pair<const char*, const char*> withSeparator[] = {
        {"", "/"}, {"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}, {"a\\b", "a/b/"}};
    for (const auto& [in, out] : withSeparator)
        EXPECT_EQ(posix().normalizeWithSeparator(in), out) << in;
    EXPECT_EQ(tqDirPlatform()->pathSeparator(), "/");
}

TEST(TqDirPlatform, ExistenceFollowsLinks) {
    tqtest::TempDir dir;
    ::mkdir(dir.file("d").c_str(), 0755);
    writeFile(dir.file("f"), "x");
    ::symlink(dir.file("d").c_str(), dir.file("toDir").c_str());
    ::symlink(dir.file("none").c_str(), dir.file("dangling").c_str());
    auto* platform = tqDirPlatform();
    EXPECT_TRUE(platform->exists(TqString(dir.file("f"))));
    EXPECT_FALSE(platform->isDirectory(TqString(dir.file("f"))));
    EXPECT_TRUE(platform->isDirectory(TqString(dir.file("toDir"))));
    // exists follows the link, whose target is missing, so the result is false.
    EXPECT_FALSE(platform->exists(TqString(dir.file("dangling"))));
    EXPECT_FALSE(platform->exists(""));
}

TEST(TqDirPlatform, AbsolutePathResolvesOrReturnsInput) {
    tqtest::TempDir dir;
    ::mkdir(dir.file("d").c_str(), 0755);
    ::symlink(dir.file("d").c_str(), dir.file("link").c_str());
    // The expected value is resolved through absolutePath because the temporary directory may sit
    // below a link. "link/../link/" resolves to real + "/d", with no trailing slash.
    const TqString real = tqDirPlatform()->absolutePath(TqString(dir.path().string()));
    EXPECT_EQ(tqDirPlatform()->absolutePath(TqString(dir.file("link/../link/"))), real + "/d");
    // A path that cannot be resolved comes back unchanged, backslash and ".." included.
    EXPECT_EQ(tqDirPlatform()->absolutePath("/no/such\\dir/.."), "/no/such\\dir/..");
    EXPECT_EQ(tqDirPlatform()->absolutePath("/"), "/");
}

TEST(TqDirPlatform, CurrentPathEndsWithSeparator) {
    tqtest::TempDir dir;
    // chdir changes the whole process's working directory, so it runs in a child.
    const auto result = tqtest::runInChild([&] {
        // At the root, currentPath gives "/" and not "//".
        if (::chdir("/") != 0 || tqDirPlatform()->currentPath() != "/")
            return 1;
        const TqString real = tqDirPlatform()->absolutePath(TqString(dir.path().string()));
        if (::chdir(dir.path().c_str()) != 0 || tqDirPlatform()->currentPath() != real + "/")
            return 2;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode;
}

TEST(TqDirPlatform, MakesEveryMissingComponent) {
    tqtest::TempDir dir;
    auto* platform = tqDirPlatform();
    // The root and an existing directory both count as success; the empty path fails.
    EXPECT_TRUE(platform->mkdir("/"));
    EXPECT_TRUE(platform->mkdir(TqString(dir.path().string())));
    EXPECT_FALSE(platform->mkdir(""));
    EXPECT_TRUE(platform->mkdir(TqString(dir.file("a\\b//c/"))));
    EXPECT_TRUE(isDir(dir.file("a/b/c")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
    // Only mode bits beyond 0755 are checked, since the umask may clear more.
    EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
    writeFile(dir.file("file"), "x");
    // A regular file used as a path component makes creation fail.
    EXPECT_FALSE(platform->mkdir(TqString(dir.file("file/sub"))));
}

TEST(TqDirPlatform, RelativePathsGrowFromWorkingDirectory) {
    tqtest::TempDir dir;
    // The pid in the name keeps the final check, that nothing appeared at "/" + unique, from
    // passing or failing because of an unrelated directory.
    const std::string unique = "tq-relative-" + std::to_string(::getpid());
    const auto result = tqtest::runInChild([&] {
        if (::chdir(dir.path().c_str()) != 0)
            return 1;
        if (!tqDirPlatform()->mkdir(TqString(unique + "/a/b")))
            return 2;
        if (!TqDir::createPathTree(TqString(unique + "\\c\\d\\")))
            return 3;
        if (!TqDir::mkpathAbsolute(TqString(unique + "/e"), true))
            return 4;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode;
    EXPECT_TRUE(isDir(dir.file(unique + "/a/b")));
    EXPECT_TRUE(isDir(dir.file(unique + "/c/d")));
    EXPECT_TRUE(isDir(dir.file(unique + "/e")));
    EXPECT_FALSE(present("/" + unique));
}

TEST(TqDir, CreatePathTreeCases) {
    tqtest::TempDir dir;
    writeFile(dir.file("file"), "x");
    struct Case {
        std::string path;
        bool expected;
        const char* created; // relative to the temporary directory, or nullptr
    };
    // "///" behaves like the root, and the second "a/b" succeeds because an existing directory
    // counts as success.
    const Case cases[] = {
        {"", false, nullptr},
        {"/", true, nullptr},
        {"///", true, nullptr},
        {dir.file("a/b/"), true, "a/b"},
        {dir.file("x\\y\\z"), true, "x/y/z"},
        {dir.file("a/b"), true, "a/b"},
        {dir.file("file/sub"), false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TqDir::createPathTree(TqString(c.path)), c.expected) << c.path;
        if (c.created) {
            EXPECT_TRUE(isDir(dir.file(c.created))) << c.path;
        }
    }
    // Both settings of normalize turn the backslash input into nested directories.
    for (bool normalize : {false, true}) {
        const std::string path = dir.file(normalize ? "n1\\n2" : "m1\\m2");
        EXPECT_TRUE(TqDir::mkpathAbsolute(TqString(path), normalize));
        EXPECT_TRUE(isDir(dir.file(normalize ? "n1/n2" : "m1/m2")));
    }
    EXPECT_FALSE(TqDir::mkpathAbsolute("", true));
}

TEST(TqDir, SetPathKeepsOnlyDirectories) {
    tqtest::TempDir dir;
    writeFile(dir.file("f"), "x");
    TqLogCapture log;
    TqDir empty;
    // A TqDir with no path rejects a regular file; its path stays empty, it lists nothing, and the
    // failure is logged once.
    EXPECT_FALSE(empty.setPath(TqString(dir.file("f"))));
    EXPECT_EQ(empty.path(), "");
    EXPECT_TRUE(empty.entryList(TqFlagSet<EntryType>(3u)).isEmpty());
    EXPECT_EQ(log.count("Error set path failed!"), 1u);

    TqDir directory(TqString(dir.path().string()));
    // The stored path gains a trailing separator.
    EXPECT_EQ(directory.path(), TqString(dir.path().string() + "/"));
    // A failed setPath keeps the previous path.
    EXPECT_FALSE(directory.setPath(TqString(dir.file("missing"))));
    EXPECT_EQ(directory.path(), TqString(dir.path().string() + "/"));
    EXPECT_EQ(directory.entryList(EntryType::Files), (TqList<TqString>{"f"}));
}

TEST(TqDirPlatform, RemoveRecursively) {
    tqtest::TempDir dir;
    auto* platform = tqDirPlatform();
    // A missing path reports failure; a plain file is removed and reports success.
    EXPECT_FALSE(platform->removeRecursively(TqString(dir.file("missing"))));
    writeFile(dir.file("file"), "x");
    EXPECT_TRUE(platform->removeRecursively(TqString(dir.file("file"))));
    EXPECT_FALSE(present(dir.file("file")));

    ::mkdir(dir.file("outside").c_str(), 0755);
    writeFile(dir.file("outside/keep"), "keep");
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("tree/a/b"))));
    writeFile(dir.file("tree/a/b/f"), "x");
    writeFile(dir.file("tree/.hidden"), "x");
    ::symlink(dir.file("outside").c_str(), dir.file("tree/a/toOutside").c_str());
    ::symlink(dir.file("tree").c_str(), dir.file("tree/a/b/loop").c_str());
    ::symlink(dir.file("missing").c_str(), dir.file("tree/dangling").c_str());
    ::mkfifo(dir.file("tree/fifo").c_str(), 0600);
    // Links inside the tree, including the loop back to tree, are removed themselves rather than
    // followed; outside/keep surviving shows the link to outside was not descended.
    EXPECT_TRUE(platform->removeRecursively(TqString(dir.file("tree"))));
    EXPECT_FALSE(present(dir.file("tree")));
    EXPECT_EQ(readFile(dir.file("outside/keep")), "keep");
}

TEST(TqDirPlatform, RemovingALinkToADirectoryRemovesTheLinkOnly) {
    tqtest::TempDir dir;
    ::mkdir(dir.file("target").c_str(), 0755);
    writeFile(dir.file("target/f"), "x");
    ::symlink(dir.file("target").c_str(), dir.file("link").c_str());
    // Only the link goes; the directory it points to and its file remain.
    EXPECT_TRUE(tqDirPlatform()->removeRecursively(TqString(dir.file("link"))));
    EXPECT_FALSE(present(dir.file("link")));
    EXPECT_EQ(readFile(dir.file("target/f")), "x");
}

TEST(TqDirPlatform, RemoveKeepsGoingPastWhatItCannotRemove) {
    tqtest::TempDir dir;
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("tree/locked"))));
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("tree/open/deep"))));
    writeFile(dir.file("tree/locked/f"), "x");
    writeFile(dir.file("tree/open/deep/f"), "x");
    writeFile(dir.file("tree/g"), "x");
    ::mkdir(dir.file("tree/emptyClosed").c_str(), 0);
    tqtest::giveToUnprivileged(dir.path().string());
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.file("tree/locked").c_str(), 0555);
    const auto result =
        tqtest::runUnprivileged([&] { return tqDirPlatform()->removeRecursively(TqString(dir.file("tree"))) ? 1 : 0; });
    EXPECT_TRUE(result.succeeded()) << result.exitCode;
    EXPECT_TRUE(present(dir.file("tree/locked/f")));
    EXPECT_FALSE(present(dir.file("tree/open")));
    EXPECT_FALSE(present(dir.file("tree/g")));
    EXPECT_FALSE(present(dir.file("tree/emptyClosed")));
    ::chmod(dir.file("tree/locked").c_str(), 0755);
}

TEST(TqDirPlatform, CopyDirectoryTree) {
    tqtest::TempDir dir;
    ::mkdir(dir.file("outside").c_str(), 0755);
    writeFile(dir.file("outside/secret"), "outside");
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("src/sub/deep"))));
    // The embedded NUL checks that contents are copied as bytes.
    writeFile(dir.file("src/a"), std::string("a\0b", 3));
    writeFile(dir.file("src/empty"), "");
    writeFile(dir.file("src/sub/deep/f"), "deep");
    ::symlink(dir.file("outside").c_str(), dir.file("src/toOutside").c_str());
    ::symlink("..", dir.file("src/sub/loop").c_str());
    ::mkfifo(dir.file("src/fifo").c_str(), 0600);
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("dst"))));
    // Existing destination files are overwritten by the copy, while files absent from the source
    // stay.
    writeFile(dir.file("dst/a"), "older content");
    writeFile(dir.file("dst/other"), "stays");

    EXPECT_TRUE(tqDirPlatform()->copyDirectory(TqString(dir.file("src")), TqString(dir.file("dst"))));
    EXPECT_EQ(readFile(dir.file("dst/a")), std::string("a\0b", 3));
    EXPECT_EQ(readFile(dir.file("dst/empty")), "");
    EXPECT_EQ(readFile(dir.file("dst/sub/deep/f")), "deep");
    EXPECT_EQ(readFile(dir.file("dst/other")), "stays");
    EXPECT_TRUE(isLink(dir.file("dst/toOutside")));
    // Links are copied as links with the same absolute target, not followed.
    EXPECT_EQ(linkTarget(dir.file("dst/toOutside")), dir.file("outside"));
    EXPECT_TRUE(isLink(dir.file("dst/sub/loop")));
    // The FIFO is skipped, and the copy still reports success.
    EXPECT_FALSE(present(dir.file("dst/fifo")));
}

TEST(TqDirPlatform, CopyDoesNotWriteThroughDestinationLinks) {
    tqtest::TempDir dir;
    ::mkdir(dir.file("outside").c_str(), 0755);
    writeFile(dir.file("outside/f"), "outside");
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("src/x"))));
    writeFile(dir.file("src/x/f"), "copied");
    writeFile(dir.file("src/g"), "copied");
    ::mkdir(dir.file("dst").c_str(), 0755);
    ::symlink(dir.file("outside").c_str(), dir.file("dst/x").c_str());
    ::symlink(dir.file("outside/f").c_str(), dir.file("dst/g").c_str());
    EXPECT_TRUE(tqDirPlatform()->copyDirectory(TqString(dir.file("src")), TqString(dir.file("dst"))));
    EXPECT_EQ(readFile(dir.file("outside/f")), "outside");
}

TEST(TqDirPlatform, CopyFailures) {
    tqtest::TempDir dir;
    auto* platform = tqDirPlatform();
    EXPECT_FALSE(platform->copyDirectory(TqString(dir.file("missing")), TqString(dir.file("made"))));
    // A missing source fails, yet the destination directory has already been created.
    EXPECT_TRUE(isDir(dir.file("made")));

    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("src/sub"))));
    writeFile(dir.file("src/f"), "x");
    writeFile(dir.file("file"), "x");
    EXPECT_FALSE(platform->copyDirectory(TqString(dir.file("src")), TqString(dir.file("file/below"))));

    // Into its own tree, however the destination is spelt.
    const std::string intoItself[] = {dir.file("src"),           dir.file("src/"),
                                      dir.file("src/sub/copy"),  dir.file("src/new/deeper"),
                                      dir.file("made/../src/x"), dir.file("src/sub/..")};
    for (const std::string& destination : intoItself)
        EXPECT_FALSE(platform->copyDirectory(TqString(dir.file("src")), TqString(destination))) << destination;
    EXPECT_FALSE(present(dir.file("src/sub/copy")));
    EXPECT_FALSE(present(dir.file("src/new")));
    EXPECT_FALSE(present(dir.file("src/x")));
    ::symlink(dir.file("src").c_str(), dir.file("srcLink").c_str());
    // A source reached through a link is resolved, so copying into the real tree is still refused.
    EXPECT_FALSE(platform->copyDirectory(TqString(dir.file("srcLink")), TqString(dir.file("src/viaLink"))));
    EXPECT_FALSE(present(dir.file("src/viaLink")));
    // A sibling whose name merely begins like the source is not inside it.
    EXPECT_TRUE(platform->copyDirectory(TqString(dir.file("src")), TqString(dir.file("src2"))));
    EXPECT_EQ(readFile(dir.file("src2/f")), "x");
}

TEST(TqDirPlatform, CopySkipsUnreadableEntries) {
    tqtest::TempDir dir;
    ASSERT_TRUE(TqDir::createPathTree(TqString(dir.file("src/closed"))));
    writeFile(dir.file("src/closed/f"), "x");
    writeFile(dir.file("src/unreadable"), "x");
    writeFile(dir.file("src/readable"), "r");
    ::chmod(dir.file("src/unreadable").c_str(), 0);
    tqtest::giveToUnprivileged(dir.path().string());
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.file("src/closed").c_str(), 0);
    const auto result = tqtest::runUnprivileged(
        [&] { return tqDirPlatform()->copyDirectory(TqString(dir.file("src")), TqString(dir.file("dst"))) ? 0 : 1; });
    ::chmod(dir.file("src/closed").c_str(), 0755);
    EXPECT_TRUE(result.succeeded()) << result.exitCode;
    EXPECT_EQ(readFile(dir.file("dst/readable")), "r");
    // The closed directory's file is not copied.
    EXPECT_FALSE(present(dir.file("dst/closed/f")));
}
