// Signals and slots: the connection tables, receiver back-references, disconnection and the
// delivery decision.
#include "core/object/tqobject.h"

#include "core/object/tqobjectliveset.h"
#include "core/loop/tqatomicthread.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using tq::detail::TqObjectCore;

namespace {

// Slots taken out of the tables are destroyed after the lock is released: a slot's callable may
// own anything, including objects whose destruction connects or disconnects.
using RemovedSlots = std::vector<std::shared_ptr<ISlotBase>>;

using ListPointer = TqObjectCore::ListPointer;

// A published list is never changed: it is replaced by a changed copy, so an emission keeps
// serving the list it took. Changing it in place when the table seemed to be its only holder is
// not safe: an emitter that has just let go of its copy may still be ordered after the change
// (the holder count is read without synchronising with the emitter's release).
TqConnectionList& writableList(ListPointer& list) {
    // Copies the current list into a fresh connection block and repoints the table entry at it, so
    // an emitter still holding the old pointer keeps iterating the old contents. The caller holds
    // the connection lock exclusively. If the copy fails to allocate, the entry keeps its old
    // list.
    list = std::make_shared<tq::detail::TqSignalConnections>(*list);
    return list->connections;
}

// Lets a sweep skip lists with no matching connection, so a list is copied only when something in
// it will actually change.
bool anyOf(const ListPointer& list, const auto& predicate) {
    return std::any_of(list->connections.begin(), list->connections.end(), predicate);
}

} // namespace

// Takes the lock only for the lookup. The returned pointer keeps the list alive after the lock is
// released, so an emission can walk it unlocked. Returns null when nothing is connected under that
// name.
std::shared_ptr<const tq::detail::TqSignalConnections> TqObjectCore::listByName(std::string_view name) const {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    auto it = slotsByName.find(name);
    return it == slotsByName.end() ? nullptr : it->second;
}

std::shared_ptr<const tq::detail::TqSignalConnections> TqObjectCore::listByKey(const TqSignalKey& key) const {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    auto it = slotsByKey.find(key);
    return it == slotsByKey.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Signals of TqObject.

void TqObject::destroyed() {
    emitSignal(&TqObject::destroyed, "destroyed");
}

void TqObject::childAdded(TqObject* child) {
    emitSignal(&TqObject::childAdded, "childAdded", child);
}

void TqObject::childRemoved(TqObject* child) {
    emitSignal(&TqObject::childRemoved, "childRemoved", child);
}

void TqObject::ObjectNameChanged(const TqString& name) {
    emitSignal(&TqObject::ObjectNameChanged, "ObjectNameChanged", name);
}

// ---------------------------------------------------------------------------------------------
// Connecting.

void TqObject::storeConnection_(const SignalKey* key, std::string_view name, ISlotBase* rawSlot, ConnectionType type) {
    // From here the shared pointer owns the slot, and every table entry that stores it shares that
    // ownership.
    std::shared_ptr<ISlotBase> slot;
    try {
        slot.reset(rawSlot);
    } catch (...) {
        delete rawSlot;
        throw;
    }
    std::shared_ptr<Core> receiverCore;
    if (slot) {
        // The receiver is recorded as it is at connect time. Its core comes from the live set, so
        // a receiver that is not live gets a null core and never gains a back-reference.
        TqObject* receiver = slot->receiverRaw();
        slot->boundReceiver_ = receiver;
        if (receiver)
            receiverCore = tq::detail::TqObjectLiveSet::instance().coreOf(receiver);
        slot->receiverCore_ = receiverCore;
    }
    Core& core = *core_;
    {
        std::unique_lock<std::shared_mutex> lock(core.connectionLock);
        // Appends to the list of `table` under `id`, making the list when it is absent; on an
        // allocation failure the table is left as it was.
        auto append = [&](auto& table, const auto& id, std::atomic<std::size_t>& lists) {
            auto it = table.find(id);
            const bool made = it == table.end();
            if (made) {
                auto fresh = std::make_shared<tq::detail::TqSignalConnections>();
                fresh->sender = core_;
                // For the name table this converts the string_view name into the table's own key
                // type. The new list's sender field points back at this object's core.
                it = table.emplace(typename std::decay_t<decltype(table)>::key_type(id), std::move(fresh)).first;
            }
            try {
                // If the append throws after a fresh list was inserted, that empty entry is
                // erased. The list counter is raised only after success, so it always matches the
                // number of lists in the table.
                writableList(it->second).push_back(TqConnection(slot, type));
            } catch (...) {
                if (made)
                    table.erase(it);
                throw;
            }
            if (made)
                lists.fetch_add(1, std::memory_order_relaxed);
        };
        if (key)
            append(core.slotsByKey, *key, core.keyedLists);
        else
            append(core.slotsByName, name, core.namedLists);
    }
    // Done after the connection lock is released, so this sender's connection lock and the
    // receiver's back-reference mutex are not held together. Each connection adds one to the
    // receiver's count for this sender.
    if (receiverCore && receiverCore->isLive())
        registerReceiverBackrefs_(core_, receiverCore, 1);
}

// Back-references are keyed by the sender core's address and accumulate: two connections from the
// same sender leave a count of 2. Counts below 1 and receivers that are no longer live are
// ignored.
void TqObject::registerReceiverBackrefs_(const std::shared_ptr<Core>& sender, const std::shared_ptr<Core>& receiver,
                                         int count) {
    if (!receiver || count <= 0 || !receiver->isLive())
        return;
    std::lock_guard<std::mutex> lock(receiver->backrefMutex);
    Core::Backref& entry = receiver->receiverBackrefs[sender.get()];
    entry.sender = sender;
    entry.count += count;
}

// Lowering by at least the stored count erases the entry rather than leaving zero or a negative
// value. With 3 stored, lowering by 2 leaves 1, and lowering by 5 erases it.
void TqObject::lowerReceiverBackrefs_(const Core* sender, const std::shared_ptr<Core>& receiver, int count) {
    if (!receiver || count < 1 || !receiver->isLive())
        return;
    std::lock_guard<std::mutex> lock(receiver->backrefMutex);
    auto it = receiver->receiverBackrefs.find(sender);
    if (it == receiver->receiverBackrefs.end())
        return;
    if (count >= it->second.count)
        receiver->receiverBackrefs.erase(it);
    else
        it->second.count -= count;
}

// The sender is resolved through the live set. A null sender, a sender that is no longer live, or
// one with no connections to this object all give 0.
int TqObject::receiverBackrefCount(const TqObject* sender) const {
    if (!sender)
        return 0;
    std::shared_ptr<Core> senderCore = tq::detail::TqObjectLiveSet::instance().coreOf(sender);
    if (!senderCore)
        return 0;
    std::lock_guard<std::mutex> lock(core_->backrefMutex);
    auto it = core_->receiverBackrefs.find(senderCore.get());
    return it == core_->receiverBackrefs.end() ? 0 : it->second.count;
}

// ---------------------------------------------------------------------------------------------
// Disconnecting.

int TqObject::removeReceiverConnectionsFromList_(TqConnectionList& list, const void* receiver) {
    // Matches by raw receiver address and uses remove-erase. Connections with a null slot are
    // kept. Returns how many were removed.
    const std::size_t before = list.size();
    auto kept = std::remove_if(list.begin(), list.end(), [receiver](const TqConnection& connection) {
        return connection.first && static_cast<const void*>(connection.first->receiverRaw()) == receiver;
    });
    list.erase(kept, list.end());
    return static_cast<int>(before - list.size());
}

// The tables are swapped out under the lock and the list counters reset to zero. Later emissions
// find nothing, while lists already taken stay alive through their own pointers.
void TqObject::disconnectAllSlots() {
    Core& core = *core_;
    TqMap<TqString, ListPointer, tq::detail::TqSignalNameLess> byName;
    TqMap<TqSignalKey, ListPointer> byKey;
    // Receiver -> number of its connections removed, each receiver's mutex then taken once.
    std::map<Core*, std::pair<std::shared_ptr<Core>, int>> counts;
    {
        std::unique_lock<std::shared_mutex> lock(core.connectionLock);
        byName.swap(core.slotsByName);
        byKey.swap(core.slotsByKey);
        core.namedLists.store(0, std::memory_order_relaxed);
        core.keyedLists.store(0, std::memory_order_relaxed);
    }
    // Tallies per receiver so each receiver's mutex is taken once. A receiver with two connections
    // under a name and one under a key is lowered by 3 in a single call. Receivers without a core,
    // or no longer live, are skipped.
    auto count = [&counts](const ListPointer& list) {
        for (const TqConnection& connection : list->connections) {
            if (!connection.first || !connection.first->receiverCore_)
                continue;
            const std::shared_ptr<Core>& receiver = connection.first->receiverCore_;
            if (!receiver->isLive())
                continue;
            auto& entry = counts[receiver.get()];
            entry.first = receiver;
            ++entry.second;
        }
    };
    for (const auto& [name, list] : byName)
        count(list);
    for (const auto& [key, list] : byKey)
        count(list);
    for (const auto& [raw, entry] : counts)
        lowerReceiverBackrefs_(&core, entry.first, entry.second);
    // The tables and their slots go here, outside every lock.
}

// Every connection whose receiver address matches is removed, but only those bound to the
// currently live core at that address lower its count. Connections made to an earlier object at
// the same address therefore vanish without touching the new object's back-references.
void TqObject::disconnectReceiver_(const void* receiver) {
    Core& core = *core_;
    // The live object at that address, whose count for this sender is lowered.
    const std::shared_ptr<Core> counted = receiver ? tq::detail::TqObjectLiveSet::instance().coreOf(receiver) : nullptr;
    // Declared before the lock scope, so the removed slots are destroyed only after the lock is
    // released.
    RemovedSlots removed;
    int removedCount = 0;
    auto matches = [receiver](const TqConnection& c) {
        return c.first && static_cast<const void*>(c.first->receiverRaw()) == receiver;
    };
    {
        std::unique_lock<std::shared_mutex> lock(core.connectionLock);
        auto sweep = [&](auto& table, std::atomic<std::size_t>& lists) {
            for (auto it = table.begin(); it != table.end();) {
                if (!anyOf(it->second, matches)) {
                    ++it;
                    continue;
                }
                TqConnectionList& list = writableList(it->second);
                for (const TqConnection& c : list) {
                    if (!matches(c))
                        continue;
                    removed.push_back(c.first);
                    if (counted && c.first->receiverCore_ == counted)
                        ++removedCount;
                }
                removeReceiverConnectionsFromList_(list, receiver);
                // An emptied list is erased and its counter lowered, so no empty list stays in a
                // table.
                if (list.empty()) {
                    it = table.erase(it);
                    lists.fetch_sub(1, std::memory_order_relaxed);
                } else {
                    ++it;
                }
            }
        };
        sweep(core.slotsByName, core.namedLists);
        sweep(core.slotsByKey, core.keyedLists);
    }
    if (counted && removedCount > 0)
        lowerReceiverBackrefs_(&core, counted, removedCount);
}

// The back-reference map is swapped out under this object's mutex, leaving it empty. Each recorded
// sender is then visited and every connection aimed at this object's address is removed from its
// tables.
void TqObject::severIncomingConnections_() {
    std::map<const Core*, Core::Backref> senders;
    {
        std::lock_guard<std::mutex> lock(core_->backrefMutex);
        senders.swap(core_->receiverBackrefs);
    }
    const void* self = this;
    auto matches = [self](const TqConnection& c) {
        return c.first && static_cast<const void*>(c.first->receiverRaw()) == self;
    };
    // One sender at a time; no two connection locks are ever held together.
    for (const auto& [raw, backref] : senders) {
        // Back-references hold the sender weakly. Senders already gone, or no longer live, have
        // nothing to sweep.
        std::shared_ptr<Core> sender = backref.sender.lock();
        if (!sender || !sender->isLive())
            continue;
        RemovedSlots removed;
        std::unique_lock<std::shared_mutex> lock(sender->connectionLock);
        auto sweep = [&](auto& table, std::atomic<std::size_t>& lists) {
            for (auto it = table.begin(); it != table.end();) {
                if (!anyOf(it->second, matches)) {
                    ++it;
                    continue;
                }
                TqConnectionList& list = writableList(it->second);
                for (const TqConnection& c : list)
                    if (matches(c))
                        removed.push_back(c.first);
                removeReceiverConnectionsFromList_(list, self);
                if (list.empty()) {
                    it = table.erase(it);
                    lists.fetch_sub(1, std::memory_order_relaxed);
                } else {
                    ++it;
                }
            }
        };
        sweep(sender->slotsByName, sender->namedLists);
        sweep(sender->slotsByKey, sender->keyedLists);
        // Unlocked before `removed` goes out of scope at the end of this iteration, so the slots
        // are destroyed outside the sender's lock.
        lock.unlock();
    }
}

// ---------------------------------------------------------------------------------------------
// Delivery decision.

tq::atomic::Thread* TqObject::CallingThread_::current_() {
    return tq::atomic::Thread::currentThread();
}

// If the receiver's thread object can no longer be inspected, the call is made now. It is also
// made now when that thread's id equals the caller's. Any other case, including a default id for a
// thread not yet running, is posted.
TqObject::Delivery_ TqObject::decideAutomatic_(const tq::atomic::Thread::Ref& receiverThread) {
    std::thread::id id;
    if (!receiverThread.inspect(&id, nullptr))
        return Delivery_::Now;
    if (id != std::thread::id() && id == std::this_thread::get_id())
        return Delivery_::Now;
    return Delivery_::Post;
}
