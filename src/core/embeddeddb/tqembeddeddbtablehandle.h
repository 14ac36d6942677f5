#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/embeddeddb/tqdbplatform.h"
#include "core/embeddeddb/tqdbstatus.h"
#include "core/embeddeddb/tqembeddeddboptions.h"
#include "core/embeddeddb/tqembeddeddbrecords.h"
#include "core/embeddeddb/tqembeddeddbtablewriter.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

namespace tqEmbeddedDbDetail {

// The database's read cache, shared by its table handles. Handles only hold on to it.
class ReadCacheManager_ {};

// One record of a table as a view into the handle's mapping: valid while the handle lives.
struct RecordRef_ {
    const char* key = nullptr;
    const char* value = nullptr;
    uint64_t sequence = 0;
    uint32_t keyLength = 0;
    uint32_t valueLength = 0;
    uint32_t flags = 0;
};

// The record that starts at `position` (its key length field) in a table's mapping, as a cursor
// found it; nothing is checked.
RecordRef_ recordAt_(const char* position);

// An open, fully validated table file: the whole file is mapped read only, header and footer are
// checked, the sparse index and bloom filter loaded, every block's CRC-32 verified and the key
// range worked out. Records are then decoded straight from the mapping.
//
// Opened once on one thread; afterwards it never changes, so any number of threads may read it at
// once. Not copyable; shared through std::shared_ptr, and the mapping lives as long as the handle,
// even when the file is deleted meanwhile. No input makes it read outside the mapping.
class TableHandle_ {
public:
    TableHandle_() = default;
    TableHandle_(const TableHandle_&) = delete;
    TableHandle_& operator=(const TableHandle_&) = delete;

    // Maps root + "/tables/" + meta.fileName and validates it. On failure status holds code 6 (the
    // mapping's text) or 7 (what is corrupt) and the handle is unusable.
    bool open(const TqString& root, const TableMeta_& meta, const TqEmbeddedDbOptions& options,
              const std::shared_ptr<ReadCacheManager_>& readCache, TqDbStatus& status);

    // All records in file order. On a block that fails to decode: false, with the records of the
    // blocks before it in out.
    bool iterateAll(TqList<TableRecord_>& out) const;
    // The same records as iterateAll, without copying their bytes.
    bool iterateRefs(std::vector<RecordRef_>& out) const;

    // Walks the records in file order, block by block, copying nothing. next() moves to the next
    // record and is false at the end, or when a block does not decode (failed() then says so). The
    // record's bytes lie in the handle's mapping and stay valid while the handle lives.
    class Cursor {
    public:
        explicit Cursor(const TableHandle_& table) : table_(&table) {}
        bool next();
        const RecordRef_& record() const { return record_; }
        // Where the current record starts, for recordAt_().
        const char* position() const { return position_; }
        bool failed() const { return failed_; }

    private:
        bool enterBlock_();

        const TableHandle_* table_;
        std::size_t block_ = 0; // the next block to enter
        const char* p_ = nullptr;
        const char* end_ = nullptr;
        const char* position_ = nullptr;
        RecordRef_ record_;
        bool failed_ = false;
    };
    // Has the system map every page of the file now, ahead of a pass over all of it (one request
    // instead of a fault per page). Changes nothing else; failures are ignored.
    void populate() const;
    // The records of one block; false when the frame or a record does not fit.
    bool decodeBlock_(const BlockIndexEntry_& entry, TqList<TableRecord_>& out) const;

    const TableMeta_& meta() const { return meta_; }
    const TqList<BlockIndexEntry_>& blocks() const { return blocks_; }
    const TqByteArray& bloomBits() const { return bloomBits_; }
    uint32_t bloomProbes() const { return bloomProbes_; }
    uint32_t kind() const { return kind_; }
    uint64_t minSequence() const { return minSequence_; }
    uint64_t maxSequence() const { return maxSequence_; }
    uint64_t recordCount() const { return recordCount_; }
    const TqString& indexName() const { return indexName_; }
    const TqByteArray& minKey() const { return minKey_; }
    const TqByteArray& maxKey() const { return maxKey_; }
    const std::shared_ptr<ReadCacheManager_>& readCache() const { return readCache_; }

private:
    bool parse_(TqDbStatus& status);
    bool parseSparseIndex_(uint64_t begin, uint64_t end, TqDbStatus& status);
    bool parseBloom_(uint64_t begin, uint64_t end, TqDbStatus& status);
    bool validateBlocks_(TqDbStatus& status) const;
    bool resolveKeyRange_(TqDbStatus& status);
    // Calls visit(key, keyLength, sequence, flags, value, valueLength) for each record of the block;
    // false as soon as the frame or a record does not fit.
    template <typename Visit> bool forEachRecord_(const BlockIndexEntry_& entry, Visit&& visit) const;
    // Whether [offset, offset + length) lies in the mapping, computed without overflow.
    bool inFile_(uint64_t offset, uint64_t length) const;

    TableMeta_ meta_;
    tqDbPlatform::MappedFile file_;
    TqList<BlockIndexEntry_> blocks_;
    TqByteArray bloomBits_;
    uint32_t bloomProbes_ = kBloomProbes;
    uint32_t kind_ = 0;
    uint64_t minSequence_ = 0;
    uint64_t maxSequence_ = 0;
    uint64_t recordCount_ = 0;
    TqString indexName_;
    TqByteArray minKey_;
    TqByteArray maxKey_;
    std::shared_ptr<ReadCacheManager_> readCache_;
};

} // namespace tqEmbeddedDbDetail
