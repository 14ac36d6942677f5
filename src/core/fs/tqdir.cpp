/*
 * TqDir keeps a directory path that was checked through the platform backend and stored with a
 * trailing separator. createPathTree builds a path by walking its components and creating each
 * missing one, stopping at the first failure.
 */
#include "core/fs/tqdir.h"

#include "core/fs/tqdirplatform.h"
#include "core/base/tqdebug.h"

#include <sys/stat.h>

TqDir::TqDir(const TqString& path) {
    setPath(path);
}

bool TqDir::setPath(const TqString& path) {
    TqDirPlatform* platform = tqDirPlatform();
    TqString normalized = platform->normalizePath(path);
    // stat follows links, so a link to a directory is accepted; on failure path_ keeps its earlier
    // value.
    if (!platform->isDirectory(normalized)) {
        tqCriticalC("tq.core.fs.tqdir") << "Error set path failed!";
        return false;
    }
    const TqString separator = platform->pathSeparator();
    if (!normalized.endsWith(separator))
        normalized += separator;
    path_ = normalized;
    return true;
}

TqList<TqString> TqDir::entryList(TqFlagSet<EntryType> types) const {
    if (path_.isEmpty())
        return TqList<TqString>();
    return tqDirPlatform()->entryList(path_, types);
}

bool TqDir::createPathTree(const TqString& path) {
    if (path.isEmpty())
        return false;
    TqString p = path;
    p.replace("\\", "/");
    // Trailing slashes go but a lone "/" stays; "a/b//" becomes "a/b".
    while (p.size() > 1 && p.endsWith("/"))
        p = p.left(int(p.size()) - 1);
    TqDirPlatform* platform = tqDirPlatform();
    // The leading "/" seeds the prefix, so an absolute path stays absolute; split's empty first
    // segment is skipped.
    TqString prefix = p.startsWith("/") ? TqString("/") : TqString();
    for (const TqString& segment : p.split('/')) {
        if (segment.isEmpty())
            continue;
        if (!prefix.isEmpty() && !prefix.endsWith("/"))
            prefix += "/";
        prefix += segment;
        const TqString n = platform->normalizePath(prefix);
        struct stat st {};
        // An existing directory, or a link to one, is left alone; a file in the way makes mkdir
        // fail.
        if ((::stat(n.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) && !platform->mkdir(n))
            return false;
    }
    return true;
}

bool TqDir::mkpathAbsolute(const TqString& path, bool normalize) {
    return createPathTree(normalize ? tqDirPlatform()->normalizePath(path) : path);
}
