/*
 * Wraps the POSIX calls the database uses for files and builds its file objects on top of them.
 * Each wrapped call (open, pwrite, write, writev, ftruncate, fsync, rename) first checks a
 * process-wide fault table that tests arm with injectFault, and most then report success to a
 * single global observer. RandomAccessFile and MappedFile keep a descriptor plus cached size,
 * while the path helpers defer to the platform directory service. writeWholeFileAtomically chains
 * them in a fixed order: open a ".tmp" sibling with Truncate, writeAt, sync, close, then
 * replaceFileAtomically renames it and fsyncs the parent directory.
 */
#include "core/embeddeddb/tqdbplatform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"

namespace tqDbPlatform {

namespace {

// ---- fault hook -------------------------------------------------------------------------------

struct Fault {
    // Calls of this operation still to pass before the armed one; 0 means nothing is armed here.
    std::atomic<int> remaining{0};
    // The errno value the armed call leaves behind.
    std::atomic<int> err{0};
};

// Checked before anything else, so when no test has armed a fault each wrapped call costs a single
// load.
std::atomic<bool> faultsArmed{false};
// One slot per FaultPoint, indexed by its integer value; Count_ only sizes the array.
Fault faults[static_cast<int>(FaultPoint::Count_)];

// True (with errno set) when this call of the operation is the one a test asked to fail.
bool injectedFailure(FaultPoint point) {
    if (!faultsArmed.load(std::memory_order_acquire))
        return false;
    Fault& f = faults[static_cast<int>(point)];
    // The call that moves the count from 1 to 0 is the one that fails. Example: injectFault(Open,
    // 3, EIO) stores 3; the first two calls take it to 2 and 1 and pass, the third takes it to 0
    // and fails with EIO, and later calls see 0 and pass.
    int left = f.remaining.load(std::memory_order_acquire);
    while (left > 0) {
        // On a lost race or a spurious failure compare_exchange_weak reloads left, so concurrent
        // callers each consume exactly one count.
        if (f.remaining.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            if (left != 1)
                return false;
            // Set here so the caller's formatError reports the injected code as if the system had
            // returned it.
            errno = f.err.load(std::memory_order_acquire);
            return true;
        }
    }
    return false;
}

OperationObserver observer = nullptr;

// Only successful calls reach the observer; descriptor-based operations pass the empty default
// path.
void observe(FaultPoint point, bool succeeded, const char* path = "") {
    if (observer && succeeded)
        observer(point, path);
}

int sysOpen(const char* path, int flags, mode_t mode = 0) {
    // The injected failure returns before the real call, so no descriptor is ever created.
    if (injectedFailure(FaultPoint::Open))
        return -1;
    // O_CLOEXEC is added to every flag set, so no descriptor from this layer survives an exec in a
    // child process.
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    observe(FaultPoint::Open, fd >= 0, path);
    return fd;
}

ssize_t sysPwrite(int fd, const void* data, std::size_t length, off_t offset) {
    if (injectedFailure(FaultPoint::Pwrite))
        return -1;
    const ssize_t n = ::pwrite(fd, data, length, offset);
    // A write counts as successful only when at least one byte went out.
    observe(FaultPoint::Pwrite, n > 0);
    return n;
}

ssize_t sysWrite(int fd, const void* data, std::size_t length) {
    if (injectedFailure(FaultPoint::Write))
        return -1;
    const ssize_t n = ::write(fd, data, length);
    observe(FaultPoint::Write, n > 0);
    return n;
}

ssize_t sysWritev(int fd, const iovec* pieces, int count) {
    if (injectedFailure(FaultPoint::Write))
        return -1;
    const ssize_t n = ::writev(fd, pieces, count);
    observe(FaultPoint::Write, n > 0);
    return n;
}

int sysFtruncate(int fd, off_t length) {
    if (injectedFailure(FaultPoint::Ftruncate))
        return -1;
    return ::ftruncate(fd, length);
}

int sysFsync(int fd) {
    if (injectedFailure(FaultPoint::Fsync))
        return -1;
    const int rc = ::fsync(fd);
    observe(FaultPoint::Fsync, rc == 0);
    return rc;
}

int sysRename(const char* from, const char* to) {
    if (injectedFailure(FaultPoint::Rename))
        return -1;
    const int rc = ::rename(from, to);
    // The observer gets the destination, the name the file has after the rename.
    observe(FaultPoint::Rename, rc == 0, to);
    return rc;
}

// ---- path services ----------------------------------------------------------------------------

TqString normalizePath(const TqString& path) {
    return tqDirPlatform()->normalizePath(path);
}

// Creates the directory and every missing parent; true when the whole path is a directory
// afterwards. A relative path is taken against the current directory.
bool makePath(const TqString& path) {
    return TqDir::mkpathAbsolute(path, false);
}

// Produces "text: strerror(errno)", e.g. "open failed: No such file or directory". errno is saved
// first because building the string may change it; a null error pointer leaves errno unread and
// does nothing.
void formatError(TqString* error, const char* text) {
    if (!error)
        return;
    const int saved = errno;
    TqString out(text ? text : "");
    out += ": ";
    out += std::strerror(saved);
    *error = out;
}

uint64_t fileSize(int fd) {
    struct stat st;
    // A failed fstat is reported as 0, the same as an empty file.
    if (::fstat(fd, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

} // namespace

void injectFault(FaultPoint point, int nth, int err) {
    Fault& f = faults[static_cast<int>(point)];
    // err is stored before the count and the flag last, all with release, so a caller that
    // acquires the count also sees the matching err. An nth of 0 or less sets the flag but arms
    // nothing for that operation.
    f.err.store(err, std::memory_order_release);
    f.remaining.store(nth, std::memory_order_release);
    faultsArmed.store(true, std::memory_order_release);
}

void setOperationObserver(OperationObserver newObserver) {
    observer = newObserver;
}

void clearFaults() {
    // Only the counts are reset; a stale err is read only when a count reaches 1 again.
    for (Fault& f : faults)
        f.remaining.store(0, std::memory_order_release);
    faultsArmed.store(false, std::memory_order_release);
}

// ---- RandomAccessFile -------------------------------------------------------------------------

RandomAccessFile::~RandomAccessFile() {
    close();
}

void RandomAccessFile::setError_(TqString* error, const char* text) {
    formatError(error, text);
}

bool RandomAccessFile::open(const TqString& path, OpenMode mode, TqString* error) {
    // State is reset first so that a failure below leaves the object closed instead of tied to the
    // previous file.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_.clear();
    size_ = 0;
    sizeKnown_ = false;
    syncWrites_ = false;

    path_ = normalizePath(path);
    const TqString parent = parentPath(path_);
    // A parent that could not be created surfaces as the open failure below.
    if (!parent.isEmpty())
        makePath(parent);

    mode_ = mode;
    // O_DSYNC already makes each write durable, so sync() can skip fsync for this mode.
    syncWrites_ = (mode == AppendSync);
    int flags = O_RDONLY;
    switch (mode) {
    case ReadWrite:
        flags = O_RDWR | O_CREAT;
        break;
    case Truncate:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    case AppendSync:
        flags = O_RDWR | O_CREAT | O_DSYNC;
        break;
    case Append:
        flags = O_RDWR | O_CREAT;
        break;
    default:
        flags = O_RDONLY;
        break;
    }
    fd_ = sysOpen(path_.c_str(), flags, 0644);
    if (fd_ < 0) {
        setError_(error, "open failed");
        return false;
    }
    // The append modes do not use O_APPEND: append() calls write() at the current position, which
    // this seek places at the end.
    if (mode == AppendSync || mode == Append)
        ::lseek(fd_, 0, SEEK_END);
    // The size is cached once here; the write paths keep it current afterwards.
    size_ = fileSize(fd_);
    sizeKnown_ = true;
    return true;
}

bool RandomAccessFile::writeAt(uint64_t offset, const void* data, std::size_t length, TqString* error) {
    if (fd_ < 0) {
        setError_(error, "writeAt on closed file");
        return false;
    }
    const char* p = static_cast<const char*>(data);
    uint64_t at = offset;
    std::size_t left = length;
    // pwrite may write fewer bytes than asked, so the loop continues from where it stopped; EINTR
    // retries the same range.
    while (left > 0) {
        const ssize_t n = sysPwrite(fd_, p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError_(error, "pwrite failed");
            return false;
        }
        p += n;
        at += static_cast<uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    sizeKnown_ = true;
    // Example: with size_ 100, writeAt(80, 50 bytes) makes it 130, while writeAt(10, 5 bytes)
    // keeps it at 100.
    size_ = std::max(size_, offset + length);
    return true;
}

bool RandomAccessFile::readAt(uint64_t offset, void* buffer, std::size_t length, TqString* error) const {
    if (fd_ < 0) {
        setError_(error, "readAt on closed file");
        return false;
    }
    char* p = static_cast<char*>(buffer);
    uint64_t at = offset;
    std::size_t left = length;
    while (left > 0) {
        // Reads are not wrapped, so they have no fault point and never reach the observer.
        const ssize_t n = ::pread(fd_, p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError_(error, "pread failed");
            return false;
        }
        // 0 means end of file came first. Example: on a 100-byte file, readAt(90, 20) reads 10
        // bytes, then gets 0 and fails with "short read".
        if (n == 0) {
            setError_(error, "short read");
            return false;
        }
        p += n;
        at += static_cast<uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Non-const because the first call fills the cache.
uint64_t RandomAccessFile::size() {
    if (fd_ < 0)
        return 0;
    if (!sizeKnown_) {
        size_ = fileSize(fd_);
        sizeKnown_ = true;
    }
    return size_;
}

bool RandomAccessFile::append(const void* data, std::size_t length, uint64_t* offset, TqString* error) {
    const uint64_t start = size();
    // *offset is set before any write, so the caller gets it even when the append fails.
    if (offset)
        *offset = start;
    if (length == 0)
        return true;
    // Files not opened for appending take the positioned path at the cached size; writeAt rejects
    // a closed file.
    if (mode_ != AppendSync && mode_ != Append)
        return writeAt(start, data, length, error);
    const char* p = static_cast<const char*>(data);
    std::size_t left = length;
    while (left > 0) {
        const ssize_t n = sysWrite(fd_, p, left); // a closed file fails here with EBADF
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError_(error, "write append failed");
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The new size comes from the starting size, not from a fresh fstat.
    size_ = start + length;
    sizeKnown_ = true;
    return true;
}

bool RandomAccessFile::appendGather(const iovec* pieces, std::size_t count, uint64_t* offset, TqString* error) {
    const uint64_t start = size();
    if (offset)
        *offset = start;
    uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    if (total == 0)
        return true;
    // Without an append mode each piece gets its own writeAt, one after another from the cached
    // size.
    if (mode_ != AppendSync && mode_ != Append) {
        uint64_t at = start;
        for (std::size_t i = 0; i < count; ++i) {
            if (!writeAt(at, pieces[i].iov_base, pieces[i].iov_len, error))
                return false;
            at += pieces[i].iov_len;
        }
        return true;
    }
    // A partial write leaves the system's view of the pieces behind; a copy is advanced instead.
    std::vector<iovec> left(pieces, pieces + count);
    // Index of the first piece that is not yet fully written.
    std::size_t first = 0;
    while (first < left.size()) {
        // Empty pieces are skipped so the loop ends once every piece is consumed.
        if (left[first].iov_len == 0) {
            ++first;
            continue;
        }
        // writev takes at most IOV_MAX pieces per call, so a longer list goes out over several
        // calls. Example: 2000 pieces with IOV_MAX 1024 send 1024 first.
        const int batch = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
        const ssize_t n = sysWritev(fd_, left.data() + first, batch); // a closed file fails with EBADF
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError_(error, "write append failed");
            return false;
        }
        std::size_t done = static_cast<std::size_t>(n);
        // Consumes n bytes from the copy. Example: pieces of 10, 20 and 30 bytes and n = 25 finish
        // the first piece and leave the second with 5 bytes, so first becomes 1.
        while (done > 0 && first < left.size()) {
            const std::size_t step = std::min(done, left[first].iov_len);
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + step;
            left[first].iov_len -= step;
            done -= step;
            if (left[first].iov_len == 0)
                ++first;
        }
    }
    size_ = start + total;
    sizeKnown_ = true;
    return true;
}

bool RandomAccessFile::truncate(uint64_t length, TqString* error) {
    if (fd_ < 0) {
        setError_(error, "truncate on closed file");
        return false;
    }
    // ftruncate can also lengthen the file; the cached size follows the requested length either
    // way.
    if (sysFtruncate(fd_, static_cast<off_t>(length)) != 0) {
        setError_(error, "ftruncate failed");
        return false;
    }
    size_ = length;
    sizeKnown_ = true;
    return true;
}

bool RandomAccessFile::sync(TqString* error) {
    if (fd_ < 0)
        return false;
    // Writes in AppendSync mode were durable when they returned, so fsync is skipped.
    if (syncWrites_)
        return true;
    if (sysFsync(fd_) != 0) {
        setError_(error, "fsync failed");
        return false;
    }
    return true;
}

void RandomAccessFile::startWriteback(uint64_t offset, uint64_t length) {
    if (fd_ >= 0 && length > 0)
        ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

void RandomAccessFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Errors from close are not reported; the object is reset regardless.
    fd_ = -1;
    path_.clear();
    size_ = 0;
    sizeKnown_ = false;
}

// ---- MappedFile -------------------------------------------------------------------------------

MappedFile::~MappedFile() {
    close();
}

void MappedFile::setError_(TqString* error, const char* text) {
    formatError(error, text);
}

void MappedFile::close() {
    if (data_)
        ::munmap(data_, size_);
    data_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_.clear();
    size_ = 0;
}

bool MappedFile::open(const TqString& path, TqString* error) {
    // Any previous mapping and descriptor are released before reopening.
    close();
    path_ = normalizePath(path);
    fd_ = sysOpen(path_.c_str(), O_RDONLY);
    if (fd_ < 0) {
        setError_(error, "open mmap failed");
        close();
        return false;
    }
    struct stat st;
    const bool statOk = ::fstat(fd_, &st) == 0;
    // mmap rejects a zero length, so an empty file is refused here.
    if (!statOk || st.st_size <= 0) {
        if (statOk)
            errno = EINVAL; // an empty file cannot be mapped; say why rather than "Success"
        setError_(error, "fstat failed");
        close();
        return false;
    }
    // The length is fixed from fstat at open; later growth of the file does not change size().
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        setError_(error, "mmap failed");
        close();
        return false;
    }
    // data_ is set only after success, so isOpen() stays false on every failure path.
    data_ = p;
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

void MappedFile::populate() const {
#ifdef MADV_POPULATE_READ
    // Where the headers lack MADV_POPULATE_READ this does nothing; the madvise result is ignored.
    if (data_)
        ::madvise(data_, static_cast<std::size_t>(size_), MADV_POPULATE_READ);
#endif
}

bool MappedFile::readAt(uint64_t offset, void* buffer, std::size_t length) const {
    if (fd_ < 0)
        return false;
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero read (end of file) and any error other than EINTR fail the whole read.
        if (n <= 0)
            return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- free functions ---------------------------------------------------------------------------

TqString joinPath(const TqString& a, const TqString& b) {
    // An empty side returns the other one as given, without normalizing it.
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    TqString out = normalizePath(a);
    // Avoids a doubled separator when a already ends in '/'.
    if (!out.endsWith("/"))
        out += "/";
    out += b;
    return normalizePath(out);
}

TqString parentPath(const TqString& path) {
    std::string p = normalizePath(path).toStdString();
    // Trailing slashes are trimmed, keeping one character so "/" survives. Example: "/a/b/"
    // becomes "/a/b" and returns "/a"; "/a" has its slash at 0 and returns empty.
    while (p.size() >= 2 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return TqString();
    return TqString(p.substr(0, slash));
}

TqString fileName(const TqString& path) {
    const std::string p = normalizePath(path).toStdString();
    const std::size_t slash = p.rfind('/');
    // Nothing is trimmed: "/a/b/" gives an empty name.
    if (slash == std::string::npos)
        return TqString(p);
    return TqString(p.substr(slash + 1));
}

TqList<TqString> listFiles(const TqString& directory, const TqString& prefix, const TqString& suffix) {
    TqList<TqString> out;
    if (!tqDirPlatform()->isDirectory(directory))
        return out;
    for (const TqString& name : tqDirPlatform()->entryList(directory, EntryType::Files)) {
        if (!prefix.isEmpty() && !name.startsWith(prefix))
            continue;
        if (!suffix.isEmpty() && !name.endsWith(suffix))
            continue;
        out.append(joinPath(directory, name));
    }
    std::sort(out.begin(), out.end(),
              [](const TqString& x, const TqString& y) { return x.toStdString() < y.toStdString(); });
    return out;
}

bool syncDirectory(const TqString& directory, TqString* error) {
    // An empty directory means the current directory.
    const TqString dir = directory.isEmpty() ? TqString(".") : normalizePath(directory);
    const int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        formatError(error, "open failed");
        return false;
    }
    const bool ok = sysFsync(fd) == 0;
    // The error is formatted before close so errno still holds fsync's code.
    if (!ok)
        formatError(error, "fsync failed");
    ::close(fd);
    return ok;
}

bool replaceFileAtomically(const TqString& from, const TqString& to, TqString* error) {
    const TqString parent = parentPath(to);
    // The parent is created so a rename into a new directory can succeed; the result is not
    // checked.
    if (!parent.isEmpty())
        makePath(parent);
    if (sysRename(from.c_str(), to.c_str()) != 0) {
        if (error)
            *error = TqString("rename failed: ") + std::strerror(errno);
        return false;
    }
    // Makes the new directory entry durable; a failure here cannot undo the rename, so it is not
    // reported.
    const TqString dir = parent.isEmpty() ? TqString(".") : normalizePath(parent);
    const int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        sysFsync(fd);
        ::close(fd);
    }
    return true;
}

bool writeWholeFileAtomically(const TqString& path, const std::string& bytes, TqString* error) {
    const TqString parent = parentPath(path);
    // Unlike replaceFileAtomically, a failed directory creation stops the write here.
    if (!parent.isEmpty() && !makePath(parent)) {
        if (error)
            *error = TqString("failed to create directory: ") + parent;
        return false;
    }
    // The temporary lives beside the target, so the rename never crosses file systems.
    const TqString tmp = path + ".tmp";
    RandomAccessFile file;
    if (!file.open(tmp, RandomAccessFile::Truncate, error))
        return false;
    // Empty bytes skip the write; Truncate has already left an empty file.
    if (!bytes.empty() && !file.writeAt(0, bytes.data(), bytes.size(), error)) {
        file.close();
        ::unlink(tmp.c_str());
        return false;
    }
    if (!file.sync(error)) {
        file.close();
        ::unlink(tmp.c_str());
        return false;
    }
    // The data is already synced; closing just releases the descriptor before the rename.
    file.close();
    return replaceFileAtomically(tmp, path, error);
}

} // namespace tqDbPlatform
