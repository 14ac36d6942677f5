#pragma once

#include <cstdint>

// Priority lane of work posted to a loop's fiber pool. Lane 0 is served strictly first (wake-ups,
// quit requests, pool management, woken fibers); lanes 1, 2 and 3 share the rest by the weights
// 8:4:1 (worker-pool dispatch; ordinary tasks, queued slot calls and timer callbacks; slow periodic
// jobs). Any other value is accepted and treated as lane 3 (TqFiberLane(7) is a valid value).
enum class TqFiberLane : std::int32_t { Lane0 = 0, Lane1 = 1, Lane2 = 2, Lane3 = 3 };
