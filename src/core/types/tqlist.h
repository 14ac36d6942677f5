/*
 * Wraps std::vector as TqList, a value-type list whose accessors check the index or emptiness
 * before touching storage. All checked accessors go through the two private helpers: a bad index
 * raises std::out_of_range, an empty list raises std::runtime_error with the caller's message. The
 * appending members return the list itself, so calls chain, e.g. list << a << b.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

// Contiguous sequence in insertion order, a value type over std::vector. Adds the framework's
// checked accessors: removeAt/at throw std::out_of_range("Index out of range"), first()/last()/
// takeFirst() on an empty list throw std::runtime_error.
template <typename T>
class TqList : public std::vector<T> {
public:
    using Base = std::vector<T>;
    using Base::Base;
    TqList() = default;
    TqList(const Base& other) : Base(other) {}
    // Takes over a std::vector's buffer, so code that builds a plain vector can hand it over
    // without copying elements.
    TqList(Base&& other) noexcept : Base(std::move(other)) {}

    std::size_t count() const { return this->size(); }
    bool isEmpty() const { return this->empty(); }

    TqList& append(const T& value) { this->push_back(value); return *this; }
    TqList& append(T&& value) { this->push_back(std::move(value)); return *this; }
    TqList& append(const TqList& other) { this->insert(this->end(), other.begin(), other.end()); return *this; }
    TqList& prepend(const T& value) { this->insert(this->begin(), value); return *this; }
    TqList& operator<<(const T& value) { return append(value); }
    TqList& operator+=(const T& value) { return append(value); }

    // Inserts before position `index`; an index at or past the size appends.
    void insertAt(std::size_t index, const T& value) {
        // Clamping the position makes insertAt(10, x) on a 3-element list insert at position 3,
        // i.e. append; the cast keeps the iterator arithmetic in the signed difference type.
        this->insert(this->begin() + static_cast<std::ptrdiff_t>(std::min(index, this->size())), value);
    }

    const T& at(std::size_t index) const { checkIndex_(index); return Base::operator[](index); }
    T& at(std::size_t index) { checkIndex_(index); return Base::operator[](index); }

    T& first() { checkNotEmpty_("Cannot access first element of an empty container"); return this->front(); }
    const T& first() const { checkNotEmpty_("Cannot access first element of an empty container"); return this->front(); }
    T& last() { checkNotEmpty_("Cannot access last element of an empty container"); return this->back(); }
    const T& last() const { checkNotEmpty_("Cannot access last element of an empty container"); return this->back(); }

    void removeAt(std::size_t index) {
        checkIndex_(index);
        this->erase(this->begin() + static_cast<std::ptrdiff_t>(index));
    }
    // Goes through removeAt(0), so an empty list throws std::out_of_range here rather than the
    // runtime_error that removeLast raises.
    void removeFirst() { removeAt(0); }
    void removeLast() {
        checkNotEmpty_("Cannot access last element of an empty container");
        this->pop_back();
    }
    T takeFirst() {
        checkNotEmpty_("Cannot access first element of an empty container");
        // The front is moved out before the erase shifts the remaining elements down, so the
        // returned value survives it.
        T value = std::move(this->front());
        this->erase(this->begin());
        return value;
    }
    T takeAt(std::size_t index) {
        checkIndex_(index);
        T value = std::move(Base::operator[](index));
        this->erase(this->begin() + static_cast<std::ptrdiff_t>(index));
        return value;
    }

    bool contains(const T& value) const { return std::find(this->begin(), this->end(), value) != this->end(); }
    long long indexOf(const T& value) const {
        auto it = std::find(this->begin(), this->end(), value);
        // The position comes from the iterator distance, so finding the third element returns 2.
        return it == this->end() ? -1 : static_cast<long long>(it - this->begin());
    }
    // Removes every element equal to value; returns how many were removed.
    std::size_t removeAll(const T& value) {
        // std::remove compacts the kept elements to the front in their order and returns the new
        // logical end; for [1,2,1,3] and value 1 the list becomes [2,3,?,?] and n is 2.
        auto it = std::remove(this->begin(), this->end(), value);
        std::size_t n = static_cast<std::size_t>(this->end() - it);
        this->erase(it, this->end());
        return n;
    }

private:
    void checkIndex_(std::size_t index) const {
        if (index >= this->size())
            throw std::out_of_range("Index out of range");
    }
    void checkNotEmpty_(const char* text) const {
        if (this->empty())
            throw std::runtime_error(text);
    }
};
