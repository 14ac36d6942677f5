#pragma once

#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

class TqObject;

namespace tq::detail {
struct TqObjectCore;
}

// Slot objects: the receiving end of one connection. Connection lists hold them through
// std::shared_ptr<ISlotBase>; emission recovers the typed interface for the signal's argument
// list and calls it. A slot owns its callable, never its receiver.
//
// Arguments travel by value: a slot sees copies, never the emitter's objects. Args are plain
// value types (a signal parameter `TqString const&` is delivered to ITypedSlot<TqString>).
class ISlotBase {
public:
    virtual ~ISlotBase() = default;
    ISlotBase(const ISlotBase&) = delete;
    ISlotBase& operator=(const ISlotBase&) = delete;

    // The receiver object, or null when the slot has none. It stays the same after the receiver
    // has been destroyed: liveness is decided by the caller.
    virtual TqObject* receiverRaw() const = 0;

    // The ITypedSlot interface this slot implements, identifying its argument list; null when
    // it implements none.
    const std::type_info* argumentsType() const { return argumentsType_; }

protected:
    ISlotBase() = default;
    const std::type_info* argumentsType_ = nullptr;

private:
    friend class TqObject;
    // Bound once, when the connection is stored: the receiver then, and its control block when it
    // was live. Emission decides liveness and thread from the control block, which is never
    // shared with another object, so an object that later takes the same address is never
    // mistaken for the receiver.
    TqObject* boundReceiver_ = nullptr;
    std::shared_ptr<tq::detail::TqObjectCore> receiverCore_;
};

template <typename... Args> class ITypedSlot : public ISlotBase {
public:
    virtual void invokeRaw(Args... args) = 0;

protected:
    ITypedSlot() { this->argumentsType_ = &typeid(ITypedSlot); }
};

// The slot as seen with its receiver type R (void when it has none).
template <typename R, typename... Args> class ISlot : public ITypedSlot<Args...> {
public:
    TqObject* receiverRaw() const override { return static_cast<TqObject*>(receiveur()); }
    void invokeRaw(Args... args) override { invoke(receiveur(), std::move(args)...); }
    virtual void invoke(R* receiver, Args... args) = 0;
    virtual R* receiveur() const = 0;
};

// A callable without a receiver. Invoking an empty callable throws std::bad_function_call.
template <typename... Args> class SlotFunction : public ISlot<void, Args...> {
public:
    explicit SlotFunction(std::function<void(Args...)> function) : function(std::move(function)) {}

    void invoke(void*, Args... args) override { function(std::move(args)...); }
    void* receiveur() const override { return nullptr; }
    // The same as ISlot's, without the two indirect calls.
    void invokeRaw(Args... args) final { function(std::move(args)...); }

    std::function<void(Args...)> function;
};

// A callable bound to a receiver object: the receiver decides liveness, thread and
// back-references; the callable (a member call on the receiver, or any callable using it as
// context) is called without it.
template <typename R, typename... Args> class SlotFunctionReceiver : public ISlot<R, Args...> {
public:
    SlotFunctionReceiver(R* receiver, std::function<void(Args...)> function)
        : receiver(receiver), function(std::move(function)) {}

    void invoke(R*, Args... args) override { function(std::move(args)...); }
    R* receiveur() const override { return receiver; }
    void invokeRaw(Args... args) final { function(std::move(args)...); }

    R* receiver;
    std::function<void(Args...)> function;
};

// The typed interface of `slot` for exactly this argument list, or null.
template <typename... Args> ITypedSlot<Args...>* tqSlotCast(ISlotBase* slot) {
    if (!slot)
        return nullptr;
    const std::type_info* type = slot->argumentsType();
    if (type == &typeid(ITypedSlot<Args...>) || (type && *type == typeid(ITypedSlot<Args...>)))
        return static_cast<ITypedSlot<Args...>*>(slot);
    return nullptr;
}
