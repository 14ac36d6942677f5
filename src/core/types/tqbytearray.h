#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TqString;

// The framework's byte buffer: owned, growable, may hold zero bytes, and always followed by one
// zero byte so the bytes can be handed on as a zero-terminated string.
//
// A null array (never given content) differs from an empty one; reading keeps the distinction and
// every changing operation first turns a null array into an empty one. Plain value: every copy is
// deep, a moved-from array is null.
//
// Bytes consumed from the front with remove(0, n) are skipped by an offset and reclaimed once they
// outweigh the live bytes, so draining a buffer in small pieces stays linear.
class TqByteArray {
public:
    TqByteArray();
    // Copies n bytes. Null pointer with n == 0 gives a null array; with n > 0 throws
    // std::invalid_argument("TqByteArray: null data with length.").
    TqByteArray(const char* data, std::size_t n);
    // All bytes of the string; never null.
    TqByteArray(const std::string& s);
    // The bytes of a zero-terminated text; a null pointer gives a null array.
    TqByteArray(const char* text);
    explicit TqByteArray(const TqString& text);
    TqByteArray(const TqByteArray& other);
    TqByteArray(TqByteArray&& other) noexcept;
    TqByteArray& operator=(const TqByteArray& other);
    TqByteArray& operator=(TqByteArray&& other) noexcept;
    ~TqByteArray() = default;

    // Size and state.
    std::size_t size() const { return count_; }
    std::size_t length() const { return count_; }
    bool isNull() const { return null_; }
    bool isEmpty() const { return count_ == 0; }
    bool empty() const { return count_ == 0; }
    const char* constData() const { return buffer_.data() + head_; }
    const char* cbegin() const { return constData(); }
    const char* cend() const { return constData() + count_; }

    // Changing operations (a null array becomes empty first).
    void clear();
    char* data();
    void resize(std::size_t n, char fill = '\0');
    // Inserts n bytes before byte position pos (pos == size() appends; a larger pos appends too).
    // A null pointer with n > 0 throws std::invalid_argument before anything changes.
    void insertData(std::size_t pos, const char* data, std::size_t n);
    TqByteArray& append(const TqByteArray& other);
    TqByteArray& append(const char* data, std::size_t n) { insertData(count_, data, n); return *this; }
    TqByteArray& append(char c) { insertData(count_, &c, 1); return *this; }
    TqByteArray& operator+=(const TqByteArray& other) { return append(other); }
    TqByteArray& prepend(const TqByteArray& other) { insertData(0, other.constData(), other.size()); return *this; }
    TqByteArray& remove(int pos, int len);
    char& operator[](std::size_t i);
    void ensureNullTerminator();

    // Reading operations.
    char operator[](std::size_t i) const;
    TqByteArray left(int n) const;
    TqByteArray mid(int pos, int len = -1) const;
    // The len bytes from pos; pos and len are clamped to the array. An empty result is null.
    TqByteArray slice(std::size_t pos, std::size_t len) const;
    bool startsWith(const TqByteArray& prefix) const;
    long long indexOf(char c, std::size_t from = 0) const;
    long long indexOf(const TqByteArray& needle, std::size_t from = 0) const;
    bool operator<(const TqByteArray& other) const;
    bool operator==(const TqByteArray& other) const;
    bool operator!=(const TqByteArray& other) const { return !(*this == other); }
    std::string toStdString() const;
    TqByteArray toHex() const;
    // Standard Base64 text; a null array gives a null array.
    TqByteArray toBase64() const;
    // Null input gives null. Otherwise a non-null array; white space is skipped and any other byte
    // outside the alphabet fails the decode: the result is then empty and *ok false.
    static TqByteArray fromBase64(const TqByteArray& base64, bool* ok = nullptr);
    // Upper- or lower-case digit pairs; an odd length or a non-digit gives an empty array and *ok false.
    static TqByteArray fromHex(const TqByteArray& hex, bool* ok = nullptr);

private:
    void makeNonNull_();
    void compactFront_();

    std::vector<char> buffer_;
    std::size_t count_ = 0;
    bool null_ = true;
    std::size_t head_ = 0; // bytes of buffer_ before the first live byte (consumed from the front)
};

template <>
struct std::hash<TqByteArray> {
    std::size_t operator()(const TqByteArray& b) const noexcept {
        return std::hash<std::string_view>()(std::string_view(b.constData(), b.size()));
    }
};
