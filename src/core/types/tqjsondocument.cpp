/*
 * Implements key-path lookup that builds missing objects as it walks, copies of the root as object
 * or array with a logged fallback, and document equality through the compact writer.
 */
#include "core/types/tqjsondocument.h"

#include "core/base/tqdebug.h"

TqJsonValue& TqJsonDocument::find(const TqString& path, bool /*create*/) {
    // Backslashes become slashes first, so "a\b" and "a/b" name the same member.
    TqString normalised = path;
    for (char& c : normalised.str()) {
        if (c == '\\')
            c = '/';
    }
    const TqList<TqString> pieces = normalised.split('/');
    TqJsonValue* node = &root_;
    for (const TqString& piece : pieces) {
        // A scalar or array met on the way is replaced by an object, so whatever it held is lost.
        if (node->type_ != TqJsonValue::Object)
            node->becomeObject_();
        TqJsonObject& members = *node->object_;
        auto it = members.find(piece);
        if (it == members.end())
            it = members.emplace(piece, TqJsonValue(TqJsonObject())).first;
        node = &it->second;
    }
    return *node;
}

TqJsonObject TqJsonDocument::object() const {
    if (root_.type_ == TqJsonValue::Object)
        return *root_.object_;
    // The caller still gets a usable empty object; the critical record is the only sign of the
    // wrong root kind.
    TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.types.tqjsondocument") << "Root is not a JSON object.";
    return TqJsonObject();
}

TqJsonArray TqJsonDocument::array() const {
    if (root_.type_ == TqJsonValue::Array)
        return *root_.array_;
    TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.types.tqjsondocument") << "Root is not a JSON array.";
    return TqJsonArray();
}

bool operator==(const TqJsonDocument& a, const TqJsonDocument& b) {
    // Both sides go through the same canonical writer, so member order in memory cannot make equal
    // documents differ.
    return a.toJson(TqJsonDocument::Compact) == b.toJson(TqJsonDocument::Compact);
}
