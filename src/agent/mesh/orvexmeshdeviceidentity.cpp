/*
 * Gets the device's Mesh V2 identity into memory, reading it when it is stored and making and
 * storing a new one only when it is missing. ensureLoaded drives everything: loadFromSettings_
 * sorts the stored state into Loaded, Missing or Unreadable, and only Missing leads on to
 * generateSnapshot_ and then persistSnapshot_. Public values go through TqSettings and private
 * keys through TqVolt. Both use the same organisation, application and group constants, so loading
 * and storing address the same places. Every step works on a local snapshot, and snapshot_ changes
 * only after a full success.
 */
#include "agent/mesh/orvexmeshdeviceidentity.h"

#include "agent/mesh/orvexmeshcrypto.h"
#include "core/fs/tqsettings.h"
#include "core/fs/tqvolt.h"
#include "core/types/tqany.h"
#include "core/types/tqcrypto.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

// Shared by the settings file and the secret store, so the key names here must match between
// loadFromSettings_ and persistSnapshot_.
constexpr const char* kOrganisation = "ORVEX";
constexpr const char* kApplication = "OrvexVpnAgent";
constexpr const char* kGroup = "meshV2Identity";
constexpr const char* kIdentityPrivateKey = "identityPrivateKey";
constexpr const char* kStaticPrivateKey = "staticEncryptionPrivateKey";

// Both helpers accept a null error pointer, so every caller may pass nullptr.
void setError(TqString* error, const TqString& text) {
    if (error)
        *error = text;
}

void clearError(TqString* error) {
    if (error)
        error->clear();
}

// Built anew on each use; load and persist each make their own, so they agree only through these
// constants.
TqVolt makeMeshIdentityVolt_() {
    return TqVolt(kOrganisation, kApplication, kGroup);
}

// A stored text of the current group: a text value unchanged, another value as its text when the
// framework converts it, trimmed; empty when the key is empty or not stored.
TqString settingsString_(const TqSettings& settings, const char* key) {
    // A null or empty key and an absent key all give an empty text, which the snapshot's isValid()
    // then sees as a missing part.
    if (!key || !*key || !settings.contains(key))
        return TqString();
    const TqAny value = settings.value(key);
    if (value.typeName() == TqAny::typeNameOf<TqString>())
        return value.get<TqString>().trimmed();
    // A value the framework cannot turn into text counts as absent rather than as an error.
    if (!value.canConvert<TqString>())
        return TqString();
    const TqAny converted = value.convert<TqString>();
    return converted.typeName() == TqAny::typeNameOf<TqString>() ? converted.get<TqString>().trimmed() : TqString();
}

// Whether the secret's file is known not to exist (as opposed to existing but unreadable).
bool secretIsAbsent(const TqVolt& volt, const char* key) {
    struct stat info {};
    // lstat does not follow links, so a dangling link at the secret's path counts as present. Any
    // errno other than ENOENT (for example EACCES) also counts as present, which sends that case
    // to Unreadable instead of regeneration.
    return ::lstat(volt.secretPath(key).c_str(), &info) != 0 && errno == ENOENT;
}

TqString fingerprintOf(const TqString& identityPublicKey, const TqString& staticPublicKey) {
    // For example, public keys "abc" and "def" are hashed as the bytes of "abc|def".
    const std::string joined = (identityPublicKey + "|" + staticPublicKey).toStdString();
    return TqString(TqCrypto::hexEncode(TqCrypto::computeHash(joined, TqCrypto::Sha256)));
}

} // namespace

bool DeviceIdentitySnapshot::isValid() const {
    return DevicePublicIdentity::isValid() && !identityPrivateKey.trimmed().empty() &&
           !staticEncryptionPrivateKey.trimmed().empty();
}

bool OrvexMeshDeviceIdentity::ensureLoaded(TqString* error) {
    // The cached snapshot is reused only while it still validates; otherwise the whole load runs
    // again.
    if (loaded_ && snapshot_.isValid()) {
        clearError(error);
        return true;
    }
    // A local copy, so a failed load or generation leaves snapshot_ as it was.
    DeviceIdentitySnapshot snapshot;
    switch (loadFromSettings_(snapshot, error)) {
    case LoadResult_::Loaded:
        snapshot_ = snapshot;
        loaded_ = true;
        clearError(error);
        return true;
    case LoadResult_::Unreadable:
        // The stored keys may be the ones the account service knows; a new identity would lose them.
        return false;
    case LoadResult_::Missing:
        break;
    }
    // Generation and storage must both succeed before the new keys are used in memory; after a
    // failed store the next call starts over and makes fresh keys.
    if (!generateSnapshot_(snapshot, error) || !persistSnapshot_(snapshot, error))
        return false;
    snapshot_ = snapshot;
    loaded_ = true;
    clearError(error);
    return true;
}

TqJsonObject OrvexMeshDeviceIdentity::publicIdentityJson() const {
    return snapshot_.DevicePublicIdentity::toJson();
}

OrvexMeshDeviceIdentity::LoadResult_ OrvexMeshDeviceIdentity::loadFromSettings_(DeviceIdentitySnapshot& snapshot,
                                                                                TqString* error) const {
    TqSettings settings(kOrganisation, kApplication);
    if (settings.loadFailed()) {
        setError(error, "Unable to read Mesh V2 identity settings");
        return LoadResult_::Unreadable;
    }
    settings.beginGroup(kGroup);
    snapshot.identityPublicKey = settingsString_(settings, "identityPublicKey");
    snapshot.staticEncryptionPublicKey = settingsString_(settings, "staticEncryptionPublicKey");
    snapshot.fingerprint = settingsString_(settings, "fingerprint");
    // An absent keyVersion reads as 0.
    snapshot.keyVersion = settings.contains("keyVersion") ? settings.value("keyVersion").toInt() : 0;
    settings.endGroup();
    // The transport values are not stored, so they are set here to the same values that
    // generateSnapshot_ gives.
    snapshot.e2eeCapable = true;
    snapshot.dataTransportPreference = "auto";
    snapshot.supportedTransports = "wss,udp";

    const TqVolt volt = makeMeshIdentityVolt_();
    TqString identityError;
    TqString staticError;
    // Both secrets are read even when the first read fails, so that each has its own error text
    // and its own absence test.
    const bool identityRead = volt.readSecret(kIdentityPrivateKey, snapshot.identityPrivateKey, &identityError);
    const bool staticRead = volt.readSecret(kStaticPrivateKey, snapshot.staticEncryptionPrivateKey, &staticError);
    // A failed read counts as missing only when no file is behind it. For example, an identity key
    // that reads and a static key file that does not exist give Missing; an identity key file that
    // exists but cannot be read, with a static key that reads, gives Unreadable.
    const bool missing = (!identityRead && secretIsAbsent(volt, kIdentityPrivateKey)) ||
                         (!staticRead && secretIsAbsent(volt, kStaticPrivateKey));
    if (!missing && (!identityRead || !staticRead)) {
        // No private key is left in a snapshot that is reported as unreadable.
        snapshot.identityPrivateKey.clear();
        snapshot.staticEncryptionPrivateKey.clear();
        setError(error, !identityRead ? identityError : staticError);
        return LoadResult_::Unreadable;
    }
    // Every secret read, but the assembled identity fails isValid() (for example, a public value
    // was not stored), so it is replaced like a missing one.
    if (missing || !snapshot.isValid()) {
        snapshot.identityPrivateKey.clear();
        snapshot.staticEncryptionPrivateKey.clear();
        return LoadResult_::Missing;
    }
    return LoadResult_::Loaded;
}

bool OrvexMeshDeviceIdentity::generateSnapshot_(DeviceIdentitySnapshot& snapshot, TqString* error) const {
    // Starts from defaults so that no value from the caller's snapshot carries over.
    snapshot = DeviceIdentitySnapshot();
    snapshot.keyVersion = 1;
    snapshot.dataTransportPreference = "auto";
    snapshot.supportedTransports = "wss,udp";
    snapshot.e2eeCapable = true;
    OrvexMeshKeyPair identityKeys;
    OrvexMeshKeyPair staticKeys;
    // The two calls short-circuit, so the error text is the crypto library's text from the first
    // generation that failed.
    if (!OrvexMeshCrypto::generateEd25519KeyPair(identityKeys, error) ||
        !OrvexMeshCrypto::generateX25519KeyPair(staticKeys, error))
        return false;
    snapshot.identityPublicKey = identityKeys.publicKey;
    snapshot.identityPrivateKey = identityKeys.privateKey;
    snapshot.staticEncryptionPublicKey = staticKeys.publicKey;
    snapshot.staticEncryptionPrivateKey = staticKeys.privateKey;
    snapshot.fingerprint = fingerprintOf(snapshot.identityPublicKey, snapshot.staticEncryptionPublicKey);
    if (!snapshot.isValid()) {
        setError(error, "Invalid Mesh V2 identity snapshot");
        return false;
    }
    return true;
}

bool OrvexMeshDeviceIdentity::persistSnapshot_(const DeviceIdentitySnapshot& snapshot, TqString* error) const {
    if (!snapshot.isValid()) {
        setError(error, "Invalid Mesh V2 identity snapshot");
        return false;
    }
    // Private keys before public values: an interruption leaves secrets without public values, which
    // the next start takes for a missing identity and replaces.
    const TqVolt volt = makeMeshIdentityVolt_();
    if (!volt.writeSecret(kIdentityPrivateKey, snapshot.identityPrivateKey, error))
        return false;
    if (!volt.writeSecret(kStaticPrivateKey, snapshot.staticEncryptionPrivateKey, error)) {
        // Rolls back the first secret so the store never holds an identity key without its static
        // key.
        volt.removeSecret(kIdentityPrivateKey);
        return false;
    }
    TqSettings settings(kOrganisation, kApplication);
    settings.beginGroup(kGroup);
    settings.setValue("identityPublicKey", snapshot.identityPublicKey);
    settings.setValue("staticEncryptionPublicKey", snapshot.staticEncryptionPublicKey);
    settings.setValue("fingerprint", snapshot.fingerprint);
    settings.setValue("keyVersion", snapshot.keyVersion);
    settings.endGroup();
    // The set values reach the file only in saveToDisk, after both secrets are already written.
    if (!settings.saveToDisk()) {
        // Keys whose public values are not stored would be replaced on the next start anyway; taking
        // them back now keeps the store and the settings in step and the failure visible.
        volt.removeSecret(kIdentityPrivateKey);
        volt.removeSecret(kStaticPrivateKey);
        setError(error, "Unable to save Mesh V2 identity settings");
        return false;
    }
    clearError(error);
    return true;
}
