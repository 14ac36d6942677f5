#pragma once

#include "core/types/tqstring.h"

// Opening names below a root directory so that no name reaches outside it, whatever symbolic links
// it meets on the way. Separate from the files API so the fallback walk can be tested on a kernel
// that has openat2.
namespace buildagent {

enum class BeneathMode {
    // openat2 with RESOLVE_BENEATH: links are followed while they stay below the root; falls back
    // to WalkComponents where the kernel lacks openat2.
    Resolve,
    // One component at a time with O_NOFOLLOW: any symbolic link on the way is refused.
    WalkComponents,
};

// Opens `relative` ("/"-separated segments, none empty, "." or "..") below the directory open as
// `rootFd`, with `flags` (O_CLOEXEC is added). The descriptor, or -1 with errno set: EXDEV when the
// name leaves the root (through a link, or any link in WalkComponents mode), ENOENT, ENOTDIR and the
// like otherwise. An empty `relative` opens the root itself.
int openBeneath(int rootFd, const TqString& relative, int flags, BeneathMode mode = BeneathMode::Resolve);

// The absolute path the descriptor names now (from /proc/self/fd); empty when unknown.
TqString descriptorPath(int fd);

} // namespace buildagent
