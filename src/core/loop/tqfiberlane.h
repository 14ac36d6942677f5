#pragma once

#include <cstdint>

// Priority lane of work posted to a loop's fiber pool. Lane 0 is served strictly first (wake-ups,
// quit requests, pool management, woken fibers); lanes 1, 2 and 3 share the rest by the weights
// 8:4:1 (worker-pool dispatch; ordinary tasks, queued slot calls and timer callbacks; slow periodic
// jobs). Any other value is accepted and treated as lane 3 (TqFiberLane(7) is a valid value).
enum class TqFiberLane : std::int32_t { Lane0 = 0, Lane1 = 1, Lane2 = 2, Lane3 = 3 };

// How a post is admitted to a loop. Limited work is refused once the loop holds as much as it
// admits, and the poster sees the refusal. Kept work is what the framework delivers on a caller's
// behalf (queued slot calls, deferred deletions, a timer's calls made from another thread, tasks
// that waited for a thread to start): it is refused only by a loop that has stopped, never for load.
enum class TqPostAdmission : std::int32_t { Limited = 0, Kept = 1 };
