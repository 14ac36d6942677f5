/*
 * Calls write(2) until every byte is out, moving the pointer and shrinking the count after each
 * partial write.
 */
#include "core/fs/tqwriteall.h"

#include <unistd.h>

#include <cerrno>

namespace tq::fs {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A zero return would loop forever, so it ends as a failure with EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tq::fs
