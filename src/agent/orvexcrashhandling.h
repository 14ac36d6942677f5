#pragma once

// Crash handling of the agent process. Every fatal path (a fatal signal, abort(), an exception that
// escapes) ends in the framework crash handler, which leaves a crash log and "last_crash.txt" in
// <local data>/TqCrashDumps/OrvexVpnAgent; the framework log is mirrored into
// "OrvexVpnAgent_runtime.log" in the same directory.

#include "core/types/tqstring.h"

// Called once, first thing in main, before any other thread exists. Crash dumps are switched on for
// this process whatever TQ_CRASH_DUMPS said. Without a crash directory (no writable location) it
// installs nothing and the program runs on. A second call changes nothing.
void orvexVpnAgentInstallCrashHandling();

// Faults the process at once: a write through a null pointer, then a trap. Never returns.
[[noreturn]] void orvexVpnAgentTriggerCrashTest();

// True when `argument` is one of the crash-test switches ("-crash_test", "--crash-test",
// "--crash-handler-smoke"): whole text, case-sensitive, so a switch with "=value" appended is none.
bool orvexVpnAgentIsCrashTestSwitch(const char* argument);

// The runtime log's path in `crashDirectory`: no doubled separator when it already ends in one.
TqString orvexVpnAgentRuntimeLogPath(const TqString& crashDirectory);
