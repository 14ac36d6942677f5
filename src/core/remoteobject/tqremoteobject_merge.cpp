/*
 * Merges the global, local and user layers into the effective configuration and reads typed values
 * out of the merged tree. It also builds an override tree that holds only what differs from a
 * baseline or was touched. Paths accept slash or backslash separators and are normalized before
 * they key the touched and secret maps. Touched paths travel inside documents under
 * kTouchedMetaKey: stripTouchedMetaFromDoc_ takes them out on load and injectTouchedMeta_locked_
 * puts them back on output. Secrets are masked when the effective JSON is rendered, and a stored
 * mask text never counts as a real value.
 */
#include "core/remoteobject/tqremoteobject.h"
#include "core/types/tqany.h"
#include "core/types/tqjsonarray.h"

#include <charconv>
#include <cmath>
#include <limits>

// Objects present on both sides merge member by member; any other source value replaces the
// destination's, so arrays are replaced whole. Example: {a:{x:1,y:2}} merged with {a:{y:3},b:4}
// gives {a:{x:1,y:3},b:4}.
void TqRemoteObject::mergeObjectDeep_(TqJsonObject& destination, const TqJsonObject& source) {
    for (const auto& [key, value] : source) {
        auto it = destination.find(key);
        if (it != destination.end() && it->second.isObject() && value.isObject()) {
            TqJsonObject merged = it->second.toObject();
            mergeObjectDeep_(merged, value.toObject());
            it->second = TqJsonValue(std::move(merged));
        } else {
            destination[key] = value;
        }
    }
}

void TqRemoteObject::recomputeMerged_locked() {
    TqJsonObject merged;
    // Later layers win: user over local over global. A layer whose root is not an object is
    // skipped.
    for (const TqJsonDocument* doc : {&globalDoc_, &localDoc_, &userDoc_})
        if (doc->root().isObject())
            mergeObjectDeep_(merged, doc->root().toObject());
    mergedDoc_.root() = TqJsonValue(std::move(merged));
}

// Gives the values a user layer would override: global and local merged, plus each registered
// key's default where neither layer has it.
TqJsonValue TqRemoteObject::baselineConfigValue_locked_() const {
    TqJsonObject merged;
    for (const TqJsonDocument* doc : {&globalDoc_, &localDoc_})
        if (doc->root().isObject())
            mergeObjectDeep_(merged, doc->root().toObject());
    TqJsonDocument baseline{TqJsonValue(std::move(merged))};
    for (const auto& [fullName, entry] : registeredConfigs_) {
        TqJsonValue found;
        if (!tryFindValueNoLog_(baseline.root(), entry.key, found))
            baseline.find(entry.key, true) = entry.defaultValue;
    }
    return baseline.root();
}

// Returns true and fills output when wanted must be stored. A touched object below the root is
// kept whole. Otherwise objects recurse, keep only children that differ from the baseline or are
// touched, and return false when none do. A leaf is kept when it differs or its normalized path is
// touched. Example: wanted {a:1,b:2} over baseline {a:1,b:3}, nothing touched, gives {b:2}.
bool TqRemoteObject::buildUserOverrideValue_(const TqJsonValue& wanted, const TqJsonValue& baseline,
                                             TqJsonValue& output, const TqMap<TqString, bool>* touched,
                                             const TqString& path) {
    const TqString normalized = normalizeConfigPath_(path);
    const bool isTouched = touched && !normalized.isEmpty() && touched->contains(normalized);
    if (wanted.isObject()) {
        if (!path.isEmpty() && isTouched) {
            output = wanted;
            return true;
        }
        // With no object below to compare against, the whole object counts as new.
        if (!baseline.isObject()) {
            output = wanted;
            return true;
        }
        const TqJsonObject members = wanted.toObject();
        const TqJsonObject base = baseline.toObject();
        TqJsonObject collected;
        bool any = false;
        for (const auto& [key, value] : members) {
            const TqString childPath = path.isEmpty() ? key : path + "/" + key;
            TqJsonValue childOut;
            if (buildUserOverrideValue_(value, base[key], childOut, touched, childPath)) {
                collected[key] = std::move(childOut);
                any = true;
            }
        }
        if (!any)
            return false;
        output = TqJsonValue(std::move(collected));
        return true;
    }
    if (!jsonDeepEqual_(wanted, baseline) || isTouched) {
        output = wanted;
        return true;
    }
    return false;
}

// Records every non-object leaf under its slash path, skipping the meta key. An empty object adds
// nothing.
void TqRemoteObject::collectLeafConfigPaths_(const TqJsonValue& value, const TqString& path,
                                             TqMap<TqString, bool>& touched) {
    if (!value.isObject()) {
        if (!path.isEmpty()) {
            const TqString normalized = normalizeConfigPath_(path);
            if (!normalized.isEmpty())
                touched[normalized] = true;
        }
        return;
    }
    for (const auto& [key, member] : value.toObject()) {
        if (key == kTouchedMetaKey)
            continue;
        collectLeafConfigPaths_(member, path.isEmpty() ? key : path + "/" + key, touched);
    }
}

// Accepts either the meta object, whose touched member is read, or the array itself. Non-string
// elements and paths that normalize to empty are ignored.
void TqRemoteObject::mergeTouchedPathsFromMeta_(const TqJsonValue& meta, TqMap<TqString, bool>& touched) {
    if (meta.isObject()) {
        mergeTouchedPathsFromMeta_(meta.toObject()["touched"], touched);
        return;
    }
    if (!meta.isArray())
        return;
    for (const TqJsonValue& element : meta.toArray()) {
        if (!element.isString())
            continue;
        const TqString normalized = normalizeConfigPath_(element.toString());
        if (!normalized.isEmpty())
            touched[normalized] = true;
    }
}

// Removes the meta key so it never reaches merged values. touched may be null to strip without
// collecting.
void TqRemoteObject::stripTouchedMetaFromDoc_(TqJsonDocument& doc, TqMap<TqString, bool>* touched) {
    if (!doc.root().isObject())
        return;
    TqJsonObject root = doc.root().toObject();
    auto it = root.find(TqString(kTouchedMetaKey));
    if (it == root.end())
        return;
    if (touched)
        mergeTouchedPathsFromMeta_(it->second, *touched);
    root.erase(it);
    doc.root() = TqJsonValue(std::move(root));
}

// Rewrites the meta key with every touched path and a version field of 1, replacing any meta
// already present.
void TqRemoteObject::injectTouchedMeta_locked_(TqJsonDocument& doc) const {
    ensureObjectRoot(doc);
    TqJsonArray paths;
    for (const auto& [path, on] : touchedPaths_) {
        const TqString normalized = normalizeConfigPath_(path);
        if (!normalized.isEmpty())
            paths.append(TqJsonValue(normalized));
    }
    TqJsonObject meta;
    meta["touched"] = TqJsonValue(std::move(paths));
    meta["v"] = TqJsonValue(1);
    TqJsonObject root = doc.root().toObject();
    root[TqString(kTouchedMetaKey)] = TqJsonValue(std::move(meta));
    doc.root() = TqJsonValue(std::move(root));
}

// Renders what a reader sees: merged values, defaults for registered keys that are absent, secrets
// masked and touched meta added. It works on a copy so mergedDoc_ keeps the real secret values.
TqString TqRemoteObject::effectiveConfigJson_locked_(TqJsonDocument::JsonFormat format) const {
    TqJsonDocument copy{TqJsonValue(mergedDoc_.root().isObject() ? mergedDoc_.root().toObject() : TqJsonObject())};
    for (const auto& [fullName, entry] : registeredConfigs_) {
        TqJsonValue found;
        if (!tryFindValueNoLog_(copy.root(), entry.key, found))
            copy.find(entry.key, true) = entry.defaultValue;
    }
    maskSecrets_locked_(copy);
    injectTouchedMeta_locked_(copy);
    TqString text;
    copy.generateJson(copy.root(), text, format == TqJsonDocument::Indented, 0, TqString());
    return text;
}

// Backslashes count as separators and empty pieces are skipped, so a//b and /a/b find the same
// value and an empty path yields the root. Fails when a piece is missing or the current value is
// not an object.
bool TqRemoteObject::tryFindValueNoLog_(const TqJsonValue& root, const TqString& path, TqJsonValue& output) {
    std::string p = path.toStdString();
    for (char& c : p)
        if (c == '\\')
            c = '/';
    const TqJsonValue* current = &root;
    // Walks without copying: each step looks the piece up in the current object's members.
    TqJsonObject holder;
    TqJsonValue step;
    std::size_t start = 0;
    // The <= bound lets the piece after the last slash be visited; start then passes size and ends
    // the loop.
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string::npos)
            end = p.size();
        const std::string piece = p.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        if (!current->isObject())
            return false;
        holder = current->toObject();
        auto it = holder.find(TqString(piece));
        if (it == holder.end())
            return false;
        // current points at step, so step is only overwritten after holder has taken its copy of
        // the object step held.
        step = std::move(it->second);
        current = &step;
    }
    output = *current;
    return true;
}

namespace {

// The text a scalar came from when the reader turned a quoted true, false or number into a value.
bool scalarText(const TqJsonValue& value, TqString& text) {
    switch (value.type()) {
    case TqJsonValue::Bool:
        text = value.toBool() ? TqString("true") : TqString("false");
        return true;
    case TqJsonValue::Integer:
        text = TqString::number(static_cast<long long>(value.toLongLong()));
        return true;
    // std::to_chars without a precision writes the shortest text that reads back as the same
    // double.
    case TqJsonValue::Double: {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble());
        if (result.ec != std::errc())
            return false;
        text = TqString(std::string(buffer, result.ptr));
        return true;
    }
    default:
        return false;
    }
}

// Clamps to the int range: 5000000000 becomes 2147483647.
int saturatedInt(std::int64_t v) {
    if (v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

} // namespace

// Succeeds only when TqAny yields exactly T with data. Any exception from the conversion also
// counts as failure, and output is left unchanged.
template <typename T> bool TqRemoteObject::stringToValue_(const TqString& text, T& output) {
    try {
        const TqAny converted = TqAny(text).convert<T>();
        if (converted.typeName() != TqAny::typeNameOf<T>() || !converted.data())
            return false;
        output = converted.get<T>();
        return true;
    } catch (...) {
        return false;
    }
}

// Explicit instantiations for the two types configValueFromDocs_ converts from strings.
template bool TqRemoteObject::stringToValue_<bool>(const TqString&, bool&);
template bool TqRemoteObject::stringToValue_<int>(const TqString&, int&);

// A number or bool stored where a string is expected comes back as its text. Objects, arrays and
// nulls give def.
template <>
TqString TqRemoteObject::configValueFromDocs_<TqString>(const TqJsonDocument& doc, const TqString& path, TqString def) {
    TqJsonValue found;
    if (!tryFindValueNoLog_(doc.root(), path, found))
        return def;
    if (found.isString())
        return found.toString();
    TqString text;
    return scalarText(found, text) ? text : def;
}

// Strings go through TqAny conversion, and numbers are true when nonzero, NaN included. Other
// types give def.
template <> bool TqRemoteObject::configValueFromDocs_<bool>(const TqJsonDocument& doc, const TqString& path, bool def) {
    TqJsonValue found;
    if (!tryFindValueNoLog_(doc.root(), path, found))
        return def;
    switch (found.type()) {
    case TqJsonValue::String: {
        bool value = def;
        return stringToValue_<bool>(found.toString(), value) ? value : def;
    }
    case TqJsonValue::Bool:
        return found.toBool();
    case TqJsonValue::Integer:
        return found.toLongLong() != 0;
    case TqJsonValue::Double:
        return found.toDouble() != 0.0 || std::isnan(found.toDouble());
    default:
        return def;
    }
}

template <> int TqRemoteObject::configValueFromDocs_<int>(const TqJsonDocument& doc, const TqString& path, int def) {
    TqJsonValue found;
    if (!tryFindValueNoLog_(doc.root(), path, found))
        return def;
    switch (found.type()) {
    case TqJsonValue::String: {
        int value = def;
        return stringToValue_<int>(found.toString(), value) ? value : def;
    }
    case TqJsonValue::Bool:
        return found.toBool() ? 1 : 0;
    case TqJsonValue::Integer:
        return saturatedInt(found.toLongLong());
    case TqJsonValue::Double: {
        const double d = found.toDouble();
        if (std::isnan(d))
            return 0;
        if (d >= static_cast<double>(std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::max();
        if (d <= static_cast<double>(std::numeric_limits<int>::min()))
            return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    }
    default:
        return def;
    }
}

void TqRemoteObject::setConfigKeySecret_(const TqString& key) {
    TqMutexLocker lock(&mutex_);
    // Keys are normalized, so a/b and /a/b/ mark the same entry.
    secretKeys_[normalizeConfigPath_(key)] = true;
    // A value published before the key was known as secret is replaced at once.
    publishConfig_locked_();
}

bool TqRemoteObject::isSecretKey_locked_(const TqString& key) const {
    return !secretKeys_.empty() && secretKeys_.contains(normalizeConfigPath_(key));
}

// Each secret key present in doc is replaced by the mask text. An empty string is left as it is.
void TqRemoteObject::maskSecrets_locked_(TqJsonDocument& doc) const {
    for (const auto& [key, secret] : secretKeys_) {
        TqJsonValue found;
        if (!secret || !tryFindValueNoLog_(doc.root(), key, found))
            continue;
        if (found.isString() && found.toString().isEmpty())
            continue;
        doc.find(key, true) = TqJsonValue(TqString(kMaskedSecret));
    }
}

// True only when the merged value exists and is not the mask text; a missing key counts as not
// held.
bool TqRemoteObject::holdsExplicitSecret_locked_(const TqString& key) const {
    TqJsonValue found;
    if (!tryFindValueNoLog_(mergedDoc_.root(), key, found))
        return false;
    return !(found.isString() && found.toString() == TqString(kMaskedSecret));
}
