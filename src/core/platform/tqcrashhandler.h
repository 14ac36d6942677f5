#pragma once

#include "core/types/tqstring.h"

// Leaves a short report on disk when the process dies of a fatal signal (SIGSEGV, SIGABRT, SIGFPE,
// SIGILL, SIGBUS), then lets the signal take its default course so the process ends as it would
// have. The report is a crash log named <app>_crash_<local time>.log holding the signal number and
// a symbolic backtrace, and "last_crash.txt" pointing to the newest log, both in the crash
// directory: <writable local data, else cache, else temporary location>/TqCrashDumps/<app>. Both
// files are readable and writable by the owner only (0600).
//
// Switched on by TQ_CRASH_DUMPS ("1", "true", "yes", "on"). Everything the handler needs (paths,
// names, the local-time offset, the unwinder) is prepared by install(): the handler itself
// allocates nothing, takes no lock and writes with plain descriptor writes. It runs on an alternate
// signal stack, so a thread that overflowed its stack (or a fiber's) still gets its report; the
// installing thread gets one, other threads through prepareCurrentThread(). Under /tmp the crash
// directory is made owner-only and refused when someone else owns it; reports never follow a
// symbolic link.
//
// All state is process-wide; install() is meant for start-up and takes no lock.
class TqCrashHandler {
public:
    static bool enabledFromEnv();
    // Stores the trimmed name and its crash directory (nothing at all for a blank name). When crash
    // dumps are enabled, a directory is known and this is the first installation: creates the
    // directory and registers the handler. Later calls only replace the stored name and directory.
    static void install(const TqString& applicationName);
    // The stored crash directory, computed from the stored name when still empty.
    static TqString crashDirectory();
    // Gives the calling thread an alternate signal stack unless it has one. Returns whether it has
    // one afterwards.
    static bool prepareCurrentThread();

    // The pieces of install(), for a program entry that needs them.
    static TqString computeCrashDir_(const TqString& applicationName);
    static TqString& appNameStorage_();
    static TqString& crashDirStorage_();
    static bool& installedStorage_();
    static void signalHandler_(int signal);

private:
    static TqString joinPath_(const TqString& a, const TqString& b);
    // Copies the stored name and directory into the handler's fixed buffers; with `create` makes
    // the directory first.
    static void prepareReport_(bool create);
};
