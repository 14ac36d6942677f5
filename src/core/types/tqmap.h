#pragma once

#include <map>
#include <utility>

#include "core/types/tqlist.h"

// Map ordered by the key's operator< (TqString keys in unsigned byte order). operator[] inserts a
// value-initialised V for a missing key; value() and contains() never insert.
template <typename K, typename V, typename Compare = std::less<K>>
class TqMap : public std::map<K, V, Compare> {
public:
    using Base = std::map<K, V, Compare>;
    using Base::Base;
    TqMap() = default;

    bool isEmpty() const { return this->empty(); }
    bool contains(const K& key) const { return this->find(key) != this->end(); }
    V value(const K& key, const V& defaultValue = V()) const {
        auto it = this->find(key);
        return it == this->end() ? defaultValue : it->second;
    }
    // Sets the value under the key, replacing an existing one.
    void insert(const K& key, const V& value) { this->insert_or_assign(key, value); }
    using Base::insert;
    // Removes the key; returns how many entries were removed (0 or 1).
    std::size_t remove(const K& key) { return this->erase(key); }
    V take(const K& key) {
        auto it = this->find(key);
        if (it == this->end())
            return V();
        V v = std::move(it->second);
        this->erase(it);
        return v;
    }
    TqList<K> keys() const {
        TqList<K> out;
        out.reserve(this->size());
        for (const auto& kv : *this)
            out.push_back(kv.first);
        return out;
    }
    TqList<V> values() const {
        TqList<V> out;
        out.reserve(this->size());
        for (const auto& kv : *this)
            out.push_back(kv.second);
        return out;
    }
};
