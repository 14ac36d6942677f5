#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types/tqstring.h"

// The few POSIX file operations the HTTP messages and the multipart parser need: path resolution,
// directory creation, exclusive creation of temporary files, writes and removal. Internal to the
// HTTP layer; every call reports failure through its result and never throws.
namespace tqhttp_detail {

// Every backslash turned into "/".
TqString normalizeSeparators(const TqString& path);
// The canonical absolute path (symbolic links resolved) when the path exists, else the path unchanged.
TqString absolutePath(const TqString& path);
// Creates the directory and every missing parent (a relative path against the current directory).
// True when the whole path exists as directories afterwards; false for an empty path.
bool makePath(const TqString& path);
// True with the size when the path names a regular file (after following symbolic links).
bool regularFileSize(const TqString& path, std::uint64_t& size);
// Creates a new file for writing, owner-only, and fails (errno EEXIST) when the name already exists,
// so a file that someone still holds is never truncated. The descriptor, or -1.
int createExclusive(const TqString& path);
// Writes all bytes, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, std::size_t size);
// Closes a descriptor that is not -1 and sets it to -1.
void closeFile(int& fd);
void removeFile(const TqString& path);

} // namespace tqhttp_detail
