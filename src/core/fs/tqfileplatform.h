#pragma once

#include "core/fs/tqdatetime.h"
#include "core/types/tqstring.h"

// File operations beyond streaming one file: kind, copy, file times and small named texts kept as
// extended attributes. Stateless; one process-wide instance (tqFilePlatform()), usable from any
// thread. Paths are used as given: relative to the working directory, symbolic links followed.
class TqFilePlatform {
public:
    virtual ~TqFilePlatform() = default;

    // A regular file (after following links).
    virtual bool isFile(const TqString& path) const = 0;
    // Copies the bytes of `source` (not its mode, times or attributes). Without `overwrite` an
    // existing destination is left alone and the result is false. An empty source gives an empty
    // destination and true. A source that cannot be opened leaves the destination untouched.
    virtual bool copy(const TqString& source, const TqString& destination, bool overwrite) = 0;
    // creation is the status-change time, which stands in for a creation time the system does not
    // keep. False, with the outputs untouched, when the path cannot be examined.
    virtual bool getFileMetadata(const TqString& path, TqDateTime& creation, TqDateTime& lastAccess,
                                 TqDateTime& lastWrite) = 0;
    // Not supported here: always false, with a warning.
    virtual bool setCreationTime(const TqString& path, TqDateTime time) = 0;
    // Sets one time and keeps the other as it was.
    virtual bool setLastWriteDate(const TqString& path, TqDateTime time) = 0;
    virtual bool setLastAccessDate(const TqString& path, TqDateTime time) = 0;
    // creation is ignored.
    virtual bool setAllDates(const TqString& path, TqDateTime creation, TqDateTime lastAccess,
                             TqDateTime lastWrite) = 0;
    // The attribute "user." + key; replaced when present. A failure is logged with the system's text.
    virtual bool writeMetadata(const TqString& path, const TqString& key, const TqString& value) = 0;
    // The attribute's bytes; the empty text when it is missing, empty or unreadable.
    virtual TqString readMetadata(const TqString& path, const TqString& key) = 0;
};

class TqPosixFilePlatform : public TqFilePlatform {
public:
    ~TqPosixFilePlatform() override {}
    bool isFile(const TqString& path) const override;
    bool copy(const TqString& source, const TqString& destination, bool overwrite) override;
    bool getFileMetadata(const TqString& path, TqDateTime& creation, TqDateTime& lastAccess,
                         TqDateTime& lastWrite) override;
    bool setCreationTime(const TqString& path, TqDateTime time) override;
    bool setLastWriteDate(const TqString& path, TqDateTime time) override;
    bool setLastAccessDate(const TqString& path, TqDateTime time) override;
    bool setAllDates(const TqString& path, TqDateTime creation, TqDateTime lastAccess, TqDateTime lastWrite) override;
    bool writeMetadata(const TqString& path, const TqString& key, const TqString& value) override;
    TqString readMetadata(const TqString& path, const TqString& key) override;
};

// The process-wide file backend; never null.
TqFilePlatform* tqFilePlatform();

namespace tq::fs::detail {
// Copies the bytes of one file. With `followLinks` false neither end may be a symbolic link (the
// copy fails instead of reading or writing through it) and the source must be a regular file.
bool copyFileBytes(const TqString& source, const TqString& destination, bool overwrite, bool followLinks);
} // namespace tq::fs::detail
