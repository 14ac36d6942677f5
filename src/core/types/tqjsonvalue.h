#pragma once

#include <cstdint>
#include <string>

#include "core/types/tqstring.h"

class TqJsonObject;
class TqJsonArray;

// One JSON value: null, a boolean, a signed 64-bit integer, a double, a byte string, an object or
// an array. A plain value: copying copies the whole tree below it, and no two values ever share a
// container or a text. A moved-from value is Null.
//
// The value holds its kind and the one field of that kind; the fields of the other kinds read as
// false, 0, 0.0, empty text or an empty container. Text and containers are owned by the value alone
// (16 bytes per value keeps large documents compact). An Object or Array value always has its
// container. Copying and destroying take bounded stack however deep the tree (fibers have small
// stacks). No locks: one thread at a time uses a given value.
class TqJsonValue {
public:
    enum Type : std::int32_t { Null = 0, Bool = 1, Integer = 2, Double = 3, String = 4, Object = 5, Array = 6 };

    TqJsonValue() noexcept : integer_(0) {}
    TqJsonValue(bool value) noexcept : type_(Bool), integer_(0) { bool_ = value; }
    // Integers are held as signed 64-bit values; unsigned 64-bit values above the signed range wrap.
    TqJsonValue(int value) noexcept : type_(Integer), integer_(value) {}
    TqJsonValue(unsigned int value) noexcept : type_(Integer), integer_(value) {}
    TqJsonValue(long value) noexcept : type_(Integer), integer_(value) {}
    TqJsonValue(unsigned long value) noexcept : type_(Integer), integer_(static_cast<std::int64_t>(value)) {}
    TqJsonValue(long long value) noexcept : type_(Integer), integer_(value) {}
    TqJsonValue(unsigned long long value) noexcept : type_(Integer), integer_(static_cast<std::int64_t>(value)) {}
    TqJsonValue(double value) noexcept : type_(Double), double_(value) {}
    TqJsonValue(const std::string& text);
    TqJsonValue(std::string&& text);
    TqJsonValue(const TqString& text);
    TqJsonValue(TqString&& text);
    // A null pointer gives a String with empty text, not Null.
    TqJsonValue(const char* text);
    // Any other pointer would silently become a Bool.
    TqJsonValue(const void*) = delete;
    TqJsonValue(const TqJsonObject& object);
    TqJsonValue(TqJsonObject&& object);
    TqJsonValue(const TqJsonArray& array);
    TqJsonValue(TqJsonArray&& array);

    TqJsonValue(const TqJsonValue& other);
    TqJsonValue(TqJsonValue&& other) noexcept : type_(other.type_), integer_(other.integer_) {
        other.type_ = Null;
        other.integer_ = 0;
    }
    TqJsonValue& operator=(const TqJsonValue& other);
    TqJsonValue& operator=(TqJsonValue&& other) noexcept;
    ~TqJsonValue() {
        if (type_ >= String)
            release_();
    }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Null; }
    bool isBool() const { return type_ == Bool; }
    bool isInteger() const { return type_ == Integer; }
    bool isDouble() const { return type_ == Double; }
    bool isString() const { return type_ == String; }
    bool isObject() const { return type_ == Object; }
    bool isArray() const { return type_ == Array; }

    // Typed reads never parse a String: a String holding "42" reads as 0 and as false.
    // Bool: its flag; Integer and Double: not zero; every other kind false.
    bool toBool() const;
    // Bool 1 or 0, Integer its value, Double truncated toward zero; every other kind 0.
    // toInt keeps the low 32 bits of an Integer. A Double outside the target range saturates, NaN gives 0.
    int toInt() const;
    std::int64_t toLongLong() const;
    // Bool 1.0 or 0.0, Integer converted, Double its value; every other kind 0.0.
    double toDouble() const;
    // Text form of a scalar: "null", "true"/"false", decimal digits, a Double as printf "%f", a String
    // unchanged (no quotes, no escapes). Object and Array give defaultText.
    TqString toString(const TqString& defaultText = TqString()) const;
    // A copy of the held container; every other kind gives an empty one.
    TqJsonObject toObject() const;
    TqJsonArray toArray() const;
    // The held container moved out, leaving this value Null; every other kind gives an empty one and
    // stays as it is. For readers that are done with a large document and keep one part of it.
    TqJsonObject takeObject();
    TqJsonArray takeArray();
    // The held container itself, without a copy; null when the kind differs. Valid until the value
    // is changed or destroyed.
    const TqJsonObject* objectIfObject() const { return heldObject_(); }
    const TqJsonArray* arrayIfArray() const { return heldArray_(); }

    // The text with JSON escapes: quote and backslash escaped, \b \f \n \r \t for those controls, other
    // bytes below 0x20 as \u00XX (upper-case hex); "/", 0x7F and bytes from 0x80 up unchanged. No quotes.
    static std::string escapeString(const std::string& text);
    // The same escapes appended to out (the writer's path, without a temporary).
    static void appendEscapedString(std::string& out, const std::string& text);

private:
    friend class TqJsonDocument;
    friend class TqJsonWriter_;

    // The held container, or null when the kind differs.
    const TqJsonObject* heldObject_() const { return type_ == Object ? object_ : nullptr; }
    const TqJsonArray* heldArray_() const { return type_ == Array ? array_ : nullptr; }
    // Makes this value an empty Object, dropping what it held.
    void becomeObject_();

    void swap_(TqJsonValue& other) noexcept;
    void copyFrom_(const TqJsonValue& other);
    void copyTreeIteratively_(const TqJsonValue& other);
    void release_() noexcept;

    Type type_ = Null;
    union {
        bool bool_;
        std::int64_t integer_;
        double double_;
        TqString* text_;       // String; never null
        TqJsonObject* object_; // Object; never null
        TqJsonArray* array_;   // Array; never null
    };
};

// Object and array complete the value type; whoever includes one of the three headers gets all three.
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
