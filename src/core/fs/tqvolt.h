#pragma once

#include "core/types/tqstring.h"

#include <cstdint>

// Secrets of one user (tokens, private keys), one file per secret, outside the settings file. A store
// is named by organisation, application and store name and lives in
// <data location>/<organisation>/<application>/volt/<store>; a secret is named by a key. A secret
// file holds the secret's bytes exactly, with no header and no encoding: protection comes from
// ownership and permission bits, the usual form for a headless agent's keys.
//
// Every operation opens the store directory without following a symbolic link, requires it to belong
// to the effective user and narrows it to 0700, and works inside it through that open directory.
// Secret files are 0600. A read opens the file without following a link and checks the open
// descriptor (regular file, no group or other bits, owned by the effective user) before it trusts
// the bytes, and returns exactly the bytes of one write. A write replaces the file whole (new file,
// sync, rename, directory sync): a crash leaves the old or the new secret, and a failed write leaves
// the old one. Temporary copies of a secret are overwritten with zero bytes before they are released.
// Nothing here logs, so a secret never reaches a log.
//
// Failures are false results with a fixed English text in the optional error out-parameter, which is
// cleared on success. A TqVolt holds only its names: objects for the same store see each other's
// results at once, and any thread may use one.
class TqVolt {
public:
    enum Policy : int {
        // Plain files protected by ownership and permission bits.
        PlainFiles = 0,
        // User-bound encryption, which this platform does not offer: every operation fails.
        UserBoundEncryption = 1,
    };

    TqVolt(const TqString& organisation, const TqString& application, const TqString& storeName,
           Policy policy = PlainFiles);
    ~TqVolt();

    bool writeSecret(const TqString& key, const TqString& secret, TqString* error = nullptr) const;
    // The secret is emptied first and holds the stored bytes only on success.
    bool readSecret(const TqString& key, TqString& secret, TqString* error = nullptr) const;
    // Removing a secret that does not exist succeeds.
    bool removeSecret(const TqString& key, TqString* error = nullptr) const;

    // The store directory and the file path of a key (nothing is created).
    TqString rootPath() const { return rootPath_(); }
    TqString secretPath(const TqString& key) const { return secretPath_(key); }

private:
    // Creates the store directory when missing, checks and narrows it; returns its open descriptor
    // (close-on-exec), or -1 with the error text set.
    int openStore_(TqString* error) const;
    bool ensureReady_(TqString* error) const;
    TqString rootPath_() const;
    TqString secretPath_(const TqString& key) const;

    TqString organisation_;
    TqString application_;
    TqString storeName_;
    Policy policy_ = PlainFiles;
};

namespace tqVoltDetail {
// Trimmed; every byte but ASCII letters, digits, "-", "_" and "." becomes "_"; leading dots dropped;
// "default" when nothing is left.
TqString sanitizeComponent(const TqString& text);
// a + "/" + b with backslashes read as "/"; the other text when one is blank.
TqString joinPath(const TqString& a, const TqString& b);
// 16 lower-case hexadecimal digits, most significant first.
TqString hex64(std::uint64_t value);
// sanitizeComponent(key) cut to 48 bytes, "-", hex64 of the byte hash of the key as given, ".volt".
TqString secretFileName(const TqString& key);
} // namespace tqVoltDetail
