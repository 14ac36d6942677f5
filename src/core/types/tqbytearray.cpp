/*
 * Implements the byte array on one vector whose live bytes start at offset head_ and are always
 * followed by a zero byte. Constructors and assignments copy the live bytes or take over the
 * vector. Most changing operations turn a null array into an empty one first, adjust count_ and
 * head_, and then restore the terminator with ensureNullTerminator. left, mid and slice build new
 * arrays from constData() and return a null array whenever the result would be empty. Hex
 * conversion runs here, and Base64 conversion goes through TqCrypto.
 */
#include "core/types/tqbytearray.h"

#include "core/types/tqcrypto.h"
#include "core/types/tqstring.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

// Layout: buffer_ = [head_ consumed bytes][count_ live bytes][0]. buffer_.size() is always
// head_ + count_ + 1, so nothing past the terminating zero exists; shrinking only lowers the
// vector's size and never gives its capacity back.

TqByteArray::TqByteArray() : buffer_(1, '\0') {}

// Copies the n bytes and then appends the terminator; reserve(n + 1) means the push_back of the
// zero needs no second allocation. A null pointer with n == 0 leaves the array null, holding one
// zero byte.
TqByteArray::TqByteArray(const char* data, std::size_t n) {
    if (!data && n > 0)
        throw std::invalid_argument("TqByteArray: null data with length.");
    if (!data) {
        buffer_.assign(1, '\0');
        return;
    }
    buffer_.reserve(n + 1);
    buffer_.assign(data, data + n);
    buffer_.push_back('\0');
    count_ = n;
    null_ = false;
}

TqByteArray::TqByteArray(const std::string& s) : TqByteArray(s.data(), s.size()) {}

// A null text passes length 0, so strlen is never called on null and the delegated constructor
// yields a null array.
TqByteArray::TqByteArray(const char* text) : TqByteArray(text, text ? std::strlen(text) : 0) {}

TqByteArray::TqByteArray(const TqString& text) : TqByteArray(text.data(), text.size()) {}

// Copies only the live bytes plus the terminator, so other's consumed prefix is dropped and head_
// keeps its default of 0.
TqByteArray::TqByteArray(const TqByteArray& other)
    : buffer_(other.constData(), other.constData() + other.count_ + 1), count_(other.count_), null_(other.null_) {
    ensureNullTerminator();
}

// Takes the vector together with its offset. The source is reset to a null array holding one zero
// byte, so it still keeps the layout rule.
TqByteArray::TqByteArray(TqByteArray&& other) noexcept
    : buffer_(std::move(other.buffer_)), count_(other.count_), null_(other.null_), head_(other.head_) {
    ensureNullTerminator();
    other.buffer_.assign(1, '\0');
    other.count_ = 0;
    other.null_ = true;
    other.head_ = 0;
}

// Self-assignment returns early; otherwise the vector would be assigned from its own bytes.
TqByteArray& TqByteArray::operator=(const TqByteArray& other) {
    if (this == &other)
        return *this;
    buffer_.assign(other.constData(), other.constData() + other.count_ + 1);
    count_ = other.count_;
    null_ = other.null_;
    // Reset because only live bytes were copied, with no consumed prefix.
    head_ = 0;
    ensureNullTerminator();
    return *this;
}

// Keeps other's offset along with its vector, then leaves other as a null array with one zero
// byte.
TqByteArray& TqByteArray::operator=(TqByteArray&& other) noexcept {
    if (this == &other)
        return *this;
    buffer_ = std::move(other.buffer_);
    count_ = other.count_;
    null_ = other.null_;
    head_ = other.head_;
    ensureNullTerminator();
    other.buffer_.assign(1, '\0');
    other.count_ = 0;
    other.null_ = true;
    other.head_ = 0;
    return *this;
}

// Keeps the capacity. The result is empty but not null, unlike a default-constructed array.
void TqByteArray::clear() {
    buffer_.resize(1);
    buffer_[0] = '\0';
    count_ = 0;
    head_ = 0;
    null_ = false;
}

// Handing out a writable pointer counts as a change, so a null array becomes empty and non-null
// here.
char* TqByteArray::data() {
    makeNonNull_();
    return buffer_.data() + head_;
}

void TqByteArray::resize(std::size_t n, char fill) {
    makeNonNull_();
    if (n > count_) {
        // The new vector size is head_ + n + 1; testing n against max_size() - head_ with >=
        // leaves room for the terminator, so that sum cannot overflow.
        if (n >= buffer_.max_size() - head_)
            throw std::length_error("TqByteArray::resize");
        // The old terminator becomes the first fill byte.
        buffer_.resize(head_ + n + 1, fill);
        buffer_[head_ + count_] = fill;
        count_ = n;
    } else {
        // Shrinking may let the consumed prefix outweigh the live bytes. Example: head_ 4, count_
        // 10, resize(3) leaves head_ 4 > 3, so compactFront_ erases those 4 bytes.
        count_ = n;
        buffer_.resize(head_ + n + 1);
        compactFront_();
    }
    ensureNullTerminator();
}

void TqByteArray::insertData(std::size_t pos, const char* data, std::size_t n) {
    if (!data && n > 0)
        throw std::invalid_argument("TqByteArray: null pointer with positive length.");
    makeNonNull_();
    if (n == 0)
        return;
    // Any position past the end is clamped, so the bytes are appended.
    pos = std::min(pos, count_);
    // Computed before the branch; the copy made there does not touch buffer_, so the iterator
    // stays valid.
    const auto at = buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + pos);
    // Growing may move the buffer, so a source inside it (part of this array) is copied first.
    const std::less<const char*> before;
    // std::less gives a total order even for pointers into unrelated objects, which plain < does
    // not. The range includes the terminator byte.
    if (!before(data, buffer_.data()) && before(data, buffer_.data() + buffer_.size())) {
        const std::vector<char> copy(data, data + n);
        buffer_.insert(at, copy.begin(), copy.end());
    } else {
        buffer_.insert(at, data, data + n);
    }
    count_ += n;
    ensureNullTerminator();
}

TqByteArray& TqByteArray::append(const TqByteArray& other) {
    // Appending an array to itself is handled by insertData's in-buffer copy.
    insertData(count_, other.constData(), other.count_);
    return *this;
}

// A negative pos starts at 0, and a non-positive len or a start at or past the end removes
// nothing. A null array only becomes empty.
TqByteArray& TqByteArray::remove(int pos, int len) {
    if (null_) {
        makeNonNull_();
        return *this;
    }
    if (len <= 0 || count_ == 0)
        return *this;
    const std::size_t start = pos < 0 ? 0 : static_cast<std::size_t>(pos);
    if (start >= count_)
        return *this;
    // Clamped to what lies after start. Example: count_ 5, remove(3, 10) removes 2 bytes.
    const std::size_t n = std::min(static_cast<std::size_t>(len), count_ - start);
    if (start == 0) {
        // Consuming from the front only moves the offset; compactFront_ reclaims the space.
        head_ += n;
        count_ -= n;
        // Example: count_ 10, remove(0, 4) gives head_ 4 ≤ count_ 6, so the prefix is kept; a
        // further remove(0, 3) gives head_ 7 > 3, and the prefix is erased.
        compactFront_();
    } else {
        const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + start);
        // Removal in the middle or at the end shifts the later bytes and the terminator down at
        // once.
        buffer_.erase(from, from + static_cast<std::ptrdiff_t>(n));
        count_ -= n;
    }
    ensureNullTerminator();
    return *this;
}

char& TqByteArray::operator[](std::size_t i) {
    // Only live bytes pass, so the terminator at index size() cannot be reached this way.
    if (i >= count_)
        throw std::out_of_range("TqByteArray::operator[] out of range.");
    return buffer_[head_ + i];
}

// Only ever grows the vector; then it rewrites the zero at head_ + count_, which an operation may
// have overwritten.
void TqByteArray::ensureNullTerminator() {
    if (buffer_.size() < head_ + count_ + 1)
        buffer_.resize(head_ + count_ + 1, '\0');
    buffer_[head_ + count_] = '\0';
}

char TqByteArray::operator[](std::size_t i) const {
    if (i >= count_)
        throw std::out_of_range("TqByteArray::operator[] const out of range.");
    return buffer_[head_ + i];
}

TqByteArray TqByteArray::left(int n) const {
    // Returns a null array when n is below 1 or the source is null or empty; otherwise at most n
    // bytes from the front.
    if (n < 1 || null_ || count_ == 0)
        return TqByteArray();
    return TqByteArray(constData(), std::min(static_cast<std::size_t>(n), count_));
}

TqByteArray TqByteArray::mid(int pos, int len) const {
    if (null_)
        return TqByteArray();
    // A negative pos starts at 0, a large one at the end, and a negative len takes the rest.
    // Example: count_ 6, mid(4, 5) gives the 2 bytes at 4 and 5.
    const std::size_t start = pos < 0 ? 0 : std::min(static_cast<std::size_t>(pos), count_);
    const std::size_t rest = count_ - start;
    const std::size_t n = len < 0 ? rest : std::min(static_cast<std::size_t>(len), rest);
    if (n == 0)
        return TqByteArray();
    return TqByteArray(constData() + start, n);
}

TqByteArray TqByteArray::slice(std::size_t pos, std::size_t len) const {
    if (null_ || len == 0)
        return TqByteArray();
    pos = std::min(pos, count_);
    len = std::min(len, count_ - pos);
    if (len == 0)
        return TqByteArray();
    return TqByteArray(constData() + pos, len);
}

bool TqByteArray::startsWith(const TqByteArray& prefix) const {
    // The length test runs first, so memcmp never reads past this array; an empty prefix always
    // matches.
    return prefix.count_ <= count_ && std::memcmp(constData(), prefix.constData(), prefix.count_) == 0;
}

long long TqByteArray::indexOf(char c, std::size_t from) const {
    // A from at or past size() finds nothing and gives -1.
    const std::size_t at = std::string_view(constData(), count_).find(c, from);
    return at == std::string_view::npos ? -1 : static_cast<long long>(at);
}

long long TqByteArray::indexOf(const TqByteArray& needle, std::size_t from) const {
    // An empty needle is found at from whenever from ≤ size().
    const std::size_t at =
        std::string_view(constData(), count_).find(std::string_view(needle.constData(), needle.count_), from);
    return at == std::string_view::npos ? -1 : static_cast<long long>(at);
}

bool TqByteArray::operator<(const TqByteArray& other) const {
    // A null array sorts before any non-null array that has bytes.
    if (null_)
        return !other.null_ && other.count_ > 0;
    if (other.null_)
        return false;
    // memcmp compares as unsigned char, so 0x80 sorts after 0x7f on every platform.
    const int c = std::memcmp(constData(), other.constData(), std::min(count_, other.count_));
    if (c != 0)
        return c < 0;
    // When the common part is equal, the shorter array sorts first, so "ab" < "abc".
    return count_ < other.count_;
}

bool TqByteArray::operator==(const TqByteArray& other) const {
    // A null array equals only another null array, never an empty non-null one.
    if (null_ || other.null_)
        return null_ == other.null_;
    return count_ == other.count_ && std::memcmp(constData(), other.constData(), count_) == 0;
}

std::string TqByteArray::toStdString() const {
    return std::string(constData(), count_);
}

// Each byte becomes two lower-case digits, high half first: 0xA5 gives "a5". For an empty non-null
// array, resize still makes out non-null, so the result is empty but not null.
TqByteArray TqByteArray::toHex() const {
    if (null_)
        return TqByteArray();
    static constexpr char digits[] = "0123456789abcdef";
    TqByteArray out;
    out.resize(count_ * 2);
    // Taken after resize, since resize may reallocate.
    char* dst = out.data();
    const char* src = constData();
    for (std::size_t i = 0; i < count_; ++i) {
        const auto b = static_cast<unsigned char>(src[i]);
        dst[2 * i] = digits[b >> 4];
        dst[2 * i + 1] = digits[b & 0x0f];
    }
    return out;
}

TqByteArray TqByteArray::toBase64() const {
    if (null_)
        return TqByteArray();
    // Goes through the std::string constructor, so even an empty result is not null.
    return TqByteArray(TqCrypto::base64Encode(constData(), count_));
}

TqByteArray TqByteArray::fromBase64(const TqByteArray& base64, bool* ok) {
    if (base64.null_) {
        if (ok)
            *ok = true;
        return TqByteArray();
    }
    const std::vector<unsigned char> bytes = TqCrypto::base64Decode(base64.constData(), base64.count_, ok);
    TqByteArray out;
    // clear() makes out non-null, so an empty or failed decode returns an empty array, not a null
    // one.
    out.clear();
    // With no decoded bytes, insertData gets n == 0 and changes nothing beyond the non-null state.
    out.insertData(0, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return out;
}

namespace {
// Gives 0..15 for one hex digit in either case and -1 for any other byte.
int hexDigitValue_(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

TqByteArray TqByteArray::fromHex(const TqByteArray& hex, bool* ok) {
    // Set to true up front, so each early return below only has to lower it.
    if (ok)
        *ok = true;
    if (hex.null_)
        return TqByteArray();
    TqByteArray out;
    out.clear();
    const char* src = hex.constData();
    if (hex.count_ % 2 != 0) {
        if (ok)
            *ok = false;
        return out;
    }
    // Example: "4aFF" has count_ 4, so 2 output bytes result, 0x4a and 0xff.
    out.resize(hex.count_ / 2);
    char* dst = out.data();
    for (std::size_t i = 0; i < hex.count_; i += 2) {
        const int hi = hexDigitValue_(static_cast<unsigned char>(src[i]));
        const int lo = hexDigitValue_(static_cast<unsigned char>(src[i + 1]));
        // One bad digit discards every byte decoded so far.
        if (hi < 0 || lo < 0) {
            out.clear();
            if (ok)
                *ok = false;
            return out;
        }
        dst[i / 2] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

// Gives a null array the one-zero buffer of an empty array; a non-null array is left as it is.
void TqByteArray::makeNonNull_() {
    if (!null_)
        return;
    buffer_.resize(1);
    buffer_[0] = '\0';
    count_ = 0;
    head_ = 0;
    null_ = false;
}

void TqByteArray::compactFront_() {
    // Reclaim the consumed prefix once it outweighs the live bytes: each byte is moved at most a
    // constant number of times on average, so draining a buffer piece by piece stays linear.
    if (head_ == 0 || head_ <= count_)
        return;
    // Moves the live bytes and the terminator to the front of the vector; the capacity stays.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

// Copies the live bytes only, without the terminator.
TqString::TqString(const TqByteArray& bytes) : s_(bytes.constData(), bytes.size()) {}
