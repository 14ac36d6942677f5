/*
 * Gives TqJsonObject lookups that treat a null key pointer as "" and never insert on a const
 * object.
 */
#include "core/types/tqjsonobject.h"

TqJsonValue& TqJsonObject::operator[](const char* key) {
    // Inserts Null under a missing key through the map's own operator[].
    return TqMap<TqString, TqJsonValue>::operator[](TqString(key ? key : ""));
}

TqJsonValue& TqJsonObject::operator[](const TqString& key) {
    return TqMap<TqString, TqJsonValue>::operator[](key);
}

const TqJsonValue& TqJsonObject::operator[](const TqString& key) const {
    // A function-local static is built once even under concurrent first calls, and its reference
    // outlives every object.
    static const TqJsonValue nullValue;
    const auto it = find(key);
    return it == end() ? nullValue : it->second;
}

const TqJsonValue& TqJsonObject::operator[](const char* key) const {
    static const TqJsonValue nullValue;
    const auto it = find(TqString(key ? key : ""));
    return it == end() ? nullValue : it->second;
}

bool TqJsonObject::contains(const char* key) const {
    // Only existence is tested, so a member holding Null still counts.
    return find(TqString(key ? key : "")) != end();
}
