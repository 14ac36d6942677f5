#pragma once

#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

// Where data of a given kind lives on this platform. A location maps to a provider id; the
// provider's directory comes first, then the location's fallback directories, and the home directory
// when nothing else is known. Nothing is cached: a change of the environment shows in the next call.
// Every operation is static and may run on any thread; none reports an error (an unknown directory
// is the empty text and drops out of the lists).
//
// In test mode (off unless switched on) the locations are directories below a private test tree,
// "TqStandardPathsTest" in the temporary directory, one per display name, created on demand.
class TqStandardPaths {
public:
    enum StandardLocation : int {
        Desktop = 0,
        Documents = 1,
        Pictures = 2,
        Music = 3,
        Videos = 4,
        Downloads = 5,
        Applications = 6,
        Fonts = 7,
        Home = 8,
        Temporary = 9,
        Data = 10,
        Config = 11,
        ApplicationData = 12,
        ApplicationConfig = 13,
        ApplicationLocalData = 14,
        Cache = 15,
        Runtime = 16,
    };

    TqStandardPaths() = delete;

    // Candidate directories, best first, without duplicates or empty entries.
    static TqList<TqString> writableLocations(StandardLocation location);
    // The first candidate, or the empty text.
    static TqString writableLocation(StandardLocation location);
    // The primary directory as the provider gives it (not normalised, possibly empty).
    static TqString resolveLocation(StandardLocation location);
    // "Unknown" for a value outside the table.
    static TqString displayName(StandardLocation location);
    // The path in the platform's separator form; nothing else changes.
    static TqString normalizeForPlatform(const TqString& path);
    // a + "/" + b, without the separator when a already ends with one; the other text when one is
    // empty. Nothing is trimmed or collapsed.
    static TqString joinPath(const TqString& a, const TqString& b);
    // Creates the directory with its missing parents; fails silently (callers test the directory).
    static void ensureDirectory(const TqString& path);
    static TqString testRootPath();
    static TqList<TqString> fallbackLocations(StandardLocation location);

    static bool isTestModeEnabled();
    static void setTestModeEnabled(bool enabled);

private:
    static void appendUnique(TqList<TqString>& list, const TqString& path);
    // The provider's directory and the candidate list as they are outside test mode.
    static TqString providerLocation_(StandardLocation location);
    static TqList<TqString> platformLocations_(StandardLocation location);
};
