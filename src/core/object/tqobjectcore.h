#pragma once

#include "core/object/tqconnection.h"
#include "core/object/tqsignalkey.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

class TqObject;

namespace tq::detail {

// Signal names ordered as TqString orders them (unsigned bytes), looked up without building a
// TqString.
struct TqSignalNameLess {
    using is_transparent = void;
    bool operator()(const TqString& a, const TqString& b) const { return a.view() < b.view(); }
    bool operator()(const TqString& a, std::string_view b) const { return a.view() < b; }
    bool operator()(std::string_view a, const TqString& b) const { return a < b.view(); }
};

struct TqObjectCore;

// The connections of one signal as published in a table. It also holds its sender's block: an
// emission serving the list may still need the block after a slot destroyed the sender. The
// reference back to the block that holds the table is dropped when the sender clears its tables,
// which its destruction always does.
struct TqSignalConnections {
    TqConnectionList connections;
    std::shared_ptr<TqObjectCore> sender;
};

// The part of an object that others may reach after it is gone: one block per object, made with
// it and never handed to another object, shared by the object, the slots that target it, the
// tasks and events addressed to it, and the emissions running on it.
//
// It tells whether its object still exists (`object`, null from the start of the destruction),
// and it keeps the object's connection tables and back-references, so that a sender and a
// receiver that are destroyed on two threads at once never reach each other's freed memory.
//
// A published list never changes while an emission holds it: emission copies the list's pointer
// under the read side of connectionLock and serves the list without any lock; connect and
// disconnect, under the write side, replace it with a changed copy.
struct TqObjectCore : std::enable_shared_from_this<TqObjectCore> {
    struct Backref {
        std::weak_ptr<TqObjectCore> sender;
        int count = 0;
    };
    using ListPointer = std::shared_ptr<TqSignalConnections>;

    std::atomic<TqObject*> object{nullptr};
    std::atomic<tq::atomic::Thread*> thread{nullptr};
    // The serial of `thread`: a new thread object allocated where a destroyed one was must not be
    // taken for it.
    std::atomic<std::uint64_t> threadSerial{0};
    // The same thread object, reached without the process-wide table of live thread objects. Set
    // before the object is published and never changed, so it is read without synchronisation.
    tq::atomic::Thread::Ref threadRef;

    // The object's thread object while that very thread object lives; null otherwise.
    tq::atomic::Thread* liveThread() const;

    mutable std::shared_mutex connectionLock;
    TqMap<TqString, ListPointer, TqSignalNameLess> slotsByName; // under connectionLock
    TqMap<TqSignalKey, ListPointer> slotsByKey;                 // under connectionLock
    // Number of lists in each table, read without the lock so that emitting a signal nobody
    // listens to costs no lock.
    std::atomic<std::size_t> namedLists{0};
    std::atomic<std::size_t> keyedLists{0};

    std::mutex backrefMutex;
    // For each sender holding connections to this object: how many (at least 1).
    std::map<const TqObjectCore*, Backref> receiverBackrefs; // under backrefMutex

    bool isLive() const { return object.load(std::memory_order_acquire) != nullptr; }

    std::shared_ptr<const TqSignalConnections> listByName(std::string_view name) const;
    std::shared_ptr<const TqSignalConnections> listByKey(const TqSignalKey& key) const;
};

} // namespace tq::detail
