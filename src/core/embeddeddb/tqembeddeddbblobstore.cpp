/*
 * Implements the blob batch appender and two helpers over blob files. add() predicts each value's
 * offset from the file's size plus the bytes already pending and queues a pointer to the caller's
 * bytes; write() sends every queued piece in one gathered append, then empties the batch.
 * readBlobValue_ reads a reference's bytes back and accepts them only if their CRC-32 matches.
 */
#include "core/embeddeddb/tqembeddeddbblobstore.h"

namespace tqEmbeddedDbDetail {

BlobRef_ BlobAppendBatch_::add(const char* data, std::size_t length) {
    BlobRef_ ref;
    ref.fileId = fileId_;
    // A file of 100 bytes with 40 pending gives offset 140.
    ref.offset = file_.size() + pendingBytes_;
    ref.length = static_cast<uint32_t>(length);
    ref.crc32 = crc32Of_(data, length);
    ref.reserved = 0;
    // An empty value gets a reference but queues no piece.
    if (length > 0) {
        pieces_.push_back(iovec{const_cast<char*>(data), length});
        pendingBytes_ += length;
    }
    return ref;
}

bool BlobAppendBatch_::write(uint64_t* written, TqString* error) {
    if (written)
        *written = 0;
    if (pieces_.empty())
        return true;
    uint64_t offset = 0;
    const bool ok = file_.appendGather(pieces_.data(), pieces_.size(), &offset, error);
    if (ok && written)
        *written = pendingBytes_;
    // The batch is emptied even when the append fails, so later add() calls count offsets from the
    // file's size alone.
    pieces_.clear();
    pendingBytes_ = 0;
    return ok;
}

bool blobFileHasDataIn_(const TqString& blobDir, uint64_t blobFileId) {
    if (blobFileId == 0)
        return false;
    tqDbPlatform::RandomAccessFile file;
    if (!file.open(tqDbPlatform::joinPath(blobDir, blobFileName_(blobFileId)), tqDbPlatform::RandomAccessFile::ReadOnly))
        return false;
    return file.size() != 0;
}

bool readBlobValue_(const TqString& blobDir, uint64_t fileId, uint64_t offset, uint32_t length, uint32_t crc32,
                    TqByteArray& value) {
    tqDbPlatform::RandomAccessFile file;
    if (!file.open(tqDbPlatform::joinPath(blobDir, blobFileName_(fileId)), tqDbPlatform::RandomAccessFile::ReadOnly))
        return false;
    value.resize(length);
    if (!file.readAt(offset, value.data(), length))
        return false;
    return crc32Of_(value.constData(), value.size()) == crc32;
}

} // namespace tqEmbeddedDbDetail
