#pragma once

#include "core/types/tqstring.h"

#include <cstddef>
#include <vector>

// Runs one external program from an argument vector and waits for it, on the calling thread. No
// shell sees the arguments, so no value can change what runs; the program is looked up in PATH when
// it holds no "/". The child starts with standard input on /dev/null, no blocked signals and the
// default broken-pipe disposition and no descriptor beyond the standard three (the tunnel's among them);
// it inherits the caller's network namespace and its standard error.
//
// Blocking by design: it is for the tunnel worker, never for a loop thread.
class OrvexCommand {
public:
    // The status that waitpid reported (0 for a clean exit, 512 for exit code 2, a signal number for a
    // child killed by one), or -1 when the child could not be started. Standard output is inherited.
    static int run(const std::vector<TqString>& argv);

    // The same, with standard output captured into `output`: at most `maxBytes` bytes are kept and the
    // rest is read and dropped, so the child never blocks on a full pipe.
    static int runCapture(const std::vector<TqString>& argv, TqString& output, std::size_t maxBytes);

    // The arguments joined by single blanks, as a log line shows the command.
    static TqString describe(const std::vector<TqString>& argv);
};
