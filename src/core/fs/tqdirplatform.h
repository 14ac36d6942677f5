#pragma once

#include "core/types/tqentrytype.h"
#include "core/types/tqflagset.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

// The one place where the framework touches directories and path text. Stateless; one process-wide
// instance (tqDirPlatform()), usable from any thread. Paths are "/"-separated texts; backslashes
// read as "/" where a path is normalised. Failures show only in results (false, an empty text or
// list, the input returned unchanged); nothing throws.
//
// Relative paths are taken against the process's working directory, which nothing here locks.
// Removal and copy never follow a symbolic link below the path they are given: a link is removed or
// copied as a link.
class TqDirPlatform {
public:
    virtual ~TqDirPlatform() = default;

    // stat succeeds (links followed).
    virtual bool exists(const TqString& path) const = 0;
    virtual bool isDirectory(const TqString& path) const = 0;
    // Backslashes become "/"; nothing else changes (no "." or ".." folding, separators kept).
    virtual TqString normalizePath(const TqString& path) const = 0;
    virtual TqString pathSeparator() const = 0;
    // Names of the directory's entries, unsorted, "." and ".." left out; Files selects every entry
    // that is not a directory (links included), Directories the directories. A directory that
    // cannot be read gives an empty list.
    virtual TqList<TqString> entryList(const TqString& path, TqFlagSet<EntryType> types) const = 0;
    // The same, keeping only names that match one of the wildcard filters (none: every name). A
    // filter that is not a valid pattern makes the call fail: an empty list, *ok false and an error
    // line. *ok is true otherwise, also for a directory that cannot be read.
    virtual TqList<TqString> entryList(const TqString& path, const TqList<TqString>& filters,
                                       TqFlagSet<EntryType> types, bool* ok = nullptr) const = 0;
    // Full paths of the non-directory entries of the whole tree whose names match `pattern` (an
    // empty pattern matches all), depth first; each begins with the normalised `path` and "/". Links
    // to directories are not entered. An invalid pattern fails as for entryList.
    virtual TqList<TqString> findFiles(const TqString& path, const TqString& pattern, bool* ok = nullptr) const = 0;
    // The resolved absolute path; the input unchanged when some component does not exist.
    virtual TqString absolutePath(const TqString& path) const = 0;
    // The working directory with a trailing "/", or the empty text when it cannot be read.
    virtual TqString currentPath() const = 0;
    // Creates every missing component (mode 0755 less the umask); true when the path is a directory
    // afterwards.
    virtual bool mkdir(const TqString& path) const = 0;
    // Removes the path and everything below it, as much as can be removed; true when the path itself
    // is gone. A path that is a symbolic link loses the link only.
    virtual bool removeRecursively(const TqString& path) const = 0;
    // Creates the destination and copies the source's tree into it, overwriting same-named files:
    // directories and regular files are copied, symbolic links are made again as links, other
    // entries are skipped. Failed entries are skipped without notice. False when the destination
    // cannot be made, the source cannot be read, or the destination lies inside the source.
    virtual bool copyDirectory(const TqString& source, const TqString& destination) const = 0;
};

class TqPosixDirPlatform : public TqDirPlatform {
public:
    ~TqPosixDirPlatform() override {}
    bool exists(const TqString& path) const override;
    bool isDirectory(const TqString& path) const override;
    TqString normalizePath(const TqString& path) const override;
    TqString pathSeparator() const override;
    TqList<TqString> entryList(const TqString& path, TqFlagSet<EntryType> types) const override;
    TqList<TqString> entryList(const TqString& path, const TqList<TqString>& filters, TqFlagSet<EntryType> types,
                               bool* ok = nullptr) const override;
    TqList<TqString> findFiles(const TqString& path, const TqString& pattern, bool* ok = nullptr) const override;
    TqString absolutePath(const TqString& path) const override;
    TqString currentPath() const override;
    bool mkdir(const TqString& path) const override;
    bool removeRecursively(const TqString& path) const override;
    bool copyDirectory(const TqString& source, const TqString& destination) const override;

    // normalizePath() with the separator at the end; "/" for the empty text.
    TqString normalizeWithSeparator(const TqString& path) const;

private:
    bool removeRecursiveInternal(const TqString& path) const;
    void copyEntries_(int sourceFd, const TqString& source, const TqString& destination) const;
    TqList<TqString> listInternal(const TqString& path, TqFlagSet<EntryType> types, const TqList<TqString>& filters,
                                  bool* ok) const;
};

// The process-wide directory backend; never null.
TqDirPlatform* tqDirPlatform();
