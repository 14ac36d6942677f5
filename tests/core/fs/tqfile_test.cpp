/*
 * Tests TqFile, a file object bound to one path, through its public calls: open and openBinary in
 * Read, Write or Append mode, writes of strings and byte arrays, readAll, readChunk and seek,
 * close, and getDirectory. Each test builds its files in a fresh temporary directory and checks
 * the result on disk with the plain std stream helpers below. TqLogCapture counts exact log lines,
 * so misuse must log exactly once and quiet failures must log nothing. The tests share no state.
 */
#include "core/fs/tqfile.h"

#include "support/tqlogcapture.h"
#include "support/tqtempdir.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Truncates so the file holds exactly `content`, in binary mode so zero bytes pass through
// unchanged; the temporary stream closes at the end of the statement, so the data is on disk
// before the function returns.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A missing file yields an empty string, the same as an empty file, so tests that care about
// existence check it separately with access().
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The descriptors of this process open on `path`.
std::vector<int> descriptorsOn(const std::string& path) {
    std::vector<int> fds;
    // The path is made canonical because the /proc link targets are absolute resolved paths, and
    // the two are compared as strings.
    char resolved[PATH_MAX];
    // A path that cannot be resolved, for example a missing file, gives an empty list.
    if (!::realpath(path.c_str(), resolved))
        return fds;
    // /proc/self/fd holds one symbolic link per descriptor of this process; the descriptor opened
    // for this listing points at the directory, so it never matches a file.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            // Skips the "." and ".." entries, which are not descriptors.
            if (entry->d_name[0] == '.')
                continue;
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // The buffer is zero-filled and readlink gets one byte less than its size, so the
            // target, which readlink does not terminate, always ends with a null.
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == resolved)
                fds.push_back(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    return fds;
}

// Exact log texts counted by the tests. The text and binary calls log different spellings of the
// same message, so each check counts the variant that its own call logs.
const char* const kNoPath = "Chemin du fichier non défini.";
const char* const kNoPathBinary = "Chemin du fichier non defini.";
const char* const kBadMode = "Mode d'ouverture invalide.";
const char* const kNotReading = "Fichier non ouvert en mode lecture.";
const char* const kNotWriting = "Fichier non ouvert en mode écriture.";
const char* const kNotWritingBytes = "Fichier non ouvert en mode ecriture.";

} // namespace

TEST(TqFile, ClassNames) {
    TqFile file("x");
    EXPECT_EQ(file.className(), "TqFile");
    EXPECT_EQ(file.classHierarchy(), (TqList<TqString>{"TqFile", "TqIODevice", "TqObject"}));
}

// open and openBinary each log their own text once. getDirectory on an empty path logs the text
// variant again, which brings that count to 2, and returns an empty string.
TEST(TqFile, EmptyPathIsLoggedAndFails) {
    TqLogCapture log;
    TqFile file("");
    EXPECT_FALSE(file.open(TqFile::Write));
    EXPECT_EQ(log.count(kNoPath), 1u);
    EXPECT_FALSE(file.openBinary(TqFile::Read));
    EXPECT_EQ(log.count(kNoPathBinary), 1u);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.getDirectory(), "");
    EXPECT_EQ(log.count(kNoPath), 2u);
}

// Each of the three out-of-range values is refused by both calls, each logging once: 3 × 2 = 6.
// The bad mode is logged even though the file is already open, while a valid mode over an open
// file logs nothing (see the test below). The Write opening is left intact and still writable.
TEST(TqFile, InvalidModeChangesNothing) {
    tqtest::TempDir dir;
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.open(TqFile::Write));
    TqLogCapture log;
    for (int mode : {3, -1, 100}) {
        EXPECT_FALSE(file.open(static_cast<TqFile::OpenMode>(mode))) << mode;
        EXPECT_FALSE(file.openBinary(static_cast<TqFile::OpenMode>(mode))) << mode;
    }
    EXPECT_EQ(log.count(kBadMode), 6u);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.openMode(), TqFile::Write);
    EXPECT_TRUE(file.write(TqString("still writable")));
}

// Table-driven: a null `before` or `after` means the file is missing. Each case gets its own
// directory.
TEST(TqFile, OpenModesActOnTheFile) {
    struct Case {
        const char* name;
        TqFile::OpenMode mode;
        const char* before; // nullptr: missing
        const char* written;
        bool opens;
        const char* after; // nullptr: missing
    };
    const Case cases[] = {
        {"read missing", TqFile::Read, nullptr, nullptr, false, nullptr},
        {"write creates", TqFile::Write, nullptr, "abc", true, "abc"},
        {"write empties without writing", TqFile::Write, "old", nullptr, true, ""},
        {"write replaces", TqFile::Write, "old content", "new", true, "new"},
        {"append creates", TqFile::Append, nullptr, "abc", true, "abc"},
        {"append adds at the end", TqFile::Append, "old", "abc", true, "oldabc"},
    };
    for (const Case& c : cases) {
        tqtest::TempDir dir;
        const std::string path = dir.file("f");
        if (c.before)
            writeFile(path, c.before);
        {
            TqFile file{TqString(path)};
            EXPECT_EQ(file.open(c.mode), c.opens) << c.name;
            EXPECT_EQ(file.isOpen(), c.opens) << c.name;
            if (c.written) {
                EXPECT_TRUE(file.write(TqString(c.written))) << c.name;
            }
        }
        // readFile cannot tell a missing file from an empty one, so existence is checked here. For
        // "read missing" this also shows that a failed Read open creates no file.
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.after != nullptr) << c.name;
        if (c.after) {
            EXPECT_EQ(readFile(path), c.after) << c.name;
        }
    }
}

// A failed open leaves readAll returning empty without a log line, unlike readAll on a file open
// for writing, which logs kNotReading.
TEST(TqFile, FailedReadOpenReadsNothingQuietly) {
    tqtest::TempDir dir;
    TqFile file(TqString(dir.file("missing")));
    ASSERT_FALSE(file.open(TqFile::Read));
    TqLogCapture log;
    EXPECT_EQ(file.readAll(), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST(TqFile, ReadAllReadsTheRestOnce) {
    tqtest::TempDir dir;
    // The length is passed explicitly because the literal holds a zero byte; with it and 0xff, all
    // 8 bytes must survive the binary read.
    const std::string content("bin\0ary\xff", 8);
    writeFile(dir.file("f"), content);
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.openBinary(TqFile::Read));
    EXPECT_EQ(file.readAll().toStdString(), content);
    // Reading continues from the current position, which the first call left at the end, so
    // nothing remains.
    EXPECT_EQ(file.readAll(), "");
}

TEST(TqFile, EmptyWritesSucceedOnWritableFile) {
    tqtest::TempDir dir;
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.open(TqFile::Write));
    // Empty strings and byte arrays count as successful writes; the 3-byte array with a zero byte
    // must be written whole, as the read-back shows.
    EXPECT_TRUE(file.write(TqString()));
    EXPECT_TRUE(file.write(TqByteArray()));
    EXPECT_TRUE(file.write(TqByteArray("x\0y", 3)));
    file.close();
    EXPECT_EQ(readFile(dir.file("f")), std::string("x\0y", 3));
}

// Writing to a file open for Read logs a different text for string and byte writes and leaves the
// content untouched; readAll on a file open for Write returns empty and logs once.
TEST(TqFile, MisuseIsLoggedAndFails) {
    tqtest::TempDir dir;
    writeFile(dir.file("f"), "content");
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.open(TqFile::Read));
    TqLogCapture log;
    EXPECT_FALSE(file.write(TqString("x")));
    EXPECT_EQ(log.count(kNotWriting), 1u);
    EXPECT_FALSE(file.write(TqByteArray("x")));
    EXPECT_EQ(log.count(kNotWritingBytes), 1u);
    EXPECT_EQ(readFile(dir.file("f")), "content");

    TqFile writer(TqString(dir.file("g")));
    ASSERT_TRUE(writer.open(TqFile::Write));
    EXPECT_EQ(writer.readAll(), "");
    EXPECT_EQ(log.count(kNotReading), 1u);
}

// A closed file fails writes silently. The Append open already created the file, so it exists and
// is empty.
TEST(TqFile, ClosedFileWritesNothingWithoutLog) {
    tqtest::TempDir dir;
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.open(TqFile::Append));
    file.close();
    TqLogCapture log;
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.write(TqString("x")));
    EXPECT_FALSE(file.write(TqByteArray("x")));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(readFile(dir.file("f")), "");
}

// A second open of an open file is refused and leaves the first opening usable where it stood:
// same mode, same position, nothing truncated, reads and writes still working.
TEST(TqFile, OpenOverAnOpenFileIsRefusedAndTheOpenFileStaysUsable) {
    // 3 × 3 modes × text/binary gives 18 combinations, each in a fresh directory over the 7-byte
    // "content".
    const TqFile::OpenMode modes[] = {TqFile::Read, TqFile::Write, TqFile::Append};
    for (TqFile::OpenMode first : modes) {
        for (TqFile::OpenMode second : modes) {
            for (bool binary : {false, true}) {
                SCOPED_TRACE(testing::Message() << "first " << first << ", then " << second
                                                << (binary ? ", binary" : ""));
                tqtest::TempDir dir;
                writeFile(dir.file("f"), "content");
                TqFile file(TqString(dir.file("f")));
                // Before the second open, a Read opening has consumed "con" and a Write or Append
                // opening has written "ab", so each has a position to keep.
                ASSERT_TRUE(binary ? file.openBinary(first) : file.open(first));
                if (first == TqFile::Read)
                    ASSERT_EQ(file.readChunk(3).size(), 3u);
                else
                    ASSERT_TRUE(file.write(TqString("ab")));

                TqLogCapture log;
                EXPECT_FALSE(binary ? file.openBinary(second) : file.open(second));
                EXPECT_TRUE(log.lines().empty());
                EXPECT_TRUE(file.isOpen());
                EXPECT_EQ(file.openMode(), first);
                if (first == TqFile::Read) {
                    // Reading resumes at byte 3 of "content", giving "tent".
                    EXPECT_EQ(file.readAll(), "tent");
                    file.close();
                    EXPECT_EQ(readFile(dir.file("f")), "content");
                } else {
                    EXPECT_TRUE(file.write(TqString("!")));
                    file.close();
                    // Write truncated at its first open, leaving "ab!"; Append kept "content" and
                    // added after it.
                    EXPECT_EQ(readFile(dir.file("f")), first == TqFile::Write ? "ab!" : "contentab!");
                }
                // After close, the plain open in the second mode succeeds whatever the first mode
                // was.
                ASSERT_TRUE(file.open(second)) << "closed, it opens again";
            }
        }
    }
}

TEST(TqFile, DirectoryOfPath) {
    // The directory is everything before the last separator, with backslashes turned into slashes:
    // "a/b/" gives "a/b"; a name with no separator, or one directly under the root, gives "".
    const std::pair<const char*, const char*> cases[] = {
        {"/etc/app/x.json", "/etc/app"},   {"x.json", ""},  {"/x.json", ""},
        {"data\\app\\x.json", "data/app"}, {"a/b/", "a/b"},
    };
    for (const auto& [path, directory] : cases)
        EXPECT_EQ(TqFile(path).getDirectory(), directory) << path;
}

TEST(TqFile, SeekAndReadInChunks) {
    tqtest::TempDir dir;
    std::string content;
    // The byte pattern repeats every 251 bytes, which is not a power of two, so data read from a
    // wrong offset would not match.
    for (int i = 0; i < 10000; ++i)
        content.push_back(char(i % 251));
    writeFile(dir.file("f"), content);
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.openBinary(TqFile::Read));
    ASSERT_TRUE(file.seek(1000));
    std::string chunks;
    for (;;) {
        // From offset 1000 there are 9000 bytes, for example 4096 + 4096 + 808; an empty chunk
        // ends the loop.
        const TqByteArray chunk = file.readChunk(4096);
        if (chunk.size() == 0)
            break;
        EXPECT_LE(chunk.size(), 4096u);
        chunks.append(chunk.constData(), chunk.size());
    }
    EXPECT_EQ(chunks, content.substr(1000));
    ASSERT_TRUE(file.seek(9998));
    // Only 2 bytes remain after 9998, so a request for 100 returns those 2.
    EXPECT_EQ(file.readChunk(100).toStdString(), content.substr(9998));
    // Seeking past the end succeeds, but reads there return nothing, as do zero and negative
    // sizes.
    ASSERT_TRUE(file.seek(20000));
    EXPECT_EQ(file.readChunk(10).size(), 0u);
    EXPECT_EQ(file.readChunk(0).size(), 0u);
    EXPECT_EQ(file.readChunk(-5).size(), 0u);
}

// seek and readChunk need a file open for reading: before any open seek fails and readChunk is
// empty, and in Write mode readChunk is empty and seek(-1) fails.
TEST(TqFile, PiecesNeedAReadableOpenFile) {
    tqtest::TempDir dir;
    TqFile file(TqString(dir.file("f")));
    EXPECT_FALSE(file.seek(0));
    EXPECT_EQ(file.readChunk(10).size(), 0u);
    ASSERT_TRUE(file.open(TqFile::Write));
    ASSERT_TRUE(file.write(TqString("abc")));
    EXPECT_EQ(file.readChunk(10).size(), 0u);
    EXPECT_FALSE(file.seek(-1));
}

TEST(TqFile, DescriptorIsCloseOnExec) {
    tqtest::TempDir dir;
    TqFile file(TqString(dir.file("f")));
    ASSERT_TRUE(file.open(TqFile::Write));
    const std::vector<int> fds = descriptorsOn(dir.file("f"));
    // Exactly one descriptor is open on the file while it is open for Write, and it carries
    // FD_CLOEXEC, so a program started with exec does not inherit it.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
}

// The files get modes 0444 and 0200, then the directory is handed to an unprivileged user and made
// 0755 so that user can reach them; permission bits do not stop a privileged process, hence the
// separate run. Exit codes 1 and 2 tell which check failed. "keep" unchanged afterwards shows the
// refused Write open truncated nothing.
TEST(TqFile, PermissionDeniedOpensFail) {
    tqtest::TempDir dir;
    writeFile(dir.file("readonly"), "keep");
    ::chmod(dir.file("readonly").c_str(), 0444);
    writeFile(dir.file("unreadable"), "hidden");
    ::chmod(dir.file("unreadable").c_str(), 0200);
    tqtest::giveToUnprivileged(dir.path().string());
    ::chmod(dir.path().c_str(), 0755);
    const auto result = tqtest::runUnprivileged([&] {
        TqFile readonly{TqString(dir.file("readonly"))};
        if (readonly.open(TqFile::Write) || readonly.open(TqFile::Append) || readonly.isOpen())
            return 1;
        TqFile unreadable{TqString(dir.file("unreadable"))};
        if (unreadable.open(TqFile::Read) || unreadable.readAll() != "")
            return 2;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
    EXPECT_EQ(readFile(dir.file("readonly")), "keep");
}
