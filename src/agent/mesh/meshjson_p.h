#pragma once

#include "core/types/tqjsonobject.h"
#include "core/types/tqjsonvalue.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <string>

// How the Mesh V2 JSON readers take members apart; shared by the library's readers only. None of
// them fails: a missing member or one of an unexpected kind gives an empty text or a number.
namespace orvex::meshv2::detail {

inline bool blankByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Empty once trimmed.
inline bool blank(const TqString& text) {
    for (const char c : text) {
        if (!blankByte(c))
            return false;
    }
    return true;
}

// The member's value, or null when the key is missing; one lookup. The key is looked up through a
// per-thread text, so the longer member names ("e2eeDataTransportPreference") cost no allocation.
inline const TqJsonValue* member(const TqJsonObject& object, const char* key) {
    thread_local TqString probe;
    probe.str().assign(key);
    const auto found = object.find(probe);
    return found == object.end() ? nullptr : &found->second;
}

// The text without the blanks the mesh code trims, cut in place (no second copy).
inline TqString trimmedInPlace(TqString text) {
    std::string& bytes = text.str();
    std::size_t last = bytes.size();
    while (last > 0 && blankByte(bytes[last - 1]))
        --last;
    std::size_t first = 0;
    while (first < last && blankByte(bytes[first]))
        ++first;
    bytes.erase(last);
    bytes.erase(0, first);
    return text;
}

// The text form of a member (a string unchanged, other scalars as their text, containers empty),
// trimmed; an empty text when the key is missing.
inline TqString textMember(const TqJsonObject& object, const char* key) {
    const TqJsonValue* value = member(object, key);
    return value ? trimmedInPlace(value->toString(TqString())) : TqString();
}

// An integer's low 32 bits, a double truncated toward zero (saturated to the int range), true 1 and
// false 0; any other kind 0. `missing` when the key is absent.
inline int numberMember(const TqJsonObject& object, const char* key, int missing = 0) {
    const TqJsonValue* value = member(object, key);
    if (!value)
        return missing;
    switch (value->type()) {
    case TqJsonValue::Integer:
    case TqJsonValue::Double:
    case TqJsonValue::Bool:
        return value->toInt();
    default:
        return 0;
    }
}

// The same rule in 64 bits.
inline std::int64_t number64Member(const TqJsonObject& object, const char* key) {
    const TqJsonValue* value = member(object, key);
    if (!value)
        return 0;
    switch (value->type()) {
    case TqJsonValue::Integer:
    case TqJsonValue::Double:
    case TqJsonValue::Bool:
        return value->toLongLong();
    default:
        return 0;
    }
}

// The member when it is an object, without a copy; null otherwise.
inline const TqJsonObject* objectMember(const TqJsonObject& object, const char* key) {
    const TqJsonValue* value = member(object, key);
    return value ? value->objectIfObject() : nullptr;
}

} // namespace orvex::meshv2::detail
