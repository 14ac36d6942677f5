/*
 * Reads, writes and compares the JSON configuration documents. Loading accepts only a file whose
 * text parses to a JSON object; loadReported_locked_ adds a warning and the unloadable flag that
 * keepUnloadableUserFile_locked_ later acts on by linking the bad file aside before it is
 * replaced. Writing masks secrets in a copy, then replaces the file through a descriptor of its
 * directory. jsonDeepEqual_ compares values structurally, sending numbers through numbersEqual so
 * that an integer and a double of the same whole value match.
 */
#include "core/fs/tqdir.h"
#include "core/fs/tqfile.h"
#include "core/fs/tqfileplatform.h"
#include "core/fs/tqfilereplace.h"
#include "core/base/tqdebug.h"
#include "core/remoteobject/tqremoteobject.h"
#include "core/types/tqjsonarray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

struct SplitPath {
    TqString directory;
    TqString name;
};

// Splits at the last "/" after turning backslashes into "/": "a\b/c.json" gives directory "a/b"
// and name "c.json", while a bare "c.json" gives an empty directory.
SplitPath splitPath(const TqString& path) {
    std::string s = path.toStdString();
    for (char& c : s)
        if (c == '\\')
            c = '/';
    const std::size_t slash = s.rfind('/');
    if (slash == std::string::npos)
        return {TqString(), TqString(s)};
    return {TqString(s.substr(0, slash)), TqString(s.substr(slash + 1))};
}

// A double that holds a whole number inside the signed 64-bit range, as that integer.
bool wholeInt64(double d, std::int64_t& out) {
    // Rejects NaN, the infinities and fractions such as 2.5.
    if (!std::isfinite(d) || std::trunc(d) != d)
        return false;
    // 2^63 is exactly representable; everything below it converts without overflow.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// Precondition: both values are numbers, which jsonDeepEqual_ checks first. Mixed kinds go through
// wholeInt64, so 3 equals 3.0, while 3 against 3.5, or any integer against 1e300, is unequal.
bool numbersEqual(const TqJsonValue& a, const TqJsonValue& b) {
    if (a.isInteger() && b.isInteger())
        return a.toLongLong() == b.toLongLong();
    if (a.isDouble() && b.isDouble())
        return a.toDouble() == b.toDouble();
    // Not both integers and not both doubles, so exactly one is an integer; i is that one and d
    // the double.
    const TqJsonValue& i = a.isInteger() ? a : b;
    const TqJsonValue& d = a.isInteger() ? b : a;
    std::int64_t whole = 0;
    return wholeInt64(d.toDouble(), whole) && whole == i.toLongLong();
}

} // namespace

// Returns false and leaves doc as it is when the path is no file, cannot be opened, does not
// parse, or parses to something other than an object; only a parsed object replaces the root.
bool TqRemoteObject::loadDocFromFile_locked(const TqString& path, TqJsonDocument& doc) const {
    if (!tqFilePlatform()->isFile(path))
        return false;
    TqString text;
    {
        TqFile file(path);
        if (!file.open(TqFile::Read))
            return false;
        text = file.readAll();
        file.close();
    }
    TqJsonDocument parsed;
    TqString error;
    if (!parsed.loadFromJson(text, error, TqString()) || !parsed.root().isObject())
        return false;
    doc.root() = parsed.root();
    return true;
}

bool TqRemoteObject::loadReported_locked_(const TqString& path, TqJsonDocument& doc, bool* unloadable) const {
    if (unloadable)
        *unloadable = false;
    if (loadDocFromFile_locked(path, doc))
        return true;
    // Only a regular file counts as unloadable; a missing path returns false with no warning and
    // the flag left false.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        tqWarningC("tq.core.remote.tqremoteobject")
            << "Configuration file is not a readable JSON object and is ignored: " << path;
        if (unloadable)
            *unloadable = true;
    }
    return false;
}

bool TqRemoteObject::writeDocToFile_locked(const TqJsonDocument& doc, const TqString& path, bool indented) const {
    // Works on a copy, so the document in memory keeps its secret values; a root that is not an
    // object is written as {}.
    TqJsonDocument masked{doc.root().isObject() ? doc.root() : TqJsonValue(TqJsonObject())};
    maskSecrets_locked_(masked);
    const TqJsonValue& root = masked.root();
    const SplitPath parts = splitPath(path);
    if (!parts.directory.isEmpty())
        TqDir::mkpathAbsolute(parts.directory, false);

    TqString text;
    TqJsonDocument().generateJson(root, text, indented, 0, TqString());
    text = text + "\n";

    const int dirFd = tq::fs::detail::openDirectory(parts.directory, false);
    if (dirFd < 0)
        return false;
    tq::fs::detail::ReplaceFailure failure;
    // The directory descriptor is closed whatever the outcome; the failure details are gathered
    // but only the bool reaches the caller.
    const bool ok = tq::fs::detail::replaceFileAt(dirFd, parts.name, text.c_str(), text.size(),
                                                  tq::fs::detail::ReplaceOptions{}, &failure);
    ::close(dirFd);
    return ok;
}

bool TqRemoteObject::keepUnloadableUserFile_locked_() {
    if (!userFileUnloadable_)
        return true;
    const TqString path = userConfigPath();
    for (int i = 0; i < 100; ++i) {
        const TqString copy = path + ".corrupt" + (i == 0 ? TqString() : TqString(".") + TqString::number(i));
        if (::link(path.c_str(), copy.c_str()) == 0) {
            tqWarningC("tq.core.remote.tqremoteobject") << "Unloadable user configuration kept as " << copy;
            userFileUnloadable_ = false;
            return true;
        }
        if (errno == ENOENT) {
            userFileUnloadable_ = false;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    tqCriticalC("tq.core.remote.tqremoteobject")
        << "Cannot keep unloadable user configuration " << path << ": " << std::strerror(errno);
    return false;
}

void TqRemoteObject::ensureObjectRoot(TqJsonDocument& doc) {
    if (!doc.root().isObject())
        doc.root() = TqJsonValue(TqJsonObject());
}

// Switches on a's kind and checks b's kind in each case. Objects compare sizes, then look each key
// of a up in b, so equal sizes plus every key found means the same key set in any order.
bool TqRemoteObject::jsonDeepEqual_(const TqJsonValue& a, const TqJsonValue& b) {
    switch (a.type()) {
    case TqJsonValue::Null:
        return b.isNull();
    case TqJsonValue::Bool:
        return b.isBool() && a.toBool() == b.toBool();
    case TqJsonValue::Integer:
    case TqJsonValue::Double:
        return (b.isInteger() || b.isDouble()) && numbersEqual(a, b);
    case TqJsonValue::String:
        return b.isString() && a.toString() == b.toString();
    case TqJsonValue::Object: {
        if (!b.isObject())
            return false;
        const TqJsonObject oa = a.toObject();
        const TqJsonObject ob = b.toObject();
        if (oa.size() != ob.size())
            return false;
        for (const auto& [key, value] : oa) {
            const auto it = ob.find(key);
            if (it == ob.end() || !jsonDeepEqual_(value, it->second))
                return false;
        }
        return true;
    }
    case TqJsonValue::Array: {
        if (!b.isArray())
            return false;
        const TqJsonArray xa = a.toArray();
        const TqJsonArray xb = b.toArray();
        if (xa.size() != xb.size())
            return false;
        for (std::size_t i = 0; i < xa.size(); ++i)
            if (!jsonDeepEqual_(xa[i], xb[i]))
                return false;
        return true;
    }
    }
    // Reached only for a kind outside the listed cases.
    return false;
}
