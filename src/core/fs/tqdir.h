#pragma once

#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

// A directory: a path known to name a directory when it was set, kept normalised with a trailing "/".
// Empty until setPath() succeeds; an empty directory lists nothing. Also the helpers that create a
// directory with all its missing parents. A plain value; no locks.
class TqDir {
public:
    TqDir() = default;
    // Starts empty and calls setPath(path).
    explicit TqDir(const TqString& path);

    // Keeps the normalised path when it names a directory; otherwise logs "Error set path failed!"
    // and keeps the previous one. Returns whether the path was taken.
    bool setPath(const TqString& path);
    const TqString& path() const { return path_; }
    TqList<TqString> entryList(TqFlagSet<EntryType> types) const;

    // Creates the directory and every missing parent, one component at a time; true when the whole
    // path is a directory afterwards. False for the empty text or when a component cannot be made
    // (those made before it stay). A relative path is taken against the working directory.
    static bool createPathTree(const TqString& path);
    // createPathTree(), normalising the path first when asked (which changes nothing on this platform,
    // as createPathTree reads backslashes as "/" itself).
    static bool mkpathAbsolute(const TqString& path, bool normalize);

private:
    TqString path_;
};
