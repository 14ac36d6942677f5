#pragma once

#include <cstdint>

// Options of one embedded database, fixed while it is open.
struct TqEmbeddedDbOptions {
    // Size of the read cache shared by the database's tables; when non-zero, table handles keep it.
    uint64_t readCacheBytes = 0;
};
