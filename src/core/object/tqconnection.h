#pragma once

#include "core/types/tqvector.h"

#include <cstdint>
#include <memory>
#include <utility>

class ISlotBase;

// How a connection delivers a signal. Any other value behaves as Auto.
// - Auto: at once when the receiver lives on the emitting thread (or has no live thread), otherwise
//   queued to the receiver's thread.
// - Direct: at once, on the emitting thread.
// - Queued: a task on the receiver's thread (the calling thread's loop when it has none).
// - BlockingQueued: a task on the receiver's thread while the emitter waits; at once when that
//   thread is the emitting thread or is not running.
enum class ConnectionType : std::int32_t { Auto = 0, Direct = 1, Queued = 2, BlockingQueued = 3 };

// One connection: the slot object, shared so that a delivery in flight keeps it alive after the
// connection is removed, and how it delivers.
using TqConnection = std::pair<std::shared_ptr<ISlotBase>, ConnectionType>;
// The connections of one signal, in the order they were made. Entries may repeat a slot, hold a
// null slot or name a receiver that has died.
using TqConnectionList = TqVector<TqConnection>;
