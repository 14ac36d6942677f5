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

void appendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    char* end = buffer + sizeof(buffer);
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char* p = writeDigitsBackwards(end, magnitude);
    if (value < 0)
        *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
}

bool readsBack(const char* first, const char* last, double value) {
    double back = 0.0;
    const auto result = std::from_chars(first, last, back);
    return result.ec == std::errc() && back == value;
}

// Subnormal values: printf "%.Ng" for N = 6, 7, ... until the text reads back as the same double.
void appendSubnormal(std::string& out, double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    for (int precision = 7; precision <= 17 && !readsBack(buffer, result.ptr, value); ++precision)
        result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
    out.append(buffer, result.ptr);
}

// Divides value by 10^k when it is a multiple and returns k, else returns 0; one multiplication
// and no branch: for 10^k = 2^k * 5^k, rotating value * (5^k)^-1 (mod 2^64) right by k gives the
// quotient exactly when it does not exceed (2^64 - 1) / 10^k, and a larger number otherwise.
template <int k>
int stripZeros(std::uint64_t& value) {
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

// Non-integral values with 1e-4 <= |value| < 2^52, which "%g" writes in fixed notation whatever
// their digits, in exact integer arithmetic: no general conversion, no reading back.
//
// The value is c / 2^e (c the 53-bit significand, e >= 1); the doubles that read back as it are
// those strictly between the midpoints to its neighbours, the midpoints included when c is even
// (ties read back to the even significand). Scaled by 10^d so that the value has 17 or 18 integral
// digits, the interval is more than one unit wide and its bounds are exact in 128 bits. The fewest
// digits are those of the largest power of ten m with a multiple inside the interval; of the
// multiples of m inside it the one nearest the value is taken (ties to even), as a correctly
// rounded "%.Ng" gives it. Returns false when the value lies outside that range.
bool appendFixedShortest(std::string& out, double value) {
    using Wide = unsigned __int128;
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 4503599627370496.0))
        return false;
    std::uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof(bits));
    const int biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t significand = fraction | (std::uint64_t(1) << 52);
    const int e = 1075 - biased;                 // magnitude = significand / 2^e, 1 <= e <= 66
    const int binaryExponent = 52 - e;           // floor(log2 magnitude), -14 to 51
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
    std::uint64_t top; // high / m: the largest multiple inside is top * m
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

    // digits * 10^(j - d), written in fixed notation, built backwards from the last digit.
    char text[48];
    char* end = text + sizeof(text);
    char* p = writeDigitsBackwards(end, digits);
    const int count = static_cast<int>(end - p);
    const int fractionDigits = d - j; // at least 1: the value is not integral
    if (fractionDigits >= count) {
        for (int z = count; z < fractionDigits; ++z)
            *--p = '0';
        *--p = '.';
        *--p = '0';
    } else {
        const int wholeDigits = count - fractionDigits;
        for (int i = 0; i < wholeDigits; ++i)
            p[i - 1] = p[i];
        --p;
        p[wholeDigits] = '.';
    }
    if (value < 0)
        *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
    return true;
}

// An integral double within the 64-bit range is written as that integer (so -0.0 gives 0). Other
// finite values are written as printf "%g" writes them with six significant digits when that text
// reads back as the same double, otherwise with the fewest digits that do, so no value changes on a
// round trip. NaN and the infinities have no JSON form and are written as null.
//
// For a normal double at most one decimal of up to 15 significant digits lies within its rounding
// interval, so the shortest round-trip digits are exactly what "%.6g" gives when that reads back
// (padded with zeros), and otherwise the fewest digits that do: one shortest conversion decides both.
void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        // In range the conversion is exact for integral values; -0.0 gives 0.
        const auto integer = static_cast<std::int64_t>(value);
        if (static_cast<double>(integer) == value) {
            appendInteger(out, integer);
            return;
        }
    }
    if (!std::isnormal(value)) {
        appendSubnormal(out, value);
        return;
    }
    if (appendFixedShortest(out, value))
        return;
    // The shortest scientific form: "[-]d[.ddd]e(+|-)dd[d]".
    char scientific[40];
    const auto result =
        std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific);
    const char* p = scientific;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            digits[count++] = *p;
    }
    while (count > 1 && digits[count - 1] == '0')
        --count;
    ++p; // past the 'e'
    const bool negativeExponent = *p == '-';
    int exponent = 0;
    for (++p; p < result.ptr; ++p)
        exponent = exponent * 10 + (*p - '0');
    if (negativeExponent)
        exponent = -exponent;

    const int precision = count > 6 ? count : 6;
    if (exponent < -4 || exponent >= precision) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(count - 1));
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            out += '0';
        appendInteger(out, magnitude);
    } else if (exponent >= 0) {
        const int whole = exponent + 1;
        if (count <= whole) {
            out.append(digits, static_cast<std::size_t>(count));
            out.append(static_cast<std::size_t>(whole - count), '0');
        } else {
            out.append(digits, static_cast<std::size_t>(whole));
            out += '.';
            out.append(digits + whole, static_cast<std::size_t>(count - whole));
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(count));
    }
}

// The unencrypted text of a scalar (Bool, Integer, Double).
std::string scalarText(const TqJsonValue& value) {
    std::string text;
    switch (value.type()) {
    case TqJsonValue::Bool:
        text = value.toBool() ? "true" : "false";
        break;
    case TqJsonValue::Integer:
        appendInteger(text, value.toLongLong());
        break;
    default:
        appendDouble(text, value.toDouble());
    }
    return text;
}

} // namespace

// Appends the bytes with the escapes of TqJsonValue::escapeString, copying runs that need none at once.
void TqJsonValue::appendEscapedString(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        if (!kEscape.needs[c])
            continue;
        out.append(p + run, k - run);
        run = k + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
            out.append(escaped, sizeof(escaped));
        }
        }
    }
    out.append(p + run, n - run);
}

// Writes one value tree with an explicit stack, so the native stack stays flat whatever the nesting.
class TqJsonWriter_ {
public:
    TqJsonWriter_(std::string& out, bool pretty, const TqString& key) : out_(out), pretty_(pretty), key_(key) {}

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

    void indent(int level) { out_.append(2 * static_cast<std::size_t>(level), ' '); }
    // Writes a scalar or an empty container whole; opens a non-empty container onto the stack.
    void open(const TqJsonValue& value, int level);
    void scalar(const TqJsonValue& value);

    std::string& out_;
    bool pretty_;
    const TqString& key_;
    std::vector<Frame> stack_;
};

void TqJsonWriter_::write(const TqJsonValue& root, int level) {
    open(root, level);
    while (!stack_.empty()) {
        Frame& f = stack_.back();
        const bool more = f.object ? f.member != f.object->end() : f.element < f.array->size();
        if (!more) {
            if (pretty_) {
                out_ += '\n';
                indent(f.level);
            }
            out_ += f.object ? '}' : ']';
            stack_.pop_back();
            continue;
        }
        if (!f.first) {
            out_ += ',';
            if (pretty_)
                out_ += '\n';
        }
        f.first = false;
        if (pretty_)
            indent(f.level + 1);
        const TqJsonValue* child;
        if (f.object) {
            out_ += '"';
            TqJsonValue::appendEscapedString(out_, f.member->first.toStdString());
            out_ += "\": ";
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
            out_ += "{}";
            return;
        }
        out_ += '{';
        if (pretty_)
            out_ += '\n';
        stack_.push_back(Frame{object, nullptr, object->begin(), 0, level, true});
        return;
    }
    if (value.isArray()) {
        const TqJsonArray* array = value.heldArray_();
        if (!array || array->empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        if (pretty_)
            out_ += '\n';
        stack_.push_back(Frame{nullptr, array, {}, 0, level, true});
        return;
    }
    scalar(value);
}

void TqJsonWriter_::scalar(const TqJsonValue& value) {
    const TqJsonValue::Type type = value.type();
    if (type == TqJsonValue::Null || (type == TqJsonValue::Double && !std::isfinite(value.toDouble()))) {
        out_ += "null";
        return;
    }
    if (!key_.isEmpty()) {
        if (type == TqJsonValue::String) {
            out_ += '"';
            TqJsonValue::appendEscapedString(out_, value.text_->encryptAES(key_).toStdString());
            out_ += '"';
            return;
        }
        const TqString encrypted = TqString(scalarText(value)).encryptAES(key_);
        // A failed encryption gives no text; null keeps the output readable.
        out_ += encrypted.isEmpty() ? std::string("null") : encrypted.toStdString();
        return;
    }
    switch (type) {
    case TqJsonValue::Bool:
        out_ += value.bool_ ? "true" : "false";
        break;
    case TqJsonValue::Integer:
        appendInteger(out_, value.integer_);
        break;
    case TqJsonValue::Double:
        appendDouble(out_, value.double_);
        break;
    default: // String
        out_ += '"';
        TqJsonValue::appendEscapedString(out_, value.text_->toStdString());
        out_ += '"';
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
