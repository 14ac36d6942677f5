/*
 * Answers where each kind of data lives by looking a location up in a 17-row table, asking the
 * process-wide provider for the directory of its provider id and of its fallback ids, and turning
 * the results into "/"-separated paths. writableLocations puts the provider's directory first,
 * then the fallbacks, then home when all are empty. In test mode it instead returns one created
 * directory per display name below a test root that is built once under a mutex and reused. The
 * test-mode switch is a relaxed atomic flag.
 */
#include "core/fs/tqstandardpaths.h"

#include "core/fs/tqdirplatform.h"
#include "core/fs/tqstandardlocationprovider.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// One table row: the display name, the provider id of the primary directory, and the first
// fallbackCount ids of fallbacks, asked in order.
struct LocationEntry {
    const char* displayName;
    TqStandardLocationId providerId;
    int fallbackCount;
    TqStandardLocationId fallbacks[4];
};

constexpr TqStandardLocationId kFontsProviderId = 30;
constexpr TqStandardLocationId kHomeProviderId = 6;

// Indexed by the StandardLocation value, so rows follow the enum order (Pictures is row 2 with
// provider id 4). With the POSIX provider every id from 8 on yields HOME, so Data's three
// fallbacks collapse: HOME=/home/u gives the single candidate "/home/u".
constexpr LocationEntry kLocations[17] = {
    {"Desktop", 0, 0, {}},
    {"Documents", 1, 0, {}},
    {"Pictures", 4, 0, {}},
    {"Music", 3, 0, {}},
    {"Videos", 5, 0, {}},
    {"Downloads", 2, 0, {}},
    {"Applications", 24, 4, {24, 25, 26, 27}},
    {"Fonts", kFontsProviderId, 0, {}}, // its fallback is the provider's directory joined with "Fonts"
    {"Home", kHomeProviderId, 0, {}},
    {"Temporary", 7, 0, {}},
    {"Data", 8, 3, {8, 9, 10}},
    {"Config", 12, 0, {}},
    {"Application Data", 8, 2, {10, 9}},
    {"Application Config", 12, 2, {12, 9}},
    {"Application Local Data", 9, 1, {9}},
    {"Cache", 11, 2, {11, 9}},
    {"Runtime", 7, 0, {}},
};

// Any value outside 0..16 gives null, which callers turn into "Unknown", the home id or an empty
// list.
const LocationEntry* entryOf(TqStandardPaths::StandardLocation location) {
    const int index = static_cast<int>(location);
    return index >= 0 && index < 17 ? &kLocations[index] : nullptr;
}

// Function-local statics, so each object exists before its first use whatever the order of static
// initialisation.
std::atomic<bool>& testModeEnabledFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

TqString& testRootStorage() {
    static TqString root;
    return root;
}

std::mutex& testRootMutex() {
    static std::mutex mutex;
    return mutex;
}

bool isDirectory(const TqString& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// With HOME unset, h is "/" and Desktop becomes "//Desktop"; with HOME empty it becomes
// "/Desktop". Id 6 and every unlisted id give h itself.
TqString TqPosixStandardLocationProvider::standardLocation(TqStandardLocationId id) const {
    const char* home = std::getenv("HOME");
    const TqString h = home ? TqString(home) : TqString("/");
    switch (id) {
    case 0:
        return h + "/Desktop";
    case 1:
        return h + "/Documents";
    case 2:
        return h + "/Downloads";
    case 3:
        return h + "/Music";
    case 4:
        return h + "/Pictures";
    case 5:
        return h + "/Videos";
    case 7:
        return "/tmp";
    default:
        return h;
    }
}

TqString TqPosixStandardLocationProvider::convertPath(const TqString& path, TqStandardPathType type) const {
    TqString converted = path;
    if (type == 0 || type == 1)
        converted.replace("/", "\\");
    else
        converted.replace("\\", "/");
    return converted;
}

TqStandardLocationProvider* tqStandardLocationProvider() {
    static TqPosixStandardLocationProvider provider;
    return &provider;
}

bool TqStandardPaths::isTestModeEnabled() {
    return testModeEnabledFlag().load(std::memory_order_relaxed);
}

void TqStandardPaths::setTestModeEnabled(bool enabled) {
    testModeEnabledFlag().store(enabled, std::memory_order_relaxed);
}

TqString TqStandardPaths::displayName(StandardLocation location) {
    const LocationEntry* entry = entryOf(location);
    return entry ? TqString(entry->displayName) : TqString("Unknown");
}

// Form 2 means "/" separators; an empty path is returned without asking the provider.
TqString TqStandardPaths::normalizeForPlatform(const TqString& path) {
    if (path.isEmpty())
        return path;
    return tqStandardLocationProvider()->convertPath(path, 2);
}

// A trailing "/" or "\\" on a counts as a separator too, so joining "x/" and "y" gives "x/y", not
// "x//y".
TqString TqStandardPaths::joinPath(const TqString& a, const TqString& b) {
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    const TqString separator = tqDirPlatform()->pathSeparator();
    if (a.endsWith("/") || a.endsWith("\\") || a.endsWith(separator))
        return a + b;
    return a + separator + b;
}

// Keeps first-seen order and drops empties and repeats, which the best-first lists rely on.
void TqStandardPaths::appendUnique(TqList<TqString>& list, const TqString& path) {
    if (!path.isEmpty() && !list.contains(path))
        list.append(path);
}

// In test mode the path, such as <test root>/Documents, is only computed here; writableLocations
// creates it.
TqString TqStandardPaths::resolveLocation(StandardLocation location) {
    if (isTestModeEnabled())
        return joinPath(testRootPath(), displayName(location));
    return providerLocation_(location);
}

TqString TqStandardPaths::providerLocation_(StandardLocation location) {
    const LocationEntry* entry = entryOf(location);
    return tqStandardLocationProvider()->standardLocation(entry ? entry->providerId : kHomeProviderId);
}

// Fonts has no table fallbacks; its one fallback is the provider's id-30 directory plus "Fonts",
// which on POSIX normalises to $HOME/Fonts. An unknown location gives an empty list.
TqList<TqString> TqStandardPaths::fallbackLocations(StandardLocation location) {
    TqList<TqString> result;
    TqStandardLocationProvider* provider = tqStandardLocationProvider();
    if (location == Fonts) {
        const TqString directory = provider->standardLocation(kFontsProviderId);
        if (!directory.isEmpty())
            appendUnique(result, normalizeForPlatform(joinPath(directory, "Fonts")));
        return result;
    }
    const LocationEntry* entry = entryOf(location);
    if (!entry)
        return result;
    for (int i = 0; i < entry->fallbackCount; ++i) {
        const TqString directory = provider->standardLocation(entry->fallbacks[i]);
        if (!directory.isEmpty())
            appendUnique(result, normalizeForPlatform(directory));
    }
    return result;
}

// Test mode ignores the platform and returns one directory, created here if missing; a failed
// creation is not reported.
TqList<TqString> TqStandardPaths::writableLocations(StandardLocation location) {
    if (isTestModeEnabled()) {
        TqList<TqString> result;
        const TqString path = joinPath(testRootPath(), displayName(location));
        ensureDirectory(path);
        appendUnique(result, normalizeForPlatform(path));
        return result;
    }
    return platformLocations_(location);
}

// With HOME=/home/u, Cache asks ids 11, then 11 and 9, all /home/u, so the list is ["/home/u"];
// Fonts gives ["/home/u", "/home/u/Fonts"]. Home is added only when every earlier candidate was
// empty.
TqList<TqString> TqStandardPaths::platformLocations_(StandardLocation location) {
    TqList<TqString> result;
    appendUnique(result, normalizeForPlatform(providerLocation_(location)));
    for (const TqString& fallback : fallbackLocations(location))
        appendUnique(result, fallback);
    if (result.isEmpty())
        appendUnique(result, normalizeForPlatform(providerLocation_(Home)));
    return result;
}

TqString TqStandardPaths::writableLocation(StandardLocation location) {
    const TqList<TqString> locations = writableLocations(location);
    return locations.isEmpty() ? TqString() : locations.front();
}

// Builds the path component by component, creating each missing one and stopping silently at the
// first mkdir failure. For "/a//b" the component goes "/", "/a", skips the empty segment, then
// "/a/b"; a relative path starts empty.
void TqStandardPaths::ensureDirectory(const TqString& path) {
    if (path.isEmpty())
        return;
    const TqString n = normalizeForPlatform(path);
    if (isDirectory(n))
        return;
    TqString component = n.startsWith("/") ? TqString("/") : TqString();
    for (const TqString& segment : n.split('/')) {
        if (segment.isEmpty())
            continue;
        if (!component.isEmpty() && !component.endsWith("/"))
            component += "/";
        component += segment;
        if (!isDirectory(normalizeForPlatform(component)) && !tqDirPlatform()->mkdir(normalizeForPlatform(component)))
            return;
    }
}

// The root is fixed on the first call and kept for the process, even if HOME changes or creating
// it fails. It uses platformLocations_ because writableLocations in test mode would call back here
// and lock the mutex again. With no temporary or home directory the root is
// "./TqStandardPathsTest/TqStandardPathsTest".
TqString TqStandardPaths::testRootPath() {
    std::lock_guard<std::mutex> lock(testRootMutex());
    TqString& root = testRootStorage();
    if (!root.isEmpty())
        return root;
    // The base is the location as it resolves outside test mode.
    const TqList<TqString> temporary = platformLocations_(Temporary);
    TqString base = temporary.isEmpty() ? TqString() : temporary.front();
    if (base.isEmpty()) {
        const TqList<TqString> home = platformLocations_(Home);
        base = home.isEmpty() ? TqString() : home.front();
    }
    if (base.isEmpty())
        base = "./TqStandardPathsTest";
    root = joinPath(base, "TqStandardPathsTest");
    ensureDirectory(root);
    return root;
}
