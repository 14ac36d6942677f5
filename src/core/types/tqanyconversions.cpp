#include "core/types/tqany.h"

#include "core/base/tqdebug.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace {

// Reads a standard string as std::stod does: leading white space skipped, the longest number
// prefix read; no number or a range error is a failure.
bool readStdDouble(const std::string& text, double& out) {
    // strtod runs with errno saved and restored, so the caller's errno is unchanged. A prefix is
    // enough: "3.5kg" reads 3.5, while "1e999" or "1e-400" fail on ERANGE.
    const char* begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const double value = std::strtod(begin, &end);
    const bool read = end != begin && errno != ERANGE;
    errno = savedErrno;
    if (read)
        out = value;
    return read;
}

// Case-insensitive after trimming: " Yes " is true, while "2" or "y" is false.
bool isTrueWord(const TqString& text) {
    const TqString word = text.trimmed().toLower();
    return word == "true" || word == "1" || word == "yes" || word == "on";
}

// Whether a floating value itself, before truncation, lies in the int range; NaN never does.
bool fitsInt(double value) {
    return value >= -2147483648.0 && value <= 2147483647.0;
}

// [-2^63, 2^63): the bounds are exact doubles, so no value near them is rounded into range.
bool fitsLongLong(double value) {
    return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

void setOk(bool* ok, bool value) {
    if (ok)
        *ok = value;
}

} // namespace

// The own name is accepted before any lookup; otherwise a linear scan of the targets registered
// for the held type name.
bool TqAny::canConvert(const std::string& typeName) const {
    if (typeName_ == typeName)
        return true;
    const ConversionRules& rules = getConversionRules();
    const auto it = rules.find(typeName_);
    if (it == rules.end())
        return false;
    for (const std::string& target : it->second) {
        if (target == typeName)
            return true;
    }
    return false;
}

TqAny TqAny::convert(const std::string& typeName) const {
    // A same-type conversion is a plain copy and needs no registered rule.
    if (typeName_ == typeName)
        return TqAny(*this);
    const Converters& converters = getConverters();
    const auto it = converters.find({typeName_, typeName});
    if (it != converters.end())
        return it->second(*this);
    // An empty value ends here too, since its empty type name has no converters.
    TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.types.tqany")
        << "No conversion rule registered from " << typeName_ << " to " << typeName;
    return TqAny();
}

bool TqAny::toBool() const {
    switch (inPlaceKind_()) {
    case InPlaceKind_::Bool:
        return storage_.b;
    case InPlaceKind_::Int:
        return storage_.i != 0;
    case InPlaceKind_::LongLong:
        return storage_.ll != 0;
    case InPlaceKind_::UInt:
        return storage_.u != 0;
    // NaN compares false, so it reads as false.
    case InPlaceKind_::Double:
        // Magnitudes up to epsilon read as false, e.g. 1e-20.
        return std::fabs(storage_.d) > DBL_EPSILON;
    case InPlaceKind_::Float:
        return std::fabs(storage_.f) > FLT_EPSILON;
    case InPlaceKind_::String:
        return isTrueWord(TqString(storage_.str));
    case InPlaceKind_::Bytes:
        break;
    case InPlaceKind_::None:
        if (typeName_ == typeNameOf<TqString>())
            return isTrueWord(get<TqString>());
        break;
    }
    // Other types, Bytes included, need a registered bool rule; a held byte vector reads false
    // unless one exists.
    if (!canConvert(typeNameOf<bool>()))
        return false;
    return convert(typeNameOf<bool>()).get<bool>();
}

int TqAny::toInt(bool* ok) const {
    switch (inPlaceKind_()) {
    case InPlaceKind_::Int:
        setOk(ok, true);
        return storage_.i;
    case InPlaceKind_::LongLong: {
        const bool fits = storage_.ll >= -2147483648LL && storage_.ll <= 2147483647LL;
        setOk(ok, fits);
        return fits ? static_cast<int>(storage_.ll) : 0;
    }
    case InPlaceKind_::UInt: {
        // Values above 2147483647, e.g. 4000000000u, give 0 with ok false.
        const bool fits = storage_.u <= 2147483647u;
        setOk(ok, fits);
        return fits ? static_cast<int>(storage_.u) : 0;
    }
    case InPlaceKind_::Bool:
        setOk(ok, true);
        return storage_.b ? 1 : 0;
    case InPlaceKind_::Float:
    case InPlaceKind_::Double: {
        const double value = inPlaceKind_() == InPlaceKind_::Float ? static_cast<double>(storage_.f) : storage_.d;
        // The range test runs on the untruncated value, so 2147483647.5 is rejected even though
        // its truncation would fit; NaN is rejected too.
        const bool fits = fitsInt(value);
        setOk(ok, fits);
        return fits ? static_cast<int>(std::trunc(value)) : 0;
    }
    case InPlaceKind_::String:
        return TqString(storage_.str).toInt(ok);
    case InPlaceKind_::Bytes:
        break;
    case InPlaceKind_::None:
        if (typeName_ == typeNameOf<TqString>())
            return get<TqString>().toInt(ok);
        break;
    }
    if (!canConvert(typeNameOf<int>())) {
        setOk(ok, false);
        return 0;
    }
    const TqAny converted = convert(typeNameOf<int>());
    // ok is true whenever a rule exists, whatever value the converter returned.
    setOk(ok, true);
    return converted.get<int>();
}

long long TqAny::toLongLong(bool* ok) const {
    switch (inPlaceKind_()) {
    case InPlaceKind_::LongLong:
        setOk(ok, true);
        return storage_.ll;
    case InPlaceKind_::Int:
        setOk(ok, true);
        return storage_.i;
    case InPlaceKind_::UInt:
        setOk(ok, true);
        // Every unsigned int fits in long long, so no range check is needed.
        return storage_.u;
    case InPlaceKind_::Bool:
        setOk(ok, true);
        return storage_.b ? 1 : 0;
    case InPlaceKind_::Float:
    case InPlaceKind_::Double: {
        const double value = inPlaceKind_() == InPlaceKind_::Float ? static_cast<double>(storage_.f) : storage_.d;
        const bool fits = fitsLongLong(value);
        setOk(ok, fits);
        return fits ? static_cast<long long>(std::trunc(value)) : 0;
    }
    case InPlaceKind_::String:
        return TqString(storage_.str).toLongLong(ok);
    case InPlaceKind_::Bytes:
        break;
    case InPlaceKind_::None:
        if (typeName_ == typeNameOf<TqString>())
            return get<TqString>().toLongLong(ok);
        break;
    }
    if (!canConvert(typeNameOf<long long>())) {
        setOk(ok, false);
        return 0;
    }
    const TqAny converted = convert(typeNameOf<long long>());
    setOk(ok, true);
    return converted.get<long long>();
}

double TqAny::toDouble() const {
    if (!kind_)
        return 0.0;
    switch (kind_->inPlace) {
    case InPlaceKind_::Double:
        return storage_.d;
    case InPlaceKind_::Float:
        return storage_.f;
    case InPlaceKind_::Bool:
        return storage_.b ? 1.0 : 0.0;
    case InPlaceKind_::Int:
        return storage_.i;
    case InPlaceKind_::UInt:
        return storage_.u;
    case InPlaceKind_::LongLong:
        return static_cast<double>(storage_.ll);
    case InPlaceKind_::String: {
        double value = 0.0;
        // Text without a readable number prefix falls through to the registry.
        if (readStdDouble(storage_.str, value))
            return value;
        break;
    }
    case InPlaceKind_::Bytes:
        break;
    case InPlaceKind_::None:
        if (typeName_ == typeNameOf<TqString>()) {
            const TqString& text = get<TqString>();
            double value = 0.0;
            if (text.parseNumericDouble(value))
                return value;
            // After this record the rejected text is still offered to the registered TqString to
            // double rule below.
            TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.types.tqstring")
                << "Invalid double conversion in TqString: " << text.toStdString();
        }
        break;
    }
    if (!canConvert(typeNameOf<double>()))
        return 0.0;
    return convert(typeNameOf<double>()).get<double>();
}
