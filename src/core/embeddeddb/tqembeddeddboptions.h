#pragma once

#include <cstdint>

#include "core/types/tqstring.h"

// Options of one embedded database, fixed while it is open. The defaults are the ones the web
// application's stores use.
struct TqEmbeddedDbOptions {
    TqString path; // carried for the caller; nothing in the storage layer reads it
    // The database is not written: no final flush at close and no blob collection.
    bool readOnly = false;
    // Level-0 tables at which the write path should start slowing writers down; carried for the
    // opening and write code, nothing in the storage layer reads it.
    uint64_t level0SlowdownTables = 20;
    // Byte budget of a memtable; sizes the fresh active memtable a flush leaves behind.
    uint64_t memTableBytes = 64ull * 1024 * 1024;
    // A live value longer than this (strictly) is stored in a blob file.
    uint64_t blobThresholdBytes = 256ull * 1024;
    // Size of the read cache shared by the database's tables; when non-zero, table handles keep it.
    uint64_t readCacheBytes = 512ull * 1024 * 1024;
    // Background jobs the opening code should allow for; carried for it, nothing here reads it.
    uint32_t backgroundJobs = 2;
    // After every manifest write, announce (last sequence, next manifest id) on the change channel.
    bool publishChanges = false;
};
