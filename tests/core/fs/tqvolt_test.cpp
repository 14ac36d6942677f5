/*
 * Tests TqVolt, which keeps each secret in its own file inside a per-store directory below the
 * home tree. The fixture gives every test a scoped home and one store, and its helpers compute
 * expected paths with tqVoltDetail::secretFileName, so tests can plant links, fifos, wide modes or
 * other owners at exactly the entry TqVolt will use. The checks cover file naming, exact round
 * trips, the 0600 file and 0700 directory modes, refusal of links, non-regular entries, entries of
 * other owners and a policy TqVolt cannot meet, and writes that fail partway. Cases that need
 * another user or a file size limit run in a child process, and the root-only cases skip
 * themselves otherwise.
 */
#include "core/fs/tqvolt.h"

#include "core/types/tqbytehash.h"

#include "support/tqhomedir.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The message expected when a secret is missing or is a link, fifo or directory.
constexpr const char* kOpenError = "Unable to open Linux secret file";

// lstat reports a link's own mode, not its target's. 0xffff lies outside the 07777 mask, so it
// never matches a real mode and marks a missing entry.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0xffffu;
}

class TqVoltTest : public ::testing::Test {
protected:
    std::string storeDir() const { return home.file("ORVEX/OrvexVpnAgent/volt/userSession"); }
    std::string secretFile(const TqString& key) const {
        return storeDir() + "/" + tqVoltDetail::secretFileName(key).toStdString();
    }
    std::vector<std::string> storeEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(storeDir()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    tqtest::ScopedHome home;
    // Declared after home, so it is built once the scoped home is in place.
    TqVolt volt{"ORVEX", "OrvexVpnAgent", "userSession"};
};

// These two names are pinned exactly because secrets already stored on disk use them.
TEST(TqVoltNames, SecretFileNames) {
    // Fixed names that stored secrets already carry.
    EXPECT_EQ(tqVoltDetail::secretFileName(""), TqString("default-14650fb0739d0383.volt"));
    EXPECT_EQ(tqVoltDetail::secretFileName("abc"), TqString("abc-e16801510db89efd.volt"));

    const std::string letters100(100, 'k');
    struct Case {
        std::string key;
        std::string readable; // the part before "-" and the hash of the key as given
    };
    // The readable part is trimmed, loses its leading dots, has "/", "\", spaces and non-ASCII
    // bytes replaced by "_", and is cut to 48 characters. An empty result becomes "default". For
    // example, "a", the two bytes of "é", then "/b\c d" gives "a___b_c_d", and "../x" loses its
    // dots and becomes "_x".
    const Case cases[] = {
        {"...", "default"},
        {"../x", "_x"},
        {letters100, std::string(48, 'k')},
        {" token ", "token"},
        {"a\xc3\xa9/b\\c d", "a___b_c_d"},
        {".hidden.name", "hidden.name"},
    };
    for (const Case& c : cases) {
        const TqString key(c.key);
        EXPECT_EQ(tqVoltDetail::secretFileName(key),
                  TqString(c.readable) + "-" + tqVoltDetail::hex64(tqByteHash(key)) + ".volt")
            << c.key;
    }
    // The hash keeps keys apart that share their readable part.
    EXPECT_NE(tqVoltDetail::secretFileName("token"), tqVoltDetail::secretFileName(" token "));
    // Both keys cut to the same 48 "k"s, so only the hash part tells them apart.
    EXPECT_NE(tqVoltDetail::secretFileName(TqString(letters100)),
              tqVoltDetail::secretFileName(TqString(std::string(99, 'k') + "j")));
    // hex64 pads to 16 lowercase hex digits.
    EXPECT_EQ(tqVoltDetail::hex64(0x1ULL), TqString("0000000000000001"));
}

TEST_F(TqVoltTest, StoreDirectoryFollowsHomeAndNames) {
    EXPECT_EQ(volt.rootPath(), TqString(storeDir()));
    EXPECT_EQ(volt.secretPath("abc"), TqString(storeDir() + "/abc-e16801510db89efd.volt"));
    // " a/b " becomes "a_b", "..app" becomes "app", and an empty store name becomes "default".
    TqVolt slashed(" a/b ", "..app", "");
    EXPECT_EQ(slashed.rootPath(), TqString(home.file("a_b/app/volt/default")));
    // No key leaves the store directory.
    EXPECT_EQ(fs::path(volt.secretPath("../../x").toStdString()).parent_path().string(), storeDir());
}

TEST_F(TqVoltTest, SecretsRoundTripExactly) {
    // The explicit length of 12 keeps the embedded NUL bytes that a plain C string would cut off.
    const std::string binary("\0\x01\xff secret\n\0", 12);
    const std::string large(100000, 'z');
    const std::string secrets[] = {"", "token-value", binary, large};
    for (const std::string& secret : secrets) {
        // The preset values check that a successful write clears the error and that a read
        // replaces the output.
        TqString error = "stale";
        ASSERT_TRUE(volt.writeSecret("key", TqString(secret), &error)) << error;
        EXPECT_TRUE(error.isEmpty());
        TqString read = "previous";
        ASSERT_TRUE(volt.readSecret("key", read, &error)) << error;
        EXPECT_EQ(read.toStdString(), secret);
        // The file holds exactly the secret's bytes, with nothing added.
        EXPECT_EQ(fs::file_size(secretFile("key")), secret.size());
        EXPECT_EQ(modeOf(secretFile("key")), 0600u);
        EXPECT_EQ(modeOf(storeDir()), 0700u);
    }
    // A shorter rewrite reads back without any trace of the longer one.
    ASSERT_TRUE(volt.writeSecret("key", "short"));
    TqString read;
    ASSERT_TRUE(volt.readSecret("key", read));
    EXPECT_EQ(read, TqString("short"));
    EXPECT_EQ(storeEntries().size(), 1u); // no temporary file left behind
}

// The same three names lead to the same directory. A different store name cannot see the secret,
// and its failed read leaves the output empty.
TEST_F(TqVoltTest, StoresOfOneNameShareTheirSecrets) {
    ASSERT_TRUE(volt.writeSecret("k", "v"));
    TqString read;
    EXPECT_TRUE(TqVolt("ORVEX", "OrvexVpnAgent", "userSession").readSecret("k", read));
    EXPECT_EQ(read, TqString("v"));
    EXPECT_FALSE(TqVolt("ORVEX", "OrvexVpnAgent", "vpnDeviceToken").readSecret("k", read));
    EXPECT_TRUE(read.isEmpty());
}

// A read of a missing secret still creates the store with mode 0700. Removing a secret that is
// absent counts as success.
TEST_F(TqVoltTest, MissingSecret) {
    TqString read = "previous";
    TqString error;
    EXPECT_FALSE(volt.readSecret("absent", read, &error));
    EXPECT_EQ(error, TqString(kOpenError));
    EXPECT_TRUE(read.isEmpty());
    EXPECT_EQ(modeOf(storeDir()), 0700u); // reading prepares the store too
    EXPECT_TRUE(volt.removeSecret("absent", &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(TqVoltTest, RemoveDeletesTheFile) {
    ASSERT_TRUE(volt.writeSecret("k", "v"));
    EXPECT_TRUE(volt.removeSecret("k"));
    EXPECT_FALSE(fs::exists(secretFile("k")));
    TqString read;
    EXPECT_FALSE(volt.readSecret("k", read));
}

// Any group or other bit makes a read fail and empties the output; 0700|0004 also carries the
// owner's execute bit. The next write resets the file to 0600.
TEST_F(TqVoltTest, OpenFileModeIsRefusedAndNarrowedByTheNextWrite) {
    ASSERT_TRUE(volt.writeSecret("k", "v"));
    for (mode_t mode : {0640, 0604, 0660, 0700 | 0004}) {
        ::chmod(secretFile("k").c_str(), mode);
        TqString read = "x";
        TqString error;
        EXPECT_FALSE(volt.readSecret("k", read, &error)) << std::oct << mode;
        EXPECT_EQ(error, TqString("Linux secret file permissions are too open"));
        EXPECT_TRUE(read.isEmpty());
    }
    ASSERT_TRUE(volt.writeSecret("k", "w"));
    EXPECT_EQ(modeOf(secretFile("k")), 0600u);
    TqString read;
    EXPECT_TRUE(volt.readSecret("k", read));
}

// A store widened to 0755 or 0777 is narrowed back to 0700 by a write, and also by a read.
TEST_F(TqVoltTest, OpenStoreDirectoryIsNarrowed) {
    fs::create_directories(storeDir());
    ::chmod(storeDir().c_str(), 0755);
    ASSERT_TRUE(volt.writeSecret("k", "v"));
    EXPECT_EQ(modeOf(storeDir()), 0700u);
    ::chmod(storeDir().c_str(), 0777);
    TqString read;
    ASSERT_TRUE(volt.readSecret("k", read));
    EXPECT_EQ(modeOf(storeDir()), 0700u);
}

// A symbolic link in place of a secret file is never read through, and writing replaces the link
// itself instead of writing to where it points.
TEST_F(TqVoltTest, PlantedSecretLinkIsRefused) {
    // Writing another key creates the store so the link can be planted inside it.
    ASSERT_TRUE(volt.writeSecret("other", "x")); // creates the store
    const std::string decoy = home.file("decoy");
    ASSERT_TRUE(tqtest::writeFileBytes(decoy, "decoy bytes"));
    ::chmod(decoy.c_str(), 0600);
    ASSERT_EQ(::symlink(decoy.c_str(), secretFile("k").c_str()), 0);

    TqString read = "x";
    TqString error;
    EXPECT_FALSE(volt.readSecret("k", read, &error));
    EXPECT_EQ(error, TqString(kOpenError));
    EXPECT_TRUE(read.isEmpty());

    ASSERT_TRUE(volt.writeSecret("k", "real", &error)) << error;
    EXPECT_EQ(tqtest::readFileBytes(decoy), "decoy bytes");
    // symlink_status inspects the entry itself, which must now be a regular file and no longer a
    // link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(secretFile("k"))));
    ASSERT_TRUE(volt.readSecret("k", read));
    EXPECT_EQ(read, TqString("real"));

    // Removing a link deletes only the link; the decoy it points to stays.
    ASSERT_EQ(::symlink(decoy.c_str(), secretFile("gone").c_str()), 0);
    EXPECT_TRUE(volt.removeSecret("gone"));
    EXPECT_TRUE(fs::exists(decoy));
}

// A fifo and a directory at a secret's path are both refused on read, and removing the directory
// fails with its own message.
TEST_F(TqVoltTest, NonRegularSecretIsRefused) {
    ASSERT_TRUE(volt.writeSecret("other", "x"));
    ASSERT_EQ(::mkfifo(secretFile("fifo").c_str(), 0600), 0);
    fs::create_directory(secretFile("dir"));
    ::chmod(secretFile("dir").c_str(), 0700);
    for (const char* key : {"fifo", "dir"}) {
        TqString read;
        TqString error;
        EXPECT_FALSE(volt.readSecret(key, read, &error)) << key;
        EXPECT_EQ(error, TqString(kOpenError)) << key;
    }
    TqString error;
    EXPECT_FALSE(volt.removeSecret("dir", &error));
    EXPECT_EQ(error, TqString("Unable to remove Linux secret file"));
}

// A store directory that is a symbolic link is refused as a whole, even when it points to a private
// directory: the files it leads to are not the store's.
TEST_F(TqVoltTest, StoreDirectoryLinkIsRefused) {
    // The target is private (0700), so only the link check can refuse the store.
    const std::string elsewhere = home.file("elsewhere");
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    fs::create_directories(fs::path(storeDir()).parent_path());
    ASSERT_EQ(::symlink(elsewhere.c_str(), storeDir().c_str()), 0);
    TqString read;
    TqString error;
    EXPECT_FALSE(volt.writeSecret("k", "v", &error));
    EXPECT_EQ(error, TqString("TqVolt directory is a symbolic link or not a directory"));
    EXPECT_FALSE(volt.readSecret("k", read, &error));
    EXPECT_FALSE(volt.removeSecret("k", &error));
    EXPECT_EQ(error, TqString("TqVolt directory is a symbolic link or not a directory"));
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A regular file named "volt" stands where a directory must be created.
TEST_F(TqVoltTest, StoreDirectoryThatCannotBeMadeFails) {
    fs::create_directories(home.file("ORVEX/OrvexVpnAgent"));
    ASSERT_TRUE(tqtest::writeFileBytes(home.file("ORVEX/OrvexVpnAgent/volt"), "a file"));
    TqString error;
    EXPECT_FALSE(volt.writeSecret("k", "v", &error));
    EXPECT_EQ(error, TqString("Unable to create TqVolt directory"));
}

// This policy fails every call with the same message before touching the disk, so no store
// directory is created.
TEST_F(TqVoltTest, UserBoundPolicyFailsEverything) {
    const TqVolt sealed("ORVEX", "OrvexVpnAgent", "sealed", TqVolt::UserBoundEncryption);
    const TqString text = "TqVolt policy requires user-bound encryption on this platform";
    TqString error;
    TqString read;
    EXPECT_FALSE(sealed.writeSecret("k", "v", &error));
    EXPECT_EQ(error, text);
    EXPECT_FALSE(sealed.readSecret("k", read, &error));
    EXPECT_EQ(error, text);
    EXPECT_FALSE(sealed.removeSecret("k", &error));
    EXPECT_EQ(error, text);
    EXPECT_FALSE(fs::exists(home.file("ORVEX/OrvexVpnAgent/volt/sealed")));
}

// A store directory of another user is refused even where this user could use it.
TEST_F(TqVoltTest, StoreDirectoryOfAnotherUserIsRefused) {
    // Only root can make a directory owned by someone else.
    if (!tqtest::runningAsRoot())
        GTEST_SKIP() << "needs root to make a directory of another user";
    fs::create_directories(storeDir());
    tqtest::giveToUnprivileged(home.path());
    // The store itself stays root's, open to everyone so that only the owner check can refuse it.
    ::chown(storeDir().c_str(), 0, 0);
    ::chmod(storeDir().c_str(), 0777);
    // The unprivileged child could write to the 0777 directory; the owner check alone must stop
    // both calls.
    const tqtest::ChildResult result = tqtest::runUnprivileged([this] {
        TqString error;
        TqString read;
        const TqString text = "TqVolt directory is not owned by the current user";
        if (volt.writeSecret("k", "v", &error) || error != text)
            return 1;
        if (volt.readSecret("k", read, &error) || error != text)
            return 2;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
    // The refusal comes before any write or mode change, so the store stays empty and at 0777.
    EXPECT_TRUE(fs::is_empty(storeDir()));
    EXPECT_EQ(modeOf(storeDir()), 0777u);
}

// Even root, which owns the store, is refused a secret file owned by another user.
TEST_F(TqVoltTest, SecretOfAnotherUserIsRefused) {
    if (!tqtest::runningAsRoot())
        GTEST_SKIP() << "needs root to give a file to another user";
    ASSERT_TRUE(volt.writeSecret("k", "v"));
    ASSERT_EQ(::chown(secretFile("k").c_str(), tqtest::kUnprivilegedUid, tqtest::kUnprivilegedGid), 0);
    TqString read;
    TqString error;
    EXPECT_FALSE(volt.readSecret("k", read, &error));
    EXPECT_EQ(error, TqString("Linux secret file is not owned by the current user"));
}

// As an ordinary user a secret that cannot be opened is explained by what its entry shows.
TEST_F(TqVoltTest, UnopenableSecretIsExplained) {
    // Mode 0200 has no read bit, so opening fails for the unprivileged child, and the error names
    // a failed read instead of an open or permission failure.
    ASSERT_TRUE(volt.writeSecret("k", "v"));
    ::chmod(secretFile("k").c_str(), 0200);
    tqtest::giveToUnprivileged(home.path());
    const tqtest::ChildResult result = tqtest::runUnprivileged([this] {
        TqString read;
        TqString error;
        if (volt.readSecret("k", read, &error) || error != "Unable to read Linux secret file")
            return 1;
        return 0;
    });
    EXPECT_TRUE(result.succeeded()) << result.exitCode << result.err;
}

// A write that fails midway (here: the file size limit) reports it and keeps the old secret whole.
TEST_F(TqVoltTest, FailedWriteKeepsTheOldSecret) {
    // As with settings, the child process ignores SIGXFSZ and lowers the soft limit to 1024 bytes,
    // below the 8192-byte secret, so the write fails with an error.
    ASSERT_TRUE(volt.writeSecret("k", "old secret"));
    const tqtest::ChildResult result = tqtest::runInChild([this] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 1024;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        TqString error;
        if (volt.writeSecret("k", TqString(std::string(8192, 'n')), &error))
            return 1;
        return error == "Unable to write Linux secret file" ? 0 : 2;
    });
    ASSERT_TRUE(result.succeeded()) << result.exitCode << result.err;
    TqString read;
    ASSERT_TRUE(volt.readSecret("k", read));
    EXPECT_EQ(read, TqString("old secret"));
    // Only the old secret's file remains; the failed write left no temporary file.
    EXPECT_EQ(storeEntries().size(), 1u);
}

} // namespace
