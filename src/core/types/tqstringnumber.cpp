// Reading numbers from TqString. Writing them is inline in the header.

#include "core/types/tqstring.h"

#include "core/base/tqdebug.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text trimmed, with every underscore dropped: "1_000" and " 0x_ff " read as numbers. The
// result is always zero-terminated (strtod needs that); it points into `text` when nothing had to
// be dropped behind the number, and into `storage` otherwise.
const char* cleaned(const std::string& text, std::string& storage, std::size_t& length) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    const std::string_view core(text.data() + first, last - first);
    if (core.find('_') == std::string_view::npos && last == text.size()) {
        length = core.size();
        return core.data();
    }
    storage.clear();
    storage.reserve(core.size());
    for (char c : core) {
        if (c != '_')
            storage.push_back(c);
    }
    length = storage.size();
    return storage.c_str();
}

int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// strtoll with base 0 in the POSIX locale, without its locale lookups: leading white space, a sign,
// then 0x hexadecimal, 0 octal or decimal digits; text behind the number is ignored; no digit or a
// value outside the 64-bit range fails. Also the 0b binary form, which admits no text behind it.
bool parseInteger(std::string_view text, long long& out) {
    if (text.empty())
        return false;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1)
            return false;
    }
    const unsigned long long limit = negative ? 9223372036854775808ULL : static_cast<unsigned long long>(LLONG_MAX);
    auto finish = [&](unsigned long long magnitude) {
        if (negative)
            out = magnitude == 9223372036854775808ULL ? LLONG_MIN : -static_cast<long long>(magnitude);
        else
            out = static_cast<long long>(magnitude);
        return true;
    };
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'b' || text[i + 1] == 'B')) {
        i += 2;
        if (i >= text.size())
            return false;
        unsigned long long acc = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c != '0' && c != '1')
                return false;
            if (acc > (limit - static_cast<unsigned long long>(c - '0')) / 2)
                return false;
            acc = acc * 2 + static_cast<unsigned long long>(c - '0');
        }
        return finish(acc);
    }
    // strtoll skips leading white space (only \v and \f can remain after trimming) before the sign.
    i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const unsigned long long signedLimit =
        negative ? 9223372036854775808ULL : static_cast<unsigned long long>(LLONG_MAX);
    unsigned base = 10;
    if (i < text.size() && text[i] == '0') {
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            base = 8;
        }
    }
    const std::size_t digitsStart = i;
    unsigned long long acc = 0;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i]);
        if (d >= static_cast<int>(base))
            break;
        if (acc > (signedLimit - static_cast<unsigned long long>(d)) / base)
            return false;
        acc = acc * base + static_cast<unsigned long long>(d);
    }
    if (i == digitsStart)
        return false;
    return finish(acc);
}

enum class StrtodResult { NoDigits, OutOfRange, Ok };

// strtod in the POSIX locale (the system never changes the locale). An overflow, or an underflow
// to zero, is out of range; a nonzero subnormal result is a value like any other.
StrtodResult readDouble(const char* begin, double& out) {
    // Plain decimal texts take the locale-free std::from_chars, which reads exactly what strtod
    // reads for them and rounds the same way; anything it refuses or that strtod reads differently
    // (a "+" sign, leading white space, hexadecimal) goes to strtod.
    const char first = begin[0];
    if ((first == '-' || first == '.' || (first >= '0' && first <= '9')) &&
        !(first == '0' && (begin[1] == 'x' || begin[1] == 'X')) &&
        !(first == '-' && begin[1] == '0' && (begin[2] == 'x' || begin[2] == 'X'))) {
        double v = 0;
        const char* end = begin + std::strlen(begin);
        const auto r = std::from_chars(begin, end, v);
        if (r.ec == std::errc()) {
            out = v;
            return StrtodResult::Ok;
        }
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin)
        return StrtodResult::NoDigits;
    if (errno == ERANGE && (std::isinf(v) || v == 0.0))
        return StrtodResult::OutOfRange;
    out = v;
    return StrtodResult::Ok;
}

bool parseCleanedDouble(const char* text, std::size_t length, double& out) {
    if (length == 0)
        return false;
    const std::string_view view(text, length);
    if (view.find_first_of(".eE") != std::string_view::npos) {
        switch (readDouble(text, out)) {
        case StrtodResult::Ok:
            return true;
        case StrtodResult::OutOfRange:
            // "1e999" is a number that does not fit, not the integer 1 with text behind it.
            return false;
        case StrtodResult::NoDigits:
            break;
        }
    }
    long long integer = 0;
    if (parseInteger(view, integer)) {
        out = static_cast<double>(integer);
        return true;
    }
    // Words such as inf and nan, and integers beyond the 64-bit range.
    return readDouble(text, out) == StrtodResult::Ok;
}

// Round to nearest float; magnitudes beyond the float range become infinite instead of the
// undefined behaviour of a plain cast.
float toFloatRounded(double d) {
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        // Halfway between FLT_MAX and the next power of two (2^128 - 2^103) rounds up to infinity.
        const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        const float magnitude = std::fabs(d) < limit ? FLT_MAX : INFINITY;
        return d < 0 ? -magnitude : magnitude;
    }
    return static_cast<float>(d);
}

void setOk(bool* ok, bool value) {
    if (ok)
        *ok = value;
}

} // namespace

bool TqString::parseIntegerString(const std::string& text, long long& out) {
    // strtoll stops at a zero byte.
    return parseInteger(std::string_view(text.c_str()), out);
}

int TqString::toInt(bool* ok) const {
    std::string storage;
    std::size_t length = 0;
    const char* text = cleaned(s_, storage, length);
    long long v = 0;
    if (parseInteger(std::string_view(text, length), v) && v >= INT_MIN && v <= INT_MAX) {
        setOk(ok, true);
        return static_cast<int>(v);
    }
    setOk(ok, false);
    tqCriticalC("tq.core.types.tqstring") << "Invalid int conversion in TqString: " << s_;
    return 0;
}

long long TqString::toLongLong(bool* ok) const {
    std::string storage;
    std::size_t length = 0;
    const char* text = cleaned(s_, storage, length);
    long long v = 0;
    if (parseInteger(std::string_view(text, length), v)) {
        setOk(ok, true);
        return v;
    }
    setOk(ok, false);
    if (!ok)
        tqCriticalC("tq.core.types.tqstring") << "Invalid long long conversion in TqString: " << s_;
    return 0;
}

bool TqString::parseNumericDouble(double& out) const {
    std::string storage;
    std::size_t length = 0;
    const char* text = cleaned(s_, storage, length);
    double v = 0;
    if (!parseCleanedDouble(text, length, v))
        return false;
    out = v;
    return true;
}

float TqString::toFloat(bool* ok) const {
    std::string storage;
    std::size_t length = 0;
    const char* text = cleaned(s_, storage, length);
    double v = 0;
    if (parseCleanedDouble(text, length, v)) {
        setOk(ok, true);
        return toFloatRounded(v);
    }
    setOk(ok, false);
    tqCriticalC("tq.core.types.tqstring") << "Invalid float conversion in TqString: " << s_;
    return 0.0f;
}

double TqString::toDouble(bool* ok) const {
    std::string storage;
    std::size_t length = 0;
    const char* text = cleaned(s_, storage, length);
    double v = 0;
    if (parseCleanedDouble(text, length, v)) {
        setOk(ok, true);
        return v;
    }
    setOk(ok, false);
    tqCriticalC("tq.core.types.tqstring") << "Invalid double conversion in TqString: " << s_;
    return 0.0;
}
