#pragma once

#include <cstddef>
#include <utility>

#include "core/types/tqjsonvalue.h"
#include "core/types/tqlist.h"

// A JSON array: a contiguous sequence of values in index order. A plain value: copies are deep.
// No locks: one thread at a time uses a given array.
class TqJsonArray : public TqList<TqJsonValue> {
public:
    using TqList<TqJsonValue>::TqList;
    TqJsonArray() = default;

    // Appends one element. An array argument is appended as one nested element, not spliced in.
    TqJsonArray& append(const TqJsonValue& value) {
        push_back(value);
        return *this;
    }
    TqJsonArray& append(TqJsonValue&& value) {
        push_back(std::move(value));
        return *this;
    }

    // Element access with a bounds test: an index at or past the size throws
    // std::out_of_range("Index out of bounds") and changes nothing.
    const TqJsonValue& operator[](unsigned long index) const;
    TqJsonValue& operator[](unsigned long index);
};
