#pragma once

#include "core/types/tqlist.h"

#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace Tq {
enum CaseSensitivity { CaseInsensitive = 0, CaseSensitive = 1 };
}

class TqByteArray;

// The framework's text type: a byte string. It stores bytes (zero bytes included) and knows no
// character set; positions, lengths, comparison and case mapping work on single bytes in the
// POSIX locale. Ordering is lexicographic over unsigned bytes, a proper prefix first.
// A plain value: every copy is deep, a moved-from string is empty.
class TqString {
public:
    TqString() = default;
    TqString(const char* text) : s_(text ? text : "") {}
    TqString(const char* data, std::size_t length) : s_(data ? std::string(data, length) : std::string()) {}
    TqString(const std::string& s) : s_(s) {}
    TqString(std::string&& s) noexcept : s_(std::move(s)) {}
    explicit TqString(std::string_view s) : s_(s) {}
    // All bytes of the array, zero bytes included; a null or empty array gives "".
    explicit TqString(const TqByteArray& bytes);

    // Accessors.
    std::size_t size() const { return s_.size(); }
    std::size_t length() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    bool isEmpty() const { return s_.empty(); }
    const char* data() const { return s_.data(); }
    const char* c_str() const { return s_.c_str(); }
    const char* constData() const { return s_.c_str(); }
    const std::string& toStdString() const { return s_; }
    std::string& str() { return s_; }
    std::string_view view() const { return s_; }
    char operator[](std::size_t i) const { return s_[i]; }
    char& operator[](std::size_t i) { return s_[i]; }
    char at(std::size_t i) const { return s_.at(i); }
    void clear() { s_.clear(); }
    void reserve(std::size_t n) { s_.reserve(n); }
    auto begin() const { return s_.begin(); }
    auto end() const { return s_.end(); }

    TqString& append(const TqString& other) {
        s_.append(other.s_);
        return *this;
    }
    TqString& append(const char* text) {
        if (text)
            s_.append(text);
        return *this;
    }
    TqString& append(const char* data, std::size_t n) {
        s_.append(data, n);
        return *this;
    }
    TqString& append(char c) {
        s_.push_back(c);
        return *this;
    }
    TqString& operator+=(const TqString& other) { return append(other); }
    TqString& operator+=(const char* text) { return append(text); }
    TqString& operator+=(char c) { return append(c); }

    // Concatenation; a null text appends nothing.
    TqString operator+(const TqString& other) const;
    TqString operator+(const char* text) const;

    bool operator==(const TqString& o) const { return s_ == o.s_; }
    bool operator==(const char* o) const { return s_ == (o ? o : ""); }
    std::strong_ordering operator<=>(const TqString& o) const;

    // Editing and searching (byte positions; nothing here fails on out-of-range positions).
    TqString trimmed() const;
    TqString& replace(const TqString& before, const TqString& after);
    TqString arg(const TqString& a) const;
    TqString mid(int position, int length = -1) const;
    TqString left(int count) const;
    TqString right(int count) const;
    TqList<TqString> split(char separator) const;
    TqList<TqString> split(const char* separator) const;
    TqString toUpper() const;
    TqString toLower() const;
    bool contains(const char* text, Tq::CaseSensitivity cs = Tq::CaseSensitive) const;
    bool contains(const TqString& text, Tq::CaseSensitivity cs = Tq::CaseSensitive) const;
    bool startsWith(const TqString& prefix, Tq::CaseSensitivity cs = Tq::CaseSensitive) const;
    bool endsWith(const TqString& suffix, Tq::CaseSensitivity cs = Tq::CaseSensitive) const;
    // Byte position of the first occurrence at or after `from`, or -1.
    long long indexOf(const TqString& text, std::size_t from = 0) const;
    long long indexOf(char c, std::size_t from = 0) const;
    long long lastIndexOf(char c) const;

    // Reading numbers. The text is trimmed and every "_" dropped first; 0x, 0 (octal) and 0b
    // prefixes are understood; text behind the number is ignored. Failure gives 0 and clears *ok.
    int toInt(bool* ok = nullptr) const;
    long long toLongLong(bool* ok = nullptr) const;
    float toFloat(bool* ok = nullptr) const;
    double toDouble(bool* ok = nullptr) const;
    // As toFloat but at double precision; on failure `out` is left untouched and nothing is logged.
    bool parseNumericDouble(double& out) const;
    // Integer reading without cleaning: 0b binary, else strtoll base 0 in range.
    static bool parseIntegerString(const std::string& text, long long& out);

    // AES-256-ECB (PKCS#7) of the bytes as Base64 text. The key is the key text's bytes when it is
    // exactly 32 bytes long, else their SHA-256 digest. Failure is logged and gives "".
    TqString encryptAES(const TqString& key) const;
    // The inverse, zero bytes included. Text that is not Base64, a wrong length or bad padding
    // (usually a wrong key) is logged and gives ""; the string itself is never changed.
    TqString decryptAES(const TqString& key);

    // Writing integers in base 2..36 (any other base means 10), lower-case digits, "-" for negatives.
    template <typename T> static TqString numberSignedImpl_(T value, int base);
    template <typename T> static TqString numberUnsignedImpl_(T value, int base);

    static TqString number(int v, int base = 10) { return numberSignedImpl_<int>(v, base); }
    static TqString number(long v, int base = 10) { return numberSignedImpl_<long>(v, base); }
    static TqString number(long long v, int base = 10) { return numberSignedImpl_<long long>(v, base); }
    static TqString number(unsigned int v, int base = 10) { return numberUnsignedImpl_<unsigned long long>(v, base); }
    static TqString number(unsigned long v, int base = 10) { return numberUnsignedImpl_<unsigned long long>(v, base); }
    static TqString number(unsigned long long v, int base = 10) {
        return numberUnsignedImpl_<unsigned long long>(v, base);
    }

private:
    std::string s_;
};

TqString operator+(const char* text, const TqString& s);

// Writes the bytes as they are (log records collect TqString values byte for byte).
inline std::ostream& operator<<(std::ostream& out, const TqString& s) {
    return out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Readable class name for a mangled type name ("7TqTimer" -> "TqTimer"); the input unchanged
// when it cannot be demangled, "" for a null pointer.
TqString TqDemangleClassName(const char* mangled);

template <> struct std::hash<TqString> {
    std::size_t operator()(const TqString& s) const noexcept { return std::hash<std::string>()(s.toStdString()); }
};

template <typename T> TqString TqString::numberSignedImpl_(T value, int base) {
    using U = std::make_unsigned_t<T>;
    const bool negative = value < 0;
    const U magnitude = negative ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    TqString text = numberUnsignedImpl_<U>(magnitude, base);
    if (negative)
        text.s_.insert(text.s_.begin(), '-');
    return text;
}

template <typename T> TqString TqString::numberUnsignedImpl_(T value, int base) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36)
        base = 10;
    char buffer[72];
    std::size_t n = sizeof(buffer);
    const T b = static_cast<T>(base);
    do {
        buffer[--n] = digits[value % b];
        value /= b;
    } while (value != 0);
    return TqString(buffer + n, sizeof(buffer) - n);
}
