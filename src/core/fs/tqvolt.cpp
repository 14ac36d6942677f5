/*
 * Keeps each secret in its own file, named from its key, in <application
 * data>/<organisation>/<application>/volt/<store>. Every operation first calls openStore_, which
 * checks the policy, creates the path, opens the directory and refuses it unless the current user
 * owns it and its mode is or can be made 0700; file access then goes relative to that descriptor.
 * Writes replace the whole file with mode 0600, reads check the opened file and read it into a
 * buffer wiped before release, and removals unlink and sync the directory. Errors come back as
 * fixed texts through an optional pointer, cleared on success.
 */
#include "core/fs/tqvolt.h"

#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"
#include "core/fs/tqfilereplace.h"
#include "core/fs/tqstandardpaths.h"
#include "core/types/tqbytehash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kPolicyError = "TqVolt policy requires user-bound encryption on this platform";
constexpr const char* kCreateDirectoryError = "Unable to create TqVolt directory";
constexpr const char* kDirectoryNotPrivateError = "TqVolt directory is a symbolic link or not a directory";
constexpr const char* kDirectoryOwnerError = "TqVolt directory is not owned by the current user";
constexpr const char* kDirectoryModeError = "TqVolt directory permissions are too open";
constexpr const char* kOpenError = "Unable to open Linux secret file";
constexpr const char* kWriteError = "Unable to write Linux secret file";
constexpr const char* kPermissionsError = "Linux secret file permissions are too open";
constexpr const char* kOwnerError = "Linux secret file is not owned by the current user";
constexpr const char* kReadError = "Unable to read Linux secret file";
constexpr const char* kRemoveError = "Unable to remove Linux secret file";

// Only this many characters of the sanitized key appear in the name; the hash of the whole key
// that follows keeps apart keys that sanitize or truncate to the same text, barring a hash
// collision.
constexpr std::size_t kReadableNameLength = 48;

bool setError(TqString* error, const char* text) {
    if (error)
        *error = text;
    return false;
}

void clearError(TqString* error) {
    if (error)
        error->clear();
}

// Zero bytes that the compiler may not drop as dead stores.
void wipe(char* data, std::size_t size) {
    volatile char* p = data;
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// A buffer for secret bytes that is wiped before its memory goes back, also when it grows.
class SecretBuffer {
public:
    // Capacity is at least 64. readSecret passes the file size plus one, so an unchanged file
    // leaves one byte free and the next read returns 0 without reallocation: 100 bytes get
    // capacity 101, 10 bytes get 64.
    explicit SecretBuffer(std::size_t capacity) : capacity_(capacity < 64 ? 64 : capacity) {
        data_ = std::make_unique<char[]>(capacity_);
    }
    ~SecretBuffer() { wipe(data_.get(), capacity_); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    char* free() { return data_.get() + size_; }
    std::size_t freeSize() const { return capacity_ - size_; }
    void grew(std::size_t n) { size_ += n; }
    // Doubles the capacity, copying the filled bytes and wiping the old block before it is freed.
    void reserveMore() {
        const std::size_t capacity = capacity_ * 2;
        auto data = std::make_unique<char[]>(capacity);
        std::memcpy(data.get(), data_.get(), size_);
        wipe(data_.get(), capacity_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Why a secret file that could not be opened was refused, from its entry alone (the entry is only
// looked at to choose the message; nothing is read through it).
const char* refusalOf(int dirFd, const TqString& name) {
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return kOpenError;
    if ((info.st_mode & 077) != 0)
        return kPermissionsError;
    if (info.st_uid != ::geteuid())
        return kOwnerError;
    return kReadError;
}

} // namespace

namespace tqVoltDetail {

// Each byte outside letters, digits, "-", "_" and "." becomes "_", then leading dots go, so the
// result cannot be "." or ".."; nothing left gives "default". Example: " ../a b " trims to "../a
// b", becomes ".._a_b", then "_a_b".
TqString sanitizeComponent(const TqString& text) {
    TqString t = text.trimmed();
    for (char& c : t.str()) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '_' || b == '.';
        if (!kept)
            c = '_';
    }
    std::size_t dots = 0;
    while (dots < t.size() && t[dots] == '.')
        ++dots;
    t.str().erase(0, dots);
    return t.isEmpty() ? TqString("default") : t;
}

// A blank side returns the other text unchanged and unnormalised; otherwise "/" is added unless a
// already ends in a separator, and the directory platform normalises the result.
TqString joinPath(const TqString& a, const TqString& b) {
    if (a.trimmed().isEmpty())
        return b;
    if (b.trimmed().isEmpty())
        return a;
    const TqString joined = (a.endsWith("/") || a.endsWith("\\")) ? a + b : a + "/" + b;
    return tqDirPlatform()->normalizePath(joined);
}

// Sixteen lowercase hex digits, most significant first and zero-padded: 0x1f gives
// "000000000000001f".
TqString hex64(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[16];
    for (int i = 15; i >= 0; --i) {
        text[i] = kDigits[value & 0xf];
        value >>= 4;
    }
    return TqString(text, sizeof text);
}

// Key "my token" gives "my_token-", the 16-digit hash, then ".volt"; the hash is of the key as
// given, not its sanitized form.
TqString secretFileName(const TqString& key) {
    TqString readable = sanitizeComponent(key);
    if (readable.size() > kReadableNameLength)
        readable = readable.left(static_cast<int>(kReadableNameLength));
    return readable + "-" + hex64(tqByteHash(key)) + ".volt";
}

} // namespace tqVoltDetail

TqVolt::TqVolt(const TqString& organisation, const TqString& application, const TqString& storeName, Policy policy)
    : organisation_(tqVoltDetail::sanitizeComponent(organisation)),
      application_(tqVoltDetail::sanitizeComponent(application)),
      storeName_(tqVoltDetail::sanitizeComponent(storeName)), policy_(policy) {}

TqVolt::~TqVolt() = default;

// Recomputed on each call, so environment and test-mode changes apply. A base falls back to the
// next only when empty; with HOME=/home/u on POSIX, store "s" of "Org"/"App" sits in
// /home/u/Org/App/volt/s.
TqString TqVolt::rootPath_() const {
    TqString base = TqStandardPaths::writableLocation(TqStandardPaths::ApplicationData);
    if (base.isEmpty())
        base = TqStandardPaths::writableLocation(TqStandardPaths::ApplicationConfig);
    if (base.isEmpty())
        base = TqStandardPaths::writableLocation(TqStandardPaths::Home);
    TqString root = tqVoltDetail::joinPath(base, organisation_);
    root = tqVoltDetail::joinPath(root, application_);
    root = tqVoltDetail::joinPath(root, "volt");
    return tqVoltDetail::joinPath(root, storeName_);
}

TqString TqVolt::secretPath_(const TqString& key) const {
    return tqVoltDetail::joinPath(rootPath_(), tqVoltDetail::secretFileName(key));
}

// On success the caller owns the returned descriptor and must close it; on failure it returns -1
// with the message set. Any policy but PlainFiles is refused before the disk is touched.
int TqVolt::openStore_(TqString* error) const {
    if (policy_ != PlainFiles) {
        setError(error, kPolicyError);
        return -1;
    }
    const TqString root = tqDirPlatform()->normalizePath(rootPath_());
    if (!TqDir::mkpathAbsolute(root, true)) {
        setError(error, kCreateDirectoryError);
        return -1;
    }
    // Everything below goes through this descriptor, so the directory checked is the one used.
    const int fd = tq::fs::detail::openDirectory(root, true);
    if (fd < 0) {
        setError(error, errno == ELOOP || errno == ENOTDIR ? kDirectoryNotPrivateError : kCreateDirectoryError);
        return -1;
    }
    struct stat info {};
    const char* refusal = nullptr;
    if (::fstat(fd, &info) != 0)
        refusal = kCreateDirectoryError;
    else if (info.st_uid != ::geteuid())
        refusal = kDirectoryOwnerError;
    else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0 && (info.st_mode & 077) != 0)
        refusal = kDirectoryModeError;
    if (refusal) {
        ::close(fd);
        setError(error, refusal);
        return -1;
    }
    clearError(error);
    return fd;
}

bool TqVolt::ensureReady_(TqString* error) const {
    const int fd = openStore_(error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool TqVolt::writeSecret(const TqString& key, const TqString& secret, TqString* error) const {
    const int dirFd = openStore_(error);
    if (dirFd < 0)
        return false;
    // The file is created with mode 0600 and held to exactly 0600; a failure in the create step
    // reports the open error, any later step the write error.
    tq::fs::detail::ReplaceOptions options;
    options.createMode = 0600;
    options.exactMode = 0600;
    tq::fs::detail::ReplaceFailure failure;
    const bool written = tq::fs::detail::replaceFileAt(dirFd, tqVoltDetail::secretFileName(key), secret.data(),
                                                       secret.size(), options, &failure);
    ::close(dirFd);
    if (!written)
        return setError(error, failure.step == tq::fs::detail::ReplaceFailure::Create ? kOpenError : kWriteError);
    clearError(error);
    return true;
}

bool TqVolt::readSecret(const TqString& key, TqString& secret, TqString* error) const {
    // Wipe what the out-parameter held before; the caller's old secret must not linger either.
    wipe(secret.str().data(), secret.size());
    secret.clear();
    const int dirFd = openStore_(error);
    if (dirFd < 0)
        return false;
    const TqString name = tqVoltDetail::secretFileName(key);
    // O_NONBLOCK: a FIFO in the file's place must not block the open; it is refused below.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A missing file or a link in its place (O_NOFOLLOW gives ELOOP) is the open error; other
    // failures ask refusalOf for the reason.
    if (fd < 0) {
        const char* refusal = errno == ENOENT || errno == ELOOP ? kOpenError : refusalOf(dirFd, name);
        ::close(dirFd);
        return setError(error, refusal);
    }
    ::close(dirFd);
    // The checks run on the opened descriptor, so they describe the very file that is read.
    struct stat info {};
    const char* refusal = nullptr;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        refusal = kOpenError;
    else if ((info.st_mode & 077) != 0)
        refusal = kPermissionsError;
    else if (info.st_uid != ::geteuid())
        refusal = kOwnerError;
    if (refusal) {
        ::close(fd);
        return setError(error, refusal);
    }
    // Read to the end rather than trusting the size: exactly the bytes the file holds.
    SecretBuffer buffer(static_cast<std::size_t>(info.st_size) + 1);
    // Reads until read returns 0, retrying on EINTR and doubling the buffer when full, so a file
    // that grew after fstat is still read whole.
    for (;;) {
        if (buffer.freeSize() == 0)
            buffer.reserveMore();
        const ssize_t n = ::read(fd, buffer.free(), buffer.freeSize());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return setError(error, kReadError);
        }
        if (n == 0)
            break;
        buffer.grew(static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The buffer is wiped when it goes out of scope, leaving the caller's secret as the only copy.
    secret = TqString(buffer.data(), buffer.size());
    clearError(error);
    return true;
}

// A key with no file counts as removed and returns true.
bool TqVolt::removeSecret(const TqString& key, TqString* error) const {
    const int dirFd = openStore_(error);
    if (dirFd < 0)
        return false;
    if (::unlinkat(dirFd, tqVoltDetail::secretFileName(key).c_str(), 0) != 0) {
        const bool missing = errno == ENOENT;
        ::close(dirFd);
        if (!missing)
            return setError(error, kRemoveError);
        clearError(error);
        return true;
    }
    // A removed token must stay removed after a crash; a failed sync leaves nothing to report.
    ::fsync(dirFd);
    ::close(dirFd);
    clearError(error);
    return true;
}
