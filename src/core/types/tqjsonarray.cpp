/*
 * Bounds-checked element access for TqJsonArray: both overloads test the index against size()
 * before indexing data().
 */
#include "core/types/tqjsonarray.h"

#include <stdexcept>

const TqJsonValue& TqJsonArray::operator[](unsigned long index) const {
    if (index >= size())
        throw std::out_of_range("Index out of bounds");
    return data()[index];
}

TqJsonValue& TqJsonArray::operator[](unsigned long index) {
    if (index >= size())
        throw std::out_of_range("Index out of bounds");
    return data()[index];
}
