#include "agent/orvexvpnagent.h"

#include "agent/buildagentapp.h"
#include "agent/orvexagentlog.h"
#include "core/runtime/loop/tqcoreapplication.h"
#include "core/runtime/loop/tqdeadlinetimer.h"
#include "core/runtime/objects/tqrunnable.h"

bool OrvexVpnAgent::requestShutdown() {
    if (shuttingDown_.exchange(true, std::memory_order_acq_rel))
        return true;
    log_("Shutdown requested by ORVEX VPN Console");
    wsManualDisconnect_ = true;
    wsNoReconnect_ = true;
    wsConnectQueued_.store(false);
    wsReconnectScheduled_.store(false);
    tunCreateQueued_.store(false);
    ++wsGeneration_;

    statsTimer_->stop();
    pingTimer_->stop();
    userDataPollTimer_->stop();
    meshOfflineAnnounceTimer_->stop();
    meshOfflineGraceTimer_->stop();

    stopBuildAgent_();
    closeMeshUdpSocket_();
    closeMeshOfflineSocket_();

    ws_->close(TqWebSocket::CloseCodeNormal, TqString());

    TqTimer::singleShot(0, [] {
        if (TqCoreApplication* app = TqCoreApplication::instance())
            app->quit();
    });
    return true;
}

OrvexVpnAgent::~OrvexVpnAgent() {
    shuttingDown_.store(true, std::memory_order_release);
    stopBuildAgent_();
    tunTransition_.store(true, std::memory_order_release);
    refreshSystemSleepState_();
    closeMeshUdpSocket_();
    closeMeshOfflineSocket_();

    // A task still running after the deadline may be inside the configurator or the device: the
    // teardown below must not overlap it, so the wait then goes on without a deadline.
    const std::int64_t waitStartMs = TqDeadlineTimer::monotonicMs();
    tunPool_->waitForDone(TqDeadlineTimer(15000));
    if (TqDeadlineTimer::monotonicMs() - waitStartMs >= 15000) {
        log_("WARNING: Tunnel worker still busy after 15000 ms; waiting for it before closing the TUN");
        tunPool_->waitForDone();
    }

    // The device's readiness watch belongs to the worker's dispatcher, so the close runs there as
    // the worker's last task (queued directly: the task wrapper skips bodies once shutting down).
    // Should the pool refuse it, TqTun hands the watch removal to the opening thread itself.
    auto* lastTask =
        new TqCallableRunnable<std::function<void()>>(std::function<void()>([this] { closeTunBlocking_(); }));
    lastTask->setAutoDelete(false);
    std::unique_ptr<TqRunnable> keep(lastTask);
    if (tunPool_->tryStart(lastTask, 0))
        tunPool_->waitForDone();
    else
        closeTunBlocking_();

    tunTransition_.store(false, std::memory_order_release);
    refreshSystemSleepState_();

    if (logFile_)
        OrvexAgentLog::closeFile(logFile_);

    // Results and log lines the worker posted meanwhile wait on this thread's loop: drop them.
    agentAlive_->store(false, std::memory_order_release);
}
