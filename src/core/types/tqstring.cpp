/*
 * Implements the out-of-line TqString operations: concatenation, byte-wise ordering, trimming,
 * substrings, replacement, splitting, case mapping, searching and the demangling of type names.
 * Each works directly on the wrapped std::string, and searches give long long positions with -1
 * for no match. Case-insensitive tests lower both sides byte by byte through the anonymous
 * helpers, which call std::tolower on each byte. arg() reuses replace(), so a placeholder that
 * occurs twice is filled in at both places.
 */
#include "core/types/tqstring.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Only these four bytes count as blank, so trimmed() keeps vertical tab and form feed.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char lowerByte(char c) {
    // The cast to unsigned char keeps bytes at or above 0x80 from reaching tolower as negative
    // values, which would be undefined.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

char upperByte(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerByte(c);
    return out;
}

// Differing lengths fail at once; otherwise the bytes are compared position by position without
// building lowered copies.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerByte(a[i]) != lowerByte(b[i]))
            return false;
    }
    return true;
}

} // namespace

TqString TqString::operator+(const TqString& other) const {
    std::string out;
    // Reserving the combined size lets both appends fit in a single allocation.
    out.reserve(s_.size() + other.s_.size());
    out.append(s_).append(other.s_);
    return TqString(std::move(out));
}

// Goes through append(const char*), so a null text leaves the copy unchanged.
TqString TqString::operator+(const char* text) const {
    TqString out(*this);
    out.append(text);
    return out;
}

TqString operator+(const char* text, const TqString& s) {
    // A null text becomes an empty TqString through the constructor, so the result equals s.
    return TqString(text) + s;
}

std::strong_ordering TqString::operator<=>(const TqString& o) const {
    // std::string compares through char_traits<char>, whose compare is memcmp: unsigned bytes.
    const int c = s_.compare(o.s_);
    // Maps the int result of compare onto strong_ordering; "ab" against "abc" compares below zero
    // and gives less.
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

TqString TqString::trimmed() const {
    std::size_t first = 0;
    while (first < s_.size() && isBlank(s_[first]))
        ++first;
    // An empty or all-blank string returns here, before last is computed as size() - 1, which
    // would wrap around on size 0.
    if (first == s_.size())
        return TqString();
    std::size_t last = s_.size() - 1;
    // Stops at first, which is known to be non-blank; for "  ab \n", first is 2 and last is 3,
    // which gives "ab".
    while (last > first && isBlank(s_[last]))
        --last;
    return TqString(s_.substr(first, last - first + 1));
}

TqString& TqString::replace(const TqString& before, const TqString& after) {
    // An empty pattern would match at every position, so the string is left unchanged.
    if (before.empty())
        return *this;
    std::size_t pos = s_.find(before.s_);
    if (pos == std::string::npos)
        return *this;
    // Built in one pass: inserted text is never searched again, and long inputs stay linear.
    std::string out;
    out.reserve(s_.size());
    std::size_t from = 0;
    while (pos != std::string::npos) {
        out.append(s_, from, pos - from);
        out.append(after.s_);
        // For "aXbXc" with X replaced by "YY": "a" and "YY" are appended, from becomes 2, then "b"
        // and "YY", from becomes 4, and the tail "c" completes "aYYbYYc".
        from = pos + before.s_.size();
        pos = s_.find(before.s_, from);
    }
    out.append(s_, from, std::string::npos);
    s_ = std::move(out);
    return *this;
}

TqString TqString::arg(const TqString& a) const {
    TqString copy(*this);
    // Only a '%' followed by a digit starts a placeholder, and the whole digit run belongs to it,
    // so "%12" is one placeholder. The leftmost placeholder wins, not the lowest number: "x=%2,
    // y=%1".arg("5") gives "x=5, y=%1".
    for (std::size_t i = 0; i < s_.size(); ++i) {
        if (s_[i] != '%' || i + 1 >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i + 1])))
            continue;
        std::size_t end = i + 1;
        while (end < s_.size() && std::isdigit(static_cast<unsigned char>(s_[end])))
            ++end;
        copy.replace(TqString(s_.substr(i, end - i)), a);
        return copy;
    }
    return copy;
}

TqString TqString::mid(int position, int length) const {
    const long long size = static_cast<long long>(s_.size());
    // Widening to long long keeps p + n from overflowing int. "hello".mid(1, 100) clips n to 4 and
    // gives "ello"; mid(-1) and mid(5) give "".
    const long long p = position;
    if (p < 0 || p >= size)
        return TqString();
    long long n = length;
    if (n < 0 || p + n > size)
        n = size - p;
    return TqString(s_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(n)));
}

TqString TqString::left(int count) const {
    if (count < 0)
        return TqString();
    // A count beyond the size is clipped, so left(10) on "abc" returns "abc".
    return TqString(s_.substr(0, std::min<std::size_t>(static_cast<std::size_t>(count), s_.size())));
}

TqString TqString::right(int count) const {
    if (count <= 0)
        return TqString();
    // right(2) on "hello" takes n = 2 and returns substr(3), i.e. "lo".
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), s_.size());
    return TqString(s_.substr(s_.size() - n));
}

TqList<TqString> TqString::split(char separator) const {
    TqList<TqString> pieces;
    std::size_t start = 0;
    // Empty pieces between adjacent separators are kept, but a trailing empty piece is not:
    // "a,,b," gives ["a", "", "b"], and "" gives an empty list.
    for (std::size_t pos = s_.find(separator); pos != std::string::npos; pos = s_.find(separator, start)) {
        pieces.push_back(TqString(s_.substr(start, pos - start)));
        start = pos + 1;
    }
    if (start < s_.size())
        pieces.push_back(TqString(s_.substr(start)));
    return pieces;
}

TqList<TqString> TqString::split(const char* separator) const {
    TqList<TqString> pieces;
    // A null or empty separator yields an empty list even for non-empty text.
    if (!separator || !*separator)
        return pieces;
    const std::size_t sepLen = std::strlen(separator);
    // Pieces are taken as zero-terminated texts: a piece is cut at its first zero byte.
    auto piece = [](std::string_view v) { return TqString(std::string(v.substr(0, v.find('\0')))); };
    const std::string_view all(s_);
    std::size_t start = 0;
    // The separator length is passed explicitly, so its strlen is computed only once.
    for (std::size_t pos = all.find(separator, 0, sepLen); pos != std::string_view::npos;
         pos = all.find(separator, start, sepLen)) {
        pieces.push_back(piece(all.substr(start, pos - start)));
        start = pos + sepLen;
    }
    if (start < all.size())
        pieces.push_back(piece(all.substr(start)));
    return pieces;
}

TqString TqString::toUpper() const {
    std::string out(s_);
    for (char& c : out)
        c = upperByte(c);
    return TqString(std::move(out));
}

TqString TqString::toLower() const {
    return TqString(lowered(s_));
}

bool TqString::contains(const char* text, Tq::CaseSensitivity cs) const {
    // A null text reports no match instead of matching like an empty search text would.
    if (!text)
        return false;
    if (cs == Tq::CaseSensitive)
        return s_.find(text) != std::string::npos;
    // Both sides are lowered into temporary copies before the plain find.
    return lowered(s_).find(lowered(text)) != std::string::npos;
}

bool TqString::contains(const TqString& text, Tq::CaseSensitivity cs) const {
    if (cs == Tq::CaseSensitive)
        return s_.find(text.s_) != std::string::npos;
    return lowered(s_).find(lowered(text.s_)) != std::string::npos;
}

bool TqString::startsWith(const TqString& prefix, Tq::CaseSensitivity cs) const {
    if (prefix.size() > s_.size())
        return false;
    // The size check above keeps this view of prefix.size() bytes inside s_.
    const std::string_view head(s_.data(), prefix.size());
    return cs == Tq::CaseSensitive ? head == prefix.view() : equalIgnoringCase(head, prefix.view());
}

bool TqString::endsWith(const TqString& suffix, Tq::CaseSensitivity cs) const {
    if (suffix.size() > s_.size())
        return false;
    // The view starts suffix.size() bytes before the end; the size check above keeps it inside s_.
    const std::string_view tail(s_.data() + s_.size() - suffix.size(), suffix.size());
    return cs == Tq::CaseSensitive ? tail == suffix.view() : equalIgnoringCase(tail, suffix.view());
}

long long TqString::indexOf(const TqString& text, std::size_t from) const {
    // A from at or past the end finds nothing and gives -1.
    const std::size_t pos = s_.find(text.s_, from);
    return pos == std::string::npos ? -1 : static_cast<long long>(pos);
}

long long TqString::indexOf(char c, std::size_t from) const {
    const std::size_t pos = s_.find(c, from);
    return pos == std::string::npos ? -1 : static_cast<long long>(pos);
}

long long TqString::lastIndexOf(char c) const {
    const std::size_t pos = s_.rfind(c);
    return pos == std::string::npos ? -1 : static_cast<long long>(pos);
}

TqString TqDemangleClassName(const char* mangled) {
    if (!mangled)
        return TqString();
    int status = 0;
    // On success __cxa_demangle returns a malloc'd buffer and sets status to 0; the text is copied
    // into a TqString before std::free releases it.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == 0 && readable) {
        TqString out(readable);
        std::free(readable);
        return out;
    }
    // On failure readable is normally null, which std::free accepts, and the mangled name is
    // returned unchanged.
    std::free(readable);
    return TqString(mangled);
}
