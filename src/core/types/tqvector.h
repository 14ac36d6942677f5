#pragma once

#include "core/types/tqlist.h"

// Contiguous growable sequence; the same value semantics and checked accessors as TqList.
template <typename T>
class TqVector : public TqList<T> {
public:
    using TqList<T>::TqList;
    TqVector() = default;
};
