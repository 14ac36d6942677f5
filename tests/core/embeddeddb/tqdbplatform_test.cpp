/*
 * Tests the tqDbPlatform file layer: path helpers, RandomAccessFile with its open modes, size
 * tracking and error text, MappedFile, directory listing, atomic replace and whole-file writes.
 * Failures of open, pwrite, write, ftruncate and fsync are provoked through injectFault, which
 * makes one matching system call fail with a chosen errno. FaultGuard clears all faults on scope
 * exit, so a failed assertion cannot leak an armed fault into later tests. Error strings are
 * checked as a fixed prefix followed by the system's errno text. Descriptor checks read
 * /proc/self/fd, so those tests rely on Linux.
 */
#include "core/embeddeddb/tqdbplatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/tqtempdir.h"

using namespace tqDbPlatform;
namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies every byte unchanged. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool startsWith(const TqString& text, const std::string& prefix) {
    // rfind starting at position 0 matches only at the start, so this is a prefix test.
    return text.toStdString().rfind(prefix, 0) == 0;
}

// Whether this process holds a descriptor on the path whose close-on-exec flag is set; -1 when it
// holds none.
int cloexecOfDescriptorOn(const std::string& path) {
    // canonical resolves the path the same way the descriptor links under /proc show it, so a
    // plain comparison works. It throws if the path does not exist.
    const fs::path target = fs::canonical(path);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code form keeps an unreadable entry from throwing, and that entry is then
        // skipped.
        const fs::path link = fs::read_symlink(entry.path(), ec);
        if (ec || link != target)
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        // Only the first descriptor found on the path is examined.
        return (flags & FD_CLOEXEC) ? 1 : 0;
    }
    return -1;
}

struct FaultGuard {
    ~FaultGuard() { clearFaults(); }
};

} // namespace

TEST(TqDbPlatformPath, JoinParentAndFileName) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // Both separators are accepted and '/' joins the parts: "a\\b" plus "c\\d" gives "a/b/c/d",
    // and "a/" plus "b" gives "a/b" with no doubled separator. An empty side returns the other
    // side unchanged, backslashes kept.
    const Case joins[] = {
        {"", "x\\y", "x\\y"},        {"a\\b", "", "a\\b"}, {"a/", "b", "a/b"},
        {"a\\b", "c\\d", "a/b/c/d"}, {"/r", "t", "/r/t"},
    };
    for (const Case& c : joins)
        EXPECT_EQ(joinPath(c.a, c.b), TqString(c.joined)) << c.a << " + " << c.b;

    struct One {
        const char* path;
        const char* result;
    };
    // Trailing separators are dropped before cutting, so "/a/b//" gives "/a". A single component
    // has an empty parent, even when it sits at the root as in "/a".
    const One parents[] = {
        {"/a", ""}, {"/", ""}, {"name", ""}, {"/a/b//", "/a"}, {"a\\b", "a"}, {"a/b/c", "a/b"}, {"", ""},
    };
    for (const One& c : parents)
        EXPECT_EQ(parentPath(c.path), TqString(c.result)) << c.path;

    // A trailing separator means there is no file name.
    const One names[] = {{"a/b", "b"}, {"a/b/", ""}, {"name", "name"}, {"a\\b", "b"}, {"", ""}};
    for (const One& c : names)
        EXPECT_EQ(fileName(c.path), TqString(c.result)) << c.path;
}

TEST(TqDbRandomAccessFile, WritesReadsAndTracksSize) {
    tqtest::TempDir dir;
    RandomAccessFile f;
    TqString error;
    // Truncate mode creates the missing sub/deeper directories.
    ASSERT_TRUE(f.open(dir.file("sub/deeper/f.bin").c_str(), RandomAccessFile::Truncate, &error)) << error.c_str();
    EXPECT_EQ(f.size(), 0u);

    // Writing at 4 first leaves bytes 0 to 3 unwritten until the next write fills them. The size
    // follows the highest end written: 4 + 5 = 9.
    ASSERT_TRUE(f.writeAt(4, "world", 5, &error));
    ASSERT_TRUE(f.writeAt(0, "helo", 4, &error));
    EXPECT_EQ(f.size(), 9u);
    char buf[9];
    ASSERT_TRUE(f.readAt(0, buf, 9, &error));
    EXPECT_EQ(std::string(buf, 9), "heloworld");

    // A zero-length write at 100 writes nothing but raises the logical size.
    ASSERT_TRUE(f.writeAt(100, "", 0, &error));
    EXPECT_EQ(f.size(), 100u);
    // size() is the logical size kept by the object, not the file's length on disk.
    EXPECT_EQ(fs::file_size(dir.file("sub/deeper/f.bin")), 9u);

    // Offset 5 plus 9 bytes runs past the 9 bytes on disk, so the read fails rather than returning
    // fewer bytes.
    EXPECT_FALSE(f.readAt(5, buf, 9, &error));
    EXPECT_TRUE(startsWith(error, "short read: ")) << error.c_str();

    // truncate sets both the disk length and the logical size, so the raised size of 100 is gone.
    ASSERT_TRUE(f.truncate(3, &error));
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(readFile(dir.file("sub/deeper/f.bin")), "hel");

    uint64_t at = 0;
    ASSERT_TRUE(f.append("XY", 2, &at, &error)); // not an append mode: written at size()
    EXPECT_EQ(at, 3u);
    EXPECT_TRUE(f.sync(&error));
    f.close();
    EXPECT_EQ(readFile(dir.file("sub/deeper/f.bin")), "helXY");
    // close resets the logical size to 0.
    EXPECT_EQ(f.size(), 0u);
}

TEST(TqDbRandomAccessFile, OpenModesKeepOrReplaceContent) {
    tqtest::TempDir dir;
    const std::string path = dir.file("m.bin");
    writeFile(path, "abc");
    struct Case {
        RandomAccessFile::OpenMode mode;
        const char* appended;
        const char* after;
    };
    // The three modes that keep content put the appended byte at the old end, offset 3. Truncate
    // empties the file at open, so the byte lands at 0.
    const Case cases[] = {
        {RandomAccessFile::ReadWrite, "Z", "abcZ"},
        {RandomAccessFile::Append, "Z", "abcZ"},
        {RandomAccessFile::AppendSync, "Z", "abcZ"},
        {RandomAccessFile::Truncate, "Z", "Z"},
    };
    for (const Case& c : cases) {
        writeFile(path, "abc");
        RandomAccessFile f;
        ASSERT_TRUE(f.open(path.c_str(), c.mode));
        // Starting from 99 catches an append that never sets the offset.
        uint64_t at = 99;
        ASSERT_TRUE(f.append(c.appended, 1, &at));
        EXPECT_EQ(at, c.mode == RandomAccessFile::Truncate ? 0u : 3u) << c.mode;
        EXPECT_EQ(f.size(), c.mode == RandomAccessFile::Truncate ? 1u : 4u);
        f.close();
        EXPECT_EQ(readFile(path), c.after) << c.mode;
    }

    RandomAccessFile ro;
    // A mode value outside the named ones still opens the file, but writes are refused. The
    // content stays "Z", left by the last Truncate case.
    ASSERT_TRUE(ro.open(path.c_str(), static_cast<RandomAccessFile::OpenMode>(9)));
    EXPECT_FALSE(ro.writeAt(0, "q", 1));
    EXPECT_EQ(readFile(path), "Z");
}

TEST(TqDbRandomAccessFile, FailuresCarryTheirText) {
    tqtest::TempDir dir;
    RandomAccessFile closed;
    char b = 0;
    struct Case {
        const char* prefix;
        std::function<bool(TqString*)> op;
    };
    // Each operation on a never-opened file fails with its own prefix.
    const Case cases[] = {
        {"writeAt on closed file: ", [&](TqString* e) { return closed.writeAt(0, "x", 1, e); }},
        {"readAt on closed file: ", [&](TqString* e) { return closed.readAt(0, &b, 1, e); }},
        {"truncate on closed file: ", [&](TqString* e) { return closed.truncate(0, e); }},
    };
    for (const Case& c : cases) {
        TqString error;
        EXPECT_FALSE(c.op(&error));
        EXPECT_TRUE(startsWith(error, c.prefix)) << error.c_str();
        EXPECT_FALSE(c.op(nullptr)); // a null error string is allowed
    }

    TqString untouched("before");
    // sync on a closed file reports failure but leaves the given error string as it was.
    EXPECT_FALSE(closed.sync(&untouched));
    EXPECT_EQ(untouched, TqString("before"));

    // A read-only open of a missing file under a missing directory creates the directory, then fails.
    TqString error;
    RandomAccessFile f;
    EXPECT_FALSE(f.open(dir.file("newdir/missing.bin").c_str(), RandomAccessFile::ReadOnly, &error));
    EXPECT_TRUE(startsWith(error, "open failed: ")) << error.c_str();
    EXPECT_TRUE(fs::is_directory(dir.file("newdir")));
    EXPECT_FALSE(f.isOpen());
}

TEST(TqDbRandomAccessFile, InjectedSystemFailuresAreReported) {
    tqtest::TempDir dir;
    FaultGuard guard;
    struct Case {
        FaultPoint point;
        const char* text;
        std::function<bool(RandomAccessFile&, TqString*)> op;
    };
    // Each expected text is the failing call's name followed by the strerror text for ENOSPC.
    const Case cases[] = {
        {FaultPoint::Pwrite, "pwrite failed: No space left on device",
         [](RandomAccessFile& f, TqString* e) { return f.writeAt(0, "x", 1, e); }},
        {FaultPoint::Ftruncate, "ftruncate failed: No space left on device",
         [](RandomAccessFile& f, TqString* e) { return f.truncate(10, e); }},
        {FaultPoint::Fsync, "fsync failed: No space left on device",
         [](RandomAccessFile& f, TqString* e) { return f.sync(e); }},
    };
    for (const Case& c : cases) {
        RandomAccessFile f;
        ASSERT_TRUE(f.open(dir.file("inj.bin").c_str(), RandomAccessFile::Truncate));
        // The fault is armed after open, so it hits the operation under test and not the open.
        injectFault(c.point, 1, ENOSPC);
        TqString error;
        EXPECT_FALSE(c.op(f, &error));
        EXPECT_EQ(error, TqString(c.text));
        EXPECT_TRUE(c.op(f, &error)) << "only the chosen call fails";
        // Cleared each round, so a fault left unused cannot carry into the next case.
        clearFaults();
    }

    injectFault(FaultPoint::Open, 1, EACCES);
    RandomAccessFile f;
    TqString error;
    EXPECT_FALSE(f.open(dir.file("o.bin").c_str(), RandomAccessFile::Truncate, &error));
    EXPECT_EQ(error, TqString("open failed: Permission denied"));
}

TEST(TqDbRandomAccessFile, AppendSyncNeedsNoFsync) {
    tqtest::TempDir dir;
    FaultGuard guard;
    RandomAccessFile f;
    ASSERT_TRUE(f.open(dir.file("blob.dat").c_str(), RandomAccessFile::AppendSync));
    injectFault(FaultPoint::Fsync, 1, EIO);
    TqString error;
    EXPECT_TRUE(f.sync(&error)); // an fsync call would have failed
    EXPECT_TRUE(error.isEmpty());

    RandomAccessFile plain;
    ASSERT_TRUE(plain.open(dir.file("plain.dat").c_str(), RandomAccessFile::Append));
    // Append mode does call fsync, and the still-armed fault makes that sync fail.
    EXPECT_FALSE(plain.sync(&error));
}

TEST(TqDbRandomAccessFile, GatheredAppendWritesPiecesInOrder) {
    tqtest::TempDir dir;
    FaultGuard guard;
    // More pieces than one system call takes, in the append modes and in a positioned one.
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 2500; ++i) {
        // Piece lengths cycle through 1 to 7 and letters through a to z, so a piece written out of
        // order or twice changes the expected text.
        pieces.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
        expected += pieces.back();
    }
    std::vector<iovec> iov;
    for (std::string& piece : pieces)
        iov.push_back(iovec{piece.data(), piece.size()});
    iov.insert(iov.begin() + 3, iovec{nullptr, 0}); // an empty piece changes nothing
    // ReadWrite opens without an append flag, yet the pieces must still land after the 4 existing
    // bytes of "head".
    for (const auto mode : {RandomAccessFile::AppendSync, RandomAccessFile::Append, RandomAccessFile::ReadWrite}) {
        SCOPED_TRACE(int(mode));
        const std::string path = dir.file("gather" + std::to_string(int(mode)));
        writeFile(path, "head");
        RandomAccessFile f;
        ASSERT_TRUE(f.open(path.c_str(), mode));
        uint64_t offset = 0;
        ASSERT_TRUE(f.appendGather(iov.data(), iov.size(), &offset));
        // The offset reports where the first gathered byte went: right after "head", at 4.
        EXPECT_EQ(offset, 4u);
        EXPECT_EQ(f.size(), 4 + expected.size());
        f.close();
        EXPECT_EQ(readFile(path), "head" + expected);
    }
    RandomAccessFile f;
    ASSERT_TRUE(f.open(dir.file("failing").c_str(), RandomAccessFile::AppendSync));
    // A Write fault fails the gathered append in AppendSync mode. A null offset pointer is
    // accepted.
    injectFault(FaultPoint::Write, 1, ENOSPC);
    TqString error;
    EXPECT_FALSE(f.appendGather(iov.data(), iov.size(), nullptr, &error));
    EXPECT_TRUE(error.startsWith("write append failed: ")) << error;
}

TEST(TqDbFiles, DescriptorsAreCloseOnExec) {
    tqtest::TempDir dir;
    const std::string path = dir.file("c.bin");
    writeFile(path, "data");
    {
        RandomAccessFile f;
        ASSERT_TRUE(f.open(path.c_str(), RandomAccessFile::ReadWrite));
        // With close-on-exec set, the descriptor is not inherited by programs started through
        // exec.
        EXPECT_EQ(cloexecOfDescriptorOn(path), 1);
    }
    {
        MappedFile m;
        ASSERT_TRUE(m.open(path.c_str()));
        EXPECT_EQ(cloexecOfDescriptorOn(path), 1);
    }
    EXPECT_EQ(cloexecOfDescriptorOn(path), -1) << "destructors close their descriptors";
}

TEST(TqDbMappedFile, MapsWholeFileOrExplainsWhyNot) {
    tqtest::TempDir dir;
    writeFile(dir.file("full.bin"), "mapped bytes");
    writeFile(dir.file("empty.bin"), "");

    MappedFile m;
    TqString error;
    ASSERT_TRUE(m.open(dir.file("full.bin").c_str(), &error));
    EXPECT_EQ(std::string(m.data(), m.size()), "mapped bytes");

    struct Case {
        std::string path;
        const char* prefix;
    };
    // An empty file is refused at the size check and a missing one at open. Either way the mapping
    // from the earlier successful open is gone, leaving size 0 and an empty path.
    const Case cases[] = {{dir.file("empty.bin"), "fstat failed: "}, {dir.file("missing.bin"), "open mmap failed: "}};
    for (const Case& c : cases) {
        EXPECT_FALSE(m.open(c.path.c_str(), &error));
        EXPECT_TRUE(startsWith(error, c.prefix)) << error.c_str();
        EXPECT_FALSE(m.isOpen());
        EXPECT_EQ(m.size(), 0u);
        EXPECT_TRUE(m.path().isEmpty());
    }
}

TEST(TqDbFiles, ListFilesFiltersAndSortsBytewise) {
    tqtest::TempDir dir;
    // The names cover numeric ids out of numeric order, a temporary suffix and a bare prefix, and
    // the next lines add a directory and a symlink.
    for (const char* name : {"L0-9.sst", "L0-10.sst", "L1-2.sst", "BLOB-1.dat", "L0-1.sst.tmp", "L"})
        writeFile(dir.file(name), "");
    fs::create_directory(dir.file("L0-dir.sst"));
    fs::create_symlink(dir.file("L1-2.sst"), dir.file("L1-3.sst"));
    const TqString root(dir.path().string());

    // Only regular files and links to them with prefix "L" and suffix ".sst" match. The order is
    // bytewise, so "L0-10" sorts before "L0-9".
    const TqList<TqString> ssts = listFiles(root, "L", ".sst");
    TqList<TqString> expected;
    for (const char* name : {"L0-10.sst", "L0-9.sst", "L1-2.sst", "L1-3.sst"})
        expected.append(joinPath(root, name));
    EXPECT_EQ(ssts, expected);

    // With empty filters the result is 7 entries: the six written files plus the symlink. The
    // directory is still left out.
    EXPECT_EQ(listFiles(root, "", "").size(), 7u);
    EXPECT_TRUE(listFiles(root, "BLOB-", ".datx").isEmpty());
    // A missing directory and a regular file given as the root both produce an empty list.
    EXPECT_TRUE(listFiles(TqString(dir.file("missing").c_str()), "", "").isEmpty());
    EXPECT_TRUE(listFiles(TqString(dir.file("L").c_str()), "", "").isEmpty());
}

TEST(TqDbFiles, ReplaceFileAtomicallyMovesOrLeavesSource) {
    tqtest::TempDir dir;
    writeFile(dir.file("from"), "payload");
    TqString error;
    // The missing parent directories of the target are created first.
    ASSERT_TRUE(replaceFileAtomically(dir.file("from").c_str(), dir.file("new/dir/to").c_str(), &error));
    EXPECT_EQ(readFile(dir.file("new/dir/to")), "payload");
    EXPECT_FALSE(fs::exists(dir.file("from")));

    writeFile(dir.file("again"), "x");
    fs::create_directories(dir.file("busy/inside"));
    // rename cannot replace a non-empty directory, so the call fails and the source stays in
    // place.
    EXPECT_FALSE(replaceFileAtomically(dir.file("again").c_str(), dir.file("busy").c_str(), &error));
    EXPECT_TRUE(startsWith(error, "rename failed: ")) << error.c_str();
    EXPECT_TRUE(fs::exists(dir.file("again")));
}

TEST(TqDbFiles, WriteWholeFileAtomically) {
    tqtest::TempDir dir;
    FaultGuard guard;
    TqString error;

    // The parent directories a/b are created on the way.
    ASSERT_TRUE(writeWholeFileAtomically(dir.file("a/b/CURRENT").c_str(), "MANIFEST-1.dbm\n", &error));
    EXPECT_EQ(readFile(dir.file("a/b/CURRENT")), "MANIFEST-1.dbm\n");
    ASSERT_TRUE(writeWholeFileAtomically(dir.file("empty").c_str(), "", &error));
    EXPECT_TRUE(fs::exists(dir.file("empty")));
    EXPECT_EQ(fs::file_size(dir.file("empty")), 0u);
    // An empty content still produces the file, and no temporary file is left behind.
    EXPECT_FALSE(fs::exists(dir.file("empty.tmp")));

    // The rename fails (the target is a non-empty directory): the ".tmp" stays.
    fs::create_directories(dir.file("target/inside"));
    EXPECT_FALSE(writeWholeFileAtomically(dir.file("target").c_str(), "x", &error));
    EXPECT_TRUE(startsWith(error, "rename failed: ")) << error.c_str();
    EXPECT_TRUE(fs::exists(dir.file("target.tmp")));

    // A parent that is a regular file cannot become a directory.
    writeFile(dir.file("plain"), "");
    const std::string underFile = dir.file("plain/sub/f");
    EXPECT_FALSE(writeWholeFileAtomically(underFile.c_str(), "x", &error));
    // The error names the parent directory that could not be made, plain/sub, which lies under a
    // regular file.
    EXPECT_EQ(error, TqString("failed to create directory: ") + parentPath(underFile.c_str()));

    // Write and sync failures remove the temporary file and keep the old content.
    writeFile(dir.file("kept"), "old");
    for (FaultPoint point : {FaultPoint::Pwrite, FaultPoint::Fsync}) {
        // Failing either the write or the sync of the temporary file aborts before the rename.
        injectFault(point, 1, EIO);
        EXPECT_FALSE(writeWholeFileAtomically(dir.file("kept").c_str(), "new", &error));
        EXPECT_FALSE(fs::exists(dir.file("kept.tmp")));
        EXPECT_EQ(readFile(dir.file("kept")), "old");
        clearFaults();
    }
}
