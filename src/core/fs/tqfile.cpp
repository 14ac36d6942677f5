/*
 * Implements TqFile over a raw descriptor. open picks the flags for the requested mode, reads and
 * writes loop on the descriptor until they are done or refused, and close gives the descriptor up.
 * Three flags shared by all methods, failed_, bad_ and atEnd_, record how the last operations
 * went. Reads, seeks and writes check them before acting and set them on refusal, and only a
 * successful open clears them.
 */
#include "core/fs/tqfile.h"

#include "core/base/tqdebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

// Indexed by OpenMode, so its order must follow Read, Write, Append.
constexpr int kOpenFlags[3] = {
    O_RDONLY,                      // Read
    O_WRONLY | O_CREAT | O_TRUNC,  // Write
    O_WRONLY | O_CREAT | O_APPEND, // Append
};

bool readableMode(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
}

} // namespace

TqFile::TqFile(const TqString& path, TqObject* parent) : TqIODevice(parent) {
    path_ = path;
}

TqFile::~TqFile() {
    close();
}

bool TqFile::open(OpenMode mode) {
    return openWith_(mode, false);
}

bool TqFile::openBinary(OpenMode mode) {
    return openWith_(mode, true);
}

bool TqFile::openWith_(OpenMode mode, bool binary) {
    if (path_.isEmpty()) {
        if (binary)
            tqCriticalC("tq.core.io.tqfile") << "Chemin du fichier non defini.";
        else
            tqCriticalC("tq.core.io.tqfile") << "Chemin du fichier non défini.";
    }
    // The unsigned comparison also rejects negative values: a mode of -1 becomes a huge unsigned
    // number, far above Append's 2, so kOpenFlags is never indexed out of range.
    if (static_cast<unsigned int>(mode) > static_cast<unsigned int>(Append)) {
        tqCriticalC("tq.core.io.tqfile") << "Mode d'ouverture invalide.";
        return false;
    }
    if (fd_ >= 0)
        return false; // the open stream stays usable as it was
    // Created files get 0666 narrowed by the process umask.
    const int fd = ::open(path_.c_str(), kOpenFlags[mode] | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A failed open sets failed_ and leaves fd_, the mode and the other flags as they were.
        failed_ = true;
        return false;
    }
    fd_ = fd;
    // Clearing every flag here is what lets a file that failed earlier be used again after a
    // successful reopen.
    failed_ = bad_ = atEnd_ = false;
    mode_ = mode;
    return true;
}

bool TqFile::isOpen() const {
    return fd_ >= 0;
}

TqString TqFile::readAll() {
    if (mode_ != Read)
        tqCriticalC("tq.core.io.tqfile") << "Fichier non ouvert en mode lecture.";
    if ((failed_ || bad_) && !atEnd_)
        return TqString();
    // readableMode asks the descriptor itself, so a file opened for writing reads nothing even
    // though the mode check above only logs.
    if (fd_ < 0 || !readableMode(fd_))
        return TqString();
    std::string content;
    struct stat st {};
    // The size is only a hint for reserve: from position 100 in a 1000-byte file, 900 bytes are
    // reserved. The loop below still reads until read returns 0, so a file that grows is read
    // fully.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const off_t position = ::lseek(fd_, 0, SEEK_CUR);
        if (position >= 0 && position < st.st_size)
            content.reserve(std::size_t(st.st_size - position));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried; any other error drops what was read so far and marks
            // the file bad.
            if (errno == EINTR)
                continue;
            bad_ = true;
            return TqString();
        }
        if (n == 0)
            break;
        content.append(buffer, std::size_t(n));
    }
    return TqString(std::move(content));
}

TqByteArray TqFile::readChunk(std::int64_t maxSize) {
    if (maxSize <= 0 || !goodForIo_() || !readableMode(fd_))
        return TqByteArray();
    const std::size_t wanted = std::size_t(maxSize);
    std::string chunk;
    // The reservation is capped at 1 MiB so a huge maxSize does not allocate up front.
    chunk.reserve(std::min<std::size_t>(wanted, 1u << 20));
    char buffer[64 * 1024];
    while (chunk.size() < wanted) {
        // Each read asks for at most what is still missing, e.g. maxSize 100000 reads 65536 and
        // then 34464 bytes.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, wanted - chunk.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            bad_ = true;
            return TqByteArray();
        }
        if (n == 0) {
            // Reaching the end returns the bytes gathered so far and sets atEnd_, which stateGood_
            // counts against success until a seek or a reopen clears it.
            atEnd_ = true;
            break;
        }
        chunk.append(buffer, std::size_t(n));
    }
    return TqByteArray(chunk);
}

bool TqFile::seek(std::int64_t offset) {
    if (fd_ < 0 || failed_ || bad_ || offset < 0)
        return false;
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) {
        failed_ = true;
        return false;
    }
    // A successful seek clears atEnd_ but not failed_ or bad_, which only a new open clears.
    atEnd_ = false;
    return true;
}

bool TqFile::writeBytes_(const char* data, std::size_t size) {
    // Writing to a closed or failed file marks it bad as well, so the caller's stateGood_ check
    // sees the failure.
    if (fd_ < 0 || failed_ || bad_) {
        bad_ = true;
        return false;
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            bad_ = true;
            return false;
        }
        // write may accept fewer bytes than asked; the loop advances past them and writes the
        // rest.
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool TqFile::write(const TqString& data) {
    if (mode_ != Write && mode_ != Append)
        tqCriticalC("tq.core.io.tqfile") << "Fichier non ouvert en mode écriture.";
    // The outcome of writeBytes_ lands in the flags, which stateGood_ reads.
    writeBytes_(data.data(), data.size());
    return stateGood_();
}

bool TqFile::write(const TqByteArray& data) {
    if (mode_ != Write && mode_ != Append)
        tqCriticalC("tq.core.io.tqfile") << "Fichier non ouvert en mode ecriture.";
    if (data.size() == 0)
        return stateGood_();
    writeBytes_(data.constData(), data.size());
    return stateGood_();
}

void TqFile::close() {
    if (fd_ >= 0) {
        // EINTR from close is not counted as a failure; the descriptor is dropped either way and
        // never closed twice.
        if (::close(fd_) != 0 && errno != EINTR)
            failed_ = true;
        fd_ = -1;
    }
    watching_ = false;
    releaseWatches_();
}

TqString TqFile::getDirectory() const {
    if (path_.isEmpty()) {
        tqCriticalC("tq.core.io.tqfile") << "Chemin du fichier non défini.";
        return TqString();
    }
    TqString path = path_;
    path.replace("\\", "/");
    // e.g. C:\data\a.txt becomes "C:/data/a.txt" and yields "C:/data"; "/a.txt" has its slash at
    // index 0 and yields the empty text.
    const long long slash = path.lastIndexOf('/');
    if (slash <= 0)
        return TqString();
    return path.left(int(slash));
}
