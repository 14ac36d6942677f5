#pragma once

#include "core/types/tqjsonvalue.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// A JSON object: members under unique byte-string keys, kept and iterated in key order (unsigned
// bytes, a proper prefix first, so "B" < "a" < "aa" < "b"); the order of insertion is not kept.
// A plain value: copies are deep. No locks: one thread at a time uses a given object.
class TqJsonObject : public TqMap<TqString, TqJsonValue> {
public:
    using TqMap<TqString, TqJsonValue>::TqMap;
    TqJsonObject() = default;

    // The member under the key for writing; a missing key is first inserted holding Null. A null
    // pointer stands for the key "". The reference stays valid while the member exists.
    TqJsonValue& operator[](const char* key);
    TqJsonValue& operator[](const TqString& key);

    // The member under the key, or a shared Null value when the key is missing; the object is never
    // changed. The shared Null lives until program exit, so any thread may hold the reference.
    const TqJsonValue& operator[](const TqString& key) const;
    const TqJsonValue& operator[](const char* key) const;

    // True when the key exists, whatever its value (Null included). A null pointer stands for "".
    bool contains(const char* key) const;
    using TqMap<TqString, TqJsonValue>::contains;
};
