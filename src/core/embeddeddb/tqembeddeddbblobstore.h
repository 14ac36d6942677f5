#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/embeddeddb/tqdbplatform.h"
#include "core/embeddeddb/tqembeddeddbrecords.h"
#include "core/types/tqstring.h"

// Blob files: the raw bytes of large values, one after another, with no header and no framing;
// each value is found through the blob reference of its primary record. Values are only ever
// appended, through a file opened AppendSync, so each write is durable when it returns.
namespace tqEmbeddedDbDetail {

// Appends values to one open blob file, gathering them so that a whole batch goes out (and becomes
// durable) in one write instead of one per value. add() hands out the reference each value will have
// once written, so the records that point at it can be encoded at once; the values reach the file
// only in write(). Their bytes are not copied: they must stay in place until write() returns.
//
// Used by one thread; no lock.
class BlobAppendBatch_ {
public:
    BlobAppendBatch_(tqDbPlatform::RandomAccessFile& file, uint64_t fileId) : file_(file), fileId_(fileId) {}

    // The reference of the value once written: the file's size plus what is already pending, its
    // length and its CRC-32.
    BlobRef_ add(const char* data, std::size_t length);
    // Writes what is pending; the number of bytes written goes to *written. On failure the error
    // text is the file layer's ("write append failed: ..."), part of the batch may be in the file
    // and nothing of it is referenced by anything durable.
    bool write(uint64_t* written, TqString* error);

    bool isEmpty() const { return pieces_.empty(); }

private:
    tqDbPlatform::RandomAccessFile& file_;
    uint64_t fileId_;
    std::vector<iovec> pieces_;
    uint64_t pendingBytes_ = 0;
};

// Whether the blob file of the id in the directory exists and holds at least one byte; false for
// id 0 and for every failure.
bool blobFileHasDataIn_(const TqString& blobDir, uint64_t blobFileId);

// Reads the value of a blob reference back from the directory's blob file and checks its CRC-32.
// False when the file does not open, the bytes cannot all be read or the checksum differs.
bool readBlobValue_(const TqString& blobDir, uint64_t fileId, uint64_t offset, uint32_t length, uint32_t crc32,
                    TqByteArray& value);

} // namespace tqEmbeddedDbDetail
