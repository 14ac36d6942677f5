/*
 * TqAny holds one value of any type, tagged by `kind_` and `typeName_`: bool, int, long long,
 * float, double, unsigned, std::string and byte vectors live in place inside the `storage_` union,
 * and any other type lives on the heap behind `storage_.ptr`. A null `kind_` means empty. Types
 * registered by name get their own clear, copy and data operations from the lookup maps. Otherwise
 * the clone and destroy operations of `kind_` are used. Construction, assignment and destruction
 * all go through `clear`, `copyFrom` and `moveFrom_`, which keep the tag and the union in step.
 */
#include "core/types/tqany.h"

TqAny::TqAny() {
    ensureRegistryInitialized();
}

TqAny::TqAny(const TqAny& other) {
    ensureRegistryInitialized();
    copyFrom(other);
}

TqAny::TqAny(TqAny&& other) noexcept {
    // `other` exists, so the registry is complete and this cannot throw.
    ensureRegistryInitialized();
    moveFrom_(other);
}

TqAny::~TqAny() {
    clear();
}

TqAny& TqAny::operator=(const TqAny& other) {
    copyFrom(other);
    return *this;
}

TqAny& TqAny::operator=(TqAny&& other) noexcept {
    // Without this check a self-move would clear the value and then move from the emptied object.
    if (this != &other) {
        clear();
        moveFrom_(other);
    }
    return *this;
}

void TqAny::clear() {
    if (!kind_) {
        storage_.ptr = nullptr;
        return;
    }
    // Only the string and vector members need an explicit destructor; the scalar kinds fall to
    // default.
    switch (kind_->inPlace) {
    case InPlaceKind_::None: {
        // A registered type is destroyed by its registered operation; any other heap type by the
        // operations generated when it was stored.
        const auto& clearers = getDynamicClearMap();
        const auto it = clearers.find(typeName_);
        if (it != clearers.end())
            it->second(*this);
        else if (storage_.ptr)
            kind_->destroy(storage_.ptr);
        break;
    }
    case InPlaceKind_::String:
        storage_.str.~basic_string();
        break;
    case InPlaceKind_::Bytes:
        storage_.bytes.~vector();
        break;
    default:
        break;
    }
    // Resetting the tag last leaves the object empty, so a second `clear` does nothing.
    storage_.ptr = nullptr;
    kind_ = nullptr;
    typeName_.clear();
}

void TqAny::copyFrom(const TqAny& other) {
    if (&other == this)
        return;
    // Since the old value is dropped first, a copy that throws below leaves this object empty, not
    // half-filled.
    clear();
    if (!other.kind_)
        return;
    const InPlaceKind_ inPlace = other.kind_->inPlace;
    if (inPlace != InPlaceKind_::None) {
        if (inPlace == InPlaceKind_::String)
            new (&storage_.str) std::string(other.storage_.str);
        else if (inPlace == InPlaceKind_::Bytes)
            new (&storage_.bytes) std::vector<unsigned char>(other.storage_.bytes);
        else
            copyScalar_(inPlace, other);
        // `kind_` is set only after the name is copied, so if that copy throws, `adoptName_` has
        // already destroyed the new value and the object stays empty.
        adoptName_(other.typeName_, inPlace);
        kind_ = other.kind_;
        return;
    }
    if (!other.storage_.ptr)
        return;
    const auto& copiers = getDynamicCopyFromMap();
    const auto it = copiers.find(other.typeName_);
    if (it != copiers.end()) {
        it->second(*this, other);
        return;
    }
    // The clone is made before the name is copied; if the name copy throws, the clone is destroyed
    // so it does not leak.
    void* object = other.kind_->clone(other.storage_.ptr);
    try {
        typeName_ = other.typeName_;
    } catch (...) {
        other.kind_->destroy(object);
        throw;
    }
    storage_.ptr = object;
    kind_ = other.kind_;
}

void* TqAny::data() const {
    if (!kind_)
        return nullptr;
    if (kind_->inPlace != InPlaceKind_::None)
        return const_cast<Storage_*>(&storage_);
    const auto& accessors = getDynamicDataMap();
    const auto it = accessors.find(typeName_);
    if (it != accessors.end())
        return it->second(*this);
    return storage_.ptr;
}

// Expects this object to be empty. The source's tag and pointer are nulled so its destructor frees
// nothing that now belongs here.
void TqAny::moveFrom_(TqAny& other) noexcept {
    if (!other.kind_)
        return;
    switch (other.kind_->inPlace) {
    case InPlaceKind_::None:
        storage_.ptr = other.storage_.ptr;
        break;
    case InPlaceKind_::String:
        new (&storage_.str) std::string(std::move(other.storage_.str));
        other.storage_.str.~basic_string();
        break;
    case InPlaceKind_::Bytes:
        new (&storage_.bytes) std::vector<unsigned char>(std::move(other.storage_.bytes));
        other.storage_.bytes.~vector();
        break;
    default:
        copyScalar_(other.kind_->inPlace, other);
        break;
    }
    other.storage_.ptr = nullptr;
    kind_ = other.kind_;
    other.kind_ = nullptr;
    typeName_ = std::move(other.typeName_);
    other.typeName_.clear();
}

// Kinds other than the six scalars copy nothing here.
void TqAny::copyScalar_(InPlaceKind_ kind, const TqAny& other) noexcept {
    switch (kind) {
    case InPlaceKind_::Bool:
        storage_.b = other.storage_.b;
        break;
    case InPlaceKind_::Int:
        storage_.i = other.storage_.i;
        break;
    case InPlaceKind_::LongLong:
        storage_.ll = other.storage_.ll;
        break;
    case InPlaceKind_::Float:
        storage_.f = other.storage_.f;
        break;
    case InPlaceKind_::Double:
        storage_.d = other.storage_.d;
        break;
    case InPlaceKind_::UInt:
        storage_.u = other.storage_.u;
        break;
    default:
        break;
    }
}

void TqAny::adoptName_(const std::string& name, InPlaceKind_ kind) {
    try {
        typeName_ = name;
    } catch (...) {
        if (kind == InPlaceKind_::String)
            storage_.str.~basic_string();
        else if (kind == InPlaceKind_::Bytes)
            storage_.bytes.~vector();
        storage_.ptr = nullptr;
        throw;
    }
}

void TqAny::throwTypeMismatch_() {
    throw std::runtime_error("Type mismatch in TqAny::get");
}

void TqAny::throwNullStorage_() {
    throw std::runtime_error("Null storage in TqAny::get");
}
