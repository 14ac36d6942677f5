#include "core/types/tqany.h"

// Each table is created empty on first use; the registration creates all of them during the first
// construction of a value, so they outlive every value that still exists at exit.

std::map<std::string, TqAny::MoveFromFn>& TqAny::getDynamicMoveFromMap() {
    static std::map<std::string, MoveFromFn> _dynamicMoveFrom;
    return _dynamicMoveFrom;
}

std::map<std::string, TqAny::ClearFn>& TqAny::getDynamicClearMap() {
    static std::map<std::string, ClearFn> _dynamicClear;
    return _dynamicClear;
}

std::map<std::string, TqAny::CopyFromFn>& TqAny::getDynamicCopyFromMap() {
    static std::map<std::string, CopyFromFn> _dynamicCopyFrom;
    return _dynamicCopyFrom;
}

std::map<std::string, TqAny::DataFn>& TqAny::getDynamicDataMap() {
    static std::map<std::string, DataFn> _dynamicData;
    return _dynamicData;
}

std::map<std::string, TqAny::FromVoidPtrFn>& TqAny::getDynamicFromVoidPtrMap() {
    static std::map<std::string, FromVoidPtrFn> _dynamicFromVoidPtr;
    return _dynamicFromVoidPtr;
}

TqAny::ConversionRules& TqAny::getConversionRules() {
    static ConversionRules conversionRules;
    return conversionRules;
}

TqAny::Converters& TqAny::getConverters() {
    static Converters converters;
    return converters;
}

void TqAny::initializeRegistry_() {
    // A throwing initialiser leaves the guard unset, so the next caller runs it again; callers
    // arriving while it runs wait for it.
    static const bool initialized = registerAllTypeOnce();
    initialized_.store(initialized, std::memory_order_release);
}

bool TqAny::registerAllTypeOnce() {
    static const bool oneCheck = registerBuiltins_();
    return oneCheck;
}

bool TqAny::registerAllType() {
    // Callers outside the variant call this to make sure the registry is filled; it must never
    // register a second time, which would list every conversion target twice.
    ensureRegistryInitialized();
    return registerAllTypeOnce();
}
