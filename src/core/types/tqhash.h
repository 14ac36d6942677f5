/*
 * Adds lookup and edit helpers to std::unordered_map through public inheritance; storage, hashing
 * and the base's constructors stay as they are.
 */
#pragma once

#include <functional>
#include <unordered_map>

#include "core/types/tqlist.h"

// Hashed map; iteration order is unspecified. value() and contains() never insert or throw.
template <typename K, typename V, typename H = std::hash<K>, typename E = std::equal_to<K>>
class TqHash : public std::unordered_map<K, V, H, E> {
public:
    using Base = std::unordered_map<K, V, H, E>;
    using Base::Base;
    TqHash() = default;

    bool isEmpty() const { return this->empty(); }
    bool contains(const K& key) const { return this->find(key) != this->end(); }
    // Returns a copy, either the stored value or defaultValue.
    V value(const K& key, const V& defaultValue = V()) const {
        auto it = this->find(key);
        return it == this->end() ? defaultValue : it->second;
    }
    // Overwrites an existing key, where the base insert keeps the old value; the using line below
    // keeps the base overloads reachable.
    void insert(const K& key, const V& value) { this->insert_or_assign(key, value); }
    using Base::insert;
    std::size_t remove(const K& key) { return this->erase(key); }
    // The keys come in the map's iteration order.
    TqList<K> keys() const {
        TqList<K> out;
        out.reserve(this->size());
        for (const auto& kv : *this)
            out.push_back(kv.first);
        return out;
    }
};
