/*
 * Backs the lazily opened regions: a directory stamp cached per poll pass, a warning line for an
 * unusable region, and a test of an opener's error text.
 */
#include "core/ipc/tqlazyregion.h"

#include "core/base/tqdebug.h"
#include "core/ipc/tqlooppoller.h"

#include <cstring>

namespace tq::ipc::detail {

ShmDirectoryStamp shmDirectoryStampForThisPass() {
    thread_local std::uint64_t pass = 0;
    thread_local ShmDirectoryStamp stamp;
    const std::uint64_t serial = LoopPoller::passSerial_();
    // Serial 0 means no pass is running, so every call outside a pass takes a fresh stamp; within
    // one pass, later calls reuse the thread's cached stamp.
    if (serial == 0 || serial != pass) {
        stamp = shmDirectoryStamp();
        pass = serial;
    }
    return stamp;
}

void logRegionUnusable(const TqString& name, const char* why) {
    tqWarningC("tq.core.remote.tqlazyregion") << "Shared region " << name << " not usable: " << why;
}

bool regionMismatch(const char* why) {
    // Only the word "mismatch" in the message counts, so any other opener error is treated as
    // passing and looked for again.
    return std::strstr(why, "mismatch") != nullptr;
}

} // namespace tq::ipc::detail
