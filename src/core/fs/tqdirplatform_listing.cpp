/*
 * Lists one directory's entries, filtered by kind and by wildcard name patterns, and walks a
 * directory tree for files whose names match one pattern. listInternal backs both entryList
 * overloads. It compiles the filters first and reports their validity through ok before touching
 * the disk, then reads the directory once and keeps the names that pass the kind and pattern
 * tests. findFiles compiles its single pattern the same way and hands it to recurseFind, which
 * appends full paths depth first. Both compare patterns against bare entry names, never against
 * paths.
 */
#include "core/fs/tqdirplatform.h"

#include "core/fs/tqwildcard.h"
#include "core/base/tqdebug.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Compiles every filter; false (logged) when one is not a valid pattern.
bool compileFilters(const TqList<TqString>& filters, std::vector<TqWildcardPattern>& compiled) {
    // On an invalid filter the entries compiled so far stay in the vector; the caller discards
    // them and returns an empty list. An empty filter list compiles to nothing and counts as
    // valid.
    compiled.reserve(filters.size());
    for (const TqString& filter : filters) {
        compiled.emplace_back(filter);
        if (!compiled.back().isValid()) {
            tqCriticalC("tq.core.fs.tqdir")
                << "Invalid name filter \"" << filter.toStdString() << "\": " << compiled.back().error().toStdString();
            return false;
        }
    }
    return true;
}

bool isDirectoryEntry(const dirent* entry, const std::string& fullPath, bool followLinks) {
    // A known d_type decides on its own, so an entry the system reports as a link is never a
    // directory here, whatever followLinks says; stat or lstat is consulted only for DT_UNKNOWN.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st {};
    const int result = followLinks ? ::stat(fullPath.c_str(), &st) : ::lstat(fullPath.c_str(), &st);
    return result == 0 && S_ISDIR(st.st_mode);
}

bool isDotOrDotDot(const char* name) {
    // Only the exact names "." and ".." match; "..a" or ".hidden" pass through.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Appends the full paths of the matching non-directory entries below `directory` (which ends with
// the separator), depth first. Links are never entered, so a link loop cannot recurse.
void recurseFind(const std::string& directory, const TqWildcardPattern* pattern, TqList<TqString>& out) {
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened contributes nothing, and the walk goes on with its
    // siblings.
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (isDotOrDotDot(entry->d_name))
            continue;
        const std::string full = directory + entry->d_name;
        if (isDirectoryEntry(entry, full, false)) {
            recurseFind(full + "/", pattern, out);
            continue;
        }
        // A null pattern keeps every non-directory entry.
        if (pattern && !pattern->matches(entry->d_name))
            continue;
        out.append(TqString(full));
    }
    ::closedir(dir);
}

} // namespace

TqList<TqString> TqPosixDirPlatform::entryList(const TqString& path, TqFlagSet<EntryType> types) const {
    return listInternal(path, types, TqList<TqString>(), nullptr);
}

TqList<TqString> TqPosixDirPlatform::entryList(const TqString& path, const TqList<TqString>& filters,
                                               TqFlagSet<EntryType> types, bool* ok) const {
    return listInternal(path, types, filters, ok);
}

TqList<TqString> TqPosixDirPlatform::listInternal(const TqString& path, TqFlagSet<EntryType> types,
                                                  const TqList<TqString>& filters, bool* ok) const {
    TqList<TqString> result;
    std::vector<TqWildcardPattern> compiled;
    const bool valid = compileFilters(filters, compiled);
    // ok reflects only the filters: a directory that then fails to open still yields an empty list
    // with ok true.
    if (ok)
        *ok = valid;
    if (!valid)
        return result;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return result;
    std::string prefix = path.toStdString();
    // Entry names are appended to this prefix for the stat fallback, e.g. path "/tmp" gives
    // "/tmp/", and entry "a" is examined as "/tmp/a".
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    const bool wantFiles = types.testFlag(EntryType::Files);
    const bool wantDirectories = types.testFlag(EntryType::Directories);
    while (dirent* entry = ::readdir(dir)) {
        if (isDotOrDotDot(entry->d_name))
            continue;
        // Links are followed here, so where d_type is unknown a link to a directory counts as a
        // directory.
        const bool directory = isDirectoryEntry(entry, prefix + entry->d_name, true);
        // An entry is dropped when its kind was not asked for; with neither flag set nothing is
        // listed.
        if (directory ? !wantDirectories : !wantFiles)
            continue;
        // Filters combine as alternatives: one match is enough, and an empty filter list keeps
        // every entry.
        if (!compiled.empty()) {
            bool matched = false;
            for (const TqWildcardPattern& filter : compiled) {
                if (filter.matches(entry->d_name)) {
                    matched = true;
                    break;
                }
            }
            if (!matched)
                continue;
        }
        // Bare names in readdir order, not full paths.
        result.append(TqString(entry->d_name));
    }
    ::closedir(dir);
    return result;
}

TqList<TqString> TqPosixDirPlatform::findFiles(const TqString& path, const TqString& pattern, bool* ok) const {
    TqList<TqString> result;
    TqWildcardPattern compiled;
    if (!pattern.isEmpty()) {
        compiled = TqWildcardPattern(pattern);
        if (!compiled.isValid()) {
            tqCriticalC("tq.core.fs.tqdir")
                << "Invalid name filter \"" << pattern.toStdString() << "\": " << compiled.error().toStdString();
            if (ok)
                *ok = false;
            return result;
        }
    }
    // ok is set before the walk, so unreadable directories below do not change it.
    if (ok)
        *ok = true;
    // An empty pattern means no filtering; otherwise compiled outlives the walk, so the pointer
    // stays valid throughout.
    recurseFind(normalizeWithSeparator(path).toStdString(), pattern.isEmpty() ? nullptr : &compiled, result);
    return result;
}
