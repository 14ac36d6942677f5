/*
 * Turns object and system names into file names and builds the three configuration file paths
 * under the root. Global files are named by object, while local and user files are named by system
 * and object. Bytes outside letters, digits, '-', '.' and '_' become '_'.
 */
#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"
#include "core/remoteobject/tqremoteobject.h"

namespace {

bool isFileNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::string replaceOtherBytes(std::string s) {
    for (char& c : s)
        if (!isFileNameByte(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

} // namespace

// An empty segment becomes root. Each byte of a multi-byte character becomes its own underscore.
TqString TqRemoteObject::sanitizeSegment(const TqString& segment) {
    const std::string s = replaceOtherBytes(segment.toStdString());
    return s.empty() ? TqString("root") : TqString(s);
}

// Slashes become underscores, and leading and trailing slashes or underscores are trimmed, so
// /ns/obj/ gives ns_obj.
TqString TqRemoteObject::sanitizeNsForFile_(const TqString& name) {
    std::string s = name.toStdString();
    for (char& c : s)
        if (c == '/' || c == '\\')
            c = '_';
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && (s[begin] == '/' || s[begin] == '_'))
        ++begin;
    while (end > begin && (s[end - 1] == '_' || s[end - 1] == '/'))
        --end;
    s = s.substr(begin, end - begin);
    if (s.empty())
        s = "root";
    return TqString(replaceOtherBytes(s));
}

// Trims spaces, turns backslashes into slashes, collapses repeats and drops leading and trailing
// slashes. Example: " \a//b/ " gives a/b.
TqString TqRemoteObject::normalizeConfigPath_(const TqString& path) {
    std::string s = path.trimmed().toStdString();
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\')
            c = '/';
        if (c == '/' && (out.empty() || out.back() == '/'))
            continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return TqString(out);
}

// The root is taken as absolute when it starts with a slash, a backslash or a drive letter and
// colon. Otherwise it is appended to currentPath().
TqString TqRemoteObject::configRootAbsolute_() const {
    const TqString root = configRoot_.isEmpty() ? TqString("systemConfig") : configRoot_;
    const std::string& r = root.toStdString();
    if (r[0] == '/' || r[0] == '\\' || (r.size() >= 2 && r[1] == ':'))
        return root;
    return tqDirPlatform()->currentPath() + root;
}

TqString TqRemoteObject::globalConfigPath() const {
    return configRootAbsolute_() + "/global/" + sanitizeSegment(objectName()) + ".json";
}

TqString TqRemoteObject::localConfigPath() const {
    return configRootAbsolute_() + "/local/" + sanitizeNsForFile_(sys_) + "_" + sanitizeNsForFile_(registry_.object) +
           ".json";
}

TqString TqRemoteObject::userConfigPath() const {
    return configRootAbsolute_() + "/user/" + sanitizeNsForFile_(sys_) + "_" + sanitizeNsForFile_(registry_.object) +
           ".json";
}

void TqRemoteObject::createRootDirectories_() const {
    const TqString root = configRootAbsolute_();
    TqDir::mkpathAbsolute(root + "/global", false);
    TqDir::mkpathAbsolute(root + "/local", false);
    TqDir::mkpathAbsolute(root + "/user", false);
}
