#pragma once

#include <cstddef>

namespace tq::fs {

// Writes all `size` bytes to the descriptor, retrying short writes and EINTR. False with errno set
// on failure (EIO when the system wrote nothing without saying why); some bytes may then be written.
bool writeAll(int fd, const char* data, std::size_t size);

} // namespace tq::fs
