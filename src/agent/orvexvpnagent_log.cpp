/*
 * Stamps each log message with the current time, publishes it to listeners and, while a log file
 * is open, appends it to that file. postLogAsync_ runs this later on the object's thread, and
 * opening a file does nothing if one is already open.
 */
#include "agent/orvexagentlog.h"
#include "agent/orvexvpnagent.h"

#include <ctime>

void OrvexVpnAgent::log_(TqString const& message) {
    const TqString line = OrvexAgentLog::formatLine(std::time(nullptr), message);
    logLineSignal_.publish(line);
    if (logFile_)
        OrvexAgentLog::appendLine(logFile_, line);
}

void OrvexVpnAgent::postLogAsync_(TqString const& message) {
    // The message is captured by value because the caller's reference may be gone when the task
    // runs.
    postToObjectThread_([this, copy = message] { log_(copy); });
}

bool OrvexVpnAgent::openLogFile_(TqString const& path) {
    if (logFile_)
        return true;
    if (path.isEmpty())
        return false;
    logFile_ = OrvexAgentLog::openFile(path);
    if (!logFile_) {
        log_("ERROR: Cannot open log file: " + path);
        return false;
    }
    // Logged after opening, so this line is also the first one written to the new file.
    log_("Logging to file: " + path);
    return true;
}

void OrvexVpnAgent::closeLogFile_() {
    if (!logFile_)
        return;
    OrvexAgentLog::closeFile(logFile_);
    log_("File logging stopped");
}
