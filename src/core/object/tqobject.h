#pragma once

#include "core/object/tqconnection.h"
#include "core/object/tqevent.h"
#include "core/object/tqobjectcore.h"
#include "core/object/tqsignalkey.h"
#include "core/object/tqslot.h"
#include "core/types/tqlist.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"
#include "core/types/tqvector.h"

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tq::atomic {
class Thread;
}

// The base of every active object: identity, ownership tree, thread affinity, events, properties,
// and signals connected to slots.
//
// Identity. An object is live from the end of its construction steps until its destruction
// begins; isLive(address) answers from the process-wide live set. Every asynchronous path (queued
// slot calls, posted events, deferred deletion, forwarded events) is tied to the object's own
// control block rather than to its address, so an object that later occupies the same address
// never receives work meant for a dead one.
//
// Ownership. A parent owns its children and deletes them in its destructor, in the order they
// were added; deleting a child takes it out of its parent's list. setParent() is the one operation
// that changes the parent link; addChild()/removeChild() change only the parent's list.
//
// Thread affinity. An object belongs to the tq::atomic::Thread of the thread that created it, or to
// the process-wide fallback thread when the creating thread has none; it is fixed at construction.
// Queued slot calls, posted events and deferred deletion run on that thread. The tree, the name
// and the property tables take no lock: one thread at a time changes them, normally the object's
// own.
//
// Signals. A signal is a member function whose body emits it by name and by key in one call:
//     void TqTimer::timeout() { emitSignal(&TqTimer::timeout, "timeout"); }
//     void TqSocket::errorOccurred(int code) { emitSignal(&TqSocket::errorOccurred, "errorOccurred", code); }
// Slots connected by name run first, then those connected by key, each list in the order the
// connections were made, each by its ConnectionType. Connecting, disconnecting and emitting are
// safe from any thread at once; no lock is held while a slot runs. A direct slot may destroy the
// sender: the list being served is finished from its copy and the emission ends there.
class TqObject {
public:
    using SignalKey = TqSignalKey;
    using PropertySetter = std::function<void(void*)>;
    using PropertyGetter = std::function<void*()>;

    explicit TqObject(TqObject* parent = nullptr);
    TqObject(const TqObject&) = delete;
    TqObject& operator=(const TqObject&) = delete;

    // Virtual operations, in this order.

    // Called after the name changed, before ObjectNameChanged is emitted.
    virtual void on_ObjectName_changed(const TqString& name);
    // Leaves the live set, severs incoming connections, deletes the children in order, leaves the
    // parent and the thread, emits destroyed() and drops its own connections. Lets no exception
    // escape.
    virtual ~TqObject();
    // Child events go to childEvent() and are accepted; a deferred-delete event deletes the object
    // (nothing is touched afterwards). True for those; false for null and other types.
    virtual bool event(TqEvent* event);
    // Offered the events of the objects this object filters; true takes the event.
    virtual bool eventFilter(TqObject* watched, TqEvent* event);
    virtual void childEvent(TqChildEvent* event);
    virtual TqString className() const;
    // Most-derived first, ending with "TqObject"; built anew on every call.
    virtual TqList<TqString> classHierarchy() const;
    // Appends the child, emits childAdded and delivers a ChildAdded event to this object.
    virtual void addChild(TqObject* child);
    // Removes every entry of the child, emits childRemoved and delivers a ChildRemoved event, also
    // when it was not a child.
    virtual void removeChild(TqObject* child);
    virtual void addChildEvent(TqObject* child);
    virtual void removedChildEvent(TqObject* child);
    virtual void newParentEvent(TqObject* parent);
    virtual void onThreadChanged(tq::atomic::Thread* thread);

    // Signals.
    void destroyed();
    void childAdded(TqObject* child);
    void childRemoved(TqObject* child);
    void ObjectNameChanged(const TqString& name);

    // Tree.
    void setParent(TqObject* parent);
    TqObject* parent() const { return parent_; }
    const TqVector<TqObject*>& children() const { return children_; }

    // Name and properties. An equal name changes nothing and emits nothing.
    void setObjectName(const TqString& name);
    TqString objectName() const { return objectName_; }
    // Registers the "ObjectName" property of `object` (Declaring names the declaring class).
    template <typename Declaring> static bool register_ObjectName_setter(TqObject* object);
    const TqMap<TqString, PropertySetter>& propertySetters() const { return propertySetters_; }
    const TqMap<TqString, PropertyGetter>& propertyGetters() const { return propertyGetters_; }
    const TqMap<TqString, TqString>& propertyTypes() const { return propertyTypes_; }
    const TqMap<TqString, TqString>& propertyOwners() const { return propertyOwners_; }

    static const TqString& staticClassName();

    // Liveness and affinity. isLive takes no lock and never blocks another reader.
    static bool isLive(const void* address);
    // The affinity thread; null when the object has none, and once its destruction has left it.
    tq::atomic::Thread* thread() const;

    // Events. deleteLater() may be called from any thread: the object is deleted on a later loop
    // turn of its own thread, at most once however often it is asked, and never inside the call
    // unless no loop can be found at all. When its thread object is gone, the calling thread's loop
    // deletes it, else the fallback thread's.
    void deleteLater();
    // Filters are offered this object's events before event(), the newest first.
    void installEventFilter(TqObject* filter);
    void removeEventFilter(TqObject* filter);
    TqVector<TqObject*> eventFilters() const { return eventFilters_; }

    // The sender of the last signal delivered to this object; null when it was no longer live.
    TqObject* currentSender() const { return currentSender_.load(std::memory_order_relaxed); }

    // Connections.

    template <typename MemberPointer> static SignalKey createSignalKey(MemberPointer signal) {
        return SignalKey::of(signal);
    }

    // Appends a connection under `key`; takes ownership of `slot` (which may be null).
    template <typename R, typename... Args>
    void addConnection(const SignalKey& key, ISlot<R, Args...>* slot, ConnectionType type);

    // clang-format off
    // A signal of `sender` to a member function of `receiver` (a null receiver connects nothing).
    // A slot whose argument list differs from the signal's is stored and never called.
    template <typename Sender, typename SignalClass, typename... SignalArgs, typename Receiver, typename SlotClass,
              typename... SlotArgs>
        requires std::derived_from<Receiver, TqObject> && std::derived_from<Receiver, SlotClass>
    static void connect(Sender* sender, void (SignalClass::*signal)(SignalArgs...), Receiver* receiver,
                        void (SlotClass::*slot)(SlotArgs...), ConnectionType type = ConnectionType::Auto);

    // A callable to the signal of `sender` named `signalName`. The argument list is given
    // explicitly: connect<TqProcess, int>(process, "processTerminated", callable, type).
    template <typename Sender, typename... Args>
    static void connect(Sender* sender, const TqString& signalName,
                        std::type_identity_t<std::function<void(Args...)>> slot,
                        ConnectionType type = ConnectionType::Auto);

    // A callable, without receiver, to a signal by key.
    template <typename Sender, typename SignalClass, typename... Args, typename Callable>
        requires(!std::is_member_function_pointer_v<std::decay_t<Callable>> &&
                 (!std::is_pointer_v<std::decay_t<Callable>> ||
                  std::is_function_v<std::remove_pointer_t<std::decay_t<Callable>>>))
    static void connect(Sender* sender, void (SignalClass::*signal)(Args...), Callable&& slot,
                        ConnectionType type = ConnectionType::Auto);

    // A callable with a receiver object that decides liveness, thread and back-references; the
    // callable is called without it.
    template <typename Sender, typename SignalClass, typename... Args, typename Receiver, typename Callable>
        requires std::derived_from<Receiver, TqObject> &&
                 (!std::is_member_function_pointer_v<std::decay_t<Callable>>)
    static void connect(Sender* sender, void (SignalClass::*signal)(Args...), Receiver* receiver, Callable&& slot,
                        ConnectionType type = ConnectionType::Auto);
    // clang-format on

    // Removes every connection of this object as sender.
    void disconnectAllSlots();
    // Removes every connection of this object whose slot's receiver is `receiver` (by address; a
    // null receiver selects the slots without one).
    template <typename T> void disconnectReceiver(T* receiver) {
        disconnectReceiver_(static_cast<const void*>(static_cast<const TqObject*>(receiver)));
    }
    // For a receiver: how many connections `sender` holds to it (0 when none).
    int receiverBackrefCount(const TqObject* sender) const;

    // Emission.

    // By name and then by key, with the argument list of the signal's declaration. The by-key
    // list is not served when a slot of the by-name list destroyed this object.
    template <typename SignalClass, typename... Params, typename... Values>
    void emitSignal(void (SignalClass::*signal)(Params...), std::string_view name, const Values&... values);
    // One of the two halves; Args are the argument list as deduced from the values.
    template <typename... Args> void emitSignal(const TqString& name, const Args&... args);
    template <typename... Args> void emitSignal(const SignalKey& key, const Args&... args);
    // Delivers to each connection of `slots`, in order.
    template <typename... Args> void dispatchSlots(const TqConnectionList& slots, const Args&... args);

    // Cross-thread work.

    // Runs `task` later on the loop of `thread` when that thread object is live; otherwise on the
    // calling thread's loop, else the fallback thread's, else the calling thread's core
    // application (created if needed). An empty task posts nothing.
    static void postTaskToThread(tq::atomic::Thread* thread, std::function<void()> task);
    // Runs `task` on `thread` and returns when it has run. It runs at once on the calling thread
    // when `thread` is null, not live, not running, or is the calling thread; an exception then
    // reaches the caller. A posted task that throws or is dropped unrun releases the caller too.
    void executeBlockingOnThread(tq::atomic::Thread* thread, std::function<void()> task);

protected:
    // Posts `task` (lane 2, never refused for load) to this object's thread when that thread object
    // is live and is not the calling thread's. False, leaving the task untouched, otherwise: the
    // caller then does the work on the calling thread.
    bool postToOwnThreadFromElsewhere_(std::function<void()>& task) const;

private:
    using Core = tq::detail::TqObjectCore;

    enum class Delivery_ { Now, Post, Block };

    // The calling thread's thread object, asked for at most once per dispatch.
    struct CallingThread_ {
        tq::atomic::Thread* get() {
            if (!known) {
                thread = current_();
                known = true;
            }
            return thread;
        }
        static tq::atomic::Thread* current_();
        tq::atomic::Thread* thread = nullptr;
        bool known = false;
    };

    static void installEventBridge_();
    void setObjectNameImpl_(const TqString& name);
    void deliverChildEvent_(TqChildEvent& event);
    void severIncomingConnections_();
    void disconnectReceiver_(const void* receiver);
    static int removeReceiverConnectionsFromList_(TqConnectionList& list, const void* receiver);
    static void registerPropertyImpl_(TqObject* object, const TqString& name, PropertySetter setter,
                                      PropertyGetter getter, const TqString& typeName, const TqString& owner);

    // Stores one connection (by key when `key` is given, else by name) and registers the
    // receiver's back-reference. Takes ownership of `slot`.
    void storeConnection_(const SignalKey* key, std::string_view name, ISlotBase* slot, ConnectionType type);
    static void registerReceiverBackrefs_(const std::shared_ptr<Core>& sender, const std::shared_ptr<Core>& receiver,
                                          int count);
    static void lowerReceiverBackrefs_(const Core* sender, const std::shared_ptr<Core>& receiver, int count);

    // An automatic connection whose receiver lives on a thread other than the calling thread's
    // object: at once when it is the same operating-system thread or no longer live.
    static Delivery_ decideAutomatic_(const tq::atomic::Thread::Ref& receiverThread);
    // `ref` refers to `thread` (empty when it is not live).
    static void executeBlocking_(tq::atomic::Thread* thread, const tq::atomic::Thread::Ref& ref,
                                 std::function<void()> task);
    static void postTaskToThread_(const tq::atomic::Thread::Ref& ref, std::function<void()> task);

    template <typename... Args>
    static void dispatch_(TqObject* sender, Core* senderCore, const TqConnectionList& slots, const Args&... args);
    template <typename... Args>
    static std::function<void()> deliveryTask_(const std::shared_ptr<ISlotBase>& slot, TqObject* sender,
                                               Core* senderCore, const Args&... args);
    template <typename... Args> void emitBoth_(const SignalKey& key, std::string_view name, const Args&... args);

    TqMap<TqString, PropertySetter> propertySetters_;
    TqMap<TqString, PropertyGetter> propertyGetters_;
    TqMap<TqString, TqString> propertyTypes_;
    TqMap<TqString, TqString> propertyOwners_;
    TqVector<TqObject*> eventFilters_;
    TqString objectName_;
    bool propertyRegistered_ = false;
    TqObject* parent_ = nullptr;
    TqVector<TqObject*> children_;
    // Liveness, affinity, connection tables and back-references; outlives the object while
    // anyone still holds it.
    std::shared_ptr<Core> core_;
    std::atomic<TqObject*> currentSender_{nullptr};
};

// Offers one event addressed to `watched` to one filter object. False when any of them is null
// or not live, or when both have live threads that are different operating-system threads;
// otherwise what the filter's eventFilter() answers.
bool tqDispatchEventFilter(TqObject* filter, TqObject* watched, TqEvent* event);

// Called by TqCoreApplication::postEvent: when the receiver lives on another live loop thread,
// carries the event there (true: the event is no longer the caller's); false leaves it to the
// caller. An event whose receiver dies on the way is deleted undelivered.
bool tqForwardPostedEventToReceiverThread(TqObject* receiver, TqEvent* event, int priority);

// The class-name members of a class derived from TqObject: staticClassName() (computed once, kept
// until the process ends), className() and classHierarchy() (the base's list with this class's name in front). Place it
// in the public section.
#define TQ_OBJECT_CLASS_NAMES(Class, Base)                                                                             \
    static const TqString& staticClassName() {                                                                         \
        static const TqString* const kClassName = new TqString(TqDemangleClassName(typeid(Class).name()));             \
        return *kClassName;                                                                                            \
    }                                                                                                                  \
    TqString className() const override {                                                                              \
        return staticClassName();                                                                                      \
    }                                                                                                                  \
    TqList<TqString> classHierarchy() const override {                                                                 \
        TqList<TqString> names = Base::classHierarchy();                                                               \
        names.insert(names.begin(), staticClassName());                                                                \
        return names;                                                                                                  \
    }

// ---------------------------------------------------------------------------------------------
// Template members.

template <typename Declaring> bool TqObject::register_ObjectName_setter(TqObject* object) {
    registerPropertyImpl_(
        object, TqString("ObjectName"),
        [object](void* value) { object->setObjectNameImpl_(*static_cast<const TqString*>(value)); },
        [object]() -> void* { return &object->objectName_; }, TqString(typeid(TqString).name()),
        TqDemangleClassName(typeid(Declaring).name()));
    return true;
}

template <typename R, typename... Args>
void TqObject::addConnection(const SignalKey& key, ISlot<R, Args...>* slot, ConnectionType type) {
    storeConnection_(&key, std::string_view(), slot, type);
}

// clang-format off
template <typename Sender, typename SignalClass, typename... SignalArgs, typename Receiver, typename SlotClass,
          typename... SlotArgs>
    requires std::derived_from<Receiver, TqObject> && std::derived_from<Receiver, SlotClass>
void TqObject::connect(Sender* sender, void (SignalClass::*signal)(SignalArgs...), Receiver* receiver,
                       void (SlotClass::*slot)(SlotArgs...), ConnectionType type) {
    if (!sender || !receiver)
        return;
    auto* object = new SlotFunctionReceiver<Receiver, std::remove_cvref_t<SlotArgs>...>(
        receiver,
        [receiver, slot](std::remove_cvref_t<SlotArgs>... args) { (receiver->*slot)(std::forward<SlotArgs>(args)...); });
    sender->addConnection(createSignalKey(signal), object, type);
}

template <typename Sender, typename... Args>
void TqObject::connect(Sender* sender, const TqString& signalName,
                       std::type_identity_t<std::function<void(Args...)>> slot, ConnectionType type) {
    if (!sender)
        return;
    static_cast<TqObject*>(sender)->storeConnection_(nullptr, signalName.view(),
                                                     new SlotFunction<Args...>(std::move(slot)), type);
}

template <typename Sender, typename SignalClass, typename... Args, typename Callable>
    requires(!std::is_member_function_pointer_v<std::decay_t<Callable>> &&
             (!std::is_pointer_v<std::decay_t<Callable>> ||
              std::is_function_v<std::remove_pointer_t<std::decay_t<Callable>>>))
void TqObject::connect(Sender* sender, void (SignalClass::*signal)(Args...), Callable&& slot, ConnectionType type) {
    if (!sender)
        return;
    auto* object = new SlotFunction<std::remove_cvref_t<Args>...>(
        std::function<void(std::remove_cvref_t<Args>...)>(std::forward<Callable>(slot)));
    sender->addConnection(createSignalKey(signal), object, type);
}

template <typename Sender, typename SignalClass, typename... Args, typename Receiver, typename Callable>
    requires std::derived_from<Receiver, TqObject> && (!std::is_member_function_pointer_v<std::decay_t<Callable>>)
void TqObject::connect(Sender* sender, void (SignalClass::*signal)(Args...), Receiver* receiver, Callable&& slot,
                       ConnectionType type) {
    if (!sender)
        return;
    auto* object = new SlotFunctionReceiver<Receiver, std::remove_cvref_t<Args>...>(
        receiver, std::function<void(std::remove_cvref_t<Args>...)>(std::forward<Callable>(slot)));
    sender->addConnection(createSignalKey(signal), object, type);
}

// clang-format on

template <typename SignalClass, typename... Params, typename... Values>
void TqObject::emitSignal(void (SignalClass::*signal)(Params...), std::string_view name, const Values&... values) {
    static_assert(sizeof...(Params) == sizeof...(Values), "a signal is emitted with all its arguments");
    emitBoth_<std::remove_cvref_t<Params>...>(createSignalKey(signal), name, values...);
}

template <typename... Args> void TqObject::emitBoth_(const SignalKey& key, std::string_view name, const Args&... args) {
    Core& core = *core_;
    if (core.namedLists.load(std::memory_order_relaxed) != 0) {
        if (std::shared_ptr<const tq::detail::TqSignalConnections> list = core.listByName(name)) {
            // The list holds the block: a slot may destroy this object.
            Core* held = list->sender.get();
            const bool liveBefore = held->isLive();
            dispatch_(this, held, list->connections, args...);
            if (liveBefore && !held->isLive())
                return;
            if (held->keyedLists.load(std::memory_order_relaxed) == 0)
                return;
            if (std::shared_ptr<const tq::detail::TqSignalConnections> keyed = held->listByKey(key))
                dispatch_(this, keyed->sender.get(), keyed->connections, args...);
            return;
        }
    }
    if (core.keyedLists.load(std::memory_order_relaxed) == 0)
        return;
    if (std::shared_ptr<const tq::detail::TqSignalConnections> list = core.listByKey(key))
        dispatch_(this, list->sender.get(), list->connections, args...);
}

template <typename... Args> void TqObject::emitSignal(const TqString& name, const Args&... args) {
    if (core_->namedLists.load(std::memory_order_relaxed) == 0)
        return;
    if (std::shared_ptr<const tq::detail::TqSignalConnections> list = core_->listByName(name.view()))
        dispatch_(this, list->sender.get(), list->connections, args...);
}

template <typename... Args> void TqObject::emitSignal(const SignalKey& key, const Args&... args) {
    if (core_->keyedLists.load(std::memory_order_relaxed) == 0)
        return;
    if (std::shared_ptr<const tq::detail::TqSignalConnections> list = core_->listByKey(key))
        dispatch_(this, list->sender.get(), list->connections, args...);
}

template <typename... Args> void TqObject::dispatchSlots(const TqConnectionList& slots, const Args&... args) {
    std::shared_ptr<Core> keep = core_;
    dispatch_(this, keep.get(), slots, args...);
}

template <typename... Args>
void TqObject::dispatch_(TqObject* sender, Core* senderCore, const TqConnectionList& slots, const Args&... args) {
    CallingThread_ calling;
    for (const TqConnection& connection : slots) {
        ISlotBase* slot = connection.first.get();
        ITypedSlot<Args...>* typed = tqSlotCast<Args...>(slot);
        TqObject* receiver = nullptr;
        Core* receiverCore = nullptr;
        if (typed && typed->boundReceiver_) {
            receiver = typed->boundReceiver_;
            receiverCore = typed->receiverCore_.get();
            if (!receiverCore || !receiverCore->isLive())
                continue; // a receiver that is gone is skipped entirely
        }
        tq::atomic::Thread* receiverThread =
            receiverCore ? receiverCore->thread.load(std::memory_order_relaxed) : nullptr;
        // Automatic connections are decided by the emitting thread, not by the sender's affinity.
        Delivery_ delivery = Delivery_::Now;
        if (connection.second == ConnectionType::Queued)
            delivery = Delivery_::Post;
        else if (connection.second == ConnectionType::BlockingQueued)
            delivery = Delivery_::Block;
        else if (connection.second != ConnectionType::Direct && receiverThread && receiverThread != calling.get())
            delivery = decideAutomatic_(receiverCore->threadRef);
        // The thread object may be destroyed at any moment: it is reached through the receiver's
        // reference, which checks that it still exists and posts in one step; one that is gone
        // counts as none.
        static const tq::atomic::Thread::Ref noThread;
        const tq::atomic::Thread::Ref& receiverRef = receiverCore ? receiverCore->threadRef : noThread;
        switch (delivery) {
        case Delivery_::Now:
            if (receiver)
                receiver->currentSender_.store(senderCore->isLive() ? sender : nullptr, std::memory_order_relaxed);
            if (typed)
                typed->invokeRaw(args...);
            break;
        case Delivery_::Post:
            postTaskToThread_(receiverRef, deliveryTask_(connection.first, sender, senderCore, args...));
            break;
        case Delivery_::Block:
            executeBlocking_(receiverThread, receiverRef, deliveryTask_(connection.first, sender, senderCore, args...));
            break;
        }
    }
}

template <typename... Args>
std::function<void()> TqObject::deliveryTask_(const std::shared_ptr<ISlotBase>& slot, TqObject* sender,
                                              Core* senderCore, const Args&... args) {
    ITypedSlot<Args...>* typed = tqSlotCast<Args...>(slot.get());
    TqObject* receiver = typed ? typed->boundReceiver_ : nullptr;
    std::shared_ptr<Core> receiverCore = receiver ? typed->receiverCore_ : nullptr;
    // The task keeps the sender's block, never the sender.
    std::weak_ptr<Core> senderBlock = senderCore->weak_from_this();
    return [slot, receiver, receiverCore = std::move(receiverCore), sender, senderBlock = std::move(senderBlock),
            values = std::tuple<Args...>(args...)]() {
        if (receiver) {
            if (!receiverCore || receiverCore->object.load(std::memory_order_acquire) != receiver)
                return;
            std::shared_ptr<Core> senderCore = senderBlock.lock();
            receiver->currentSender_.store(senderCore && senderCore->isLive() ? sender : nullptr,
                                           std::memory_order_relaxed);
        }
        ITypedSlot<Args...>* target = tqSlotCast<Args...>(slot.get());
        if (!target)
            return;
        std::apply([target](const Args&... copies) { target->invokeRaw(copies...); }, values);
    };
}
