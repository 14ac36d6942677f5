#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/types/tqlist.h"
#include "core/types/tqstring.h"

// The database's file layer on POSIX: a positioned read/write file with explicit durability, a
// read-only mapped file, '/'-separated path helpers, a sorted directory listing and the two atomic
// replacement helpers (rename then directory sync; whole file through a ".tmp" sibling).
//
// Nothing here throws or locks. Failures return false and, when the caller passes an error string,
// store a text ("pwrite failed: " + strerror(errno) and the like). One object is used by one thread
// at a time. Every descriptor is opened close-on-exec.
namespace tqDbPlatform {

// Positioned file. Closed by default and by its destructor; not copyable.
class RandomAccessFile {
public:
    enum OpenMode {
        ReadOnly = 0,
        ReadWrite = 1,  // create, keep content
        Truncate = 2,   // create, truncate: every temporary file that is later renamed into place
        AppendSync = 3, // create, O_DSYNC, position at the end; sync() then has nothing to do
        Append = 4,     // create, position at the end
    };

    RandomAccessFile() = default;
    ~RandomAccessFile();
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    // Closes what was open, creates the parent directories (also for ReadOnly; their creation is
    // not checked) and opens with mode 0644. An unknown mode opens read only.
    bool open(const TqString& path, OpenMode mode, TqString* error = nullptr);
    // Writes all bytes at the offset; the cached size becomes at least offset + length, even for
    // a length of 0.
    bool writeAt(uint64_t offset, const void* data, std::size_t length, TqString* error = nullptr);
    // Reads exactly length bytes; end of file first gives "short read".
    bool readAt(uint64_t offset, void* buffer, std::size_t length, TqString* error = nullptr) const;
    // Writes at the end of the file; *offset receives where the data begins.
    bool append(const void* data, std::size_t length, uint64_t* offset, TqString* error = nullptr);
    // Appends the pieces one after another as append() would, in as few system calls as the system
    // allows, so a file opened AppendSync is made durable once per call rather than once per piece.
    // *offset receives where the first piece begins. On failure ("write append failed") a part of
    // the pieces may be in the file.
    bool appendGather(const iovec* pieces, std::size_t count, uint64_t* offset, TqString* error = nullptr);
    // Logical size, cached after the first fstat; 0 when closed.
    uint64_t size();
    bool truncate(uint64_t length, TqString* error = nullptr);
    // Makes the content durable. False without a text on a closed file.
    bool sync(TqString* error = nullptr);
    // Asks the system to start writing the range to the disk now, so that a later sync() has less
    // left to wait for. Promises nothing about durability and reports nothing.
    void startWriteback(uint64_t offset, uint64_t length);
    void close();

    bool isOpen() const { return fd_ >= 0; }
    const TqString& path() const { return path_; }
    OpenMode mode() const { return mode_; }

    static void setError_(TqString* error, const char* text);

private:
    OpenMode mode_ = ReadOnly;
    TqString path_;
    uint64_t size_ = 0;
    bool sizeKnown_ = false;
    bool syncWrites_ = false;
    int fd_ = -1;
};

// Whole file mapped read only and shared. The descriptor stays open while mapped; the destructor
// unmaps and closes. An empty file cannot be mapped ("fstat failed").
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool open(const TqString& path, TqString* error = nullptr);
    void close();

    bool isOpen() const { return data_ != nullptr; }
    const char* data() const { return static_cast<const char*>(data_); }
    // Reads bytes of the mapped file through its descriptor into the buffer instead of through the
    // mapping: a single pass over a large file then maps none of its pages. False on a read error,
    // an end of file first, or a closed file.
    bool readAt(uint64_t offset, void* buffer, std::size_t length) const;
    // Asks the system to map every page now (one request instead of one fault per page); ignored
    // where the system cannot.
    void populate() const;
    uint64_t size() const { return size_; }
    const TqString& path() const { return path_; }

    static void setError_(TqString* error, const char* text);

private:
    TqString path_;
    void* data_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
};

// a + "/" + b with backslashes turned into '/' and no doubled separator; an empty side gives the
// other side unchanged.
TqString joinPath(const TqString& a, const TqString& b);
// The directory part: empty for a bare name, for "/" and for a file directly under "/".
TqString parentPath(const TqString& path);
// The text after the last '/'; empty when the path ends with '/'.
TqString fileName(const TqString& path);
// Full paths (directory joined with the name) of the non-directory entries whose names start with
// prefix and end with suffix (empty means any), sorted bytewise. Missing directory: empty list.
TqList<TqString> listFiles(const TqString& directory, const TqString& prefix, const TqString& suffix);
// fsync of the directory itself, so entries created or renamed in it survive a power loss. On
// failure "open failed" or "fsync failed" + ": " + system text.
bool syncDirectory(const TqString& directory, TqString* error = nullptr);
// rename(from, to), then fsync of to's directory so the rename itself is durable. On failure
// "rename failed: " + system text, and from stays where it is.
bool replaceFileAtomically(const TqString& from, const TqString& to, TqString* error = nullptr);
// Writes bytes to path + ".tmp", syncs it and renames it over path. A failed rename leaves the
// ".tmp" file behind.
bool writeWholeFileAtomically(const TqString& path, const std::string& bytes, TqString* error = nullptr);

// Test hook: makes a chosen call of one system operation of this layer fail with a chosen errno,
// so tests can drive every failure path on a real file system. Inert unless armed.
enum class FaultPoint { Open, Pwrite, Ftruncate, Fsync, Rename, Write, Count_ };
// The nth call (1 = the next one) of the operation after this call fails with err; calls before
// and after it run normally. One armed fault per operation.
void injectFault(FaultPoint point, int nth, int err);
void clearFaults();
// Test hook: called after every successful operation of the kinds above with the path it concerned
// (empty for fsync and write, which work on a descriptor). Crash tests stop the process there.
// Null (the default) turns it off. Not synchronised: set it before any database work starts.
using OperationObserver = void (*)(FaultPoint point, const char* path);
void setOperationObserver(OperationObserver observer);

} // namespace tqDbPlatform
