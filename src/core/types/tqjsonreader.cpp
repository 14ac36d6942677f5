// The reading half of TqJsonDocument: entry points, the value parser, string literals and error reports.

#include "core/types/tqjsondocument.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Bit flags combined per byte in the lookup table, so one byte can carry several classes, such as
// a space being both kSpace and kTokenEnd.
enum : unsigned char {
    kSpace = 1,      // space, \t, \n, \v, \f, \r (isspace in the POSIX locale)
    kLetter = 2,     // A-Z, a-z
    kDigit = 4,      // 0-9
    kStringStop = 8, // bytes a string literal cannot copy as they stand: quote, backslash, 0x00-0x1F
    kTokenEnd = 16,  // ends an encrypted token: whitespace, ",", "]", "}"
};

constexpr unsigned char classOf(int c) {
    unsigned char k = 0;
    // The range '\t'..'\r' is bytes 9 to 13, which takes in vertical tab and form feed as
    // whitespace.
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        k |= kSpace | kTokenEnd;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        k |= kLetter;
    if (c >= '0' && c <= '9')
        k |= kDigit;
    // Only bytes below 0x20 count as control here, so UTF-8 bytes 0x80 and above are copied into
    // strings unchanged.
    if (c == '"' || c == '\\' || c < 0x20)
        k |= kStringStop;
    if (c == ',' || c == ']' || c == '}')
        k |= kTokenEnd;
    return k;
}

struct ByteClasses {
    unsigned char table[256];
    // Built at compile time from classOf, so a byte lookup at parse time is one table read.
    constexpr ByteClasses() : table() {
        for (int c = 0; c < 256; ++c)
            table[c] = classOf(c);
    }
};
constexpr ByteClasses kClasses;

inline bool is(unsigned char c, unsigned char cls) {
    return (kClasses.table[c] & cls) != 0;
}

// Returns -1 for any non-hex byte, which the caller treats as a failed escape.
inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Encodes one code point as UTF-8 of 1 to 4 bytes; for example 0xE9 gives 0xC3 0xA9, since
// 0xC0|(0xE9>>6) is 0xC3 and 0x80|(0xE9&0x3F) is 0xA9.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 2);
    } else if (c < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                               static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 4);
    }
}

// Decodes the literal whose opening quote is at `index` into `out`. On success leaves index past the
// closing quote; on failure reports through the document and returns false.
bool decodeStringLiteral(const TqJsonDocument& doc, const TqString& json, unsigned long& index, TqString& error,
                         std::string& out) {
    const char* data = json.data();
    const std::size_t n = json.size();
    // Starts one past the opening quote, whose position the caller guarantees.
    std::size_t i = index + 1;
    for (;;) {
        const std::size_t start = i;
        // Copies each run of ordinary bytes in one append rather than byte by byte.
        while (i < n && !is(static_cast<unsigned char>(data[i]), kStringStop))
            ++i;
        out.append(data + start, i - start);
        if (i >= n) {
            index = i;
            // The report points at the end of the text, since no closing quote exists to point at.
            doc.reportError(error, json, n, "Unterminated string literal");
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"') {
            index = i + 1;
            return true;
        }
        // Any stop byte that is neither quote nor backslash is a raw control byte below 0x20.
        if (c != '\\') {
            index = i;
            doc.reportError(error, json, i, "Unescaped control character in string");
            return false;
        }
        ++i;
        if (i >= n) {
            index = i;
            doc.reportError(error, json, i, "Invalid escape sequence in string");
            return false;
        }
        switch (data[i]) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned long pos = i + 1;
            const unsigned int v = doc.parseUnicodeEscapeSequence(json, pos, error);
            // parseUnicodeEscapeSequence leaves the index where it was on failure, so an unmoved
            // pos means it failed and has already written the report.
            if (pos == i + 1) { // the four-digit read failed and reported
                index = pos;
                return false;
            }
            std::uint32_t codePoint = v;
            if (v >= 0xD800 && v <= 0xDBFF) {
                if (pos + 2 > n || data[pos] != '\\' || data[pos + 1] != 'u') {
                    index = pos;
                    doc.reportError(error, json, pos, "Missing low surrogate after high surrogate");
                    return false;
                }
                pos += 2;
                const unsigned long lowStart = pos;
                const unsigned int w = doc.parseUnicodeEscapeSequence(json, pos, error);
                if (pos == lowStart) {
                    index = pos;
                    return false;
                }
                if (w < 0xDC00 || w > 0xDFFF) {
                    index = pos;
                    doc.reportError(error, json, pos, "Invalid low surrogate in Unicode escape");
                    return false;
                }
                codePoint = 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00);
            } else if (v >= 0xDC00 && v <= 0xDFFF) {
                index = pos;
                doc.reportError(error, json, pos, "Unexpected low surrogate without leading high surrogate");
                return false;
            }
            appendUtf8(out, codePoint);
            i = pos;
            // Skips the shared ++i below, because pos already stands past the last hex digit.
            continue;
        }
        default:
            index = i;
            doc.reportError(error, json, i, "Invalid escape character in string");
            return false;
        }
        // Steps past the single-character escape just handled.
        ++i;
    }
}

// A string value whose decoded text spells a scalar becomes that scalar. Digit strings that would
// not read back as the same text (a leading zero, more than 19 digits, beyond the 64-bit range)
// stay Strings, and decimals are read at double precision.
TqJsonValue quotedScalar(std::string&& text) {
    const std::size_t n = text.size();
    // An empty string spells no scalar and stays a string.
    if (n == 0)
        return TqJsonValue(std::move(text));
    switch (text[0]) {
    case 't':
        return text == "true" ? TqJsonValue(true) : TqJsonValue(std::move(text));
    case 'f':
        return text == "false" ? TqJsonValue(false) : TqJsonValue(std::move(text));
    case 'n':
        return text == "null" ? TqJsonValue() : TqJsonValue(std::move(text));
    case '-':
    case '.':
        break;
    default:
        if (!is(static_cast<unsigned char>(text[0]), kDigit))
            return TqJsonValue(std::move(text));
    }
    // A leading minus is not counted, so "-" alone has no digits and stays a string.
    const std::size_t first = text[0] == '-' ? 1 : 0;
    std::size_t digits = 0;
    std::size_t points = 0;
    // Any byte other than a digit or a point, an exponent letter included, keeps the text as a
    // string, so "1e5" stays "1e5".
    for (std::size_t k = first; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (is(c, kDigit))
            ++digits;
        else if (c == '.')
            ++points;
        else
            return TqJsonValue(std::move(text));
    }
    if (digits == 0 || points > 1)
        return TqJsonValue(std::move(text));
    TqString number(std::move(text));
    if (points == 0) {
        // "007" and numbers of 20 or more digits stay strings, since writing them back would not
        // give the same text.
        if ((digits > 1 && number[first] == '0') || digits > 19)
            return TqJsonValue(std::move(number));
        bool ok = false;
        // A 19-digit string beyond the 64-bit range fails here and stays a string.
        const long long value = number.toLongLong(&ok);
        return ok ? TqJsonValue(value) : TqJsonValue(std::move(number));
    }
    double value = 0.0;
    // Also covers forms such as ".5" and "1.", whose reading rests on parseNumericDouble.
    if (!number.parseNumericDouble(value))
        return TqJsonValue(std::move(number));
    return TqJsonValue(value);
}

// One parse. Objects and arrays under construction live on an explicit heap stack, so the native
// stack stays flat whatever the nesting; the depth is limited to kMaxDepth all the same.
class Reader {
public:
    // Holds references to the text, key and error, so the reader must not outlive the call that
    // made it.
    Reader(const TqJsonDocument& doc, const TqString& json, unsigned long index, const TqString& key, TqString& error,
           TqJsonDocument::StringValues strings)
        : doc_(doc), json_(json), data_(json.data()), n_(json.size()), i_(index), key_(key), error_(error),
          quotedScalars_(strings == TqJsonDocument::QuotedScalars) {}

    TqJsonValue run();
    unsigned long index() const { return i_; }

private:
    // One frame per open object or array; isObject says which of the two containers collects the
    // members.
    struct Frame {
        explicit Frame(bool object) : isObject(object) {}
        bool isObject;
        TqJsonObject object;
        TqJsonArray array;
        // Cleared and refilled for each member, then moved out when its value is delivered.
        TqString key; // the member whose value is being read
    };
    // States of the loop in run: Value reads one value, Deliver hands a finished value to the open
    // container or returns it at top level, and the other four read what may follow inside an
    // object or array.
    enum class Step { Value, Deliver, ObjectMember, ObjectNext, ArrayElement, ArrayNext };

    unsigned char at(std::size_t k) const { return static_cast<unsigned char>(data_[k]); }
    void skipSpace() {
        while (i_ < n_ && is(at(i_), kSpace))
            ++i_;
    }
    // Sets failed_ alongside the report so run can stop even when error already held an earlier
    // message.
    void fail(std::size_t position, const char* message) {
        failed_ = true;
        doc_.reportError(error_, json_, position, message);
    }

    TqJsonValue scalar(unsigned char c);
    TqJsonValue stringValue();
    bool encryptedToken(TqJsonValue& value);
    TqJsonValue literal(unsigned char c);
    TqJsonValue number();

    const TqJsonDocument& doc_;
    const TqString& json_;
    const char* data_;
    std::size_t n_;
    std::size_t i_;
    const TqString& key_;
    TqString& error_;
    // Fixed for the whole parse: whether string values that spell scalars are turned into those
    // scalars.
    const bool quotedScalars_;
    // decodeStringLiteral reports through the document directly, so the callers of that function
    // set this flag themselves.
    bool failed_ = false;
};

TqJsonValue Reader::run() {
    std::vector<Frame> stack;
    TqJsonValue value;
    Step step = Step::Value;
    for (;;) {
        switch (step) {
        case Step::Value: {
            skipSpace();
            if (i_ >= n_) {
                fail(n_, "Unexpected end of JSON input");
                return TqJsonValue();
            }
            const unsigned char c = at(i_);
            if (c == '{' || c == '[') {
                // The check comes before the push, so 512 nested brackets are accepted and the
                // 513th is refused.
                if (stack.size() >= static_cast<std::size_t>(TqJsonDocument::kMaxDepth)) {
                    fail(i_, "Maximum JSON nesting depth exceeded");
                    return TqJsonValue();
                }
                // Only the opening byte is consumed here; the next step reads the first member or
                // element or the closing bracket.
                stack.emplace_back(c == '{');
                ++i_;
                step = c == '{' ? Step::ObjectMember : Step::ArrayElement;
                break;
            }
            value = scalar(c);
            // The scalar readers return Null on failure as well, so only the flag tells a failed
            // read from a real null.
            if (failed_)
                return TqJsonValue();
            step = Step::Deliver;
            break;
        }
        case Step::Deliver: {
            // An empty stack means the value just finished is the top-level one, so the parse ends
            // with it.
            if (stack.empty())
                return value;
            Frame& f = stack.back();
            if (f.isObject) {
                // Members mostly arrive in key order (this writer's output), which makes the end hint exact.
                f.object.insert_or_assign(f.object.end(), std::move(f.key), std::move(value));
                step = Step::ObjectNext;
            } else {
                f.array.push_back(std::move(value));
                step = Step::ArrayNext;
            }
            break;
        }
        case Step::ObjectMember: {
            skipSpace();
            if (i_ >= n_) {
                fail(n_, "Unterminated JSON object");
                return TqJsonValue();
            }
            const unsigned char c = at(i_);
            // Accepting '}' here allows both an empty object and a comma before the closing brace,
            // as in {"a":1,}.
            if (c == '}') {
                ++i_;
                value = TqJsonValue(std::move(stack.back().object));
                stack.pop_back();
                step = Step::Deliver;
                break;
            }
            if (c != '"') {
                fail(i_, "Expected string key in object");
                return TqJsonValue();
            }
            Frame& f = stack.back();
            f.key.clear();
            unsigned long index = i_;
            // Decodes straight into the frame's key string, avoiding a temporary.
            const bool ok = decodeStringLiteral(doc_, json_, index, error_, f.key.str());
            i_ = index;
            if (!ok) {
                // decodeStringLiteral reported through the document, not through fail, so the flag
                // is set here.
                failed_ = true;
                return TqJsonValue();
            }
            skipSpace();
            // Whitespace is allowed between the key and the colon, and the skip at the Value step
            // allows it after the colon too.
            if (i_ >= n_ || at(i_) != ':') {
                fail(i_, "Expected ':' after object key");
                return TqJsonValue();
            }
            ++i_;
            step = Step::Value;
            break;
        }
        case Step::ObjectNext: {
            skipSpace();
            if (i_ >= n_) {
                fail(n_, "Unterminated JSON object");
                return TqJsonValue();
            }
            const unsigned char c = at(i_);
            if (c == ',') {
                ++i_;
                // Goes back to ObjectMember, which also takes '}', so a trailing comma closes the
                // object.
                step = Step::ObjectMember;
            } else if (c == '}') {
                ++i_;
                value = TqJsonValue(std::move(stack.back().object));
                stack.pop_back();
                step = Step::Deliver;
            } else {
                fail(i_, "Expected ',' or '}' in object");
                return TqJsonValue();
            }
            break;
        }
        case Step::ArrayElement: {
            skipSpace();
            if (i_ >= n_) {
                fail(n_, "Unterminated JSON array");
                return TqJsonValue();
            }
            // Accepting ']' here allows an empty array and, coming from ArrayNext, a comma before
            // the closing bracket.
            if (at(i_) == ']') {
                ++i_;
                value = TqJsonValue(std::move(stack.back().array));
                stack.pop_back();
                step = Step::Deliver;
            } else {
                // The element itself is read by the Value step, which skips the whitespace again.
                step = Step::Value;
            }
            break;
        }
        case Step::ArrayNext: {
            skipSpace();
            if (i_ >= n_) {
                fail(n_, "Unterminated JSON array");
                return TqJsonValue();
            }
            const unsigned char c = at(i_);
            if (c == ',') {
                ++i_;
                // ArrayElement decides whether another element or the closing bracket follows.
                step = Step::ArrayElement;
            } else if (c == ']') {
                ++i_;
                value = TqJsonValue(std::move(stack.back().array));
                stack.pop_back();
                step = Step::Deliver;
            } else {
                fail(i_, "Expected ',' or ']' in array");
                return TqJsonValue();
            }
            break;
        }
        }
    }
}

// Picks a reader by the first byte; with a key set, unquoted tokens are tried as ciphertext before
// the plain grammars.
TqJsonValue Reader::scalar(unsigned char c) {
    if (c == '"')
        return stringValue();
    // If decryption fails, the token is read again by the plain grammars below from the same
    // position, since encryptedToken moves i_ only on success.
    if (!key_.isEmpty()) {
        TqJsonValue value;
        if (encryptedToken(value))
            return value;
    }
    if (c == 't' || c == 'f' || c == 'n')
        return literal(c);
    if (c == '-' || is(c, kDigit) || !key_.isEmpty())
        return number(); // with a key, a byte that begins nothing is reported by the number grammar
    fail(i_, "Invalid JSON token");
    return TqJsonValue();
}

// Decodes escapes first and decrypts afterwards, so ciphertext may itself contain escaped
// characters.
TqJsonValue Reader::stringValue() {
    std::string text;
    unsigned long index = i_;
    const bool ok = decodeStringLiteral(doc_, json_, index, error_, text);
    i_ = index;
    if (!ok) {
        failed_ = true;
        return TqJsonValue();
    }
    if (!key_.isEmpty()) {
        try {
            // The whole decoded text is taken as ciphertext; a decryption exception becomes a
            // parse error, not a thrown one.
            text = TqString(std::move(text)).decryptAES(key_).toStdString();
        } catch (const std::exception&) {
            fail(i_, "Unable to decrypt string value");
            return TqJsonValue();
        }
    }
    // Decrypted text gets the same quoted-scalar reading as plain text unless PlainStrings was
    // asked for.
    return quotedScalars_ ? quotedScalar(std::move(text)) : TqJsonValue(std::move(text));
}

bool Reader::encryptedToken(TqJsonValue& value) {
    std::size_t end = i_;
    // A token ends at whitespace, a comma or a closing bracket; a colon or quote inside it is
    // kept.
    while (end < n_ && !is(at(end), kTokenEnd))
        ++end;
    // An empty token, such as when the current byte is ',' or ']', is left to the plain grammars,
    // which then report it.
    if (end == i_)
        return false;
    // The writer leaves null unencrypted; no ciphertext reads "null", so it is taken as it stands.
    if (std::string_view(data_ + i_, end - i_) == "null") {
        value = TqJsonValue();
        i_ = end;
        return true;
    }
    TqString plain;
    try {
        plain = TqString(data_ + i_, end - i_).decryptAES(key_);
    } catch (const std::exception&) {
        // Returning false leaves i_ unchanged so the plain grammars can read the same bytes.
        return false;
    }
    const std::string& p = plain.toStdString();
    if (p == "true") {
        value = TqJsonValue(true);
    } else if (p == "false") {
        value = TqJsonValue(false);
    } else if (p == "null") {
        value = TqJsonValue();
    } else if (p.empty()) {
        value = TqJsonValue(std::string());
    } else if (p.find_first_of(".eE") != std::string::npos) {
        char* stop = nullptr;
        errno = 0;
        const double d = std::strtod(p.c_str(), &stop);
        value = (stop == p.c_str() + p.size() && errno == 0) ? TqJsonValue(d) : TqJsonValue(p);
    } else {
        char* stop = nullptr;
        errno = 0;
        const long long v = std::strtoll(p.c_str(), &stop, 10);
        // errno catches a value beyond the 64-bit range, which strtoll clamps rather than rejects.
        value = (stop == p.c_str() + p.size() && errno == 0) ? TqJsonValue(v) : TqJsonValue(p);
    }
    i_ = end;
    return true;
}

TqJsonValue Reader::literal(unsigned char c) {
    const std::size_t start = i_;
    // Reads the whole run of letters, so "nul" and "nullx" both fail against the full word.
    while (i_ < n_ && is(at(i_), kLetter))
        ++i_;
    const std::string_view word(data_ + start, i_ - start);
    if (c == 'n') {
        if (word == "null")
            return TqJsonValue();
        // The report points past the letters read, not at their start.
        fail(i_, "Invalid literal, expected 'null'");
        return TqJsonValue();
    }
    if (word == "true")
        return TqJsonValue(true);
    if (word == "false")
        return TqJsonValue(false);
    fail(i_, "Invalid boolean literal");
    return TqJsonValue();
}

TqJsonValue Reader::number() {
    const std::size_t start = i_;
    // A minus is taken only as a sign; the digit check below then rejects "-" alone and "-x".
    const bool negative = i_ < n_ && at(i_) == '-';
    if (negative)
        ++i_;
    if (i_ >= n_ || !is(at(i_), kDigit)) {
        fail(i_, "Expected digit in number literal");
        return TqJsonValue();
    }
    // "0" and "0.5" pass; "01" fails, with the report pointing at the second digit.
    if (at(i_) == '0' && i_ + 1 < n_ && is(at(i_ + 1), kDigit)) {
        fail(i_ + 1, "Leading zeros are not allowed in JSON numbers");
        return TqJsonValue();
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    while (i_ < n_ && is(at(i_), kDigit)) {
        const unsigned digit = at(i_) - '0';
        // Checks before multiplying, so the value never wraps; digits are still consumed after
        // overflow so the token's end is found.
        if (magnitude > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
        ++i_;
    }
    bool isDouble = false;
    if (i_ < n_ && at(i_) == '.') {
        ++i_;
        if (i_ >= n_ || !is(at(i_), kDigit)) {
            fail(i_, "Expected digit after decimal point");
            return TqJsonValue();
        }
        while (i_ < n_ && is(at(i_), kDigit))
            ++i_;
        // The digits after the point are only skipped; the double is read from the whole text
        // below.
        isDouble = true;
    }
    if (i_ < n_ && (at(i_) == 'e' || at(i_) == 'E')) {
        ++i_;
        if (i_ < n_ && (at(i_) == '+' || at(i_) == '-'))
            ++i_;
        if (i_ >= n_ || !is(at(i_), kDigit)) {
            fail(i_, "Expected digit in exponent");
            return TqJsonValue();
        }
        while (i_ < n_ && is(at(i_), kDigit))
            ++i_;
        isDouble = true;
    }
    if (!isDouble) {
        // The negative limit is one larger: 9223372036854775808 is allowed only with a minus and
        // gives the smallest 64-bit value.
        const std::uint64_t limit = negative ? (std::uint64_t(1) << 63) : (std::uint64_t(1) << 63) - 1;
        if (overflow || magnitude > limit) {
            fail(start, "Invalid integer number");
            return TqJsonValue();
        }
        // For a negative number the subtraction wraps in unsigned arithmetic, so 2^63 with a minus
        // gives INT64_MIN after the cast.
        return TqJsonValue(static_cast<std::int64_t>(negative ? std::uint64_t(0) - magnitude : magnitude));
    }
    double value = 0.0;
    // Reads from start, so a leading minus is part of the text.
    const auto result = std::from_chars(data_ + start, data_ + i_, value);
    // from_chars and strtod agree on every normal result; zero, subnormal and infinite results are
    // left to strtod. Its range error refuses a number that overflows or underflows to zero; a
    // subnormal result is kept, since the writer writes such values and they must read back.
    if (result.ec != std::errc() || result.ptr != data_ + i_ || !std::isnormal(value)) {
        const std::string text(data_ + start, i_ - start);
        errno = 0;
        // "0.0" reads here as 0 with no range error and is kept; "1e400" gives infinity with
        // ERANGE and is refused; "1e-310" gives a nonzero subnormal and is kept.
        value = std::strtod(text.c_str(), nullptr);
        if (errno == ERANGE && (value == 0.0 || std::isinf(value))) {
            fail(start, "Invalid floating-point number");
            return TqJsonValue();
        }
    }
    return TqJsonValue(value);
}

} // namespace

bool TqJsonDocument::loadFromJson(const TqString& json, TqString& error, const TqString& key, StringValues strings) {
    // Cleared first, since reportError fills error only while it is empty.
    error.clear();
    unsigned long index = 0;
    // Skips a UTF-8 byte-order mark, EF BB BF, when it opens the text.
    if (json.size() >= 3 && static_cast<unsigned char>(json[0]) == 0xEF &&
        static_cast<unsigned char>(json[1]) == 0xBB && static_cast<unsigned char>(json[2]) == 0xBF)
        index = 3;
    root_ = parseJson(json, index, key, error, strings);
    // A failed parse leaves error non-empty; the root is reset in case the returned value was
    // partly built.
    if (!error.isEmpty()) {
        root_ = TqJsonValue();
        return false;
    }
    // Whitespace alone may follow the value; the root keeps what was read if anything else does.
    while (index < json.size() && is(static_cast<unsigned char>(json[index]), kSpace))
        ++index;
    if (index < json.size()) {
        error = TqString("Unexpected characters at the end of JSON.");
        return false;
    }
    return true;
}

TqJsonDocument TqJsonDocument::fromJson(const std::string& json, const TqString& key) {
    TqJsonDocument document;
    TqString error;
    // Callers take a Null root for bad input, so trailing characters drop the value too.
    if (!document.loadFromJson(TqString(json), error, key))
        document.root_ = TqJsonValue();
    return document;
}

TqJsonValue TqJsonDocument::parseJson(const TqString& json, unsigned long& index, const TqString& key, TqString& error,
                                      StringValues strings) const {
    // A fresh Reader per call, so calls share no state; the index is copied in and written back
    // after the run.
    Reader reader(*this, json, index, key, error, strings);
    TqJsonValue value = reader.run();
    // Written back on failure too, so the caller sees where reading stopped.
    index = reader.index();
    return value;
}

TqString TqJsonDocument::parseString(const TqString& json, unsigned long& index, TqString& error) const {
    std::string text;
    // On failure the empty result and the report in error are all the caller gets, since "" is
    // also a valid decoded value.
    if (!decodeStringLiteral(*this, json, index, error, text))
        return TqString();
    return TqString(std::move(text));
}

unsigned int TqJsonDocument::parseUnicodeEscapeSequence(const TqString& json, unsigned long& index,
                                                        TqString& error) const {
    // Testing index > size first keeps size - index from wrapping around in unsigned arithmetic.
    if (index > json.size() || json.size() - index < 4) {
        reportError(error, json, index, "Incomplete Unicode escape sequence");
        return 0;
    }
    unsigned int value = 0;
    for (unsigned long k = index; k < index + 4; ++k) {
        const int digit = hexValue(static_cast<unsigned char>(json[k]));
        if (digit < 0) {
            reportError(error, json, k, "Invalid hex digit in Unicode escape");
            return 0;
        }
        // Shifts in four bits per digit: "00e9" gives 0xE9.
        value = (value << 4) | static_cast<unsigned int>(digit);
    }
    index += 4;
    return value;
}

void TqJsonDocument::reportError(TqString& error, const TqString& json, unsigned long position,
                                 const std::string& message) const {
    // Only the first report is kept, so later failures during unwinding cannot replace the
    // original cause.
    if (!error.isEmpty())
        return;
    const std::size_t size = json.size();
    const std::size_t from = position > 20 ? position - 20 : 0;
    // Takes up to 20 bytes either side: in a 100-byte text, position 5 shows bytes 0 to 25 and
    // position 95 shows bytes 75 to 100.
    const std::size_t to = position < size && size - position > 20 ? position + 20 : size;
    std::string text = message;
    text += " (index ";
    text += std::to_string(position);
    text += ") near \"";
    // The test keeps a position past the end from giving a start beyond the text's end.
    if (from < to)
        text.append(json.data() + from, to - from);
    text += '"';
    error = TqString(std::move(text));
}
