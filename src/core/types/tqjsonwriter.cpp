// The writing half of TqJsonDocument: compact and indented text, number forms and value encryption.

#include "core/types/tqjsondocument.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Bytes that escapeString rewrites: quote, backslash and 0x00-0x1F.
struct EscapeTable {
    bool needs[256];
    constexpr EscapeTable() : needs() {
        for (int c = 0; c < 256; ++c)
            needs[c] = c < 0x20 || c == '"' || c == '\\';
    }
};
constexpr EscapeTable kEscape;

constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// Up to eight digits of value, written backwards ending at end, two at a time in 32-bit arithmetic.
char* writeSmallBackwards(char* end, std::uint32_t value) {
    char* p = end;
    while (value >= 100) {
        const std::uint32_t pair = value % 100 * 2;
        value /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + pair, 2);
    }
    if (value >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + value * 2, 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return p;
}

// Exactly eight digits (leading zeros kept) at p; the two halves convert independently.
void writeEight(char* p, std::uint32_t value) {
    const std::uint32_t high = value / 10000, low = value % 10000;
    std::memcpy(p, kDigitPairs + high / 100 * 2, 2);
    std::memcpy(p + 2, kDigitPairs + high % 100 * 2, 2);
    std::memcpy(p + 4, kDigitPairs + low / 100 * 2, 2);
    std::memcpy(p + 6, kDigitPairs + low % 100 * 2, 2);
}

// The decimal digits of value written backwards ending at end; returns where they start. Long
// values are cut into blocks of eight digits, which keeps the chains of dependent steps short.
char* writeDigitsBackwards(char* end, std::uint64_t value) {
    constexpr std::uint64_t block = 100000000;
    while (value >= block) {
        end -= 8;
        writeEight(end, static_cast<std::uint32_t>(value % block));
        value /= block;
    }
    return writeSmallBackwards(end, static_cast<std::uint32_t>(value));
}

// The number of decimal digits of value (1 for 0).
int digitCount(std::uint64_t value) {
    static constexpr std::uint64_t powers[] = {1ull,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull,
                                               10000000000000000ull,
                                               100000000000000000ull,
                                               1000000000000000000ull,
                                               10000000000000000000ull};
    // value | 1 has as many digits as value (powers of ten are even) and at least one bit.
    const std::uint64_t odd = value | 1;
    const int guess = (64 - std::countl_zero(odd)) * 1233 >> 12; // bits * log10(2), at most one too many
    return guess + 1 - (odd < powers[guess] ? 1 : 0);
}

// Each writer below writes at p, which has room for kNumberRoom bytes, and returns the end.
constexpr std::size_t kNumberRoom = 32;

char* writeInteger(char* p, std::int64_t value) {
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        magnitude = std::uint64_t(0) - magnitude;
    }
    char* end = p + digitCount(magnitude);
    writeDigitsBackwards(end, magnitude);
    return end;
}

bool readsBack(const char* first, const char* last, double value) {
    double back = 0.0;
    const auto result = std::from_chars(first, last, back);
    return result.ec == std::errc() && back == value;
}

// Subnormal values: printf "%.Ng" for N = 6, 7, ... until the text reads back as the same double.
char* writeSubnormal(char* p, double value) {
    auto result = std::to_chars(p, p + kNumberRoom, value, std::chars_format::general, 6);
    for (int precision = 7; precision <= 17 && !readsBack(p, result.ptr, value); ++precision)
        result = std::to_chars(p, p + kNumberRoom, value, std::chars_format::general, precision);
    return result.ptr;
}

// Divides value by 10^k when it is a multiple and returns k, else returns 0; one multiplication
// and no branch: for 10^k = 2^k * 5^k, rotating value * (5^k)^-1 (mod 2^64) right by k gives the
// quotient exactly when it does not exceed (2^64 - 1) / 10^k, and a larger number otherwise.
template <int k> int stripZeros(std::uint64_t& value) {
    constexpr std::uint64_t five = [] {
        std::uint64_t p = 1;
        for (int i = 0; i < k; ++i)
            p *= 5;
        return p;
    }();
    constexpr std::uint64_t inverse = [] {
        std::uint64_t x = five; // Newton's iteration doubles the correct low bits: 3, 6, 12, 24, 48, 96
        for (int i = 0; i < 5; ++i)
            x *= 2 - five * x;
        return x;
    }();
    static_assert(five * inverse == 1);
    const std::uint64_t quotient = std::rotr(value * inverse, k);
    const bool multiple = quotient <= ~std::uint64_t(0) / (five << k);
    value = multiple ? quotient : value;
    return multiple ? k : 0;
}

// 10^0 to 10^21; 10^21 still leaves room for a 55-bit factor in 128 bits.
constexpr auto kPowersOfTen = [] {
    std::array<unsigned __int128, 22> powers{};
    unsigned __int128 power = 1;
    for (auto& p : powers) {
        p = power;
        power *= 10;
    }
    return powers;
}();

// Writes [-]digits * 10^-fractionDigits in fixed notation; fractionDigits is 1 to 21 and digits
// has no trailing zero. Built backwards from the last digit, so the point needs no moving.
char* writeFixed(char* p, bool negative, std::uint64_t digits, int fractionDigits) {
    if (negative)
        *p++ = '-';
    const int count = digitCount(digits);
    if (fractionDigits >= count) {
        // "0." and enough zeros for any length, then the digits over their tail.
        std::memcpy(p, "0.0000000000000000000000", 24);
        char* end = p + 2 + fractionDigits;
        writeDigitsBackwards(end, digits);
        return end;
    }
    char* end = p + count + 1;
    char* q = end;
    int left = fractionDigits;
    for (; left >= 8; left -= 8) {
        q -= 8;
        writeEight(q, static_cast<std::uint32_t>(digits % 100000000));
        digits /= 100000000;
    }
    for (; left >= 2; left -= 2) {
        q -= 2;
        std::memcpy(q, kDigitPairs + digits % 100 * 2, 2);
        digits /= 100;
    }
    if (left == 1) {
        *--q = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    *--q = '.';
    writeDigitsBackwards(q, digits);
    return end;
}

// Decimals of at most eight fraction digits below 2^24, the common case in configurations and
// messages, with one multiplication and one division. Below 2^24 two decimals of eight fraction
// digits lie further apart than the doubles next to the value, so at most one of them reads back as
// it, and then that one is the shortest text; the product rounds to its digits (the error stays
// under 0.4 there), and the division, correctly rounded like reading the text back, confirms it.
// Returns null when no such decimal reads back as the value.
char* writeShortDecimal(char* p, double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 16777216.0))
        return nullptr;
    const double scaled = magnitude * 1e8;
    const auto nearest = static_cast<std::int64_t>(scaled + 0.5);
    const auto back = static_cast<double>(nearest);
    // Far from an integer (which full-precision values almost always are): not a short decimal.
    if (std::fabs(scaled - back) > scaled * 0x1p-51 || back / 1e8 != magnitude)
        return nullptr;
    auto digits = static_cast<std::uint64_t>(nearest);
    int fractionDigits = 8; // never 0: the value is not integral
    fractionDigits -= stripZeros<4>(digits);
    fractionDigits -= stripZeros<2>(digits);
    fractionDigits -= stripZeros<1>(digits);
    return writeFixed(p, value < 0, digits, fractionDigits);
}

// Non-integral values with 1e-4 <= |value| < 2^52, which "%g" writes in fixed notation whatever
// their digits, in exact integer arithmetic: no general conversion, no reading back.
//
// The value is c / 2^e (c the 53-bit significand, e >= 1); the doubles that read back as it are
// those strictly between the midpoints to its neighbours, the midpoints included when c is even
// (ties read back to the even significand). Scaled by 10^d so that the value has 17 or 18 integral
// digits, the interval is more than one unit wide and its bounds are exact in 128 bits. The fewest
// digits are those of the largest power of ten m with a multiple inside the interval; of the
// multiples of m inside it the one nearest the value is taken (ties to even), as a correctly
// rounded "%.Ng" gives it. Returns null when the value lies outside that range.
char* writeFixedShortest(char* p, double value) {
    using Wide = unsigned __int128;
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 4503599627370496.0))
        return nullptr;
    std::uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof(bits));
    const int biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t significand = fraction | (std::uint64_t(1) << 52);
    const int e = 1075 - biased;                  // magnitude = significand / 2^e, 1 <= e <= 66
    const int binaryExponent = 52 - e;            // floor(log2 magnitude), -14 to 51
    const int k = (binaryExponent * 78913) >> 18; // floor(binaryExponent * log10(2))
    const int d = 16 - k;                         // 1 to 21: 10^16 <= magnitude * 10^d < 10^18

    // Four times the value and its bounds, in units of 2^-(e+2); the gap below a power of two is half.
    const bool even = (significand & 1) == 0;
    const int shift = e + 2;
    const Wide mask = (Wide(1) << shift) - 1;
    const Wide unit = kPowersOfTen[d];
    const Wide scaledValue = Wide(significand << 2) * unit;
    const Wide scaledBelow = scaledValue - (fraction == 0 && biased > 1 ? unit : 2 * unit);
    const Wide scaledAbove = scaledValue + 2 * unit;
    const auto whole = static_cast<std::uint64_t>(scaledValue >> shift);
    const Wide rest = scaledValue & mask;
    // The smallest and largest integers that read back as the value.
    const std::uint64_t low =
        static_cast<std::uint64_t>(scaledBelow >> shift) + ((scaledBelow & mask) == 0 && even ? 0 : 1);
    const std::uint64_t high =
        static_cast<std::uint64_t>(scaledAbove >> shift) - ((scaledAbove & mask) == 0 && !even ? 1 : 0);

    // The largest m = 10^j with a multiple in [low, high]: high mod m must not exceed high - low,
    // which is below 250 (the value has at most 18 integral digits and 53 significant bits), so
    // while m is at most that width it is 1, 10 or 100; above it only zeros extend the multiple.
    const std::uint64_t width = high - low;
    const std::uint64_t highMod[3] = {high % 10, high % 100, high % 1000};
    std::uint64_t m = 1;
    int j = 0;
    while (m <= width && highMod[j] <= width) {
        m *= 10;
        ++j;
    }
    const bool several = m <= width; // more than one multiple of m inside: take the nearest
    std::uint64_t top;               // high / m: the largest multiple inside is top * m
    switch (j) {
    case 0:
        top = high;
        break;
    case 1:
        top = high / 10;
        break;
    case 2:
        top = high / 100;
        break;
    default:
        top = high / 1000;
    }
    std::uint64_t digits = top;
    if (several) {
        // Of the multiples of m inside the interval the one nearest the value, ties to even.
        bool up;
        if (m == 1) {
            digits = whole;
            const Wide half = Wide(1) << (shift - 1);
            up = rest > half || (rest == half && (digits & 1));
        } else {
            digits = m == 10 ? whole / 10 : whole / 100;
            const std::uint64_t fractionOfM = m == 10 ? whole % 10 : whole % 100;
            const std::uint64_t half = m / 2;
            up = fractionOfM > half || (fractionOfM == half && (rest != 0 || (digits & 1)));
        }
        digits += up ? 1 : 0;
        if (digits > top)
            digits = top;
        else if (digits * m < low)
            ++digits; // the next multiple up lies inside
    } else {
        // top * m is the one multiple inside; its trailing zeros (at most 17) make the digits fewer.
        j += stripZeros<8>(digits);
        j += stripZeros<8>(digits);
        j += stripZeros<4>(digits);
        j += stripZeros<2>(digits);
        j += stripZeros<1>(digits);
    }

    return writeFixed(p, value < 0, digits, d - j);
}

// An integral double within the 64-bit range is written as that integer (so -0.0 gives 0). Other
// finite values are written as printf "%g" writes them with six significant digits when that text
// reads back as the same double, otherwise with the fewest digits that do, so no value changes on a
// round trip. NaN and the infinities have no JSON form and are written as null.
//
// For a normal double at most one decimal of up to 15 significant digits lies within its rounding
// interval, so the shortest round-trip digits are exactly what "%.6g" gives when that reads back
// (padded with zeros), and otherwise the fewest digits that do: one shortest conversion decides both.
char* writeDouble(char* p, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        // In range the conversion is exact for integral values; -0.0 gives 0.
        const auto integer = static_cast<std::int64_t>(value);
        if (static_cast<double>(integer) == value)
            return writeInteger(p, integer);
    }
    if (!std::isnormal(value))
        return writeSubnormal(p, value);
    if (char* end = writeShortDecimal(p, value))
        return end;
    if (char* end = writeFixedShortest(p, value))
        return end;
    // The shortest scientific form: "[-]d[.ddd]e(+|-)dd[d]".
    char scientific[40];
    const auto result =
        std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific);
    const char* s = scientific;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[24];
    int count = 0;
    for (; s < result.ptr && *s != 'e'; ++s) {
        if (*s != '.')
            digits[count++] = *s;
    }
    while (count > 1 && digits[count - 1] == '0')
        --count;
    ++s; // past the 'e'
    const bool negativeExponent = *s == '-';
    int exponent = 0;
    for (++s; s < result.ptr; ++s)
        exponent = exponent * 10 + (*s - '0');
    if (negativeExponent)
        exponent = -exponent;

    const int precision = count > 6 ? count : 6;
    if (exponent < -4 || exponent >= precision) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            p = std::copy(digits + 1, digits + count, p);
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            *p++ = '0';
        return writeInteger(p, magnitude);
    }
    if (exponent >= 0) {
        const int whole = exponent + 1;
        if (count <= whole) {
            p = std::copy(digits, digits + count, p);
            return std::fill_n(p, whole - count, '0');
        }
        p = std::copy(digits, digits + whole, p);
        *p++ = '.';
        return std::copy(digits + whole, digits + count, p);
    }
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exponent - 1, '0');
    return std::copy(digits, digits + count, p);
}

// The position of the first byte from k on that needs an escape, or n. Eight bytes at a time: a
// byte below 0x20, or one that equals a quote or backslash once XORed to zero, borrows into its top
// bit (bytes from 0x80 up are masked out by ~x), and the test is exact about whether any does.
std::size_t nextEscape(const char* p, std::size_t k, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t tops = 0x8080808080808080ull;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + k, sizeof(x));
        const std::uint64_t quote = x ^ (ones * '"');
        const std::uint64_t backslash = x ^ (ones * '\\');
        const std::uint64_t hits =
            ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
        if (hits & tops)
            break;
    }
    while (k < n && !kEscape.needs[static_cast<unsigned char>(p[k])])
        ++k;
    return k;
}

// The escape of one byte that needs one, written at p (room for 6 bytes); returns its length.
int writeEscape(char* p, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    char short_ = 0;
    switch (c) {
    case '"':
        short_ = '"';
        break;
    case '\\':
        short_ = '\\';
        break;
    case '\b':
        short_ = 'b';
        break;
    case '\f':
        short_ = 'f';
        break;
    case '\n':
        short_ = 'n';
        break;
    case '\r':
        short_ = 'r';
        break;
    case '\t':
        short_ = 't';
        break;
    default: {
        const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
        std::memcpy(p, escaped, sizeof(escaped));
        return 6;
    }
    }
    p[0] = '\\';
    p[1] = short_;
    return 2;
}

// The unencrypted text of a scalar (Bool, Integer, Double).
std::string scalarText(const TqJsonValue& value) {
    switch (value.type()) {
    case TqJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    case TqJsonValue::Integer: {
        char text[kNumberRoom];
        return std::string(text, writeInteger(text, value.toLongLong()));
    }
    default: {
        char text[kNumberRoom];
        return std::string(text, writeDouble(text, value.toDouble()));
    }
    }
}

} // namespace

// Appends the bytes with the escapes of TqJsonValue::escapeString, copying runs that need none at once.
void TqJsonValue::appendEscapedString(std::string& out, const std::string& text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    for (std::size_t run = 0;;) {
        const std::size_t k = nextEscape(p, run, n);
        out.append(p + run, k - run);
        if (k == n)
            return;
        char escaped[6];
        out.append(escaped, static_cast<std::size_t>(writeEscape(escaped, static_cast<unsigned char>(p[k]))));
        run = k + 1;
    }
}

// Writes one value tree with an explicit stack, so the native stack stays flat whatever the nesting.
//
// The text goes straight into the output string's storage: the string is grown ahead of the write
// position (the bytes past it are scratch) and cut back to what was written when the writer ends,
// so numbers and punctuation are written in place rather than appended piece by piece.
class TqJsonWriter_ {
public:
    TqJsonWriter_(std::string& out, bool pretty, const TqString& key)
        : out_(out), used_(out.size()), pretty_(pretty), key_(key) {}
    ~TqJsonWriter_() { out_.resize(used_); }
    TqJsonWriter_(const TqJsonWriter_&) = delete;
    TqJsonWriter_& operator=(const TqJsonWriter_&) = delete;

    void write(const TqJsonValue& root, int level);

private:
    struct Frame {
        const TqJsonObject* object; // exactly one of object and array is set
        const TqJsonArray* array;
        TqJsonObject::const_iterator member;
        std::size_t element;
        int level;
        bool first;
    };

    // The write position with room for n more bytes; valid until the next call that makes room.
    char* room(std::size_t n) {
        if (out_.size() - used_ < n)
            grow_(n);
        return out_.data() + used_;
    }
    void grow_(std::size_t n) { out_.resize(std::max(out_.size() * 2, used_ + n + 64)); }
    void advance(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
    void put(char c) {
        *room(1) = c;
        ++used_;
    }
    void put(const char* text, std::size_t n) {
        std::memcpy(room(n), text, n);
        used_ += n;
    }
    void put(const std::string& text) { put(text.data(), text.size()); }
    void putEscaped(const std::string& text);
    void indent(int level) {
        const std::size_t n = 2 * static_cast<std::size_t>(level);
        std::memset(room(n), ' ', n);
        used_ += n;
    }
    // Writes a scalar or an empty container whole; opens a non-empty container onto the stack.
    void open(const TqJsonValue& value, int level);
    void scalar(const TqJsonValue& value);

    std::string& out_;
    std::size_t used_; // bytes of out_ that are written text
    bool pretty_;
    const TqString& key_;
    std::vector<Frame> stack_;
};

void TqJsonWriter_::putEscaped(const std::string& text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    for (std::size_t run = 0;;) {
        const std::size_t k = nextEscape(p, run, n);
        put(p + run, k - run);
        if (k == n)
            return;
        used_ += static_cast<std::size_t>(writeEscape(room(6), static_cast<unsigned char>(p[k])));
        run = k + 1;
    }
}

void TqJsonWriter_::write(const TqJsonValue& root, int level) {
    open(root, level);
    while (!stack_.empty()) {
        Frame& f = stack_.back();
        const bool more = f.object ? f.member != f.object->end() : f.element < f.array->size();
        if (!more) {
            if (pretty_) {
                put('\n');
                indent(f.level);
            }
            put(f.object ? '}' : ']');
            stack_.pop_back();
            continue;
        }
        if (!f.first) {
            put(',');
            if (pretty_)
                put('\n');
        }
        f.first = false;
        if (pretty_)
            indent(f.level + 1);
        const TqJsonValue* child;
        if (f.object) {
            put('"');
            putEscaped(f.member->first.toStdString());
            put("\": ", 3);
            child = &f.member->second;
            ++f.member;
        } else {
            child = f.array->data() + f.element;
            ++f.element;
        }
        open(*child, f.level + 1); // may grow the stack: f is not used after this
    }
}

void TqJsonWriter_::open(const TqJsonValue& value, int level) {
    if (value.isObject()) {
        const TqJsonObject* object = value.heldObject_();
        if (!object || object->empty()) {
            put("{}", 2);
            return;
        }
        put('{');
        if (pretty_)
            put('\n');
        stack_.push_back(Frame{object, nullptr, object->begin(), 0, level, true});
        return;
    }
    if (value.isArray()) {
        const TqJsonArray* array = value.heldArray_();
        if (!array || array->empty()) {
            put("[]", 2);
            return;
        }
        put('[');
        if (pretty_)
            put('\n');
        stack_.push_back(Frame{nullptr, array, {}, 0, level, true});
        return;
    }
    scalar(value);
}

void TqJsonWriter_::scalar(const TqJsonValue& value) {
    const TqJsonValue::Type type = value.type();
    if (type == TqJsonValue::Null || (type == TqJsonValue::Double && !std::isfinite(value.toDouble()))) {
        put("null", 4);
        return;
    }
    if (!key_.isEmpty()) {
        if (type == TqJsonValue::String) {
            put('"');
            putEscaped(value.text_->encryptAES(key_).toStdString());
            put('"');
            return;
        }
        const TqString encrypted = TqString(scalarText(value)).encryptAES(key_);
        // A failed encryption gives no text; null keeps the output readable.
        if (encrypted.isEmpty())
            put("null", 4);
        else
            put(encrypted.toStdString());
        return;
    }
    switch (type) {
    case TqJsonValue::Bool:
        if (value.bool_)
            put("true", 4);
        else
            put("false", 5);
        break;
    case TqJsonValue::Integer:
        advance(writeInteger(room(kNumberRoom), value.integer_));
        break;
    case TqJsonValue::Double:
        advance(writeDouble(room(kNumberRoom), value.double_));
        break;
    default: // String
        put('"');
        putEscaped(value.text_->toStdString());
        put('"');
    }
}

TqString TqJsonDocument::toJson(JsonFormat format, const TqString& key) const {
    TqString output;
    generateJson(root_, output, format == Indented, 0, key);
    return output;
}

void TqJsonDocument::generateJson(const TqJsonValue& value, TqString& output, bool pretty, int level,
                                  const TqString& key) const {
    TqJsonWriter_ writer(output.str(), pretty, key);
    writer.write(value, level < 0 ? 0 : level);
}
