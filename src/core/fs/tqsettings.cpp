/*
 * Keeps application settings as one JSON file under the user's configuration directory. Values
 * live in values_, a sorted map from slash-separated keys (group path, then key) to JSON values.
 * setValue and remove change it and mark it dirty, and sync or the destructor write it back.
 * Loading flattens nested JSON objects into those keys; saving rebuilds the nesting and hands the
 * text to replaceFileAt. loadState_ carries what the load found over to the save: an unreadable
 * file is never overwritten, and an unparsable one is hard-linked aside before the new file
 * replaces it.
 */
#include "core/fs/tqsettings.h"

#include "core/fs/tqfilereplace.h"
#include "core/fs/tqstandardpaths.h"
#include "core/base/tqdebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bounds the kept names to ".corrupt" and ".corrupt.1" through ".corrupt.99".
constexpr int kMaxKeptCopies = 100;

TqString withForwardSlashes(const TqString& path) {
    TqString result = path;
    // Edits the copy's characters in place through str().
    for (char& c : result.str()) {
        if (c == '\\')
            c = '/';
    }
    return result;
}

TqString lastComponent(const TqString& path) {
    // e.g. "/cfg/app/settings.json" gives "settings.json"; a path without "/" comes back whole.
    const long long slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(static_cast<int>(slash + 1));
}

TqString errorText(int error) {
    return TqString(std::strerror(error));
}

// The whole file, or false with errno set. O_NONBLOCK keeps a FIFO planted in the file's place from
// blocking the caller; the descriptor must turn out to be a regular file.
bool readWholeFile(const TqString& path, std::string& text, struct stat& info) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    int error = 0;
    // fstat on the opened descriptor fills info, so the device and inode recorded later belong to
    // the file actually read.
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return false;
    }
    char buffer[4096]; // small: settings may be used on a fiber's stack
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is kept across close so the caller logs the read's own error.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

template <typename T> bool holds(const TqAny& value) {
    // An exact type match: int and long are different types here, each with its own branch.
    return value.typeName() == TqAny::typeNameOf<T>();
}

template <typename T> TqJsonValue unsignedToJson(T number) {
    // Values above INT64_MAX are stored as decimal text, so 18446744073709551615 becomes the
    // string "18446744073709551615" and reads back as a string, not a number.
    if (static_cast<unsigned long long>(number) >
        static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        return TqJsonValue(TqString::number(static_cast<unsigned long long>(number)));
    return TqJsonValue(static_cast<long long>(number));
}

} // namespace

TqSettings::TqSettings(const TqString& organisation, const TqString& application)
    : organisation_(organisation), application_(application) {
    // Each fallback applies only when the previous location came back empty.
    TqString base = TqStandardPaths::writableLocation(TqStandardPaths::ApplicationConfig);
    if (base.isEmpty())
        base = TqStandardPaths::writableLocation(TqStandardPaths::ApplicationData);
    if (base.isEmpty())
        base = TqStandardPaths::writableLocation(TqStandardPaths::Home);
    const TqString org = organisation.isEmpty() ? sanitizeName("TqCore") : sanitizeName(organisation);
    const TqString app = application.isEmpty() ? sanitizeName("Application") : sanitizeName(application);
    // e.g. base "/home/u/.config", organisation " Org " and application "a/b" give
    // "/home/u/.config/Org/a_b".
    const TqString dir = joinPath(joinPath(base, org), app);
    ensureDirectory(dir);
    filePath_ = joinPath(dir, "settings.json");
    // Loads at once; a load failure is kept in loadState_ rather than reported to the caller.
    loadFromDisk();
}

TqSettings::~TqSettings() {
    // Unsaved changes are written on destruction; a failed save is only logged.
    if (dirty_)
        saveToDisk();
}

TqString TqSettings::sanitizeName(const TqString& name) {
    if (name.isEmpty())
        return name;
    // Trimmed first, then both kinds of slash become "_", so a name stays a single directory
    // level.
    TqString result = name.trimmed();
    for (char& c : result.str()) {
        if (c == '\\' || c == '/')
            c = '_';
    }
    return result;
}

TqString TqSettings::joinPath(const TqString& a, const TqString& b) {
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    // Avoids doubling the separator: ("a/", "b") and ("a", "b") both give "a/b".
    if (a.endsWith("/") || a.endsWith("\\"))
        return a + b;
    return a + "/" + b;
}

TqString TqSettings::parentDirectory(const TqString& path) {
    TqString p = withForwardSlashes(path);
    // A lone "/" keeps its slash, while "/home//u/f.json/" is trimmed to "/home//u/f.json" before
    // splitting.
    while (p.size() > 1 && p.endsWith("/"))
        p.str().pop_back();
    const TqList<TqString> pieces = p.split('/');
    if (pieces.size() <= 1)
        return TqString();
    TqString result;
    bool first = true;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        // Empty pieces from doubled or leading slashes are skipped.
        if (pieces[i].isEmpty())
            continue;
        if (!first)
            result += "/";
        result += pieces[i];
        first = false;
    }
    // Restores the root lost with the empty first piece: "/home//u/f.json" gives "/home/u",
    // "/f.json" gives "/", and "f.json" gives the empty text.
    return p.startsWith("/") ? TqString("/") + result : result;
}

void TqSettings::ensureDirectory(const TqString& path) {
    TqStandardPaths::ensureDirectory(path);
}

TqString TqSettings::canonicalKey(const TqString& key) const {
    const TqString t = key.trimmed();
    TqString g;
    // e.g. groups ["ui", "win"] and key " size " give "ui/win/size"; slashes inside the key are
    // kept as written.
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        if (i > 0)
            g += "/";
        g += groups_[i];
    }
    if (g.isEmpty())
        return t;
    if (t.isEmpty())
        return g;
    return g + "/" + t;
}

TqAny TqSettings::value(const TqString& key, const TqAny& defaultValue) const {
    if (key.isEmpty())
        return defaultValue;
    auto it = values_.find(canonicalKey(key));
    if (it == values_.end())
        return defaultValue;
    // Goes through jsonToAny, so a stored integer comes back as a double.
    return jsonToAny(it->second);
}

void TqSettings::setValue(const TqString& key, const TqAny& value) {
    if (key.isEmpty())
        return;
    // Replaces any earlier value under the same full key, even one of another type.
    values_[canonicalKey(key)] = anyToJson_(value);
    dirty_ = true;
}

void TqSettings::remove(const TqString& key) {
    if (key.isEmpty())
        return;
    const TqString k = canonicalKey(key);
    const TqString below = k + "/";
    bool removed = false;
    // All keys that start with k form one contiguous run from lower_bound in the sorted map, so
    // the loop stops at the first key outside that run.
    for (auto it = values_.lower_bound(k); it != values_.end();) {
        if (it->first == k || it->first.startsWith(below)) {
            it = values_.erase(it);
            removed = true;
        } else if (it->first.startsWith(k)) {
            ++it; // "ab" or "a.b" sorts between "a" and "a/..."; it stays
        } else {
            break;
        }
    }
    // A key that matched nothing leaves the settings clean.
    if (removed)
        dirty_ = true;
}

bool TqSettings::contains(const TqString& key) const {
    if (key.isEmpty())
        return false;
    return values_.contains(canonicalKey(key));
}

void TqSettings::beginGroup(const TqString& prefix) {
    const TqString trimmed = prefix.trimmed();
    // An empty or blank prefix pushes nothing.
    if (!trimmed.isEmpty())
        groups_.append(trimmed);
}

void TqSettings::endGroup() {
    // Without an open group this does nothing.
    if (!groups_.isEmpty())
        groups_.removeLast();
}

bool TqSettings::sync() {
    // True without touching the disk when nothing has changed.
    return !dirty_ || saveToDisk();
}

TqJsonValue TqSettings::anyToJson_(const TqAny& value) {
    // An empty TqAny becomes JSON null.
    if (value.typeName().empty())
        return TqJsonValue();
    // Exact types are tried before any conversion, so a value that could also convert keeps its
    // own JSON kind.
    if (holds<bool>(value))
        return TqJsonValue(value.get<bool>());
    if (holds<int>(value))
        return TqJsonValue(value.get<int>());
    if (holds<double>(value))
        return TqJsonValue(value.get<double>());
    if (holds<float>(value))
        return TqJsonValue(static_cast<double>(value.get<float>()));
    if (holds<TqString>(value))
        return TqJsonValue(value.get<TqString>());
    if (holds<std::string>(value))
        return TqJsonValue(value.get<std::string>());
    if (holds<TqJsonObject>(value))
        return TqJsonValue(value.get<TqJsonObject>());
    if (holds<TqJsonArray>(value))
        return TqJsonValue(value.get<TqJsonArray>());
    // Integers of the other widths: callers keep times in 64-bit milliseconds and counters unsigned.
    if (holds<long long>(value))
        return TqJsonValue(value.get<long long>());
    if (holds<long>(value))
        return TqJsonValue(static_cast<long long>(value.get<long>()));
    if (holds<short>(value))
        return TqJsonValue(static_cast<long long>(value.get<short>()));
    if (holds<unsigned int>(value))
        return unsignedToJson(value.get<unsigned int>());
    if (holds<unsigned long>(value))
        return unsignedToJson(value.get<unsigned long>());
    if (holds<unsigned long long>(value))
        return unsignedToJson(value.get<unsigned long long>());
    if (holds<unsigned short>(value))
        return unsignedToJson(value.get<unsigned short>());
    // Other types are converted, preferring a JSON value and then text; anything else becomes
    // null.
    if (value.canConvert<TqJsonValue>())
        return value.convert<TqJsonValue>().get<TqJsonValue>();
    if (value.canConvert<TqString>())
        return TqJsonValue(value.convert<TqString>().get<TqString>());
    if (value.canConvert<std::string>())
        return TqJsonValue(value.convert<std::string>().get<std::string>());
    return TqJsonValue();
}

TqAny TqSettings::jsonToAny(const TqJsonValue& value) {
    switch (value.type()) {
    case TqJsonValue::Bool:
        return TqAny(value.toBool());
    case TqJsonValue::Integer:
    // Integers widen to double: a stored 42 reads back as 42.0.
    case TqJsonValue::Double:
        return TqAny(value.toDouble());
    case TqJsonValue::String:
        return TqAny(value.toString());
    case TqJsonValue::Object:
        return TqAny(value.toObject());
    case TqJsonValue::Array:
        return TqAny(value.toArray());
    case TqJsonValue::Null:
        break;
    }
    return TqAny();
}

void TqSettings::buildJsonTree(const TqString& key, const TqJsonValue& value, TqJsonDocument& tree) {
    // Empty pieces ("a//b", a leading "/") are skipped; a key without any piece is not written.
    TqString path;
    // e.g. "ui//win/" becomes "ui/win".
    for (const TqString& piece : withForwardSlashes(key).split('/')) {
        if (piece.isEmpty())
            continue;
        if (!path.isEmpty())
            path += "/";
        path += piece;
    }
    if (path.isEmpty())
        return;
    // find() turns every non-object on the way into an object, as the tree needs.
    tree.find(path) = value;
}

void TqSettings::flattenJson(const TqString& prefix, const TqJsonValue& value, TqMap<TqString, TqJsonValue>& map) {
    // An explicit stack: the reader accepts deep nesting and settings may be used on a fiber's stack.
    std::vector<std::pair<TqString, TqJsonValue>> pending;
    // Keys are built as the stack unwinds, so {"ui":{"w":3}} gives "ui/w" = 3; arrays are stored
    // whole, as leaves.
    pending.emplace_back(prefix, value);
    while (!pending.empty()) {
        auto [key, node] = std::move(pending.back());
        pending.pop_back();
        if (!node.isObject()) {
            map[key] = std::move(node);
            continue;
        }
        // An empty object pushes nothing, so its key vanishes from the map.
        for (auto& [name, child] : node.toObject())
            pending.emplace_back(key.isEmpty() ? name : key + "/" + name, std::move(child));
    }
}

bool TqSettings::loadFromDisk() {
    // The state is reset first, so every return below leaves a consistent, possibly empty, map.
    values_.clear();
    dirty_ = false;
    loadState_ = LoadState_::Clean;
    const TqString p = withForwardSlashes(filePath_);
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) {
        // A missing file, or a path whose parent is not a directory, is treated as a first start:
        // empty settings and nothing to protect.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        tqCriticalC("tq.core.fs.tqsettings")
            << "Settings file " << filePath_ << " cannot be examined: " << errorText(errno);
        // Unreadable makes saveToDisk refuse, so settings that exist but could not be read are not
        // replaced by defaults.
        loadState_ = LoadState_::Unreadable;
        return false;
    }
    // A directory in the file's place loads as empty.
    if (S_ISDIR(info.st_mode))
        return true;
    std::string text;
    if (!readWholeFile(p, text, info)) {
        tqCriticalC("tq.core.fs.tqsettings") << "Settings file " << filePath_ << " cannot be read: " << errorText(errno)
                                             << "; it will not be overwritten";
        loadState_ = LoadState_::Unreadable;
        return false;
    }
    // An empty file means empty settings, not a parse failure.
    if (text.empty())
        return true;
    const TqJsonDocument document = TqJsonDocument::fromJson(text, TqString());
    if (!document.root().isObject()) {
        tqCriticalC("tq.core.fs.tqsettings")
            << "Settings file " << filePath_ << " does not hold a JSON object; it loads as empty and is kept "
            << "aside at the next save";
        loadState_ = LoadState_::Unparsable;
        // The device and inode identify this exact file, so the save keeps a copy only if that
        // same file is still in place.
        badDevice_ = info.st_dev;
        badInode_ = info.st_ino;
        return false;
    }
    flattenJson(TqString(), document.root(), values_);
    return true;
}

bool TqSettings::keepUnparsableFile_(int dirFd, const TqString& directory, const TqString& name) {
    struct stat info {};
    // A link in the file's place is examined itself. A missing file has nothing to keep, and the
    // save may go on.
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (info.st_dev != badDevice_ || info.st_ino != badInode_)
        return true; // replaced since the load: that newer file is not the one that failed
    for (int i = 0; i < kMaxKeptCopies; ++i) {
        const TqString copy = name + ".corrupt" + (i == 0 ? TqString() : TqString(".") + TqString::number(i));
        // A hard link keeps the bad bytes under a new name without copying them; the later rename
        // only removes the old name.
        if (::linkat(dirFd, name.c_str(), dirFd, copy.c_str(), 0) == 0) {
            tqWarningC("tq.core.fs.tqsettings") << "Unparsable settings file kept as " << joinPath(directory, copy);
            return true;
        }
        // EEXIST moves on to the next name; any other error stops the save so the unparsable file
        // is not lost.
        if (errno != EEXIST) {
            tqCriticalC("tq.core.fs.tqsettings")
                << "Cannot keep unparsable settings file " << filePath_ << ": " << errorText(errno);
            return false;
        }
    }
    tqCriticalC("tq.core.fs.tqsettings") << "Cannot keep unparsable settings file " << filePath_
                                         << ": too many kept copies";
    return false;
}

bool TqSettings::saveToDisk() {
    // The flat keys are rebuilt into nested objects before the text is generated.
    TqJsonDocument tree{TqJsonObject()};
    for (const auto& [key, value] : values_)
        buildJsonTree(key, value, tree);
    TqString text;
    tree.generateJson(tree.root(), text, false, 0, TqString());

    ensureDirectory(parentDirectory(filePath_));
    // A settings file that is a symbolic link (kept elsewhere on purpose) is replaced where it points.
    TqString target = withForwardSlashes(filePath_);
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Only a link in the last component is resolved. If it cannot be resolved, the link path
        // stays and the rename replaces the link itself.
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            target = TqString(resolved);
            std::free(resolved);
        }
    }
    const TqString directory = parentDirectory(target);
    const TqString name = lastComponent(target);
    // Checked before any directory is opened, so nothing on disk is touched beyond the directory
    // creation above.
    if (loadState_ == LoadState_::Unreadable) {
        tqCriticalC("tq.core.fs.tqsettings")
            << "Not saving settings file " << filePath_ << ": it could not be read when loaded";
        return false;
    }
    const int dirFd = tq::fs::detail::openDirectory(directory, false);
    if (dirFd < 0) {
        tqCriticalC("tq.core.fs.tqsettings")
            << "Unable to save settings file " << filePath_ << ": " << errorText(errno);
        return false;
    }
    // The unparsable file must be kept aside before replaceFileAt renames over it.
    if (loadState_ == LoadState_::Unparsable && !keepUnparsableFile_(dirFd, directory, name)) {
        ::close(dirFd);
        return false;
    }
    tq::fs::detail::ReplaceOptions options;
    struct stat existing {};
    // Keep the permission bits someone gave the file (a user may have narrowed them).
    if (::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
        options.exactMode = existing.st_mode & 07777;
    tq::fs::detail::ReplaceFailure failure;
    const bool written = tq::fs::detail::replaceFileAt(dirFd, name, text.data(), text.size(), options, &failure);
    ::close(dirFd);
    if (!written) {
        tqCriticalC("tq.core.fs.tqsettings")
            << "Unable to save settings file " << filePath_ << ": " << errorText(failure.error);
        return false;
    }
    // Clean means the next save neither refuses nor keeps another copy.
    loadState_ = LoadState_::Clean;
    dirty_ = false;
    return true;
}
