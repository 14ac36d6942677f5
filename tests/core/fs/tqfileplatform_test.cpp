/*
 * Tests the platform layers behind file handling: tqFilePlatform() for copying, file times and
 * extended attributes, and tqFileInfoPlatform() for kind, size and path queries. Each test works
 * in its own temporary directory. The tqtest readFile helper returns an optional, so a missing
 * destination compares equal to nullopt. Checks that need a user without privileges hand the
 * directory over and run inside runUnprivileged, which reports a numbered exit code and the error
 * output.
 */
#include "core/fs/tqfileinfoplatform.h"
#include "core/fs/tqfileplatform.h"

#include "support/tqfilecontent.h"
#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

using tqtest::readFile;
using tqtest::writeFile;

namespace {

// The result of stat is ignored; the zero-initialised struct means a failed stat returns all-zero
// fields.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

} // namespace

TEST(TqFilePlatform, CopyCases) {
    // 204807 zero bytes; with the "a\0b" prefix the source has 204810 bytes, and zero bytes must
    // neither end nor shorten the copy.
    const std::string large(200 * 1024 + 7, '\0');
    struct Case {
        const char* name;
        std::optional<std::string> source; // nullopt: missing
        std::optional<std::string> destination;
        bool overwrite;
        bool expected;
        std::optional<std::string> destinationAfter;
    };
    // Without overwrite an existing destination is kept and copy returns false. With overwrite,
    // "older text" is longer than "new", so the expected "new" shows the destination is truncated,
    // not just overwritten. A missing source fails and never creates or changes the destination,
    // even with overwrite set.
    const Case cases[] = {
        {"new destination", std::string("abc"), std::nullopt, false, true, std::string("abc")},
        {"existing kept without overwrite", std::string("new"), std::string("old"), false, false, std::string("old")},
        {"existing replaced with overwrite", std::string("new"), std::string("older text"), true, true,
         std::string("new")},
        {"empty source", std::string(), std::nullopt, false, true, std::string()},
        {"zero bytes and more than one buffer", std::string("a\0b", 3) + large, std::nullopt, false, true,
         std::string("a\0b", 3) + large},
        {"missing source leaves destination alone", std::nullopt, std::nullopt, true, false, std::nullopt},
        {"missing source keeps existing destination", std::nullopt, std::string("keep"), true, false,
         std::string("keep")},
    };
    for (const Case& c : cases) {
        tqtest::TempDir dir;
        const std::string source = dir.file("source");
        const std::string destination = dir.file("destination");
        if (c.source)
            writeFile(source, *c.source);
        if (c.destination)
            writeFile(destination, *c.destination);
        EXPECT_EQ(tqFilePlatform()->copy(TqString(source), TqString(destination), c.overwrite), c.expected) << c.name;
        EXPECT_EQ(readFile(destination), c.destinationAfter) << c.name;
    }
}

// Copying a file onto itself, directly or through a symbolic link, returns false even with
// overwrite, and the content survives; truncating the destination first would have emptied the
// source. A directory source is refused too.
TEST(TqFilePlatform, CopyRefusesSameFileAndDirectories) {
    tqtest::TempDir dir;
    const std::string file = dir.file("f");
    writeFile(file, "content");
    ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(tqFilePlatform()->copy(TqString(file), TqString(file), true));
    EXPECT_FALSE(tqFilePlatform()->copy(TqString(file), TqString(dir.file("link")), true));
    EXPECT_EQ(readFile(file), "content");
    EXPECT_FALSE(tqFilePlatform()->copy(TqString(dir.path().string()), TqString(dir.file("d")), true));
}

// A blocking open of a FIFO for reading waits for a writer; here copy returns true at once with an
// empty destination, although nothing ever writes to the pipe.
TEST(TqFilePlatform, CopyFromPipeWithoutWriterDoesNotBlock) {
    tqtest::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(tqFilePlatform()->copy(TqString(dir.file("fifo")), TqString(dir.file("out")), false));
    EXPECT_EQ(readFile(dir.file("out")), "");
}

// "secret" has mode 0 and cannot be read; "readonly" has mode 0555, so no entry can be created in
// it. Exit code 2 shows that a failed copy from an unreadable source leaves no destination behind.
TEST(TqFilePlatform, CopyFailsWithoutPermission) {
    tqtest::TempDir dir;
    writeFile(dir.file("secret"), "s");
    ::chmod(dir.file("secret").c_str(), 0);
    writeFile(dir.file("plain"), "p");
    ::mkdir(dir.file("readonly").c_str(), 0555);
    tqtest::giveToUnprivileged(dir.path().string());
    ::chmod(dir.path().c_str(), 0755);
    const auto result = tqtest::runUnprivileged([&] {
        if (tqFilePlatform()->copy(TqString(dir.file("secret")), TqString(dir.file("copy")), false))
            return 1;
        if (::access(dir.file("copy").c_str(), F_OK) == 0)
            return 2;
        if (tqFilePlatform()->copy(TqString(dir.file("plain")), TqString(dir.file("readonly/plain")), false))
            return 3;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
}

// On failure the three output arguments keep their values, 1, 2 and 3 seconds.
TEST(TqFilePlatform, MetadataOfMissingPathLeavesOutputs) {
    TqDateTime creation(1), access(2), write(3);
    EXPECT_FALSE(tqFilePlatform()->getFileMetadata("/nonexistent/tq-file", creation, access, write));
    EXPECT_EQ(creation.toSecsSinceEpoch(), 1);
    EXPECT_EQ(access.toSecsSinceEpoch(), 2);
    EXPECT_EQ(write.toSecsSinceEpoch(), 3);
}

// The creation argument 5 is not applied: the creation time read back equals the file's
// status-change time, st_ctim. Setting only the write time keeps the access time, and the reverse
// holds too. A missing file fails both setters.
TEST(TqFilePlatform, SettingOneTimeKeepsTheOther) {
    tqtest::TempDir dir;
    const TqString file(dir.file("f"));
    writeFile(file.toStdString(), "x");
    auto* platform = tqFilePlatform();
    ASSERT_TRUE(platform->setAllDates(file, TqDateTime(5), TqDateTime(1000000), TqDateTime(2000000)));
    TqDateTime creation, access, write;
    ASSERT_TRUE(platform->getFileMetadata(file, creation, access, write));
    EXPECT_EQ(access.toSecsSinceEpoch(), 1000000);
    EXPECT_EQ(write.toSecsSinceEpoch(), 2000000);
    EXPECT_EQ(creation.toSecsSinceEpoch(), statOf(file.toStdString()).st_ctim.tv_sec);

    ASSERT_TRUE(platform->setLastWriteDate(file, TqDateTime(3000000)));
    ASSERT_TRUE(platform->getFileMetadata(file, creation, access, write));
    EXPECT_EQ(access.toSecsSinceEpoch(), 1000000);
    EXPECT_EQ(write.toSecsSinceEpoch(), 3000000);

    ASSERT_TRUE(platform->setLastAccessDate(file, TqDateTime(4000000)));
    ASSERT_TRUE(platform->getFileMetadata(file, creation, access, write));
    EXPECT_EQ(access.toSecsSinceEpoch(), 4000000);
    EXPECT_EQ(write.toSecsSinceEpoch(), 3000000);

    EXPECT_FALSE(platform->setLastWriteDate(TqString(dir.file("missing")), TqDateTime(1)));
    EXPECT_FALSE(platform->setAllDates(TqString(dir.file("missing")), TqDateTime(1), TqDateTime(1), TqDateTime(1)));
}

TEST(TqFilePlatform, CreationTimeCannotBeSet) {
    tqtest::TempDir dir;
    writeFile(dir.file("f"), "x");
    TqLogCapture log;
    // The creation time cannot be changed: the call fails and logs one fixed message.
    EXPECT_FALSE(tqFilePlatform()->setCreationTime(TqString(dir.file("f")), TqDateTime(1)));
    EXPECT_EQ(log.count("Creation time update not supported on this platform."), 1u);
}

TEST(TqFilePlatform, ExtendedAttributesRoundTrip) {
    tqtest::TempDir dir;
    const std::string file = dir.file("f");
    writeFile(file, "x");
    // The probe attribute decides whether the file system supports user attributes at all; if it
    // does not, the test is skipped rather than failed.
    if (::setxattr(file.c_str(), "user.tqprobe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the test directory's file system keeps no user attributes: " << std::strerror(errno);
    // Six bytes with a zero byte inside, so the stored value must keep its length rather than stop
    // at the zero.
    const std::string value("v\0alue", 6);
    ASSERT_TRUE(tqFilePlatform()->writeMetadata(TqString(file), "origin", TqString(value)));
    char raw[16] = {};
    // The name "origin" is stored as "user.origin"; getxattr returns the stored length, 6.
    ASSERT_EQ(::getxattr(file.c_str(), "user.origin", raw, sizeof raw), ssize_t(value.size()));
    EXPECT_EQ(std::string(raw, value.size()), value);
    EXPECT_EQ(tqFilePlatform()->readMetadata(TqString(file), "origin").toStdString(), value);
    // A second write replaces the value, and an attribute never written reads as "".
    ASSERT_TRUE(tqFilePlatform()->writeMetadata(TqString(file), "origin", "second"));
    EXPECT_EQ(tqFilePlatform()->readMetadata(TqString(file), "origin"), "second");
    EXPECT_EQ(tqFilePlatform()->readMetadata(TqString(file), "absent"), "");
}

TEST(TqFilePlatform, AttributeOnMissingFileFailsWithSystemText) {
    TqLogCapture log;
    EXPECT_FALSE(tqFilePlatform()->writeMetadata("/nonexistent/tq-file", "origin", "v"));
    // A failed write logs "Failed to set xattr: " followed by the system text for the error, here
    // the one for ENOENT. Reading from the missing file gives "".
    EXPECT_EQ(log.count(std::string("Failed to set xattr: ") + std::strerror(ENOENT)), 1u);
    EXPECT_EQ(tqFilePlatform()->readMetadata("/nonexistent/tq-file", "origin"), "");
}

TEST(TqFileInfoPlatform, KindsAndSizes) {
    tqtest::TempDir dir;
    writeFile(dir.file("file"), "12345");
    ::mkdir(dir.file("dir").c_str(), 0755);
    ::symlink(dir.file("file").c_str(), dir.file("linkToFile").c_str());
    ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str());
    struct Case {
        const char* name;
        bool exists, isFile, isDir;
        std::int64_t size;
    };
    // Links are followed: a link to the file counts as a 5-byte file, and a dangling link reads as
    // missing with size 0. A directory's size is the st_size that stat reports for it.
    const Case cases[] = {
        {"file", true, true, false, 5},       {"dir", true, false, true, statOf(dir.file("dir")).st_size},
        {"linkToFile", true, true, false, 5}, {"dangling", false, false, false, 0},
        {"missing", false, false, false, 0},
    };
    auto* info = tqFileInfoPlatform();
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        EXPECT_EQ(info->exists(path), c.exists) << c.name;
        EXPECT_EQ(info->isFile(path), c.isFile) << c.name;
        EXPECT_EQ(info->isDir(path), c.isDir) << c.name;
        EXPECT_EQ(info->size(path), c.size) << c.name;
    }
}

TEST(TqFileInfoPlatform, AbsolutePathAndNormalisation) {
    tqtest::TempDir dir;
    writeFile(dir.file("file"), "x");
    ::mkdir(dir.file("dir").c_str(), 0755);
    ::symlink(dir.file("file").c_str(), dir.file("link").c_str());
    // The expected base is obtained through the same call, so the check still holds if the
    // temporary directory's own path contains links.
    const std::string real = tqFileInfoPlatform()->absoluteFilePath(dir.path().string());
    auto* info = tqFileInfoPlatform();
    // ".." is resolved and the link is replaced by its target, giving the real path of "file".
    EXPECT_EQ(info->absoluteFilePath(dir.file("dir/../link")), real + "/file");
    // A path that cannot be resolved comes back unchanged, with its backslash kept.
    EXPECT_EQ(info->absoluteFilePath(dir.file("missing\\x")), dir.file("missing\\x"));

    std::string path = "a\\b\\c";
    // normalizePath rewrites backslashes to slashes in place and leaves paths that have none as
    // they are.
    info->normalizePath(path);
    EXPECT_EQ(path, "a/b/c");
    path = "/plain/path";
    info->normalizePath(path);
    EXPECT_EQ(path, "/plain/path");
}
