#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class TqObject;

namespace tq::detail {

// Shared by every guarded pointer to one object; `object` is cleared (release) when the object
// emits destroyed() and never set again. A block is never reused: a later object at the same
// address gets a new one.
struct TqPointerControl {
    explicit TqPointerControl(TqObject* object) : object(object) {}
    std::atomic<TqObject*> object;
};

// Object address -> its block, from the first request until the object emits destroyed(). Kept
// until the process ends, so objects destroyed during static destruction still find it.
std::map<TqObject*, std::shared_ptr<TqPointerControl>>& tqPointerRegistry_();
std::mutex& tqPointerRegistryMutex_();

// The block of a live object, made and registered on the first request (thread-safe; one
// clearing slot per object); empty for null.
std::shared_ptr<TqPointerControl> tqPointerControlFor_(TqObject* object);

} // namespace tq::detail

// A non-owning pointer to a TqObject (or a class derived from it) that reads null once the object
// has been destroyed. Reading takes no lock. It does not keep the object alive: a caller that uses
// the object must run on the object's thread or otherwise know it is not being destroyed.
template <typename T> class TqPointer {
public:
    TqPointer() = default;
    TqPointer(T* object) : control_(tq::detail::tqPointerControlFor_(object)) {}
    TqPointer& operator=(T* object) {
        control_ = tq::detail::tqPointerControlFor_(object);
        return *this;
    }

    T* data() const {
        if (!control_)
            return nullptr;
        return static_cast<T*>(control_->object.load(std::memory_order_acquire));
    }
    T* get() const { return data(); }
    bool isNull() const { return data() == nullptr; }
    explicit operator bool() const { return data() != nullptr; }
    operator T*() const { return data(); }
    T* operator->() const { return data(); }
    T& operator*() const { return *data(); }
    void clear() { control_.reset(); }

private:
    std::shared_ptr<tq::detail::TqPointerControl> control_;
};
