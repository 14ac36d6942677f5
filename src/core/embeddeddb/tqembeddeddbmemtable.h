#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/embeddeddb/tqembeddeddbrecords.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqhash.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

namespace tqEmbeddedDbDetail {

// Hash of a key by the framework's byte hash; empty and null arrays hash alike.
struct ByteArrayHash_ {
    std::size_t operator()(const TqByteArray& key) const noexcept { return std::hash<TqByteArray>()(key); }
};

// One secondary-index entry: the key alone is stored, so only its state and sequence remain.
struct SecondaryEntry_ {
    enum Flag : uint32_t { Deleted = 1 };
    uint32_t flags = 0;
    uint64_t sequence = 0;
};

using PrimaryMap_ = TqHash<TqByteArray, PrimaryRecord_, ByteArrayHash_>;
using SecondaryMap_ = TqHash<TqByteArray, SecondaryEntry_, ByteArrayHash_>;

// An in-memory table: the newest record of every key (tombstones included) and, per index name, the
// newest entry of every secondary key. Keys are sorted only when a sorted walk is asked for; the
// sorted lists are cached until the table changes. Code that changes `primary` sets
// orderedPrimaryDirty_, code that changes an index marks it in orderedSecondaryDirty_.
//
// No lock of its own: the database's mutex guards a shared memtable, also for the const calls that
// refresh the caches. Copies and moves take every member, caches included.
class MemTable_ {
public:
    uint64_t walId = 0;      // log file holding this table's writes; 0 when none
    uint64_t blobFileId = 0; // blob file already holding large values of this table; 0 when none
    uint64_t minSequence = 0;
    uint64_t maxSequence = 0;
    uint64_t byteCount = 0;
    PrimaryMap_ primary;
    TqHash<TqString, SecondaryMap_> secondary;

    const TqList<TqByteArray>& orderedPrimaryKeys() const;
    // The shared empty list for an index the table does not hold; nothing is cached for it then.
    const TqList<TqByteArray>& orderedSecondaryKeys(const TqString& indexName) const;
    static const TqList<TqByteArray>& emptyOrderedKeys_();

    mutable bool orderedPrimaryDirty_ = true;
    mutable TqList<TqByteArray> orderedPrimary_;
    mutable TqHash<TqString, TqList<TqByteArray>> orderedSecondary_;
    mutable TqHash<TqString, bool> orderedSecondaryDirty_; // false while the cached list is current
};

} // namespace tqEmbeddedDbDetail
