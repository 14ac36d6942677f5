#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/embeddeddb/tqdbplatform.h"
#include "core/embeddeddb/tqdbstatus.h"
#include "core/embeddeddb/tqembeddeddbrecords.h"
#include "core/types/tqbytearray.h"
#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

class TqEmbeddedDb;

// Sorted table files. A file is, without gaps: a 48-byte header ("TQDBSST1", version 1, kind,
// min/max sequence, record count, index name length, block size 65536) and the index name; data
// blocks framed as payload length, CRC-32 and payload; a sparse index with the first key of every
// block; a bloom filter over all keys; and a 44-byte footer ("TQDBFTR1", index offset, bloom offset,
// max sequence, record count, kind). All integers little-endian.
namespace tqEmbeddedDbDetail {

constexpr char kTableMagic[] = "TQDBSST1";
constexpr char kTableFooterMagic[] = "TQDBFTR1";
constexpr uint32_t kTableFormatVersion = 1;
constexpr std::size_t kTableHeaderSize = 48;
constexpr std::size_t kTableFooterSize = 44;
constexpr std::size_t kTableBlockSize = 65536;
constexpr std::size_t kBlockFrameHeaderSize = 8;
constexpr uint32_t kBloomProbes = 6;

// One sparse-index entry: where a block's frame lies and the first key in it.
struct BlockIndexEntry_ {
    TqByteArray firstKey;
    uint64_t offset = 0; // of the frame
    uint64_t length = 0; // of the frame: 8 + payload length
};

// Sets the probes' bits of one key in a filter of filter.size() * 8 bits (FNV-1a from the
// framework's basis for h1 and from the prime for h2; probe i sets bit (h1 + i * h2) mod m).
void bloomAddKey_(TqByteArray& filter, const char* key, std::size_t length, uint32_t probes = kBloomProbes);

// Writes one table file record by record: into the staging directory as fileName + ".tmp", then,
// in finish(), made durable and renamed into the tables directory. The bytes are exactly those
// TableWriter_::writeTableFile writes for the same records; records are framed into blocks as they
// come, so no list of them is ever held. The header, which carries the record count and sequence
// range, is written last.
//
// One builder writes one file on one thread; it takes no lock. A builder that is destroyed (or
// fails) before finish() succeeded deletes its temporary file.
class TableBuilder_ {
public:
    TableBuilder_(TqString stagingDir, TqString tablesDir);
    ~TableBuilder_();
    TableBuilder_(const TableBuilder_&) = delete;
    TableBuilder_& operator=(const TableBuilder_&) = delete;

    // Creates the temporary file for meta.fileName; the kind and index name are taken from meta.
    // A caller that knows how many records it will add says so: the bloom filter is then sized at
    // once and filled as the keys come, and finish() refuses any other count (status 4).
    TqDbStatus start(const TableMeta_& meta, std::size_t expectedRecords = 0);
    // Adds the next record; callers add them sorted by key, each key once. After a failure every
    // later call returns that failure.
    TqDbStatus add(const char* key, std::size_t keyLength, uint64_t sequence, uint32_t flags, const char* value,
                   std::size_t valueLength);
    // Writes the sparse index, the bloom filter, the footer and the header with meta's sequences and
    // record count, syncs and renames. Status 4 when no record was added (nothing is left on disk).
    TqDbStatus finish(const TableMeta_& meta);
    // Closes and deletes the temporary file.
    void abandon();

    std::size_t recordCount() const { return added_; }

private:
    TqDbStatus writeFrame_();
    TqDbStatus fail_(TqDbStatus status);

    TqString stagingDir_;
    TqString tablesDir_;
    TqString fileName_;
    TqString tmpPath_;
    TqString indexName_;
    uint32_t kind_ = 0;
    tqDbPlatform::RandomAccessFile file_;
    TqDbStatus failure_;
    bool started_ = false;
    uint64_t offset_ = 0;
    uint64_t writebackFrom_ = 0; // written bytes before this have been handed to the disk already
    std::string frame_; // the block being filled, behind room for its frame header
    TqByteArray blockFirstKey_;
    TqList<BlockIndexEntry_> index_;
    std::size_t added_ = 0;
    std::size_t expected_ = 0; // 0: not announced
    // The bloom filter (its section: probes, size, bits) when the count was announced; otherwise it
    // is sized by the final count, and each key's two hashes wait in keyHashes_.
    std::string bloom_;
    std::vector<std::pair<uint64_t, uint64_t>> keyHashes_;
};

// Writes table files: into the staging directory as fileName + ".tmp", made durable, then renamed
// into the tables directory, so a file under its final name is always complete. Takes no lock;
// concurrent calls must use distinct file names.
class TableWriter_ {
public:
    TableWriter_(TqString stagingDir, TqString tablesDir);
    // Writes into the database's staging and tables directories.
    explicit TableWriter_(TqEmbeddedDb* db);

    // Stores the records in the order given (callers pass them sorted by key, each key once) with
    // the meta's kind, sequences, record count and index name. Status 4 for no records; status 6
    // with the file layer's text when a file operation fails, in which case no file is left under
    // either name.
    TqDbStatus writeTableFile(const TableMeta_& meta, const TqList<TableRecord_>& records) const;
    // Writes one frame at offset, appends its index entry and advances offset. An empty block
    // writes nothing. On failure offset and index are unchanged.
    static TqDbStatus flushBlock(tqDbPlatform::RandomAccessFile& file, uint64_t& offset, const TqByteArray& firstKey,
                                 const TqByteArray& block, TqList<BlockIndexEntry_>& index);

    // Deletes the database's log files whose writes are all in table files: those with an id below
    // the recomputed replayFromWalId_. Needs the database and its mutex held.
    void cleanupCoveredWalFilesLocked();

    const TqString& stagingDir() const { return stagingDir_; }
    const TqString& tablesDir() const { return tablesDir_; }

private:
    TqString stagingDir_;
    TqString tablesDir_;
    TqEmbeddedDb* db_ = nullptr;
};

} // namespace tqEmbeddedDbDetail
