#pragma once

#include "core/types/tqstring.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>

// Whole-file replacement that survives a crash at any point: the new bytes go to a fresh file in the
// same directory, which is synced, renamed over the target and followed by a sync of the directory.
// A reader, or the next start after a crash, finds either the complete old file or the complete new
// one, never a mixture or a truncated file. The target itself is never opened, so a symbolic link in
// its place is replaced, not written through.
namespace tq::fs::detail {

struct ReplaceOptions {
    // Permission bits given to open() for the new file (the umask applies).
    mode_t createMode = 0666;
    // When set, the new file gets exactly these bits with fchmod before it becomes visible.
    std::optional<mode_t> exactMode;
};

// Where a replacement stopped and the errno value it met.
struct ReplaceFailure {
    enum Step { None, Create, Write, Rename, SyncDirectory };
    Step step = None;
    int error = 0;
};

// Replaces `name` inside the directory open as `dirFd`. False on any failure, described in *failure
// when given; the temporary file is then removed and the old file, if any, is as it was. One
// exception: when only the final directory sync fails (SyncDirectory) the new content is already in
// place, and the result is still false because its durability is not confirmed.
bool replaceFileAt(int dirFd, const TqString& name, const char* data, std::size_t size, const ReplaceOptions& options,
                   ReplaceFailure* failure = nullptr);

// Opens a directory for replaceFileAt (close-on-exec; a symbolic link as the last component is
// refused when `noFollow`). -1 with errno set on failure.
int openDirectory(const TqString& path, bool noFollow);

} // namespace tq::fs::detail
