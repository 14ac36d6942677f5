#pragma once

#include "core/types/tqstring.h"

// A platform's directory for each kind of location. Ids 0 to 7: desktop, documents, downloads,
// music, pictures, videos, home, temporary; the standard locations ask for further ids (8 to 12,
// 24 to 27, 30), which a platform without them answers with the empty text.
using TqStandardLocationId = int;
// The separator form convertPath produces: 0 and 1 backslashes, 2 and above "/".
using TqStandardPathType = int;

class TqStandardLocationProvider {
public:
    virtual ~TqStandardLocationProvider() = default;
    // The directory of an id, or the empty text when the platform has none.
    virtual TqString standardLocation(TqStandardLocationId id) const = 0;
    virtual TqString convertPath(const TqString& path, TqStandardPathType type) const = 0;
};

// Everything derives from "HOME" (read on every call; "/" when unset, used as it stands when empty):
// six media folders below it, "/tmp" for temporary data, the home directory for every other id.
class TqPosixStandardLocationProvider : public TqStandardLocationProvider {
public:
    ~TqPosixStandardLocationProvider() override {}
    TqString standardLocation(TqStandardLocationId id) const override;
    TqString convertPath(const TqString& path, TqStandardPathType type) const override;
};

// The process-wide provider; never null.
TqStandardLocationProvider* tqStandardLocationProvider();
