#pragma once

#include "core/types/tqstring.h"

#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

// The framework's variant: one value of any type, known at run time by the type's mangled name
// ("i" for int, "8TqString" for TqString). It carries property values, settings values and slot
// arguments, and converts between types through a process-wide registry of conversion rules.
//
// Storage. bool, int, long long, float, double, unsigned int, std::string and
// std::vector<unsigned char> live in the value itself; every other type lives in a heap copy.
// Whatever its type, the held value is owned: it is destroyed with the TqAny, and a copy of a
// TqAny holds its own copy (registered types copy through the registry's operations, other
// types through operations generated when the value was stored). A value of a type that is not
// copy-constructible cannot be stored.
//
// Invariants: the value is empty exactly when typeName() is empty. Type names are compared as
// whole byte strings: int, long and long long are three different types.
//
// Registry. Meta types and conversion rules are filled once per process, inside a thread-safe
// one-time initialisation that every constructor runs first (concurrent first users wait for
// it). Afterwards the tables are only read, by any thread, without locks. The register*
// operations take no lock: outside that initialisation they must not run while other threads
// use values.
//
// Thread affinity: a single value is used by one thread at a time.
class TqAny {
public:
    using MoveFromFn = std::function<void(TqAny&, TqAny&&)>;
    using ClearFn = std::function<void(TqAny&)>;
    using CopyFromFn = std::function<void(TqAny&, const TqAny&)>;
    using DataFn = std::function<void*(const TqAny&)>;
    using FromVoidPtrFn = std::function<TqAny(const void*)>;
    using Converter = std::function<TqAny(const TqAny&)>;
    // Source type name -> target type names, in registration order.
    using ConversionRules = std::map<std::string, std::vector<std::string>>;
    // (source type name, target type name) -> converter.
    using Converters = std::map<std::pair<std::string, std::string>, Converter>;

    TqAny();
    TqAny(const TqAny& other);
    TqAny(TqAny&& other) noexcept;
    // Holds a copy of `value` (a character array is held as const char*).
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, TqAny>>> TqAny(T&& value);
    ~TqAny();

    TqAny& operator=(const TqAny& other);
    // Leaves `other` empty.
    TqAny& operator=(TqAny&& other) noexcept;

    // Destroys the held value; the value becomes empty.
    void clear();
    // Replaces the held value by a copy of `value`. If the copy throws, the value is left empty.
    template <typename T> void store(T&& value);
    // Makes this value an independent copy of `other`; copying a value onto itself changes nothing.
    // If the copy throws, this value is left empty.
    void copyFrom(const TqAny& other);

    const std::string& typeName() const { return typeName_; }
    // Address of the held value; null for an empty value.
    void* data() const;
    // The held value. Throws std::runtime_error "Type mismatch in TqAny::get" when the value does
    // not hold a T (an empty value included), "Null storage in TqAny::get" when it has no storage.
    template <typename T> const T& get() const;
    template <typename T> T& get();

    // Conversions. canConvert is true for the own type name and for every registered target.
    bool canConvert(const std::string& typeName) const;
    template <typename T> bool canConvert() const { return canConvert(typeNameOf<T>()); }
    // A copy for the own type name, the registered converter's result otherwise; without a rule a
    // critical record in "tq.core.types.tqany" and an empty value. Converter exceptions pass through.
    TqAny convert(const std::string& typeName) const;
    template <typename T> TqAny convert() const { return convert(typeNameOf<T>()); }
    // Scalar readings: fixed rules for the built-in scalar and text types, the registered
    // conversion for any other type; false, 0 (with *ok false) or 0.0 when neither applies.
    bool toBool() const;
    int toInt(bool* ok = nullptr) const;
    long long toLongLong(bool* ok = nullptr) const;
    double toDouble() const;

    // The name under which values of T are held: its mangled run-time type name (typeid(T).name(),
    // which never carries the compiler's internal-linkage mark).
    template <typename T> static const std::string& typeNameOf();

    // Records T's move, clear, copy, data and from-pointer operations under T's type name,
    // replacing earlier ones. T must be copy-constructible.
    template <typename T> static void registerMetaType();
    // Appends To to From's targets and stores the converter for the pair (the latest wins).
    template <typename From, typename To> static void registerConversion(std::function<To(const From&)> fn);
    // Text forms of enumeration E in both directions, as TqString and as std::string.
    template <typename E>
    static void registerStringSerialization(std::function<TqString(const E&)> toText,
                                            std::function<E(const TqString&)> parse);

    static std::map<std::string, MoveFromFn>& getDynamicMoveFromMap();
    static std::map<std::string, ClearFn>& getDynamicClearMap();
    static std::map<std::string, CopyFromFn>& getDynamicCopyFromMap();
    static std::map<std::string, DataFn>& getDynamicDataMap();
    static std::map<std::string, FromVoidPtrFn>& getDynamicFromVoidPtrMap();
    static ConversionRules& getConversionRules();
    static Converters& getConverters();

    // Fills the registry with the built-in types and conversions, once per process; returns at once
    // afterwards. An initialisation abandoned by an exception runs again on the next call.
    static void ensureRegistryInitialized() {
        if (!initialized_.load(std::memory_order_acquire))
            initializeRegistry_();
    }
    // Both run the one-time initialisation (never a second registration) and return its result, true.
    static bool registerAllTypeOnce();
    static bool registerAllType();

private:
    enum class InPlaceKind_ { None, Bool, Int, LongLong, Float, Double, UInt, String, Bytes };
    template <typename T> static constexpr InPlaceKind_ inPlaceKindOf_() {
        if constexpr (std::is_same_v<T, bool>)
            return InPlaceKind_::Bool;
        else if constexpr (std::is_same_v<T, int>)
            return InPlaceKind_::Int;
        else if constexpr (std::is_same_v<T, long long>)
            return InPlaceKind_::LongLong;
        else if constexpr (std::is_same_v<T, float>)
            return InPlaceKind_::Float;
        else if constexpr (std::is_same_v<T, double>)
            return InPlaceKind_::Double;
        else if constexpr (std::is_same_v<T, unsigned int>)
            return InPlaceKind_::UInt;
        else if constexpr (std::is_same_v<T, std::string>)
            return InPlaceKind_::String;
        else if constexpr (std::is_same_v<T, std::vector<unsigned char>>)
            return InPlaceKind_::Bytes;
        else
            return InPlaceKind_::None;
    }
    template <typename T> static constexpr bool isInPlace_ = inPlaceKindOf_<T>() != InPlaceKind_::None;

    template <typename T> static void destroyHeap_(void* object) noexcept { delete static_cast<T*>(object); }
    template <typename T> static void* cloneHeap_(const void* object) { return new T(*static_cast<const T*>(object)); }
    // How the held value lives: one constant per type, generated where a value of the type is
    // stored. It spares the name comparisons for the in-place kinds and lets values of types
    // without registration be destroyed and copied as well.
    struct Kind_ {
        InPlaceKind_ inPlace;            // None for a heap object
        void (*destroy)(void*) noexcept; // heap objects only
        void* (*clone)(const void*);     // heap objects only
    };
    template <typename T>
    static constexpr Kind_ kindOf_{inPlaceKindOf_<T>(), isInPlace_<T> ? nullptr : &destroyHeap_<T>,
                                   isInPlace_<T> ? nullptr : &cloneHeap_<T>};

    union Storage_ {
        Storage_() noexcept : ptr(nullptr) {}
        ~Storage_() {}
        void* ptr;
        bool b;
        int i;
        long long ll;
        float f;
        double d;
        unsigned int u;
        std::string str;
        std::vector<unsigned char> bytes;
    };

    static void initializeRegistry_();
    // The registration proper: meta types, enum text forms, built-in conversion rules.
    static bool registerBuiltins_();
    static void throwTypeMismatch_();
    static void throwNullStorage_();

    InPlaceKind_ inPlaceKind_() const { return kind_ ? kind_->inPlace : InPlaceKind_::None; }
    template <typename D, typename T> void emplace_(T&& value);
    // Takes other's value; other is left empty. This value must be empty.
    void moveFrom_(TqAny& other) noexcept;
    void copyScalar_(InPlaceKind_ kind, const TqAny& other) noexcept;
    // Sets the name of a freshly placed value, undoing the placement if the name cannot be stored.
    void adoptName_(const std::string& name, InPlaceKind_ kind);

    Storage_ storage_;
    std::string typeName_;
    const Kind_* kind_ = nullptr; // null exactly while the value is empty

    static inline std::atomic<bool> initialized_{false};
};

template <typename T> const std::string& TqAny::typeNameOf() {
    // Never destroyed: values with static storage may still compare names during exit.
    static const std::string* const name = new std::string(typeid(T).name());
    return *name;
}

template <typename T, typename> TqAny::TqAny(T&& value) {
    ensureRegistryInitialized();
    store(std::forward<T>(value));
}

template <typename T> void TqAny::store(T&& value) {
    using D = std::decay_t<T>;
    static_assert(!std::is_same_v<D, TqAny>, "use copyFrom() to copy a TqAny");
    static_assert(std::is_copy_constructible_v<D>, "a TqAny holds only copy-constructible types");
    clear();
    emplace_<D>(std::forward<T>(value));
}

template <typename D, typename T> void TqAny::emplace_(T&& value) {
    const std::string& name = typeNameOf<D>();
    if constexpr (isInPlace_<D>) {
        if constexpr (std::is_same_v<D, bool>)
            storage_.b = value;
        else if constexpr (std::is_same_v<D, int>)
            storage_.i = value;
        else if constexpr (std::is_same_v<D, long long>)
            storage_.ll = value;
        else if constexpr (std::is_same_v<D, float>)
            storage_.f = value;
        else if constexpr (std::is_same_v<D, double>)
            storage_.d = value;
        else if constexpr (std::is_same_v<D, unsigned int>)
            storage_.u = value;
        else if constexpr (std::is_same_v<D, std::string>)
            new (&storage_.str) std::string(std::forward<T>(value));
        else
            new (&storage_.bytes) std::vector<unsigned char>(std::forward<T>(value));
        adoptName_(name, inPlaceKindOf_<D>());
        kind_ = &kindOf_<D>;
    } else {
        D* object = new D(std::forward<T>(value));
        try {
            typeName_ = name;
        } catch (...) {
            delete object;
            throw;
        }
        storage_.ptr = object;
        kind_ = &kindOf_<D>;
    }
}

template <typename T> const T& TqAny::get() const {
    if (typeName_ != typeNameOf<T>())
        throwTypeMismatch_();
    const void* address = data();
    if (!address)
        throwNullStorage_();
    return *static_cast<const T*>(address);
}

template <typename T> T& TqAny::get() {
    return const_cast<T&>(static_cast<const TqAny*>(this)->get<T>());
}

template <typename T> void TqAny::registerMetaType() {
    static_assert(!isInPlace_<T>, "in-place kinds need no registration");
    const std::string& name = typeNameOf<T>();
    getDynamicMoveFromMap()[name] = [](TqAny& destination, TqAny&& source) {
        destination.clear();
        destination.moveFrom_(source);
    };
    getDynamicClearMap()[name] = [](TqAny& value) {
        if (value.storage_.ptr)
            delete static_cast<T*>(value.storage_.ptr);
        value.storage_.ptr = nullptr;
    };
    getDynamicCopyFromMap()[name] = [](TqAny& destination, const TqAny& source) {
        T* object = new T(*static_cast<const T*>(source.storage_.ptr));
        try {
            destination.typeName_ = source.typeName_;
        } catch (...) {
            delete object;
            throw;
        }
        destination.storage_.ptr = object;
        destination.kind_ = &kindOf_<T>;
    };
    getDynamicDataMap()[name] = [](const TqAny& value) -> void* { return value.storage_.ptr; };
    getDynamicFromVoidPtrMap()[name] = [](const void* object) {
        TqAny result;
        if (object)
            result.store(*static_cast<const T*>(object));
        return result;
    };
}

template <typename From, typename To> void TqAny::registerConversion(std::function<To(const From&)> fn) {
    const std::string& fromName = typeNameOf<From>();
    const std::string& toName = typeNameOf<To>();
    Converter converter = [fn = std::move(fn)](const TqAny& value) -> TqAny {
        if (value.typeName_ != typeNameOf<From>())
            throwTypeMismatch_();
        const void* address = value.data();
        if (!address)
            throwNullStorage_();
        const From argument(*static_cast<const From*>(address));
        return TqAny(fn(argument));
    };
    getConversionRules()[fromName].push_back(toName);
    getConverters()[{fromName, toName}] = std::move(converter);
}

template <typename E>
void TqAny::registerStringSerialization(std::function<TqString(const E&)> toText,
                                        std::function<E(const TqString&)> parse) {
    registerConversion<E, TqString>(toText);
    registerConversion<TqString, E>(parse);
    registerConversion<E, std::string>([toText](const E& value) { return std::string(toText(value).toStdString()); });
    registerConversion<std::string, E>([parse](const std::string& text) { return parse(TqString(text)); });
}
