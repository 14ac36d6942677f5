// The writing half of TqJsonDocument: compact and indented text, number forms and value encryption.

#include "core/types/tqjsondocument.h"

#include <charconv>
#include <cmath>
#include <cstdint>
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


// Decimal digits of a 64-bit integer, two at a time.
void appendInteger(std::string& out, std::int64_t value) {
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    char buffer[24];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    std::uint64_t magnitude =
        value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    while (magnitude >= 100) {
        const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        *--p = pairs[pair + 1];
        *--p = pairs[pair];
    }
    if (magnitude >= 10) {
        const unsigned pair = static_cast<unsigned>(magnitude) * 2;
        *--p = pairs[pair + 1];
        *--p = pairs[pair];
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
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

// Short decimals (the common case in configurations and messages) without a general conversion:
// the fewest fraction digits k for which round(|value| * 10^k) / 10^k gives back the value. While
// |value| * 10^k stays below 2^52 the rounding finds that decimal whenever one exists, and the
// division is correctly rounded like strtod, so the text is the shortest one that reads back. For
// 1e-4 <= |value| < 1e15 "%g" uses fixed notation for it. Returns false when it does not apply.
bool appendShortDecimal(std::string& out, double value) {
    static constexpr double powers[] = {1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 1e15))
        return false;
    for (int k = 1; k <= 8; ++k) {
        const double scaled = magnitude * powers[k - 1];
        if (scaled >= 4503599627370496.0)
            return false;
        const auto digits = static_cast<std::uint64_t>(scaled + 0.5);
        if (static_cast<double>(digits) / powers[k - 1] != magnitude)
            continue;
        char buffer[32];
        char* end = buffer + sizeof(buffer);
        char* p = end;
        std::uint64_t rest = digits;
        int count = 0;
        do {
            *--p = static_cast<char>('0' + rest % 10);
            rest /= 10;
            ++count;
        } while (rest != 0);
        while (count <= k) { // at least one digit before the point
            *--p = '0';
            ++count;
        }
        if (value < 0)
            out += '-';
        out.append(p, static_cast<std::size_t>(count - k));
        out += '.';
        out.append(end - k, static_cast<std::size_t>(k));
        return true;
    }
    return false;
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
    if (appendShortDecimal(out, value))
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
