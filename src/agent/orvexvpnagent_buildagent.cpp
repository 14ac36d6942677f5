#include "agent/orvexvpnagent.h"

#include "agent/buildagentapp.h"

// The agent's side of the embedded build agent in its least form: the service itself is not part of
// this program yet, so enabling it is reported and nothing listens.

void OrvexVpnAgent::syncBuildAgentRuntime_() {
    stopBuildAgent_();
    if (buildAgentEnabled_) {
        if (buildAgentPort_ < 1 || buildAgentPort_ > 65535)
            log_("Embedded build agent disabled: invalid build_agent/port");
        else
            log_("Embedded build agent failed to start on " + buildAgentBind_ + ":" +
                 TqString::number(buildAgentPort_));
    }
    publishBuildAgentState_();
}

void OrvexVpnAgent::stopBuildAgent_() {
    const bool wasRunning = buildAgent_ != nullptr;
    buildAgent_.reset();
    buildAgentRunning_ = false;
    if (wasRunning)
        log_("Embedded build agent stopped");
    publishBuildAgentState_();
}

void OrvexVpnAgent::publishBuildAgentState_() {
    buildAgentStateSignal_.publish(buildAgentRunning_, buildAgentBind_, buildAgentPort_, buildAgentFilesDir_);
}
