/*
 * Tests for OrvexMeshDeviceIdentity. The first ensureLoaded makes an Ed25519 identity key and an
 * X25519 static key, stores the public values in the "meshV2Identity" settings group and stores
 * each private key as a 0600 secret file. Later objects read these back without writing. Missing
 * parts cause a new identity to be made, while unreadable parts make the call fail and leave every
 * file as it was. A failed write takes back whatever was already written. The fixture gives each
 * test its own ScopedHome and offers helpers that read the group, record every file and rewrite
 * the group.
 */
#include "agent/mesh/orvexmeshdeviceidentity.h"

#include "agent/mesh/orvexmeshcrypto.h"
#include "core/fs/tqvolt.h"
#include "core/types/tqjsondocument.h"
#include "support/tqchildprocess.h"
#include "support/tqhomedir.h"
#include "support/tqunprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh ScopedHome, so identities never leak from one test into another.
class OrvexMeshDeviceIdentityTest : public ::testing::Test {
public:
    std::string settingsPath() const { return home.file("ORVEX/OrvexVpnAgent/settings.json"); }
    std::string secretPath(const char* key) const { return volt().secretPath(key).toStdString(); }
    // Built with the same three names the unprivileged child uses, so both point at one secret
    // store.
    static TqVolt volt() { return TqVolt("ORVEX", "OrvexVpnAgent", "meshV2Identity"); }

    // The stored "meshV2Identity" group of the settings file.
    TqJsonObject storedGroup() const {
        TqJsonDocument document;
        TqString error;
        // A missing file reads as an empty string, and the parse error is never checked.
        document.loadFromJson(TqString(tqtest::readFileBytes(settingsPath()).value_or("")), error);
        return document.root().toObject()["meshV2Identity"].toObject();
    }

    // Every file below the home directory with its bytes and permission bits.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        // Any file under the home counts, not only the identity's files, so a stray write anywhere
        // shows up as a difference.
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (!entry.is_regular_file())
                continue;
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            // The mode is masked to 07777 and written in decimal, so a 0600 file with text "k" is
            // stored as "384:k". An unreadable file gives "?" for its bytes.
            all[entry.path().string()] =
                std::to_string(info.st_mode & 07777) + ":" + tqtest::readFileBytes(entry.path().string()).value_or("?");
        }
        return all;
    }

    // A fresh object, as on the next start of the agent.
    static DeviceIdentitySnapshot loadFresh(TqString* error = nullptr, bool* ok = nullptr) {
        OrvexMeshDeviceIdentity identity;
        const bool loaded = identity.ensureLoaded(error);
        if (ok)
            *ok = loaded;
        return identity.snapshot();
    }

    // Rewrites the whole settings file with only the group changed. An ASSERT failure here returns
    // from this helper alone, and the test keeps running.
    void editGroup(const std::function<void(TqJsonObject&)>& change) const {
        TqJsonDocument document;
        TqString error;
        document.loadFromJson(TqString(tqtest::readFileBytes(settingsPath()).value_or("")), error);
        TqJsonObject root = document.root().toObject();
        TqJsonObject group = root["meshV2Identity"].toObject();
        change(group);
        root["meshV2Identity"] = group;
        ASSERT_TRUE(tqtest::writeFileBytes(settingsPath(), TqJsonDocument(root).toJson().toStdString()));
    }

    tqtest::ScopedHome home;
};

std::string sha256sum(const std::string& text) {
    // The text is passed as $1 rather than built into the script, so quotes in it cannot break the
    // command. printf %s adds no newline that would change the hash.
    const tqtest::ChildResult result = tqtest::runCommand({"sh", "-c", "printf %s \"$1\" | sha256sum", "sh", text});
    EXPECT_TRUE(result.succeeded()) << result.err;
    // sha256sum prints the 64 hex digits and then "  -", so only the digest is kept.
    return result.out.substr(0, 64);
}

} // namespace

TEST_F(OrvexMeshDeviceIdentityTest, FirstRunMakesAndStoresAnIdentity) {
    OrvexMeshDeviceIdentity identity;
    // Before ensureLoaded the snapshot is empty.
    EXPECT_FALSE(identity.snapshot().isValid());
    // The error is preset so the test can show that a successful load clears it.
    TqString error = "stale";
    ASSERT_TRUE(identity.ensureLoaded(&error)) << error;
    EXPECT_TRUE(error.empty());
    const DeviceIdentitySnapshot& snapshot = identity.snapshot();
    ASSERT_TRUE(snapshot.isValid());
    EXPECT_EQ(snapshot.keyVersion, 1);
    // 32-byte keys in Base64 take ceil(32/3)*4 = 44 characters.
    EXPECT_EQ(snapshot.identityPublicKey.size(), 44u);
    EXPECT_EQ(snapshot.staticEncryptionPrivateKey.size(), 44u);
    EXPECT_TRUE(snapshot.verifiedAt.empty() && snapshot.revokedAt.empty());

    // The fingerprint is SHA-256 over the two Base64 texts joined by a bar, in lower-case hex.
    EXPECT_EQ(snapshot.fingerprint.toStdString(),
              sha256sum((snapshot.identityPublicKey + "|" + snapshot.staticEncryptionPublicKey).toStdString()));

    // Each private key belongs to its public key.
    TqString signature;
    // Signing with the private key and verifying with the stored public key shows the two belong
    // together.
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(snapshot.identityPrivateKey, TqByteArray("probe"), signature));
    EXPECT_TRUE(OrvexMeshCrypto::verifyEd25519(snapshot.identityPublicKey, TqByteArray("probe"), signature));
    OrvexMeshKeyPair other;
    ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(other));
    TqByteArray mine;
    TqByteArray theirs;
    // Both sides of an X25519 exchange reach the same secret only if the stored private and public
    // static keys match.
    ASSERT_TRUE(OrvexMeshCrypto::deriveSharedSecretX25519(snapshot.staticEncryptionPrivateKey, other.publicKey, mine));
    ASSERT_TRUE(
        OrvexMeshCrypto::deriveSharedSecretX25519(other.privateKey, snapshot.staticEncryptionPublicKey, theirs));
    EXPECT_EQ(mine, theirs);

    // Public values in the settings group, private keys as 0600 secret files.
    const TqJsonObject group = storedGroup();
    // Exactly four entries are stored, so no private key ends up in the settings file.
    EXPECT_EQ(group.size(), 4u);
    EXPECT_EQ(group["identityPublicKey"].toString(), snapshot.identityPublicKey);
    EXPECT_EQ(group["staticEncryptionPublicKey"].toString(), snapshot.staticEncryptionPublicKey);
    EXPECT_EQ(group["fingerprint"].toString(), snapshot.fingerprint);
    EXPECT_TRUE(group["keyVersion"].isInteger());
    EXPECT_EQ(group["keyVersion"].toInt(), 1);
    for (const char* key : {"identityPrivateKey", "staticEncryptionPrivateKey"}) {
        struct stat info {};
        ASSERT_EQ(::stat(secretPath(key).c_str(), &info), 0) << key;
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    // The secret file holds the same Base64 text the snapshot carries.
    EXPECT_EQ(tqtest::readFileBytes(secretPath("identityPrivateKey")), snapshot.identityPrivateKey.toStdString());

    const TqJsonObject published = identity.publicIdentityJson();
    EXPECT_EQ(published["e2eeDataTransportPreference"].toString(), TqString("auto"));
    EXPECT_EQ(published["e2eeSupportedTransports"].toString(), TqString("wss,udp"));
    EXPECT_FALSE(published.contains("identityPrivateKey"));
    // Nine published entries, none of them a private key.
    EXPECT_EQ(published.size(), 9u);
}

TEST_F(OrvexMeshDeviceIdentityTest, LaterRunsLoadWithoutWriting) {
    const DeviceIdentitySnapshot first = loadFresh();
    ASSERT_TRUE(first.isValid());
    // Taken after the first run, so the comparison at the end shows the second run wrote nothing.
    const auto before = files();

    bool ok = false;
    const DeviceIdentitySnapshot second = loadFresh(nullptr, &ok);
    ASSERT_TRUE(ok) << "a null error pointer only suppresses the text";
    EXPECT_EQ(second.identityPublicKey, first.identityPublicKey);
    EXPECT_EQ(second.staticEncryptionPrivateKey, first.staticEncryptionPrivateKey);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(second.dataTransportPreference, TqString("auto"));
    EXPECT_EQ(second.supportedTransports, TqString("wss,udp"));
    EXPECT_TRUE(second.e2eeCapable);
    // Both the bytes and the modes match, so the second run did not even rewrite a file with the
    // same content.
    EXPECT_EQ(files(), before);

    // Once loaded, an object does not look at storage again.
    OrvexMeshDeviceIdentity identity;
    ASSERT_TRUE(identity.ensureLoaded());
    // Storage is removed under a loaded object, yet the next call still succeeds and creates
    // nothing.
    fs::remove_all(home.file("ORVEX"));
    EXPECT_TRUE(identity.ensureLoaded());
    EXPECT_FALSE(fs::exists(home.file("ORVEX")));
}

TEST_F(OrvexMeshDeviceIdentityTest, StoredValuesAreTakenAsStored) {
    const DeviceIdentitySnapshot first = loadFresh();
    editGroup([](TqJsonObject& group) {
        group["fingerprint"] = "edited";
        group["keyVersion"] = 2;
    });
    const DeviceIdentitySnapshot loaded = loadFresh();
    // The fingerprint is read as stored, not checked against the keys. Any stored keyVersion other
    // than 0 is accepted.
    EXPECT_EQ(loaded.fingerprint, TqString("edited")) << "not recomputed";
    EXPECT_EQ(loaded.keyVersion, 2);
    EXPECT_EQ(loaded.identityPrivateKey, first.identityPrivateKey);
}

TEST_F(OrvexMeshDeviceIdentityTest, MissingPartsMakeANewIdentity) {
    struct Case {
        const char* name;
        std::function<void(OrvexMeshDeviceIdentityTest&)> remove;
    };
    const Case cases[] = {
        {"identity secret deleted", [](auto& t) { fs::remove(t.secretPath("identityPrivateKey")); }},
        {"static secret deleted", [](auto& t) { fs::remove(t.secretPath("staticEncryptionPrivateKey")); }},
        {"group deleted", [](auto& t) { t.editGroup([](TqJsonObject& g) { g = TqJsonObject(); }); }},
        {"key version 0", [](auto& t) { t.editGroup([](TqJsonObject& g) { g["keyVersion"] = 0; }); }},
        {"key version missing", [](auto& t) { t.editGroup([](TqJsonObject& g) { g.remove("keyVersion"); }); }},
        {"public key missing", [](auto& t) { t.editGroup([](TqJsonObject& g) { g.remove("identityPublicKey"); }); }},
        {"settings file deleted", [](auto& t) { fs::remove(t.settingsPath()); }},
    };
    // Each case starts with loadFresh, so it uses the identity the previous case left, or a new
    // one on the first pass.
    for (const Case& c : cases) {
        const DeviceIdentitySnapshot first = loadFresh();
        ASSERT_TRUE(first.isValid()) << c.name;
        c.remove(*this);
        TqString error;
        bool ok = false;
        const DeviceIdentitySnapshot replaced = loadFresh(&error, &ok);
        ASSERT_TRUE(ok) << c.name << ": " << error;
        // Comparing both keys shows that both were remade, not only the part that was removed.
        EXPECT_NE(replaced.identityPrivateKey, first.identityPrivateKey) << c.name;
        EXPECT_NE(replaced.staticEncryptionPublicKey, first.staticEncryptionPublicKey) << c.name;
        EXPECT_EQ(replaced.keyVersion, 1) << c.name;
        // And it is what the next start finds.
        EXPECT_EQ(loadFresh().identityPrivateKey, replaced.identityPrivateKey) << c.name;
    }
}

TEST_F(OrvexMeshDeviceIdentityTest, UnreadableIdentityIsNeverReplaced) {
    const DeviceIdentitySnapshot first = loadFresh();
    struct Case {
        const char* name;
        std::function<void(OrvexMeshDeviceIdentityTest&)> spoil;
        std::function<void(OrvexMeshDeviceIdentityTest&)> mend;
        const char* error;
    };
    const Case cases[] = {
        {"secret of mode 0644", [](auto& t) { ::chmod(t.secretPath("identityPrivateKey").c_str(), 0644); },
         [](auto& t) { ::chmod(t.secretPath("identityPrivateKey").c_str(), 0600); },
         "Linux secret file permissions are too open"},
        {"static secret of mode 0640",
         [](auto& t) { ::chmod(t.secretPath("staticEncryptionPrivateKey").c_str(), 0640); },
         [](auto& t) { ::chmod(t.secretPath("staticEncryptionPrivateKey").c_str(), 0600); },
         "Linux secret file permissions are too open"},
        {"secret of another owner", [](auto& t) { ::chown(t.secretPath("identityPrivateKey").c_str(), 65534, 65534); },
         [](auto& t) { ::chown(t.secretPath("identityPrivateKey").c_str(), ::geteuid(), ::getegid()); },
         "Linux secret file is not owned by the current user"},
        {"settings file that does not parse",
         [](auto& t) {
             fs::copy_file(t.settingsPath(), t.settingsPath() + ".good");
             tqtest::writeFileBytes(t.settingsPath(), "{\"meshV2Identity\": {");
         },
         [](auto& t) { fs::rename(t.settingsPath() + ".good", t.settingsPath()); },
         "Unable to read Mesh V2 identity settings"},
    };
    for (const Case& c : cases) {
        // chown to uid 65534 works only as root, so otherwise that case is skipped.
        if (std::string(c.name) == "secret of another owner" && !tqtest::runningAsRoot())
            continue; // only root can give a file away
        c.spoil(*this);
        // Recorded after spoiling, so the check below only shows that the failed load itself
        // changes nothing.
        const auto before = files();
        // Two attempts show that a failed load leaves nothing behind that would change how a
        // second object behaves.
        for (int attempt = 0; attempt < 2; ++attempt) {
            OrvexMeshDeviceIdentity identity;
            TqString error;
            EXPECT_FALSE(identity.ensureLoaded(&error)) << c.name;
            EXPECT_EQ(error, TqString(c.error)) << c.name;
            EXPECT_FALSE(identity.snapshot().isValid()) << c.name;
            EXPECT_EQ(files(), before) << c.name << ": no file may change";
        }
        c.mend(*this);
        // Once mended, the original keys load again, which proves the failure did not replace
        // them.
        EXPECT_EQ(loadFresh().identityPrivateKey, first.identityPrivateKey) << c.name << ": the old keys are back";
    }
}

TEST_F(OrvexMeshDeviceIdentityTest, FailedSecondSecretTakesTheFirstBack) {
    // A directory where the static key's file belongs: that write fails, as root too.
    const std::string blocker = secretPath("staticEncryptionPrivateKey");
    fs::create_directories(fs::path(blocker).parent_path());
    ::chmod(fs::path(blocker).parent_path().c_str(), 0700);
    // A non-empty directory cannot be overwritten by a file, so the second secret write fails even
    // for root.
    fs::create_directories(blocker + "/inside");

    OrvexMeshDeviceIdentity identity;
    TqString error;
    EXPECT_FALSE(identity.ensureLoaded(&error));
    EXPECT_EQ(error, TqString("Unable to write Linux secret file"));
    EXPECT_FALSE(identity.snapshot().isValid());
    // The first secret was written before the failure and is removed again.
    EXPECT_FALSE(fs::exists(secretPath("identityPrivateKey"))) << "the first secret is taken back";
    EXPECT_TRUE(storedGroup().empty()) << "no public values without their secrets";

    // A later call starts over.
    fs::remove_all(blocker);
    // The same object retries after the failure, because a failed call does not mark it as loaded.
    ASSERT_TRUE(identity.ensureLoaded(&error)) << error;
    EXPECT_EQ(loadFresh().identityPrivateKey, identity.snapshot().identityPrivateKey);
}

TEST_F(OrvexMeshDeviceIdentityTest, UnsavedSettingsTakeTheSecretsBack) {
    if (!tqtest::runningAsRoot())
        GTEST_SKIP() << "needs root to hand the files to another user";
    // As a user without root: the secret store is writable, the settings directory is not.
    const std::string appDir = home.file("ORVEX/OrvexVpnAgent");
    // The store directory and its parent are made and set to 0700 beforehand. The home is then
    // handed over and the app directory set to 0500, so no new file can be created in the app
    // directory itself.
    const std::string storeDir = volt().rootPath().toStdString();
    fs::create_directories(storeDir);
    ::chmod(storeDir.c_str(), 0700);
    ::chmod(fs::path(storeDir).parent_path().c_str(), 0700);
    tqtest::giveToUnprivileged(home.path());
    ::chmod(appDir.c_str(), 0500);

    // Each exit code names the check that failed: 1 means the load succeeded, 2 means the wrong
    // error text, and 3 means a secret survived.
    const tqtest::ChildResult child = tqtest::runUnprivileged([] {
        OrvexMeshDeviceIdentity identity;
        TqString error;
        if (identity.ensureLoaded(&error))
            return 1;
        if (error != TqString("Unable to save Mesh V2 identity settings"))
            return 2;
        TqString secret;
        const TqVolt store("ORVEX", "OrvexVpnAgent", "meshV2Identity");
        if (store.readSecret("identityPrivateKey", secret) || store.readSecret("staticEncryptionPrivateKey", secret))
            return 3;
        return 0;
    });
    EXPECT_TRUE(child.succeeded()) << "exit " << child.exitCode << ": " << child.err;
    ::chmod(appDir.c_str(), 0700);
    // The settings file was never created, so no public values exist without their secrets.
    EXPECT_FALSE(fs::exists(settingsPath()));
}
