#pragma once

#include <cstddef>

// The running program's own file image (the executable's loaded segments, not its shared libraries).
//
// A long-running program touches much of its code once, while it starts, and little of it later;
// the pages stay mapped (with the kernel's read-around, whole neighbourhoods of them) and count to
// the process as long as it runs. releaseReadOnlyPages unmaps the pages of the segments that are
// never written (code, constant data, unwind tables): they come back from the file, unchanged, at
// the next touch. Pages that were written after loading (relocated data, whether made read-only
// later or not) are never touched, and nothing is done for an executable that relocates its code.
// A debugger's breakpoints written into the released code are lost with it.
//
// Thread safety: may be called from any thread at any time; other threads running code that is
// being unmapped only take a minor fault.
class TqProgramImage {
public:
    // The number of bytes unmapped (0 when nothing was or the system refused).
    static std::size_t releaseReadOnlyPages();
};
