#include "core/types/tqjsonvalue.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Truncates toward zero and clamps into the range of T; NaN gives 0. A cast of an out-of-range
// double to an integer type is undefined, so the range is tested on the double first.
template <typename T> T saturatingTruncate(double value) {
    if (std::isnan(value))
        return 0;
    // Both bounds are exact powers of two as doubles: -2^(n-1) and 2^(n-1).
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = -lo;
    if (value <= lo)
        return std::numeric_limits<T>::min();
    if (value >= hi)
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// Copying and destroying recurse through nested containers only this deep; deeper subtrees are
// copied with an explicit work list and destroyed by the outermost release, so deep trees (the
// reader accepts 512 levels) take bounded stack on small fiber stacks.
constexpr int kMaxNativeDepth = 16;
thread_local int tCopyDepth = 0;
thread_local int tReleaseDepth = 0;
thread_local std::vector<TqJsonValue> tDeferredReleases;

struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    int& depth_;
};

} // namespace

TqJsonValue::TqJsonValue(const std::string& text) : type_(String), text_(new TqString(text)) {}

TqJsonValue::TqJsonValue(std::string&& text) : type_(String), text_(new TqString(std::move(text))) {}

TqJsonValue::TqJsonValue(const TqString& text) : type_(String), text_(new TqString(text)) {}

TqJsonValue::TqJsonValue(TqString&& text) : type_(String), text_(new TqString(std::move(text))) {}

TqJsonValue::TqJsonValue(const char* text) : type_(String), text_(new TqString(text ? text : "")) {}

// The copies of the members go through the value copy, which bounds the recursion.
TqJsonValue::TqJsonValue(const TqJsonObject& object) : type_(Object), object_(new TqJsonObject(object)) {}

TqJsonValue::TqJsonValue(TqJsonObject&& object) : type_(Object), object_(new TqJsonObject(std::move(object))) {}

TqJsonValue::TqJsonValue(const TqJsonArray& array) : type_(Array), array_(new TqJsonArray(array)) {}

TqJsonValue::TqJsonValue(TqJsonArray&& array) : type_(Array), array_(new TqJsonArray(std::move(array))) {}

TqJsonValue::TqJsonValue(const TqJsonValue& other) : type_(Null), integer_(0) {
    copyFrom_(other);
}

TqJsonValue& TqJsonValue::operator=(const TqJsonValue& other) {
    if (this == &other)
        return *this;
    // The source may live inside this value's own tree: copy everything before releasing anything.
    TqJsonValue copy(other);
    swap_(copy);
    return *this;
}

TqJsonValue& TqJsonValue::operator=(TqJsonValue&& other) noexcept {
    if (this == &other)
        return *this;
    // Take the source over first; the old content (which may hold the source) goes with `old`.
    TqJsonValue old(std::move(other));
    swap_(old);
    return *this;
}

void TqJsonValue::swap_(TqJsonValue& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(integer_, other.integer_);
}

void TqJsonValue::becomeObject_() {
    TqJsonValue object(TqJsonObject{});
    swap_(object);
}

// Copies other into this Null value. Containers are copied recursively down to kMaxNativeDepth
// levels and iteratively below that.
void TqJsonValue::copyFrom_(const TqJsonValue& other) {
    switch (other.type_) {
    case String:
        text_ = new TqString(*other.text_);
        break;
    case Object:
    case Array:
        if (tCopyDepth >= kMaxNativeDepth) {
            copyTreeIteratively_(other);
            return;
        } else {
            DepthGuard guard(tCopyDepth);
            if (other.type_ == Object)
                object_ = new TqJsonObject(*other.object_);
            else
                array_ = new TqJsonArray(*other.array_);
        }
        break;
    default:
        integer_ = other.integer_; // the whole scalar field, whichever it is
    }
    type_ = other.type_;
}

void TqJsonValue::copyTreeIteratively_(const TqJsonValue& other) {
    // A copy whose containers are empty for now; each entry of the work list fills one of them.
    auto shallow = [](const TqJsonValue& from) {
        if (from.type_ == Object)
            return TqJsonValue(TqJsonObject{});
        if (from.type_ == Array)
            return TqJsonValue(TqJsonArray{});
        TqJsonValue scalar;
        scalar.copyFrom_(from);
        return scalar;
    };
    TqJsonValue root = shallow(other);
    std::vector<std::pair<TqJsonValue*, const TqJsonValue*>> work{{&root, &other}};
    while (!work.empty()) {
        const auto [target, source] = work.back();
        work.pop_back();
        if (source->type_ == Object) {
            TqJsonObject& members = *target->object_;
            for (const auto& [key, value] : *source->object_) {
                auto it = members.emplace_hint(members.end(), key, shallow(value));
                if (value.type_ == Object || value.type_ == Array)
                    work.emplace_back(&it->second, &value);
            }
        } else {
            TqJsonArray& elements = *target->array_;
            const TqJsonArray& from = *source->array_;
            elements.reserve(from.size());
            for (const TqJsonValue& value : from)
                elements.push_back(shallow(value));
            // Addresses are taken once the sequence has its final size.
            for (std::size_t k = 0; k < from.size(); ++k) {
                if (from.data()[k].type_ == Object || from.data()[k].type_ == Array)
                    work.emplace_back(elements.data() + k, from.data() + k);
            }
        }
    }
    swap_(root);
}

void TqJsonValue::release_() noexcept {
    if (type_ == String) {
        delete text_;
        return;
    }
    if (tReleaseDepth >= kMaxNativeDepth) {
        // Too deep to recurse further: the outermost release destroys it.
        tDeferredReleases.push_back(std::move(*this));
        return;
    }
    DepthGuard guard(tReleaseDepth);
    if (type_ == Object)
        delete object_;
    else
        delete array_;
    type_ = Null;
    integer_ = 0;
    if (tReleaseDepth == 1) {
        // Each deferred value may defer more of its own subtree.
        while (!tDeferredReleases.empty()) {
            TqJsonValue next = std::move(tDeferredReleases.back());
            tDeferredReleases.pop_back();
        }
    }
}

bool TqJsonValue::toBool() const {
    switch (type_) {
    case Bool:
        return bool_;
    case Integer:
        return integer_ != 0;
    case Double:
        return double_ != 0.0;
    default:
        return false;
    }
}

int TqJsonValue::toInt() const {
    switch (type_) {
    case Bool:
        return bool_ ? 1 : 0;
    case Integer:
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(integer_)));
    case Double:
        return saturatingTruncate<int>(double_);
    default:
        return 0;
    }
}

std::int64_t TqJsonValue::toLongLong() const {
    switch (type_) {
    case Bool:
        return bool_ ? 1 : 0;
    case Integer:
        return integer_;
    case Double:
        return saturatingTruncate<std::int64_t>(double_);
    default:
        return 0;
    }
}

double TqJsonValue::toDouble() const {
    switch (type_) {
    case Bool:
        return bool_ ? 1.0 : 0.0;
    case Integer:
        return static_cast<double>(integer_);
    case Double:
        return double_;
    default:
        return 0.0;
    }
}

TqString TqJsonValue::toString(const TqString& defaultText) const {
    switch (type_) {
    case Null:
        return TqString("null");
    case Bool:
        return TqString(bool_ ? "true" : "false");
    case Integer:
        return TqString::number(static_cast<long long>(integer_));
    case Double: {
        // "%f" of the largest double has 309 integral digits.
        char buffer[400];
        const int n = std::snprintf(buffer, sizeof(buffer), "%f", double_);
        return TqString(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    case String:
        return *text_;
    default:
        return defaultText;
    }
}

TqJsonObject TqJsonValue::toObject() const {
    if (type_ == Object)
        return *object_;
    return TqJsonObject();
}

TqJsonArray TqJsonValue::toArray() const {
    if (type_ == Array)
        return *array_;
    return TqJsonArray();
}

TqJsonObject TqJsonValue::takeObject() {
    if (type_ != Object)
        return TqJsonObject();
    TqJsonObject taken(std::move(*object_));
    TqJsonValue().swap_(*this);
    return taken;
}

TqJsonArray TqJsonValue::takeArray() {
    if (type_ != Array)
        return TqJsonArray();
    TqJsonArray taken(std::move(*array_));
    TqJsonValue().swap_(*this);
    return taken;
}

std::string TqJsonValue::escapeString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedString(out, text);
    return out;
}
